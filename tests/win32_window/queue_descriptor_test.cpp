// The thread's queue as a descriptor, and PeekMessageW: how a thread that runs another event
// loop takes its windows' messages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_window_process.h"
#include "host_files.h"
#include "win32.h"

namespace {

std::vector<UINT> g_ran;

LRESULT CALLBACK QueueProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_USER + 1) {
    g_ran.push_back(msg);
    return 41;
  }
  return DefWindowProcW(h, msg, w, l);
}

bool Readable(int fd) {
  struct pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Waits (10 s at most) until the descriptor is readable.
bool WaitReadable(int fd) {
  struct pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 10000) == 1 && (p.revents & POLLIN);
}

class QueueDescriptor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    setenv("WIN32_RUNTIME_DIR", (dir_.path() + "/run").c_str(), 1);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = QueueProc;
    wc.lpszClassName = u"QueueClass";
    RegisterClassExW(&wc);
    hwnd_ = CreateWindowExW(0, u"QueueClass", u"queue", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hwnd_);
    g_ran.clear();
  }
  void TearDown() override {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  testsupport::TempDir dir_{"queuefd"};
  HWND hwnd_ = nullptr;
};

TEST_F(QueueDescriptor, ReadableWhilePostedMessagesWait) {
  const int fd = w32::MessageQueueDescriptor();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd, w32::MessageQueueDescriptor()) << "one descriptor per thread";
  MSG m{};
  EXPECT_FALSE(Readable(fd));
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

  std::thread([&] {
    EXPECT_TRUE(PostMessageW(hwnd_, WM_ENDSESSION, 1, 1));
    EXPECT_TRUE(PostMessageW(hwnd_, WM_USER, 2, 3));
  }).join();
  ASSERT_TRUE(Readable(fd));
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(static_cast<UINT>(WM_ENDSESSION), m.message);
  EXPECT_TRUE(Readable(fd)) << "a message left queued keeps it readable";
  ASSERT_TRUE(PeekMessageW(&m, hwnd_, 0, 0, PM_REMOVE));
  EXPECT_EQ(hwnd_, m.hwnd);
  EXPECT_EQ(static_cast<UINT>(WM_ENDSESSION), m.message);
  EXPECT_EQ(1u, m.wParam);
  EXPECT_EQ(1, m.lParam);
  EXPECT_TRUE(Readable(fd));
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_REMOVE));
  EXPECT_EQ(2u, m.wParam);
  EXPECT_EQ(3, m.lParam);
  EXPECT_FALSE(Readable(fd)) << "quiet once the queue is empty";
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

  // A message the filter does not want stays, and so does the signal.
  PostMessageW(hwnd_, WM_USER, 0, 0);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_COMMAND, WM_COMMAND, PM_REMOVE));
  EXPECT_TRUE(Readable(fd));
  EXPECT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(Readable(fd));

  // WM_QUIT, and the messages a destroyed window leaves.
  PostQuitMessage(3);
  EXPECT_TRUE(Readable(fd));
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(static_cast<UINT>(WM_QUIT), m.message);
  EXPECT_EQ(3u, m.wParam);
  EXPECT_FALSE(Readable(fd));
  PostMessageW(hwnd_, WM_USER, 0, 0);
  EXPECT_TRUE(DestroyWindow(hwnd_));
  hwnd_ = nullptr;
  EXPECT_FALSE(Readable(fd));
}

// A message sent from another thread wakes the descriptor and runs inside PeekMessageW; its
// result goes back to the sender.
TEST_F(QueueDescriptor, SentMessagesRunInsidePeek) {
  const int fd = w32::MessageQueueDescriptor();
  ASSERT_GE(fd, 0);
  std::atomic<LRESULT> result{0};
  std::thread sender([&] { result = SendMessageW(hwnd_, WM_USER + 1, 0, 0); });
  ASSERT_TRUE(WaitReadable(fd));
  MSG m{};
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "a sent message is run, not returned";
  sender.join();
  EXPECT_EQ(41, result.load());
  EXPECT_EQ(std::vector<UINT>{WM_USER + 1}, g_ran);
  EXPECT_FALSE(Readable(fd));
}

TEST_F(QueueDescriptor, MadeAfterMessagesArrivedIsReadableAtOnce) {
  std::atomic<int> fd{-2};
  std::thread([&] {
    PostMessageW(nullptr, WM_USER, 0, 0);  // the thread's own queue
    fd = w32::MessageQueueDescriptor();
    EXPECT_TRUE(Readable(fd));
  }).join();
  // The thread has ended: its descriptor is closed.
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

// From another process: a post to a window that is gone fails.
TEST_F(QueueDescriptor, PostToAWindowOfAProcessThatEndedFails) {
  testsupport::FakeWindowProcess a(FAKE_WINDOW_EXE, "GoneClass", "gone", dir_.path() + "/a", true);
  HWND h = a.WaitFound();
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  // The window's record goes with the window (its process may still be ending).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FindWindowW(u"GoneClass", u"gone") != nullptr && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(nullptr, FindWindowW(u"GoneClass", u"gone"));
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(h, WM_ENDSESSION, 1, 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
}

}  // namespace
