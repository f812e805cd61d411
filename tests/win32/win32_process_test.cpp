// The process calls: a handle stays on its one process, an id that would reach a process
// group or every process is refused before any signal, and the image path is the host's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
