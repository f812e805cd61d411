// Starts the updater ruvane.exe: once a minute after normal operation begins, then a day
// after the end of each run, at once when a NAS is linked or changes its server version, and
// again a minute after a run that found another ruvane in the way (exit code 32). The options
// come from pellora's own knowledge; the proxy password goes on the child's standard input.
// Main thread only.
#pragma once
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class QTimer;
class ClientManager;
class ProxyInfo;

class AutoUpdateChecker : public QObject {
  Q_OBJECT

 public:
  // The waits of the schedule; the program keeps these, tests shorten them.
  struct Waits {
    int first_run_ms = 60000;     // after start, and after an exit with 32
    int interval_ms = 86400000;   // from the end of one run to the next
    int start_timeout_ms = 30000; // for the process to have started
  };
  static void setWaitsForTest(const Waits& waits);
  static Waits waits();

  AutoUpdateChecker();
  ~AutoUpdateChecker() override;

  void start();
  void stop();

  // The installer kind ("portable", "unknown" or INFO's [Package] installer), read once per
  // process; the server versions of the linked NAS, highest first.
  static QString getInstallerType();
  static QStringList getServerVersions();
  // The program and arguments a launch uses now.
  static QString programPath();
  static QStringList arguments();

  // What the hub's tests read: the periodic timer is running; how often start, stop and the
  // trigger were called.
  bool isStarted() const;
  int startCount() const { return m_starts; }
  int stopCount() const { return m_stops; }
  int checkCount() const { return m_checks; }
  QTimer* updateTimer() const { return m_timer; }
  QProcess* process() const { return m_process; }

 private slots:
  void slotPackageUpdate_StartFromClientManager();
  void slotLaunchRuvane_StartFromTimer();
  void slotRuvaneFinished_StartFromQProcess(int exit_code, QProcess::ExitStatus exit_status);

 private:
  friend class ClientManager;  // connects the trigger slot

  static QStringList argumentsFor(const ProxyInfo& proxy);
  void launchRuvane();
  void scheduleLaunch(int ms);

  QTimer* m_timer;
  QProcess* m_process;
  bool m_stopped = false;
  int m_starts = 0;
  int m_stops = 0;
  int m_checks = 0;
};
