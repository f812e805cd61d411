// The upgrade service on a fixture installation: the upgrade decision, the backup, extraction
// and rollback of the app folder, the close request to a running pellora window, the start of
// pellora with the launcher's arguments, and the module's further operations.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "fake_window_process.h"
#include "file-op-win.h"
#include "launcher_fixture.h"
#include "service.h"
#include "ui-string-table.h"

namespace {

using namespace launchertest;
using testsupport::FakeWindowProcess;

// Calls WinService directly, without the launcher's dialog or thread, and checks the outcome in
// the app folder, the log and the fake pellora's record. MakeService swaps the service's sleep for
// a recorder, so loops that would wait for seconds finish at once and their waits can be counted.
// Tests that need the fake window to keep pace put in a sleep of their own that waits for it.
// Files are laid out before the service call that reads them. The log grows through a whole test,
// so a check after several cases needs text that only the wanted case writes, or must cut off what
// came before.
class ServiceTest : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    initUiStringTable();
  }

  std::unique_ptr<WinService> MakeService() {
    auto s = std::make_unique<WinService>(installation_, app_);
    s->SetSleep([this](DWORD ms) { sleeps_.push_back(ms); });
    return s;
  }

  // The waits asked for, in milliseconds and in order. All services of one test add to the same
  // list, so a test clears it between its parts.
  std::vector<DWORD> sleeps_;
};

TEST_F(ServiceTest, NeedUpgradeFollowsTheBuildsAndThePresenceOfPellora) {
  struct Case {
    const char* name;
    int installed;  // -1: no INFO
    int shipped;    // -1: no INFO
    bool pellora;
    bool upgrade;
  };
  // An upgrade is due when the installed build is lower than the shipped one or pellora.exe is
  // missing. So 3320 against 3400 upgrades and 3400 against 3320 does not. A missing INFO counts
  // as build 0, and 0 against 0 gives no upgrade.
  const Case cases[] = {
      {"same build", 3320, 3320, true, false},
      {"older installed", 3320, 3400, true, true},
      {"newer installed is kept", 3400, 3320, true, false},
      {"pellora missing", 3320, 3320, false, true},
      {"both INFO missing", -1, -1, true, false},
  };
  int rewrite = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_host_);
    fs::remove(install_host_ + "/INFO");
    // MakeInstalled always writes an INFO. For a case without one it gets build 0 here and is
    // removed on the next line, which leaves the folder and pellora.exe in place.
    MakeInstalled(c.installed < 0 ? 0 : c.installed, c.pellora);
    if (c.installed < 0) fs::remove(app_host_ + "/INFO");
    if (c.shipped >= 0) WriteShippedInfo(c.shipped);
    // The settings reader keeps what it read of a file while its size and time stay the
    // same; the cases rewrite the same files within one second at the same size.
    ++rewrite;
    // The files are dated one hour back in the first case, two in the second and so on, so no case
    // repeats the time of an earlier one.
    for (const std::string& info : {app_host_ + "/INFO", install_host_ + "/INFO"})
      if (fs::exists(info)) fs::last_write_time(info, fs::file_time_type::clock::now() - std::chrono::hours(rewrite));
    auto s = MakeService();
    s->ReadVersions();
    EXPECT_EQ(c.upgrade, s->NeedUpgrade());
    if (c.installed >= 0) {
      EXPECT_EQ(ustring(std::to_string(c.installed)), s->installedVersion().build_version);
    }
    if (c.shipped >= 0) {
      EXPECT_EQ(ustring(std::to_string(c.shipped)), s->shippedVersion().build_version);
      EXPECT_EQ(ustring("1.0"), s->shippedVersion().icon_overlay_version);
    } else {
      EXPECT_TRUE(s->shippedVersion().build_version.empty());
    }
  }
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("source version = 3320, target version = 3400\n"));
  EXPECT_NE(std::string::npos, log.find("source version = 0, target version = 0\n"));
  EXPECT_NE(std::string::npos, log.find("source does not exist\n"));
  EXPECT_NE(std::string::npos, log.find("target_version = (3, 1, 3320, 1.0)\n"));
  EXPECT_NE(std::string::npos, log.find("source_version = (3, 1, 3400, 1.0)\n"));
}

