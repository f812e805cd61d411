/*
 * Sets up the process around one update attempt and turns its outcome into the exit code.
 * RuvaneMain goes in a fixed order: resources, application object, logger, translation,
 * single-instance check, options, settings, and then a Ruvane object that runs inside the event
 * loop. The small helpers convert between host paths, used for file calls, and Windows paths, used
 * for Ruvane and the logger. Failures before the loop return 1, a second copy returns 32, and
 * later the code passed to QCoreApplication::exit is returned.
 */
#include "ruvane-program.h"

#include <sys/stat.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QFile>
#include <QNetworkProxy>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <clocale>
#include <cstdio>
#include <string>

#include "kvel-locale.h"
#include "log.h"
#include "logger.h"
#include "qt-single-application.h"
#include "ruvane.h"
#include "ui-string-table.h"
#include "win32.h"

// The compiled-in translations and the tray image (the macro declares at global scope).
static void RegisterResources() {
  // Must run before the first ":/" lookup: the translator below and the tray icon in Ruvane both
  // read from these resources.
  Q_INIT_RESOURCE(ruvane);
  Q_INIT_RESOURCE(ui_catalogues);
}

namespace {

const char* const kLog = "ruvane";

ustring ToUstring(const QString& s) { return ustring(reinterpret_cast<const uchar16_t*>(s.utf16())); }

QString HostToWindows(const QString& host) {
  return QString::fromStdU16String(w32::HostToWindows(QFile::encodeName(host).toStdString()));
}

// An empty result means the Windows path has no host form; callers test for that before touching
// the disk.
QString WindowsToHost(const QString& windows) {
  std::string host;
  if (!w32::WindowsToHost(windows.toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

// A path option in its Windows form: a host path ("/home/u") names its place on drive Z:.
QString WindowsPathOption(const QString& value) {
  return value.startsWith(QLatin1Char('/')) ? HostToWindows(value) : value;
}

// "-": the password comes on standard input (up to its end, one line break dropped), so it
// never stands on a command line other processes can read.
QString ProxyPassword(const QString& value) {
  // Any other value, an empty one included, is the password itself.
  if (value != QLatin1String("-")) return value;
  QFile in;
  if (!in.open(stdin, QIODevice::ReadOnly)) return QString();
  QByteArray bytes = in.readAll();
  // The two-byte ending is tested first, since "\n" would match it too and leave the '\r' in the
  // password. One break is dropped: "pw\r\n" gives "pw", and "pw\n\n" gives "pw\n".
  if (bytes.endsWith("\r\n"))
    bytes.chop(2);
  else if (bytes.endsWith('\n'))
    bytes.chop(1);
  return QString::fromUtf8(bytes);
}

struct Option {
  const char* name;
  const char* value_name;
  const char* help;
};

// RuvaneMain reads the values back by these exact names, so a name changed here must change there
// too. Each entry has a value name, which makes the parser demand a value after the option.
const Option kOptions[] = {
    {"root-path", "path", "Root path of Tessary installed."},
    {"portable-path", "path", "Portable path (per user path) of Tessary installed."},
    {"temp-path", "path", "temp path to download files. (default: system temp folder)"},
    {"client-version", "version", "Current Tessary version."},
    {"server-version", "version", "Connected Tessary server version. (repeat this option for multiple servers)"},
    {"installer", "installer", "Installer type of current installation. e.g. deb"},
    {"arch", "arch", "Type of system architecture."},
    {"os", "os", "Type of operation system."},
    {"osversion", "osversion", "Version of operation system."},
    {"proxy-server", "address", "Proxy server address."},
    {"proxy-port", "port", "Proxy server port."},
    {"proxy-username", "username", "Username to connect proxy server."},
    {"proxy-password", "password", "Password to connect proxy server."},
};

}  // namespace

// GetTempPathW returns the length without the terminator, 0 on failure, or the size it needs when
// the buffer is too small; only a length below MAX_PATH means buf holds a path. "C:\Temp\" comes
// back as "C:\Temp".
QString ruvaneDefaultTempPath() {
  WCHAR buf[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, buf);
  if (n == 0 || n >= MAX_PATH) return QString();
  QString path = QString::fromUtf16(reinterpret_cast<const char16_t*>(buf), static_cast<int>(n));
  while (path.endsWith(QLatin1Char('\\'))) path.chop(1);
  return path;
}

// Missing parents get ordinary permissions from mkpath; only the last folder is made private. An
// existing folder is accepted whatever its owner or mode, because Ruvane::tempFolderIsPrivate
// judges that before anything is downloaded. If mkpath fails, mkdir fails as well and the result
// is false.
bool ruvaneMakeTempFolder(const QString& windows_path) {
  const QString host = WindowsToHost(windows_path);
  if (host.isEmpty()) return false;
  const QByteArray native = QFile::encodeName(host);
  struct stat st;
  if (stat(native.constData(), &st) == 0) return S_ISDIR(st.st_mode);
  QDir().mkpath(QFileInfo(host).path());
  if (mkdir(native.constData(), 0700) != 0) return false;
  // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0700.
  return chmod(native.constData(), 0700) == 0;
}

int RuvaneMain(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  RegisterResources();
  // Qt keeps a reference to argc, not a copy, so the variable has to outlive the application
  // object.
  static int app_argc;
  app_argc = argc;
  // Before the application object exists only argv[0] is known; the lock's fallback folder
  // is asked for later.
  QtSingleApplication app(app_argc, argv, true, [] {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../../data"));
  });
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

  // cleanPath folds the ".." parts as text: a program in /opt/t/app/bin gives root /opt/t and
  // app_folder /opt/t/app.
  const QString root = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../.."));
  const QString app_folder = QDir::cleanPath(root + QStringLiteral("/app"));
  Logger::Initialize(Logger::FILE_LOGGER, ToUstring(HostToWindows(root + QStringLiteral("/log/ruvane.log"))),
                     ToUstring(HostToWindows(app_folder + QStringLiteral("/log_template/syncfolder_c.debug"))), 50);

  QTranslator translator;
  if (translator.load(QStringLiteral(":/") + KvelLocale::getDefaultLanguage() + QStringLiteral(".qm")) &&
      !translator.isEmpty())
    QCoreApplication::installTranslator(&translator);
  // Comes after the translator is installed; when no catalogue loads, the program carries on
  // without one.
  initUiStringTable();

  if (!app.isLocked()) {
    TLOG(ERR, kLog, "no folder of this user for the single-instance lock, not started\n");
    return 1;
  }
  if (app.isRunning()) {
    TLOG(WARNING, kLog, "ruvane is already running, stop both.\n");
    // The running copy has messageReceived connected to Ruvane::terminate, so it ends with 0 while
    // this one returns 32.
    app.sendMessage(QStringLiteral("stop"), 5000);
    return 32;
  }

  QCommandLineParser parser;
  const QString default_temp = ruvaneDefaultTempPath();
  for (const Option& o : kOptions) {
    QCommandLineOption option(QString::fromLatin1(o.name), QString::fromLatin1(o.help), QString::fromLatin1(o.value_name));
    // With a default set, value("temp-path") is filled even when the option is absent, while isSet
    // stays false; the folder step below relies on that difference.
    if (QLatin1String(o.name) == QLatin1String("temp-path")) option.setDefaultValue(default_temp);
    parser.addOption(option);
  }
  const QCommandLineOption help = parser.addHelpOption();
  // parse reports a bad command line instead of exiting as process would, so the output stream and
  // exit code are chosen here.
  if (!parser.parse(QCoreApplication::arguments())) {
    fprintf(stderr, "%s\n\n%s", qPrintable(parser.errorText()), qPrintable(parser.helpText()));
    return 1;
  }
  if (parser.isSet(help)) {
    fputs(qPrintable(parser.helpText()), stdout);
    return 0;
  }

  // The tray carries the notice and, when the user's permission is needed, the click that gives
  // it. Checked after the help option, so help does not need a tray.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    TLOG(WARNING, kLog, "Does not detect any system tray on this system.\n");
    return 1;
  }
  QApplication::setQuitOnLastWindowClosed(false);

  QSettings conf(app_folder + QStringLiteral("/conf/update.conf"), QSettings::IniFormat);
  conf.beginGroup(QStringLiteral("server"));
  const QString path = conf.value(QStringLiteral("path")).toString();
  const QString host = conf.value(QStringLiteral("host")).toString();
  conf.endGroup();
  // Host and path are joined with nothing between them, so the separating slash has to come from
  // the settings.
  const QString query_url = QStringLiteral("http://") + host + path;

  // Text that is not a plain decimal number becomes 0: "7" gives 7, but "7.0.4" gives 0.
  const int client_version = parser.value(QStringLiteral("client-version")).toInt(nullptr, 10);
  QList<int> server_versions;
  for (const QString& v : parser.values(QStringLiteral("server-version"))) server_versions << v.toInt(nullptr, 10);
  // NoProxy is stated because a default-constructed QNetworkProxy means the application-wide
  // proxy. The password, and with it standard input, is read only when a proxy server is given.
  QNetworkProxy proxy(QNetworkProxy::NoProxy);
  if (parser.isSet(QStringLiteral("proxy-server"))) {
    proxy = QNetworkProxy(QNetworkProxy::HttpProxy, parser.value(QStringLiteral("proxy-server")),
                          static_cast<quint16>(parser.value(QStringLiteral("proxy-port")).toInt(nullptr, 10)),
                          parser.value(QStringLiteral("proxy-username")),
                          ProxyPassword(parser.value(QStringLiteral("proxy-password"))));
  }
  QString temp_path = WindowsPathOption(parser.value(QStringLiteral("temp-path")));
  // Only the default folder is created; one named on the command line must exist already. A
  // failure is just logged here, because start() checks the folder again and ends the attempt.
  if (!parser.isSet(QStringLiteral("temp-path")) && !ruvaneMakeTempFolder(temp_path))
    TLOG(ERR, kLog, "Fail to make temp folder '%s'.\n", temp_path.toUtf8().constData());

  // Everything is set before start(), which checks the temp path at once and copies the query
  // settings into the querier.
  Ruvane ruvane;
  ruvane.setQueryUrl(query_url);
  ruvane.setClientVersion(client_version);
  ruvane.setServerVersions(server_versions);
  ruvane.setInstaller(parser.value(QStringLiteral("installer")));
  ruvane.setOs(parser.value(QStringLiteral("os")));
  ruvane.setArch(parser.value(QStringLiteral("arch")));
  ruvane.setOsVersion(parser.value(QStringLiteral("osversion")));
  ruvane.setTempPath(temp_path);
  ruvane.setRootPath(WindowsPathOption(parser.value(QStringLiteral("root-path"))));
  ruvane.setPortablePath(WindowsPathOption(parser.value(QStringLiteral("portable-path"))));
  ruvane.setProxy(proxy);
  // The attempt may end before the loop runs (a folder refused at once): the exit waits for it.
  ruvane.setExitFunction([](int code) {
    QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
  });
  ruvane.start();
  QObject::connect(&app, &QtSingleApplication::messageReceived, &ruvane, &Ruvane::terminate);
  return app.exec();
}
