// The tray's hidden window: found by class and title from another process, and WM_ENDSESSION
// posted to it quits the application through the hub's native event filter, only with
// wParam 1 and ENDSESSION_CLOSEAPP. Each test has its own runtime folder (the hub's fixture).
#include <QAbstractNativeEventFilter>
#include <QEventLoop>
#include <QTimer>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tray-message-window.h"
#include "uitray_support.h"

extern char** environ;

namespace {

using uitray::TrayTest;
using uiapp::PollUntil;

const char kClass[] = "QTrayIconMessageWindowClassKestrovaTessary";
const char kTitle[] = "QTrayIconMessageWindowKestrovaTessary";

// Sees every message of the window before the hub's filter (installed later, asked first);
// the sentinel WM_USER ends the loop with 5.
class Recorder : public QAbstractNativeEventFilter {
 public:
  explicit Recorder(QEventLoop* loop) : loop_(loop) {}
  bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
    if (type != "windows_generic_MSG") return false;
    const MSG* m = static_cast<const MSG*>(message);
    seen.push_back(std::to_string(m->message) + " " + std::to_string(m->wParam) + " " + std::to_string(m->lParam));
    if (m->message == WM_USER) loop_->exit(5);
    return false;
  }
  std::vector<std::string> seen;

 private:
  QEventLoop* loop_;
};

// Runs tray_post with the messages; its exit code.
int Post(const std::vector<std::string>& messages) {
  std::vector<std::string> args{TRAY_POST_EXE, kClass, kTitle};
  args.insert(args.end(), messages.begin(), messages.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, TRAY_POST_EXE, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class MessageWindowTest : public TrayTest {
 protected:
  // Posts from another process and runs the loop until it quits (0), sees the sentinel (5)
  // or gives up (99 after 20 s).
  int PostAndRun(const std::vector<std::string>& messages, int* post_rc) {
    QEventLoop loop;
    Recorder rec(&loop);
    QCoreApplication::instance()->installNativeEventFilter(&rec);
    *post_rc = Post(messages);
    QTimer::singleShot(20000, &loop, [&] { loop.exit(99); });
    const int rc = *post_rc == 0 ? loop.exec() : -1;
    QCoreApplication::instance()->removeNativeEventFilter(&rec);
    seen = rec.seen;
    return rc;
  }
  std::vector<std::string> seen;
};

TEST_F(MessageWindowTest, EndSessionWithCloseAppQuits) {
  MakeHub();
  ASSERT_NE(nullptr, hub->tray()->messageWindow());
  int post_rc = -1;
  EXPECT_EQ(0, PostAndRun({"22", "1", "1"}, &post_rc)) << "the loop quits";
  EXPECT_EQ(0, post_rc);
  EXPECT_EQ(std::vector<std::string>{"22 1 1"}, seen);
}

TEST_F(MessageWindowTest, OtherEndSessionsDoNotQuit) {
  MakeHub();
  int post_rc = -1;
  EXPECT_EQ(5, PostAndRun({"22", "0", "1", "22", "1", "0", "22", "1", "2147483648", "1024", "0", "0"}, &post_rc));
  EXPECT_EQ(0, post_rc);
  EXPECT_EQ((std::vector<std::string>{"22 0 1", "22 1 0", "22 1 2147483648", "1024 0 0"}), seen)
      << "a log-off alone, a session that goes on, or wParam 0: the tray stays";
}

// A message posted within the process goes the same way.
TEST_F(MessageWindowTest, PostedWithinTheProcessQuitsToo) {
  MakeHub();
  HWND h = FindWindowW(TrayMessageWindow::kClassName, TrayMessageWindow::kTitle);
  ASSERT_EQ(hub->tray()->messageWindow(), h);
  QEventLoop loop;
  QTimer::singleShot(20000, &loop, [&] { loop.exit(99); });
  ASSERT_TRUE(PostMessageW(h, WM_ENDSESSION, 1, ENDSESSION_CLOSEAPP));
  EXPECT_EQ(0, loop.exec());
}

TEST_F(MessageWindowTest, GoneWithTheTray) {
  MakeHub();
  HWND h = static_cast<HWND>(hub->tray()->messageWindow());
  ASSERT_NE(nullptr, h);
  int post_rc = -1;
  EXPECT_EQ(5, PostAndRun({"1024", "0", "0"}, &post_rc));
  hub.reset();
  EXPECT_EQ(nullptr, FindWindowW(TrayMessageWindow::kClassName, TrayMessageWindow::kTitle));
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(h, WM_ENDSESSION, 1, 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  EXPECT_EQ(2, Post({"22", "1", "1"})) << "another process finds nothing";
}

// A hub made while the old one still exists (as unique_ptr::reset does): the new tray's window
// gets the messages once the old one is gone.
TEST_F(MessageWindowTest, AReplacedTrayStillHearsTheCloseMessage) {
  MakeHub();
  hub.reset(new ClientManager);
  ASSERT_NE(nullptr, hub->tray()->messageWindow());
  int post_rc = -1;
  EXPECT_EQ(0, PostAndRun({"22", "1", "1"}, &post_rc));
  EXPECT_EQ(0, post_rc);
}

// The device-change broadcast is sent: the GUI thread runs it from its notifier, so the
// sender is not held up.
TEST_F(MessageWindowTest, SentMessagesRunOnTheGuiThread) {
  MakeHub();
  HWND h = static_cast<HWND>(hub->tray()->messageWindow());
  ASSERT_NE(nullptr, h);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    SendMessageW(h, WM_USER + 5, 0, 0);
    done = true;
  });
  EXPECT_TRUE(PollUntil([&] { return done.load(); }, 20000));
  sender.join();
}

}  // namespace
