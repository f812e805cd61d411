/*
 * Runs error callbacks by hand against a test session and checks what they queue and log. A test
 * puts an event and the session's entry into a context, executes a callback on it, then drains the
 * manager's queue and compares the events as short strings built by Describe. Where log lines
 * matter, Exec runs between StartLog and StopLog, because the file is read back once the logger is
 * shut down. The tables reuse one context and one queue, so each row has to drain what it queued
 * before the next one runs.
 */
#include "error-callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../builders/engine_fixture.h"
#include "event-builder.h"
#include "event-context.h"
#include "log_lines.h"
#include "logger.h"

namespace enginetest {
namespace {

// Mode bits that the case tables combine with `|`: D marks a folder, S the server side. An event
// without S reads as "local" in Describe.
const uint32_t D = Event::F_DIR, S = Event::F_SERVER;

// What the manager hands out, in words: side, kind, folder, forced mark, sub-folder marks,
// sync ids and path.
std::string Describe(const Event& e) {
  // The words have a fixed order because expected strings are compared whole. A server removal of
  // /f with ids 7 and 8 gives "server remove [7,8] /f".
  std::string out = e.isServerEvent() ? "server " : "local ";
  // Whatever is neither a removal nor a modification reads as "add", which is how EV_CREATE shows
  // up in the tables.
  out += e.m_type == Event::EV_REMOVE ? "remove" : e.m_type == Event::EV_MODIFY ? "modify" : "add";
  if (e.isDir()) out += " dir";
  if (e.m_sync_id == kForceDownloadSyncId) out += " forced";
  if (e.isLocalSubDirRescan()) out += " local-sub";
  if (e.isServerSubDirRescan()) out += " server-sub";
  // The ids are left out when both are zero, so an expected "local remove /f" also states that no
  // ids were set. A forced download shows its mark in place of the ids.
  if (e.m_sync_id != kForceDownloadSyncId && (e.m_sync_id || e.m_max_id))
    out += " [" + std::to_string(e.m_sync_id) + "," + std::to_string(e.m_max_id) + "]";
  return out + " " + U(e.m_path);
}

class CallbackTest : public EngineTest {
 protected:
  // The worker's context on an event of session s1.
  void Handle(const Event& e) {
    // Update comes after both setters, so it works on the new event and entry and not on those of
    // the previous row.
    context.SetEvent(e);
    context.SetEntry(entry);
    context.Update();
  }
  // Takes the events out of the queue while describing them; a second call without a new Exec
  // finds nothing.
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    for (const Event& e : Drain()) out.push_back(Describe(e));
    return out;
  }
  // Returns void because ASSERT_EQ leaves the function with a plain return. The levels file has to
  // exist before Initialize, which is given its path.
  void StartLog() {
    dir.write("levels.conf", "worker_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win("c.log").c_str()),
                                    ustring(dir.win("levels.conf").c_str()), 50));
  }
  std::string StopLog() {
    // Shutting the logger down first means the text read is that of a finished log, and the next
    // row can initialize it again.
    Logger::Destroy();
    return dir.read("c.log");
  }
  // The ids 40 and 41 differ from the 7 and 8 that tests pass to setters, so "[40,41]" in a result
  // shows that the ids came from the handled event.
  static Event Ev(Event::Type type, uint32_t mode, const char* path) {
    Event e;
    e.m_type = type;
    e.m_mode = mode;
    e.m_path = path;
    e.m_sess_id = 1;
    e.m_sync_id = 40;
    e.m_max_id = 41;
    return e;
  }

  EventContext context;
};

// --- CreateEventCallback -----------------------------------------------------------------

