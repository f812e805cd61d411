// "link", "unlink", the worker controls and "get_status" on the real task set, in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "detector-vol.h"
#include "detector.h"
#include "event-handler.h"
#include "file-status-db.h"
#include "link_fixture.h"
#include "long-poll-manager.h"
#include "recycle-cleaner.h"
#include "syncer.h"
#include "worker.h"

namespace linktest {
namespace {

// Holds its event until the worker's abort flag rises, reporting the working type the test
// chose for the worker's task id (none: the event is taken and finished at once).
struct Holds {
  // Called on the worker threads without a lock, so it has to be set before "link" starts them and
  // left alone afterwards.
  std::function<WorkingType(int worker_id)> type_of;
  std::atomic<int> holding{0};
  // Counts holds that ended, by the flag or by `release`; it never goes down.
  std::atomic<int> aborted{0};
  // Lets every holder go (a stop that comes just before a job lowers its flag is missed).
  std::atomic<bool> release{false};
};

class HoldHandler : public EventHandler {
 public:
  // The pointer is borrowed: the Holds has to outlive the workers, which is why the tests unlink
  // before it goes out of scope.
  explicit HoldHandler(Holds* h) : h_(h) {}
  bool FilterEvent() override { return true; }
  int Handle() override {
    const WorkingType type = h_->type_of(GetWorkerId());
    if (type == W_TYPE_NONE) return 0;
    // Both are set before `holding` goes up, so once a test sees the count, the job can already be
    // interrupted and shows its type in the status.
    SetAbortable(true);
    SetWorkingType(type);
    ++h_->holding;
    SpinUntil([&] { return __atomic_load_n(GetAbortFlag(), __ATOMIC_ACQUIRE) != 0 || h_->release; });
    // Lowered before `aborted` is raised: a test that reads the full `aborted` first can rely on
    // `holding` being down already.
    --h_->holding;
    ++h_->aborted;
    return -1;
  }

 private:
  Holds* h_;
};

EventDispatcher::Builder HoldingWorkers(Holds* h) {
  // Each call gives a dispatcher handlers of its own, and all of them report to the same Holds, so
  // its counters cover all workers.
  return [h](EventDispatcher& d) {
    d.Add(Event::EV_MODIFY, new HoldHandler(h));
    d.Add(Event::EV_CREATE, new HoldHandler(h));
    d.Add(Event::EV_REMOVE, new HoldHandler(h));
  };
}

// Says it may be interrupted, then does not look at its flag until the test lets it go: a
// handler inside a transfer whose read waits out its whole time-out.
class DeafHandler : public EventHandler {
 public:
  explicit DeafHandler(Holds* h) : h_(h) {}
  bool FilterEvent() override { return true; }
  int Handle() override {
    SetAbortable(true);
    SetWorkingType(W_TYPE_DOWNLOAD);
    ++h_->holding;
    // Looks at `release` and not at the abort flag. The limit of 120 is twice the 60 the pause
    // test waits, so the handler is still holding when that wait runs out.
    SpinUntil([&] { return h_->release.load(); }, 120);
    --h_->holding;
    ++h_->aborted;
    return -1;
  }

