// The start-up steps of pellora that need no hub (PelloraMain in pellora-main.cpp runs them).
#include "pellora-start.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QThreadPool>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>

#include "ca-certificate-exporter.h"
#include "icon-overlay.h"
#include "channel.h"
#include "client-updater-core.h"
#include "config.h"
#include "file-op-win.h"
#include "kvel-locale.h"
#include "kvel-msgbox.h"
#include "log.h"
#include "tessary-version.h"
#include "logger.h"
#include "lookup-service-client.h"
#include "utils/openssl_init.h"
#include "ui-language.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"
#include "win32.h"

const char kStartLog[] = "ui_mgr_debug";

namespace {

const int kVersion = TESSARY_VERSION_BUILD;

ustring ToUstring(const QString& s) { return ustring(reinterpret_cast<const uchar16_t*>(s.utf16())); }

// The lock table and its size. The size stays 0 until every mutex is initialised, so the callback
// and the teardown never touch a half-built table.
pthread_mutex_t* g_ssl_locks = nullptr;
int g_ssl_lock_count = 0;

}  // namespace

// Every relative name used at start-up hangs below the per-user root. The result has '/'
// separators and is still a Windows path; calls that need a host path send it through
// startHostPath.
QString startPath(const QString& relative) { return QDir::cleanPath(perUserRoot() + QLatin1Char('/') + relative); }

