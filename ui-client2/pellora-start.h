// The steps of pellora's start-up and clean-up that need no hub; PelloraMain runs them in
// order. Paths are under the per-user root R (perUserRoot()).
#pragma once
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class QApplication;
class QProcess;
class QTranslator;

extern const char kStartLog[];  // "ui_mgr_debug"

// R + "/" + relative, cleaned, Windows form with '/'.
QString startPath(const QString& relative);
// The host path of a Windows one (empty when it maps to no drive).
QString startHostPath(const QString& windows_path);

// Makes data, data/db, log, data/tmp and data/config, and closes data to other users
// (mode 0700) also when it existed before.
void makeStartFolders();
// The logger on log/ui.log, then the start-up line.
void startLogger();
// Logs each single-instance folder that was refused; false (with an error line) when no lock
// could be had at all, so the start must end.
bool reportSingleInstanceLock(const QStringList& refused, bool locked);

// Ends the process named by `pid_file` (relative to R) when its image is `image_name`
// ("dravik.exe"); the file stays. `killed_line` true logs "Killed old punch daemon" on success.
void endStaleProcess(const QString& pid_file, const char* image_name, bool killed_line);
// True when the file name of the process's image is `image_name`, without regard to case.
bool processImageIs(void* process, const char* image_name);

// ui.pid with pid="<pid>", then the pid line.
void writeUiPid();
void removeUiPid();

// data/certs.pem rewritten and handed to the SSL channels.
void exportCaCertificates();

// OpenSSL's strings and providers, the lock array and the two callbacks; and their removal.
void setUpOpenSSL();
void tearDownOpenSSL();
unsigned long opensslThreadId();
void opensslLockingCallback(int mode, int n, const char* file, int line);
// The lock array's size (0 before setUpOpenSSL and after tearDownOpenSSL).
int opensslLockCount();

// Starts app/bin/kintrel.exe in R, or logs why not; null when it was not started.
std::unique_ptr<QProcess> startKintrel();

// kintrel for the whole run of the tray: started as startKintrel() does, and started again
// whenever it ends before stop(), after a pause of 1 s that doubles up to 60 s (a run of
// 60 s or more starts over at 1 s). Before each new start the port file it left
// (data/config/kintrel.port) is removed, so no request of the tray goes to whatever takes
// that port next. Runs on the GUI thread.
class KintrelKeeper {
 public:
  static constexpr int kFirstPauseMs = 1000;
  static constexpr int kLongestPauseMs = 60000;
  static constexpr int kStopWaitMs = 5000;

  KintrelKeeper();
  // stop().
  ~KintrelKeeper();
  KintrelKeeper(const KintrelKeeper&) = delete;
  KintrelKeeper& operator=(const KintrelKeeper&) = delete;

  // False when app/bin/kintrel.exe is missing (logged; nothing is started, now or later).
  bool start();
  // Ends it with SIGTERM, so it removes its files; killed when it is not gone after
  // kStopWaitMs. No new start after this.
  void stop();
  // The pause before the next start (tests).
  int nextPauseMs() const { return pause_ms; }

 private:
  void launch();
  void ended();

  std::unique_ptr<QProcess> process;
  QTimer restart;
  QElapsedTimer running_for;
  int pause_ms;
  bool stopping;
};

// SIGTERM, SIGHUP and SIGINT end the session as the tray's quit does: the handler only
// writes the signal's number to a pipe, which the event loop reads; `on_end` runs there, on
// the GUI thread, for the first signal only. `context` owns the pipe's watcher.
void catchSessionEndSignals(QObject* context, std::function<void(int)> on_end);

// The translator of the UI language, installed in `app`; null when its catalogue is missing
// or empty. `chosen` (when given) receives the code looked for ("def" replaced by the
// locale's).
std::unique_ptr<QTranslator> installLanguage(QApplication& app, QString* chosen = nullptr);

// app/conf/services.conf handed to the lookup and tunnel settings (a missing file leaves them
// unset).
void loadServiceSettings();

// The migration's body: 0 or -1.
int runClientUpdate();

// The update-failed box. kContinue: start-up goes on (data set aside, or the box closed
// without a button); kEnd: start-up ends with -1 (Exit, or a failed set-aside).
enum class UpdateFailedChoice { kContinue, kEnd };
UpdateFailedChoice runUpdateFailedDialog();

// Sets data/db/sys.sqlite and data/session aside as <name>.broken; an item that does not
// exist is nothing to set aside. 0, or -1 after deleting both and showing the error box.
int backupBrokenData();

// The shell icon-overlay set-up; a failure is logged only.
void setUpIconOverlay();

// Logs the failed read of the connection list and shows the database error box.
void reportConnectionListFailure();