TEST_F(ServiceTest, FirstInstallationRemovesAStrayBackup) {
  MakePackage(3320);
  // There is no app folder to back up, only a backup left from before. It has to be gone once the
  // extraction has succeeded.
  fs::create_directories(app_host_ + "_tmp/stale");
  auto s = MakeService();
  ASSERT_EQ(0, s->BackupExtractRollback());
  EXPECT_TRUE(fs::exists(app_host_ + "/bin/pellora.exe"));
  EXPECT_EQ(Info(3320), ReadHostFile(app_host_ + "/INFO"));
  EXPECT_FALSE(fs::exists(app_host_ + "_tmp"));
  EXPECT_NE(std::string::npos, Log().find("user installation is ready, removing backup app\n"));
}

TEST_F(ServiceTest, LeftoverBackupMakesTheNextNameAndBothGo) {
  MakePackage(3400);
  MakeInstalled(3320);
  // The first backup name is taken, so the old folder moves to _tmp1 instead. After the extraction
  // both the stray folder and the new backup are removed.
  fs::create_directories(app_host_ + "_tmp/stale");
  auto s = MakeService();
  ASSERT_EQ(0, s->BackupExtractRollback());
  EXPECT_EQ(Info(3400), ReadHostFile(app_host_ + "/INFO"));
  EXPECT_FALSE(fs::exists(app_host_ + "/old-marker")) << "a fresh folder, not the old one";
  EXPECT_FALSE(fs::exists(app_host_ + "_tmp"));
  EXPECT_FALSE(fs::exists(app_host_ + "_tmp1"));
  EXPECT_NE(std::string::npos, Log().find("failed to backup app from '"));
}

TEST_F(ServiceTest, AllBackupNamesTakenLeavesTheAppFolderAlone) {
  MakePackage(3400);
  MakeInstalled(3320);
  // The names run from _tmp for 0 through _tmp1 to _tmp99, a hundred in all. Each folder gets a
  // child because a POSIX rename can replace an empty directory, which would leave that name
  // usable.
  for (int n = 0; n <= 99; ++n) fs::create_directories(HostOf(backupPath(app_, n)) + "/stale");
  EXPECT_EQ(ustring(app_ + "_tmp99"), backupPath(app_, 99));
  auto s = MakeService();
  EXPECT_EQ(-1, s->BackupExtractRollback());
  EXPECT_EQ(Info(3320), ReadHostFile(app_host_ + "/INFO"));
  EXPECT_TRUE(fs::exists(app_host_ + "/old-marker"));
  // Comparing the whole tree shows that the backup comes before the extraction: with no free name,
  // not one entry of the new package is written.
  EXPECT_EQ((std::vector<std::string>{"INFO", "bin", "bin/pellora.exe", "old-marker"}), TreeOf(app_host_))
      << "nothing extracted";
  EXPECT_TRUE(fs::exists(app_host_ + "_tmp99/stale"));
  EXPECT_NE(std::string::npos, Log().find("_tmp99' at max retries, exiting\n"));
}

