// The shell icon updater: collects the folders in which files changed their sync state and,
// on each timer run, tells the shell about every such folder and each folder above it up to
// its sync folder, so that Explorer redraws their overlay icons. Paths are Windows paths
// ('\' or '/' separators, "X:\" a root) and are taken apart as text: Qt's file classes on
// this host would read "C:\s\a" as a relative name.
#pragma once
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <atomic>
#include <functional>

struct IconUpdateEntry {
  QString m_strPath;        // the folder to refresh, '\' separators
  QString m_strSyncFolder;  // its sync folder, '\' separators
};

class CIconUpdater : public QObject {
  Q_OBJECT

 public:
  typedef std::function<void(const QString& folder)> Notifier;

  // Moves itself onto its own thread at once; the thread starts with start(). `notify` tells
  // the shell about one folder (notifyPathChanged when empty).
  explicit CIconUpdater(Notifier notify = Notifier());
  ~CIconUpdater() override;

  void start();
  // Tells the thread to quit, sets the stop flag and waits until it has ended; a run in hand
  // ends after the folder it is notifying.
  void stop();
  // Any thread: queues the folder of a changed file unless a queued folder covers it.
  void pushPath(const QString& path, const QString& syncFolder);
  // Whether a queued folder is `folder` or lies below it (without regard to case).
  bool isPathDuplicate(const QString& folder);
  // The entry's folder, then each parent while longer than the sync folder, never above a
  // drive root.
  QStringList genPropagatePath(const IconUpdateEntry& entry);

  // The Windows form of a path's parts, as the updater takes them.
  static QString nativePath(const QString& path);
  static bool isRootFolder(const QString& native);
  static QString parentFolder(const QString& native);

  // Records for tests.
  bool isThreadRunning() const { return m_pThread->isRunning(); }
  bool stopped() const { return m_bStop; }
  int passCount() const { return m_passes; }
  // The latest (path, sync folder) pairs handed to pushPath, as given, oldest first (the
  // newest 4096 are kept).
  QVector<QPair<QString, QString>> pushedPaths() const;
  int queuedCount() const;

 private slots:
  void slotUpdateAllPath_StartFromTimer();

 private:
  friend class ClientManager;  // connects its refresh timer to the private slot

  QList<IconUpdateEntry> m_updateList;
  // Every queued folder and each folder above it (case-folded, with and without the trailing
  // separator), so that the duplicate check is one look-up; under m_pMutex with the list.
  QSet<QString> m_covered;
  QMutex* m_pMutex;
  QThread* m_pThread;
  std::atomic<bool> m_bStop{false};
  Notifier m_notify;
  std::atomic<int> m_passes{0};
  mutable QMutex m_recordLock;
  QVector<QPair<QString, QString>> m_pushed;
};
