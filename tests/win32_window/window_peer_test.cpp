// Windows of other processes: found by class and title, posted and sent to, and kept apart
// by the runtime folder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

#include "fake_window_process.h"
#include "host_files.h"
#include "win32.h"

namespace {

using testsupport::FakeWindowProcess;
using testsupport::TempDir;

// Gives each test its own temporary folder and points WIN32_RUNTIME_DIR into it before the test
// starts a peer, so the windows of one test are not found by another.
class PeerWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Only the path is set here. One test checks the mode the folder has once windows exist, and
    // another makes the folder itself, where mkdir would fail if it were already there.
    runtime_ = dir_.path() + "/run";
    setenv("WIN32_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  std::string Record(const std::string& name) const { return dir_.path() + "/" + name; }

  TempDir dir_{"peerwin"};
  std::string runtime_;
};

TEST_F(PeerWindows, FoundByClassAndTitleAndMadePrivate) {
  // a and b share a class while a and c share a title, so neither name alone picks out a.
  FakeWindowProcess a(FAKE_WINDOW_EXE, "CabinetWClass", "one", Record("a"), true);
  FakeWindowProcess b(FAKE_WINDOW_EXE, "CabinetWClass", "two", Record("b"), true);
  FakeWindowProcess c(FAKE_WINDOW_EXE, "OtherClass", "one", Record("c"), true);
  HWND ha = a.WaitFound(), hb = b.WaitFound(), hc = c.WaitFound();
  ASSERT_NE(nullptr, ha);
  ASSERT_NE(nullptr, hb);
  ASSERT_NE(nullptr, hc);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(ha, FindWindowW(u"cabinetwclass", u"one")) << "classes are named without regard to case";
  EXPECT_EQ(nullptr, FindWindowW(u"CabinetWClass", u"three"));

  // The enumeration gives each window of the class once, then null.
  std::vector<HWND> seen;
  // Each call goes on after the handle found last, and the null title matches any title. The order
  // of the two windows is not fixed, so the check below accepts both.
  for (HWND h = nullptr; (h = FindWindowExW(nullptr, h, u"CabinetWClass", nullptr));) seen.push_back(h);
  ASSERT_EQ(2u, seen.size());
  EXPECT_TRUE((seen[0] == ha && seen[1] == hb) || (seen[0] == hb && seen[1] == ha));

  struct stat st;
  ASSERT_EQ(0, stat(runtime_.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(PeerWindows, PostedAndSentMessagesArriveWithResult) {
  FakeWindowProcess a(FAKE_WINDOW_EXE, "CabinetWClass", "", Record("a"), true);
  HWND h = a.WaitFound();
  ASSERT_NE(nullptr, h);
  EXPECT_TRUE(PostMessageW(h, WM_ENDSESSION, 1, 1));
  // The send returns only after the peer's procedure has run. 7 is what fake_window answers to
  // WM_COMMAND, so the result has come back across the processes.
  EXPECT_EQ(7, SendMessageW(h, WM_COMMAND, 41504, 0));
  DWORD_PTR r = 0;
  // The negative lParam must keep its sign on the way: the peer prints it as "-3". r starts at 0,
  // so the 7 can only come from this call.
  EXPECT_TRUE(SendMessageTimeoutW(h, WM_COMMAND, 5, -3, SMTO_ABORTIFHUNG, 10000, &r));
  EXPECT_EQ(7u, r);
  // The send results do not show that the posted message has run, so wait until its line is there
  // too.
  auto lines = a.WaitLines(3);
  // Sent messages keep their order; a posted one may be taken before or after them, as a
  // window's thread takes sent messages ahead of its queue.
  std::vector<std::string> sent;
  for (const std::string& l : lines)
    if (l != "22 1 1") sent.push_back(l);
  EXPECT_EQ(3u, lines.size());
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), std::string("22 1 1")));
  EXPECT_EQ((std::vector<std::string>{"273 41504 0", "273 5 -3"}), sent);
}

TEST_F(PeerWindows, HungWindowTimesOutAndTheNextStillAnswers) {
  FakeWindowProcess hung(FAKE_WINDOW_EXE, "CabinetWClass", "hung", Record("h"), false);
  FakeWindowProcess ok(FAKE_WINDOW_EXE, "CabinetWClass", "ok", Record("o"), true);
  HWND hh = hung.WaitFound(), ho = ok.WaitFound();
  ASSERT_NE(nullptr, hh);
  ASSERT_NE(nullptr, ho);
  auto t0 = std::chrono::steady_clock::now();
  SetLastError(0);
  // This peer takes no messages, so the call has to use up its 300 ms and then fail. The last
  // error is cleared first so that ERROR_TIMEOUT must come from here.
  EXPECT_FALSE(SendMessageTimeoutW(hh, WM_COMMAND, 41504, 0, SMTO_ABORTIFHUNG, 300, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
  auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(spent, std::chrono::milliseconds(290));
  EXPECT_LT(spent, std::chrono::milliseconds(3000));
  EXPECT_TRUE(SendMessageTimeoutW(ho, WM_COMMAND, 41504, 0, SMTO_ABORTIFHUNG, 10000, nullptr));
  // No wait is needed: the peer closes its record before its procedure returns, and the send has
  // already returned.
  EXPECT_EQ((std::vector<std::string>{"273 41504 0"}), ok.Lines());
}

TEST_F(PeerWindows, EndedProcessIsNotSeen) {
  {
    FakeWindowProcess a(FAKE_WINDOW_EXE, "CabinetWClass", "gone", Record("a"), true);
    // Shows that the window could be found while its process ran; otherwise the null below would
    // prove nothing.
    ASSERT_NE(nullptr, a.WaitFound());
  }  // killed: its record stays behind
  EXPECT_EQ(nullptr, FindWindowW(u"CabinetWClass", u"gone"));
}

TEST_F(PeerWindows, FolderOfAnotherUserIsNotUsed) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  ASSERT_EQ(0, mkdir(runtime_.c_str(), 0777));
  // Must come before the peer starts. Root can write to the folder whoever owns it, so permissions
  // alone would not keep it empty.
  ASSERT_EQ(0, chown(runtime_.c_str(), 65534, 65534));
  FakeWindowProcess a(FAKE_WINDOW_EXE, "CabinetWClass", "x", Record("a"), true);
  // Give the peer time to register where it would: poll for its file, briefly.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  HWND h = nullptr;
  while (!h && std::chrono::steady_clock::now() < end) h = FindWindowW(u"CabinetWClass", u"x");
  EXPECT_EQ(nullptr, h);
  // Not finding the window is not enough: nothing may have been written into the other user's
  // folder either.
  EXPECT_TRUE(std::filesystem::is_empty(runtime_));
}

TEST(LocalWindows, SendMessageTimeoutToAnotherThreadOfThisProcess) {
  testsupport::TempDir dir("localwin");
  setenv("WIN32_RUNTIME_DIR", (dir.path() + "/run").c_str(), 1);
  static const char16_t kCls[] = u"LocalPeerClass";
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER) return static_cast<LRESULT>(w) + l;
    return DefWindowProcW(h, m, w, l);
  };
  wc.lpszClassName = kCls;
  ASSERT_NE(0, RegisterClassExW(&wc));
  std::atomic<HWND> made{nullptr};
  std::atomic<bool> take{false};
  std::thread t([&] {
    // Made on this thread, so only this thread can run its messages. Until take is set it merely
    // yields, which makes the window look hung to the sender.
    HWND h = CreateWindowExW(0, kCls, u"t", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    made = h;
    while (!take) std::this_thread::yield();
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    DestroyWindow(h);
  });
  while (!made) std::this_thread::yield();
  HWND h = made;
  EXPECT_EQ(h, FindWindowW(u"LocalPeerClass", u"t"));
  // Not taking messages yet: the time-out passes.
  EXPECT_FALSE(SendMessageTimeoutW(h, WM_USER, 2, 3, SMTO_ABORTIFHUNG, 50, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
  take = true;
  // Blocks until the thread reaches GetMessageW, which runs the sent message; the procedure adds
  // the parameters, 2 + 3 = 5.
  EXPECT_EQ(5, SendMessageW(h, WM_USER, 2, 3));
  PostMessageW(h, WM_QUIT, 0, 0);  // ends the thread's loop
  t.join();
}

}  // namespace
