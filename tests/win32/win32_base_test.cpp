/*
 * Checks the layer that gives Windows calls on a POSIX host, comparing what a Windows-style call
 * reports with what the host really holds. The drive tests map D: to a temporary folder through
 * the environment, then go both ways: files written by the host are reached through Windows paths,
 * and files written through those paths are read back raw. Failures are checked by return value
 * and usually by the thread's last error, which has to be read before another call replaces it.
 * The remaining tests need no drive: text conversion, error codes, sockets, the performance
 * counter and the text form of network addresses.
 */
#include "win32.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <pwd.h>

#include <filesystem>

#include "../win32_files/drive_fixture.h"
#include "host_files.h"
#include "w32_host.h"

namespace {

using testsupport::TempDir;

using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

// Lets the tables spell Windows paths in UTF-8 while the calls get UTF-16.
std::u16string W(const std::string& s) { return w32::Utf8ToUtf16(s); }

TEST(Win32Text, ConversionTable) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"h\xC3\xA9", u"h\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  // Both code pages must give the same results, so the "ANSI" one is UTF-8 here as well.
  for (UINT cp : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.utf8);
      WCHAR wbuf[64];
      // A source length of -1 means the text ends at its NUL, which is then converted and counted
      // too.
      int n = MultiByteToWideChar(cp, 0, c.utf8, -1, wbuf, 64);
      ASSERT_EQ(static_cast<int>(c.utf16.size()) + 1, n);  // the NUL counts
      EXPECT_EQ(c.utf16, std::u16string(wbuf));
      char buf[64];
      n = WideCharToMultiByte(cp, 0, c.utf16.c_str(), -1, buf, 64, nullptr, nullptr);
      ASSERT_EQ(static_cast<int>(strlen(c.utf8)) + 1, n);
      EXPECT_STREQ(c.utf8, buf);
    }
  }
}

TEST(Win32Text, BufferLimitsAndErrors) {
  WCHAR small[3];
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0));  // size query
  // Clears the last error, so that the code read below must come from the failing call.
  SetLastError(0);
  // Three units hold the letters but not the NUL, so the call fails instead of cutting the text.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 3));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, "abc", 3, small, 3));  // explicit length, no NUL

  // The byte 0xFF never occurs in UTF-8. With the strict flag it fails the call; without it, as
  // below, it becomes U+FFFD, which gives three units: the letter, the replacement and the NUL.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", -1, small, 3));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
  WCHAR out[8];
  ASSERT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, "a\xFF", -1, out, 8));
  EXPECT_EQ(0xFFFD, out[1]);

  // A high surrogate without its partner has no UTF-8 form, so the strict flag refuses it.
  const WCHAR lone[] = {u'a', 0xD800, 0};
  char nb[8];
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, nb, 8, nullptr, nullptr));
  // A code page other than the supported ones is a bad parameter, even for plain ASCII.
  EXPECT_EQ(0, MultiByteToWideChar(1252, 0, "a", -1, out, 8));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(Win32Error, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at a value other than 0, so the check shows that the new thread really read a clear
  // last error.
  DWORD other = 1;
  std::thread t([&] {
    other = GetLastError();
    SetLastError(ERROR_DISK_FULL);
  });
  // The join comes first, both to make reading the variable valid and to be sure the thread has
  // set its own error.
  t.join();
  EXPECT_EQ(0u, other);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

// The same errno can give two codes: ENOENT is "file not found" for a file and "path not found"
// when the flag says a folder was meant.
TEST(Win32Error, ErrnoMapping) {
  struct Case {
    int err;
    bool dir;
    DWORD code;
  } cases[] = {
      {ENOENT, false, ERROR_FILE_NOT_FOUND}, {ENOENT, true, ERROR_PATH_NOT_FOUND},
      {ENOTDIR, false, ERROR_PATH_NOT_FOUND}, {EACCES, false, ERROR_ACCESS_DENIED},
      {EPERM, false, ERROR_ACCESS_DENIED},   {EEXIST, false, ERROR_ALREADY_EXISTS},
      {ENOSPC, false, ERROR_DISK_FULL},      {ENAMETOOLONG, false, ERROR_FILENAME_EXCED_RANGE},
      {ENOTEMPTY, false, ERROR_DIR_NOT_EMPTY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, w32::ErrnoToWin32(c.err, c.dir)) << c.err;
  }
  // This form takes its input from errno; it returns the Windows code and also stores it as the
  // last error.
  errno = ENOSPC;
  EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), w32::SetLastErrorFromErrno());
  EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());
}

