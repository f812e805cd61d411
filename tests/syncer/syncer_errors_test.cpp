// How the Syncer reads the server's result codes, what it does with the result of a pull,
// and what the tray hears of it.
#include <sstream>

#include "syncer_fixture.h"

namespace syncertest {
namespace {

// Feeds result codes straight into the Syncer and compares what it returns, logs and tells the
// tray, then runs its loop against a port that does not answer to see failed pulls retried. The
// first two tests call ProtoResp2ErrorCode and HandleError directly, while the last one starts the
// Syncer and reads the order of its work from the log. Notices reach the recorder with a delay, so
// the second test waits for a known number before it compares them.
TEST_F(SyncerTest, ServerCodeMapping) {
  struct Case {
    uint32_t code;
    int expect;
    const char* line;  // what is logged, or null for nothing
  } cases[] = {
      {0x3002, ERR_PERMISS, nullptr},
      {0x3003, ERR_VIEW_PATH, "Server error(invalid path in view): 12291\n"},
      {0x3004, ERR_PERMISS_READ_ONLY, nullptr},
      {0x3005, ERR_NOT_MOUNTED, nullptr},
      {0x4001, ERR_QUOTA, nullptr},
      {0x4002, ERR_DISKFULL, nullptr},
      {0x1005, ERR_AUTH, nullptr},
      {0x2001, ERR_AUTH, nullptr},
      {0x3001, ERR_VIEW, nullptr},
      {0x5000, ERR_VERSION, nullptr},
      {0x7001, ERR_SYS, "server error: 28673\n"},
      {0x4003, ERR_SYS, "unhandled error code: 16387\n"},
      {0x0001, ERR_SYS, "unhandled error code: 1\n"},
      {0x6000, ERR_SYS, "unhandled error code: 24576\n"},
      {0xA123, ERR_SYS, "unhandled error code: 41251\n"},
      {0xB000, ERR_SYS, "unhandled error code: 45056\n"},
      {0xF123, ERR_SYS, "unhandled error code: 61731\n"},
      {0xFFFFFFFFu, ERR_SYS, "unhandled error code: 4294967295\n"},
      // Bits above 15 play no part in the class, and the codes mapped one by one are whole.
      {0x13002, ERR_VIEW, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    // Only the text this one call adds is compared, so a case without a line proves that nothing
    // at all was logged.
    const std::string before = Log();
    EXPECT_EQ(k.expect, syncer->ProtoResp2ErrorCode(k.code));
    const std::string added = Log().substr(before.size());
    if (k.line == nullptr) {
      EXPECT_EQ("", added);
    } else {
      // Level and source are checked apart from the message, which leaves the text inside the
      // brackets open. The message shows the code in decimal: 0x7001 appears as 28673.
      EXPECT_NE(std::string::npos, added.find("[CRIT] syncer(")) << added;
      EXPECT_NE(std::string::npos, added.find(std::string("): ") + k.line)) << added;
    }
  }
}

TEST_F(SyncerTest, HandleErrorActionsAndReports) {
  AddConnection(Info());
  AddSession(4);
  // HandleError reports on the session taken last, which is where the 4 in the `sess_id` checks
  // below comes from.
  Take(4);
  struct Case {
    int err;
    int action;
    const char* report;  // "session", "connection" or null
    const char* line;
  } cases[] = {
      {0, 0, nullptr, "No type for error: 0\n"},
      {ERR_BUILD_NUM_CHANGED, 1, "connection", nullptr},
      {ERR_VIEW_PATH, 1, "session", nullptr},
      {ERR_DISKFULL, -1, nullptr, "Syncer: unexpected error code [-16].\n"},
      {5, -1, nullptr, "Syncer: unknown error code [5].\n"},
      {-34, -1, nullptr, "Syncer: unknown error code [-34].\n"},
      {ERR_IO, 1, nullptr, "No type for error: -2\n"},
      {ERR_INT, 1, nullptr, nullptr},
      {ERR_SSL_VERIFY_FAIL, 1, "connection", nullptr},
      {ERR_AUTH, 1, "connection", nullptr},
      {ERR_VERSION, 1, "connection", nullptr},
      {ERR_VIEW, 1, "session", nullptr},
      {ERR_PERMISS, 1, "session", nullptr},
      {ERR_NOT_MOUNTED, 1, "session", nullptr},
      {ERR_JXMDISABLE, 1, "session", nullptr},
      {ERR_QUOTA, -1, nullptr, nullptr},
      {ERR_PERMISS_READ_ONLY, -1, nullptr, nullptr},
      {ERR_FILE_TOO_BIG, -1, nullptr, "Syncer: unexpected error code [-33].\n"},
  };
  // Kept in the order of the calls, so that entry i belongs to notice i.
  std::vector<const Case*> reported;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.err);
    EXPECT_EQ(k.action, syncer->HandleError(k.err));
    if (k.report != nullptr) reported.push_back(&k);
    if (k.line != nullptr) {
      EXPECT_TRUE(LogHas(k.line)) << k.line;
    }
  }
  // A line after the last report: the tray has then heard everything it will.
  ASSERT_EQ(1, syncer->HandleError(ERR_VIEW));
  // Nine rows expect a report, so ten notices are due with the closing one. A report sent for a
  // row that expects none would come before the closing one and upset the count or the order.
  notices.WaitFor(reported.size() + 1);
  std::vector<Value> got = notices.Errors();
  ASSERT_EQ(reported.size() + 1, got.size());
  for (size_t i = 0; i < reported.size(); ++i) {
    const Case& k = *reported[i];
    SCOPED_TRACE(k.err);
    const Value& n = got[i];
    const bool conn = std::string(k.report) == "connection";
    // The kind of report shows in which of the two keys is present, never both. `sess_id` and
    // `conn_id` are there in either kind.
    EXPECT_EQ(conn, n.has("connection_id")) << n.str();
    EXPECT_EQ(!conn, n.has("session_id")) << n.str();
    // The notice holds the code as an unsigned 64-bit number, so a negative one is sign-extended
    // first: -2 would read 18446744073709551614.
    EXPECT_EQ(static_cast<uint64_t>(static_cast<int64_t>(k.err)), n.at("error_type").i);
    EXPECT_EQ(4u, n.at("sess_id").i);
    EXPECT_EQ(kConn, n.at("conn_id").i);
  }
  // Every code has its row.
  EXPECT_EQ(34u, sizeof(Syncer::handler) / sizeof(Syncer::handler[0]));
}

TEST_F(SyncerTest, FailingPullIsRetriedEveryThreeSecondsBehindOtherJobs) {
  ConnectionInfo dead = Info(2);
  dead.server_port = fake_ui::DeadPort();
  AddConnection(dead);
  AddConnection(Info());
  // The numbers cross: session 1 uses the dead connection 2, and session 2 uses the working
  // connection 1.
  AddSession(1, /*conn_id=*/2);
  AddSession(2);
  syncer->AddPullEventJob(1);
  syncer->AddPullEventJob(2);
  Start();
  // Counts only session 1's turns, so by then its first three pulls have failed and the fourth has
  // at least begun.
  ASSERT_TRUE(WaitLog("get next job from queue. session id: 1\n", 4));
  syncer->Stop();
  ASSERT_EQ(0, syncer->Join());
  // Tells TearDown that the Syncer has already been stopped and joined.
  running = false;

  // The sessions in the order served.
  std::vector<uint64_t> served;
  std::istringstream log(Log());
  const std::string mark = "get next job from queue. session id: ";
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find(mark);
    if (at != std::string::npos) served.push_back(std::stoull(line.substr(at + mark.size())));
  }
  ASSERT_LE(4u, served.size());
  // Session 1 fails and goes back behind session 2, which is served once and leaves the queue.
  // After that session 1 is alone and comes up again and again.
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 1, 1}), std::vector<uint64_t>(served.begin(), served.begin() + 4));
  // A wait of 3 s after each failure, the last one perhaps cut short by the stop.
  const uint64_t failures = LogCount("ProtoPullEvent: fail to establish communication channel\n");
  EXPECT_EQ(failures, LogCount("Syncer: failed to connect to server.\n"));
  // The sleeps are added up, not slept. With four failures the total must lie between 9000 and
  // 12000 ms.
  EXPECT_LE(sleeps.total(), failures * 3000);
  EXPECT_GE(sleeps.total(), (failures - 1) * 3000);
  // A failed pull keeps its job, so session 1 is still queued after the stop.
  EXPECT_TRUE(syncer->HasJob(1));
  EXPECT_EQ(1u, sim.Requests(SCMD_EVT_PULL).size()) << "session 2 once, up to date";
  EXPECT_TRUE(notices.Errors().empty()) << "an unreachable NAS is not reported from here";
}

}  // namespace
}  // namespace syncertest
