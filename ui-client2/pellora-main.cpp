/*
 * Carries the tray from process start to exit code: the single-instance check, the ending of
 * leftover helpers, the set-up of sockets, OpenSSL, language and settings, the data update, then
 * the event loop and the clean-up. A second instance passes its command to the first and leaves at
 * once. After the hub is made, failures set `ended` instead of returning, so the clean-up at the
 * bottom still runs. The stored connection list decides between the wizard and the normal service.
 */
#include "pellora-main.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QProcess>
#include <QTranslator>

#include <clocale>
#include <list>
#include <memory>

#include "client-manager.h"
#include "history-db.h"
#include "log.h"
#include "pellora-start.h"
#include "qt-single-application.h"
#include "system-db.h"
#include "system-setting.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "win32.h"

namespace {

ustring ToUstring(const QString& s) { return ustring(reinterpret_cast<const uchar16_t*>(s.utf16())); }

}  // namespace

// The compiled-in catalogues and images (the macro declares at global scope).
static void RegisterResources() {
  Q_INIT_RESOURCE(ui_catalogues);
  Q_INIT_RESOURCE(ui_kit_images);
}

int PelloraMain(int argc, char** argv) {
  // Destroyed last, after the clean-up: a kintrel still running is ended and waited for.
  std::unique_ptr<KintrelKeeper> kintrel;

  RegisterResources();
  // QApplication keeps a reference to argc, and the application object is not deleted here, so the
  // count has to outlive this function.
  static int app_argc;
  app_argc = argc;
  // Where the single-instance lock goes when the runtime folder cannot be trusted.
  QtSingleApplication* app = new QtSingleApplication(
      app_argc, argv, true, [] { return startHostPath(startPath(QStringLiteral("data"))); });
  const QStringList args = app->arguments();

  makeStartFolders();
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  app->setWindowIcon(QIcon(UiTheme::getInstance().getPixmap(56)));
  startLogger();
  if (!reportSingleInstanceLock(app->refusedFolders(), app->isLocked())) return -1;

  if (app->isRunning()) {
    // Element 0 is the program itself, so fewer than two means a plain start. An option other than
    // --open-folder sends nothing, and the result is still 0.
    if (args.size() < 2)
      app->sendMessage(QStringLiteral("tessary"), 5000);
    else if (args.at(1) == QLatin1String("--open-folder"))
      app->sendMessage(QStringLiteral("tessary --open-folder"), 5000);
    return 0;
  }

  // A logout, a service manager or `timeout` ends the session as the tray's quit does.
  // Shared: the watcher outlives this function with the application object.
  auto signalled = std::make_shared<bool>(false);
  catchSessionEndSignals(app, [signalled](int signo) {
    TLOG(NOTICE, kStartLog, "signal %d: ending the session\n", signo);
    *signalled = true;
    QCoreApplication::quit();
  });

  // Comes after the running-instance check: a second start has already returned and cannot end the
  // helpers of the first.
  endStaleProcess(QStringLiteral("daemon.pid"), "dravik.exe", false);
  writeUiPid();
  std::setlocale(LC_ALL, "");
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    WSACleanup();
    return -1;
  }
  SetErrorMode(SEM_FAILCRITICALERRORS);
  exportCaCertificates();
  setUpOpenSSL();
  endStaleProcess(QStringLiteral("kintrel.pid"), "kintrel.exe", true);
  kintrel.reset(new KintrelKeeper());
  kintrel->start();
  std::unique_ptr<QTranslator> translator = installLanguage(*app);
  initUiStringTable();
  std::unique_ptr<QFont> font(new QFont(QStringLiteral("verdana"), 9));
  QApplication::setFont(*font);
  loadServiceSettings();

  ClientManager* hub = new ClientManager();
  int exit_code = 0;
  bool ended = false;
  if (hub->updateClientData() < 0 && runUpdateFailedDialog() == UpdateFailedChoice::kEnd) {
    hub->postTerminate();
    exit_code = -1;
    ended = true;
  }
  std::unique_ptr<std::list<ConnectionEntry>> connections(new std::list<ConnectionEntry>());
  if (!ended) {
    // Opened only after the update step, whose failure dialog may set sys.sqlite aside.
    SystemDB::initialize(ToUstring(startPath(QStringLiteral("data/db/sys.sqlite"))));
    HistoryDB::initialize(ToUstring(startPath(QStringLiteral("data/db/history.sqlite"))));
    QObject::connect(app, &QtSingleApplication::messageReceived, hub,
                     &ClientManager::slotHandleMessage_StartFromMainApp);
    setUpIconOverlay();
    if (SystemDB::getConnectionEntryList(*connections) != 0) {
      reportConnectionListFailure();
      hub->postTerminate();
      exit_code = -1;
      ended = true;
    } else if (connections->empty()) {
      resetProxySetting();
      hub->launchWizard(0);
    } else {
      loadSystemSettings();
      hub->startService(false);
      // With connections the tray lives on without a window. The wizard branch leaves Qt's
      // default, where closing the last window ends the loop.
      app->setQuitOnLastWindowClosed(false);
    }
  }
  if (!ended) {
    // A signal during start-up: the loop would not see its quit.
    if (*signalled)
      hub->slotTerminate_StartFromMainApp();
    else
      exit_code = app->exec();
  }

  // Reached by a normal quit, a signal during start-up and the failures after the hub was made.
  tearDownOpenSSL();
  WSACleanup();
  removeUiPid();
  if (translator) QCoreApplication::removeTranslator(translator.get());
  translator.reset();
  font.reset();
  connections.reset();
  return exit_code;
}
