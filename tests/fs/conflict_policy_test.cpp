/*
 * Checks how a file in conflict gets a new name and which paths the sync policy accepts. The first
 * fixture freezes the clock, the time zone and the locale, so that generated names can be compared
 * letter by letter and two conflicts fall into the same second. The second one builds a small tree
 * with special attributes and a link, then asks the policy about paths in it. The calls under test
 * take drive paths, while the helpers for making and reading files work on the same files from the
 * host side, which shows what really happened on disk.
 */
#include <clocale>
#include <ctime>

#include "../win32_files/drive_fixture.h"
#include "conflict-rename.h"
#include "file-op-win.h"
#include "log_lines.h"
#include "logger.h"
#include "policy.h"

namespace {

class Conflict : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    // The zone and the locale are set before a name is made: another zone could move the hour in
    // the stamp, another locale could change the month's name.
    setenv("TZ", "UTC", 1);
    tzset();
    setlocale(LC_ALL, "C");
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    // Months count from 0, so 11 is December. The hour 0 shows that the stamp uses the 24-hour
    // form with leading zeros: 003015.
    t.tm_mon = 11;
    t.tm_mday = 17;
    t.tm_hour = 0;
    t.tm_min = 30;
    t.tm_sec = 15;
    time_t fixed = timegm(&t);
    SetConflictClock([fixed] { return fixed; });
  }
  void TearDown() override {
    // The clock hook is process-wide, so it is taken back here; otherwise the frozen time would
    // leak into later tests.
    SetConflictClock(nullptr);
    DriveTest::TearDown();
  }
  // An empty result means that no free name was found.
  static std::string Gen(const char* path, const char* reason = "Conflict") {
    return GenerateNewFileName(path, "PC1", reason).c_str_utf8();
  }
};

// The part between the name and the reason, for the device name used by Gen and the time fixed in
// SetUp.
const char kStamp[] = "_PC1_Dec-17-003015-2026_";

}  // namespace