// Empty when the path has no host counterpart. decodeName is the inverse of the encoding Qt
// applies when it opens a file, so the host's bytes survive the round trip.
QString startHostPath(const QString& windows_path) {
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

void makeStartFolders() {
  // CreateDirectoryW makes one level only, so "data" has to come before its subfolders. The result
  // is ignored because a folder that already exists also counts as a failure.
  for (const char* name : {"data", "data/db", "log", "data/tmp", "data/config"})
    CreateDirectoryW(ToUstring(QDir::toNativeSeparators(startPath(QLatin1String(name)))).c_str(), nullptr);
  // The data folder holds login sessions, scrambled proxy passwords and the IPC tokens, the log
  // folder the names of synced files: their owner only, also when an older version made them
  // open.
  for (const char* name : {"data", "log"}) {
    // chmod works on the host's file system and needs the translated path. The subfolders keep
    // their own modes, but other users cannot pass through "data" to reach them.
    const QString host = startHostPath(startPath(QLatin1String(name)));
    if (!host.isEmpty()) chmod(QFile::encodeName(host).constData(), 0700);
  }
}

// The log file lies in "log", so makeStartFolders has to run first on a new installation.
void startLogger() {
  Logger::Initialize(Logger::FILE_LOGGER, ToUstring(startPath(QStringLiteral("log/ui.log"))),
                     ToUstring(startPath(QStringLiteral("app/log_template/syncfolder_c.debug"))), 50);
  TLOG(INFO, kStartLog, "Tessary UI startup, version:%d\n", kVersion);
}

// Refused folders are only logged; whether start-up may go on depends on the lock alone, which is
// passed back unchanged.
bool reportSingleInstanceLock(const QStringList& refused, bool locked) {
  for (const QString& folder : refused)
    TLOG(WARNING, kStartLog, "single-instance folder [%s] refused (a link, another user's or no folder)\n",
         folder.toUtf8().constData());
  if (!locked) TLOG(ERR, kStartLog, "no folder of this user for the single-instance lock, not started\n");
  return locked;
}

// Compares just the file name, without regard to case: "C:\x\KINTREL.EXE" matches "kintrel.exe".
// The handle needs query rights. When the name cannot be read the answer is false, so the process
// is left alone.
bool processImageIs(void* process, const char* image_name) {
  WCHAR buf[4096];
  // On input this is the capacity in characters, on output the length of the path.
  DWORD size = sizeof(buf) / sizeof(buf[0]);
  if (!QueryFullProcessImageNameW(process, 0, buf, &size)) return false;
  const QString path = QString::fromUtf16(buf, static_cast<int>(size));
  const QString name = path.mid(path.lastIndexOf(QLatin1Char('\\')) + 1);
  return name.compare(QLatin1String(image_name), Qt::CaseInsensitive) == 0;
}

// Ends a process left over from an earlier run. The system may have given the stored pid to
// another program since, so the image name is checked before anything is terminated.
void endStaleProcess(const QString& pid_file, const char* image_name, bool killed_line) {
  const ustring path = ToUstring(startPath(pid_file));
  if (!IsFileExist(path, false)) {
    TLOG(INFO, kStartLog, "No pid file found, do nothing\n");
    return;
  }
  FILE* f = _wfopen(path.c_str(), u"rt");
  if (!f) {
    TLOG(ERR, kStartLog, "Open pid file failed, do nothing\n");
    return;
  }
  // Holds at most 15 characters of the first line. Reading stops at the first non-digit, so
  // "4312\n" gives 4312, and an empty file leaves pid at 0.
  char line[16] = {0};
  if (!std::fgets(line, sizeof(line), f)) line[0] = 0;
  std::fclose(f);
  DWORD pid = 0;
  for (const char* p = line; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + static_cast<DWORD>(*p - '0');
  HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process && processImageIs(process, image_name)) {
    const BOOL ended = TerminateProcess(process, 0);
    CloseHandle(process);
    // killed_line governs only this log line, not whether the process is ended.
    if (ended && killed_line) TLOG(INFO, kStartLog, "Killed old punch daemon\n");
    return;
  }
  // Reached with a handle when the pid belongs to another image: the handle is closed and that
  // process runs on. The same message then covers both this case and a failed open.
  if (process) CloseHandle(process);
  TLOG(ERR, kStartLog, "Open handle to daemon failed\n");
}

void writeUiPid() {
  Config pid;
  pid[u"pid"] = ustring(std::to_string(GetCurrentProcessId()).c_str());
  pid.write(ToUstring(startPath(QStringLiteral("ui.pid"))));
  TLOG(INFO, kStartLog, "pid %llu\n", static_cast<unsigned long long>(GetCurrentProcessId()));
}

void removeUiPid() { FSRemove(ToUstring(startPath(QStringLiteral("ui.pid"))), false); }

// Channel gets the path whatever the export did, as its result is not looked at.
// LookupServiceClient reads the same path for its HTTPS requests.
void exportCaCertificates() {
  const QString path = startPath(QStringLiteral("data/certs.pem"));
  CaCertificateExporter exporter(path);
  exporter.exportCertificates();
  Channel::SetVerifyCAPath(ToUstring(path));
}

unsigned long opensslThreadId() { return static_cast<unsigned long>(pthread_self()); }

void opensslLockingCallback(int mode, int n, const char* /*file*/, int /*line*/) {
  // Valid indexes run from 0 to the count minus 1; with no table the count is 0 and every call
  // returns here.
  if (n < 0 || n >= g_ssl_lock_count) return;
  // Any mode without the CRYPTO_LOCK bit is taken as an unlock.
  if (mode & CRYPTO_LOCK)
    pthread_mutex_lock(&g_ssl_locks[n]);
  else
    pthread_mutex_unlock(&g_ssl_locks[n]);
}

int opensslLockCount() { return g_ssl_lock_count; }

void setUpOpenSSL() {
  // OpenSSL 3 takes no memory functions of the old form and uses the C runtime's already.
  DedarApplication::InitOpenSSL();
  ERR_load_crypto_strings();
  SSL_load_error_strings();
  SSL_library_init();
  // In OpenSSL 3 this is a macro with the value 1, so the table has a single mutex.
  const int count = CRYPTO_num_locks();
  g_ssl_locks = static_cast<pthread_mutex_t*>(OPENSSL_malloc(static_cast<size_t>(count) * sizeof(pthread_mutex_t)));
  // Leaves the count at 0 and sets no callbacks; tearDownOpenSSL can still be called, since
  // OPENSSL_free accepts null.
  if (!g_ssl_locks) return;
  for (int i = 0; i < count; ++i) pthread_mutex_init(&g_ssl_locks[i], nullptr);
  g_ssl_lock_count = count;
  // Both do nothing in OpenSSL 3, which locks for itself.
  CRYPTO_set_id_callback(opensslThreadId);
  CRYPTO_set_locking_callback(opensslLockingCallback);
}

void tearDownOpenSSL() {
  // The callbacks are withdrawn before the mutexes they use are destroyed. Resetting pointer and
  // count at the end makes a second call harmless.
  CRYPTO_set_locking_callback(nullptr);
  CRYPTO_set_id_callback(nullptr);
  for (int i = 0; i < g_ssl_lock_count; ++i) pthread_mutex_destroy(&g_ssl_locks[i]);
  OPENSSL_free(g_ssl_locks);
  g_ssl_locks = nullptr;
  g_ssl_lock_count = 0;
}

// Null when the program file is missing. Otherwise the caller has to keep the object for as long
// as the daemon should run, because destroying a QProcess kills its process. start() does not
// wait, so a non-null result does not yet mean that the daemon runs.
std::unique_ptr<QProcess> startKintrel() {
  const QString program = startPath(QStringLiteral("app/bin/kintrel.exe"));
  if (!IsFileExist(ToUstring(program), true)) {
    TLOG(ERR, kStartLog, "punch-daemon does not exist\n");
    TLOG(ERR, kStartLog, "punchd is not correctly initialized (ignore)\n");
    return nullptr;
  }
  TLOG(INFO, kStartLog, "starting punch daemon at '%s'\n", program.toUtf8().constData());
  std::unique_ptr<QProcess> process(new QProcess());
  // The two folder arguments below are relative, so this directory makes "log" the log folder
  // under the root and "." the root itself.
  process->setWorkingDirectory(startHostPath(perUserRoot()));
  // Nothing is read from its channels: they must not fill up and stall it.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start(startHostPath(program), QStringList() << QStringLiteral("--log_folder") << QStringLiteral("log")
                                                       << QStringLiteral("--info_folder") << QStringLiteral("."));
  return process;
}

