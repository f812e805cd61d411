/*
 * Covers the small types around the worker: the abort filter, the status records and the barrier
 * on which a control thread waits for workers. The barrier tests register every party with
 * Increase() before anyone waits or signals, because Wait() returns at once when no party is
 * registered. One of them also reads the log back to check the lines the barrier writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "log_lines.h"
#include "logger.h"
#include "testsupport_wait.h"
#include "worker-controller.h"

namespace {

// Session and connection are matched independently. Once set, id 0 stands for every id, but a
// fresh filter matches nothing, not even 0. In the last row 7 is asked: session 5 does not match,
// connection 7 does.
TEST(AbortFilterMatch, SessionsAndConnections) {
  struct Case {
    const char* name;
    bool set_session;
    uint64_t session;
    bool set_connection;
    uint64_t connection;
    uint64_t ask;
    bool session_match;
    bool connection_match;
  } cases[] = {
      {"fresh filter", false, 0, false, 0, 0, false, false},
      {"fresh filter, id 7", false, 0, false, 0, 7, false, false},
      {"every session", true, 0, false, 0, 42, true, false},
      {"session 3 asked 3", true, 3, false, 0, 3, true, false},
      {"session 3 asked 4", true, 3, false, 0, 4, false, false},
      {"connection 7 asked 7", false, 0, true, 7, 7, false, true},
      {"connection 7 asked 8", false, 0, true, 7, 8, false, false},
      {"every connection", false, 0, true, 0, 9, false, true},
      {"both set", true, 5, true, 7, 7, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbortFilter f;
    if (c.set_session) f.SetSession(c.session);
    if (c.set_connection) f.SetConnection(c.connection);
    EXPECT_EQ(c.session_match, f.MatchSession(c.ask));
    EXPECT_EQ(c.connection_match, f.MatchConnection(c.ask));
  }
}

TEST(WorkerStatusAndTransfer, StartCleared) {
  WorkerStatus s;
  s.SetAbortable(true);
  s.SetSessionId(4);
  s.SetConnectionId(5);
  s.SetPath("/a");
  s.SetWorkingType(W_TYPE_UPLOAD);
  s.SetStartTime(99);
  s.IncreaseErrorCount();
  s.IncreaseErrorCount();
  EXPECT_EQ(2, s.GetErrorCount());
  s.Clear();
  const WorkerStatus fresh;
  // The used and cleared status goes through the same checks as a new one, so a field that Clear()
  // forgets shows up.
  for (const WorkerStatus* w : std::vector<const WorkerStatus*>{&s, &fresh}) {
    EXPECT_FALSE(w->IsAbortable());
    EXPECT_EQ(0u, w->GetSessionId());
    EXPECT_EQ(0u, w->GetConnectionId());
    EXPECT_TRUE(w->GetPath().empty());
    EXPECT_EQ(W_TYPE_NONE, w->GetWorkingType());
    EXPECT_EQ(0, w->GetStartTime());
    EXPECT_EQ(0, w->GetErrorCount());
  }
  TransferStatus t;
  EXPECT_EQ(0u, t.GetSentSize());
  EXPECT_EQ(0u, t.GetTotalSize());
  EXPECT_EQ(TransferStatus::STATUS_NONE, t.GetStatus());
}

TEST(BarrierWait, NoPartyReturnsAtOnce) {
  Barrier b;
  b.Wait();
  SUCCEED();
}

class BarrierLog : public DriveTest {};

TEST_F(BarrierLog, WaitReturnsOnlyAfterEveryRegisteredWorkerSignalled) {
  MakeFile("levels.conf", "worker_debug=6\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/worker.log", "C:/levels.conf", 50));
  Barrier b;
  // Both parties are registered before the thread starts; otherwise Wait() could find no party and
  // return early.
  b.Increase(1);
  b.Increase(2);
  std::atomic<bool> returned{false};
  std::thread control([&] {
    b.Wait();
    returned.store(true);
  });
  b.Signal(1);
  // One party is still out: the waiter must stay put for as long as we look.
  EXPECT_FALSE(testsupport::WaitFor([&] { return returned.load(); }, 200));
  b.Signal(2);
  control.join();
  EXPECT_TRUE(returned.load());
  // A stray signal leaves the barrier open for the next interruption.
  b.Signal(3);
  // Would hang here if the signal of unregistered worker 3 had pushed the count out of balance.
  b.Wait();
  // The logger is shut down before its file is read back.
  Logger::Destroy();
  const std::string log = ReadHost("worker.log");
  const char* src = "client/core/worker-controller.cpp";
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[INFO]", "Worker (1): Register barrier.\r\n", "Register barrier."}, true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[INFO]", "Worker (2): Register barrier.\r\n", "Register barrier."}, true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[INFO]", "Worker (1): Reach barrier.\r\n", "Reach barrier."}, true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[INFO]", "Worker (2): Reach barrier.\r\n", "Reach barrier."}, true));
}

// Many workers at once, as the control thread meets them when it interrupts a busy engine.
TEST(BarrierWait, ManyWorkersFromTheirOwnThreads) {
  Barrier b;
  const int n = 8;
  // All eight are counted in before the first thread can signal, so the count cannot reach zero
  // between two registrations.
  for (int i = 0; i < n; ++i) b.Increase(i);
  std::vector<std::thread> workers;
  for (int i = 0; i < n; ++i) workers.emplace_back([&b, i] { b.Signal(i); });
  // Some or all signals may come before this call; Wait() must cope with either order.
  b.Wait();
  // A thread still joinable when destroyed would end the program, and the threads use the barrier
  // until they finish.
  for (std::thread& t : workers) t.join();
}

}  // namespace
