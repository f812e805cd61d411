// The worker's file-status rows beyond the error table, events whose session or connection
// is gone, a newer event handed over at the end of a hold, and the working status.
#include "../protocol/memory_channel.h"
#include "worker_fixture.h"

namespace wtest {
namespace {

FilteredEvent AclFiltered(const char* path, int file_type, FilteredEvent::FilterType type) {
  FilteredEvent f;
  f.is_server = true;
  f.is_exist = true;
  f.filter_type = type;
  f.sync_id = 3;
  f.path = path;
  f.file_type = file_type;
  return f;
}

// A folder the user may not read: the folder and what the access lists held back below it.
TEST_F(WorkerTest, NoAccessPermissionOnAFolderMarksItsAclFilteredItems) {
  FileEventDB& db = Db(1);
  ASSERT_EQ(0, db.setServerFilteredEvent(AclFiltered("/d/x.txt", 0, FilteredEvent::FILTERED_ACL)));
  ASSERT_EQ(0, db.setServerFilteredEvent(AclFiltered("/d/sub", 1, FilteredEvent::FILTERED_ACL)));
  ASSERT_EQ(0, db.setServerFilteredEvent(AclFiltered("/d/sub/y.txt", 0, FilteredEvent::FILTERED_ACL)));
  ASSERT_EQ(0, db.setServerFilteredEvent(AclFiltered("/dd/z.txt", 0, FilteredEvent::FILTERED_ACL)));
  ASSERT_EQ(0, db.setServerFilteredEvent(AclFiltered("/d/sel.txt", 0, FilteredEvent::FILTERED_SELECTIVE_SYNC)));
  Step refused;
  refused.result = ERR_NO_ACCESS_PERM;
  script.Set("/d", {refused});
  mgr.PushServerEvent(Ev(Event::EV_CREATE, Event::F_DIR, "/d", 1));
  StartWorker();
  ASSERT_TRUE(WaitFor([&] { return script.CallCount() == 1 && Pending(1) == 0; }));
  StopWorkers();

  struct Row {
    const char* local;
    int status;
    int type;
  } rows[] = {
      {"T:\\s1\\d", FSTAT_NO_PERM, 1},
      {"T:\\s1\\d\\x.txt", FSTAT_NO_PERM, 0},
      {"T:\\s1\\d\\sub", FSTAT_NO_PERM, 1},
      {"T:\\s1\\d\\sub\\y.txt", FSTAT_NO_PERM, 0},
      {"T:\\s1\\dd\\z.txt", -1, 0},    // beside the folder, not below it
      {"T:\\s1\\d\\sel.txt", -1, 0},   // held back by selective sync, not by the lists
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.local);
    int type = -1;
    EXPECT_EQ(r.status, StatusRow(r.local, &type));
    if (r.status != -1) {
      EXPECT_EQ(r.type, type);
    }
  }
  EXPECT_EQ(std::vector<std::string>({"no_perm_file 0 dir"}), tray.Reports());
}

// A walk's row is not its own: finishing the walk leaves the folder's row alone.
TEST_F(WorkerTest, ExpandAndRescanLeaveTheFolderRow) {
  SetStatusRow("T:\\s1\\e", FSTAT_SYNCING, 1);
  SetStatusRow("T:\\s1\\r", FSTAT_SYNCING, 1);
  SetStatusRow("T:\\s2\\p", FSTAT_SYNCING, 1);
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, Event::F_DIR | Event::F_EXPAND, "/e", 1));
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, Event::F_DIR | Event::F_RESCAN, "/r", 1));
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, Event::F_DIR, "/p", 2));
  StartWorker();
  ASSERT_TRUE(WaitFor([&] { return script.CallCount() == 3 && Pending(1) == 0 && Pending(2) == 0; }));
  StopWorkers();
  EXPECT_EQ(FSTAT_SYNCING, StatusRow("T:\\s1\\e"));
  EXPECT_EQ(FSTAT_SYNCING, StatusRow("T:\\s1\\r"));
  EXPECT_EQ(-1, StatusRow("T:\\s2\\p"));
}

