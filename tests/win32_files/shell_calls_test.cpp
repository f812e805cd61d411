// The shell calls of the layer: change notifications and their record, system folders, the
// reported version and the layer's shell links.
#include <gtest/gtest.h>

#include <string>

#include "drive_fixture.h"

namespace {

// Adds the clearing of two settings to the fresh drive of DriveTest. They belong to the whole
// process, so a value left behind would reach the next test.
class ShellCalls : public DriveTest {
 protected:
  void TearDown() override {
    unsetenv("WIN32_SHELL_NOTIFY_LOG");
    unsetenv("WIN32_WINVER");
    // This override hides the base version, which clears the drive settings, so it has to be
    // called here.
    DriveTest::TearDown();
  }
};

TEST_F(ShellCalls, ChangeNotificationsAreRecordedOnlyWhenTheSettingIsSet) {
  // The path must be missing from the record below, which also shows that the setting is read at
  // the time of a call.
  SHChangeNotify(SHCNE_UPDATEITEM, 0x2005, u"C:\\before", nullptr);  // no record file: nothing
  const std::string log = root_ + "/notify.log";
  setenv("WIN32_SHELL_NOTIFY_LOG", log.c_str(), 1);
  SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | 0x2000, u"C:\\Users\\u\\Sync\\\u00e9t\u00e9", nullptr);
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW | 0x2000, u"C:\\Users\\u\\Sync", nullptr);
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  // A line holds the event in eight hex digits, the flags in four, and the path in UTF-8.
  // SHCNF_PATHW is 5, so with 0x2000 the flags read 2005. A null item leaves the path empty but
  // keeps the blank before it.
  EXPECT_EQ(
      "00002000 2005 C:\\Users\\u\\Sync\\\xc3\xa9t\xc3\xa9\n"
      "00001000 2005 C:\\Users\\u\\Sync\n"
      "08000000 0000 \n",
      testsupport::ReadHostFile(log));
}

TEST_F(ShellCalls, SystemFolderKeepsItWritableAndRemovable) {
  MakeDir("Sync");
  MakeFile("plain");
  ASSERT_TRUE(PathMakeSystemFolderW(u"C:\\Sync"));
  DWORD a = GetFileAttributesW(u"C:\\Sync");
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM), a);
  MakeFile("Sync/f");
  EXPECT_TRUE(DeleteFileW(u"C:\\Sync\\f"));
  // Only an empty folder can be removed, so the file inside went first.
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\Sync"));
  EXPECT_FALSE(PathMakeSystemFolderW(u"C:\\plain"));
  EXPECT_FALSE(PathMakeSystemFolderW(u"C:\\missing"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(ShellCalls, VersionIsTenUnlessTheSettingSaysOtherwise) {
  struct Case {
    const char* setting;
    unsigned major, minor;
  } cases[] = {{nullptr, 10, 0}, {"5.1", 5, 1}, {"6.1", 6, 1}, {"bogus", 10, 0}, {"", 10, 0}};
  for (const Case& c : cases) {
    if (c.setting)
      setenv("WIN32_WINVER", c.setting, 1);
    else
      unsetenv("WIN32_WINVER");
    // The major version is in the lowest byte and the minor in the next: "5.1" gives 0x0105 in the
    // low word, read back as 5 and 1. Text that is no version counts as unset.
    DWORD v = GetVersion();
    EXPECT_EQ(c.major, v & 0xFF) << (c.setting ? c.setting : "(unset)");
    EXPECT_EQ(c.minor, (v >> 8) & 0xFF) << (c.setting ? c.setting : "(unset)");
  }
}

TEST_F(ShellCalls, ShellLinkRecordsItsTarget) {
  MakeDir("Start");
  ASSERT_TRUE(w32::CreateShellLink(u"C:\\Start\\Kestrova Tessary.lnk", u"C:\\Program Files\\\u00e9\\launcher.exe"));
  EXPECT_EQ("[W32ShellLink]\nTarget=C:\\Program Files\\\xc3\xa9\\launcher.exe\n", ReadHost("Start/Kestrova Tessary.lnk"));
  std::u16string target;
  // The lower-case path must find the file made in mixed case, although host names are
  // case-sensitive.
  ASSERT_TRUE(w32::ReadShellLink(u"C:\\start\\kestrova tessary.lnk", target));
  EXPECT_EQ(u"C:\\Program Files\\\u00e9\\launcher.exe", target);
  // Replaced by a second link; not a host symbolic link.
  ASSERT_TRUE(w32::CreateShellLink(u"C:\\Start\\Kestrova Tessary.lnk", u"C:\\b.exe"));
  ASSERT_TRUE(w32::ReadShellLink(u"C:\\Start\\Kestrova Tessary.lnk", target));
  EXPECT_EQ(u"C:\\b.exe", target);
  struct stat st;
  // Uses lstat because stat would follow a symbolic link and report its target.
  ASSERT_EQ(0, lstat(Host("Start/Kestrova Tessary.lnk").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));

  MakeFile("Start/other.lnk", "not a link");
  // A file without the link header is a format error, unlike a missing file.
  EXPECT_FALSE(w32::ReadShellLink(u"C:\\Start\\other.lnk", target));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_FORMAT), GetLastError());
  EXPECT_FALSE(w32::ReadShellLink(u"C:\\Start\\none.lnk", target));
  // The missing folder is reported, not created.
  EXPECT_FALSE(w32::CreateShellLink(u"C:\\NoFolder\\x.lnk", u"C:\\b.exe"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

}  // namespace