TEST_F(CallbackTest, EachKindQueuesItsEventThroughItsBuilder) {
  struct Case {
    const char* name;
    // A std::function column lets setters with two, three or four arguments share one table.
    std::function<void(CreateEventCallback&)> set;
    CreateEventCallback::EventType type;
    std::string queued;
  } cases[] = {
      {"server removal", [](CreateEventCallback& c) { c.SetServerRemoveEvent("/f", false, 7, 8); },
       CreateEventCallback::EV_SERVER_REMOVE, "server remove [7,8] /f"},
      {"local removal", [](CreateEventCallback& c) { c.SetLocalRemoveEvent("/f", false); },
       CreateEventCallback::EV_LOCAL_REMOVE, "local remove /f"},
      {"upload", [](CreateEventCallback& c) { c.SetUploadEvent("/d", true); }, CreateEventCallback::EV_UPLOAD,
       "local modify dir /d"},
      {"download", [](CreateEventCallback& c) { c.SetDownloadEvent("/f", false); },
       CreateEventCallback::EV_DOWNLOAD, "server modify forced /f"},
      {"expansion of a local folder removal",
       [](CreateEventCallback& c) { c.SetExpandLocalDeleteEvent("/d", true, 7, 8); },
       CreateEventCallback::EV_EXPAND_LOCAL_DELETE, "server add dir local-sub [7,8] /d"},
      {"expansion of a server folder removal",
       [](CreateEventCallback& c) { c.SetExpandServerDeleteEvent("/d", true, 7, 8); },
       CreateEventCallback::EV_EXPAND_SERVER_DELETE, "local add dir server-sub [7,8] /d"},
  };
  // The handled event has its own path and ids, and neither appears in an expected string. A
  // callback that queued from the context instead of from its own settings would fail every row.
  Handle(Ev(Event::EV_MODIFY, 0, "/current"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ErrorCallback> callback;
    {
      auto* made = new CreateEventCallback();
      c.set(*made);
      EXPECT_EQ(c.type, made->GetType());
      // From here the object is owned and run through the base pointer, as ErrorCallback. The
      // setters and GetType are used before that, on the concrete type.
      callback.reset(made);
    }
    callback->Exec(context);
    // The whole queue is compared with a one-element vector, so a second queued event fails the
    // row as well as a wrong one.
    EXPECT_EQ(std::vector<std::string>{c.queued}, Queued());
  }
}

// Sets one object twice. The upload setter replaces type, path and folder flag but has no id
// arguments, so 7 and 8 from the first call remain and a reused callback still answers with them.
TEST_F(CallbackTest, ASetterWithoutIdsKeepsTheIds) {
  CreateEventCallback c;
  c.SetServerRemoveEvent("/a", true, 7, 8);
  c.SetUploadEvent("/b", false);
  EXPECT_EQ(CreateEventCallback::EV_UPLOAD, c.GetType());
  EXPECT_EQ("/b", U(c.GetPath()));
  EXPECT_FALSE(c.IsDir());
  EXPECT_EQ(7u, c.GetSyncId());
  EXPECT_EQ(8u, c.GetMaxId());
}

// The callback queues for the session of the context's entry, not of the event it holds.
TEST_F(CallbackTest, TheEventGoesToTheContextsSession) {
  Registry::Entry two = MakeSession(2, "s2");
  Event e = Ev(Event::EV_MODIFY, 0, "/x");
  // Kept at 1 while the entry belongs to session 2, so the two sources of the session disagree and
  // the result tells which one was used.
  e.m_sess_id = 1;
  context.SetEvent(e);
  context.SetEntry(two);
  context.Update();
  CreateEventCallback c;
  c.SetUploadEvent("/y", false);
  c.Exec(context);
  std::vector<Event> q = Drain();
  // Has to be fatal: q[0] below would be out of range on an empty queue.
  ASSERT_EQ(1u, q.size());
  EXPECT_EQ(2u, q[0].m_sess_id);
}

// --- CreateDirSelfEventCallback ----------------------------------------------------------

TEST_F(CallbackTest, AFoldersOwnEventComesBack) {
  // With a stat flag the disk decides: a folder that is there is uploaded, one that is gone is
  // downloaded with the forced mark, whichever side the removal came from. Without a stat flag the
  // event is queued again with its type, side and ids, but the sub-folder mark is dropped and
  // on_disk has no influence.
  struct Case {
    const char* name;
    Event current;
    bool on_disk;
    std::string queued;
    std::string line;  // the info line after the debug one
  } cases[] = {
      {"local removal with stat, folder there", Ev(Event::EV_REMOVE, D | Event::F_LOCAL_SUBDIR_RESCAN_STAT, "/d"),
       true, "local modify dir /d", "CreateDirSelfEvent: upload [/d]."},
      {"local removal with stat, folder gone", Ev(Event::EV_REMOVE, D | Event::F_LOCAL_SUBDIR_RESCAN_STAT, "/d"),
       false, "server modify dir forced /d", "CreateDirSelfEvent: download [/d]."},
      {"server removal with stat, folder there",
       Ev(Event::EV_REMOVE, D | S | Event::F_SERVER_SUBDIR_RESCAN_STAT, "/d"), true, "local modify dir /d",
       "CreateDirSelfEvent: upload [/d]."},
      {"server removal with stat, folder gone",
       Ev(Event::EV_REMOVE, D | S | Event::F_SERVER_SUBDIR_RESCAN_STAT, "/d"), false,
       "server modify dir forced /d", "CreateDirSelfEvent: download [/d]."},
      {"server sub-folder rescan without stat", Ev(Event::EV_CREATE, D | S | Event::F_SERVER_SUBDIR_RESCAN, "/d"),
       true, "server add dir [40,41] /d", ""},
      {"local sub-folder rescan without stat", Ev(Event::EV_CREATE, D | S | Event::F_LOCAL_SUBDIR_RESCAN, "/d"),
       false, "server add dir [40,41] /d", ""},
      {"local expansion of a server removal", Ev(Event::EV_CREATE, D | Event::F_SERVER_SUBDIR_RESCAN, "/d"), true,
       "local add dir [40,41] /d", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left, since a folder still there would turn an expected
    // download into an upload. Removing a missing folder is not an error.
    std::filesystem::remove_all(dir.file("s1/d"));
    if (c.on_disk) std::filesystem::create_directories(dir.file("s1/d"));
    Handle(c.current);
    StartLog();
    CreateDirSelfEventCallback callback;
    callback.Exec(context);
    const std::string log = StopLog();
    const std::vector<std::string> queued = Queued();
    EXPECT_EQ(std::vector<std::string>{c.queued}, queued);
    const char* src = "client/core/callbacks/error-callbacks.cpp";
    EXPECT_TRUE(testsupport::HasLogLine(
        log,
        {src, "[DEBUG]", "CreateDirSelfEvent event: " + U(c.current.toString()) + "\r\n", "CreateDirSelfEvent event:"},
        true));
    // An empty line marks the rows where the event is copied; they are checked against the text
    // built in the else branch.
    if (*c.line.c_str()) {
      // The first 22 characters reach just into the verb, "CreateDirSelfEvent: up" or
      // "CreateDirSelfEvent: do", which is enough to tell upload from download.
      EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[INFO]", c.line + "\r\n", c.line.substr(0, 22).c_str()}, true));
    } else {
      // The copy carries the folder flag alone, as it is logged.
      Event self = c.current;
      // The rows with S are still queued as server events, so the logged text is that of the copy
      // before its side is marked.
      self.m_mode = D;
      EXPECT_TRUE(testsupport::HasLogLine(
          log, {src, "[INFO]", "CreateDirSelfEvent: create self event [" + U(self.toString()) + "].\r\n",
                "create self event"},
          true));
    }
  }
}

// --- ReloadLocalACLFilteredEventCallback -------------------------------------------------

class ReloadTest : public CallbackTest {
 protected:
  void SetUp() override {
    // The base set-up goes first because Hold writes through the session's entry. The rows below
    // surround /a: /ab shares its prefix without being inside it, /b/z lies elsewhere, and /a/s is
    // inside but held by another filter type. None of these three may come back when /a is
    // reloaded.
    CallbackTest::SetUp();
    Hold("/a", true, 1);
    Hold("/a/x", true);
    Hold("/a/y", false);
    Hold("/ab", true);
    Hold("/b/z", true);
    Hold("/a/s", true, 0, FilteredEvent::FILTERED_SELECTIVE_SYNC);
  }
  // By default a row is a file held by the ACL filter; type 1 makes it a folder, as the "dir" in
  // the results for /a shows.
  void Hold(const char* path, bool exist, int type = 0,
            FilteredEvent::FilterType filter = FilteredEvent::FILTERED_ACL) {
    FilteredEvent fe;
    fe.is_exist = exist;
    fe.filter_type = filter;
    fe.path = path;
    fe.name = FileEventDB::BaseName(fe.path);
    fe.file_type = type;
    ASSERT_EQ(0, entry.event_db->setLocalFilteredEvent(fe));
  }
};

// A held row that still exists is queued as an upload, one that is gone as a forced download.
// Reloading /a with its children therefore gives uploads for /a and /a/x and a download for /a/y,
// and the removed-only flag leaves just /a/y.
TEST_F(ReloadTest, HeldBackLocalEventsAreQueuedAgain) {
  struct Case {
    const char* name;
    const char* path;
    int flags;
    std::vector<std::string> queued;  // in the order the manager hands them out
  } cases[] = {
      {"the path alone", "/a/x", 0, {"local modify /a/x"}},
      {"the folder and below", "/a", FileEventDB::FILTER_FLAG_INCLUDE_CHILD,
       {"local modify dir /a", "local modify /a/x", "server modify forced /a/y"}},
      {"letters without case", "/A", FileEventDB::FILTER_FLAG_INCLUDE_CHILD | FileEventDB::FILTER_FLAG_CASELESS,
       {"local modify dir /a", "local modify /a/x", "server modify forced /a/y"}},
      {"removals only", "/a", FileEventDB::FILTER_FLAG_INCLUDE_CHILD | FileEventDB::FILTER_FLAG_REMOVED_ONLY,
       {"server modify forced /a/y"}},
  };
  // One handled event serves all rows. The first row reloads /a/x while the event is on /a, so the
  // path must come from the callback.
  Handle(Ev(Event::EV_MODIFY, S, "/a"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReloadLocalACLFilteredEventCallback callback;
    callback.SetReloadAttribute(c.flags);
    callback.SetReloadPath(c.path);
    StartLog();
    callback.Exec(context);
    const std::string log = StopLog();
    std::vector<std::string> queued = Queued();
    // Both sides are sorted, so the comparison does not depend on the queue's order but still
    // notices a missing or repeated event.
    std::sort(queued.begin(), queued.end());
    std::vector<std::string> want = c.queued;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, queued);
    for (const std::string& q : c.queued) {
      // Takes the path as the text after the last space: "server modify forced /a/y" gives "/a/y".
      // This holds only while the test paths contain no spaces.
      const std::string path = q.substr(q.rfind(' ') + 1);
      EXPECT_TRUE(testsupport::HasLogLine(log,
                                          {"client/core/callbacks/error-callbacks.cpp", "[INFO]",
                                           "Push Local filtered event for path [" + path + "]\r\n",
                                           "Push Local filtered event"},
                                          true));
    }
  }
}

TEST_F(ReloadTest, NoMatchingRowsLogTheFirstLineAndQueueNothing) {
  Handle(Ev(Event::EV_MODIFY, S, "/c"));
  ReloadLocalACLFilteredEventCallback callback;
  callback.SetReloadAttribute(FileEventDB::FILTER_FLAG_INCLUDE_CHILD);
  callback.SetReloadPath("/c");
  StartLog();
  callback.Exec(context);
  const std::string log = StopLog();
  EXPECT_TRUE(testsupport::HasLogLine(log,
                                      {"client/core/callbacks/error-callbacks.cpp", "[INFO]",
                                       "ReloadLocalACLFilteredEventCallback: reload local filtered events from "
                                       "database for session '1'. path [/c]\r\n",
                                       "reload local filtered events from"},
                                      true));
  // Both texts must be absent: an empty result is a successful read, not a failed one.
  EXPECT_EQ(std::string::npos, log.find("Push Local filtered event"));
  EXPECT_EQ(std::string::npos, log.find("failed to load"));
  EXPECT_TRUE(Queued().empty());
}

TEST_F(ReloadTest, AFailedReadIsLoggedAndQueuesNothing) {
  Handle(Ev(Event::EV_MODIFY, S, "/a"));
  // Without its table the query for held rows fails, which is a different outcome from finding no
  // rows.
  Sql("s1", "DROP TABLE local_filter_table;");
  ReloadLocalACLFilteredEventCallback callback;
  callback.SetReloadAttribute(FileEventDB::FILTER_FLAG_INCLUDE_CHILD);
  callback.SetReloadPath("/a");
  StartLog();
  callback.Exec(context);
  // A cleared context answers through the placeholder database, whose reads fail.
  context.Clear();
  callback.Exec(context);
  const std::string log = StopLog();
  // Session 1 is the run on the dropped table, session 0 the run on the cleared context. Both name
  // /a because the path is kept in the callback, not in the context.
  for (const char* sess : {"1", "0"})
    EXPECT_TRUE(testsupport::HasLogLine(log,
                                        {"client/core/callbacks/error-callbacks.cpp", "[WARNING]",
                                         std::string("failed to load local event for session '") + sess +
                                             "'. path [/a]... \r\n",
                                         "failed to load local event"},
                                        true))
        << sess;
  EXPECT_TRUE(Queued().empty());
}

}  // namespace
}  // namespace enginetest