// The caller has to keep the returned translator: installTranslator does not take ownership, and a
// destroyed translator is removed from the application. A null result means that no translation
// was installed.
std::unique_ptr<QTranslator> installLanguage(QApplication& app, QString* chosen) {
  loadUILanguage();
  QString code = getUILanguage();
  if (code == QLatin1String("def")) code = KvelLocale::getDefaultLanguage();
  // Set before loading, so the caller learns the language even when its translation file is
  // missing or empty.
  if (chosen) *chosen = code;
  std::unique_ptr<QTranslator> translator(new QTranslator());
  if (!translator->load(QStringLiteral(":/") + code + QStringLiteral(".qm")) || translator->isEmpty())
    return nullptr;
  app.installTranslator(translator.get());
  return translator;
}

void loadServiceSettings() {
  Config services;
  // If the file cannot be read, hosts that were never set stay empty, and Send later refuses
  // requests with a log line naming the setting.
  if (services.read(ToUstring(startPath(QStringLiteral("app/conf/services.conf")))) != 0) return;
  LoadLookupSettings(services);
}

int runClientUpdate() {
  ClientUpdaterCore* core = new ClientUpdaterCore();
  const int result = core->Update();
  delete core;
  return result;
}

namespace {

// The update-failed box: a close by the title bar is its reject(), which goes on as any other
// way of closing it (a box without an escape button would ignore that close).
class UpdateFailedBox : public QMessageBox {
 public:
  UpdateFailedBox() = default;

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Calls QDialog's handler directly and so skips QMessageBox's own, which ignores the close
    // when there is no escape button.
    QDialog::closeEvent(event);
    reject();
  }
};

}  // namespace

// Blocks until the user answers. Continue goes on only if backupBrokenData succeeds; exit ends the
// start.
UpdateFailedChoice runUpdateFailedDialog() {
  TLOG(ERR, kStartLog, "###### Update Failed. ######\n");
  UpdateFailedBox box;
  box.setText(uiString(uiStringIndex(QStringLiteral("upgrade_failed"))));
  box.setWindowTitle(uiString(uiStringIndex(QStringLiteral("app_name"))));
  box.setIcon(QMessageBox::Warning);
  QPushButton* continue_button =
      box.addButton(uiString(uiStringIndex(QStringLiteral("btn_continue"))), QMessageBox::ActionRole);
  QPushButton* exit_button = box.addButton(uiString(uiStringIndex(QStringLiteral("tray_exit"))), QMessageBox::ActionRole);
  UiTheme& theme = UiTheme::getInstance();
  box.setStyleSheet(theme.scaleStyleSheet(QStringLiteral("QMessageBox { background-color: white; }")));
  continue_button->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(6, 4)));
  exit_button->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(7, 4)));
  for (QPushButton* b : {continue_button, exit_button}) {
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);
  }
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  if (clicked == continue_button) {
    TLOG(INFO, kStartLog, "###### User click continue btn bkp system DB and session folder. ######\n");
    if (backupBrokenData() == 0) return UpdateFailedChoice::kContinue;
    TLOG(ERR, kStartLog, "Failed to backup broken data.\n");
    return UpdateFailedChoice::kEnd;
  }
  if (clicked == exit_button) {
    TLOG(INFO, kStartLog, "###### User click exit btn, terminate tessary process. ######\n");
    return UpdateFailedChoice::kEnd;
  }
  // Closing by the title bar leaves clickedButton() null, so the start goes on without setting any
  // data aside.
  return UpdateFailedChoice::kContinue;
}