// Gives each test a D: drive of its own in a temporary folder. HOME points there as well and C:
// has no mapping of its own, so C:, which falls back to a folder below HOME, stays inside the
// sandbox too.
class Win32Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("WIN32_DRIVE_D", dir.path().c_str(), 1);
    setenv("HOME", dir.path().c_str(), 1);
    unsetenv("WIN32_DRIVE_C");
  }
  void TearDown() override { unsetenv("WIN32_DRIVE_D"); }
  TempDir dir;
};

TEST_F(Win32Drives, WindowsToHostTable) {
  struct Case {
    std::string win;
    std::string host;
  } cases[] = {
      {"D:\\a\\b.txt", dir.path() + "/a/b.txt"},
      {"d:/a/b.txt", dir.path() + "/a/b.txt"},
      {"\\\\?\\D:\\a\\\\b", dir.path() + "/a/b"},
      {"D:\\", dir.path()},
      {"D:", dir.path()},
      {"Z:\\etc\\hosts", "/etc/hosts"},
      {"C:\\x", dir.path() + "/.win32/c/x"},
      // The lookup of the file calls: ".." stops at the drive's folder, other case gives the
      // stored name.
      {"D:\\..\\..\\etc\\passwd", dir.path() + "/etc/passwd"},
      {"D:\\Sub\\..\\..\\x", dir.path() + "/x"},
      {"D:\\STORED\\NAME.TXT", dir.path() + "/Stored/name.txt"},
      {"d:\\stored\\new.txt", dir.path() + "/Stored/new.txt"},
      // Relative and rooted paths are on the current drive, here the sandbox D:.
      {"rel\\x", dir.path() + "/rel/x"},
      {"..\\..\\up", dir.path() + "/up"},
      {"\\x", dir.path() + "/x"},
  };
  // Case is matched against what is on disk, so the stored names must exist first. In the row for
  // new.txt only the folder takes its stored spelling; the missing file keeps the one given.
  mkdir((dir / "Stored").c_str(), 0755);
  WriteHostFile(dir / "Stored/name.txt", "x");
  // The relative and rooted rows depend on the process's current folder, so it is set to the
  // sandbox before the loop.
  CurrentFolder cwd(dir.path());
  ASSERT_TRUE(cwd.ok());
  for (const auto& c : cases) {
    std::string host;
    // The conversion succeeds for paths that do not exist, as most rows here do not; it names a
    // place and does not open it.
    ASSERT_TRUE(w32::WindowsToHost(W(c.win), host)) << c.win;
    EXPECT_EQ(c.host, host) << c.win;
  }
  // After the long prefix only a drive names a place (never the current drive's root).
  for (const char16_t* bad : {u"\\\\?\\\\x", u"\\\\?\\rel", u"\\\\?\\"}) {
    std::string host;
    EXPECT_FALSE(w32::WindowsToHost(bad, host)) << w32::Utf16ToUtf8(bad);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError()) << w32::Utf16ToUtf8(bad);
  }
  struct stat st;
  // The C:\x row above was that first use.
  EXPECT_EQ(0, stat((dir.path() + "/.win32/c").c_str(), &st)) << "C: is made on first use";
  std::string host;
  // A letter without a mapping fails, and so do network shares, in both the plain and the
  // long-prefix spelling.
  EXPECT_FALSE(w32::WindowsToHost(u"Q:\\x", host));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  EXPECT_FALSE(w32::WindowsToHost(u"\\\\server\\share\\x", host));
  EXPECT_FALSE(w32::WindowsToHost(u"\\\\?\\UNC\\server\\share", host));
}

