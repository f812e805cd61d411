// The icon updater: folders queued by pushPath, expanded to their sync folder and notified
// once per run, counted in the layer's SHChangeNotify record or by a notifier of the test.
#include <QMetaObject>

#include <mutex>
#include <sstream>
#include <thread>

#include "uitray_support.h"

namespace {

using uitray::TrayTest;
using uiapp::PollUntil;

class IconUpdaterTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    notify_log = temp / "shell-notify.log";
    setenv("WIN32_SHELL_NOTIFY_LOG", notify_log.c_str(), 1);
    unsetenv("WIN32_WINVER");
  }
  void TearDown() override {
    unsetenv("WIN32_SHELL_NOTIFY_LOG");
    TrayTest::TearDown();
  }

  static void Run(CIconUpdater& u) {
    ASSERT_TRUE(QMetaObject::invokeMethod(&u, "slotUpdateAllPath_StartFromTimer", Qt::BlockingQueuedConnection));
  }

  // The paths of the SHChangeNotify record, one per line written.
  std::vector<std::string> Notified() const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadHostFile(notify_log));
    for (std::string line; std::getline(in, line);) {
      // "<event> <flags> <path>"
      const size_t a = line.find(' ');
      const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (b != std::string::npos) out.push_back(line.substr(b + 1));
    }
    return out;
  }

  std::string notify_log;
};

TEST_F(IconUpdaterTest, TenFilesInOneFolderNotifyItAndEachParentOnce) {
  CIconUpdater u;
  u.start();
  for (int i = 0; i < 10; ++i)
    u.pushPath(QStringLiteral("C:\\sync\\docs\\deep\\f%1.txt").arg(i), QStringLiteral("C:\\sync"));
  EXPECT_EQ(1, u.queuedCount());
  Run(u);
  EXPECT_EQ((std::vector<std::string>{"C:\\sync\\docs\\deep", "C:\\sync\\docs\\deep", "C:\\sync\\docs",
                                      "C:\\sync\\docs", "C:\\sync", "C:\\sync"}),
            Notified())
      << "each folder once, two records each (the item and its folder)";
  EXPECT_EQ(0, u.queuedCount());
  EXPECT_EQ(10, u.pushedPaths().size());
  u.stop();
}

TEST_F(IconUpdaterTest, FileDirectlyInTheSyncFolderNotifiesOnlyTheSyncFolder) {
  CIconUpdater u;
  u.start();
  u.pushPath(QStringLiteral("C:/sync/a.txt"), QStringLiteral("C:/sync"));
  Run(u);
  EXPECT_EQ((std::vector<std::string>{"C:\\sync", "C:\\sync"}), Notified()) << "'/' is taken as '\\'";
  u.stop();
}

// The walk takes the Windows form: a drive root ends it, and a folder outside its sync folder
// goes up only while it is longer.
TEST_F(IconUpdaterTest, PropagationAsATable) {
  struct Case {
    const char* path;
    const char* sync;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"C:\\s\\a\\b", "C:\\s", {"C:\\s\\a\\b", "C:\\s\\a", "C:\\s"}},
      {"c:\\S", "C:\\s", {"c:\\S"}},
      {"C:\\a", "C:\\", {"C:\\a", "C:\\"}},
      {"C:\\", "C:\\", {"C:\\"}},
      {"D:\\x\\y", "C:\\sync\\long\\name", {"D:\\x\\y"}},
      {"D:\\x\\y\\zzzz", "C:\\s\\t", {"D:\\x\\y\\zzzz", "D:\\x\\y"}},
      {"C:\\s\\a\\", "C:\\s\\", {"C:\\s\\a", "C:\\s"}},
      {"\\\\nas\\share\\a\\b", "\\\\nas\\share", {"\\\\nas\\share\\a\\b", "\\\\nas\\share\\a", "\\\\nas\\share"}},
      {"", "C:\\s", {}},
      {"C:\\s\\a", "", {}},
  };
  CIconUpdater u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + std::string(" in ") + c.sync);
    std::vector<std::string> got;
    for (const QString& f : u.genPropagatePath(IconUpdateEntry{QString::fromUtf8(c.path), QString::fromUtf8(c.sync)}))
      got.push_back(f.toStdString());
    EXPECT_EQ(c.want, got);
  }
}

