// The shell icon updater: refreshes the overlay icons of the folders queued since its last
// pass. For now a stand-in: its thread, its lock and its list are real, a pass only counts
// and empties the list.
#pragma once
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>

class CIconUpdater : public QObject {
  Q_OBJECT

 public:
  // Moves itself onto its own thread at once; the thread starts with start().
  CIconUpdater();
  ~CIconUpdater() override;

  void start();
  // Tells the thread to quit, sets the stop flag and waits until it has ended.
  void stop();
  // Any thread.
  void pushPath(const QString& path, const QString& sync_folder);

  bool isThreadRunning() const { return m_thread->isRunning(); }
  bool stopped() const { return m_stopped; }
  int passCount() const { return m_passes; }
  // Every folder pushed so far, in order (path, sync folder).
  QVector<QPair<QString, QString>> pushedPaths() const;

 public slots:
  void slotUpdateAllPath_StartFromTimer();

 private:
  QThread* m_thread;
  mutable QMutex m_lock;
  QVector<QPair<QString, QString>> m_pending;
  QVector<QPair<QString, QString>> m_pushed;
  std::atomic<bool> m_stopped{false};
  std::atomic<int> m_passes{0};
};
