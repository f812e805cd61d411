// Windows, messages and device-change broadcasts within one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_files.h"
#include "win32.h"

namespace {

// What a window procedure saw, for the test thread to read.
struct Seen {
  UINT msg;
  WPARAM wparam;
  DWORD devicetype;  // of a device-change record, 0 without one
  // One bit for each drive letter from A at bit 0, so E is 1 << 4 = 16. Stays 0 unless the record
  // is of a volume.
  DWORD unitmask;
};

// Guards g_seen, which the procedure fills on whichever thread owns the window while the test
// thread reads it.
std::mutex g_lock;
std::vector<Seen> g_seen;
// What Proc answers to WM_CREATE; -1 refuses the window. Proc reads it without the lock, so set it
// before creating a window.
LRESULT g_create_result = 0;

// Returns a copy, so a test can walk through it while window threads go on appending.
std::vector<Seen> SeenNow() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_seen;
}

// Records each message before answering it, so the list is in the order the procedure was entered,
// nested calls included.
LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  Seen s{msg, w, 0, 0};
  // DBT_DEVNODES_CHANGED comes with a null lParam, so there is no header to read. With a record,
  // the common header tells whether the larger volume structure may be read.
  if (msg == WM_DEVICECHANGE && l != 0) {
    auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(l);
    s.devicetype = hdr->dbch_devicetype;
    if (hdr->dbch_devicetype == DBT_DEVTYP_VOLUME) s.unitmask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(l)->dbcv_unitmask;
  }
  {
    // The lock must be released before the switch: DefWindowProcW destroys the window on WM_CLOSE,
    // which enters Proc again with WM_DESTROY, and std::mutex cannot be locked twice by one
    // thread.
    std::lock_guard<std::mutex> g(g_lock);
    g_seen.push_back(s);
  }
  switch (msg) {
    case WM_CREATE:
      return g_create_result;
    case WM_DESTROY:
      // Ends the loop of the thread that owns the window; the 7 comes back as the wParam of
      // WM_QUIT and from LoopThread::Join.
      PostQuitMessage(7);
      return 0;
    default:
      return DefWindowProcW(h, msg, w, l);
  }
}

const LPCWSTR kClass = reinterpret_cast<LPCWSTR>(u"TestWindowClass");

// Returns 0 when the class cannot be registered, with the reason in GetLastError; callers check
// it.
ATOM Register(LPCWSTR name = kClass) {
  HMODULE module = nullptr;
  EXPECT_TRUE(GetModuleHandleExW(0, nullptr, &module));
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.style = CS_VREDRAW | CS_HREDRAW | CS_OWNDC;
  wc.lpfnWndProc = Proc;
  wc.hInstance = module;
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = CreateSolidBrush(RGB(192, 192, 192));
  wc.lpszClassName = name;
  return RegisterClassExW(&wc);
}

// The window belongs to the calling thread. Null comes back when the class is not registered or
// Proc answers WM_CREATE with -1. HWND_MESSAGE as parent makes a message-only window.
HWND Create(HWND parent = nullptr) {
  HMODULE module = nullptr;
  GetModuleHandleExW(0, nullptr, &module);
  return CreateWindowExW(WS_EX_APPWINDOW | WS_EX_CLIENTEDGE, kClass, reinterpret_cast<LPCWSTR>(u"Test"),
                         WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, 0, 0, parent, nullptr, module, nullptr);
}

