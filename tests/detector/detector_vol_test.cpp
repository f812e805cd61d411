/*
 * Sends simulated drive removals to a volume watcher running on its own thread and checks which
 * sessions it reports to a fake tray listener. Most tests fill the watch table, start the watcher,
 * broadcast a device change with a drive mask and read the resulting notices back in order. The
 * log file stands in where there is no notice to read, as for ignored events, shutdown steps and
 * failed registration. Settings and the logger are process-wide, so the fixture sets both up
 * before the watcher runs and destroys the logger only after the watcher's thread is joined.
 */
#include "detector-vol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "fake_ui.h"
#include "logger.h"
#include "settings.h"

namespace {

using fake_ui::Value;

const char kToken[] = "00112233445566778899aabbccddeeff";
const char kNoticeToken[] = "ffeeddccbbaa99887766554433221100";

// One bit per drive letter, counted from A at bit 0: E is 1 << 4 = 16, F is 32 and G is 64. Masks
// can be combined.
const DWORD kE = 1u << ('E' - 'A');
const DWORD kF = 1u << ('F' - 'A');
const DWORD kG = 1u << ('G' - 'A');

// A running watcher with a fake tray program listening for its notices.
class DetectorVolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener is a fixture member, so it already exists here and its port can go into the
    // configuration.
    dir.write("client.conf", "ui_port=" + std::to_string(ui.port()) + "\nipc_token=" + kToken +
                                 "\nnotice_token=" + kNoticeToken + "\n");
    ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(ustring(dir.win("client.conf").c_str())));
    dir.write("levels.conf", "detector_vol_debug=7\nrunloop_debug=7\numount_notifyer_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win("vol.log").c_str()),
                                    ustring(dir.win("levels.conf").c_str()), 50));
  }
  void TearDown() override {
    // Tests that call Run themselves leave this false and must do their own Join.
    if (started_) {
      vol.Stop();
      vol.Join();
    }
    Logger::Destroy();
  }

  void Start() {
    ASSERT_EQ(0, vol.Run());
    // Set before the wait, so a loop that never comes up is still stopped and joined in TearDown.
    started_ = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!vol.run_loop().IsRunning() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(vol.run_loop().IsRunning());
  }

  // The session of the next notice, which must be a -29 session error.
  uint64_t NextReport() {
    Value v;
    if (!ui.receive(v)) {
      ADD_FAILURE() << "no notice";
      return 0;
    }
    EXPECT_EQ(v.at("notify").str(), Value("error").str());
    // The notice holds the code as an unsigned 64-bit number, so -29 is compared as
    // 18446744073709551587.
    EXPECT_EQ(v.at("error_type").i, static_cast<uint64_t>(static_cast<int64_t>(-29)));
    EXPECT_EQ(v.at("conn_id").i, 0u);
    EXPECT_EQ(v.at("session_id").i, v.at("sess_id").i);
    return v.at("sess_id").i;
  }

  // A removal only session 99 (on G:) answers to: whatever was reported before it came first.
  void ExpectNothingMoreThen() {
    vol.AddWatch(ustring("G:\\Marker"), 99);
    // An unwanted earlier notice would be read first and fail the comparison with 99, so absence
    // is shown without waiting for a timeout.
    w32::BroadcastDeviceChange(DBT_DEVICEREMOVECOMPLETE, kG);
    EXPECT_EQ(NextReport(), 99u);
  }

  std::string Log() const { return dir.read("vol.log"); }

  fake_ui::TempDir dir;
  fake_ui::Listener ui;
  DetectorVol vol{nullptr};
  bool started_ = false;
};

TEST_F(DetectorVolTest, ARemovedDriveReportsEachOfItsSessionsAndNoOther) {
  vol.AddWatch(ustring("E:\\Sync one"), 1);
  vol.AddWatch(ustring("E:\\Sync two"), 2);
  vol.AddWatch(ustring("C:\\Sync"), 3);
  Start();
  w32::BroadcastDeviceChange(DBT_DEVICEREMOVECOMPLETE, kE);
  // A set, because the two sessions may be reported in either order; the same session twice would
  // leave one element and fail.
  std::set<uint64_t> got = {NextReport(), NextReport()};
  EXPECT_EQ(got, (std::set<uint64_t>{1, 2}));
  ExpectNothingMoreThen();
  EXPECT_NE(Log().find("WinUmountNotifyer NotifyUnmount drive E"), std::string::npos);
  EXPECT_NE(Log().find("NotifyUnmount: drive [E] has been unmount."), std::string::npos);
}

TEST_F(DetectorVolTest, EveryDriveOfTheMaskAndAnyLetterCaseIsReported) {
  vol.AddWatch(ustring("e:\\Sync"), 5);
  vol.AddWatch(ustring("F:\\Sync"), 6);
  Start();
  // One broadcast with two bits set, 16 | 32 = 48, must yield a notice for each drive.
  w32::BroadcastDeviceChange(DBT_DEVICEREMOVECOMPLETE, kE | kF);
  std::set<uint64_t> got = {NextReport(), NextReport()};
  EXPECT_EQ(got, (std::set<uint64_t>{5, 6}));
  ExpectNothingMoreThen();
}

