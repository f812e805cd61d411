// The event-loop thread and the shell functions of the tray.
#include <QTimer>

#include <atomic>

#include "handler-thread.h"
#include "shell-functions.h"
#include "uidaemon_support.h"
#include "win32.h"

namespace {

using uidaemon::DaemonTest;
using uidaemon::PollUntil;

// Slots of an object moved onto the thread run there, in the order they were queued, and only
// once it runs; quit ends it, and it can run again.
TEST_F(DaemonTest, HandlerThreadRunsQueuedSlotsUntilItsLoopQuits) {
  HandlerThread thread;
  QObject worker;
  // Queued calls go to the event queue of the thread the object lives on, so the move has to come
  // before the first invokeMethod.
  worker.moveToThread(&thread);
  // A plain vector is enough: the slots write it on the one thread, and the test reads it only
  // after wait has joined that thread. The counter is atomic because PollUntil reads it while the
  // thread runs.
  std::vector<int> order;
  std::atomic<int> ran{0};
  std::atomic<bool> on_thread{true};
  for (int i = 0; i < 5; ++i)
    QMetaObject::invokeMethod(&worker, [&, i] {
      if (QThread::currentThread() != &thread) on_thread = false;
      order.push_back(i);
      ++ran;
    }, Qt::QueuedConnection);
  // Runs the main thread's own events, so a call that had wrongly been queued there would show up
  // in the count.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(0, ran.load());
  // Round 0 waits for 5 calls and round 1 for 10. Each round then queues five more on the stopped
  // thread: round 0's batch runs in round 1, and round 1's batch never runs, which leaves ten
  // entries in order.
  for (int round = 0; round < 2; ++round) {
    thread.start();
    ASSERT_TRUE(PollUntil([&] { return ran.load() == 5 * (round + 1); }));
    thread.quit();
    ASSERT_TRUE(thread.wait(30000));
    EXPECT_TRUE(thread.isFinished());
    for (int i = 0; i < 5; ++i)
      QMetaObject::invokeMethod(&worker, [&, i] {
        order.push_back(10 + i);
        ++ran;
      }, Qt::QueuedConnection);
  }
  EXPECT_TRUE(on_thread.load());
  std::vector<int> want = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14};
  EXPECT_EQ(want, std::vector<int>(order.begin(), order.begin() + 10));
}

// Only one folder and one file exist below drive C:, and only a path that exists as a whole takes
// the case on disk. For C:/users/ann/missing/x.conf even the existing part, Users\Ann, stays in
// lower case.
TEST_F(DaemonTest, ToRealWindowsPath) {
  std::filesystem::create_directories(drive_c + "/Users/Ann/My Data");
  testsupport::WriteHostFile(drive_c + "/Users/Ann/My Data/Notes.TXT", "x");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/users/ann/my data", "C:\\Users\\Ann\\My Data"},           // the case on disk
      {"c:\\USERS\\ANN\\MY DATA\\notes.txt", "C:\\Users\\Ann\\My Data\\Notes.TXT"},
      {"C:/Users/Ann/My Data/", "C:\\Users\\Ann\\My Data"},          // no trailing separator
      {"C:/users/ann/missing/x.conf", "C:\\users\\ann\\missing\\x.conf"},  // only the slashes
      {"C:/Users/o'neil/a\"b", "C:\\Users\\o'neil\\a\"b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    ustring p(c.in);
    // The path is rewritten in place, so each row works on its own copy.
    toRealWindowsPath(p);
    EXPECT_EQ(std::string(c.out), std::string(p.c_str_utf8())) << c.in;
  }
}

TEST_F(DaemonTest, ShellStandInsRecordTheirCalls) {
  // The counts are shared by the whole process, so whatever earlier calls left is cleared first.
  resetShellCallsForTest();
  refreshExplorerWindows();
  refreshExplorerWindows();
  setFolderIcon("C:/Users/u/Sync");
  createStartupShortcut();
  removeStartupShortcut();
  removeStartupShortcut();
  ShellCalls calls = shellCallsForTest();
  EXPECT_EQ(2, calls.refresh_explorer);
  EXPECT_EQ(QStringList{"C:/Users/u/Sync"}, calls.folder_icons);
  EXPECT_EQ(1, calls.create_startup_shortcut);
  EXPECT_EQ(2, calls.remove_startup_shortcut);
  resetShellCallsForTest();
  EXPECT_EQ(0, shellCallsForTest().refresh_explorer);
}

}  // namespace
