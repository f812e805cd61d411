#include "icon-updater.h"

#include <QMutexLocker>

CIconUpdater::CIconUpdater() : QObject(nullptr), m_thread(new QThread) { moveToThread(m_thread); }

CIconUpdater::~CIconUpdater() {
  if (m_thread->isRunning()) {
    m_thread->quit();
    m_thread->wait();
  }
  delete m_thread;
}

void CIconUpdater::start() {
  m_stopped = false;
  m_thread->start();
}

void CIconUpdater::stop() {
  m_thread->quit();
  m_stopped = true;
  m_thread->wait();
}

void CIconUpdater::pushPath(const QString& path, const QString& sync_folder) {
  QMutexLocker lock(&m_lock);
  m_pending.append(qMakePair(path, sync_folder));
  m_pushed.append(qMakePair(path, sync_folder));
}

QVector<QPair<QString, QString>> CIconUpdater::pushedPaths() const {
  QMutexLocker lock(&m_lock);
  return m_pushed;
}

void CIconUpdater::slotUpdateAllPath_StartFromTimer() {
  if (m_stopped) return;
  QMutexLocker lock(&m_lock);
  m_pending.clear();
  ++m_passes;
}
