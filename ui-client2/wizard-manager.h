// The setup wizard's worker: lists the sub-folders of a NAS folder on a thread of its own, so
// the GUI thread never waits for the NAS while the user expands the NAS folder tree.
#pragma once
#include <QObject>
#include <QThread>

#include <cstdint>
#include <list>

#include "system-db.h"
#include "ui-metatypes.h"
#include "ustring.h"

class WizardManager : public QObject {
  Q_OBJECT

 public:
  WizardManager();
  ~WizardManager() override;

  void start();
  // Quits the thread's event loop and waits for it without a time limit.
  void stop();
  // Quits the thread's event loop without waiting: the manager and its thread are deleted
  // once a listing still running has returned. The caller forgets the manager.
  void stopAndDeleteLater();

  QThread* workerThread() const { return m_thread; }

 signals:
  void sigReturnSvrFolderList(uint64_t sess_id, ustring path, int result, std::list<ustring> folders);

 private slots:
  void getServerFolderList(ConnectionEntry conn_entry, uint64_t sess_id, uint64_t view_id, ustring path);

 private:
  QThread* m_thread;
  bool m_owns_thread = true;
};