// A failed extraction over an existing copy puts the old copy back, whether the archive breaks
// half-way or holds an entry the extractor refuses.
TEST_F(ServiceTest, FailedExtractionRollsBack) {
  for (const char* kind : {"truncated", "refused"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(app_host_);
    MakeInstalled(3320);
    if (std::string(kind) == "truncated") {
      // Many entries, cut at half the bytes, let the archive break after some of them have been
      // written. The rollback then has to clear away a partly filled folder.
      MakeArchive("many", PackageHost(), {"2000"});
      std::string bytes = ReadHostFile(PackageHost());
      WriteHostFile(PackageHost(), bytes.substr(0, bytes.size() / 2));
    } else {
      MakeArchive("hostile", PackageHost(), {"dotdot"});
    }
    // Both rounds log the same message, so only the text added after this point is searched.
    const std::string before = Log();
    auto s = MakeService();
    EXPECT_EQ(-1, s->BackupExtractRollback());
    EXPECT_TRUE(fs::exists(app_host_ + "/old-marker"));
    EXPECT_EQ(Info(3320), ReadHostFile(app_host_ + "/INFO"));
    // The exact list proves that no entry of the failed package stayed behind among the old files.
    EXPECT_EQ((std::vector<std::string>{"INFO", "bin", "bin/pellora.exe", "old-marker"}), TreeOf(app_host_));
    EXPECT_FALSE(fs::exists(app_host_ + "_tmp"));
    EXPECT_NE(std::string::npos, Log().substr(before.size()).find("Failed to extract package, rollback to old installation\n"));
  }
  // Without an old copy there is nothing to put back.
  fs::remove_all(app_host_);
  // The refused archive of the last round is still in place, so the extraction fails again, now
  // with no backup to return to. The result is -1 as before, but the message differs.
  auto s = MakeService();
  EXPECT_EQ(-1, s->BackupExtractRollback());
  EXPECT_NE(std::string::npos, Log().find("Failed to extract package, and no old installation to rollback\n"));
}

// A write that fails half-way through a file (a full disk: here the process's file-size
// limit) fails the extraction, and the old copy comes back.
TEST_F(ServiceTest, WriteFailureMidFileRollsBack) {
  MakeInstalled(3320);
  const std::string stage = dir_ / "big";
  fs::create_directories(stage + "/bin");
  std::string big;
  // The factor is unsigned, so the product wraps around by definition, and the shift keeps its top
  // byte. The file comes to 1 MiB, four times the limit set below.
  for (int i = 0; i < (1 << 20); ++i) big += static_cast<char>((i * 2654435761u) >> 24);
  WriteHostFile(stage + "/bin/pellora.exe", big);
  WriteHostFile(stage + "/INFO", Info(3400));
  MakeArchive("tree", PackageHost(), {"tar.gz", stage});
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
  // extraction can report.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered, so it can be raised again without special rights. The archive
  // was built before this, because child processes inherit the limit.
  limit.rlim_cur = 256 * 1024;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  auto s = MakeService();
  // The result is kept and the limit restored before anything is checked, so that a failed check
  // cannot leave the limit on for later tests.
  const int result = s->BackupExtractRollback();
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old_limit));
  EXPECT_EQ(-1, result);
  EXPECT_EQ(Info(3320), ReadHostFile(app_host_ + "/INFO"));
  EXPECT_TRUE(fs::exists(app_host_ + "/old-marker"));
  EXPECT_FALSE(fs::exists(app_host_ + "_tmp"));
  EXPECT_NE(std::string::npos, Log().find("archive_read_extract2 failed: '")) << Log();
}

TEST_F(ServiceTest, UpgradeAsksPelloraToCloseFirstOnlyWhenItIsInstalled) {
  MakePackage(3400);
  FakeWindowProcess window(FAKE_WINDOW_EXE, "QTrayIconMessageWindowClassKestrovaTessary",
                           "QTrayIconMessageWindowKestrovaTessary", dir_ / "window", "close:1",
                           app_host_ + "/old-marker");
  ASSERT_NE(nullptr, window.WaitFound());
  auto s = MakeService();
  // Waiting here until the window is gone means that the service's next look finds none, and
  // exactly one message is recorded.
  s->SetSleep([&](DWORD) { window.WaitGone(); });
  ASSERT_EQ(0, s->Upgrade());
  EXPECT_TRUE(window.Lines().empty()) << "no per-user pellora: nothing to close";

  // The first upgrade has just installed build 3400. This puts the old INFO and the marker over
  // it, so that the second call finds an installed pellora and has something to close.
  MakeInstalled(3320);
  ASSERT_EQ(0, s->Upgrade());
  EXPECT_EQ((std::vector<std::string>{"22 1 1 present"}), window.Lines()) << "before the old folder moved";
  EXPECT_NE(std::string::npos, Log().find("local appdata exist\n"));
}

