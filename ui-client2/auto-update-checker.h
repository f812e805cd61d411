// The daily check for a new package. For now a stand-in: start, stop and the requests for a
// check are counted; no timer runs and no update program is ever started.
#pragma once
#include <QObject>

class AutoUpdateChecker : public QObject {
  Q_OBJECT

 public:
  static constexpr int kIntervalMs = 86400000;
  static constexpr int kFirstRunMs = 60000;

  AutoUpdateChecker();
  ~AutoUpdateChecker() override;

  void start();
  void stop();

  bool isStarted() const { return m_started; }
  int startCount() const { return m_starts; }
  int stopCount() const { return m_stops; }
  int checkCount() const { return m_checks; }

 public slots:
  void slotPackageUpdate_StartFromClientManager();

 private:
  bool m_started = false;
  int m_starts = 0;
  int m_stops = 0;
  int m_checks = 0;
};
