/*
 * Runs the file operations of the Windows layer against a sandbox drive: status, locks, copying,
 * renaming, folders, removal, listing and walking. Each test builds its files from the host side,
 * calls the operation with a drive path and looks at the result from the host side again. Return
 * codes are checked closely because they differ between calls: a missing item is a success for one
 * removal call and a failure for another. Links and mounted volumes come up again and again, since
 * an operation may act on the link but not on what lies behind it. The non-NTFS flag and the
 * logger are process-wide, so the order of calls matters where they are used.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "file-op-win.h"
#include "logger.h"
#include "policy.h"

namespace {

using FsOps = DriveTest;

// Travels through the untyped pointer of the walk, so whoever uses Collect must pass the address
// of one of these. Left empty, stop_at matches no real path and the walk runs to its end.
struct Collected {
  std::vector<std::string> seen;
  std::string stop_at;
};

int Collect(const ustring& p, void* priv) {
  auto* c = static_cast<Collected*>(priv);
  // The path is recorded before the test for the stop, so the entry that ends a walk is the last
  // one in the list.
  c->seen.push_back(p.c_str_utf8());
  return c->seen.back() == c->stop_at ? 1 : 0;
}

}  // namespace

// Slashes become backslashes and the prefix is put in front unless it is there already. An empty
// path gives the bare prefix, so callers have to catch it before.
TEST_F(FsOps, LongFormTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/a/b", "\\\\?\\C:\\a\\b"},
      {"C:\\a", "\\\\?\\C:\\a"},
      {"\\\\?\\C:\\a/b", "\\\\?\\C:\\a\\b"},
      {"//?/C:/a", "\\\\?\\\\\\?\\C:\\a"},  // only the backslash form counts as the prefix
      {"", "\\\\?\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(get_extened_path(c.in).c_str_utf8()), c.out) << c.in;
}

TEST_F(FsOps, StatWithAndWithoutCaseCheck) {
  MakeDir("s/Sub");
  MakeFile("s/Report.TXT", "12345");
  ASSERT_EQ(symlink(Host("s/Sub").c_str(), Host("s/link").c_str()), 0);
  // The first value is the access time and the second the write time; they differ so that a mix-up
  // would show in mtime.
  struct timespec ts[2] = {{1000, 0}, {1700000000, 0}};
  utimensat(AT_FDCWD, Host("s/Report.TXT").c_str(), ts, 0);
  struct Case {
    const char* path;
    bool case_check;
    bool exists;
    FILE_TYPE type;
  } cases[] = {
      {"C:/s/Report.TXT", true, true, FT_FILE},  {"C:/s/report.txt", true, false, FT_ERR},
      {"C:/s/report.txt", false, true, FT_FILE}, {"C:/S/Report.TXT", true, true, FT_FILE},  // only the last part
      {"C:\\s\\sub", false, true, FT_DIR},       {"C:/s/link", true, true, FT_SLINK},
      {"C:/s/none", false, false, FT_ERR},       {"C:/nodir/none", false, false, FT_ERR},
      {"", false, false, FT_ERR},
  };
  for (const auto& c : cases) {
    FILE_INFO info;
    info.name = "kept";
    info.uid = 7;
    // The call gives 0 for a missing or empty path too; whether the item is there is told by
    // isExist alone. The name and the owner set above must come back untouched.
    ASSERT_EQ(FSStat(c.path, info, c.case_check), 0) << c.path;
    EXPECT_EQ(info.isExist, c.exists) << c.path;
    EXPECT_EQ(std::string(info.name.c_str_utf8()), "kept");
    EXPECT_EQ(info.uid, 7u);
    // For a missing item the type and the other fields are not looked at.
    if (!c.exists) continue;
    EXPECT_EQ(info.type, c.type) << c.path;
    // The path is kept as it was given, with its own separators and case, not as it is stored on
    // disk.
    EXPECT_EQ(std::string(info.path.c_str_utf8()), c.path);
    if (c.type == FT_FILE) {
      EXPECT_EQ(info.size, 5u);
      EXPECT_EQ(info.mtime, 1700000000u);
    }
  }
  EXPECT_TRUE(IsFileExist("C:/s/Report.TXT", true));
  EXPECT_FALSE(IsFileExist("C:/s/REPORT.TXT", true));
  EXPECT_TRUE(IsFileExist("C:/s/REPORT.TXT", false));
  EXPECT_FALSE(IsFileExist("", false));
}

// The status comes from one look-up of the item's folder entry; it tells what the item's own
// handle tells, for every kind of item.
TEST_F(FsOps, StatTellsWhatTheItemsHandleTells) {
  MakeDir("k/Folder");
  MakeFile("k/File.bin", std::string(70000, 'x'));
  MakeFile("k/ReadOnly.txt", "ro");
  ASSERT_EQ(chmod(Host("k/ReadOnly.txt").c_str(), 0444), 0);
  ASSERT_EQ(symlink(Host("k/Folder").c_str(), Host("k/FolderLink").c_str()), 0);
  ASSERT_EQ(symlink(Host("k/File.bin").c_str(), Host("k/FileLink").c_str()), 0);
  // A link to nothing still exists as an item, so the status has to come from the link and not
  // from its target.
  ASSERT_EQ(symlink(Host("k/none").c_str(), Host("k/Dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(Host("k/Pipe").c_str(), 0600), 0);
  // The 500 nanoseconds are there to be cut off: the expected time below is the whole second.
  struct timespec ts[2] = {{1000, 0}, {1600000000, 500}};
  utimensat(AT_FDCWD, Host("k/File.bin").c_str(), ts, 0);
  for (const char* name : {"Folder", "File.bin", "ReadOnly.txt", "FolderLink", "FileLink", "Dangling", "Pipe"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("C:\\k\\") + name;
    FILE_INFO info;
    ASSERT_EQ(FSStat(path.c_str(), info, true), 0);
    ASSERT_TRUE(info.isExist);
    // The names are plain ASCII, so widening them byte by byte gives correct UTF-16. The
    // backslashes are needed because the long form does not turn slashes round.
    const std::u16string w = u"\\\\?\\" + std::u16string(path.begin(), path.end());
    // Access 0 asks for the attributes alone. The backup flag is needed to open a folder, and the
    // reparse flag opens a link itself; without it the dangling link could not be opened at all.
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION bi;
    ASSERT_TRUE(GetFileInformationByHandle(h, &bi));
    CloseHandle(h);
    const DWORD a = bi.dwFileAttributes;
    // The order of the tests matters: a link to a folder carries both the reparse and the
    // directory bit and has to count as a link.
    const FILE_TYPE type = (a & FILE_ATTRIBUTE_DEVICE)          ? FT_ERR
                           : (a & FILE_ATTRIBUTE_REPARSE_POINT) ? FT_SLINK
                           : (a & FILE_ATTRIBUTE_DIRECTORY)     ? FT_DIR
                                                                : FT_FILE;
    EXPECT_EQ(info.type, type);
    EXPECT_EQ(info.size, (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
    const uint64_t t = (static_cast<uint64_t>(bi.ftLastWriteTime.dwHighDateTime) << 32) | bi.ftLastWriteTime.dwLowDateTime;
    // File times count steps of 100 nanoseconds from 1601, so the Unix epoch is taken off and the
    // rest divided by ten million to get seconds.
    EXPECT_EQ(info.mtime, static_cast<uint32_t>((t - w32::kUnixEpochAsFileTime) / 10000000ULL));
    EXPECT_EQ(std::string(info.path.c_str_utf8()), path);
  }
  FILE_INFO file;
  ASSERT_EQ(FSStat("C:/k/File.bin", file, true), 0);
  EXPECT_EQ(file.size, 70000u);
  EXPECT_EQ(file.mtime, 1600000000u);
  EXPECT_EQ(file.type, FT_FILE);
}

// The owner and the mode differ in the first comparison and the two still count as equal; a
// different name or time makes them unequal.
TEST_F(FsOps, FileInfoEqualityIgnoresOwnerFields) {
  FILE_INFO a, b;
  a.path = b.path = "C:/x";
  a.uid = 1;
  b.mode = 0777;
  EXPECT_TRUE(a == b);
  b.name = "x";
  EXPECT_TRUE(a != b);
  // The name is made equal again so that the time alone decides the last comparison.
  b.name = a.name;
  b.mtime = 1;
  EXPECT_FALSE(a == b);
}

TEST_F(FsOps, LockedWhileAnotherHandleRefusesSharing) {
  MakeFile("f.bin");
  EXPECT_FALSE(isFileLocked("C:/f.bin", GENERIC_READ));
  // Share mode 0 refuses any other opening that asks for read, write or delete access, which is
  // what the lock test tries.
  HANDLE h = CreateFileW(u"C:\\f.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(isFileLocked("C:/f.bin", GENERIC_READ));
  EXPECT_TRUE(isFileLocked("C:/F.BIN", GENERIC_WRITE | DELETE));
  // Asking for no access at all clashes with no other handle. A missing file, on the next line,
  // counts as not locked either.
  EXPECT_FALSE(isFileLocked("C:/f.bin", 0));
  EXPECT_FALSE(isFileLocked("C:/missing", GENERIC_READ));
  CloseHandle(h);
  EXPECT_FALSE(isFileLocked("C:/f.bin", GENERIC_READ | GENERIC_WRITE));
  // A C runtime stream (a download being written) keeps the file from deletion, not from
  // readers and writers.
  FILE* fp = _wfopen(u"C:\\f.bin", u"ab");
  ASSERT_NE(fp, nullptr);
  EXPECT_TRUE(isFileLocked("C:/f.bin", DELETE));
  EXPECT_FALSE(isFileLocked("C:/f.bin", GENERIC_READ | GENERIC_WRITE));
  // Renaming and removing both need delete access, so they fail as long as the stream is open,
  // although reading and writing would work.
  EXPECT_EQ(FSRename("C:/f.bin", "C:/moved.bin", false), -1);
  EXPECT_EQ(FSRemove("C:/f.bin", false), -1);
  fclose(fp);
  EXPECT_FALSE(isFileLocked("C:/f.bin", DELETE));
  SetFileAttributesW(u"C:\\f.bin", FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(isFileLocked("C:/f.bin", GENERIC_WRITE));  // access denied counts as locked
}

TEST_F(FsOps, VolumeTests) {
  // F: is mapped for this process through the environment; its file system and type are then
  // changed between the calls.
  setenv("WIN32_DRIVE_F", home_.c_str(), 1);
  // A volume counts as such just when its file system is known and is not NTFS: a path without a
  // drive and an unmapped drive give false. Neither the drive letter nor the name of the file
  // system depends on case.
  EXPECT_FALSE(IsMSDOS("C:/x"));
  EXPECT_FALSE(IsMSDOS("/no/drive"));
  EXPECT_FALSE(IsMSDOS("Q:/unmapped"));
  setenv("WIN32_DRIVE_F_FS", "FAT32", 1);
  EXPECT_TRUE(IsMSDOS("f:\\sync"));
  setenv("WIN32_DRIVE_F_FS", "ntfs", 1);
  EXPECT_FALSE(IsMSDOS("F:\\sync"));
  EXPECT_FALSE(isMountPoint("F:\\"));
  setenv("WIN32_DRIVE_F_TYPE", "remote", 1);
  EXPECT_TRUE(isMountPoint("F:\\"));
  EXPECT_FALSE(isMountPoint("F:\\sync"));  // the path is passed as it is: not a root
  // A path without a drive and a drive that is not mapped are both failures.
  EXPECT_EQ(FSInit("no drive"), -1);
  EXPECT_EQ(FSInit("Q:/x"), -1);
}

// The non-NTFS flag is process-wide and only ever set, so one test walks both states.
TEST_F(FsOps, TimesWithAndWithoutTheNonNtfsFlag) {
  MakeFile("t.txt");
  EXPECT_EQ(FSInit("C:/"), 0);
  // This needs the flag still unset, so no test run earlier in the same process may have opened a
  // FAT volume.
  EXPECT_FALSE(FSTimeEqual(10, 11));
  EXPECT_TRUE(FSTimeEqual(10, 10));
  ASSERT_EQ(FSUTime("C:/t.txt", 0, 1000001), 0);
  FILE_INFO info;
  ASSERT_EQ(FSStat("C:/t.txt", info, true), 0);
  EXPECT_EQ(info.mtime, 1000001u);
  EXPECT_EQ(FSUTime("C:/missing.txt", 0, 5), -1);

  setenv("WIN32_DRIVE_F", home_.c_str(), 1);
  setenv("WIN32_DRIVE_F_FS", "FAT32", 1);
  // This sets the flag. From here on one second of difference is accepted in both directions,
  // since FAT stores write times in steps of two seconds.
  EXPECT_EQ(FSInit("F:/"), 0);
  EXPECT_TRUE(FSTimeEqual(10, 11));
  EXPECT_TRUE(FSTimeEqual(11, 10));
  EXPECT_FALSE(FSTimeEqual(10, 12));
  ASSERT_EQ(FSUTime("C:/t.txt", 0, 1000001), 0);
  ASSERT_EQ(FSStat("C:/t.txt", info, true), 0);
  // The flag is not tied to a drive: the file is on C:, yet 1000001 is stored as the even second
  // 1000000.
  EXPECT_EQ(info.mtime, 1000000u);
}

TEST_F(FsOps, CopyOntoAFullDisk) {
  MakeFile("src.bin", std::string(100000, 'z'));
  // Every write to this device fails for lack of space, so the link makes the target a full disk.
  ASSERT_EQ(symlink("/dev/full", Host("full.bin").c_str()), 0);
  // A full disk has its own result, -2; a missing source or target folder gives -1 below. The last
  // argument asks to delete the source, which happens after a successful copy.
  EXPECT_EQ(FSCopy("C:/src.bin", "C:/full.bin", true), -2);
  EXPECT_TRUE(HostExists("src.bin"));  // never deleted after a failed copy
  EXPECT_EQ(FSCopy("C:/src.bin", "C:/copy.bin", false), 0);
  EXPECT_EQ(ReadHost("copy.bin"), std::string(100000, 'z'));
  EXPECT_EQ(FSCopy("C:/src.bin", "C:/moved.bin", true), 0);
  EXPECT_FALSE(HostExists("src.bin"));
  EXPECT_EQ(FSCopy("C:/none.bin", "C:/x.bin", false), -1);
  EXPECT_EQ(FSCopy("C:/copy.bin", "C:/nodir/x.bin", false), -1);
}

TEST_F(FsOps, RenameReplacesAndReportsLongNames) {
  MakeFile("a.txt", "new");
  MakeFile("b.txt", "old");
  EXPECT_EQ(FSRename("C:/a.txt", "C:/b.txt", true), 0);
  EXPECT_EQ(ReadHost("b.txt"), "new");
  EXPECT_FALSE(HostExists("a.txt"));
  std::string far = "C:/" + std::string(300, 'x');
  // A name of 300 characters is over the limit of 255 for one component. That gets its own code,
  // so a caller can tell it from other failures, and the source stays.
  EXPECT_EQ(FSRename("C:/b.txt", far.c_str(), false), -100);
  EXPECT_TRUE(HostExists("b.txt"));
  EXPECT_EQ(FSRename("C:/missing", "C:/c.txt", false), -1);
  MakeDir("d");
  EXPECT_EQ(FSRename("C:/b.txt", "C:/d", false), -1);  // a folder is never replaced
  // The variant without replacing.
  MakeFile("c.txt", "c");
  // Names are looked up without regard to case, so "C.TXT" is taken by "c.txt" and the rename is
  // refused.
  EXPECT_EQ(FSRenameNoReplace("C:/b.txt", "C:/C.TXT"), -1);
  EXPECT_EQ(ReadHost("c.txt"), "c");
  EXPECT_EQ(FSRenameNoReplace("C:/b.txt", "C:/e.txt"), 0);
}

// A folder that is already there is a success, with or without parents; a file in its place is a
// failure. Without parents a missing folder above fails ("C:/q/r"). A path with no separator gives
// 0 but makes nothing, so 0 does not prove that a folder exists.
TEST_F(FsOps, MakeFolders) {
  MakeDir("x");
  MakeFile("x/file");
  struct Case {
    const char* path;
    bool parents;
    int result;
    int err;  // errno after a -1 of FSMKDirP, 0 for none
  } cases[] = {
      {"C:/a/b/c", true, 0, 0},    {"C:/a/b/c", true, 0, 0},      {"C:\\a\\b\\d\\", true, 0, 0},
      {"C:/x/file", true, -1, EEXIST}, {"C:/x/file/sub", true, -1, ENOTDIR},
      {"C:/x", false, 0, 0},       {"C:/x/new", false, 0, 0},      {"C:/x/file", false, -1, 0},
      {"C:/q/r", false, -1, 0},    {"noseparator", true, 0, 0},    {"C:/", true, 0, 0},
      {"", true, -1, 0},
  };
  for (const auto& c : cases) {
    // Cleared first, so that a value left by an earlier row cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(FSMKDir(c.path, c.parents), c.result) << c.path;
    if (c.err) {
      EXPECT_EQ(errno, c.err) << c.path;
    }
  }
  EXPECT_TRUE(HostExists("a/b/c"));
  EXPECT_TRUE(HostExists("a/b/d"));
  EXPECT_TRUE(HostExists("x/new"));
  EXPECT_FALSE(HostExists("noseparator"));
  // Forced: the file in the way gives way to a folder.
  EXPECT_EQ(FSMKDirP("C:/x/file/sub", nullptr, true, -1, -1, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(Host("x/file/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(FsOps, RemoveWithAndWithoutTheTrash) {
  MakeDir("t/sub");
  MakeFile("t/sub/f");
  MakeFile("t/g");
  MakeFile("one.txt");
  ASSERT_EQ(symlink(Host("t").c_str(), Host("link").c_str()), 0);
  // The log is opened before the removals because its warnings are counted at the end.
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, "C:\\fs.log", "", 50), 0);
  EXPECT_EQ(FSRemove("", false), -1);
  // A missing item counts as removed, so the call can be repeated; the empty path is an error.
  EXPECT_EQ(FSRemove("C:/missing", false), 0);
  EXPECT_EQ(FSRemove("C:/ONE.TXT", false), 0);  // not there with this case: nothing done
  EXPECT_TRUE(HostExists("one.txt"));
  // A link goes as itself and is never followed, so what it points to stays.
  EXPECT_EQ(FSRemove("C:/link", false), 0);
  EXPECT_FALSE(HostExists("link"));
  EXPECT_TRUE(HostExists("t/sub/f"));
  MakeFile("outside.txt");
  ASSERT_EQ(symlink(Host("outside.txt").c_str(), Host("filelink").c_str()), 0);
  EXPECT_EQ(FSRemove("C:/filelink", false), 0);
  EXPECT_FALSE(HostExists("filelink"));
  EXPECT_TRUE(HostExists("outside.txt"));
  // The link is made again for the removal through the trash. By the time its turn comes, its
  // target has been moved away and it points to nothing.
  ASSERT_EQ(symlink(Host("t").c_str(), Host("link").c_str()), 0);
  EXPECT_EQ(FSRemove("C:/one.txt", false), 0);
  EXPECT_FALSE(HostExists("one.txt"));
  EXPECT_EQ(FSRemove("C:/t", true), 0);
  EXPECT_FALSE(HostExists("t"));
  // The whole folder arrives in the trash of the sandbox user with its content, not as single
  // files.
  EXPECT_TRUE(std::filesystem::exists(home_ + "/.local/share/Trash/files/t/sub/f"));
  EXPECT_EQ(FSRemove("C:/link", true), 0);  // the shell takes the link itself
  EXPECT_FALSE(HostExists("link"));

  // A name the shell cannot take goes to the direct removal.
  MakeFile("dotted.");
  EXPECT_EQ(FSRemove("C:/dotted.", true), 0);
  EXPECT_FALSE(HostExists("dotted."));
  // So does a path too long for the shell's list.
  std::string deep = "C:";
  std::string host_deep;
  // Nine names of 120 characters and their separators give 2 + 9 * 121 = 1091 units, over the 1023
  // asserted below, while each name alone is within the limit for one component.
  for (int i = 0; i < 9; ++i) {
    deep += "/" + std::string(120, 'a' + i);
    host_deep += (i ? "/" : "") + std::string(120, 'a' + i);
  }
  std::filesystem::create_directories(Host(host_deep));
  ASSERT_GE(ustring(deep.c_str()).size(), 1023u);
  EXPECT_EQ(FSRemove(deep.c_str(), true), 0);
  EXPECT_FALSE(HostExists(host_deep));
  // Each of the two that missed the trash said so, and only those.
  Logger::Destroy();
  std::string log = ReadHost("fs.log");
  const std::string warn = "cannot go to the recycle bin; removing it directly";
  EXPECT_NE(log.find("[WARNING] file-op-win("), std::string::npos) << log;
  EXPECT_NE(log.find("C:/dotted. " + warn), std::string::npos) << log;
  size_t count = 0;
  // Each search starts one place after the last hit, so each occurrence is counted once. Two are
  // expected, for the dotted name and for the deep path; the folder and the link went to the trash
  // without a warning.
  for (size_t at = log.find(warn); at != std::string::npos; at = log.find(warn, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << log;
}

TEST_F(FsOps, RemoveTreeLeavesLinkTargetsAndReadOnlyFiles) {
  MakeDir("keep");
  MakeFile("keep/precious");
  MakeDir("tree/a");
  MakeFile("tree/a/f");
  // Both links lead out of the tree that is about to be removed. They have to be unlinked as they
  // are, or the removal would empty the other folder.
  ASSERT_EQ(symlink(Host("keep").c_str(), Host("tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Host("keep/precious").c_str(), Host("tree/filelink").c_str()), 0);
  EXPECT_EQ(RemoveDirectoryRecursive("C:/tree"), 0);
  EXPECT_FALSE(HostExists("tree"));
  EXPECT_TRUE(HostExists("keep/precious"));

  MakeDir("ro");
  MakeFile("ro/f");
  // A read-only file cannot be deleted, and the call does not lift the attribute: it reports -1
  // and leaves the file.
  SetFileAttributesW(u"C:\\ro\\f", FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(RemoveDirectoryRecursive("C:/ro"), -1);
  EXPECT_TRUE(HostExists("ro/f"));
  // Here a missing folder is a failure, while FSRemove takes it for a success.
  EXPECT_EQ(RemoveDirectoryRecursive("C:/none"), -1);
}

TEST_F(FsOps, EntriesWithUnconvertibleNamesAreSkipped) {
  MakeDir("w/inner");
  MakeFile("w/inner/x");
  // The byte 0xff cannot occur in UTF-8, so this name has no wide form that could be handed on.
  MakeFile("w/bad\xff");
  MakeFile("w/good");
  Collected c;
  EXPECT_EQ(TraverseDir("C:/w", Collect, &c), 0);
  // The order within a folder is not fixed, so the entries are compared as sets.
  std::set<std::string> seen(c.seen.begin(), c.seen.end());
  EXPECT_EQ(seen, (std::set<std::string>{"C:/w", "C:/w/inner", "C:/w/inner/x", "C:/w/good"}));

  DIR_HANDLE dh;
  FSOpenDir("C:/w", 0, dh);
  DIR_ENTRY e;
  std::set<std::string> names;
  while (FSReadDir(dh, e) == 1) names.insert(e.name.c_str_utf8());
  FSCloseDir(dh);
  // The listing does give "." and "..", so a caller that goes down into folders has to leave them
  // out itself.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "inner", "good"}));

  // The folder itself is never taken for the entry: it stays, with what could not be named.
  EXPECT_EQ(RemoveDirectoryRecursive("C:/w"), -1);
  EXPECT_TRUE(HostExists("w/bad\xff"));
  EXPECT_FALSE(HostExists("w/good"));
  EXPECT_FALSE(HostExists("w/inner"));
}

TEST_F(FsOps, ReadDirListsEntriesWithDetails) {
  DIR_HANDLE dh;
  DIR_ENTRY e;
  // Opening gives 0 even for a path that cannot be read; the failure shows up at the first read as
  // -1. The missing folder at the end of the test is read once for the same reason.
  EXPECT_EQ(FSOpenDir("", 1, dh), 0);
  EXPECT_EQ(FSReadDir(dh, e), -1);
  MakeDir("empty");
  FSOpenDir("C:/empty", 1, dh);
  std::vector<std::string> names;
  int r;
  while ((r = FSReadDir(dh, e)) == 1) names.push_back(e.name.c_str_utf8());
  // 0 is the regular end of a folder and -1 an error, so a loop that just waits for 1 to stop
  // cannot tell them apart.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
  FSCloseDir(dh);
  EXPECT_EQ(dh.handle, nullptr);
  EXPECT_TRUE(dh.path.empty());

  MakeDir("d/sub");
  MakeFile("d/f", "abc");
  ASSERT_EQ(symlink(Host("d/sub").c_str(), Host("d/l").c_str()), 0);
  struct timespec ts[2] = {{5, 0}, {123456, 0}};
  utimensat(AT_FDCWD, Host("d/f").c_str(), ts, 0);
  // With flag 0 the type is still filled in but the size and the time stay 0; flag 1 adds both. A
  // folder has size 0 either way.
  for (int flag : {0, 1}) {
    FSOpenDir("C:/d", flag, dh);
    std::map<std::string, DIR_ENTRY> got;
    while (FSReadDir(dh, e) == 1) got[e.name.c_str_utf8()] = e;
    FSCloseDir(dh);
    // The three entries made above, and "." and "..".
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got["f"].type, FT_FILE);
    EXPECT_EQ(got["sub"].type, FT_DIR);
    EXPECT_EQ(got["l"].type, FT_SLINK);
    EXPECT_EQ(got["f"].size, flag ? 3u : 0u);
    EXPECT_EQ(got["f"].mtime, flag ? 123456u : 0u);
    EXPECT_EQ(got["sub"].size, 0u);
  }
  FSOpenDir("C:/nodir", 0, dh);
  EXPECT_EQ(FSReadDir(dh, e), -1);
}

// The path is replaced in place by the spelling on disk, with an upper-case drive letter and
// backslashes. A trailing separator is dropped, even for the root, which comes back as "C:" and
// not as "C:\".
TEST_F(FsOps, RealPathGivesStoredCase) {
  MakeDir("Users/Public/Music");
  struct Case {
    const char* in;
    int result;
    const char* out;
  } cases[] = {
      {"c:\\users\\PUBLIC\\", 0, "C:\\Users\\Public"},
      {"C:/USERS/public/music", 0, "C:\\Users\\Public\\Music"},
      {"c:\\", 0, "C:"},
      {"C:/Users/nobody", -1, nullptr},
  };
  for (const auto& c : cases) {
    ustring p(c.in);
    EXPECT_EQ(FSGetRealPath(p), c.result) << c.in;
    if (c.out) {
      EXPECT_EQ(std::string(p.c_str_utf8()), c.out) << c.in;
    }
  }
}

// A path not made yet (client.conf before its first write) is resolved as typed by the callers:
// no error line for it; another failure still is one.
TEST_F(FsOps, RealPathOfAPathNotMadeYetIsNoError) {
  // The debug level has to be on, or the line expected below would be missing.
  MakeFile("levels", "file_op_debug=7\n");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, "C:\\fs.log", "C:\\levels", 50), 0);
  // One path lacks just the file, the other its folder too; Windows has different error codes for
  // the two.
  for (const char* missing : {"C:/nofile.conf", "C:/nofolder/client.conf"}) {
    ustring p(missing);
    EXPECT_EQ(FSGetRealPath(p), -1) << missing;
  }
  Logger::Destroy();
  const std::string log = ReadHost("fs.log");
  EXPECT_NE(log.find("[DEBUG] file-op-win("), std::string::npos) << log;
  EXPECT_NE(log.find("): Cannot Get Short Path name for [C:/nofolder/client.conf].\r\n"), std::string::npos) << log;
  // The failure is still returned as -1; it is just not logged as an error.
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

TEST_F(FsOps, TemporaryFilesAreMadeExclusively) {
  MakeDir("tmp");
  ustring path;
  // The file is really made, empty, so the name belongs to the caller from here on. The folder
  // with its slash has 7 characters and the random part 8, which gives the 15 below.
  ASSERT_EQ(FSMktemp("C:/tmp", path), 0);
  std::string p = path.c_str_utf8();
  EXPECT_EQ(p.substr(0, 7), "C:/tmp/");
  EXPECT_EQ(p.size(), 15u);
  EXPECT_TRUE(HostExists("tmp/" + p.substr(7)));
  EXPECT_EQ(ReadHost("tmp/" + p.substr(7)), "");
  EXPECT_EQ(FSMktemp("C:/nodir", path), -1);
  ustring cand;
  // This variant gives a name alone and makes no file, so another process may take the name before
  // it is used.
  ASSERT_EQ(FSCreateTempPath("C:/tmp", cand), 0);
  EXPECT_FALSE(HostExists("tmp/" + std::string(cand.c_str_utf8()).substr(7)));
  // Many files in one folder: each one new, none emptied.
  std::set<std::string> made;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(FSMktemp("C:/tmp", path), 0);
    made.insert(path.c_str_utf8());
  }
  // A set drops doubles, so 200 entries mean that no path was handed out twice.
  EXPECT_EQ(made.size(), 200u);
}

TEST_F(FsOps, TraverseCallsBackAndStops) {
  MakeDir("r/a/b");
  MakeFile("r/a/b/f1");
  MakeFile("r/a/f2");
  MakeFile("r/f3");
  ASSERT_EQ(symlink(Host("r/a").c_str(), Host("r/link").c_str()), 0);
  Collected all;
  EXPECT_EQ(TraverseDir("C:/r", Collect, &all), 0);
  std::set<std::string> seen(all.seen.begin(), all.seen.end());
  EXPECT_EQ(seen, (std::set<std::string>{"C:/r", "C:/r/a", "C:/r/a/b", "C:/r/a/b/f1", "C:/r/a/f2", "C:/r/f3",
                                         "C:/r/link"}));
  // The set above would hide an entry reported twice, for instance through the link; equal sizes
  // rule that out.
  EXPECT_EQ(all.seen.size(), seen.size());  // the link is not walked into
  Collected stop_root;
  stop_root.stop_at = "C:/r";
  // A stop at the starting folder gives -2, but a stop further down gives 0, as below. The result
  // alone therefore does not tell whether the walk was complete.
  EXPECT_EQ(TraverseDir("C:/r", Collect, &stop_root), -2);
  Collected stop_file;
  stop_file.stop_at = "C:/r/a/f2";
  EXPECT_EQ(TraverseDir("C:/r", Collect, &stop_file), 0);
  EXPECT_EQ(stop_file.seen.back(), "C:/r/a/f2");
  Collected on_file;
  // A walk may start at a file; the callback then runs once, for that file.
  EXPECT_EQ(TraverseDir("C:/r/f3", Collect, &on_file), 0);
  EXPECT_EQ(on_file.seen, (std::vector<std::string>{"C:/r/f3"}));
}

TEST_F(FsOps, EmptyPathsNameNothing) {
  // The current drive is the sandbox C:, so a walk from its root would reach these.
  MakeDir("keep");
  MakeFile("keep/f");
  CurrentFolder cwd(c_);
  ASSERT_TRUE(cwd.ok());
  // The empty path is refused before it is joined to anything; taken as a relative path it would
  // mean the root of the drive.
  EXPECT_EQ(RemoveDirectoryRecursive(""), -1);
  Collected c;
  EXPECT_EQ(TraverseDir("", Collect, &c), -1);
  EXPECT_TRUE(c.seen.empty());
  EXPECT_EQ(FSRemove("", true), -1);
  EXPECT_TRUE(HostExists("keep/f"));
}

TEST_F(FsOps, WalksAndRemovalsStopAtAnotherVolume) {
  MakeDir("t/m");
  MakeFile("t/f");
  ScratchMount m;
  std::string why;
  // Mounting needs rights that not every machine grants, so the test is skipped there rather than
  // failed.
  if (!m.Mount(Host("t/m"), why)) GTEST_SKIP() << "cannot mount a scratch volume: " << why;
  // Made after the mount, so these lie on the other volume and not in the folder that it covers.
  MakeDir("t/m/inner");
  MakeFile("t/m/inner/data");
  FILE_INFO info;
  ASSERT_EQ(FSStat("C:/t/m", info, true), 0);
  // A mount point is reported as a link. The policy refuses it and everything below it, and the
  // walk names it without going in.
  EXPECT_EQ(info.type, FT_SLINK);
  EXPECT_FALSE(IsValidNode("C:/t", "C:/t/m/inner/data"));
  EXPECT_FALSE(IsValidNode("C:/t", "C:/t/m"));
  EXPECT_TRUE(IsValidNode("C:/t", "C:/t/f"));
  Collected all;
  EXPECT_EQ(TraverseDir("C:/t", Collect, &all), 0);
  std::set<std::string> seen(all.seen.begin(), all.seen.end());
  EXPECT_EQ(seen, (std::set<std::string>{"C:/t", "C:/t/f", "C:/t/m"}));
  // The file beside the mount point is removed, but the mount point and its content stay, so the
  // result is -1. The outcome is partial: a failure here does not mean that nothing was deleted.
  EXPECT_EQ(RemoveDirectoryRecursive("C:/t"), -1);
  EXPECT_TRUE(HostExists("t/m/inner/data"));
  EXPECT_FALSE(HostExists("t/f"));
  // Removing the mount point itself fails with and without the trash, and the data behind it
  // stays.
  EXPECT_EQ(FSRemove("C:/t/m", false), -1);
  EXPECT_EQ(FSRemove("C:/t/m", true), -1);
  EXPECT_TRUE(HostExists("t/m/inner/data"));
}

TEST_F(FsOps, RemovalWithoutAPrivateTrashRemovesDirectly) {
  MakeDir("vol");
  ScratchMount m;
  std::string why;
  if (!m.Mount(Host("vol"), why)) GTEST_SKIP() << "cannot mount a scratch volume: " << why;
  MakeDir("elsewhere");
  // The trash folder of the volume is a link here and so not a private folder; anything moved into
  // it would land elsewhere.
  ASSERT_EQ(symlink(Host("elsewhere").c_str(), Host("vol/.Trash-" + std::to_string(getuid())).c_str()), 0);
  MakeDir("vol/d");
  MakeFile("vol/d/f");
  // The removal still succeeds. The folder is deleted directly, and the last check shows that
  // nothing went through the link.
  EXPECT_EQ(FSRemove("C:/vol/d", true), 0);
  EXPECT_FALSE(HostExists("vol/d"));
  EXPECT_TRUE(std::filesystem::is_empty(Host("elsewhere")));
}