TEST_F(ServiceTest, CloseRunningUIPostsOncePerSecondUntilTheWindowGoes) {
  const std::string cls = "QTrayIconMessageWindowClassKestrovaTessary";
  const std::string title = "QTrayIconMessageWindowKestrovaTessary";
  {
    auto s = MakeService();
    s->CloseRunningUI();
    EXPECT_TRUE(sleeps_.empty()) << "no window: no post, no sleep";
  }
  {
    FakeWindowProcess w(FAKE_WINDOW_EXE, cls, title, dir_ / "three", "close:3");
    ASSERT_NE(nullptr, w.WaitFound());
    auto s = MakeService();
    int posts = 0;
    // The window is another process and handles the messages in its own time. Each sleep waits
    // until the latest one is recorded, and the third until the window has gone, so the loop ends
    // after three posts and three sleeps.
    s->SetSleep([&](DWORD ms) {
      sleeps_.push_back(ms);
      w.WaitLines(++posts);
      if (posts == 3) w.WaitGone();
    });
    s->CloseRunningUI();
    EXPECT_EQ((std::vector<std::string>(3, "22 1 1")), w.Lines());
    EXPECT_EQ((std::vector<DWORD>(3, 1000)), sleeps_);
  }
  sleeps_.clear();
  {
    FakeWindowProcess w(FAKE_WINDOW_EXE, cls, title, dir_ / "never", "take");
    ASSERT_NE(nullptr, w.WaitFound());
    auto s = MakeService();
    s->CloseRunningUI();
    // With a limit of 10000 ms and sleeps of 1000 ms, the posts fall at 0, 1000 and so on up to
    // 10000. That makes 11 posts with 10 sleeps between them.
    EXPECT_EQ(10000, s->timeout());
    EXPECT_EQ(11u, w.WaitLines(11).size());
    EXPECT_EQ((std::vector<DWORD>(10, 1000)), sleeps_);
    sleeps_.clear();
    // A negative limit skips the loop altogether. The line count below confirms it: 11 from the
    // first call and one from the limit of 0 make 12, which leaves none for -1.
    s->SetTimeout(-1);
    s->CloseRunningUI();
    EXPECT_TRUE(sleeps_.empty());
    s->SetTimeout(0);
    s->CloseRunningUI();
    EXPECT_TRUE(sleeps_.empty()) << "timeout 0: one post, no wait";
    EXPECT_EQ(12u, w.WaitLines(12).size());
  }
  sleeps_.clear();
  {
    // A hung pellora takes nothing: the posts do not block, and the upgrade goes on after them.
    FakeWindowProcess w(FAKE_WINDOW_EXE, cls, title, dir_ / "hung", "never");
    ASSERT_NE(nullptr, w.WaitFound());
    auto s = MakeService();
    s->CloseRunningUI();
    // The loop gives up after the same ten sleeps as with a window that reads its messages but
    // stays open.
    EXPECT_EQ((std::vector<DWORD>(10, 1000)), sleeps_);
    EXPECT_TRUE(w.Lines().empty());
  }
}

TEST_F(ServiceTest, LaunchUIHandsEachArgumentOnAsItWasGiven) {
  MakeInstalled(3320);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string params;  // empty: not checked
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"blank inside", {"a b", "x"}, "\"a b\" \"x\" "},
      {"trailing backslash", {"C:\\dir\\", "next"}, "\"C:\\dir\\\\\" \"next\" "},
      {"quotes inside", {"say \"hi\""}, "\"say \\\"hi\\\"\" "},
      {"empty", {""}, "\"\" "},
      {"backslashes before a quote", {"a\\\\\"b", "--open-folder"}, ""},
      {"beyond ASCII", {"d\xC3\xA9j\xC3\xA0 \xE6\x96\x87"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A record left from the previous case would satisfy WaitRecord at once.
    fs::remove(record_);
    auto s = MakeService();
    std::vector<ustring> args;
    for (const auto& a : c.args) args.push_back(ustring(a));
    s->SetLaunchArguments(args);
    // An empty expectation means unchecked, except when there are no arguments: then the
    // parameters really have to be empty.
    if (!c.params.empty() || c.args.empty()) {
      EXPECT_EQ(c.params, std::string(s->launchParameters().c_str_utf8()));
    }
    ASSERT_EQ(0, s->LaunchUI());
    std::ostringstream want;
    want << "cwd " << app_host_ << "/bin\nargc " << c.args.size() << "\n";
    for (const auto& a : c.args) want << "arg " << a << "\n";
    EXPECT_EQ(want.str(), WaitRecord());
  }
}

// The codes are the Windows ones and follow what exists at each step: 3, path not found, without
// the folder; 2, file not found, with an empty bin; 5, access denied, for a file that is no
// program.
TEST_F(ServiceTest, LaunchUIFailureIsLoggedWithItsCode) {
  auto s = MakeService();
  EXPECT_EQ(-1, s->LaunchUI()) << "no app folder";
  EXPECT_NE(std::string::npos, Log().find("Failed to launch UI binary(err: 3)\n"));
  fs::create_directories(app_host_ + "/bin");
  EXPECT_EQ(-1, s->LaunchUI());
  EXPECT_NE(std::string::npos, Log().find("Failed to launch UI binary(err: 2)\n"));
  std::string noise;
  // The bytes begin 7, 138, 13, which is no executable header, so the file exists but cannot be
  // started.
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 131 + 7) % 256);
  WriteHostFile(app_host_ + "/bin/pellora.exe", noise);
  EXPECT_EQ(-1, s->LaunchUI());
  EXPECT_NE(std::string::npos, Log().find("Failed to launch UI binary(err: 5)\n"));
  EXPECT_FALSE(fs::exists(record_));
}