 private:
  Holds* h_;
};

// A list without entries is null in the reply, not an empty array.
const char kEmptyStatus[] =
    "{\"ack\": \"ok\", \"connection_list\": null, \"session_list\": null, \"worker_list\": null}";

TEST_F(LinkTest, LinkBuildsTheTaskSetInItsFixedOrder) {
  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  // Four fixed tasks and the three workers configured here make 7; workers take the indexes from 4
  // up.
  ASSERT_EQ(7u, app.GetTaskCount());
  EXPECT_NE(nullptr, dynamic_cast<Detector*>(app.GetTask(0)));
  EXPECT_NE(nullptr, dynamic_cast<DetectorVol*>(app.GetTask(1)));
  EXPECT_NE(nullptr, dynamic_cast<RecycleCleaner*>(app.GetTask(2)));
  EXPECT_NE(nullptr, dynamic_cast<Syncer*>(app.GetTask(3)));
  for (size_t i = 0; i < 7; ++i) {
    if (i >= 4) {
      EXPECT_NE(nullptr, dynamic_cast<Worker*>(app.GetTask(i))) << i;
    }
    // Id and index agree for the first link only; ids are not used again, so a later set starts
    // higher.
    EXPECT_EQ(static_cast<int>(i), app.GetTask(i)->GetId());
    EXPECT_EQ(Task::RUN, app.GetTask(i)->GetState());
  }
  EXPECT_TRUE(LogHas("Link tessary daemon, version:3320\n"));
  EXPECT_TRUE(LogHas("totally 7 tasks\n"));
  EXPECT_TRUE(LogHas("======= Settings =======\n"));
  EXPECT_TRUE(LogHas("worker_count: 3\n"));
  EXPECT_TRUE(LogHas("is_foreground: false\n"));
  EXPECT_TRUE(LogHas("filter_db_path: T:\\filter.sqlite\n"));
}

TEST_F(LinkTest, UnlinkAndLinkAgainStartAfresh) {
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  // Leaves something in each store that "unlink" has to clear: a file-status row, a session, a
  // connection and a poller.
  FileStatusInfo row;
  row.path = ustring("T:\\s1\\a.txt");
  row.syncStatus = 1;
  ASSERT_EQ(0, FileStatusDB::setFileSyncStat(row));
  AddSession(1, 1);
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("link_connection", 1, fake_ui::DeadPort()))));
  ASSERT_EQ(0, LongPollManager::GetInstance().Register(1, 1, static_cast<Syncer*>(app.GetTask(3))));

  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("unlink"));
  EXPECT_EQ(0u, app.GetTaskCount());
  EXPECT_EQ(nullptr, app.GetTask(0));
  EXPECT_EQ(0u, Registry::GetInstance().Size());
  EXPECT_TRUE(Connections().empty());
  EXPECT_EQ(0u, LongPollManager::GetInstance().PollerCount());
  EXPECT_TRUE(LogHas("unlink daemon\n"));

  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  ASSERT_EQ(7u, app.GetTaskCount());
  // Ids go on from the first set's; the long poller of connection 1 took 7.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(static_cast<int>(8 + i), app.GetTask(i)->GetId());
  FileStatusInfo found;
  // 0 means no row: the second link begins without the file status of the first.
  EXPECT_EQ(0, FileStatusDB::getFileSyncStat(ustring("T:\\s1\\a.txt"), &found));
  EXPECT_EQ(0u, Registry::GetInstance().Size());
  EXPECT_TRUE(Connections().empty());
  EXPECT_EQ(kEmptyStatus, AskText("get_status"));
}

TEST_F(LinkTest, UnlinkWhileUnlinkedIsHarmless) {
  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("unlink"));
  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("unlink"));
  EXPECT_EQ(0u, app.GetTaskCount());
  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  EXPECT_EQ(7u, app.GetTaskCount());
}

// An environment that cannot be prepared builds no task; a later link starts from the
// beginning again.
TEST_F(LinkTest, EnvironmentThatFailsAnswersTheErrorAndBuildsNothing) {
  // A regular file used as a folder: no database can be created below it, whatever the rights of
  // the user.
  dir.write("plain", "a regular file");
  struct Case {
    const char* name;
    std::string conf;
    const char* line;
  };
  const Case cases[] = {
      {"filter database below a regular file", "filter_db_path=T:\\plain\\filter.sqlite\n",
       "Failed to init filter DB at [T:\\plain\\filter.sqlite]\n"},
      {"system filter missing", "system_filter_path=T:\\no-such-filter\n",
       "Failed to load system filter from T:\\no-such-filter.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(3, c.conf);
    // The log goes on from case to case, so each one has to add exactly one line: the second
    // starts from 1 and must reach 2.
    const size_t before = LogCount("failed to initialize environment\n");
    EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Failed to initialize environment\"}", AskText("link"));
    EXPECT_EQ(0u, app.GetTaskCount());
    EXPECT_TRUE(LogHas(c.line));
    EXPECT_EQ(before + 1, LogCount("failed to initialize environment\n"));
  }
  Configure(3);
  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  EXPECT_EQ(7u, app.GetTaskCount());
}

// A second "link" keeps the engine that runs: no second task set, no thread left behind.
TEST_F(LinkTest, SecondLinkKeepsTheRunningEngine) {
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  // The pointers are kept to compare them: the same seven objects have to be there after the
  // second link, not seven new ones.
  std::vector<Task*> first;
  for (size_t i = 0; i < app.GetTaskCount(); ++i) first.push_back(app.GetTask(i));
  AddSession(1, 1);

  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  ASSERT_EQ(first.size(), app.GetTaskCount());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], app.GetTask(i));
  EXPECT_EQ(1u, Registry::GetInstance().Size());
  EXPECT_EQ(1u, LogCount("totally 7 tasks\n"));
  EXPECT_TRUE(LogHas("daemon is linked already, link ignored\n"));
  // The next task created would have id 7: nothing was created in between.
  EXPECT_EQ(7, Task::CreateTaskId());
}

