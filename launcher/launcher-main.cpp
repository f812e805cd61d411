#include "launcher-main.h"

#include <stdio.h>
#include <stdlib.h>

#include <clocale>
#include <string>

#include <QDir>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

#include "file-op-win.h"
#include "handler-thread.h"
#include "kvel-locale.h"
#include "launcher-text.h"
#include "launcher.h"
#include "log.h"
#include "logger.h"
#include "qt-single-application.h"
#include "service.h"
#include "ui-string-table.h"
#include "win32.h"

namespace {

const char* const kLog = "launcher_debug";

// The plug-in folder beside the launcher (argv[0] + "/../../bin/plugins"), host form.
QString PluginFolder(const char* argv0) {
  return QDir::cleanPath(QFile::decodeName(argv0) + QLatin1String("/../../bin/plugins"));
}

}  // namespace

// The compiled-in catalogues (the macro declares at global scope).
static void RegisterResources() { Q_INIT_RESOURCE(ui_catalogues); }

int LauncherMain(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  RegisterResources();

  // The plug-ins beside the launcher come first; Qt's own folder stays after them, since the
  // platform plug-ins on this host come with Qt itself, not with the installation.
  const QString plugins = PluginFolder(argc > 0 ? argv[0] : "");
  QStringList library_paths{plugins};
  const QString qt_plugins = QLibraryInfo::location(QLibraryInfo::PluginsPath);
  if (qt_plugins != plugins) library_paths << qt_plugins;
  QCoreApplication::setLibraryPaths(library_paths);
  printf("lib path = '%s'\n", plugins.toUtf8().constData());
  fflush(stdout);

  const ustring user_root = LauncherUserRoot();
  static int app_argc;
  app_argc = argc;
  QtSingleApplication app(app_argc, argv, true, [user_root] { return launcher_text::HostPathQ(user_root); });

  const ustring installation = LauncherInstallationRoot();
  const ustring log_folder = user_root + "/log";
  if (!user_root.empty() && FSMKDir(log_folder, true) == 0)
    Logger::Initialize(Logger::FILE_LOGGER, log_folder + "/launcher.log", installation + "/log/launcher.debug", 50);

  if (app.isRunning()) {
    TLOG(DEBUG, kLog, "app has already launched, return\n");
    return 0;
  }
  if (!app.isLocked()) {
    // Without a lock a second launcher could move the app folder under this one's feet.
    for (const QString& folder : app.refusedFolders())
      TLOG(ERR, kLog, "single-instance folder '%s' refused\n", folder.toUtf8().constData());
    return 0;
  }

  QTranslator translator;
  if (translator.load(QStringLiteral(":/") + KvelLocale::getDefaultLanguage() + QStringLiteral(".qm")) &&
      !translator.isEmpty())
    QCoreApplication::installTranslator(&translator);
  initUiStringTable();

  Launcher* launcher = new Launcher(installation, user_root + "/app");
  launcher->worker()->handlerThread()->start(QThread::InheritPriority);
  emit launcher->sigStart();
  int result = app.exec();
  delete launcher;
  QCoreApplication::removeTranslator(&translator);
  return result;
}