TEST_F(Win32Drives, HostToWindowsPicksTheClosestDrive) {
  // The folder lies below both Z:, which is the host's root, and D:. The deeper mapping wins, and
  // Z: is left for paths outside it.
  EXPECT_EQ(u"D:\\a\\b", w32::HostToWindows(dir.path() + "/a/b"));
  EXPECT_EQ(u"D:\\", w32::HostToWindows(dir.path()));
  EXPECT_EQ(u"Z:\\usr\\lib", w32::HostToWindows("/usr/lib"));
  EXPECT_EQ(u"Z:\\", w32::HostToWindows("/"));
  std::string back;
  ASSERT_TRUE(w32::WindowsToHost(w32::HostToWindows(dir / "x y"), back));
  EXPECT_EQ(dir / "x y", back);
  auto drives = w32::MappedDrives();
  // Looks for D alone, since other letters may be mapped on the host.
  EXPECT_NE(drives.end(), std::find(drives.begin(), drives.end(), 'D'));
}

TEST_F(Win32Drives, HostToWindowsGivesPathsThatAreFoundAgain) {
  // Host names that Windows cannot hold as they stand, or would read otherwise.
  struct Case {
    std::string name;
    // A byte that is not UTF-8 becomes U+DC00 plus the byte (0xFF gives U+DCFF), and a character
    // that Windows reserves becomes U+F000 plus its code (0x5C gives U+F05C). Names ending in a
    // dot or space, and device names such as nul, keep their spelling but need the long prefix,
    // which stops Windows from reinterpreting them.
    std::u16string win;  // what HostToWindows gives for dir/name
  } cases[] = {
      {"plain.txt", u"D:\\plain.txt"},
      {"bad\xff.txt", u"D:\\bad\xDCFF.txt"},
      {"back\\slash", u"D:\\back\xF05Cslash"},
      {"a:b", u"D:\\a\xF03A" u"b"},
      {"dot.", u"\\\\?\\D:\\dot."},
      {"space ", u"\\\\?\\D:\\space "},
      {"nul", u"\\\\?\\D:\\nul"},
      {"Mixed", u"D:\\Mixed"},
  };
  mkdir((dir / "Mixed").c_str(), 0755);
  for (const auto& c : cases) {
    std::string host = dir / c.name;
    // "Mixed" already exists as a folder, so only the other names are written as files.
    if (c.name != "Mixed") WriteHostFile(host, "x");
    std::u16string win = w32::HostToWindows(host);
    EXPECT_EQ(c.win, win) << c.name;
    std::string back;
    ASSERT_TRUE(w32::WindowsToHost(win, back)) << c.name;
    // Together with the attribute check below, this shows that the converted path leads back to
    // the very same host name.
    EXPECT_EQ(host, back) << c.name;
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(win.c_str())) << c.name;
  }
  // Below a folder, and past the classic limit.
  std::string deep = dir / "Mixed";
  // Three names of 100 characters below D:\Mixed make 311 characters, more than the classic limit
  // of 260, so the long prefix is needed.
  for (int i = 0; i < 3; ++i) deep += "/" + std::string(100, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  // After the long prefix, "." and ".." are not resolved by Windows, and x does not exist, so the
  // added parts must not keep the folder from being found.
  std::u16string win = w32::HostToWindows(deep + "/./x/..");
  // A find result of 0 means the path begins with this text.
  EXPECT_EQ(0u, win.find(u"\\\\?\\D:\\Mixed\\aaa"));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(win.c_str()));
}

// For tests that move HOME themselves to see where C: goes; the old value is put back afterwards.
class Win32DriveC : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("WIN32_DRIVE_C"); }
  void TearDown() override { setenv("HOME", home_.c_str(), 1); }
  // Read when the fixture is constructed, before a test can change it. If HOME was not set, "/" is
  // what TearDown sets.
  std::string home_ = getenv("HOME") ? getenv("HOME") : "/";
  TempDir dir;
};