TEST_F(IconUpdaterTest, DuplicatesAsATable) {
  struct Case {
    const char* queued;
    const char* changed;  // the changed folder
    bool duplicate;
  };
  const Case cases[] = {
      {"C:\\s\\a", "C:\\s\\a", true},        // the folder queued
      {"C:\\S\\A", "c:\\s\\a", true},        // without regard to case
      {"C:\\s\\a\\b", "C:\\s\\a", true},     // a folder below it queued
      {"C:\\s\\a\\b\\c", "C:/s/a", true},    // '/' is a separator too
      {"C:\\s\\ab", "C:\\s\\a", false},      // a sibling that begins the same
      {"C:\\s", "C:\\s\\a", false},          // a folder above it: its chain does not hold the child
      {"C:\\s\\b", "C:\\s\\a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.queued) + " then " + c.changed);
    CIconUpdater u;
    u.pushPath(QString::fromUtf8(c.queued) + "\\file", QStringLiteral("C:\\s"));
    ASSERT_EQ(1, u.queuedCount());
    EXPECT_EQ(c.duplicate, u.isPathDuplicate(QString::fromUtf8(c.changed)));
    u.pushPath(QString::fromUtf8(c.changed) + "\\file", QStringLiteral("C:\\s"));
    EXPECT_EQ(c.duplicate ? 1 : 2, u.queuedCount());
  }
  EXPECT_GE(LogCount("CIconUpdater::isPathDuplicate bl:[0] path:[C:\\s\\a]"), 1u);
}

TEST_F(IconUpdaterTest, EmptyInputsQueueNothingAndAnEmptyRunOnlyLogs) {
  CIconUpdater u;
  u.start();
  u.pushPath(QString(), QStringLiteral("C:\\s"));
  u.pushPath(QStringLiteral("C:\\s\\a\\f"), QString());
  EXPECT_EQ(0, u.queuedCount());
  EXPECT_EQ(2, u.pushedPaths().size()) << "the record keeps every call as given";
  Run(u);
  EXPECT_TRUE(Notified().empty());
  EXPECT_EQ(1u, LogCount("CIconUpdater:: update list empty."));
  EXPECT_EQ(1, u.passCount());
  u.stop();
  EXPECT_TRUE(u.stopped());
  EXPECT_FALSE(u.isThreadRunning());
}

// stop() while a run is held after its first folder: the rest of the run is not notified;
// the list it took is not put back.
TEST_F(IconUpdaterTest, StopDuringARunEndsItAfterTheFolderInHand) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<QString> seen;
  CIconUpdater u([&](const QString& folder) {
    std::unique_lock<std::mutex> l(m);
    seen.push_back(folder);
    if (seen.size() == 1) {
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
  });
  u.start();
  u.pushPath(QStringLiteral("C:\\s\\a\\f"), QStringLiteral("C:\\s"));
  u.pushPath(QStringLiteral("C:\\s\\b\\f"), QStringLiteral("C:\\s"));
  ASSERT_TRUE(QMetaObject::invokeMethod(&u, "slotUpdateAllPath_StartFromTimer", Qt::QueuedConnection));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::thread stopper([&] { u.stop(); });
  ASSERT_TRUE(PollUntil([&] { return u.stopped(); }));
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  EXPECT_EQ(std::vector<QString>{QStringLiteral("C:\\s\\a")}, seen);
  EXPECT_FALSE(u.isThreadRunning());
  EXPECT_EQ(0, u.queuedCount());
}

// The hub's timer drives the updater on its own thread; pushPath from the tray updater's
// thread and the run on the updater's may overlap.
TEST_F(IconUpdaterTest, PushesFromAnotherThreadDuringRuns) {
  std::atomic<int> notified{0};
  CIconUpdater u([&](const QString&) { ++notified; });
  u.start();
  std::thread pusher([&] {
    for (int i = 0; i < 2000; ++i)
      u.pushPath(QStringLiteral("C:\\s\\d%1\\f").arg(i % 50), QStringLiteral("C:\\s"));
  });
  for (int i = 0; i < 20; ++i) Run(u);
  pusher.join();
  Run(u);
  EXPECT_EQ(0, u.queuedCount());
  EXPECT_GE(notified.load(), 51) << "every folder and the sync folder at least once";
  u.stop();
}

}  // namespace
