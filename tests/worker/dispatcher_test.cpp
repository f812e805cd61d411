// Which handler the dispatcher hands an event to.
#include <typeinfo>
#include <vector>

#include "dispatch_fixture.h"
#include "download-remote-handler.h"
#include "event-dispatcher.h"
#include "expand-handler.h"
#include "expand-local-delete-handler.h"
#include "expand-server-delete-handler.h"
#include "handler-choice.h"
#include "remove-local-handler.h"
#include "remove-remote-handler.h"
#include "rescan-handler.h"
#include "stand-ins.h"
#include "upload-local-handler.h"

namespace wtest {
namespace {

// One event, the server build it meets and the handler type expected to take it.
struct Owner {
  const char* name;
  Event::Type type;
  uint32_t mode;
  uint64_t sync_id;
  int32_t build;
  const std::type_info* owner;  // null: no handler
};

// Asks FindHandler and not Dispatch, since only the choice of handler matters here and not its
// result.
TEST_F(DispatchTest, DaemonChainsPickOneOwnerPerEvent) {
  // Neighbouring rows pin the limits. Build 3111 still gets DownloadRemoteHandlerV0 and 3112 gets
  // DownloadRemoteHandler; a server modify with sync id kForceDownloadSyncId goes to
  // ForceDownloadHandler, while one less goes to the ordinary download.
  const Owner cases[] = {
      // A walk comes before the upload of a local event.
      {"local expand create", Event::EV_CREATE, D | Event::F_EXPAND, 1, 3400, &typeid(ExpandHandler)},
      {"local rescan create", Event::EV_CREATE, D | Event::F_RESCAN, 1, 3400, &typeid(RescanHandler)},
      {"local sub-folder rescan remove", Event::EV_REMOVE, D | Event::F_LOCAL_SUBDIR_RESCAN, 1, 3400,
       &typeid(ExpandLocalDeleteHandler)},
      {"local sub-folder rescan with stat", Event::EV_REMOVE, D | Event::F_LOCAL_SUBDIR_RESCAN_STAT, 1,
       3400, &typeid(ExpandLocalDeleteHandler)},
      {"server sub-folder rescan remove", Event::EV_REMOVE, S | D | Event::F_SERVER_SUBDIR_RESCAN, 1,
       3400, &typeid(ExpandServerDeleteHandler)},
      {"server sub-folder rescan modify", Event::EV_MODIFY, S | D | Event::F_SERVER_SUBDIR_RESCAN_STAT,
       1, 3400, &typeid(ExpandServerDeleteHandler)},
      {"local create", Event::EV_CREATE, 0, 1, 3400, &typeid(UploadLocalHandler)},
      {"local modify", Event::EV_MODIFY, D, 1, 3400, &typeid(UploadLocalHandler)},
      // The forced download wins over the older download handler too.
      {"forced download, old server", Event::EV_MODIFY, S, kForceDownloadSyncId, 3111,
       &typeid(ForceDownloadHandler)},
      {"forced download", Event::EV_MODIFY, S, kForceDownloadSyncId, 3400,
       &typeid(ForceDownloadHandler)},
      {"server create, build 3111", Event::EV_CREATE, S, 1, 3111, &typeid(DownloadRemoteHandlerV0)},
      {"server create, build 3112", Event::EV_CREATE, S, 1, 3112, &typeid(DownloadRemoteHandler)},
      {"server modify, build 3111", Event::EV_MODIFY, S, kForceDownloadSyncId - 1, 3111,
       &typeid(DownloadRemoteHandlerV0)},
      {"server remove", Event::EV_REMOVE, S, 1, 3111, &typeid(RemoveLocalHandler)},
      {"local remove", Event::EV_REMOVE, D, 1, 3400, &typeid(RemoveRemoteHandler)},
      {"rename", Event::EV_RENAME, 0, 1, 3400, nullptr},
      {"empty", Event::EV_EMPTY, 0, 1, 3400, nullptr},
  };
  // One dispatcher serves all rows. Fill replaces the event and connection and resets the
  // controller each time, so a row does not depend on the one before.
  EventDispatcher dispatcher;
  for (const Owner& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(MakeEvent(c.type, c.mode, "/d", c.sync_id), c.build);
    EventHandler* owner = dispatcher.FindHandler(context, worker.controller);
    if (c.owner == nullptr) {
      EXPECT_EQ(nullptr, owner);
    } else {
      // This must come before the typeid below, which throws std::bad_typeid when a null pointer
      // to a polymorphic type is dereferenced in it.
      ASSERT_NE(nullptr, owner);
      // typeid of the dereferenced pointer gives the dynamic type, so a base or sibling of the
      // expected handler does not match.
      EXPECT_EQ(*c.owner, typeid(*owner)) << typeid(*owner).name();
    }
  }
}

// What a test handler was asked.
struct Asked {
  // The counts are kept outside the handler, because a test hands the handler to the dispatcher
  // and keeps no pointer to it.
  int filter = 0;
  int handle = 0;
};

// A handler with a fixed answer: true from FilterEvent claims the event, and Handle then gives the
// chosen result. The Asked is borrowed, so it must outlive the handler, and several Takers may
// share one.
class Taker : public EventHandler {
 public:
  Taker(Asked* a, bool takes, int result) : asked_(a), takes_(takes), result_(result) {}
  bool FilterEvent() override {
    ++asked_->filter;
    return takes_;
  }
  int Handle() override {
    ++asked_->handle;
    return result_;
  }