TEST_F(Win32DriveC, WithoutHomeTheUsersPasswordEntryNamesIt) {
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[16384];
  ASSERT_EQ(0, getpwuid_r(getuid(), &pw, buf, sizeof buf, &res));
  ASSERT_NE(nullptr, res);
  // Copied out, because the entry's strings live in the buffer above.
  std::string pw_home = res->pw_dir;
  // The real home folder stays untouched: a scratch file system covers it for this process.
  ScratchMount m;
  std::string why;
  // Mounting needs rights the test run may not have, so a refusal skips the test. The mount has to
  // come before the C: lookup, which creates folders in the home.
  if (!m.Mount(pw_home, why)) GTEST_SKIP() << "cannot cover the home folder: " << why;
  unsetenv("HOME");
  std::string c = w32::DriveHostFolder('C');
  // Avoids a double slash when the user's home is the root itself.
  EXPECT_EQ((pw_home == "/" ? "" : pw_home) + "/.win32/c", c);
  struct stat st;
  // Uses lstat so that a link to a folder would not pass for a folder.
  ASSERT_EQ(0, lstat(c.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The folder is made for its owner alone, with no access for group or others.
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"C:\\"));
}

TEST_F(Win32DriveC, AFolderOfAnotherUserIsRefused) {
  // Handing a folder to another user takes root, so other users skip this test.
  if (getuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  std::string other = dir / "other";
  mkdir(other.c_str(), 0755);
  std::filesystem::create_directories(other + "/.win32/c");
  ASSERT_EQ(0, chown((other + "/.win32/c").c_str(), 65534, 65534));
  setenv("HOME", other.c_str(), 1);
  // An empty string means the drive has no folder. File calls on it then fail with "path not
  // found", as they do for an unmapped letter.
  EXPECT_EQ("", w32::DriveHostFolder('C'));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"C:\\x"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  // Nor is a link, wherever it points.
  std::string linked = dir / "linked";
  std::filesystem::create_directories(linked + "/.win32");
  // The target belongs to the caller and is private, so being reached through a link is the one
  // reason left to refuse it.
  mkdir((dir / "target").c_str(), 0700);
  ASSERT_EQ(0, symlink((dir / "target").c_str(), (linked + "/.win32/c").c_str()));
  setenv("HOME", linked.c_str(), 1);
  EXPECT_EQ("", w32::DriveHostFolder('C'));
  // The user's own folder is taken.
  std::string own = dir / "own";
  mkdir(own.c_str(), 0755);
  // HOME is changed for the third time and the answer follows, so the lookup cannot rely on an
  // earlier result.
  setenv("HOME", own.c_str(), 1);
  EXPECT_EQ(own + "/.win32/c", w32::DriveHostFolder('C'));
}

TEST_F(Win32Drives, TextModeTranslatesLineEnds) {
  std::u16string path = u"D:\\t.txt";
  FILE* fp = _wfopen(path.c_str(), u"w");
  ASSERT_NE(nullptr, fp);
  fputs("a\nb\n", fp);
  fclose(fp);
  // Reading through the host shows the bytes on disk, where each line end became CR LF.
  EXPECT_EQ("a\r\nb\r\n", ReadHostFile(dir / "t.txt"));

  // Covers the pair and its near misses: CR LF is read as LF, while a lone CR and an LF followed
  // by CR stay as they are.
  WriteHostFile(dir / "r.txt", "x\r\ny\rz\n\r");
  fp = _wfopen(u"D:\\r.txt", u"r");
  ASSERT_NE(nullptr, fp);
  char buf[64];
  std::string got;
  while (fgets(buf, sizeof buf, fp)) got += buf;
  fclose(fp);
  EXPECT_EQ("x\ny\rz\n\r", got);

  // Appending translates the new line and leaves the CR LF pairs already there alone, without
  // doubling their CR.
  fp = _wfopen(u"D:\\t.txt", u"a");
  ASSERT_NE(nullptr, fp);
  fputs("c\n", fp);
  fclose(fp);
  EXPECT_EQ("a\r\nb\r\nc\r\n", ReadHostFile(dir / "t.txt"));
}

TEST_F(Win32Drives, BinaryModeKeepsBytes) {
  FILE* fp = _wfopen(u"D:\\b.bin", u"wb");
  ASSERT_NE(nullptr, fp);
  fwrite("a\nb\r\n", 1, 5, fp);
  fclose(fp);
  EXPECT_EQ("a\nb\r\n", ReadHostFile(dir / "b.bin"));
  fp = _wfopen(u"D:\\b.bin", u"rb");
  ASSERT_NE(nullptr, fp);
  char buf[8] = {};
  // Asks for more than the file holds; exactly five bytes show that the CR was neither added nor
  // dropped.
  EXPECT_EQ(5u, fread(buf, 1, 8, fp));
  EXPECT_EQ(std::string("a\nb\r\n"), std::string(buf, 5));
  fclose(fp);
  EXPECT_EQ(nullptr, _wfopen(u"D:\\missing", u"r"));
  // Checked right after the failed open, before another call can change errno.
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, _wfopen(u"D:\\", u"r"));  // a folder does not open as a file
}

