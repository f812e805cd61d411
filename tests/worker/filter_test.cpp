// The preliminary filter's three rules, in their order.
#include "dispatch_fixture.h"
#include "preliminary-filter.h"

namespace wtest {
namespace {

struct FilterCase {
  const char* name;
  Event::Type type;
  uint32_t mode;
  const char* path;
  bool pause;
  bool recursive;
  ErrorAction action;  // ACTION_DEFAULT: the event passes
  const char* line;    // the info line of the rule that dropped it
};

TEST_F(DispatchTest, PreliminaryFilterRules) {
  const FilterCase cases[] = {
      {"server folder event on the root", Event::EV_MODIFY, S | D, "/", false, true, ACTION_DEFAULT,
       nullptr},
      {"local root folder event with expand", Event::EV_CREATE, D | Event::F_EXPAND, "/", false, true,
       ACTION_DEFAULT, nullptr},
      {"local root folder rescan", Event::EV_CREATE, D | Event::F_RESCAN, "/", false, true,
       ACTION_DEFAULT, nullptr},
      {"local root sub-folder rescan", Event::EV_REMOVE, D | Event::F_LOCAL_SUBDIR_RESCAN_STAT, "/",
       false, true, ACTION_DEFAULT, nullptr},
      {"local root folder event", Event::EV_MODIFY, D, "/", false, true, ACTION_DONE,
       "Worker (-1): Ignore local root folder event: sess_id = '5'"},
      {"local file below the root", Event::EV_MODIFY, 0, "/a.txt", false, true, ACTION_DEFAULT,
       nullptr},
      // A paused session keeps its walks and gives everything else back.
      {"rescan of a paused session", Event::EV_CREATE, D | Event::F_RESCAN, "/r", true, true,
       ACTION_DEFAULT, nullptr},
      {"expand of a paused session", Event::EV_CREATE, D | Event::F_EXPAND, "/x", true, true,
       ACTION_DEFAULT, nullptr},
      {"sub-folder rescan of a paused session", Event::EV_REMOVE, D | Event::F_LOCAL_SUBDIR_RESCAN,
       "/sub", true, true, ACTION_RETURN_EVENT,
       "Worker (-1): session 5 is paused, process this event (/sub) later."},
      {"server file of a paused session", Event::EV_MODIFY, S, "/p/q.txt", true, true,
       ACTION_RETURN_EVENT, "Worker (-1): session 5 is paused, process this event (/p/q.txt) later."},
      // Without sub-folders: the root and the files directly in it only.
      {"file at the top, not recursive", Event::EV_MODIFY, 0, "/a.txt", false, false, ACTION_DEFAULT,
       nullptr},
      {"folder, not recursive", Event::EV_CREATE, D, "/d", false, false, ACTION_DONE,
       "Worker (-1): Filter out recursive events. (path: /d, type: dir)"},
      {"file below a folder, not recursive", Event::EV_CREATE, 0, "/d/a.txt", false, false,
       ACTION_DONE, "Worker (-1): Filter out recursive events. (path: /d/a.txt, type: file)"},
      {"server file below a folder, not recursive", Event::EV_REMOVE, S, "/e/f/b.txt", false, false,
       ACTION_DONE, "Worker (-1): Filter out recursive events. (path: /e/f/b.txt, type: file)"},
      {"server root folder, not recursive", Event::EV_MODIFY, S | D, "/", false, false,
       ACTION_DEFAULT, nullptr},
      // The rules' order: the root rule first, the pause before the missing recursion.
      {"paused, not recursive, local root folder", Event::EV_MODIFY, D, "/", true, false, ACTION_DONE,
       "Worker (-1): Ignore local root folder event: sess_id = '5'"},
      {"paused, not recursive, deep file", Event::EV_MODIFY, 0, "/g/h.txt", true, false,
       ACTION_RETURN_EVENT, "Worker (-1): session 5 is paused, process this event (/g/h.txt) later."},
  };
  PreliminaryFilter filter;
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    entry.pause = c.pause;
    entry.recursive = c.recursive;
    Fill(MakeEvent(c.type, c.mode, c.path));
    filter.SetContext(context);
    filter.SetWorkerController(worker.controller);
    EXPECT_EQ(c.action != ACTION_DEFAULT, filter.FilterEvent());
    EXPECT_EQ(c.action, worker.controller.GetErrorAction());
    EXPECT_EQ(nullptr, worker.controller.GetErrorCallback());
    if (c.line) {
      EXPECT_TRUE(Logged("client/core/filters/preliminary-filter.cpp", "[INFO]", c.line, "Worker (%d):"));
    }
  }
  // The paused rule did not speak for the root event it left to the first rule.
  EXPECT_EQ(std::string::npos, Log().find("process this event (/) later"));
  // A filter never handles an event.
  EXPECT_EQ(0, filter.Handle());
}

}  // namespace
}  // namespace wtest
