// What a worker makes of a handler's result: the action, the tray's reports and the path's
// file-status row, on one local event with a second event queued behind it.
#include "worker_fixture.h"

namespace wtest {
namespace {

struct ErrorCase {
  const char* name;
  std::vector<Step> steps;           // the results for /a.txt; then 0
  std::vector<uint64_t> at_s;        // when each call came, after the first
  std::vector<std::string> reports;  // what the tray got, but the syncing notices
  int status;                        // /a.txt's file-status row at the end (-1: none)
  const char* warning;               // a warning line of the worker, or null
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

Step R(int result) {
  Step s;
  s.result = result;
  return s;
}

Step Notify(UINotificationType kind) {
  Step s;
  s.notify = kind;
  return s;
}

Step DoneWithCallback(int result) {
  Step s;
  s.result = result;
  s.action = ACTION_DONE;
  s.callback = true;
  return s;
}

std::vector<Step> Times(int n, int result) { return std::vector<Step>(n, R(result)); }

const ErrorCase kCases[] = {
    {"success", {R(0)}, {0}, {}, -1, nullptr},
    // Three retries 3 s apart; the fourth result gives the event back, and after the 2 s
    // wait it comes again with a fresh count.
    {"system_error", {R(ERR_SYS), R(ERR_SYS), R(ERR_SYS), R(ERR_SYS), R(ERR_SYS), R(0)},
     {0, 3, 6, 9, 11, 14}, {}, -1, "Hit maximum error count, return this event."},
    {"read_only_share", {R(ERR_PERMISS_READ_ONLY)}, {0}, {"error session -25", "readonly_file 0"},
     FSTAT_READ_ONLY, nullptr},
    {"no_upload_permission", {R(ERR_NO_UPLOAD_PERM)}, {0}, {"readonly_file 0"}, FSTAT_READ_ONLY,
     nullptr},
    {"no_access_permission", {R(ERR_NO_ACCESS_PERM)}, {0}, {"no_perm_file 0"}, FSTAT_NO_PERM,
     nullptr},
    {"locked_file", {R(ERR_LOCKED_FILE)}, {0, 2}, {"locked_file -23"}, -1, nullptr},
    // A refused certificate reaches the tray like a refused login, and the event waits.
    {"refused_certificate", {R(ERR_SSL_VERIFY_FAIL)}, {0, 2}, {"error connection -24"}, -1,
     nullptr},
    {"refused_login", {R(ERR_AUTH)}, {0, 2}, {"error connection -6"}, -1, nullptr},
    {"quota", {R(ERR_QUOTA)}, {0, 2}, {"error session -15"}, -1, nullptr},
    {"interrupted", {R(ERR_INT)}, {0, 2}, {}, -1, nullptr},
    // Not counted: retried as long as it lasts.
    {"io_error", Times(4, ERR_IO), {0, 3, 6, 9, 12}, {}, -1, nullptr},
    {"build_changed", {R(ERR_BUILD_NUM_CHANGED)}, {0, 3}, {"error connection -32"}, -1, nullptr},
    // A code a retry does not cure: the fourth result ends the event with one report.
    {"server_error", Times(4, ERR_SERVER), {0, 3, 6, 9}, {"error session -7"}, -1,
     "Hit maximum error count, finish this event (Server error)."},
    {"invalid_argument", Times(4, ERR_INVAL), {0, 3, 6, 9}, {"error session -4"}, -1,
     "Hit maximum error count, finish this event (Invalid argument)."},
    {"no_such_entry", Times(4, ERR_NOENT), {0, 3, 6, 9}, {"error session -11"}, -1, nullptr},
    {"volume_gone", Times(4, ERR_WATCH_VOL_UMOUNT), {0, 3, 6, 9}, {"error session -29"}, -1, nullptr},
    // One count for every counted code: the code of the fourth result decides.
    {"mixed_counted_codes", {R(ERR_SYS), R(ERR_SERVER), R(ERR_SYS), R(ERR_CONFLICT)}, {0, 3, 6, 9},
     {"error session -8"}, -1, nullptr},
    {"mixed_ending_in_system_error", {R(ERR_SERVER), R(ERR_SERVER), R(ERR_SERVER), R(ERR_SYS)},
     {0, 3, 6, 9, 11}, {}, -1, "Hit maximum error count, return this event."},
    {"server_error_then_success", {R(ERR_SERVER), R(ERR_SERVER), R(ERR_SERVER), R(0)}, {0, 3, 6, 9},
     {}, -1, nullptr},
    // The handler's own choice wins: no report, and the callback runs once the event is done.
    {"done_with_callback", {DoneWithCallback(ERR_SYS)}, {0}, {}, -1, nullptr},
    {"done_with_callback_on_a_locked_file", {DoneWithCallback(ERR_LOCKED_FILE)}, {0}, {}, -1, nullptr},
    {"filtered", {Notify(UI_NOTIFY_FILTERED)}, {0}, {}, -1, nullptr},
    {"uploaded", {Notify(UI_NOTIFY_CLIENT_MODIFY)}, {0}, {"recent_file 3"}, -1, nullptr},
    {"removed_here", {Notify(UI_NOTIFY_SERVER_REMOVE)}, {0}, {"recent_file 2"}, -1, nullptr},
    {"unknown_code", {R(-40)}, {0, 3}, {}, -1, nullptr},
};

class ErrorTableTest : public WorkerTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorTableTest, ResultBecomesActionReportsAndRow) {
  const ErrorCase& c = GetParam();
  // A synced row of the path, which no outcome may change.
  DBFileInfo row;
  row.path = "/a.txt";
  row.isExist = 1;
  row.syncID = 7;
  row.fileSize = 3;
  row.fileCheckSum = "sum";
  row.localFileModTime = 1002;
  ASSERT_EQ(0, Db(1).setEventInfo(row));

