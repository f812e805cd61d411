/*
 * Tests the file helpers: deciding whether a local item differs from its database record, hashing,
 * removal by way of a working directory, and the folder walk. The helpers take the item, context
 * and visitor types they are given, so small structs with the right methods replace the real
 * classes where no disk is needed. Other tests use real files on drive T: and compare the result
 * with the host directory behind it. Tests that read the log must initialize the logger before the
 * call and destroy it before reading.
 */
#include "file-helper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>

#include "helpers_fixture.h"
#include "log_lines.h"
#include "logger.h"

namespace {

// An item as the local-change test sees it.
struct Item {
  // Kind flags are separate so that a row can describe something that is neither file nor folder.
  bool is_dir;
  bool is_file;
  uint64_t size;
  uint32_t mtime;
  bool IsDirectory() const { return is_dir; }
  bool IsFile() const { return is_file; }
  uint64_t GetSize() const { return size; }
  uint32_t GetLastModifiedTime() const { return mtime; }
  // The same path for every item; the path that matters to a row is the one set in the context.
  ustring GetPath() const { return "T:/sync/a.txt"; }
};

// Builds an existing record with only the fields that the comparison rows vary. Type 0 is used for
// files and 1 for folders.
DBFileInfo Record(int32_t type, uint64_t size, uint32_t local_mtime) {
  DBFileInfo r;
  r.isExist = 1;
  r.syncID = 5;
  r.fileType = type;
  r.fileSize = size;
  r.localFileModTime = local_mtime;
  return r;
}

// The starting values are recognizable, so a field the helper leaves alone can be told from one it
// writes.
struct FileAttribute {
  uint32_t mtime = 7;
  uint64_t size = 7;
  ustring acl_hash = "kept";
};

}  // namespace

class FileHelperTest : public HelperDrive {
 protected:
  FakeContext ctx_;
};

