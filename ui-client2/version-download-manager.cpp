#include "version-download-manager.h"

#include <QMutexLocker>

VersionDownloadManager::VersionDownloadManager() : QObject(nullptr), m_thread(new QThread) {
  moveToThread(m_thread);
}

VersionDownloadManager::~VersionDownloadManager() {
  if (m_thread->isRunning()) {
    m_thread->quit();
    m_thread->wait();
  }
  delete m_thread;
}

void VersionDownloadManager::start() { m_thread->start(); }

void VersionDownloadManager::wait() { m_thread->wait(); }

QStringList VersionDownloadManager::requests() const {
  QMutexLocker lock(&m_lock);
  return m_requests;
}

QList<PObject> VersionDownloadManager::commands() const {
  QMutexLocker lock(&m_lock);
  return m_commands;
}

void VersionDownloadManager::record(const QString& request) {
  QMutexLocker lock(&m_lock);
  m_requests.append(request);
}

void VersionDownloadManager::slotHandleCommand(PObject command) {
  {
    QMutexLocker lock(&m_lock);
    m_commands.append(command);
  }
  record(QStringLiteral("command"));
}

void VersionDownloadManager::slotAbortAll() {
  record(QStringLiteral("abort_all"));
  thread()->quit();
}

void VersionDownloadManager::slotHandlVersionDownload(VersionData, PathInfo, QString) {
  record(QStringLiteral("download"));
}

void VersionDownloadManager::slotAbortDownload_StartFromControlCenter(int task_id) {
  record(QStringLiteral("abort %1").arg(task_id));
}

void VersionDownloadManager::slotDeleteDownloadHistory_StartFromControlCenter(int task_id) {
  record(QStringLiteral("delete %1").arg(task_id));
}

void VersionDownloadManager::slotUpdateDownloadProgress_StartFromControlCenter() {
  record(QStringLiteral("progress"));
}
