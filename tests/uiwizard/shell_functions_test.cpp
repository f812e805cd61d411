// The shell functions against the Win32 layer: desktop.ini and attributes, the start-up
// shortcut, change notifications, the Explorer refresh and the computer name.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <string>

#include "fake_window_process.h"
#include "host_files.h"
#include "shell-functions.h"
#include "win32.h"

namespace {

using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

// One application object serves all tests: the first call builds it, later calls return it, and it
// is never deleted, so it outlives each fixture. argc and argv are static because QCoreApplication
// keeps referring to them after its constructor returns.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "uiwizard_shell_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// The test program as Windows names it: drive Z: is the host root.
std::string OwnExeWindows() {
  char buf[PATH_MAX] = {0};
  // readlink writes no terminator, so the string below is cut to the n bytes it reports. On
  // failure n is -1, the path stays empty and the function returns just "Z:".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  // For example, /build/t becomes Z:\build\t, the form in which the shell functions write the
  // program's own path.
  for (auto& c : p)
    if (c == '/') c = '\\';
  return "Z:" + p;
}

// Each test works on a drive C: of its own, a directory under temp_, which the Win32 layer finds
// through environment variables. Tests call the shell functions with Windows paths and then check
// the same files through their host paths.
class ShellFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    App();
    c_ = temp_.path() + "/c";
    std::filesystem::create_directories(c_ + "/Users/u/Sync");
    setenv("WIN32_DRIVE_C", c_.c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (temp_.path() + "/run").c_str(), 1);
    log_ = temp_.path() + "/notify.log";
    setenv("WIN32_SHELL_NOTIFY_LOG", log_.c_str(), 1);
    // A Windows version left in the environment would change the icon index and the notifications.
    // Tests that need one set it themselves after this point.
    unsetenv("WIN32_WINVER");
    // The record of shell calls lies outside the fixture, and several tests compare it with
    // absolute counts, so it has to start empty.
    resetShellCallsForTest();
  }
  // The list also holds the variables that only single tests set, the Windows version and the
  // computer name, so that they don't leak into the next test.
  void TearDown() override {
    for (const char* v : {"WIN32_DRIVE_C", "WIN32_RUNTIME_DIR", "WIN32_SHELL_NOTIFY_LOG", "WIN32_WINVER",
                          "WIN32_COMPUTERNAME"})
      unsetenv(v);
  }
  std::string Host(const std::string& rel) const { return c_ + "/" + rel; }
  static DWORD Attributes(const char16_t* path) { return GetFileAttributesW(path); }
  std::string StartupFolder() const {
    WCHAR buf[MAX_PATH] = {0};
    SHGetFolderPathW(nullptr, CSIDL_STARTUP, nullptr, SHGFP_TYPE_CURRENT, buf);
    return w32::Utf16ToUtf8(buf);
  }
  // A link that can't be read gives the text "(no link)" instead of a failure, so tests can
  // compare a present and a missing shortcut in the same way.
  std::u16string LinkTarget() const {
    std::u16string target;
    std::u16string link = w32::Utf8ToUtf16(StartupFolder() + "\\Kestrova Tessary.lnk");
    if (!w32::ReadShellLink(link.c_str(), target)) return u"(no link)";
    return target;
  }

  // A fresh directory for each test, since gtest builds a new fixture object every time. c_ and
  // log_ are paths inside it, so neither desktop.ini nor the notification log carries over.
  testsupport::TempDir temp_{"shellfn"};
  std::string c_, log_;
};

TEST_F(ShellFunctions, NewDesktopIniHasTheFiveLinesAndTheAttributes) {
  setFolderIcon("C:/Users/u/Sync");
  EXPECT_EQ("[.ShellClassInfo]\nConfirmFileOp=0\nIconFile=" + OwnExeWindows() +
                "\nIconIndex=1\nInfoTip=Kestrova Tessary.\n",
            ReadHostFile(Host("Users/u/Sync/desktop.ini")));
  // The archive bit is masked out, so the check holds whether or not it is set on the new file.
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            Attributes(u"C:\\Users\\u\\Sync\\desktop.ini") & ~FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM), Attributes(u"C:\\Users\\u\\Sync"));
  // The record keeps the folder as the caller wrote it, with forward slashes.
  EXPECT_EQ(QStringList{"C:/Users/u/Sync"}, shellCallsForTest().folder_icons);
}

