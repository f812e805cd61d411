/*
 * Keeps one child process slot and one repeating timer, and sends each reason to launch (first
 * run, periodic timeout, outside trigger, retry) through launchRuvane, which refuses while stopped
 * or while a child is running. The end of a run comes back through the finished signal and
 * restarts the timer. The m_stopped flag ties this together: stop and the destructor set it before
 * killing the child, so the end they cause schedules nothing.
 */
#include "auto-update-checker.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTimer>

#include <list>
#include <mutex>
#include <string>

#include "connection-info.h"
#include "log.h"
#include "shell-functions.h"
#include "system-db.h"
#include "system-setting.h"
#include "tessary-version.h"
#include "user-root.h"
#include "win32.h"

namespace {

const char* const kLog = "ruvane";
const int kAnotherRunning = 32;

std::mutex& WaitsMutex() {
  static std::mutex m;
  return m;
}

AutoUpdateChecker::Waits& CurrentWaits() {
  static AutoUpdateChecker::Waits waits;
  return waits;
}

// Gives a null string when the path cannot be converted; ReadInstallerType checks for that before
// it looks for the file.
QString HostPath(const QString& windows_path) {
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

// The installation folder: cleaned (program files + "/Kestrova/Tessary").
QString InstallationFolder() {
  return QDir::cleanPath(getProgramFilesFolder().replace(QLatin1Char('\\'), QLatin1Char('/')) +
                         QStringLiteral("/Kestrova/Tessary"));
}

// No INFO file means "portable"; a file that cannot be parsed or lacks the key means "unknown".
QString ReadInstallerType() {
  const QString info = HostPath(InstallationFolder() + QStringLiteral("/INFO"));
  if (info.isEmpty() || !QFile::exists(info)) return QStringLiteral("portable");
  QSettings settings(info, QSettings::IniFormat);
  const QVariant installer = settings.value(QStringLiteral("Package/installer"));
  if (settings.status() != QSettings::NoError || !installer.isValid()) return QStringLiteral("unknown");
  return installer.toString();
}

}  // namespace

void AutoUpdateChecker::setWaitsForTest(const Waits& waits) {
  std::lock_guard<std::mutex> lock(WaitsMutex());
  CurrentWaits() = waits;
}

// Returns a copy made under the lock, so a caller never holds a reference into the shared value.
AutoUpdateChecker::Waits AutoUpdateChecker::waits() {
  std::lock_guard<std::mutex> lock(WaitsMutex());
  return CurrentWaits();
}

AutoUpdateChecker::AutoUpdateChecker() : QObject(nullptr), m_timer(new QTimer(this)), m_process(new QProcess(this)) {
  m_timer->setSingleShot(false);
  m_timer->setInterval(waits().interval_ms);
  connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
          &AutoUpdateChecker::slotRuvaneFinished_StartFromQProcess);
  connect(m_timer, &QTimer::timeout, this, &AutoUpdateChecker::slotLaunchRuvane_StartFromTimer);
}

AutoUpdateChecker::~AutoUpdateChecker() {
  // Must come before kill: waitForFinished can deliver the finished signal, and its slot would
  // otherwise restart the timer.
  m_stopped = true;
  m_timer->stop();
  if (m_process->state() != QProcess::NotRunning) {
    m_process->kill();
    m_process->waitForFinished(5000);
  }
}

bool AutoUpdateChecker::isStarted() const { return m_timer->isActive(); }

void AutoUpdateChecker::start() {
  ++m_starts;
  m_stopped = false;
  m_timer->start(waits().interval_ms);
  // The repeating timer first fires after a whole interval, a day by default, so the first run
  // needs its own single shot.
  scheduleLaunch(waits().first_run_ms);
}

void AutoUpdateChecker::stop() {
  ++m_stops;
  // A ruvane killed now keeps its partial downloads for the next run; its end restarts
  // nothing.
  m_stopped = true;
  m_timer->stop();
  if (m_process->state() != QProcess::NotRunning) {
    m_process->kill();
    m_process->waitForFinished(5000);
  }
}

// The shot cannot be cancelled. One still pending after stop does fire, but launchRuvane returns
// at once while m_stopped is set; destroying this object drops it.
void AutoUpdateChecker::scheduleLaunch(int ms) {
  QTimer::singleShot(ms, this, &AutoUpdateChecker::slotLaunchRuvane_StartFromTimer);
}