// A thread that owns a window and runs its message loop until the quit message.
class LoopThread {
 public:
  // Returns only once the thread has tried to create its window, so hwnd() is settled from then
  // on, though it may be null.
  explicit LoopThread(HWND parent = nullptr) {
    // Started in the body rather than in an initializer because t_ is declared before the lock,
    // condition and flag that the thread uses.
    t_ = std::thread([this, parent] {
      HWND h = Create(parent);
      {
        std::lock_guard<std::mutex> g(lock_);
        hwnd_ = h;
        ready_ = true;
      }
      cv_.notify_all();
      if (!h) return;
      MSG msg;
      BOOL r;
      // GetMessageW gives 0 for WM_QUIT and -1 for an error, where msg holds nothing to dispatch.
      while ((r = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (r == -1) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      exit_code_ = static_cast<int>(msg.wParam);
    });
    std::unique_lock<std::mutex> g(lock_);
    // The predicate covers a thread that signalled before this wait began.
    cv_.wait(g, [&] { return ready_; });
  }
  // Without an earlier Join, closes the window and waits: WM_CLOSE leads to WM_DESTROY, whose
  // PostQuitMessage ends the loop. Destroying a joinable std::thread would end the program.
  ~LoopThread() {
    if (t_.joinable()) {
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      t_.join();
    }
  }
  HWND hwnd() const { return hwnd_; }
  // Blocks until the loop has ended, so something must have closed the window first. Call it once;
  // exit_code_ is read only after the thread is done.
  int Join() {
    t_.join();
    return exit_code_;
  }

 private:
  std::thread t_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool ready_ = false;
  HWND hwnd_ = nullptr;
  int exit_code_ = -1;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> g(g_lock);
    g_seen.clear();
    g_create_result = 0;
  }
  testsupport::TempDir temp_{"window"};
};

std::vector<UINT> Messages(const std::vector<Seen>& v) {
  std::vector<UINT> out;
  for (const Seen& s : v) out.push_back(s.msg);
  return out;
}

TEST_F(WindowTest, HandlesOnlyCallsGiveHandles) {
  HMODULE a = nullptr, b = nullptr;
  EXPECT_TRUE(GetModuleHandleExW(0, nullptr, &a));
  // With FROM_ADDRESS the second argument is an address inside a module, not a name. Proc lies in
  // the test program, so both calls must give the same handle.
  EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&Proc), &b));
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(GetModuleHandleExW(0, reinterpret_cast<LPCWSTR>(u"other.dll"), &b));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_NE(LoadIconW(nullptr, IDI_APPLICATION), nullptr);
  EXPECT_NE(LoadCursorW(nullptr, IDC_ARROW), nullptr);
  EXPECT_EQ(LoadIconW(a, MAKEINTRESOURCEW(1)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  HBRUSH one = CreateSolidBrush(RGB(192, 192, 192));
  HBRUSH two = CreateSolidBrush(RGB(192, 192, 192));
  EXPECT_NE(one, nullptr);
  EXPECT_NE(one, two);
}

TEST_F(WindowTest, ClassesAreRegisteredOnceWithoutRegardToCase) {
  EXPECT_NE(Register(), 0);
  EXPECT_EQ(Register(reinterpret_cast<LPCWSTR>(u"testwindowCLASS")), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  HMODULE module = nullptr;
  GetModuleHandleExW(0, nullptr, &module);
  HWND h = Create();
  ASSERT_NE(h, nullptr);
  // A class with a live window cannot be removed, hence the DestroyWindow before the next try.
  EXPECT_FALSE(UnregisterClassW(kClass, module));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_TRUE(UnregisterClassW(kClass, module));
  EXPECT_FALSE(UnregisterClassW(kClass, module));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
  EXPECT_EQ(Create(), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST_F(WindowTest, CreationSendsNcCreateThenCreateAndMinusOneRefuses) {
  ASSERT_NE(Register(), 0);
  HWND h = Create();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Messages(SeenNow()), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_TRUE(DestroyWindow(h));
  // The list runs on from the start of the test, so the creation messages are still at its head.
  EXPECT_EQ(Messages(SeenNow()), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(DestroyWindow(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  g_create_result = -1;
  EXPECT_EQ(Create(), nullptr);
}

TEST_F(WindowTest, ALoopEndsThroughCloseDestroyAndQuit) {
  ASSERT_NE(Register(), 0);
  LoopThread loop;
  ASSERT_NE(loop.hwnd(), nullptr);
  // Only the owning thread may destroy it.
  EXPECT_FALSE(DestroyWindow(loop.hwnd()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(PostMessageW(loop.hwnd(), WM_USER + 1, 11, 22));
  EXPECT_TRUE(PostMessageW(loop.hwnd(), WM_CLOSE, 0, 0));
  EXPECT_EQ(loop.Join(), 7);
  auto seen = SeenNow();
  EXPECT_EQ(Messages(seen),
            (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_USER + 1, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(seen[2].wparam, 11u);
  // hwnd() still returns the old handle after the loop has ended, and a post to it must fail.
  EXPECT_FALSE(PostMessageW(loop.hwnd(), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, MessagesOfADestroyedWindowAreDroppedAndOtherThreadsWindowsRefused) {
  ASSERT_NE(Register(), 0);
  HWND h = Create();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(PostMessageW(h, WM_USER, 0, 0));
  EXPECT_TRUE(DestroyWindow(h));
  // Posted after DestroyWindow had already asked for the quit, yet it is taken first. The WM_USER
  // for h is never seen, because it went with its window.
  EXPECT_TRUE(PostMessageW(nullptr, WM_USER + 2, 0, 0));  // to the thread itself
  MSG msg;
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 2));
  EXPECT_EQ(msg.hwnd, nullptr);
  // WM_DESTROY asked for the quit, which comes once the queue is empty.
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 7u);

  LoopThread loop;
  // Filtering by a window of another thread fails at once with -1 instead of waiting.
  EXPECT_EQ(GetMessageW(&msg, loop.hwnd(), 0, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// Maps E: and F: to one folder through the environment. LoopThread objects local to a test are
// destroyed before TearDown removes the mappings.
class DriveWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    e_ = temp_.path() + "/e";
    mkdir(e_.c_str(), 0755);
    setenv("WIN32_DRIVE_E", e_.c_str(), 1);
    setenv("WIN32_DRIVE_F", e_.c_str(), 1);  // one host folder behind two letters
    ASSERT_NE(Register(), 0);
  }
  void TearDown() override {
    unsetenv("WIN32_DRIVE_E");
    unsetenv("WIN32_DRIVE_F");
  }
  // Leaves out the creation and closing messages, which land in the same list.
  std::vector<Seen> DeviceChanges() {
    std::vector<Seen> out;
    for (const Seen& s : SeenNow())
      if (s.msg == WM_DEVICECHANGE) out.push_back(s);
    return out;
  }
  std::string e_;
};

const DWORD kE = 1u << ('E' - 'A');
const DWORD kF = 1u << ('F' - 'A');

TEST_F(DriveWindowTest, DetachingADriveBroadcastsItsRemovalAndUnmapsIt) {
  LoopThread loop;
  ASSERT_NE(loop.hwnd(), nullptr);
  ASSERT_NE(GetLogicalDrives() & kE, 0u);
  w32::DetachDrive('e');
  // The hook returns once the window's thread has run the message.
  auto seen = DeviceChanges();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].wparam, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
  EXPECT_EQ(seen[0].devicetype, static_cast<DWORD>(DBT_DEVTYP_VOLUME));
  EXPECT_EQ(seen[0].unitmask, kE);
  EXPECT_EQ(GetLogicalDrives() & kE, 0u);
  EXPECT_EQ(GetFileAttributesW(reinterpret_cast<LPCWSTR>(u"E:\\")), INVALID_FILE_ATTRIBUTES);
  // F: shares the host folder with E: but stays, so detaching works on the letter and not on the
  // folder.
  EXPECT_NE(GetFileAttributesW(reinterpret_cast<LPCWSTR>(u"F:\\")), INVALID_FILE_ATTRIBUTES);
  w32::AttachDrives(kE);
  seen = DeviceChanges();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].wparam, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
  EXPECT_NE(GetFileAttributesW(reinterpret_cast<LPCWSTR>(u"E:\\")), INVALID_FILE_ATTRIBUTES);
}

TEST_F(DriveWindowTest, EveryTopLevelWindowGetsTheBroadcastButMessageOnlyOnesDoNot) {
  LoopThread one;
  LoopThread two;
  LoopThread message_only(HWND_MESSAGE);
  HWND here = Create();  // a window of this thread gets it at once, without a loop
  ASSERT_NE(here, nullptr);
  w32::BroadcastDeviceChange(DBT_DEVNODES_CHANGED, 0);
  w32::DetachDrives(kE | kF);
  auto seen = DeviceChanges();
  // Three top-level windows times two broadcasts make 6; the message-only window adds none. E: and
  // F: leave together in one message with mask 16 + 32 = 48. Messages are counted by kind as the
  // windows' threads may interleave.
  ASSERT_EQ(seen.size(), 6u);
  int nodes = 0, removals = 0;
  for (const Seen& s : seen) {
    if (s.wparam == DBT_DEVNODES_CHANGED) {
      ++nodes;
      EXPECT_EQ(s.devicetype, 0u);
    } else if (s.wparam == DBT_DEVICEREMOVECOMPLETE) {
      ++removals;
      EXPECT_EQ(s.unitmask, kE | kF);
    }
  }
  EXPECT_EQ(nodes, 3);
  EXPECT_EQ(removals, 3);
  DestroyWindow(here);
}

TEST_F(DriveWindowTest, TheHostFolderGoingAwayBroadcastsItsLetters) {
  LoopThread loop;
  ASSERT_NE(loop.hwnd(), nullptr);
  // The test calls no detach function here: removing the folder alone must lead to the broadcast,
  // which arrives in its own time, so the loop below waits up to 10 s.
  ASSERT_EQ(rmdir(e_.c_str()), 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (DeviceChanges().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  auto seen = DeviceChanges();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].wparam, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
  EXPECT_EQ(seen[0].unitmask, kE | kF);
}

TEST_F(DriveWindowTest, AWindowWhoseThreadEndedIsGoneAndHoldsNoBroadcast) {
  HWND left = nullptr;
  // The thread ends without destroying its window or running a loop.
  std::thread t([&] { left = Create(); });
  t.join();
  ASSERT_NE(left, nullptr);
  EXPECT_FALSE(PostMessageW(left, WM_USER, 0, 0));
  // Must return although the window's thread can no longer answer, and must reach no procedure.
  w32::DetachDrive('E');
  EXPECT_TRUE(DeviceChanges().empty());
  HMODULE module = nullptr;
  GetModuleHandleExW(0, nullptr, &module);
  // Succeeds only if the class has no windows left, so the ended thread's window is no longer
  // counted.
  EXPECT_TRUE(UnregisterClassW(kClass, module));
}

}  // namespace