// Each row starts from an item that equals its record and changes one thing, so the expected
// answer rests on that change. A change of kind counts as modified; a folder's time does not
// count, and an item that is neither file nor folder is unmodified even with another size and
// time.
TEST_F(FileHelperTest, LocallyModifiedMatrix) {
  // The list is written in lower case while one row uses "a.PSD", so extensions must match without
  // regard to case.
  ASSERT_EQ(ctx_.force_hash.Load(Write("h.filter", "[File]\nforce_hash_ext = \"psd\"\n")), 0);
  // FAT keeps times in steps of two seconds. From an even t, t + 1 falls in the same step and
  // counts as unchanged, while t + 2 is in the next one and counts as modified.
  const uint32_t t = 1700000000;  // even
  struct Case {
    const char* what;
    const char* path;
    Item item;
    DBFileInfo base;
    bool msdos;
    bool modified;
  } cases[] = {
      {"unchanged", "/a.txt", {false, true, 10, t}, Record(0, 10, t), false, false},
      {"size", "/a.txt", {false, true, 11, t}, Record(0, 10, t), false, true},
      {"time on NTFS", "/a.txt", {false, true, 10, t + 1}, Record(0, 10, t), false, true},
      {"one second on FAT", "/a.txt", {false, true, 10, t + 1}, Record(0, 10, t), true, false},
      {"two seconds on FAT", "/a.txt", {false, true, 10, t + 2}, Record(0, 10, t), true, true},
      {"folder recorded as file", "/a.txt", {true, false, 10, t}, Record(0, 10, t), false, true},
      {"file recorded as folder", "/a.txt", {false, true, 0, 0}, Record(1, 0, 0), false, true},
      {"folder stays folder", "/d", {true, false, 0, t + 9}, Record(1, 0, t), false, false},
      {"neither file nor folder", "/l", {false, false, 99, t + 9}, Record(0, 10, t), false, false},
      {"always hashed", "/pics/a.PSD", {false, true, 10, t}, Record(0, 10, t), false, true},
      {"a dot name has no extension", "/.psd", {false, true, 10, t}, Record(0, 10, t), false, false},
      {"the root", "/", {false, true, 10, t}, Record(0, 10, t), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx_.Set("T:/sync", c.path, false);
    ctx_.entry.isMSDOS = c.msdos;
    EXPECT_EQ(FileHelper::LocallyModified(ctx_, c.item, c.base), c.modified);
  }
}

TEST_F(FileHelperTest, EveryNameIsHashedWithAStar) {
  ASSERT_EQ(ctx_.force_hash.Load(Write("h.filter", "[File]\nforce_hash_ext = \"*\"\n")), 0);
  ctx_.Set("T:/sync", "/README", false);
  // Size and time equal the record, so only the list can make this true. "README" has no
  // extension, yet the star covers it.
  EXPECT_TRUE(FileHelper::LocallyModified(ctx_, Item{false, true, 1, 2}, Record(0, 1, 2)));
  // A path ending in "/" names nothing to ask the list about.
  ctx_.Set("T:/sync", "/d/", false);
  EXPECT_FALSE(FileHelper::LocallyModified(ctx_, Item{false, true, 1, 2}, Record(0, 1, 2)));
}

// The grain comes from the volume the layer reports: FAT on drive F:, NTFS on drive N:.
TEST_F(FileHelperTest, RealFilesOnFatAndNtfsVolumes) {
  testsupport::TempDir fat("fat"), ntfs("ntfs");
  ASSERT_TRUE(fat.ok() && ntfs.ok());
  // The layer looks up a drive's host directory and file system name in these variables, so they
  // must be set before the first path on F: or N: is used.
  setenv("WIN32_DRIVE_F", fat.path().c_str(), 1);
  setenv("WIN32_DRIVE_F_FS", "FAT32", 1);
  setenv("WIN32_DRIVE_N", ntfs.path().c_str(), 1);
  const uint32_t t = 1600000000;
  for (const char* drive : {"F:", "N:"}) {
    SCOPED_TRACE(drive);
    const ustring local = ustring(drive) + "/sync";
    ASSERT_EQ(FSMKDir(local, true), 0);
    const ustring file = local + "/a.txt";
    // Five bytes, to equal the size in the record below and leave the time as the only difference.
    testsupport::WriteHostFile((drive[0] == 'F' ? fat.path() : ntfs.path()) + "/sync/a.txt", "12345");
    // One second past an even time: a change on N:, but within the two-second grain on F:.
    ASSERT_EQ(FSUTime(file, t + 1, t + 1), 0);
    ctx_.Set(local, "/a.txt", false);
    // The flag comes from the volume itself here, not from a table.
    ctx_.entry.isMSDOS = IsMSDOS(local);
    FakeFile current(file);
    ASSERT_TRUE(current.IsFile());
    EXPECT_EQ(FileHelper::LocallyModified(ctx_, current, Record(0, 5, t)), drive[0] == 'N');
  }
}

// Both values are well-known MD4 digests in lower-case hex. An empty file is hashed like any other
// and is no failure.
TEST_F(FileHelperTest, Md4OfAFile) {
  struct Case {
    const char* content;
    const char* md4;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ustring hash;
    EXPECT_EQ(FileHelper::CalculateMd4FromFile(Write("f.bin", c.content), hash, nullptr), 0);
    EXPECT_EQ(std::string(hash.c_str_utf8()), c.md4);
  }
}

// Both failures give -1. The flag is already set when the second call starts, and 3 << 20 makes a
// file of 3145728 bytes, so a hash that ignored the flag would still complete and return 0.
TEST_F(FileHelperTest, Md4FailsOnAMissingFileAndOnAbort) {
  testsupport::WriteHostFile(Host("levels.conf"), "worker_debug=3\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, Win("w.log"), Win("levels.conf"), 50));
  ustring hash;
  EXPECT_EQ(FileHelper::CalculateMd4FromFile(Win("missing.bin"), hash, nullptr), -1);
  int abort = 1;
  EXPECT_EQ(FileHelper::CalculateMd4FromFile(Write("f.bin", std::string(3 << 20, 'x')), hash, &abort),
            -1);
  Logger::Destroy();
  const std::string log = testsupport::ReadHostFile(Host("w.log"));
  EXPECT_TRUE(testsupport::HasLogLine(log,
                                      {"client/core/helpers/file-helper.cpp", "[ERROR]",
                                       "Failed to calculate checksum for 'T:/missing.bin'\r\n",
                                       "Failed to calculate checksum"},
                                      true));
}

// The item is first renamed into the working directory and then deleted there, so its own name is
// free before the deletion begins.
TEST_F(FileHelperTest, RemoveByRename) {
  ASSERT_EQ(FSMKDir(Win("sync/.work"), true), 0);
  FakeFile file(Write("sync/a.txt", "data"));
  EXPECT_TRUE(FileHelper::RemoveByRename(file, Win("sync/.work")));
  EXPECT_FALSE(HostExists("sync/a.txt"));
  // The object follows the removal as well, not just the host.
  EXPECT_FALSE(file.Exists());
  // Nothing is left under the temporary name either.
  EXPECT_TRUE(std::filesystem::is_empty(Host("sync/.work")));

  // A prefix that is no folder: the rename fails and the file stays where it was.
  FakeFile kept(Write("sync/b.txt", "data"));
  // The rename is the first step, so when it fails nothing has been deleted and the object still
  // holds its old path.
  EXPECT_FALSE(FileHelper::RemoveByRename(kept, Win("sync/missing")));
  EXPECT_TRUE(HostExists("sync/b.txt"));
  EXPECT_EQ(std::string(kept.GetPath().c_str_utf8()), "T:/sync/b.txt");
}

// A deletion that fails after the rename: the answer is false and what is left is back at
// its path, not hidden in the working directory. Read-only items refuse deletion in the
// layer itself, so this holds for root too.
TEST_F(FileHelperTest, RemoveByRenameReportsAFailedDelete) {
  ASSERT_EQ(FSMKDir(Win("sync/.work"), true), 0);
  testsupport::WriteHostFile(Host("levels.conf"), "worker_debug=3\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, Win("w.log"), Win("levels.conf"), 50));
  auto read_only = [](const ustring& p) {
    // A failed assertion leaves only this lambda; the row's later checks would then report the
    // item as removed.
    ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY)) << p.c_str_utf8();
  };
  struct Case {
    const char* item;
    std::function<void()> setup;
    // For the folder only the read-only file is checked, since "other.txt" may be gone by the time
    // the deletion fails.
    const char* left;  // what stays inside the item's place
  } cases[] = {
      {"sync/ro.txt", [&] { read_only(Write("sync/ro.txt", "data")); }, "sync/ro.txt"},
      {"sync/dir",
       [&] {
         ASSERT_EQ(FSMKDir(Win("sync/dir"), true), 0);
         Write("sync/dir/other.txt", "x");
         read_only(Write("sync/dir/keep.txt", "data"));
       },
       "sync/dir/keep.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    c.setup();
    FakeFile file(Win(c.item));
    EXPECT_FALSE(FileHelper::RemoveByRename(file, Win("sync/.work")));
    EXPECT_TRUE(HostExists(c.left));
    // The object must be back at its first path too, or a caller would go on with the temporary
    // one.
    EXPECT_EQ(std::string(file.GetPath().c_str_utf8()), std::string("T:/") + c.item);
    EXPECT_TRUE(file.Exists());
    // Both rows share this directory, so an item left behind by the first would also fail the
    // second.
    EXPECT_TRUE(std::filesystem::is_empty(Host("sync/.work")));
  }
  Logger::Destroy();
  const std::string log = testsupport::ReadHostFile(Host("w.log"));
  // The search stops at the directory because the temporary name after it is chosen by the helper.
  EXPECT_NE(std::string::npos, log.find("Failed to remove 'T:/sync/ro.txt': it could not be deleted as 'T:/sync/.work/"));
}

// An item made at the freed name meanwhile is never replaced by the move back.
TEST_F(FileHelperTest, RemoveByRenameNeverPutsBackOverANewItem) {
  // Delete() runs after the item was renamed away and before it would be moved back. The hook uses
  // that moment to put a new file at the freed name, and the false result then forces the helper
  // to try the move.
  struct TakenMeanwhile : FakeFile {
    using FakeFile::FakeFile;
    std::function<void()> before_delete;
    bool Delete() {
      before_delete();
      return false;
    }
  };
  ASSERT_EQ(FSMKDir(Win("sync/.work"), true), 0);
  TakenMeanwhile file(Write("sync/a.txt", "old"));
  file.before_delete = [&] { Write("sync/a.txt", "new"); };
  EXPECT_FALSE(FileHelper::RemoveByRename(file, Win("sync/.work")));
  // Moving back over the name would have destroyed "new" and left "old" here.
  EXPECT_EQ(testsupport::ReadHostFile(Host("sync/a.txt")), "new");
  // The old item stays where the failed delete left it, and the object says so.
  EXPECT_NE(std::string(file.GetPath().c_str_utf8()), "T:/sync/a.txt");
  // The temporary name is not known beforehand, so it is taken from the object's path and looked
  // up in the working directory.
  EXPECT_EQ(testsupport::ReadHostFile(Host("sync/.work/") + FileHelper::GetBaseName(file.GetPath()).c_str_utf8()), "old");
}

// What the folder walk asks of its context.
struct WalkContext {
  static constexpr const char* WORKING_DIRECTORY = ".KestrovaWorkingDirectory";
  ustring watch;
  // Mutable because the walk gets a writable list from a context it may hold as const.
  mutable BlackList2 black_list;
  ustring GetLocalWatch() const { return watch; }
  BlackList2& GetBlackList() const { return black_list; }
};

// The walk of a local folder chain as deep as the host's paths reach, on a 1 MiB stack (a
// Windows thread's; the recursive walk overflowed it under AddressSanitizer here, and would
// with Windows' long paths anywhere): every folder once, before or after its contents.
TEST_F(FileHelperTest, AWalkOfTheDeepestFolderChainOnASmallStack) {
  struct Visitor {
    // A pointer, so that the copies made by ForChild() all add to one list in the order of the
    // visits.
    std::vector<size_t>* seen;  // the length of each path visited
    bool operator()(const DIR_ENTRY&, const ustring& full) {
      seen->push_back(full.size());
      return true;
    }
    Visitor ForChild() const { return *this; }
  };
  ASSERT_EQ(FSMKDir(Win("sync"), true), 0);
  // PATH_MAX includes the closing zero, hence the 1; the 2 is for "/f", and each level adds "/a".
  // With a limit of 4096 and a host path of 23 characters, (4096 - 1 - 23 - 2) / 2 gives 2035
  // levels, and the file's path is 4095 long.
  const int levels = static_cast<int>((PATH_MAX - 1 - Host("sync").size() - 2) / 2);
  int fd = open(Host("sync").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    ASSERT_EQ(0, mkdirat(fd, "a", 0755));
    // Going down by descriptor keeps each call's path to one letter, and closing the parent right
    // away keeps the number of open descriptors constant.
    const int next = openat(fd, "a", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  // A failed open ends the loop with -1 and is caught here.
  ASSERT_GE(fd, 0);
  const int f = openat(fd, "f", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(f, 0);
  close(f);
  close(fd);

  struct Run {
    int flag;
    bool folders_first;
  } runs[] = {{0, true}, {FileHelper::WALK_OPT_DFS, false}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.flag);
    WalkContext context;
    context.watch = Win("sync");
    std::vector<size_t> seen;
    // Starts at a value other than success, so a walk that never ran cannot pass.
    int rc = 1;
    std::function<void()> body = [&] {
      rc = FileHelper::Walk(Win("sync"), context, Visitor{&seen}, r.flag, nullptr);
    };
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    // 1 << 20 is 1048576 bytes. The walk has to go down the whole chain within them, so its stack
    // use must not grow much with each level.
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 1 << 20));
    pthread_t th;
    // A thread start takes a plain function and one pointer, so the closure's address is passed
    // and called on the other side. The join below comes before "body" and the variables it refers
    // to go out of scope.
    ASSERT_EQ(0, pthread_create(
                     &th, &attr,
                     [](void* b) -> void* {
                       (*static_cast<std::function<void()>*>(b))();
                       return nullptr;
                     },
                     &body));
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(0, rc);
    // Folders by their path lengths, each before its contents or after them; the file "f"
    // at the bottom last or first.
    std::vector<size_t> want;
    const size_t base = Win("sync").size();
    // Each level makes the path two characters longer, so a length identifies one folder. For
    // "T:/sync" (7) and three levels this gives 9, 11, 13, then 15 for the file; contents first,
    // the same list is reversed.
    for (int k = 1; k <= levels; ++k) want.push_back(base + 2 * static_cast<size_t>(k));
    want.push_back(base + 2 * static_cast<size_t>(levels) + 2);
    if (!r.folders_first) std::reverse(want.begin(), want.end());
    // The comparison is made inside EXPECT_TRUE so that a failure prints the two counts and not
    // thousands of lengths.
    EXPECT_TRUE(want == seen) << seen.size() << " visits for " << want.size();
  }
}

TEST_F(FileHelperTest, NamesAttributesAndStubs) {
  EXPECT_EQ(std::string(FileHelper::GetBaseName("/a/b.txt").c_str_utf8()), "b.txt");
  EXPECT_EQ(std::string(FileHelper::GetBaseName("b.txt").c_str_utf8()), "b.txt");
  // A trailing slash leaves an empty name, not the name of the folder before it.
  EXPECT_EQ(std::string(FileHelper::GetBaseName("/a/").c_str_utf8()), "");

  DIR_ENTRY file;
  file.name = "x.bin";
  file.type = FT_FILE;
  file.mtime = 100;
  file.size = 4096;
  // The copy keeps the size of 4096, so the 0 expected for a folder further down must come from
  // the helper and not from the entry.
  DIR_ENTRY dir = file;
  dir.type = FT_DIR;
  ustring name;
  FileAttribute attr;
  EXPECT_EQ(FileHelper::GetNameAndAttribute(file, "/ignored", name, attr), 0);
  EXPECT_EQ(std::string(name.c_str_utf8()), "x.bin");
  EXPECT_EQ(attr.mtime, 100u);
  EXPECT_EQ(attr.size, 4096u);
  // The hash is not part of a directory entry, and the helper leaves it as it was.
  EXPECT_EQ(std::string(attr.acl_hash.c_str_utf8()), "kept");
  EXPECT_EQ(FileHelper::GetNameAndAttribute(dir, "/ignored", name, attr), 0);
  EXPECT_EQ(attr.size, 0u);

  ustring mac_file, mac_hash;
  uint64_t mac_size = 0;
  // Here the call reports failure, while UpdatePathInode() below reports success.
  EXPECT_EQ(FileHelper::CreateMacAttrFile(Win("a"), Win("t"), mac_file, mac_size, mac_hash), -1);
  EXPECT_EQ(FileHelper::UpdatePathInode(ctx_), 0);
}