// The session or its connection went away while the event waited: the event ends without
// a handler, a report or a change of its row.
TEST_F(WorkerTest, EventOfAGoneSessionOrConnectionEndsUnhandled) {
  struct Case {
    const char* name;
    std::function<void()> remove;
    const char* line;
  } cases[] = {
      {"session", [] { Registry::GetInstance().Remove(2); }, "Registry Entry (session id: 2) is removed."},
      {"connection", [] { ConnectionManager::getInstance().remove(1); },
       "Connection (connection id: 1) is removed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/gone.txt", 2));
    const size_t syncing = tray.SyncingCount();
    c.remove();
    StartWorker();
    ASSERT_TRUE(WaitFor([&] { return Pending(2) == 0; }));
    StopWorkers();
    workers.clear();
    clocks.clear();
    EXPECT_EQ(0u, script.CallCount());
    EXPECT_TRUE(tray.Reports().empty());
    EXPECT_EQ(syncing, tray.SyncingCount());
    EXPECT_EQ(FSTAT_SYNCING, StatusRow("T:\\s2\\gone.txt"));
    EXPECT_TRUE(Logged("[NOTE]", c.line, "is removed."));
    // Back for the next case.
    Register(2);
    ConnectionInfo info;
    info.conn_id = 1;
    ConnectionManager::getInstance().add(info, nullptr, nullptr);
  }
}

// A connection that goes while its event is held for a retry, with a newer change of the
// path pushed meanwhile: both end, and the manager keeps no hold of the worker.
TEST_F(WorkerTest, GoneConnectionEndsTheNewerEventOfThePathToo) {
  Step again;
  again.result = ERR_SYS;
  script.Set("/a.txt", {again});
  // The call is counted before this runs, and the taken event is no longer pending: the
  // wait below needs to know that this is over too.
  std::atomic<bool> around_done{false};
  script.SetAround([&](EventHandler&, const Step&) {
    mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
    ConnectionManager::getInstance().remove(1);
    around_done = true;
    return 1;
  });
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
  StartWorker();
  ASSERT_TRUE(WaitFor([&] { return around_done.load() && script.CallCount() == 1 && Pending(1) == 0; }));
  // A later change of the path is handed out again.
  script.SetAround(nullptr);
  ConnectionInfo info;
  info.conn_id = 1;
  ASSERT_EQ(0, ConnectionManager::getInstance().add(info, nullptr, nullptr));
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
  ASSERT_TRUE(WaitFor([&] { return script.CallCount() == 2 && Pending(1) == 0; }));
  StopWorkers();
  EXPECT_TRUE(tray.Reports().empty());
}

// A newer change of the path that arrived during the hold comes straight back to the same
// worker, with a count of its own.
TEST_F(WorkerTest, NewerEventOfThePathStartsWithAFreshCount) {
  Step sys;
  sys.result = ERR_SYS;
  Step ok;
  script.Set("/a.txt", {sys, sys, sys, ok, sys, ok});
  script.SetAround([&](EventHandler&, const Step&) {
    if (script.CallsOf("/a.txt").size() == 4) mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
    return 1;
  });
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
  StartWorker();
  ASSERT_TRUE(WaitFor([&] { return script.CallCount() == 6 && Pending(1) == 0; }));
  StopWorkers();
  const std::vector<uint64_t> at_s = {0, 3, 6, 9, 9, 12};
  const std::vector<Call> calls = script.CallsOf("/a.txt");
  ASSERT_EQ(at_s.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(at_s[i] * 1000, calls[i].at_ms - calls[0].at_ms) << "call " << i;
    EXPECT_EQ(calls[0].worker, calls[i].worker);
  }
  EXPECT_EQ(std::string::npos, Log().find("Hit maximum error count"));
}

