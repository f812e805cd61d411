#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "drive_fixture.h"
#include "w32_handle_table.h"
#include "w32_host.h"
#include "w32_lookup.h"

namespace {

using Win32Files = DriveTest;

std::vector<std::string> List(const std::u16string& pattern) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do out.push_back(w32::Utf16ToUtf8(fd.cFileName));
  while (FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  FindClose(h);
  return out;
}

HANDLE Open(const std::u16string& p, DWORD access, DWORD share, DWORD disp = OPEN_EXISTING, DWORD flags = 0) {
  return CreateFileW(p.c_str(), access, share, nullptr, disp, flags, nullptr);
}

const DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The shell's delete of one path (the list ends in two NULs); FOF_ALLOWUNDO sends it to the trash.
int ShellDelete(const std::u16string& path,
                FILEOP_FLAGS flags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT) {
  std::vector<WCHAR> list(path.begin(), path.end());
  list.push_back(0);
  list.push_back(0);
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_DELETE;
  op.pFrom = list.data();
  op.fFlags = flags;
  return SHFileOperationW(&op);
}

}  // namespace

TEST_F(Win32Files, FindMatchesWithoutCaseAndReportsStoredName) {
  MakeDir("Docs");
  MakeFile("Docs/Report.TXT");
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(u"\\\\?\\C:\\docs\\report.txt", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(N(fd.cFileName), "Report.TXT");
  EXPECT_FALSE(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(fd.nFileSizeLow, 1u);
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  FindClose(h);

  // Beyond ASCII too, as NTFS's upper-case table does it.
  MakeFile("Docs/CAF\xc3\x89.txt");
  h = FindFirstFileW(u"C:\\docs\\caf\u00e9.TXT", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(N(fd.cFileName), "CAF\xc3\x89.txt");
  FindClose(h);

  // An exact name wins over one that differs in case only.
  MakeFile("Docs/report.txt", "exact!");
  h = FindFirstFileW(u"C:\\Docs\\report.txt", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(N(fd.cFileName), "report.txt");
  EXPECT_EQ(fd.nFileSizeLow, 6u);
  FindClose(h);
}

TEST_F(Win32Files, FindListsDotEntriesAndMatchesPatterns) {
  MakeDir("empty");
  MakeDir("d/sub");
  MakeFile("d/a.txt");
  MakeFile("d/B.TXT");
  MakeFile("d/c.doc");
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(List(u"C:\\empty\\*"), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(sorted(List(u"\\\\?\\C:\\D\\*")), (std::vector<std::string>{".", "..", "B.TXT", "a.txt", "c.doc", "sub"}));
  EXPECT_EQ(sorted(List(u"C:\\d\\*.txt")), (std::vector<std::string>{"B.TXT", "a.txt"}));
  EXPECT_EQ(sorted(List(u"C:\\d\\?.DOC")), (std::vector<std::string>{"c.doc"}));
  // A drive root has no "." and "..".
  auto root = List(u"C:\\*");
  EXPECT_EQ(std::count(root.begin(), root.end(), "."), 0);

  WIN32_FIND_DATAW fd;
  EXPECT_EQ(FindFirstFileW(u"C:\\d\\*.xls", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW(u"C:\\nowhere\\*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW(u"C:\\d\\missing.txt", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW(u"C:\\nowhere\\missing.txt", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Win32Files, NameRulesApplyOnlyWithoutLongPrefix) {
  MakeDir("d");
  MakeFile("d/a.txt", "plain");
  MakeFile("d/b.txt.", "dotted");
  std::string long_name(130, 'n');
  struct Case {
    std::u16string path;
    DWORD attrs_or_error;  // an error code when the call fails
    bool ok;
  } cases[] = {
      {u"C:\\d\\a.txt.", 0, true},             // trailing dot dropped
      {u"C:\\d\\a.txt  ", 0, true},            // trailing spaces dropped
      {u"\\\\?\\C:\\d\\a.txt.", ERROR_FILE_NOT_FOUND, false},
      {u"\\\\?\\C:\\d\\b.txt.", 0, true},      // only the long form reaches such a name
      {u"C:\\d\\nul", ERROR_INVALID_NAME, false},
      {u"C:\\d\\COM1.txt", ERROR_INVALID_NAME, false},
      {u"\\\\?\\C:\\d\\nul", ERROR_FILE_NOT_FOUND, false},
      {u"C:\\d\\a<b", ERROR_INVALID_NAME, false},
      {u"\\\\?\\C:\\d\\a|b", ERROR_INVALID_NAME, false},
      {u"C:\\d\\.\\x\\..\\a.txt", 0, true},
      {u"\\\\?\\C:\\d\\..\\d\\a.txt", ERROR_INVALID_NAME, false},
      {u"\\\\?\\C:\\d\\.\\a.txt", ERROR_INVALID_NAME, false},
      {u"\\\\?\\UNC\\server\\share\\a", ERROR_BAD_NETPATH, false},
      {u"Q:\\a", ERROR_PATH_NOT_FOUND, false},
      // After the prefix a drive must follow; the current drive's root is never meant.
      {u"\\\\?\\\\d", ERROR_INVALID_NAME, false},
      {u"\\\\?\\d", ERROR_INVALID_NAME, false},
      {u"\\\\?\\d\\a.txt", ERROR_INVALID_NAME, false},
      {u"\\d\\a.txt", 0, true},  // without it, rooted on the current drive
  };
  CurrentFolder cwd(c_);  // the sandbox C: is the current drive
  ASSERT_TRUE(cwd.ok());
  for (const auto& c : cases) {
    DWORD a = GetFileAttributesW(c.path.c_str());
    if (c.ok)
      EXPECT_NE(a, INVALID_FILE_ATTRIBUTES) << N(c.path.c_str());
    else {
      EXPECT_EQ(a, INVALID_FILE_ATTRIBUTES) << N(c.path.c_str());
      EXPECT_EQ(GetLastError(), c.attrs_or_error) << N(c.path.c_str());
    }
  }
  // The classic limit counts the whole path; the long form has none.
  std::u16string deep = u"C:\\d\\" + W(long_name) + u"\\" + W(long_name);
  ASSERT_GE(deep.size(), static_cast<size_t>(MAX_PATH));
  EXPECT_FALSE(CreateDirectoryW((u"C:\\d\\" + W(long_name)).c_str(), nullptr) == FALSE);
  EXPECT_FALSE(CreateDirectoryW(deep.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_TRUE(CreateDirectoryW((u"\\\\?\\" + deep).c_str(), nullptr));
  EXPECT_EQ(GetFileAttributesW(deep.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_NE(GetFileAttributesW((u"\\\\?\\" + deep).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Win32Files, HostNamesThatWindowsCannotHoldRoundTrip) {
  MakeDir("d");
  MakeFile("d/bad\xff.txt");
  MakeFile("d/a:b");
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(u"C:\\d\\*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do {
    std::u16string n(fd.cFileName);
    if (n != u"." && n != u"..") names.push_back(n);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  ASSERT_EQ(names.size(), 2u);
  std::set<std::u16string> got(names.begin(), names.end());
  EXPECT_EQ(got.count(u"bad\xDCFF.txt"), 1u);  // the stray byte as a lone surrogate
  EXPECT_EQ(got.count(u"a\xF03A" u"b"), 1u);   // ':' moved to the private-use area
  for (const auto& n : names) EXPECT_TRUE(DeleteFileW((u"\\\\?\\C:\\d\\" + n).c_str())) << N(n.c_str());
  EXPECT_FALSE(HostExists("d/bad\xff.txt"));
  EXPECT_FALSE(HostExists("d/a:b"));
}

TEST_F(Win32Files, DispositionsTable) {
  MakeFile("old.txt", "12345");
  struct Case {
    const char16_t* path;
    DWORD disp;
    bool ok;
    DWORD error;  // GetLastError after the call
    const char* content_after;  // of the host file, or null
  } cases[] = {
      {u"C:\\old.txt", CREATE_NEW, false, ERROR_FILE_EXISTS, "12345"},
      {u"C:\\OLD.TXT", OPEN_EXISTING, true, ERROR_SUCCESS, "12345"},
      {u"C:\\old.txt", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "12345"},
      {u"C:\\Old.txt", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {u"C:\\missing.txt", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {u"C:\\missing.txt", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {u"C:\\nodir\\new.txt", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND, nullptr},
      {u"C:\\new.txt", CREATE_NEW, true, ERROR_SUCCESS, ""},
  };
  for (const auto& c : cases) {
    HANDLE h = Open(c.path, GENERIC_WRITE, 0, c.disp);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok) << N(c.path) << " " << c.disp;
    EXPECT_EQ(GetLastError(), c.error) << N(c.path) << " " << c.disp;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  EXPECT_EQ(ReadHost("old.txt"), "");
  EXPECT_TRUE(HostExists("new.txt"));
  EXPECT_FALSE(HostExists("OLD.TXT"));  // no second file next to the stored one
  // A folder opens only with backup semantics.
  MakeDir("dir");
  EXPECT_EQ(Open(u"C:\\dir", 0, kAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE d = Open(u"C:\\dir", 0, kAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION bi;
  ASSERT_TRUE(GetFileInformationByHandle(d, &bi));
  EXPECT_TRUE(bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(d);
}

TEST_F(Win32Files, ShareModesAmongOwnHandles) {
  MakeFile("f.txt");
  struct Case {
    DWORD access1, share1, access2, share2;
    bool second_ok;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kAll, false},      // first refuses writers
      {GENERIC_WRITE, 0, GENERIC_READ, kAll, false},                    // exclusive
      {GENERIC_WRITE, 0, 0, kAll, true},                                // no data access: never refused
      {GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, kAll, true},
      {GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, 0, true},                // nor when it shares nothing
      {FILE_READ_ATTRIBUTES, 0, GENERIC_READ | GENERIC_WRITE, 0, true},  // and it refuses no one
      {FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, DELETE, 0, true},
      {GENERIC_READ, kAll, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_WRITE, kAll, GENERIC_READ, FILE_SHARE_READ, false},      // second refuses the writer
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, DELETE, kAll, false},
      {GENERIC_READ, kAll, DELETE, kAll, true},
  };
  for (const auto& c : cases) {
    HANDLE a = Open(u"C:\\f.txt", c.access1, c.share1);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = Open(u"C:\\F.TXT", c.access2, c.share2);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second_ok) << std::hex << c.access1 << " " << c.share1 << " / "
                                                      << c.access2 << " " << c.share2;
    if (b == INVALID_HANDLE_VALUE)
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    else
      CloseHandle(b);
    CloseHandle(a);
  }
  // Delete and rename need the delete share of every open handle.
  HANDLE a = Open(u"C:\\f.txt", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_FALSE(DeleteFileW(u"C:\\f.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(u"C:\\f.txt", u"C:\\g.txt", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(a);
  // An attributes-only open that shares nothing is not recorded: it blocks no delete.
  a = Open(u"C:\\f.txt", FILE_READ_ATTRIBUTES, 0);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(MoveFileExW(u"C:\\f.txt", u"C:\\g.txt", 0));
  CloseHandle(a);

  // C runtime streams share read and write, never delete: a file being written by one can be
  // neither renamed nor removed under it.
  FILE* fp = _wfopen(u"C:\\g.txt", u"ab");
  ASSERT_NE(fp, nullptr);
  HANDLE r = Open(u"C:\\g.txt", GENERIC_READ, kAll);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);
  CloseHandle(r);
  EXPECT_EQ(Open(u"C:\\g.txt", GENERIC_READ | DELETE, kAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(u"C:\\g.txt", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);  // refuses the writer
  EXPECT_NE(_wrename(u"C:\\g.txt", u"C:\\h.txt"), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_NE(_wremove(u"C:\\G.TXT"), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(DeleteFileW(u"C:\\g.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  FILE* second = _wfopen(u"C:\\g.txt", u"r");  // two streams share the file
  ASSERT_NE(second, nullptr);
  fclose(second);
  fclose(fp);
  EXPECT_EQ(_wrename(u"C:\\g.txt", u"C:\\h.txt"), 0);
  EXPECT_EQ(_wremove(u"C:\\h.txt"), 0);
}

// A handle closed while another thread is inside a call on it: the call finishes, and the
// file is closed (and its share record released) when that call lets go.
TEST_F(Win32Files, CloseWhileInUseClosesOnLastRelease) {
  MakeFile("busy.txt");
  HANDLE h = Open(u"C:\\busy.txt", GENERIC_READ, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto in_call = w32::LookupHandle(h);  // what a call on another thread holds
  ASSERT_TRUE(in_call);
  int fd = in_call->fd;
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_GE(fcntl(fd, F_GETFD), 0) << "closed under a running call";
  EXPECT_EQ(Open(u"C:\\busy.txt", GENERIC_READ, kAll), INVALID_HANDLE_VALUE);
  in_call.reset();
  HANDLE again = Open(u"C:\\busy.txt", GENERIC_READ | GENERIC_WRITE, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the share record outlived its handle";
  CloseHandle(again);

  // The same with a real call: a reader blocked on a pipe while its handle is closed.
  ASSERT_EQ(mkfifo(Host("pipe").c_str(), 0600), 0);
  HANDLE p = Open(u"C:\\pipe", GENERIC_READ, 0);
  ASSERT_NE(p, INVALID_HANDLE_VALUE);
  int pfd = w32::LookupHandle(p)->fd;
  int w = open(Host("pipe").c_str(), O_RDWR | O_CLOEXEC);  // never waits for a reader
  ASSERT_GE(w, 0);
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    auto hold = w32::LookupHandle(p);  // the reader is inside its call from here on
    entered = true;
    char buf[8];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(p, buf, 3, &n, nullptr) || GetLastError() == ERROR_INVALID_HANDLE);
  });
  while (!entered) std::this_thread::yield();
  EXPECT_TRUE(CloseHandle(p));
  EXPECT_EQ(write(w, "abc", 3), 3);
  reader.join();
  close(w);
  struct stat st;
  EXPECT_TRUE(fstat(pfd, &st) != 0 || !S_ISFIFO(st.st_mode)) << "descriptor leaked";
}

TEST_F(Win32Files, ShareModesAcrossProcesses) {
  MakeFile("locked.txt");
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE h = Open(u"C:\\locked.txt", GENERIC_WRITE, 0);
    char c = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    if (write(up[1], &c, 1) != 1) _exit(2);
    if (read(down[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(up[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(Open(u"C:\\LOCKED.txt", GENERIC_READ, kAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HANDLE meta = Open(u"C:\\locked.txt", 0, kAll);  // attributes only: allowed
  EXPECT_NE(meta, INVALID_HANDLE_VALUE);
  CloseHandle(meta);
  ASSERT_EQ(write(down[1], "x", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's locks went with it.
  HANDLE h = Open(u"C:\\locked.txt", GENERIC_READ, kAll);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(Win32Files, ReadWriteSeekAndTruncate) {
  HANDLE h = Open(u"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  EXPECT_TRUE(FlushFileBuffers(h));
  LARGE_INTEGER pos, got;
  pos.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(h, pos, &got, FILE_BEGIN));
  EXPECT_EQ(got.QuadPart, 5);
  ASSERT_TRUE(SetEndOfFile(h));
  pos.QuadPart = 0;
  SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  char buf[32] = {0};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "hello");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success with 0
  EXPECT_EQ(n, 0u);
  BY_HANDLE_FILE_INFORMATION bi;
  ASSERT_TRUE(GetFileInformationByHandle(h, &bi));
  EXPECT_EQ(bi.nFileSizeLow, 5u);
  EXPECT_EQ(bi.nFileSizeHigh, 0u);
  CloseHandle(h);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(ReadHost("data.bin"), "hello");

  HANDLE r = Open(u"C:\\data.bin", GENERIC_READ, kAll);
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(r);
}

TEST_F(Win32Files, WriteOnFullDiskGivesDiskFull) {
  ASSERT_EQ(symlink("/dev/full", Host("full").c_str()), 0);
  HANDLE h = Open(u"C:\\full", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 7;
  EXPECT_FALSE(WriteFile(h, "data", 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
}

// The full-disk setting: while the control file names the drive, handle writes and stream
// writes to its files fail as on a full volume and write nothing; other drives and the time
// after the file goes are not touched.
TEST_F(Win32Files, FullDiskSettingRefusesWritesOfItsDriveOnly) {
  const std::string other = root_ + "/f";
  mkdir(other.c_str(), 0755);
  setenv("WIN32_DRIVE_F", other.c_str(), 1);
  const std::string control = root_ + "/full";
  setenv("WIN32_FULL_DISK", control.c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("WIN32_FULL_DISK"); }
  } unset;
  HANDLE h = Open(u"C:\\data.bin", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE* fp = _wfopen(u"C:\\stream.txt", u"wb");
  ASSERT_NE(fp, nullptr);
  DWORD n = 7;
  ASSERT_TRUE(WriteFile(h, "ab", 2, &n, nullptr));  // no control file yet

  std::ofstream(control) << "C\n";
  EXPECT_FALSE(WriteFile(h, "cd", 2, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(n, 0u);
  OVERLAPPED ov{};
  ov.u.s.Offset = 10;
  EXPECT_FALSE(WriteFile(h, "cd", 2, &n, &ov));
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(ERROR_DISK_FULL));
  errno = 0;
  fwrite("xyz", 1, 3, fp);  // buffered: the flush meets the full drive
  EXPECT_NE(0, fflush(fp));
  EXPECT_EQ(errno, ENOSPC);
  fclose(fp);
  FILE* elsewhere = _wfopen(u"F:\\ok.txt", u"wb");
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_EQ(3u, fwrite("xyz", 1, 3, elsewhere));
  EXPECT_EQ(0, fclose(elsewhere));
  EXPECT_EQ("xyz", std::string(std::istreambuf_iterator<char>(std::ifstream(other + "/ok.txt").rdbuf()), {}));

  std::remove(control.c_str());
  EXPECT_TRUE(WriteFile(h, "ef", 2, &n, nullptr));
  EXPECT_EQ(2u, n);
  fp = _wfopen(u"C:\\stream.txt", u"wb");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(3u, fwrite("uvw", 1, 3, fp));
  EXPECT_EQ(0, fclose(fp));
  CloseHandle(h);
  EXPECT_EQ(ReadHost("data.bin"), "abef");
  EXPECT_EQ(ReadHost("stream.txt"), "uvw");
}

TEST_F(Win32Files, AttributesAreKeptOnTheHost) {
  MakeDir("d");
  MakeFile("d/f.txt");
  EXPECT_EQ(GetFileAttributesW(u"C:\\d\\f.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesW(u"C:\\d"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  const DWORD table[] = {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_TEMPORARY, FILE_ATTRIBUTE_OFFLINE,
                         FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE};
  for (DWORD a : table) {
    ASSERT_TRUE(SetFileAttributesW(u"C:\\D\\F.TXT", a));
    EXPECT_EQ(GetFileAttributesW(u"C:\\d\\f.txt"), a);
    ASSERT_TRUE(SetFileAttributesW(u"C:\\d", a));
    EXPECT_EQ(GetFileAttributesW(u"C:\\d"), a | FILE_ATTRIBUTE_DIRECTORY);
  }
  // What a later process reads is the host's extended attribute.
  char buf[16] = {0};
  ASSERT_GT(getxattr(Host("d/f.txt").c_str(), "user.w32.attrib", buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::stoul(buf), table[5]);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\d\\f.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(u"C:\\d\\f.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));

  // A host link is a reparse point, a folder one also a folder.
  ASSERT_EQ(symlink(Host("d").c_str(), Host("dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Host("d/f.txt").c_str(), Host("filelink").c_str()), 0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\dirlink"), static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\filelink"), static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
  // A file created with attributes keeps them.
  HANDLE h = Open(u"C:\\hidden.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(u"C:\\hidden.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
}

TEST_F(Win32Files, ReadOnlyRefusesDeleteAndWrite) {
  MakeDir("ro");
  MakeFile("ro/f.txt");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro\\f.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteFileW(u"C:\\ro\\f.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Open(u"C:\\ro\\f.txt", GENERIC_WRITE, kAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE r = Open(u"C:\\ro\\f.txt", GENERIC_READ, kAll);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);
  CloseHandle(r);
  // The C runtime's opens too, as root as well.
  for (const char16_t* mode : {u"w", u"a", u"r+", u"ab", u"w+b"}) {
    errno = 0;
    EXPECT_EQ(_wfopen(u"C:\\ro\\f.txt", mode), nullptr) << w32::Utf16ToUtf8(mode);
    EXPECT_EQ(errno, EACCES);
  }
  FILE* fp = _wfopen(u"C:\\ro\\f.txt", u"r");
  EXPECT_NE(fp, nullptr);
  if (fp) fclose(fp);
  EXPECT_NE(_wremove(u"C:\\ro\\f.txt"), 0);
  EXPECT_EQ(ReadHost("ro/f.txt"), "x");
  MakeFile("src.txt");
  EXPECT_FALSE(MoveFileExW(u"C:\\src.txt", u"C:\\ro\\f.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(HostExists("ro/f.txt"));
  // A host file without write permission looks read-only too.
  MakeFile("hostro.txt");
  chmod(Host("hostro.txt").c_str(), 0444);
  EXPECT_TRUE(GetFileAttributesW(u"C:\\hostro.txt") & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\hostro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(u"C:\\hostro.txt"));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro\\f.txt", 0));
  EXPECT_TRUE(DeleteFileW(u"C:\\ro\\f.txt"));
  MakeDir("d");
  EXPECT_FALSE(DeleteFileW(u"C:\\d"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A host file system without user extended attributes (ramfs): READONLY lives in the write
// bits, both ways; what cannot be kept is refused without changing anything.
TEST_F(Win32Files, ReadOnlyWithoutExtendedAttributes) {
  std::string mnt = root_ + "/ramfs";
  mkdir(mnt.c_str(), 0755);
  if (mount("none", mnt.c_str(), "ramfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount a ramfs here (" << strerror(errno) << ")";
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  setenv("WIN32_DRIVE_F", mnt.c_str(), 1);
  std::ofstream(mnt + "/f.txt") << "x";
  ASSERT_NE(setxattr((mnt + "/f.txt").c_str(), "user.w32.attrib", "1", 1, 0), 0) << "ramfs keeps xattrs now";
  ASSERT_TRUE(SetFileAttributesW(u"F:\\f.txt", FILE_ATTRIBUTE_READONLY)) << GetLastError();
  struct stat st;
  ASSERT_EQ(stat((mnt + "/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(GetFileAttributesW(u"F:\\f.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_FALSE(DeleteFileW(u"F:\\f.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Open(u"F:\\f.txt", GENERIC_WRITE, kAll), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(SetFileAttributesW(u"F:\\f.txt", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(GetFileAttributesW(u"F:\\f.txt") & FILE_ATTRIBUTE_READONLY);
  // Clearing reports the success it had.
  ASSERT_TRUE(SetFileAttributesW(u"F:\\f.txt", FILE_ATTRIBUTE_NORMAL)) << GetLastError();
  EXPECT_EQ(GetFileAttributesW(u"F:\\f.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  HANDLE w = Open(u"F:\\f.txt", GENERIC_WRITE, kAll);
  EXPECT_NE(w, INVALID_HANDLE_VALUE);
  CloseHandle(w);
  mkdir((mnt + "/d").c_str(), 0755);
  EXPECT_TRUE(SetFileAttributesW(u"F:\\d", FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(SetFileAttributesW(u"F:\\d", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(DeleteFileW(u"F:\\f.txt"));
}

TEST_F(Win32Files, MoveFileExRules) {
  MakeDir("dir");
  MakeFile("a.txt", "A");
  MakeFile("b.txt", "B");
  EXPECT_FALSE(MoveFileExW(u"C:\\a.txt", u"C:\\b.txt", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Replacing a file under another case keeps a single file.
  ASSERT_TRUE(MoveFileExW(u"\\\\?\\C:\\a.txt", u"C:\\B.TXT", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_FALSE(HostExists("a.txt"));
  EXPECT_FALSE(HostExists("b.txt"));
  EXPECT_EQ(ReadHost("B.TXT"), "A");
  // A folder is never replaced, nor does a folder replace a file.
  EXPECT_FALSE(MoveFileExW(u"C:\\B.TXT", u"C:\\dir", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(MoveFileExW(u"C:\\dir", u"C:\\B.TXT", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A case-only rename.
  ASSERT_TRUE(MoveFileExW(u"C:\\dir", u"C:\\Dir", MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(HostExists("Dir"));
  EXPECT_FALSE(HostExists("dir"));
  // Beyond the classic limit for an unprefixed target; fine in the long form.
  std::u16string far = u"C:\\" + std::u16string(270, u'x');
  EXPECT_FALSE(MoveFileExW(u"\\\\?\\C:\\B.TXT", far.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_FALSE(MoveFileExW(u"C:\\missing", u"C:\\y", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(MoveFileExW(u"C:\\B.TXT", u"C:\\nodir\\y", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Two drive letters are two volumes even when their host folders share one file system: a
// move between them needs MOVEFILE_COPY_ALLOWED. The long form of a letter is that letter.
TEST_F(Win32Files, MoveFileExBetweenDriveLetters) {
  const std::string d = root_ + "/d";
  mkdir(d.c_str(), 0755);
  setenv("WIN32_DRIVE_F", d.c_str(), 1);
  MakeFile("a.txt", "A");
  EXPECT_FALSE(MoveFileExW(u"C:\\a.txt", u"F:\\a.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  EXPECT_TRUE(HostExists("a.txt"));
  EXPECT_FALSE(std::filesystem::exists(d + "/a.txt"));
  ASSERT_TRUE(MoveFileExW(u"\\\\?\\C:\\a.txt", u"C:\\b.txt", 0)) << GetLastError();
  ASSERT_TRUE(MoveFileExW(u"C:\\b.txt", u"F:\\b.txt", MOVEFILE_COPY_ALLOWED)) << GetLastError();
  EXPECT_FALSE(HostExists("b.txt"));
  EXPECT_EQ(testsupport::ReadHostFile(d + "/b.txt"), "A");
  // An existing target across letters: replaced only when asked, never a read-only one.
  MakeFile("c.txt", "C");
  EXPECT_FALSE(MoveFileExW(u"C:\\c.txt", u"F:\\b.txt", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(MoveFileExW(u"C:\\c.txt", u"\\\\?\\f:\\b.txt", MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING))
      << GetLastError();
  EXPECT_EQ(testsupport::ReadHostFile(d + "/b.txt"), "C");
  EXPECT_FALSE(HostExists("c.txt"));
  ASSERT_TRUE(SetFileAttributesW(u"F:\\b.txt", FILE_ATTRIBUTE_READONLY));
  MakeFile("e.txt", "E");
  EXPECT_FALSE(MoveFileExW(u"C:\\e.txt", u"F:\\b.txt", MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(HostExists("e.txt"));
}

TEST_F(Win32Files, DirectoriesCreateAndRemove) {
  MakeFile("file");
  EXPECT_FALSE(CreateDirectoryW(u"C:\\FILE", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\a\\b", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\a", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\A\\b", nullptr));
  EXPECT_TRUE(HostExists("a/b"));
  MakeFile("a/b/inner");
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\a\\b"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\file"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  // A folder link goes, its target stays.
  ASSERT_EQ(symlink(Host("a/b").c_str(), Host("link").c_str()), 0);
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\link"));
  EXPECT_FALSE(HostExists("link"));
  EXPECT_TRUE(HostExists("a/b/inner"));
  unlink(Host("a/b/inner").c_str());
  EXPECT_TRUE(RemoveDirectoryW(u"\\\\?\\C:\\A\\B"));
  EXPECT_FALSE(HostExists("a/b"));
}

TEST_F(Win32Files, TimesAndStoredCasePaths) {
  MakeDir("Users/Public");
  MakeFile("Users/Public/Note.txt");
  HANDLE h = Open(u"\\\\?\\C:\\users\\public\\note.txt", FILE_WRITE_ATTRIBUTES, kAll, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME ft = w32::UInt64ToFileTime(1000000ULL * 10000000ULL + 116444736000000000ULL);
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat(Host("Users/Public/Note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000);
  // A status handle keeps telling about its file after the path has moved on.
  h = Open(u"C:\\Users\\Public\\Note.txt", 0, kAll);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(rename(Host("Users/Public/Note.txt").c_str(), Host("Users/Public/Moved.txt").c_str()), 0);
  BY_HANDLE_FILE_INFORMATION bi;
  ASSERT_TRUE(GetFileInformationByHandle(h, &bi));
  EXPECT_EQ(w32::FileTimeToUInt64(bi.ftLastWriteTime), w32::FileTimeToUInt64(ft));
  CloseHandle(h);
  ASSERT_EQ(rename(Host("Users/Public/Moved.txt").c_str(), Host("Users/Public/Note.txt").c_str()), 0);
  // Without FILE_WRITE_ATTRIBUTES the time cannot be set.
  h = Open(u"C:\\Users\\Public\\Note.txt", GENERIC_READ, kAll);
  EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);

  WCHAR buf[512];
  DWORD n = GetShortPathNameW(u"\\\\?\\c:\\users\\PUBLIC\\", buf, 512);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(N(buf), "\\\\?\\C:\\Users\\Public\\");
  n = GetLongPathNameW(u"c:\\USERS\\public\\NOTE.TXT", buf, 512);
  EXPECT_EQ(N(buf), "C:\\Users\\Public\\Note.txt");
  EXPECT_EQ(n, 24u);
  EXPECT_EQ(GetLongPathNameW(u"c:\\USERS\\public\\NOTE.TXT", buf, 5), 25u);  // room needed
  EXPECT_EQ(GetShortPathNameW(u"C:\\Users\\nobody", buf, 512), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32Files, CrtCallsResolveLikeTheRest) {
  MakeDir("Logs");
  MakeFile("Logs/App.log", "line\r\n");
  FILE* fp = _wfopen(u"C:\\logs\\app.LOG", u"r");
  ASSERT_NE(fp, nullptr);
  char line[16] = {0};
  ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
  EXPECT_STREQ(line, "line\n");
  fclose(fp);
  MakeFile("Logs/other.log");
  EXPECT_NE(_wrename(u"C:\\logs\\other.log", u"C:\\LOGS\\APP.LOG"), 0);  // exists under another case
  EXPECT_EQ(_wrename(u"C:\\logs\\other.log", u"C:\\LOGS\\new.log"), 0);
  EXPECT_TRUE(HostExists("Logs/new.log"));
  EXPECT_EQ(_wremove(u"c:\\logs\\NEW.log"), 0);
  EXPECT_FALSE(HostExists("Logs/new.log"));
}

TEST_F(Win32Files, DriveTypesAndVolumes) {
  setenv("WIN32_DRIVE_F", (root_ + "/home").c_str(), 1);
  struct Case {
    const char* type;
    const char16_t* root;
    UINT expected;
  } cases[] = {
      {nullptr, u"C:\\", DRIVE_FIXED},    {nullptr, u"c:", DRIVE_FIXED},         {"remote", u"F:\\", DRIVE_REMOTE},
      {"cdrom", u"F:\\", DRIVE_CDROM},    {"ramdisk", u"F:/", DRIVE_RAMDISK},    {nullptr, u"C:\\Users", DRIVE_NO_ROOT_DIR},
      {nullptr, u"Q:\\", DRIVE_NO_ROOT_DIR},
  };
  for (const auto& c : cases) {
    if (c.type)
      setenv("WIN32_DRIVE_F_TYPE", c.type, 1);
    else
      unsetenv("WIN32_DRIVE_F_TYPE");
    EXPECT_EQ(GetDriveTypeW(c.root), c.expected) << N(c.root) << " " << (c.type ? c.type : "");
  }
  WCHAR fs[261], vol[261];
  DWORD serial, maxlen, flags;
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", vol, 261, &serial, &maxlen, &flags, fs, 261));
  EXPECT_EQ(N(fs), "NTFS");
  EXPECT_EQ(maxlen, 255u);
  setenv("WIN32_DRIVE_F_FS", "FAT32", 1);
  ASSERT_TRUE(GetVolumeInformationW(u"F:\\", vol, 261, &serial, &maxlen, &flags, fs, 261));
  EXPECT_EQ(N(fs), "FAT32");
  EXPECT_FALSE(GetVolumeInformationW(u"Q:\\", vol, 261, &serial, &maxlen, &flags, fs, 261));
  EXPECT_FALSE(GetVolumeInformationW(u"C:", vol, 261, &serial, &maxlen, &flags, fs, 261));
  EXPECT_TRUE(GetLogicalDrives() & (1u << ('F' - 'A')));
}

TEST_F(Win32Files, ShellDeletionGoesToTheTrash) {
  MakeDir("s");
  MakeFile("s/Doc.txt", "one");
  ASSERT_EQ(ShellDelete(u"C:\\s\\doc.txt"), 0);
  EXPECT_FALSE(HostExists("s/Doc.txt"));
  std::string trash = home_ + "/.local/share/Trash";
  std::ifstream info(trash + "/info/Doc.txt.trashinfo");
  std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Trash Info]\nPath=" + Host("s/Doc.txt") + "\nDeletionDate="), std::string::npos);
  // The same name again takes a numbered place.
  MakeFile("s/Doc.txt", "two");
  ASSERT_EQ(ShellDelete(u"C:\\s\\doc.txt"), 0);
  std::ifstream second(trash + "/files/Doc.txt.2");
  EXPECT_TRUE(second.good());
  // Paths the shell cannot take.
  const std::u16string refused[] = {u"\\\\?\\C:\\s", u"C:\\s\\name.", u"C:\\" + std::u16string(300, u'y')};
  for (const auto& r : refused) EXPECT_EQ(ShellDelete(r), DE_UNKNOWN_ERROR) << N(r.c_str());
  EXPECT_EQ(ShellDelete(u"C:\\s\\none"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32Files, KnownFoldersAndComputerName) {
  WCHAR path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  std::string user = w32::UserName();
  EXPECT_EQ(N(path), "C:\\Users\\" + user + "\\AppData\\Local");
  EXPECT_TRUE(HostExists("Users/" + user + "/AppData/Local"));
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7777, nullptr, 0, path), E_INVALIDARG);
  // The profile's standard folders, which a default filter of the home folder keeps.
  const struct {
    int csidl;
    const char* rel;
  } standard[] = {{CSIDL_PROFILE, ""},
                  {CSIDL_PERSONAL, "\\Documents"},
                  {CSIDL_MYMUSIC, "\\Music"},
                  {CSIDL_MYVIDEO, "\\Videos"},
                  {CSIDL_MYPICTURES, "\\Pictures"}};
  for (const auto& f : standard) {
    ASSERT_EQ(SHGetFolderPathW(nullptr, f.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << f.csidl;
    EXPECT_EQ(N(path), "C:\\Users\\" + user + f.rel);
    std::string host_rel = std::string(f.rel);
    for (char& c : host_rel) c = c == '\\' ? '/' : c;
    EXPECT_TRUE(HostExists("Users/" + user + host_rel)) << f.rel;
  }

  setenv("WIN32_COMPUTERNAME", "PC1", 1);
  BYTE* buf = nullptr;
  ASSERT_EQ(NetWkstaGetInfo(nullptr, 100, &buf), static_cast<DWORD>(NERR_Success));
  auto* info = reinterpret_cast<WKSTA_INFO_100*>(buf);
  EXPECT_EQ(N(info->wki100_computername), "PC1");
  EXPECT_EQ(info->wki100_platform_id, static_cast<DWORD>(PLATFORM_ID_NT));
  NetApiBufferFree(buf);
  unsetenv("WIN32_COMPUTERNAME");
  ASSERT_EQ(NetWkstaGetInfo(nullptr, 100, &buf), static_cast<DWORD>(NERR_Success));
  std::string name = N(reinterpret_cast<WKSTA_INFO_100*>(buf)->wki100_computername);
  NetApiBufferFree(buf);
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find_first_of("abcdefghijklmnopqrstuvwxyz."), std::string::npos);
  EXPECT_EQ(NetWkstaGetInfo(nullptr, 101, &buf), static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

namespace {

DWORD FindAttributes(const std::u16string& pattern, const std::u16string& name, DWORD* tag) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  DWORD found = INVALID_FILE_ATTRIBUTES;
  do {
    if (name == fd.cFileName) {
      found = fd.dwFileAttributes;
      *tag = fd.dwReserved0;
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return found;
}

}  // namespace

TEST_F(Win32Files, AnotherVolumeBelowAFolderIsAMountPoint) {
  MakeDir("t/m");
  ScratchMount m;
  std::string why;
  if (!m.Mount(Host("t/m"), why)) GTEST_SKIP() << "cannot mount a scratch volume: " << why;
  MakeDir("t/m/inner");
  MakeFile("t/m/inner/f");
  MakeDir("t/plain");
  const DWORD kMount = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  EXPECT_EQ(GetFileAttributesW(u"C:\\t\\m") & kMount, kMount);
  EXPECT_EQ(GetFileAttributesW(u"\\\\?\\C:\\T\\M") & kMount, kMount);
  EXPECT_EQ(GetFileAttributesW(u"C:\\t\\plain") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(GetFileAttributesW(u"C:\\t\\m\\inner") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  WIN32_FILE_ATTRIBUTE_DATA ad;
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\t\\m", GetFileExInfoStandard, &ad));
  EXPECT_EQ(ad.dwFileAttributes & kMount, kMount);
  DWORD tag = 0;
  EXPECT_EQ(FindAttributes(u"C:\\t\\*", u"m", &tag) & kMount, kMount);
  EXPECT_EQ(tag, IO_REPARSE_TAG_MOUNT_POINT);
  tag = 0;
  EXPECT_EQ(FindAttributes(u"C:\\t\\m", u"m", &tag) & kMount, kMount);
  EXPECT_EQ(tag, IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(FindAttributes(u"C:\\t\\*", u"plain", &tag) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  // By handle: with a descriptor (read access) and without one (status only).
  for (DWORD access : {static_cast<DWORD>(GENERIC_READ), static_cast<DWORD>(0)}) {
    HANDLE h = Open(u"C:\\t\\m", access, kAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.dwFileAttributes & kMount, kMount) << access;
    CloseHandle(h);
  }
  // A drive whose folder is that volume sees its root as a plain folder.
  setenv("WIN32_DRIVE_F", Host("t/m").c_str(), 1);
  DWORD root = GetFileAttributesW(u"F:\\");
  EXPECT_EQ(root & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_NE(root & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(GetFileAttributesW(u"F:\\inner") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  // The shell never empties another volume.
  EXPECT_EQ(ShellDelete(u"C:\\t\\m", FOF_NOCONFIRMATION | FOF_SILENT), DE_UNKNOWN_ERROR);
  EXPECT_NE(ShellDelete(u"C:\\t", FOF_NOCONFIRMATION | FOF_SILENT), 0);
  EXPECT_TRUE(HostExists("t/m/inner/f"));
}

TEST_F(Win32Files, VolumeTrashMustBePrivateToTheUser) {
  MakeDir("vol");
  ScratchMount m;
  std::string why;
  if (!m.Mount(Host("vol"), why)) GTEST_SKIP() << "cannot mount a scratch volume: " << why;
  std::string trash = Host("vol/.Trash-" + std::to_string(getuid()));
  // Missing: made private, then used.
  MakeFile("vol/a");
  ASSERT_EQ(ShellDelete(u"C:\\vol\\a"), 0);
  struct stat st;
  ASSERT_EQ(lstat(trash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(HostExists("vol/.Trash-" + std::to_string(getuid()) + "/files/a"));
  std::filesystem::remove_all(trash);

  // Anything else there takes nothing: the item stays for the caller's direct removal.
  MakeDir("elsewhere");
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(symlink(Host("elsewhere").c_str(), trash.c_str()), 0); }},
      {"open to all", [&] {
         ASSERT_EQ(mkdir(trash.c_str(), 0700), 0);
         ASSERT_EQ(chmod(trash.c_str(), 0777), 0);
       }},
      {"another user's", [&] {
         ASSERT_EQ(mkdir(trash.c_str(), 0700), 0);
         ASSERT_EQ(chown(trash.c_str(), getuid() + 1, getgid()), 0);
       }},
      {"a file", [&] { MakeFile("vol/.Trash-" + std::to_string(getuid())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    MakeFile("vol/b");
    EXPECT_EQ(ShellDelete(u"C:\\vol\\b"), DE_UNKNOWN_ERROR);
    EXPECT_TRUE(HostExists("vol/b"));
    EXPECT_TRUE(std::filesystem::is_empty(Host("elsewhere")));
    std::error_code ec;
    std::filesystem::remove_all(trash, ec);
    std::filesystem::remove(trash, ec);
  }
}

TEST_F(Win32Files, CaseInsensitiveLookupFollowsEveryChange) {
  MakeDir("d");
  MakeFile("d/Old.txt");
  auto exists = [](const std::u16string& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; };
  // A miss lists the folder; what the layer itself changes next is seen at once.
  EXPECT_FALSE(exists(u"C:\\d\\NONE"));
  HANDLE h = Open(u"C:\\d\\New.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(exists(u"C:\\d\\NEW.TXT"));
  ASSERT_TRUE(MoveFileExW(u"C:\\d\\new.txt", u"C:\\d\\Moved.txt", 0));
  EXPECT_FALSE(exists(u"C:\\d\\NEW.TXT"));
  EXPECT_TRUE(exists(u"C:\\d\\MOVED.TXT"));
  ASSERT_TRUE(MoveFileExW(u"C:\\d\\moved.txt", u"C:\\d\\MOVED.txt", 0));  // case only
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(u"C:\\d\\moved.TXT", &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(N(fd.cFileName), "MOVED.txt");
  FindClose(f);
  ASSERT_TRUE(DeleteFileW(u"C:\\d\\moved.txt"));
  EXPECT_FALSE(exists(u"C:\\d\\Moved.TXT"));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\d\\Sub", nullptr));
  EXPECT_TRUE(exists(u"C:\\d\\SUB"));
  ASSERT_TRUE(RemoveDirectoryW(u"C:\\d\\sub"));
  EXPECT_FALSE(exists(u"C:\\d\\SUB"));
  EXPECT_TRUE(exists(u"C:\\d\\OLD.TXT"));
  // A change from outside the layer is seen at once too (the folder's change time moved, or
  // the listing is too recent to be trusted).
  MakeFile("d/Outside.txt");
  EXPECT_TRUE(exists(u"C:\\d\\OUTSIDE.TXT"));
  std::filesystem::rename(Host("d/Outside.txt"), Host("d/Renamed.txt"));
  EXPECT_FALSE(exists(u"C:\\d\\OUTSIDE.TXT"));
  EXPECT_TRUE(exists(u"C:\\d\\renamed.TXT"));
  // One made in the same clock tick as the layer's own change is seen once that tick is over.
  h = Open(u"C:\\d\\Mine.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  MakeFile("d/Theirs.txt");
  bool seen = false;
  for (int i = 0; i < 200000 && !seen; ++i) seen = exists(u"C:\\d\\THEIRS.TXT");
  EXPECT_TRUE(seen);
}

// The listings take what a rename left of its names without looking where that is certain;
// where it is not, they look: a rename onto a hard link of the same file leaves both names
// (the host does nothing), and each stays findable in another case.
TEST_F(Win32Files, ARenameOntoItsOwnHardLinkLeavesBothNamesFindable) {
  MakeDir("h1");
  MakeDir("h2");
  MakeFile("h1/Same.txt", "one");
  ASSERT_EQ(link(Host("h1/Same.txt").c_str(), Host("h2/Other.txt").c_str()), 0);
  // Both folders listed by a miss.
  EXPECT_EQ(GetFileAttributesW(u"C:\\h1\\NONE"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(u"C:\\h2\\NONE"), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(MoveFileExW(u"C:\\h1\\Same.txt", u"C:\\h2\\Other.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(HostExists("h1/Same.txt"));
  EXPECT_NE(GetFileAttributesW(u"C:\\h1\\SAME.TXT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(u"C:\\h2\\OTHER.TXT"), INVALID_FILE_ATTRIBUTES);
  // A plain move takes the name away from one folder and gives it to the other.
  MakeFile("h1/Moved.txt", "two");
  ASSERT_TRUE(MoveFileExW(u"C:\\h1\\moved.txt", u"C:\\h2\\Arrived.txt", 0));
  EXPECT_EQ(GetFileAttributesW(u"C:\\h1\\MOVED.TXT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(GetFileAttributesW(u"C:\\h2\\ARRIVED.TXT"), INVALID_FILE_ATTRIBUTES);
  // Moved over an existing other file: the source's name goes, the target's stays.
  MakeFile("h1/Over.txt", "three");
  ASSERT_TRUE(MoveFileExW(u"C:\\h1\\over.txt", u"C:\\h2\\ARRIVED.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetFileAttributesW(u"C:\\h1\\OVER.TXT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(u"C:\\h2\\arrived.TXT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ReadHost("h2/ARRIVED.txt"), "three");
}

// Two threads change the same name and tell the listing in the other order than they made the
// changes: one removes "x", the other makes it again and tells first. The removal's own
// knowledge ("x is gone") is out of date by the time it is told; the name stays findable.
TEST_F(Win32Files, AChangeToldAfterAnotherOfTheSameNameLeavesItFindable) {
  MakeDir("race");
  MakeFile("race/x");
  const std::string folder = Host("race");
  const std::string x = Host("race/x");
  EXPECT_EQ(GetFileAttributesW(u"C:\\race\\NONE"), INVALID_FILE_ATTRIBUTES);  // listed
  // Both changes within one tick of a coarse clock: the folder's change time does not move
  // between them, so both stamps hold.
  struct stat same_tick;
  ASSERT_EQ(stat(folder.c_str(), &same_tick), 0);
  w32::FolderStamp removal = w32::StampFolder(folder, &same_tick);
  ASSERT_EQ(unlink(x.c_str()), 0);
  w32::FolderStamp creation = w32::StampFolder(folder, &same_tick);
  ASSERT_TRUE(removal.held && creation.held);
  MakeFile("race/x");
  w32::NoteFolderChange(folder, "x", creation, w32::kNameAdded);
  w32::NoteFolderChange(folder, "x", removal, w32::kNameGone);
  EXPECT_NE(GetFileAttributesW(u"C:\\race\\X"), INVALID_FILE_ATTRIBUTES);
  // Told in the order made, each knows what it left.
  removal = w32::StampFolder(folder);
  ASSERT_EQ(unlink(x.c_str()), 0);
  w32::NoteFolderChange(folder, "x", removal, w32::kNameGone);
  EXPECT_EQ(GetFileAttributesW(u"C:\\race\\X"), INVALID_FILE_ATTRIBUTES);
  creation = w32::StampFolder(folder);
  MakeFile("race/x");
  w32::NoteFolderChange(folder, "x", creation, w32::kNameAdded);
  EXPECT_NE(GetFileAttributesW(u"C:\\race\\X"), INVALID_FILE_ATTRIBUTES);
}

// Whether a folder is a mount point is kept for the folder it was asked of: another folder at
// the path (a volume mounted on it, and the plain folder again once it is gone) is asked anew.
TEST_F(Win32Files, AMountPointIsToldAnewWhenAnotherFolderTakesItsPath) {
  MakeDir("t/m");
  const DWORD kMount = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  EXPECT_EQ(GetFileAttributesW(u"C:\\t\\m") & kMount, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  {
    ScratchMount m;
    std::string why;
    if (!m.Mount(Host("t/m"), why)) GTEST_SKIP() << "cannot mount a scratch volume: " << why;
    EXPECT_EQ(GetFileAttributesW(u"C:\\t\\m") & kMount, kMount);
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(u"C:\\t\\m", &fd);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes & kMount, kMount);
    FindClose(f);
  }
  EXPECT_EQ(GetFileAttributesW(u"C:\\t\\m") & kMount, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // A folder renamed away and another made at its path.
  std::filesystem::rename(Host("t/m"), Host("t/away"));
  MakeDir("t/m");
  EXPECT_EQ(GetFileAttributesW(u"C:\\t\\m") & kMount, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\t\\away") & kMount, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

// Files another process writes into a listed folder stay findable after the layer's own
// change in that folder: the listing had not seen them, so it must not look current.
TEST_F(Win32Files, OwnChangeAfterOutsideWritesKeepsThoseNamesFindable) {
  struct Case {
    const char* what;
    std::function<bool()> own_change;
  } cases[] = {
      {"delete", [] { return DeleteFileW(u"C:\\f\\b.txt") != 0; }},
      {"create", [] {
         HANDLE h = CreateFileW(u"C:\\f\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         CloseHandle(h);
         return true;
       }},
      {"rename", [] { return MoveFileExW(u"C:\\f\\b.txt", u"C:\\f\\b2.txt", 0) != 0; }},
      {"folder", [] { return CreateDirectoryW(u"C:\\f\\sub", nullptr) != 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(Host("f"), ec);
    MakeDir("f");
    MakeFile("f/tmp1");
    // The move looks up a missing name, which lists the folder.
    ASSERT_TRUE(MoveFileExW(u"C:\\f\\tmp1", u"C:\\f\\a.txt", 0));
    MakeFile("f/b.txt");
    MakeFile("f/c.txt");
    ASSERT_TRUE(c.own_change());
    EXPECT_NE(GetFileAttributesW(u"C:\\f\\C.TXT"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(DeleteFileW(u"C:\\f\\c.txt")) << GetLastError();
    EXPECT_FALSE(HostExists("f/c.txt"));
  }
}

TEST_F(Win32Files, LookupsStayRightWhileTwoThreadsFillAFolder) {
  MakeDir("busy");
  EXPECT_EQ(GetFileAttributesW(u"C:\\busy\\NONE"), INVALID_FILE_ATTRIBUTES);  // listed once
  const int kEach = 300;
  auto fill = [](char tag, int* failures) {
    for (int i = 0; i < kEach; ++i) {
      std::u16string name = u"C:\\busy\\" + W(std::string(1, tag) + "file" + std::to_string(i));
      HANDLE h = Open(name, GENERIC_WRITE, 0, CREATE_NEW);
      if (h == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "create " << N(name.c_str()) << ": " << GetLastError();
        ++*failures;
        continue;
      }
      CloseHandle(h);
      // The name just made, asked for in another case, is found at once.
      std::u16string upper = w32::FoldName(name);
      if (GetFileAttributesW(upper.c_str()) == INVALID_FILE_ATTRIBUTES) {
        ADD_FAILURE() << "find " << N(upper.c_str()) << ": " << GetLastError();
        ++*failures;
      }
    }
  };
  int fa = 0, fb = 0;
  std::thread a(fill, 'a', &fa), b(fill, 'b', &fb);
  a.join();
  b.join();
  EXPECT_EQ(fa, 0);
  EXPECT_EQ(fb, 0);
  for (char tag : {'A', 'B'})
    for (int i = 0; i < kEach; ++i)
      EXPECT_NE(GetFileAttributesW((u"C:\\BUSY\\" + W(std::string(1, tag) + "FILE" + std::to_string(i))).c_str()),
                INVALID_FILE_ATTRIBUTES)
          << tag << i;
}

namespace {

using Win32Overlapped = DriveTest;

OVERLAPPED AppendRecord(HANDLE event) {
  OVERLAPPED ov{};
  ov.u.s.Offset = 0xFFFFFFFFu;
  ov.u.s.OffsetHigh = 0xFFFFFFFFu;
  ov.hEvent = event;
  return ov;
}

// Appends land at the end in start order whatever the file pointer says, on one handle and
// on a second handle of the same file; each signals its event and reports through
// GetOverlappedResult.
TEST_F(Win32Overlapped, AppendRecordWritesAtEndInStartOrderAndSignals) {
  HANDLE h = Open(u"C:\\out.bin", GENERIC_READ | GENERIC_WRITE, kAll, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE h2 = Open(u"C:\\out.bin", GENERIC_WRITE, kAll, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h2, INVALID_HANDLE_VALUE);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Step {
    HANDLE handle;
    const char* data;
    LONG seek_to;  // the file pointer is moved here first; the append ignores it
  } steps[] = {{h, "abc", 0}, {h, "de", 1}, {h2, "fgh", 0}, {h, "", 2}, {h, "i", 0}};
  std::string expect;
  for (const auto& s : steps) {
    SetFilePointer(s.handle, s.seek_to, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ResetEvent(ev));
    OVERLAPPED ov = AppendRecord(ev);
    BOOL ok = WriteFile(s.handle, s.data, static_cast<DWORD>(strlen(s.data)), nullptr, &ov);
    ASSERT_TRUE(ok || GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING)) << s.data;
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << s.data;
    DWORD n = 99;
    ASSERT_TRUE(GetOverlappedResult(s.handle, &ov, &n, TRUE)) << s.data;
    EXPECT_EQ(n, strlen(s.data));
    expect += s.data;
    EXPECT_EQ(ReadHost("out.bin"), expect);
  }
  CloseHandle(ev);
  CloseHandle(h2);
  CloseHandle(h);
}

// A record with a real offset still writes there (and signals), an append on a read-only
// handle fails, and GetOverlappedResult reports the failure, also for a bad handle.
TEST_F(Win32Overlapped, OffsetRecordsAndFailures) {
  MakeFile("f.bin", "0123456789");
  HANDLE h = Open(u"C:\\f.bin", GENERIC_READ | GENERIC_WRITE, kAll, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.u.s.Offset = 2;
  ov.hEvent = ev;
  ASSERT_TRUE(WriteFile(h, "XY", 2, nullptr, &ov));
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(ReadHost("f.bin"), "01XY456789");

  ResetEvent(ev);
  OVERLAPPED rd{};
  rd.u.s.Offset = 8;
  rd.hEvent = ev;
  char buf[8];
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, nullptr, &rd));
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(h, &rd, &n, FALSE));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(h);

  HANDLE r = Open(u"C:\\f.bin", GENERIC_READ, kAll, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  OVERLAPPED ap = AppendRecord(nullptr);
  EXPECT_FALSE(WriteFile(r, "z", 1, nullptr, &ap));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(GetOverlappedResult(r, nullptr, &n, TRUE));
  EXPECT_FALSE(GetOverlappedResult(INVALID_HANDLE_VALUE, &ov, &n, TRUE));
  CloseHandle(r);
  CloseHandle(ev);
  EXPECT_EQ(ReadHost("f.bin"), "01XY456789");

  // A read at the end: the call fails with ERROR_HANDLE_EOF, and so does its result.
  HANDLE e = Open(u"C:\\f.bin", GENERIC_READ, kAll, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  OVERLAPPED past{};
  past.u.s.Offset = 100;
  EXPECT_FALSE(ReadFile(e, buf, sizeof buf, nullptr, &past));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_FALSE(GetOverlappedResult(e, &past, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(n, 0u);
  CloseHandle(e);
}

// Two threads appending to one file through handles of their own: every record lands whole.
TEST_F(Win32Overlapped, AppendsFromTwoThreadsNeverInterleave) {
  HANDLE first = Open(u"C:\\log.bin", GENERIC_WRITE, kAll, CREATE_ALWAYS, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  const int kEach = 300;
  const size_t kRecord = 4096;
  auto writer = [&](char tag) {
    HANDLE h = Open(u"C:\\log.bin", GENERIC_WRITE, kAll, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    std::string rec(kRecord, tag);
    for (int i = 0; i < kEach; ++i) {
      OVERLAPPED ov = AppendRecord(nullptr);
      EXPECT_TRUE(WriteFile(h, rec.data(), static_cast<DWORD>(rec.size()), nullptr, &ov));
    }
    CloseHandle(h);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::string all = ReadHost("log.bin");
  ASSERT_EQ(all.size(), 2 * kEach * kRecord);
  size_t count_a = 0;
  for (size_t at = 0; at < all.size(); at += kRecord) {
    ASSERT_EQ(all.compare(at, kRecord, std::string(kRecord, all[at])), 0) << "record at " << at;
    count_a += all[at] == 'a';
  }
  EXPECT_EQ(count_a, static_cast<size_t>(kEach));
}

}  // namespace

namespace {

mode_t HostMode(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// Files that carry a secret: the owner's only, on the open stream or by path; a READONLY file
// stays read-only; a path that cannot be reached fails.
TEST_F(Win32Files, RestrictToOwnerLeavesTheOwnerAlone) {
  FILE* fp = _wfopen(u"C:\\s.conf", u"w");
  ASSERT_NE(fp, nullptr);
  EXPECT_TRUE(w32::RestrictToOwner(fp));
  EXPECT_EQ(0600u, HostMode(Host("s.conf")));
  fclose(fp);

  MakeFile("p.conf");
  chmod(Host("p.conf").c_str(), 0664);
  EXPECT_TRUE(w32::RestrictToOwner(u"C:\\P.CONF"));  // looked up as every file call is
  EXPECT_EQ(0600u, HostMode(Host("p.conf")));

  MakeFile("ro.conf");
  chmod(Host("ro.conf").c_str(), 0444);
  EXPECT_TRUE(w32::RestrictToOwner(u"C:\\ro.conf"));
  EXPECT_EQ(0400u, HostMode(Host("ro.conf")));

  EXPECT_FALSE(w32::RestrictToOwner(u"C:\\missing.conf"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  w32::SetPathFailure(u"C:\\p.conf", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(w32::RestrictToOwner(u"C:\\p.conf"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  w32::SetPathFailure(u"C:\\p.conf", 0);
  EXPECT_FALSE(w32::RestrictToOwner(static_cast<FILE*>(nullptr)));
}

// The basic record gives the times at full resolution, in one look: a rewrite of the same
// size whose write time is put back to the old value still moves the change time, and the
// file index stays the item's while a replacement by rename brings another.
TEST_F(Win32Files, BasicInformationShowsARewriteThatKeepsItsWriteTime) {
  MakeFile("doc.bin", "first version");
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 1700000000;
  times[0].tv_nsec = times[1].tv_nsec = 123456700;
  ASSERT_EQ(0, utimensat(AT_FDCWD, Host("doc.bin").c_str(), times, 0));

  auto look = [&](FILE_BASIC_INFO& basic, BY_HANDLE_FILE_INFORMATION& bi) {
    HANDLE h = Open(u"C:\\doc.bin", 0, kAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
    ASSERT_TRUE(GetFileInformationByHandle(h, &bi));
    CloseHandle(h);
  };
  FILE_BASIC_INFO before, after, replaced;
  BY_HANDLE_FILE_INFORMATION bi_before, bi_after, bi_replaced;
  look(before, bi_before);
  const ULONGLONG expected = w32::kUnixEpochAsFileTime + 1700000000ULL * 10000000ULL + 1234567ULL;
  EXPECT_EQ(expected, static_cast<ULONGLONG>(before.LastWriteTime.QuadPart));
  EXPECT_EQ(expected, w32::FileTimeToUInt64(bi_before.ftLastWriteTime));
  EXPECT_NE(0, before.ChangeTime.QuadPart);

  // Same size, same write time: only the change time tells.
  MakeFile("doc.bin", "other version");
  ASSERT_EQ(0, utimensat(AT_FDCWD, Host("doc.bin").c_str(), times, 0));
  look(after, bi_after);
  EXPECT_EQ(before.LastWriteTime.QuadPart, after.LastWriteTime.QuadPart);
  EXPECT_NE(before.ChangeTime.QuadPart, after.ChangeTime.QuadPart);
  EXPECT_EQ(bi_before.nFileIndexLow, bi_after.nFileIndexLow);
  EXPECT_EQ(bi_before.nFileIndexHigh, bi_after.nFileIndexHigh);

  MakeFile("staged.bin", "third version");
  ASSERT_EQ(0, rename(Host("staged.bin").c_str(), Host("doc.bin").c_str()));
  look(replaced, bi_replaced);
  EXPECT_NE(bi_after.nFileIndexLow, bi_replaced.nFileIndexLow);
}

TEST_F(Win32Files, BasicInformationRefusesOtherClassesAndShortBuffers) {
  MakeFile("doc.bin");
  HANDLE h = Open(u"C:\\doc.bin", GENERIC_READ, kAll);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_BASIC_INFO basic;
  EXPECT_FALSE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic - 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetFileInformationByHandleEx(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(9), &basic, sizeof basic));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
  EXPECT_FALSE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
}