// The first case has the key in lower case, "iconfile=old.ico": its line is replaced where it
// stands, and the three missing keys follow at the end of the section, before the blank line. The
// second case has no matching section, so a whole one is appended. Both keep the line ending they
// came with, CR LF or LF.
TEST_F(ShellFunctions, ExistingDesktopIniKeepsItsOtherLinesAndEncoding) {
  const std::string icon = OwnExeWindows();
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"localized folder, CR LF",
       "[.ShellClassInfo]\r\nLocalizedResourceName=@%SystemRoot%\\system32\\shell32.dll,-21770\r\n"
       "IconResource=%SystemRoot%\\system32\\imageres.dll,-112\r\niconfile=old.ico\r\n\r\n"
       "[ViewState]\r\nMode=\r\nVid=\r\nFolderType=Documents\r\n",
       "[.ShellClassInfo]\r\nLocalizedResourceName=@%SystemRoot%\\system32\\shell32.dll,-21770\r\n"
       "IconResource=%SystemRoot%\\system32\\imageres.dll,-112\r\nIconFile=" +
           icon +
           "\r\nConfirmFileOp=0\r\nIconIndex=1\r\nInfoTip=Kestrova Tessary.\r\n\r\n"
           "[ViewState]\r\nMode=\r\nVid=\r\nFolderType=Documents\r\n"},
      {"no section",
       "[ViewState]\nMode=\n",
       "[ViewState]\nMode=\n[.ShellClassInfo]\nConfirmFileOp=0\nIconFile=" + icon +
           "\nIconIndex=1\nInfoTip=Kestrova Tessary.\n"},
  };
  for (const Case& c : cases) {
    WriteHostFile(Host("Users/u/Sync/desktop.ini"), c.before);
    setFolderIcon("C:\\Users\\u\\Sync");
    EXPECT_EQ(c.after, ReadHostFile(Host("Users/u/Sync/desktop.ini"))) << c.name;
  }
}

