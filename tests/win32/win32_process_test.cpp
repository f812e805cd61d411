// The process calls: a handle stays on its one process, an id that would reach a process
// group or every process is refused before any signal, and the image path is the host's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host_files.h"
#include "named_process.h"
#include "win32.h"

namespace {

// A child that sleeps until it is killed; reaped by the destructor.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    pid = fork();
    if (pid == 0) {
      execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Sleeper() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool Alive() const { return pid > 0 && kill(pid, 0) == 0 && !Reaped(); }
  bool Reaped() const {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
  }
};

std::u16string ImageOf(HANDLE h) {
  WCHAR buf[1024];
  DWORD size = 1024;
  if (!QueryFullProcessImageNameW(h, 0, buf, &size)) return u"";
  return std::u16string(buf, size);
}

long PidMax() {
  long v = 0;
  FILE* f = fopen("/proc/sys/kernel/pid_max", "r");
  if (f) {
    if (fscanf(f, "%ld", &v) != 1) v = 0;
    fclose(f);
  }
  return v;
}

}  // namespace

TEST(Win32Process, IdsThatNameNoSingleProcessAreRefusedWithoutASignal) {
  // A signal to our group or to every process would end this test and the child.
  Sleeper child;
  ASSERT_GT(child.pid, 0);
  const long pid_max = PidMax();
  ASSERT_GT(pid_max, 0);
  struct Case {
    DWORD pid;
    const char* what;
  } cases[] = {{0, "zero"},
               {0xFFFFFFFFu, "minus one"},
               {static_cast<DWORD>(pid_max), "at the host's range"},
               {static_cast<DWORD>(pid_max) + 10, "above the host's range"},
               {0x80000000u, "negative as pid_t"}};
  for (const Case& c : cases) {
    SetLastError(0);
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, c.pid);
    EXPECT_EQ(h, nullptr) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
    EXPECT_FALSE(TerminateProcess(h, 0)) << c.what;
  }
  EXPECT_TRUE(child.Alive());
}

TEST(Win32Process, ImageIsTheHostProgramInWindowsForm) {
  Sleeper child;
  ASSERT_GT(child.pid, 0);
  HANDLE h = nullptr;
  // The child's exec may not have happened yet: wait until its image is sleep's.
  std::u16string image;
  for (int i = 0; i < 500; ++i) {
    if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid));
    image = h ? ImageOf(h) : u"";
    if (image.size() >= 6 && image.substr(image.size() - 6) == u"\\sleep") break;
    usleep(2000);
  }
  ASSERT_NE(h, nullptr);
  char real[4096] = {0};
  ASSERT_GT(readlink(("/proc/" + std::to_string(child.pid) + "/exe").c_str(), real, sizeof(real) - 1), 0);
  EXPECT_EQ(image, w32::HostToWindows(real));
  EXPECT_EQ(image.substr(0, 3), u"Z:\\");

  WCHAR small[4];
  DWORD size = 4;
  EXPECT_FALSE(QueryFullProcessImageNameW(h, 0, small, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, image.size() + 1);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Win32Process, TerminateEndsThatProcessOnly) {
  Sleeper target, other;
  ASSERT_GT(target.pid, 0);
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(target.pid));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(TerminateProcess(h, 0));
  int status = 0;
  ASSERT_EQ(waitpid(target.pid, &status, 0), target.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  target.pid = -1;
  // Ended and reaped: the handle reaches nothing, even if the id comes back.
  EXPECT_FALSE(TerminateProcess(h, 0));
  EXPECT_TRUE(other.Alive());
  CloseHandle(h);
}

TEST(Win32Process, NoProcessAndWrongHandles) {
  Sleeper gone;
  const pid_t pid = gone.pid;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  gone.pid = -1;
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  WCHAR buf[16];
  DWORD size = 16;
  EXPECT_FALSE(QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(12345), 0, buf, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(TerminateProcess(nullptr, 0));
}

TEST(Win32Process, ErrorModeIsKept) {
  const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS);
  EXPECT_EQ(SetErrorMode(before), static_cast<UINT>(SEM_FAILCRITICALERRORS));
}