// An abort raised after the worker took its event but before the job began (here a removal
// of the path being uploaded, pushed as the worker sets up its status) reaches the job; the
// next job starts with the flag down.
TEST_F(WorkerTest, AbortRaisedBeforeTheJobBeginsReachesIt) {
  std::atomic<bool> armed(true);
  SetDaemonClock([&] {
    if (armed.exchange(false)) mgr.PushLocalEvent(Ev(Event::EV_REMOVE, 0, "/a.txt", 1));
    return 1234567u;
  });
  std::mutex m;
  std::vector<std::pair<int, int> > seen;  // event type, abort flag as the job found it
  script.SetAround([&](EventHandler& h, const Step&) {
    std::lock_guard<std::mutex> l(m);
    seen.emplace_back(h.GetContext().GetEvent().m_type, *h.GetAbortFlag());
    return 1;
  });
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
  StartWorker();
  ASSERT_TRUE(WaitFor([&] { return script.CallCount() == 2 && Pending(1) == 0; }));
  StopWorkers();
  std::lock_guard<std::mutex> l(m);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(std::make_pair(static_cast<int>(Event::EV_MODIFY), 1), seen[0]);
  EXPECT_EQ(std::make_pair(static_cast<int>(Event::EV_REMOVE), 0), seen[1]);
}

// What the control thread reads while a worker moves a file body, and nothing while paused.
TEST_F(WorkerTest, WorkingStatusOfAMovingFile) {
  dir.write("body", std::string(150000, 'q'));
  Gate reached, go_on;
  int sent = 1;
  script.SetAround([&](EventHandler& h, const Step&) {
    h.SetAbortable(true);
    h.SetWorkingType(W_TYPE_UPLOAD);
    PObject m;
    m["path"] = "/big.bin";
    m["file"]["file"]["data"].asBinary().path = "T:\\body";
    m["file"]["file"]["data"].asBinary().length = 150000;
    MemoryChannel ch;
    ch.after_send_piece = [&](uint64_t done) {
      if (done == 65536) {
        reached.Open();
        go_on.Wait();
      }
    };
    sent = h.GetContext().GetTransferStream().Send(ch, m);
    return 1;
  });
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/big.bin", 1));
  SetDaemonClock([] { return 1234567u; });
  Worker* w = StartWorker();
  ASSERT_TRUE(reached.Wait());

  uint64_t sess = 0, done = 0, total = 0;
  ustring path;
  WorkingType type = W_TYPE_NONE;
  w->GetWorkingStatus(sess, path, type, done, total);
  EXPECT_EQ(1u, sess);
  EXPECT_STREQ("/big.bin", path.c_str_utf8());
  EXPECT_EQ(W_TYPE_UPLOAD, type);
  EXPECT_EQ(65536u, done);
  EXPECT_EQ(150000u, total);
  const WorkerStatus status = w->GetWorkerStatus();
  EXPECT_EQ(1u, status.GetConnectionId());
  EXPECT_TRUE(status.IsAbortable());
  EXPECT_EQ(1234567, status.GetStartTime());

  w->Pause();
  w->GetWorkingStatus(sess, path, type, done, total);
  EXPECT_EQ(0u, sess);
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(W_TYPE_NONE, type);
  EXPECT_EQ(0u, done);
  EXPECT_EQ(0u, total);
  w->Resume();

  go_on.Open();
  ASSERT_TRUE(WaitFor([&] { return Pending(1) == 0; }));
  EXPECT_EQ(0, sent);
  // Idle again: nothing to report, and the status is cleared.
  ASSERT_TRUE(WaitFor([&] { return w->GetWorkerStatus().GetSessionId() == 0; }));
  w->GetWorkingStatus(sess, path, type, done, total);
  EXPECT_EQ(0u, sess);
  EXPECT_EQ(W_TYPE_NONE, type);
  EXPECT_FALSE(w->GetWorkerStatus().IsAbortable());
  StopWorkers();
}

}  // namespace
}  // namespace wtest