TEST_F(DetectorVolTest, DetachingAMappedDriveReportsItsSession) {
  setenv("WIN32_DRIVE_E", dir.host().c_str(), 1);
  vol.AddWatch(ustring("E:\\"), 7);
  Start();
  w32::DetachDrive('E');
  EXPECT_EQ(NextReport(), 7u);
  // The environment outlives the fixture, so the mapping is removed for the tests that follow.
  unsetenv("WIN32_DRIVE_E");
}

TEST_F(DetectorVolTest, OtherDeviceEventsReportNothing) {
  vol.AddWatch(ustring("E:\\Sync"), 1);
  Start();
  for (WPARAM ev : {DBT_DEVICEARRIVAL, DBT_DEVICEQUERYREMOVE, DBT_DEVICEQUERYREMOVEFAILED, DBT_DEVICEREMOVEPENDING})
    w32::BroadcastDeviceChange(ev, kE);
  w32::BroadcastDeviceChange(DBT_DEVNODES_CHANGED, 0);
  // 0x1234 is 4660 in decimal, the form the log line below shows.
  w32::BroadcastDeviceChange(0x1234, kE);
  ExpectNothingMoreThen();
  EXPECT_NE(Log().find("WinProcCallback: unknow 4660"), std::string::npos);
}

TEST_F(DetectorVolTest, RemovedAndReplacedSessionsFollowTheTable) {
  vol.AddWatch(ustring("E:\\Sync"), 1);
  vol.AddWatch(ustring("E:\\Other"), 2);
  vol.RemoveWatch(2);
  vol.RemoveWatch(42);             // not watched: nothing
  vol.AddWatch(ustring("F:\\Moved"), 1);  // replaces the folder of session 1
  Start();
  // The table now holds only session 1 on F, so removing E must report neither session.
  w32::BroadcastDeviceChange(DBT_DEVICEREMOVECOMPLETE, kE);
  ExpectNothingMoreThen();
  w32::BroadcastDeviceChange(DBT_DEVICEREMOVECOMPLETE, kF);
  EXPECT_EQ(NextReport(), 1u);
}

TEST_F(DetectorVolTest, RemovalsAreReportedWhileTheTaskIsPaused) {
  vol.AddWatch(ustring("E:\\Sync"), 1);
  Start();
  vol.Pause();
  w32::BroadcastDeviceChange(DBT_DEVICEREMOVECOMPLETE, kE);
  EXPECT_EQ(NextReport(), 1u);
}

TEST_F(DetectorVolTest, AStopEndsTheLoopThroughCloseDestroyAndQuit) {
  Start();
  EXPECT_EQ(vol.Stop(), 0);
  EXPECT_EQ(vol.Join(), 0);
  // Keeps TearDown from stopping and joining a second time.
  started_ = false;
  EXPECT_EQ(vol.GetState(), Task::STOP);
  std::string log = Log();
  size_t start = log.find("DetectorVol:start");
  size_t close = log.find("WinProcCallback: WM_CLOSE");
  size_t destroy = log.find("WinProcCallback: WM_DESTROY");
  size_t stop = log.find("DetectorVol:stop");
  // A line not found gives npos, the largest size_t. With stop known to be found, a missing
  // earlier line makes one of the comparisons below fail.
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_LT(start, close);
  EXPECT_LT(close, destroy);
  EXPECT_LT(destroy, stop);
  // The class went with the loop: a new watcher registers it again.
  DetectorVol again(nullptr);
  ASSERT_EQ(again.Run(), 0);
  again.Stop();
  EXPECT_EQ(again.Join(), 0);
}

TEST_F(DetectorVolTest, AStopBeforeTheWindowExistsStillEndsTheTask) {
  // The request comes before Run, so it has to be remembered for Join to return.
  EXPECT_EQ(vol.Stop(), 0);
  ASSERT_EQ(vol.Run(), 0);
  EXPECT_EQ(vol.Join(), 0);
  EXPECT_NE(Log().find("DetectorVol:stop"), std::string::npos);
  // And one that races with the start.
  DetectorVol racing(nullptr);
  ASSERT_EQ(racing.Run(), 0);
  racing.Stop();
  EXPECT_EQ(racing.Join(), 0);
}

TEST_F(DetectorVolTest, AFailedRegistrationEndsTheTask) {
  HMODULE module = nullptr;
  // A null name gives the executable's own module. Window classes are registered per module, so
  // the clash needs the same one the watcher uses.
  ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &module));
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = module;
  wc.lpszClassName = reinterpret_cast<LPCWSTR>(u"tessarywindowclass");  // taken, in another case
  ASSERT_NE(RegisterClassExW(&wc), 0);
  // Run still succeeds, because registration fails later on the task's thread and shows only in
  // the log.
  ASSERT_EQ(vol.Run(), 0);
  EXPECT_EQ(vol.Join(), 0);
  std::string log = Log();
  EXPECT_NE(log.find("RegisterClassEx Failed, [1410]"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to InitWindowClass"), std::string::npos);
}

}  // namespace