namespace {

using NamedSleeper = testsupport::NamedProcess;

struct Listed {
  DWORD pid, ppid;
  std::string exe;
};

std::vector<Listed> Snapshot() {
  std::vector<Listed> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    out.push_back({e.th32ProcessID, e.th32ParentProcessID, w32::Utf16ToUtf8(e.szExeFile)});
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
  CloseHandle(snap);
  return out;
}

// The user SID of a process through its token, read as a caller sizes it: a query first.
std::string SidOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return "";
  DWORD need = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &need));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  std::vector<BYTE> buf(need);
  std::string sid;
  if (GetTokenInformation(token, TokenUser, buf.data(), need, &need)) {
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    const BYTE* s = static_cast<const BYTE*>(user->User.Sid);
    sid.assign(reinterpret_cast<const char*>(s), 8 + 4 * s[1]);
  }
  CloseHandle(token);
  return sid;
}

class Win32ProcessList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    chmod(temp_.path().c_str(), 0755);
    setenv("WIN32_PROCESS_SCOPE", "descendants", 1);
  }
  testsupport::TempDir temp_{"proclist"};
};

}  // namespace

// Only this process's descendants, each by its executable's file name.
TEST_F(Win32ProcessList, TheSnapshotListsDescendantsByExecutableName) {
  NamedSleeper a(temp_.path(), "explorer.exe"), b(temp_.path(), "explorer2.exe");
  ASSERT_GT(a.pid(), 0);
  ASSERT_GT(b.pid(), 0);
  std::vector<Listed> seen;
  // The named children, and nothing else of the host.
  testsupport::PollFor([&] {
    seen = Snapshot();
    int named = 0;
    for (const Listed& l : seen) named += (l.exe == "explorer.exe" || l.exe == "explorer2.exe");
    return named == 2;
  });
  ASSERT_EQ(2u, seen.size());
  for (const Listed& l : seen) {
    EXPECT_EQ(static_cast<DWORD>(getpid()), l.ppid);
    EXPECT_EQ(l.pid == static_cast<DWORD>(a.pid()) ? "explorer.exe" : "explorer2.exe", l.exe);
  }
  // An entry without its size set is refused.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e;
  e.dwSize = 0;
  EXPECT_FALSE(Process32FirstW(snap, &e));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LENGTH), GetLastError());
  CloseHandle(snap);
}

TEST_F(Win32ProcessList, TokensGiveOneSidPerUser) {
  NamedSleeper child(temp_.path(), "explorer.exe");
  ASSERT_GT(child.pid(), 0);
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(nullptr, h);
  const std::string own = SidOf(GetCurrentProcess()), theirs = SidOf(h);
  ASSERT_EQ(16u, own.size());
  EXPECT_TRUE(EqualSid(const_cast<char*>(own.data()), const_cast<char*>(theirs.data())));
  // The pseudo handle is this process for the other calls too.
  EXPECT_FALSE(ImageOf(GetCurrentProcess()).empty());
  BOOL wow = FALSE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
  EXPECT_TRUE(wow);
  setenv("WIN32_WOW64", "0", 1);
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
  EXPECT_FALSE(wow);
  unsetenv("WIN32_WOW64");
  CloseHandle(h);

  if (getuid() != 0) GTEST_SKIP() << "another user's process needs root";
  NamedSleeper other(temp_.path(), "explorer.exe", 65534);
  ASSERT_GT(other.pid(), 0);
  std::string nobody;
  // The child takes the other user before its exec, which NamedProcess waited for.
  HANDLE o = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(other.pid()));
  ASSERT_NE(nullptr, o);
  nobody = SidOf(o);
  CloseHandle(o);
  ASSERT_EQ(16u, nobody.size());
  EXPECT_FALSE(EqualSid(const_cast<char*>(own.data()), const_cast<char*>(nobody.data())));
}