// The host's own rename would silently replace the target, while Windows callers expect a failure
// and both files intact.
TEST_F(Win32Drives, RenameNeverReplaces) {
  WriteHostFile(dir / "a", "A");
  WriteHostFile(dir / "b", "B");
  EXPECT_NE(0, _wrename(u"D:\\a", u"D:\\b"));
  EXPECT_EQ("B", ReadHostFile(dir / "b"));
  EXPECT_NE(0, _wrename(u"D:\\missing", u"D:\\c"));
  // Succeeds only because the refused rename above left the source in place.
  EXPECT_EQ(0, _wrename(u"D:\\a", u"D:\\c"));
  EXPECT_EQ("A", ReadHostFile(dir / "c"));
  EXPECT_EQ(0, _wremove(u"D:\\c"));
  EXPECT_NE(0, _wremove(u"D:\\c"));
  mkdir((dir / "sub").c_str(), 0755);
  EXPECT_NE(0, _wremove(u"D:\\sub"));  // only files
}

// A program the tray starts (through QProcess, which passes on every inheritable
// descriptor) must not get its files: only one made inheritable on purpose goes to a child.
TEST_F(Win32Drives, FileHandlesAreCloseOnExecUntilMadeInheritable) {
  // The order matters: "a" creates the file, so "r+", which needs an existing one, can open it.
  // The N in "aN" is the Windows way to ask for a file that children do not inherit.
  for (const char16_t* mode : {u"a", u"w", u"r+", u"rb", u"aN"}) {
    SCOPED_TRACE(std::string(mode, mode + std::char_traits<char16_t>::length(mode)));
    FILE* fp = _wfopen(u"D:\\log.txt", mode);
    ASSERT_NE(nullptr, fp);
    int fd = _fileno(fp);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // Starts with the inherit bit set, so a call that leaves the value untouched fails the check
    // below.
    DWORD flags = 1;
    EXPECT_TRUE(GetHandleInformation(h, &flags));
    EXPECT_EQ(0u, flags & HANDLE_FLAG_INHERIT);
    // The second argument selects the bit to change and the third gives its new value, so passing
    // 0 there clears it again below. The descriptor's close-on-exec flag must be the opposite of
    // it each time.
    EXPECT_TRUE(SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // Closes the descriptor too, so the handle taken from it is not closed separately.
    fclose(fp);
  }
  // A value that was never handed out as a handle must be refused with an error, not passed on.
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x12345)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// The same for sockets made through the layer, listening and accepted.
TEST(Win32Sockets, SocketsAreCloseOnExec) {
  SOCKET l = w32::Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(INVALID_SOCKET, l);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the system picks a free one; getsockname below writes it into the same
  // record for the two connects.
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(l, 1));
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr*>(&a), &len));
  SOCKET c = w32::Socket(AF_INET, SOCK_STREAM, 0);
  // The connection completes in the listen queue before anyone accepts it, so a single thread can
  // play both sides.
  ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
  SOCKET blocking = w32::Accept(l);
  SOCKET c2 = w32::Socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(c2, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // The second argument asks for a socket that does not block; close-on-exec has to be set in both
  // forms.
  SOCKET nonblocking = w32::Accept(l, true);
  for (SOCKET s : {l, c, c2, blocking, nonblocking}) {
    ASSERT_NE(INVALID_SOCKET, s);
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC) << s;
  }
  EXPECT_FALSE(fcntl(blocking, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(nonblocking, F_GETFL) & O_NONBLOCK);
  for (SOCKET s : {l, c, c2, blocking, nonblocking}) closesocket(s);
}