  script.Set("/a.txt", c.steps);
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/next.txt", 1));
  ASSERT_EQ(FSTAT_SYNCING, StatusRow("T:\\s1\\a.txt"));
  const int id = StartWorker()->GetId();
  const size_t calls = c.at_s.size();
  ASSERT_TRUE(WaitFor([&] { return script.CallsOf("/a.txt").size() >= calls && Pending(1) == 0; }));
  StopWorkers();

  const std::vector<Call> got = script.CallsOf("/a.txt");
  ASSERT_EQ(calls, got.size());
  for (size_t i = 0; i < calls; ++i)
    EXPECT_EQ(c.at_s[i] * 1000, got[i].at_ms - got[0].at_ms) << "call " << i;
  // The worker went on to the next event, which its result finished.
  EXPECT_EQ(1u, script.CallsOf("/next.txt").size());
  EXPECT_EQ(-1, StatusRow("T:\\s1\\next.txt"));
  EXPECT_EQ(c.reports, tray.Reports());
  EXPECT_EQ(c.status, StatusRow("T:\\s1\\a.txt"));
  DBFileInfo after;
  ASSERT_EQ(1, Db(1).getEventInfo(ustring("/a.txt"), after));
  EXPECT_EQ(7u, after.syncID);
  EXPECT_EQ(3u, after.fileSize);
  EXPECT_STREQ("sum", after.fileCheckSum.c_str_utf8());
  if (c.warning) {
    EXPECT_TRUE(Logged("[WARNING]", "Worker (" + std::to_string(id) + "): " + c.warning,
                       "Hit maximum error count"));
  }
  const bool callback = c.steps[0].callback;
  EXPECT_EQ(callback ? 1 : 0, script.callbacks());
  if (callback) {
    // Finished first: out of the manager (only /next.txt is left) and its row gone.
    EXPECT_TRUE(script.callback_row_gone());
    EXPECT_EQ(1u, script.callback_pending());
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, ErrorTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace wtest
