#include "wizard-manager.h"

#include "log.h"
#include "nas-request.h"

namespace {
const ustring& Component() {
  static const ustring* c = new ustring("wizard_debug");
  return *c;
}
}  // namespace

WizardManager::WizardManager() : QObject(nullptr), m_thread(new QThread) {
  // The listing crosses threads both ways as queued calls.
  qRegisterMetaType<qulonglong>("uint64_t");  // as the hub registers it
  qRegisterMetaType<ustring>("ustring");
  qRegisterMetaType<ConnectionEntry>("ConnectionEntry");
  qRegisterMetaType<std::list<ustring>>("std::list<ustring>");
  moveToThread(m_thread);
}

WizardManager::~WizardManager() {
  if (m_owns_thread) delete m_thread;
}

void WizardManager::start() { m_thread->start(QThread::InheritPriority); }

void WizardManager::stop() {
  m_thread->quit();
  m_thread->wait();
}

void WizardManager::stopAndDeleteLater() {
  m_owns_thread = false;
  QThread* t = m_thread;
  // finished() is emitted on the ending thread: the manager goes with the thread's last
  // deferred deletions, the thread object later on the thread that made it.
  connect(t, &QThread::finished, this, &QObject::deleteLater, Qt::DirectConnection);
  connect(t, &QThread::finished, t, &QObject::deleteLater);
  if (!t->isRunning()) {
    // Never started, or already over: nothing will emit finished() any more.
    delete this;
    delete t;
    return;
  }
  t->quit();
}

void WizardManager::getServerFolderList(ConnectionEntry conn_entry, uint64_t sess_id, uint64_t view_id,
                                        ustring path) {
  TLOG(DEBUG, Component(), "Recieve List Folder request for path '%s'.\n", path.c_str_utf8());
  std::list<ustring> folders;
  int result = ProJXGetSubFolderList(folders, conn_entry, view_id, path);
  if (result < 0) {
    TLOG(ERR, Component(), "Failed to ProJXGetSubFolderListBySession '%d'.\n", result);
    folders.clear();
  }
  emit sigReturnSvrFolderList(sess_id, path, result, folders);
}