 private:
  Asked* asked_;
  bool takes_;
  int result_;
};

// A global filter with a fixed answer. True means the reverse of what it means for a Taker: the
// event is dropped and no handler gets it.
class Dropper : public EventFilter {
 public:
  Dropper(Asked* a, bool drops) : asked_(a), drops_(drops) {}
  bool FilterEvent() override {
    ++asked_->filter;
    // The filter settles the event's fate itself, as Dispatch returns 0 for a dropped event and 0
    // alone does not say why.
    if (drops_) SetErrorAction(ACTION_DONE, nullptr);
    return drops_;
  }

 private:
  Asked* asked_;
  bool drops_;
};

// The filter lets the event pass, the first handler declines and the second takes it, so its
// ERR_QUOTA comes back and the third is not asked.
TEST_F(DispatchTest, FirstTakerHandlesAndItsResultComesBackUnchanged) {
  Asked passer, first, second, later, other_type;
  // The order of the Add calls within one event type is the order in which the handlers are asked.
  EventDispatcher dispatcher([&](EventDispatcher& d) {
    d.AddFilter(new Dropper(&passer, false));
    d.Add(Event::EV_MODIFY, new Taker(&first, false, 0));
    d.Add(Event::EV_MODIFY, new Taker(&second, true, ERR_QUOTA));
    d.Add(Event::EV_MODIFY, new Taker(&later, true, 0));
    d.Add(Event::EV_CREATE, new Taker(&other_type, true, 0));
  });
  Fill(MakeEvent(Event::EV_MODIFY, 0, "/a.txt"));
  EXPECT_EQ(ERR_QUOTA, dispatcher.Dispatch(context, worker.controller));
  EXPECT_EQ(1, passer.filter);
  EXPECT_EQ(1, first.filter);
  EXPECT_EQ(0, first.handle);
  EXPECT_EQ(1, second.handle);
  EXPECT_EQ(0, later.filter);
  // This handler would take anything, but it is registered for EV_CREATE and the event is
  // EV_MODIFY.
  EXPECT_EQ(0, other_type.filter);
  // An error result leaves the action at its default: Dispatch passes the code on and does not
  // turn it into an action.
  EXPECT_EQ(ACTION_DEFAULT, worker.controller.GetErrorAction());
}

// The first filter that drops the event ends the search. The second would drop it too but is not
// asked, and the result is 0 instead of the handler's ERR_SYS.
TEST_F(DispatchTest, DroppedEventAsksNoHandler) {
  Asked dropper, after, handler;
  EventDispatcher dispatcher([&](EventDispatcher& d) {
    d.AddFilter(new Dropper(&dropper, true));
    d.AddFilter(new Dropper(&after, true));
    d.Add(Event::EV_MODIFY, new Taker(&handler, true, ERR_SYS));
  });
  // Kept in a variable because the expected log line is built from the same event's toString.
  const Event e = MakeEvent(Event::EV_MODIFY, 0, "/a.txt");
  Fill(e);
  EXPECT_EQ(0, dispatcher.Dispatch(context, worker.controller));
  EXPECT_EQ(0, after.filter);
  EXPECT_EQ(0, handler.filter);
  EXPECT_EQ(0, handler.handle);
  EXPECT_EQ(ACTION_DONE, worker.controller.GetErrorAction());
  EXPECT_TRUE(Logged("client/core/event-dispatcher.cpp", "[DEBUG]",
                     std::string("Global filter filter out event: ") + e.toString().c_str_utf8(),
                     "Global filter filter out event"));
}

// Covers both ways to end without a handler: a type with nothing registered, and a type whose only
// handler declines.
TEST_F(DispatchTest, EventWithoutHandlerGivesMinusOneAndACriticalLine) {
  Asked handler;
  EventDispatcher dispatcher([&](EventDispatcher& d) {
    // Both handlers count into the same Asked, so the single check at the end covers the two of
    // them.
    d.Add(Event::EV_CREATE, new Taker(&handler, true, 0));
    d.Add(Event::EV_MODIFY, new Taker(&handler, false, 0));
  });
  struct Case {
    const char* name;
    Event e;
  } cases[] = {
      {"rename", MakeEvent(Event::EV_RENAME, 0, "/a.txt")},
      {"nobody takes it", MakeEvent(Event::EV_MODIFY, 0, "/b.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(c.e);
    EXPECT_EQ(-1, dispatcher.Dispatch(context, worker.controller));
    // The log grows over both cases, so the event's own text in the line is what ties it to the
    // current case.
    EXPECT_TRUE(Logged("client/core/event-dispatcher.cpp", "[CRIT]",
                       std::string("No handler found for event '") + c.e.toString().c_str_utf8() + "'.",
                       "No handler found for event"));
  }
  EXPECT_EQ(0, handler.handle);
}

// The daemon's own dispatcher: a plain local root folder event is done by the filter, a local
// creation reaches the upload (which finishes the event of an item that is gone), and a
// handler still to come gives the event back.
TEST_F(DispatchTest, DaemonDispatcherFiltersAndStandInsGiveBack) {
  EventDispatcher dispatcher;
  Fill(MakeEvent(Event::EV_MODIFY, D, "/"));
  EXPECT_EQ(0, dispatcher.Dispatch(context, worker.controller));
  EXPECT_EQ(ACTION_DONE, worker.controller.GetErrorAction());

  worker.controller.Reset();
  // No file was made at this path on the fresh drive, so the upload meets an item that is gone.
  Fill(MakeEvent(Event::EV_CREATE, 0, "/a.txt"));
  EXPECT_EQ(0, dispatcher.Dispatch(context, worker.controller));
  EXPECT_EQ(ACTION_DONE, worker.controller.GetErrorAction());
  // The callback tells this result from the filter's above. Both give 0 and ACTION_DONE, but the
  // preliminary filter sets no callback.
  EXPECT_NE(nullptr, worker.controller.GetErrorCallback());

  worker.controller.Reset();
  Fill(MakeEvent(Event::EV_MODIFY, S, "/a.txt", kForceDownloadSyncId));
  EXPECT_EQ(-1, dispatcher.Dispatch(context, worker.controller));
  EXPECT_EQ(ACTION_DEFAULT, worker.controller.GetErrorAction());
  EXPECT_TRUE(Logged("client/core/handlers/stand-ins.cpp", "[ERROR]",
                     "Worker (-1): ForceDownloadHandler is not built yet, event '/a.txt' goes back.",
                     "is not built yet"));
}

}  // namespace
}  // namespace wtest