QString AutoUpdateChecker::getInstallerType() {
  static std::once_flag once;
  static QString kind;
  // The value is kept until the process ends, so a later change to INFO is not noticed.
  std::call_once(once, [] { kind = ReadInstallerType(); });
  return kind;
}

// A failed query gives an empty list, and the launch then goes ahead without server versions.
QStringList AutoUpdateChecker::getServerVersions() {
  std::list<int32_t> versions;
  if (SystemDB::getPackageVersionList({5, 7, 6, 2, 8, 1}, versions) != 0) {
    TLOG(ERR, kLog, "Failed to get package version list.\n");
    return QStringList();
  }
  QStringList out;
  for (int32_t v : versions) out << QString::number(v);
  return out;
}

QString AutoUpdateChecker::programPath() {
  const QString app = QDir::cleanPath(perUserRoot() + QStringLiteral("/app"));
  return HostPath(app + QStringLiteral("\\bin\\ruvane.exe"));
}

QStringList AutoUpdateChecker::arguments() { return argumentsFor(getProxySetting()); }

QStringList AutoUpdateChecker::argumentsFor(const ProxyInfo& proxy) {
  QStringList args{QStringLiteral("--root-path"),
                   InstallationFolder(),
                   QStringLiteral("--portable-path"),
                   perUserRoot(),
                   QStringLiteral("--os"),
                   QStringLiteral("windows"),
                   QStringLiteral("--arch"),
                   QStringLiteral("i686"),
                   QStringLiteral("--osversion"),
                   QStringLiteral("unknown"),
                   QStringLiteral("--installer"),
                   getInstallerType(),
                   QStringLiteral("--client-version"),
                   QString::number(TESSARY_VERSION_BUILD)};
  // The option is repeated for each version: two versions add four arguments.
  for (const QString& v : getServerVersions()) args << QStringLiteral("--server-version") << v;
  if (proxy.use_proxy) {
    // The password goes on standard input ("-"), never on a command line others can read.
    args << QStringLiteral("--proxy-server") << QString::fromUtf8(proxy.proxy_ip.c_str())
         << QStringLiteral("--proxy-port") << QString::number(proxy.proxy_port) << QStringLiteral("--proxy-username")
         << QString::fromUtf8(proxy.user_name.c_str()) << QStringLiteral("--proxy-password") << QStringLiteral("-");
  }
  return args;
}

// Counts the trigger even when launchRuvane then starts nothing.
void AutoUpdateChecker::slotPackageUpdate_StartFromClientManager() {
  ++m_checks;
  launchRuvane();
}

void AutoUpdateChecker::slotLaunchRuvane_StartFromTimer() { launchRuvane(); }

void AutoUpdateChecker::slotRuvaneFinished_StartFromQProcess(int exit_code, QProcess::ExitStatus exit_status) {
  if (m_stopped) return;
  // The exit code means something only after a normal exit, hence the first test. With the default
  // waits, code 32 brings a new try after 60000 ms, while the timer below still starts its full
  // day.
  if (exit_status == QProcess::NormalExit && exit_code == kAnotherRunning) scheduleLaunch(waits().first_run_ms);
  // Restarting the running timer makes the interval count from the end of this run, not from its
  // launch.
  m_timer->start(waits().interval_ms);
}

void AutoUpdateChecker::launchRuvane() {
  if (m_stopped) return;
  if (m_process->state() != QProcess::NotRunning) {
    TLOG(DEBUG, kLog, "ruvane is still running, nothing started.\n");
    return;
  }
  const QString program = programPath();
  // Read once, so that the arguments and the password written below come from the same settings.
  const ProxyInfo proxy = getProxySetting();
  const QStringList args = argumentsFor(proxy);
  TLOG(DEBUG, kLog, "Start ruvane.\n");
  m_process->start(program, args, QIODevice::ReadWrite);
  if (proxy.use_proxy) m_process->write(QByteArray(proxy.password.c_str()));
  // Closes the channel once the pending bytes are written, so the child sees the end of its input,
  // with or without a password.
  m_process->closeWriteChannel();
  // Blocks the calling thread for up to the timeout, 30 s by default. A child that fails to start
  // sends no finished signal, so the next try comes from the timer if it is running, or from
  // another trigger.
  if (!m_process->waitForStarted(waits().start_timeout_ms)) TLOG(ERR, kLog, "Failed to start ruvane.\n");
}