TEST(Win32Misc, CounterAndProcess) {
  LARGE_INTEGER a, b, f;
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // Two readings may fall on the same tick, so equal values are allowed; the counter must just not
  // run backwards.
  EXPECT_LE(a.QuadPart, b.QuadPart);
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_GT(f.QuadPart, 0);
  EXPECT_EQ(static_cast<DWORD>(getpid()), GetCurrentProcessId());
  Sleep(0);
}

// Builds an address with its port in network byte order. Port 0 stands for "no port" in the text
// tests.
sockaddr_in V4(const char* ip, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The scope number is stored as given, unlike the port, which is swapped to network byte order.
sockaddr_in6 V6(const char* ip, uint16_t port, uint32_t scope) {
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  return a;
}

// Returns either the text or a line with the error code and the needed length, so a test can
// compare both outcomes as strings. The type parameter makes sizeof give the right record size for
// each family. The buffer argument is just the length claimed to the call; the array behind it is
// larger.
template <typename A>
std::string AddressText(A a, DWORD buffer = 64) {
  WCHAR text[128];
  // Goes in as the room available and comes back as the length used or needed.
  DWORD len = buffer;
  if (WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&a), sizeof(a), nullptr, text, &len) != 0)
    return "error " + std::to_string(WSAGetLastError()) + " need " + std::to_string(len);
  std::string s = w32::Utf16ToUtf8(text);
  EXPECT_EQ(s.size() + 1, len) << s;  // the NUL counts
  return s;
}

// A port is written when it is not 0, and an IPv6 address then gets brackets to keep its colons
// apart from the port's. A scope other than 0 follows a percent sign, inside the brackets.
TEST(Win32Winsock, AddressToStringAsWindowsWritesIt) {
  EXPECT_EQ("192.168.1.5", AddressText(V4("192.168.1.5", 0)));
  EXPECT_EQ("192.168.1.5:6690", AddressText(V4("192.168.1.5", 6690)));
  EXPECT_EQ("0.0.0.0", AddressText(V4("0.0.0.0", 0)));
  EXPECT_EQ("255.255.255.255:65535", AddressText(V4("255.255.255.255", 65535)));
  EXPECT_EQ("fe80::1", AddressText(V6("fe80::1", 0, 0)));
  EXPECT_EQ("fe80::1%3", AddressText(V6("fe80::1", 0, 3)));
  EXPECT_EQ("[fd00::5]:8000", AddressText(V6("fd00::5", 8000, 0)));
  EXPECT_EQ("[fe80::1%12]:443", AddressText(V6("fe80::1", 443, 12)));
  EXPECT_EQ("::1", AddressText(V6("::1", 0, 0)));
  EXPECT_EQ("::ffff:10.0.0.1", AddressText(V6("::ffff:10.0.0.1", 0, 0)));
}

TEST(Win32Winsock, AddressToStringErrors) {
  // A buffer one short: WSAEFAULT and the length that is needed, NUL included.
  EXPECT_EQ("error " + std::to_string(WSAEFAULT) + " need 12", AddressText(V4("192.168.1.5", 0), 11));
  // Eleven characters and the NUL fit exactly.
  EXPECT_EQ("192.168.1.5", AddressText(V4("192.168.1.5", 0), 12));
  sockaddr_in a = V4("10.0.0.1", 1);
  DWORD len = 0;
  // With no buffer and a length of 0 the call fails but still reports the size needed: ten
  // characters and the NUL.
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&a), sizeof(a), nullptr, nullptr, &len));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(11u, len);  // "10.0.0.1:1"
  WCHAR text[64];
  // Set again because the size query above left 11 in it.
  len = 64;
  // A length shorter than the family's record, no length, another family.
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&a), sizeof(a) - 1, nullptr, text, &len));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  sockaddr_in6 b = V6("::1", 0, 0);
  // The length of an IPv4 record is too short for an IPv6 one, so the check must go by the family
  // stored in the address.
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&b), sizeof(sockaddr_in), nullptr, text, &len));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&a), sizeof(a), nullptr, text, nullptr));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringW(nullptr, sizeof(a), nullptr, text, &len));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  sockaddr_in c = a;
  // The record's size is right and only the family is unknown, which gives WSAEINVAL instead of
  // the WSAEFAULT used for bad lengths and pointers.
  c.sin_family = AF_UNIX;
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&c), sizeof(c), nullptr, text, &len));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

}  // namespace