TEST_F(LinkTest, WorkerControlsAndStatusReachEveryWorker) {
  Configure(5);
  Holds holds;
  holds.type_of = [](int) { return W_TYPE_DOWNLOAD; };
  // The builder has to be in place before "link", which creates the workers and their handlers.
  app.SetWorkerBuilder(HoldingWorkers(&holds));
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  ASSERT_EQ(9u, app.GetTaskCount());
  ASSERT_EQ(0, ConnectionManager::getInstance().add(
                   [] {
                     ConnectionInfo i;
                     i.conn_id = 1;
                     return i;
                   }(),
                   nullptr, nullptr));
  AddSession(1, 1);
  for (int i = 0; i < 5; ++i) {
    PObject r = Req("add_event");
    r["session_id"] = static_cast<PObject::integer_type>(1);
    r["type"] = "upload";
    r["path"] = ustring(("/f" + std::to_string(i)).c_str());
    ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(r)));
  }
  // The status and the interrupts below have a definite result only when all five workers are
  // inside their handler.
  ASSERT_TRUE(SpinUntil([&] { return holds.holding.load() == 5; }));

  const PObject status = Ask(Req("get_status"));
  const PObject::array_type& workers = status["worker_list"].asArray();
  ASSERT_EQ(5u, workers.size()) << Text(status);
  // Which worker took which event is left open, so the paths are compared as a set.
  std::set<std::string> paths;
  for (const PObject& w : workers) {
    EXPECT_EQ("downloading", U(w["status"].asString()));
    EXPECT_EQ(1u, w["session_id"].asUInt64());
    paths.insert(U(w["path"].asString()));
  }
  EXPECT_EQ((std::set<std::string>{"/f0", "/f1", "/f2", "/f3", "/f4"}), paths);

  // An interrupt that selects no job returns at once and touches nobody.
  AbortFilter other;
  // All jobs belong to connection 1, so a filter on connection 2 matches none.
  other.SetConnection(2);
  app.interrupt_worker(other);
  EXPECT_EQ(5, holds.holding.load());
  EXPECT_EQ(0, holds.aborted.load());

  // Paused before the interrupt, so that a worker that lets go does not take a further event;
  // otherwise `holding` could rise again before it is read.
  app.pause_worker();
  for (size_t i = 4; i < 9; ++i) EXPECT_EQ(Task::PAUSE, app.GetTask(i)->GetState()) << i;
  AbortFilter mine;
  mine.SetConnection(1);
  app.interrupt_worker(mine);
  // Every worker has let go by the time the interrupt returns.
  EXPECT_EQ(5, holds.aborted.load());
  EXPECT_EQ(0, holds.holding.load());
  app.resume_worker();
  for (size_t i = 4; i < 9; ++i) EXPECT_EQ(Task::RUN, app.GetTask(i)->GetState()) << i;
  // The workers call into `holds`: they end before it does.
  holds.release = true;
  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("unlink"));
}

// "pause" interrupts the session's workers; one that does not let go in time is left to
// answer later, and the action is answered within seconds.
TEST_F(LinkTest, PauseIsAnsweredWhileAWorkerDoesNotLetGo) {
  Configure(1);
  Holds holds;
  app.SetWorkerBuilder([&holds](EventDispatcher& d) {
    for (Event::Type t : {Event::EV_CREATE, Event::EV_MODIFY, Event::EV_REMOVE}) d.Add(t, new DeafHandler(&holds));
  });
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  ConnectionInfo info;
  info.conn_id = 1;
  ASSERT_EQ(0, ConnectionManager::getInstance().add(info, nullptr, nullptr));
  AddSession(1, 1);
  PObject upload = Req("add_event");
  upload["session_id"] = static_cast<PObject::integer_type>(1);
  upload["type"] = "upload";
  upload["path"] = ustring("/f0");
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(upload)));
  ASSERT_TRUE(SpinUntil([&] { return holds.holding.load() == 1; }));

  std::atomic<bool> answered{false};
  std::string reply;
  // Sent from a thread of its own: if "pause" did wait for the worker, this thread could still
  // time it and set `release`.
  std::thread tray([&] {
    PObject pause = Req("pause");
    pause["session_id"] = static_cast<PObject::integer_type>(1);
    reply = Text(Ask(pause));
    answered = true;
  });
  const bool in_time = SpinUntil([&] { return answered.load(); }, 60);
  EXPECT_TRUE(in_time);
  if (in_time) {
    // Still 1 shows that the answer came while the handler was running, not because it had
    // finished.
    EXPECT_EQ(1, holds.holding.load());
  }
  // The late worker answers the barrier the action left behind.
  holds.release = true;
  // Joined after `release` is set, so the test ends even if the action was waiting for the worker.
  tray.join();
  EXPECT_EQ("{\"ack\": \"ok\"}", reply);
  EXPECT_TRUE(SpinUntil([&] { return holds.aborted.load() >= 1 && holds.holding.load() == 0; }));
  EXPECT_TRUE(SpinUntil([&] { return LogHas("did not let go of their events within 5000 ms; going on\n"); }));
  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("unlink"));
}