TEST(QuoteArgument, SplitsBackAsCommandLineToArgvWDoes) {
  const std::vector<std::string> args = {"", "plain", "a b", "C:\\dir\\", "\\\\", "a\\\"b", "\"", "x\\\\\"y\\",
                                         "tab\there"};
  std::string line = "prog ";
  for (const auto& a : args) line += std::string(QuoteArgument(ustring(a)).c_str_utf8()) + " ";
  int argc = 0;
  std::u16string wide = w32::Utf8ToUtf16(line);
  LPWSTR* argv = CommandLineToArgvW(reinterpret_cast<LPCWSTR>(wide.c_str()), &argc);
  ASSERT_NE(nullptr, argv);
  // The blank after the last argument must not count as one more: nine arguments and the program's
  // name make 10.
  ASSERT_EQ(static_cast<int>(args.size()) + 1, argc);
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(args[i], w32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i + 1])));
  // CommandLineToArgvW returns the pointers and their strings in one block, so a single LocalFree
  // releases them all.
  LocalFree(argv);
  // A word that needs no quoting is quoted all the same, which keeps the form of the parameters
  // uniform.
  EXPECT_EQ("\"plain\"", std::string(QuoteArgument("plain").c_str_utf8()));
}

TEST_F(ServiceTest, FurtherOperations) {
  // FSCopyPath copies a tree, and fails on a missing source.
  const std::string src = dir_ / "src";
  fs::create_directories(src + "/a/b");
  WriteHostFile(src + "/a/b/f", "f");
  WriteHostFile(src + "/top", "t");
  const ustring wsrc(w32::HostToWindowsUtf8(src));
  const ustring wdst(w32::HostToWindowsUtf8(dir_ / "dst"));
  EXPECT_EQ(0, FSCopyPath(wsrc, wdst));
  EXPECT_EQ(TreeOf(src), TreeOf(dir_ / "dst"));
  EXPECT_EQ("f", ReadHostFile(dir_ / "dst/a/b/f"));
  EXPECT_EQ(-1, FSCopyPath(wsrc + "\\missing", wdst + "\\x"));

  // HkcuRegistryKey: no key (1), a value longer than its first buffer, no handle (2).
  HkcuRegistryKey key;
  ustring out;
  EXPECT_EQ(2, key.GetValue("v", out));
  EXPECT_EQ(1, key.Open("Software\\Kestrova\\Missing"));
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kestrova\\Tessary", 0, nullptr, 0,
                                           KEY_SET_VALUE, nullptr, &k, nullptr));
  // The value has 8 + 70 = 78 characters. With the closing null, which the size of a REG_SZ value
  // has to include, that is 79 * 2 = 158 bytes.
  const std::u16string value = u"version-" + std::u16string(70, u'9');
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, u"ver", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>((value.size() + 1) * 2)));
  RegCloseKey(k);
  // The same object is opened again after its failed attempt, so a failure must leave it usable.
  EXPECT_EQ(0, key.Open("Software\\Kestrova\\Tessary"));
  EXPECT_EQ(0, key.GetValue("ver", out));
  EXPECT_EQ(w32::Utf16ToUtf8(value), std::string(out.c_str_utf8()));
  // Code 3 tells a missing value in an open key from a key that was not opened, which gives 2.
  EXPECT_EQ(3, key.GetValue("other", out));

  // The paths are joined as text and ".." is not resolved, so they hold for whatever folder the
  // launcher runs from. The log path is the exception, as it lies in the user's own folder.
  LauncherPaths paths("C:/I/bin");
  EXPECT_EQ(ustring("C:/I/bin/../images"), paths.images);
  EXPECT_EQ(ustring("C:/I/bin/../log/launcher.debug"), paths.level_file);
  EXPECT_EQ(ustring("C:/I/bin/../package/tessary.qab"), paths.package);
  EXPECT_EQ(ustring("C:/I/bin/../conf"), paths.conf);
  EXPECT_NE(std::string::npos, std::string(paths.home_log.c_str_utf8()).find("/AppData/Local/Tessary/log"));
}

}  // namespace
