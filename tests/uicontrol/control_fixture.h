// What the control centre's tests share: one QApplication per process (offscreen), drive C: of
// the test's own with sys.sqlite and the per-user root C:\Tessary (the installation's images in
// app\images, its rules files in app\conf), the real registry filled by the test (connections
// at a refused loopback port, quick monitors), the display scale that ctest gives the process (QT_FONT_DPI 96 or 144), the
// URLs handed to the desktop services, and modal windows answered from a timer.
// Pictures (not compared) go to <build>/tests/uicontrol/pictures/scale-<scale>/.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMetaMethod>
#include <QPointer>
#include <QSignalSpy>
#include <QPushButton>
#include <QList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "../uiconn/uiconn_fixture.h"
#include "connection_entry.h"
#include "control-center-dialog.h"
#include "gui_script.h"
#include "jx-manager.h"
#include "qt_poll.h"
#include "quick_monitors.h"
#include "refused_port.h"
#include "session-widget.h"
#include "sync-task-page.h"
#include "ui-metatypes.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace controltest {

inline QApplication& App() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "uicontrol_tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's thread storage is gone before a static's destructor would run.
    auto* a = new QApplication(argc, argv);
    initUiStringTable();
    registerUiMetaTypes();
    qRegisterMetaType<QList<DownloadTaskData>>("QList<DownloadTaskData>");
    testsupport::FailOnUnqueuedSignals();
    return a;
  }();
  return *app;
}

// Records the URLs the desktop services are asked to open.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls << url; }
};

// The dialog with the question whether a signal has a receiver.
class PeekDialog : public ControlCenterDialog {
 public:
  bool answersConnected() const {
    return isSignalConnected(QMetaMethod::fromSignal(&ControlCenterDialog::sigReturnSvrFolderList));
  }
};

class ControlTest : public uiconntest::UiConnTest {
 protected:
  void SetUp() override {
    App();
    UiConnTest::SetUp();
    Logger::Destroy();
    MakeFile("levels2.conf",
             "default_component=7\ncontrolcenter_debug=7\ndaemon_mgr_debug=3\nproto_ui_debug=3\n"
             "system_db_debug=3\nautoconn_debug=3\nchannel_debug=3\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/ui.log", "C:/levels2.conf", 50));
    OpenDb();
    MakeDir("Tessary/app/images");
    MakeDir("Tessary/data");
    const QDir images(QStringLiteral(UICONTROL_IMAGE_DIR));
    for (const QString& name : images.entryList({QStringLiteral("*.png")}, QDir::Files))
      ASSERT_TRUE(QFile::copy(images.filePath(name), QString::fromStdString(Host("Tessary/app/images/")) + name));
    // The rules files the installation ships, which the selective-sync dialog loads.
    MakeDir("Tessary/app/conf");
    for (const char* f : {"blacklist.filter", "filter", "whitelist.filter", "force-hash-check-list.filter"})
      ASSERT_TRUE(QFile::copy(QStringLiteral(UICONTROL_CONF_DIR "/") + f, Q(Host(std::string("Tessary/app/conf/") + f))))
          << f;
    setPerUserRootForTest(QStringLiteral("C:/Tessary"));
    ASSERT_NE(0, refused_.port());
    testsupport::UseQuickMonitors();
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls_, "open");
    const double want = qEnvironmentVariableIntValue("QT_FONT_DPI") == 144 ? 1.5 : 1.0;
    ASSERT_DOUBLE_EQ(want, Theme().getScale()) << "QT_FONT_DPI of this process";
  }
  void TearDown() override {
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
    JXManager::getInstance()->resetAll();
    JXManager::getInstance()->clear();
    testsupport::UndoQuickMonitors();
    setPerUserRootForTest(QString());
    UiConnTest::TearDown();
  }

  static const UiTheme& Theme() { return UiTheme::getInstance(); }
  static int S(int n) { return static_cast<int>(n * Theme().getScale()); }
  static JXManager* Mgr() { return JXManager::getInstance(); }
  static QString Q(const std::string& s) { return QString::fromStdString(s); }

  // A connection named `name`, in sys.sqlite and in the registry (not linked: no auto-connect
  // monitor).
  ConnectionEntry AddConnection(const std::string& name, int linked = 0) {
    ConnectionEntry e = testsupport::ConnectionEntryAt("127.0.0.1", refused_.port(), "jx-" + name, 0x2, linked);
    e.connection_info.server_name = name.c_str();
    EXPECT_EQ(0, SystemDB::setConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
    Mgr()->addConnection(e);
    return e;
  }
  // A session of the connection, with its status and error in the registry.
  SessionInfo AddSession(quint64 conn_id, const std::string& share, const std::string& folder, int status = 1,
                         int error = 0, bool read_only = false) {
    SessionInfo s;
    s.conn_id = conn_id;
    s.view_id = ++views_;
    s.share_name = share.c_str();
    s.sync_folder = folder.c_str();
    s.is_read_only = read_only;
    EXPECT_EQ(0, SystemDB::addNewSessionInfo(s));
    Mgr()->addSession(s);
    Mgr()->setSessionStatus(s.session_id, status);
    Mgr()->setSessionErr(s.session_id, error);
    return s;
  }

  // The control centre as the daemon manager fills it: the connection's block, then its rows.
  static void Show(ControlCenterDialog& cc, const ConnectionEntry& e, const QList<SessionInfo>& sessions = {}) {
    emit cc.sigAddJX_StartToSyncTaskPage(e);
    for (const SessionInfo& s : sessions) {
      emit cc.sigAddSession_StartToJXWidget(s);
      cc.slotUpdateSessionStatus_StartFromDaemonManager(s.session_id);
    }
  }
  static SessionWidget* Row(ControlCenterDialog& cc, quint64 conn_id, quint64 session_id) {
    SyncTaskPage* page = cc.syncTaskPage();
    const int b = page->findConnectionRow(conn_id);
    if (b < 0) return nullptr;
    const int r = page->block(b)->findSessionRow(session_id);
    return r < 0 ? nullptr : page->block(b)->sessionWidget(r);
  }
  // Runs the deletions the widgets asked for (processEvents alone leaves them).
  static void Flush() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  // The log so far (every line is flushed as it is written).
  std::string LogText() const { return ReadHost("ui.log"); }
  static bool HasLine(const std::string& log, const std::string& tag, const std::string& source,
                      const std::string& text) {
    return HasUiLine(log, tag, source, text);
  }

  // Saves a picture for a person to look at (not compared).
  static void SavePicture(QWidget& w, const QString& name) {
    const QString dir = QStringLiteral(UICONTROL_PICTURE_DIR "/scale-") + QString::number(Theme().getScale(), 'f', 1);
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    EXPECT_TRUE(w.grab().save(path, "PNG")) << path.toStdString();
  }

  testsupport::RefusedPort refused_;
  UrlRecorder urls_;
  int views_ = 0;
};

// Once a modal window of type T is up, `act` runs on it (from a timer, inside its loop).
template <typename T>
class OnModal : public QObject {
 public:
  explicit OnModal(std::function<void(T*)> act) : act_(std::move(act)) {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] {
      T* w = qobject_cast<T*>(QApplication::activeModalWidget());
      if (!w || !w->isVisible()) return;
      timer_.stop();
      ++runs;
      act_(w);
    });
    timer_.start();
  }
  int runs = 0;

 private:
  std::function<void(T*)> act_;
  QTimer timer_;
};

}  // namespace controltest