// Builds the bytes of a UTF-16 little-endian file: the byte order mark FF FE, then each unit with
// its low byte first. U+00E9 becomes E9 00.
std::string Utf16Le(const std::u16string& s) {
  std::string out("\xFF\xFE", 2);
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// The accented letters would show a change of encoding, and the added lines must come out as
// UTF-16 with CR LF too. A merge that appended plain bytes would break the comparison.
TEST_F(ShellFunctions, Utf16DesktopIniStaysUtf16) {
  const std::u16string icon = w32::Utf8ToUtf16(OwnExeWindows());
  WriteHostFile(Host("Users/u/Sync/desktop.ini"),
                Utf16Le(u"[.ShellClassInfo]\r\nLocalizedResourceName=Sync \u00e9\u00e8\r\n"));
  setFolderIcon("C:/Users/u/Sync");
  EXPECT_EQ(Utf16Le(u"[.ShellClassInfo]\r\nLocalizedResourceName=Sync \u00e9\u00e8\r\nConfirmFileOp=0\r\nIconFile=" +
                    icon + u"\r\nIconIndex=1\r\nInfoTip=Kestrova Tessary.\r\n"),
            ReadHostFile(Host("Users/u/Sync/desktop.ini")));
}

TEST_F(ShellFunctions, NotificationsOfItemAndFolder) {
  notifyPathChanged("C:\\Users\\u\\Sync\\a.txt");
  // One call leaves two entries for the same path, the 00002000 event before the 00001000 one. The
  // comparison covers the whole log, so a third entry would fail it.
  EXPECT_EQ("00002000 2005 C:\\Users\\u\\Sync\\a.txt\n00001000 2005 C:\\Users\\u\\Sync\\a.txt\n", ReadHostFile(log_));
}

TEST_F(ShellFunctions, OnXpOnlyTheItemIsNotifiedAndTheIconIndexIsTwo) {
  setenv("WIN32_WINVER", "5.1", 1);
  notifyPathChanged("C:\\Users\\u\\Sync");
  // The log is read before setFolderIcon runs, so that nothing this second call might log can
  // disturb the exact comparison.
  EXPECT_EQ("00002000 2005 C:\\Users\\u\\Sync\n", ReadHostFile(log_));
  setFolderIcon("C:/Users/u/Sync");
  EXPECT_NE(std::string::npos, ReadHostFile(Host("Users/u/Sync/desktop.ini")).find("\nIconIndex=2\n"));
}

TEST_F(ShellFunctions, StartupShortcutTarget) {
  const std::string x86 = "Program Files (x86)/Kestrova/Tessary/bin";
  const std::string plain = "Program Files/Kestrova/Tessary/bin";
  struct Case {
    const char* name;
    std::string launcher_under;  // "" for none
    std::u16string expected;
  } cases[] = {
      {"launcher under the x86 folder", x86, u"C:\\Program Files (x86)\\Kestrova\\Tessary\\bin\\launcher.exe"},
      {"launcher only under the other folder", plain, w32::Utf8ToUtf16(OwnExeWindows())},
      {"no launcher", "", w32::Utf8ToUtf16(OwnExeWindows())},
  };
  for (const Case& c : cases) {
    // Both trees go before each case; otherwise the launcher of an earlier case would still be
    // found and decide the target.
    std::filesystem::remove_all(Host("Program Files (x86)"));
    std::filesystem::remove_all(Host("Program Files"));
    if (!c.launcher_under.empty()) {
      std::filesystem::create_directories(Host(c.launcher_under));
      WriteHostFile(Host(c.launcher_under + "/launcher.exe"), "MZ");
    }
    // The shortcut of the case before is still there, so the second case also shows that an old
    // target is replaced: it changes from launcher.exe to the test program.
    createStartupShortcut();
    EXPECT_EQ(c.expected, LinkTarget()) << c.name;
  }
  removeStartupShortcut();
  EXPECT_EQ(u"(no link)", LinkTarget());
  removeStartupShortcut();  // a missing shortcut is no error
  EXPECT_EQ(3, shellCallsForTest().create_startup_shortcut);
  EXPECT_EQ(2, shellCallsForTest().remove_startup_shortcut);
}

// SetUp creates neither program folder, so the answer doesn't depend on the folder being there.
TEST_F(ShellFunctions, ProgramFilesFolderPrefersTheX86One) {
  EXPECT_EQ(QString("C:\\Program Files (x86)"), getProgramFilesFolder());
}

TEST_F(ShellFunctions, ComputerNameFitsSixteenOrIsLeftAlone) {
  // The escapes are the UTF-8 bytes of two accented capitals: six characters in eight bytes, which
  // must come back as the same text.
  setenv("WIN32_COMPUTERNAME", "PC-\xc3\x89T\xc3\x89", 1);
  QString name = "before";
  EXPECT_TRUE(getComputerName(name));
  EXPECT_EQ(QString::fromUtf8("PC-\xc3\x89T\xc3\x89"), name);
  // This name has exactly 16 characters and is refused. The output is reset to "before" first, so
  // a partly written result would be noticed.
  setenv("WIN32_COMPUTERNAME", "A-NAME-OF-16-CHS", 1);
  name = "before";
  EXPECT_FALSE(getComputerName(name));
  EXPECT_EQ(QString("before"), name);
}

TEST_F(ShellFunctions, RefreshWithNoExplorerWindowSendsNothing) {
  testsupport::FakeWindowProcess other(FAKE_WINDOW_EXE, "OtherClass", "", temp_.path() + "/o", true);
  // The window must exist before the refresh; otherwise an empty message list would prove nothing.
  ASSERT_NE(nullptr, other.WaitFound());
  refreshExplorerWindows();
  EXPECT_TRUE(other.Lines().empty());
  EXPECT_EQ(1, shellCallsForTest().refresh_explorer);
}

TEST_F(ShellFunctions, RefreshReachesEveryExplorerWindowOnce) {
  testsupport::FakeWindowProcess a(FAKE_WINDOW_EXE, "CabinetWClass", "a", temp_.path() + "/a", true);
  testsupport::FakeWindowProcess b(FAKE_WINDOW_EXE, "CabinetWClass", "b", temp_.path() + "/b", true);
  ASSERT_NE(nullptr, a.WaitFound());
  ASSERT_NE(nullptr, b.WaitFound());
  refreshExplorerWindows();
  // The whole list is compared, so a second message to the same window would fail as surely as a
  // missing one.
  EXPECT_EQ((std::vector<std::string>{"273 41504 0"}), a.Lines());
  EXPECT_EQ((std::vector<std::string>{"273 41504 0"}), b.Lines());
}

TEST_F(ShellFunctions, HungExplorerWindowHoldsTheRefreshOneSecondAtMost) {
  testsupport::FakeWindowProcess hung(FAKE_WINDOW_EXE, "CabinetWClass", "hung", temp_.path() + "/h", false);
  testsupport::FakeWindowProcess ok(FAKE_WINDOW_EXE, "CabinetWClass", "ok", temp_.path() + "/o", true);
  ASSERT_NE(nullptr, hung.WaitFound());
  ASSERT_NE(nullptr, ok.WaitFound());
  // The clock starts only once both windows are found, so the time their processes take to start
  // isn't counted.
  auto t0 = std::chrono::steady_clock::now();
  refreshExplorerWindows();
  // One second is the wait allowed for the hung window, and 1500 ms are slack for a slow machine.
  // The other window must still get its message.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000 + 1500));
  EXPECT_EQ((std::vector<std::string>{"273 41504 0"}), ok.Lines());
}

// Docs exists, so "c:/users/U/docs" takes the case stored on disk. Missing doesn't, so its path
// only has its slashes turned and keeps the letters as typed.
TEST_F(ShellFunctions, RealWindowsPathKeepsTheStoredCaseOrFallsBackToBackslashes) {
  std::filesystem::create_directories(Host("Users/u/Docs"));
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"c:/users/U/docs", "C:\\Users\\u\\Docs"}, {"C:/Users/u/Missing/x", "C:\\Users\\u\\Missing\\x"}};
  for (const Case& c : cases) {
    ustring p(c.in);
    toRealWindowsPath(p);
    EXPECT_EQ(std::string(c.out), std::string(p.c_str_utf8())) << c.in;
  }
}

}  // namespace
