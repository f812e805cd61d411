// What the tray's tests share: the hub's fixture (drive C:, the per-user root, sys.sqlite and
// history.sqlite, the log), one small PNG of its own colour per icon file under R/app/images,
// sessions in sys.sqlite, the tray's log components at debug level, the injected clock, and
// a stepper that lets the tray updater's thread run one cycle at a time.
#pragma once
#include <QColor>
#include <QImage>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "icon-updater.h"
#include "monotonic-clock.h"
#include "sys-tray.h"
#include "ui-tray-notify.h"
#include "uiapp_support.h"

namespace uitray {

using uiapp::PollUntil;
using uiapp::Spin;
using uiapp::U;

// The colour of an icon file's picture: distinct per code and style.
inline QColor IconColour(int code, bool bw) { return bw ? QColor(20 + code * 25, 20 + code * 25, 20 + code * 25) : QColor(200, 10 + code * 30, 40); }

// Stands in for the cycle's pause: each pause waits until the test lets one more cycle run.
class Stepper {
 public:
  void Sleep(int ms) {
    std::unique_lock<std::mutex> l(m_);
    last_ms_ = ms;
    ++entered_;
    cv_.notify_all();
    const int mine = entered_;
    cv_.wait(l, [&] { return open_ || released_ >= mine; });
  }
  // Waits until `n` cycles have run (their pause has begun).
  bool WaitCycles(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  // Lets one more cycle run and waits until it has.
  bool Step() {
    std::unique_lock<std::mutex> l(m_);
    const int target = entered_ + 1;
    released_ = entered_;
    cv_.notify_all();
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return entered_ >= target; });
  }
  // Lets one more cycle run without waiting for it.
  void Let() {
    std::lock_guard<std::mutex> l(m_);
    released_ = entered_;
    cv_.notify_all();
  }
  // No more waiting (before stop()).
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Back to no cycles (no thread may be in Sleep).
  void Reset() {
    std::lock_guard<std::mutex> l(m_);
    entered_ = released_ = last_ms_ = 0;
    open_ = false;
  }
  int cycles() {
    std::lock_guard<std::mutex> l(m_);
    return entered_;
  }
  int lastMs() {
    std::lock_guard<std::mutex> l(m_);
    return last_ms_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  int released_ = 0;
  int last_ms_ = 0;
  bool open_ = false;
};

class TrayTest : public uiapp::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // The tray's own components at debug level.
    Logger::Destroy();
    testsupport::WriteHostFile(temp / "levels.conf",
                               "daemon_mgr_debug=7\nui_mgr_debug=7\ntray_updator_debug=7\nicon_updater_debug=7\n"
                               "systray_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                    ustring((temp / "levels.conf").c_str()), 50));
    WriteIcons();
    now_ms = 1000000;
    SetUiMonotonicClock([this] { return now_ms.load(); });
  }
  void TearDown() override {
    stepper.Open();
    hub.reset();
    SetUiMonotonicClock(nullptr);
    HubTest::TearDown();
  }

  void WriteIcons() {
    const std::string images = root_host + "/app/images";
    std::filesystem::create_directories(images);
    for (int code = 0; code < 8; ++code)
      for (bool bw : {false, true}) {
        QImage img(16, 16, QImage::Format_ARGB32);
        img.fill(IconColour(code, bw));
        const QString file = SysTray::iconFileName(code, bw);
        ASSERT_TRUE(img.save(QString::fromStdString(images) + "/" + file.mid(file.lastIndexOf('/') + 1), "PNG"));
      }
  }

  // The colour in the middle of the tray icon shown now.
  static QColor ShownColour(SysTray* tray) {
    QImage img = tray->icon().pixmap(16, 16).toImage();
    return img.isNull() ? QColor() : img.pixelColor(8, 8);
  }

  // A session row with that sync folder; its id.
  uint64_t AddSession(uint64_t conn_id, const std::string& sync_folder, const std::string& share = "share") {
    SessionInfo s;
    s.share_name = U(share);
    s.view_id = 7;
    s.sync_folder = U(sync_folder);
    s.conn_id = conn_id;
    EXPECT_EQ(0, SystemDB::addNewSessionInfo(s));
    return s.session_id;
  }

  void MakeHub() {
    hub.reset(new ClientManager);
    hub->trayUpdater()->setSleep([this](int ms) { stepper.Sleep(ms); });
  }

  std::atomic<int64_t> now_ms{0};
  Stepper stepper;
  std::unique_ptr<ClientManager> hub;
};

}  // namespace uitray