TEST_F(LinkTest, StatusOfNothingIsThreeNullLists) {
  EXPECT_EQ(kEmptyStatus, AskText("get_status"));  // unlinked
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  EXPECT_EQ(kEmptyStatus, AskText("get_status"));  // linked
}

TEST_F(LinkTest, StatusOfSessionsAndConnections) {
  Configure(0);  // nobody takes the events
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  AddSession(1, 7, true);
  AddSession(2, 7);
  AddSession(3, 8);
  for (int i = 0; i < 12; ++i) {
    Event e;
    e.m_type = Event::EV_MODIFY;
    e.m_sess_id = 1;
    e.m_path = ustring(("/p" + std::to_string(i)).c_str());
    EventManager::getInstance().PushLocalEvent(e);
  }
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_sess_id = 3;
  e.m_path = ustring("/q");
  EventManager::getInstance().PushLocalEvent(e);
  // Linked as 8, then 7, while the reply lists 7 first: the list is in order of id, not of
  // linking.
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("link_connection", 8, fake_ui::DeadPort()))));
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("link_connection", 7, fake_ui::DeadPort()))));

  // Session 1 says "pause" in spite of 12 waiting events: the pause comes before "syncing".
  // Session 2 has none and is "uptodate", session 3 has one and is "syncing". Nobody listens on
  // the two ports, hence "disconnected".
  EXPECT_EQ(
      "{\"ack\": \"ok\", "
      "\"connection_list\": [{\"connection_id\": 7, \"status\": \"disconnected\"}, "
      "{\"connection_id\": 8, \"status\": \"disconnected\"}], "
      "\"session_list\": ["
      "{\"connection_id\": 7, \"session_id\": 1, \"status\": \"pause\", \"unfinished_files\": 12}, "
      "{\"connection_id\": 7, \"session_id\": 2, \"status\": \"uptodate\", \"unfinished_files\": 0}, "
      "{\"connection_id\": 8, \"session_id\": 3, \"status\": \"syncing\", \"unfinished_files\": 1}], "
      "\"worker_list\": null}",
      AskText("get_status"));
}

// Of three workers the first downloads, the second stands paused and the third uploads.
TEST_F(LinkTest, WorkerListHoldsTheTransfersInTaskOrder) {
  Holds holds;
  holds.type_of = [](int id) { return id == 4 ? W_TYPE_DOWNLOAD : id == 6 ? W_TYPE_UPLOAD : W_TYPE_NONE; };
  app.SetWorkerBuilder(HoldingWorkers(&holds));
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  // type_of goes by task id while the test picks workers by index; the two agree in this set, and
  // the later checks rest on it.
  ASSERT_EQ(4, app.GetTask(4)->GetId());
  ASSERT_EQ(6, app.GetTask(6)->GetId());
  // Paused before the events are queued. Running, it could take one and finish it at once, and
  // `holding` would not reach 2.
  app.GetTask(5)->Pause();
  ConnectionInfo info;
  info.conn_id = 1;
  ASSERT_EQ(0, ConnectionManager::getInstance().add(info, nullptr, nullptr));
  AddSession(1, 1);
  for (const char* path : {"/x", "/y"}) {
    PObject r = Req("add_event");
    r["session_id"] = static_cast<PObject::integer_type>(1);
    r["type"] = "upload";
    r["path"] = path;
    Ask(r);
  }
  ASSERT_TRUE(SpinUntil([&] { return holds.holding.load() == 2; }));
  const PObject status = Ask(Req("get_status"));
  const PObject::array_type& workers = status["worker_list"].asArray();
  // Two entries for three workers: the one that is paused without a job is left out.
  ASSERT_EQ(2u, workers.size()) << Text(status);
  // The order is by task: index 0 is task 4 and index 1 is task 6, whichever of the two took "/x".
  // That is why the path is only checked for being there.
  EXPECT_EQ("downloading", U(workers[0]["status"].asString()));
  EXPECT_EQ("uploading", U(workers[1]["status"].asString()));
  for (const PObject& w : workers) {
    EXPECT_EQ(1u, w["session_id"].asUInt64());
    // The handler moves no data, so both numbers stay at 0.
    EXPECT_EQ(0u, w["progress"].asUInt64());
    EXPECT_EQ(0u, w["total_size"].asUInt64());
    EXPECT_TRUE(w.hasMember("path"));
  }
  holds.release = true;
  EXPECT_EQ("{\"ack\": \"ok\"}", AskText("unlink"));
}

}  // namespace
}  // namespace linktest