// Renames the database and the session folder to names ending in ".broken" and returns 0, or -1
// after a failure. If the database was renamed but the session folder could not be, the renamed
// database stays, the session folder is deleted and the result is -1.
int backupBrokenData() {
  const QString db = startPath(QStringLiteral("data/db/sys.sqlite"));
  const QString db_bkp = db + QStringLiteral(".broken");
  const QString ses = startPath(QStringLiteral("data/session"));
  const QString ses_bkp = ses + QStringLiteral(".broken");
  const ustring u_db = ToUstring(db), u_db_bkp = ToUstring(db_bkp);
  const ustring u_ses = ToUstring(ses), u_ses_bkp = ToUstring(ses_bkp);
  TLOG(INFO, kStartLog, "#### bkpSysDBPath = [%s], bkpSessionPath = [%s]\n", db_bkp.toUtf8().constData(),
       ses_bkp.toUtf8().constData());
  bool ok = false;
  // An item that is not there is nothing to set aside: after a failed migration of an old
  // layout neither the database nor the session folder exists yet.
  do {
    if (IsFileExist(u_db, false)) {
      // An earlier ".broken" copy is removed first, so at most one generation is kept. If that
      // fails, the break leaves ok false and skips the session folder as well.
      if (IsFileExist(u_db_bkp, false) && FSRemove(u_db_bkp, false) != 0) {
        TLOG(ERR, kStartLog, "Failed to remove system DB at [%s].\n", db_bkp.toUtf8().constData());
        break;
      }
      if (FSRename(u_db, u_db_bkp, false) != 0) {
        TLOG(ERR, kStartLog, "Failed to rename sys.sqlite to sys.sqlite.broken \n.\n");
        break;
      }
    }
    if (IsFileExist(u_ses, false)) {
      if (IsFileExist(u_ses_bkp, false) && FSRemove(u_ses_bkp, false) != 0) {
        TLOG(ERR, kStartLog, "Failed to remove session folder at [%s]\n", ses_bkp.toUtf8().constData());
        break;
      }
      if (FSRename(u_ses, u_ses_bkp, false) != 0) {
        TLOG(ERR, kStartLog, "Failed to rename session folder to session.broken \n.\n");
        break;
      }
    }
    ok = true;
  } while (false);
  if (ok) return 0;
  TLOG(ERR, kStartLog, "###### Backup system DB and session folder failed. ######\n");
  // After a failure, whatever still stands under its original name is deleted, not kept. Both
  // removals are tried, and a failed one is only logged.
  if (IsFileExist(u_db, false) && FSRemove(u_db, false) != 0) TLOG(ERR, kStartLog, "Failed to remove system DB.\n");
  if (IsFileExist(u_ses, false) && FSRemove(u_ses, false) != 0)
    TLOG(ERR, kStartLog, "Failed to remove session folder.\n");
  // arg(-3) fills the number into the message's placeholder. The box blocks, so the function
  // returns only after the user has closed it.
  showWarningMsgBox(uiString(uiStringIndex(QStringLiteral("app_name"))),
                    uiString(uiStringIndex(QStringLiteral("err_inval"))).arg(-3), nullptr);
  return -1;
}

void setUpIconOverlay() {
  // A negative result is only a warning; start-up does not depend on the overlay.
  if (setupIconOverlay() < 0) TLOG(WARNING, kStartLog, "icon overlay is not correctly initialized\n");
}

// Logs first, then blocks in the warning box until it is closed. What happens next is up to the
// caller, as nothing is returned.
void reportConnectionListFailure() {
  TLOG(ERR, kStartLog, "Failed to get all connection entry\n");
  showWarningMsgBox(uiString(uiStringIndex(QStringLiteral("app_name"))),
                    uiString(uiStringIndex(QStringLiteral("err_database"))), nullptr);
}