// The stamp goes in front of the last dot of the file name. A dot in a folder name does not count
// ("s.d"), a dot at the very end starts no extension ("notes."), and a name that begins with its
// only dot is all extension (".profile"). Separators stay as they were given. No file is made, so
// no counter is added.
TEST_F(Conflict, NamesTable) {
  MakeDir("s");
  MakeDir("s.d");
  struct Case {
    const char* path;
    const char* reason;
    std::string expected;
  } cases[] = {
      {"C:/s/report.docx", "Conflict", std::string("C:/s/report") + kStamp + "Conflict.docx"},
      {"C:/s/archive.tar.gz", "Conflict", std::string("C:/s/archive.tar") + kStamp + "Conflict.gz"},
      {"C:/s.d/README", "Conflict", std::string("C:/s.d/README") + kStamp + "Conflict"},
      {"C:/s/notes.", "TailCharacterConflict", std::string("C:/s/notes.") + kStamp + "TailCharacterConflict"},
      {"C:/s/.profile", "Conflict", std::string("C:/s/") + kStamp + "Conflict.profile"},
      {"C:\\s\\win.txt", "Conflict", std::string("C:\\s\\win") + kStamp + "Conflict.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(Gen(c.path, c.reason), c.expected) << c.path;
}

TEST_F(Conflict, CounterAndAllNamesTaken) {
  MakeDir("s");
  MakeFile("s/report.docx", "mine");
  std::string base = std::string("s/report") + kStamp + "Conflict";
  MakeFile(base + ".docx");
  // The plain name is tried first and the counter starts at 1 once that one is taken.
  EXPECT_EQ(Gen("C:/s/report.docx"), "C:/" + base + "_1.docx");
  MakeFile(base + "_1.docx");
  EXPECT_EQ(Gen("C:/s/report.docx"), "C:/" + base + "_2.docx");
  // Two conflicts within one second.
  ASSERT_EQ(ConflictRename("C:/s/report.docx", "PC1", "Conflict"), 0);
  // The rename took the very name that the call above had announced, so _2 is used up now.
  EXPECT_TRUE(HostExists(base + "_2.docx"));
  MakeFile("s/report.docx", "again");
  // The clock has not moved, so the stamp is the same and the counter alone keeps the two copies
  // apart.
  ASSERT_EQ(ConflictRename("C:/s/report.docx", "PC1", "Conflict"), 0);
  EXPECT_EQ(ReadHost(base + "_3.docx"), "again");
  EXPECT_EQ(ReadHost(base + "_2.docx"), "mine");
  // Every name up to _100 taken: the rename fails and no copy is replaced.
  for (int n = 4; n <= 100; ++n) MakeFile(base + "_" + std::to_string(n) + ".docx", "copy" + std::to_string(n));
  // The plain name and _1 to _100 are taken, 101 names in all; the search ends there instead of
  // going on to _101.
  EXPECT_EQ(Gen("C:/s/report.docx"), "");
  MakeFile("s/report.docx", "latest");
  EXPECT_EQ(ConflictRename("C:/s/report.docx", "PC1", "Conflict"), -1);
  EXPECT_EQ(ReadHost("s/report.docx"), "latest");
  EXPECT_EQ(ReadHost(base + "_100.docx"), "copy100");
}

TEST_F(Conflict, RenameNeverReplacesAnotherCase) {
  MakeDir("s");
  MakeFile("s/a.txt", "mine");
  // Taken under another case: the exact-case test calls it free and the rename finds it
  // taken, as when another process takes the name in between. It is not replaced; the next
  // free name is drawn.
  std::string upper = std::string("s/A") + kStamp + "CONFLICT.TXT";
  MakeFile(upper, "earlier");
  EXPECT_EQ(ConflictRename("C:/s/a.txt", "PC1", "Conflict"), 0);
  EXPECT_EQ(ReadHost(upper), "earlier");
  // The first candidate was refused by the rename itself, so a second one with the counter was
  // drawn within the same call.
  EXPECT_EQ(ReadHost(std::string("s/a") + kStamp + "Conflict_1.txt"), "mine");
  EXPECT_FALSE(HostExists("s/a.txt"));
  // Every later name taken that way too: nothing is replaced and the file stays.
  MakeFile("s/a.txt", "mine again");
  // The loop starts at 2 because _1 is held by the file renamed above.
  for (int n = 2; n <= 100; ++n) MakeFile(std::string("s/A") + kStamp + "CONFLICT_" + std::to_string(n) + ".TXT");
  EXPECT_EQ(ConflictRename("C:/s/a.txt", "PC1", "Conflict"), -1);
  EXPECT_EQ(ReadHost("s/a.txt"), "mine again");
  EXPECT_EQ(ReadHost(upper), "earlier");
  EXPECT_EQ(ConflictRename("C:/s/missing.txt", "PC1", "Conflict"), -1);
}

TEST_F(Conflict, WhiteSpaceRename) {
  MakeDir("s");
  MakeFile("s/a.txt  ", "spaces");
  // The trimmed name is free, so the file simply gets it, without a stamp.
  ASSERT_EQ(WhiteSpaceConflictRename("C:/s/a.txt  ", "a.txt  ", "PC1"), 0);
  EXPECT_EQ(ReadHost("s/a.txt"), "spaces");
  MakeFile("s/a.txt ", "second");
  ASSERT_EQ(WhiteSpaceConflictRename("C:/s/a.txt ", "a.txt ", "PC1"), 0);
  // Here the trimmed name is taken, so a stamped name is made from it. The extension is ".txt"
  // without the blank, which shows that trimming comes first.
  EXPECT_EQ(ReadHost(std::string("s/a") + kStamp + "WhiteSpaceConflict.txt"), "second");
  EXPECT_EQ(ReadHost("s/a.txt"), "spaces");
  // Only spaces are trimmed.
  MakeFile("s/t\xc2\xa0 ", "nbsp");
  // The two bytes are a no-break space in UTF-8. It stays in the name and just the ordinary space
  // after it goes.
  ASSERT_EQ(WhiteSpaceConflictRename("C:/s/t\xc2\xa0 ", "t\xc2\xa0 ", "PC1"), 0);
  EXPECT_EQ(ReadHost("s/t\xc2\xa0"), "nbsp");
  EXPECT_EQ(WhiteSpaceConflictRename("C:/s/none ", "none ", "PC1"), -1);
  // The trimmed name and its conflict name both taken under another case: the next free one.
  MakeFile("s/B.TXT", "other");
  MakeFile(std::string("s/B") + kStamp + "WHITESPACECONFLICT.TXT", "other");
  MakeFile("s/b.txt ", "third");
  ASSERT_EQ(WhiteSpaceConflictRename("C:/s/b.txt ", "b.txt ", "PC1"), 0);
  // Three tries in one call: "b.txt" meets "B.TXT", the stamped name meets its upper-case twin,
  // and _1 is free.
  EXPECT_EQ(ReadHost(std::string("s/b") + kStamp + "WhiteSpaceConflict_1.txt"), "third");
}

class PathPolicy : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("Sync/a/deep");
    MakeFile("Sync/a/b.txt");
    MakeFile("Sync/hidden.txt");
    MakeFile("Sync/system.txt");
    MakeFile("Sync/temp.txt");
    MakeFile("Sync/offline.txt");
    MakeDir("Sync/sysdir");
    MakeFile("Sync/sysdir/inner.txt");
    MakeDir("elsewhere");
    // The link plays the part of a junction: its target lies outside the sync folder, so following
    // it would leave the tree.
    symlink(Host("elsewhere").c_str(), Host("Sync/junction").c_str());
    SetFileAttributesW(u"C:\\Sync\\hidden.txt", FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW(u"C:\\Sync\\system.txt", FILE_ATTRIBUTE_SYSTEM);
    SetFileAttributesW(u"C:\\Sync\\temp.txt", FILE_ATTRIBUTE_TEMPORARY);
    SetFileAttributesW(u"C:\\Sync\\offline.txt", FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_SYSTEM);
    SetFileAttributesW(u"C:\\Sync\\sysdir", FILE_ATTRIBUTE_SYSTEM);
    WCHAR buf[MAX_PATH];
    // The folder is asked from the shell because it depends on the user of the sandbox; the table
    // builds its paths from the answer.
    SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
    app_data_ = N(buf);
  }
  std::string app_data_;
};

// The components below the root are tested one after another, so a plain file is refused when a
// folder above it is a system one ("sysdir/inner.txt") or a link. A component that does not exist
// is accepted, since a file about to be downloaded is not there yet. A path shorter than its root
// is refused. The application data rows are refused even when the root lies there too, and by
// plain text comparison, so a longer folder name with the same beginning is refused as well.
TEST_F(PathPolicy, NodeTable) {
  struct Case {
    std::string root, path;
    bool valid;
  } cases[] = {
      {"C:\\Sync", "C:\\Sync\\a\\b.txt", true},
      {"C:\\Sync\\", "C:/Sync/a/b.txt", true},   // separators and trailing ones normalised
      {"C:/Sync", "C:\\Sync\\a\\new\\later.txt", true},  // not there yet
      {"C:/Sync", "C:/Sync/hidden.txt", true},
      {"C:/Sync", "C:/Sync/system.txt", false},
      {"C:/Sync", "C:/Sync/temp.txt", false},
      {"C:/Sync", "C:/Sync/offline.txt", false},
      {"C:/Sync", "C:/Sync/sysdir/inner.txt", false},
      {"C:/Sync", "C:/Sync/junction", false},
      {"C:/Sync", "C:/Sync/junction/below/x", false},
      {"C:/Sync", "C:/Sync", true},
      {"C:/Sync", "C:/Syncx", true},  // no component below the root to test
      {"C:/Sync/a/deep", "C:/Sync", false},
      {app_data_ + "\\Tessary", app_data_ + "\\Tessary\\x\\y", false},
      {app_data_ + "\\Temp", app_data_ + "\\Temp\\x", false},
      {"C:/Sync", app_data_ + "\\Tessary2\\x", false},  // a plain text prefix
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidNode(c.root, c.path), c.valid) << c.root << " | " << c.path;
  EXPECT_EQ(IsValidNode_Win("C:/Sync", "C:/Sync/system.txt"), false);

  // Without the long prefix, a path of 260 units or more gives ERROR_FILENAME_EXCED_RANGE,
  // whether it exists or not, so the policy (which takes only 2 and 3 for "not there yet")
  // refuses what it cannot check rather than pass a junction it never saw.
  std::string deep = "Sync/a/deep/" + std::string(120, 'd') + "/" + std::string(120, 'e');
  MakeDir(deep);
  std::string win = "C:/" + deep;  // 256 units
  ASSERT_EQ(win.size(), 256u);
  // The tails give 258, 260 and 268 units: one below the limit of 260, one exactly on it and one
  // above. The file "/abc" is really made, so its refusal comes from the length alone.
  for (const std::string& tail : {std::string("/f"), std::string("/abc"), std::string("/missing.txt")}) {
    if (tail == "/abc") MakeFile(deep + tail);
    std::string p = win + tail;
    SCOPED_TRACE(p.size());
    SetLastError(0);
    DWORD a = GetFileAttributesW(ustring(p.c_str()).c_str());
    bool limit = p.size() >= MAX_PATH;
    EXPECT_EQ(a == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0,
              limit ? static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE) : (tail == "/abc" ? 0u : 2u));
    // The short path is missing with error 2 and so is accepted; both long ones are refused,
    // whether there or not.
    EXPECT_EQ(IsValidNode("C:/Sync", p.c_str()), !limit);
  }
  // The long form of the same path reaches it.
  EXPECT_NE(GetFileAttributesW(ustring(("\\\\?\\" + win + "/abc").c_str()).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(PathPolicy, HelpersAndSyncFolders) {
  ustring p("C:\\a\\b\\\\");
  // The string is changed in place: backslashes become slashes and both trailing separators go.
  Normalize_Win_Path(p);
  EXPECT_EQ(std::string(p.c_str_utf8()), "C:/a/b");
  // This is a comparison of characters: it does not ask for a separator after the prefix, and it
  // tells upper from lower case.
  EXPECT_TRUE(isMatchPrefix("C:/a", "C:/ab"));
  EXPECT_FALSE(isMatchPrefix("C:/a", "c:/a"));
  EXPECT_FALSE(isMatchPrefix("C:/abc", "C:/a"));
  EXPECT_TRUE(IsValidSyncFolder("C:\\Sync"));
  EXPECT_FALSE(IsValidSyncFolder("C:\\Missing"));
  // The drive F: is made up from the environment, and changing its type between calls takes effect
  // at once. CD and RAM drives are refused, a fixed one is accepted.
  setenv("WIN32_DRIVE_F", (root_ + "/home").c_str(), 1);
  setenv("WIN32_DRIVE_F_TYPE", "cdrom", 1);
  EXPECT_FALSE(IsValidSyncFolder("F:\\"));
  setenv("WIN32_DRIVE_F_TYPE", "ramdisk", 1);
  EXPECT_FALSE(IsValidSyncFolder("F:"));
  setenv("WIN32_DRIVE_F_TYPE", "fixed", 1);
  EXPECT_TRUE(IsValidSyncFolder("F:\\"));
}

// The refusals are written at debug level of the default component.
TEST_F(PathPolicy, RefusalsAreLoggedAtDebugLevel) {
  // Level 7 lets the debug lines through for this component; the file must exist before the logger
  // starts and reads it.
  MakeFile("levels", "default_component=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:\\policy.log", "C:\\levels", 50));
  EXPECT_FALSE(IsValidNode("C:/Sync", "C:/Sync/system.txt"));
  EXPECT_FALSE(IsValidSyncFolder("C:\\Missing"));
  // The log is closed before it is read. The two calls above gave one line each: the system file
  // and the missing folder with error 2.
  Logger::Destroy();
  const std::string log = ReadHost("policy.log");
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {"lib/policy.cpp", "[DEBUG]", "cannot accept DEVICE SYSTEM.\r\n", "cannot accept DEVICE"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(log,
                                      {"lib/policy.cpp", "[DEBUG]",
                                       "get file attributes fail, error code [2]\r\n",
                                       "get file attributes fail"},
                                      true));
}
