/*
 * Turns commands and page requests into work for a fixed set of reusable tasks and publishes the
 * download table as whole copies. A command's path is checked and resolved first, then opens the
 * version browser or starts the share-link task. A download moves a task from the free pool to the
 * running map under a fresh id and back when it ends; an aborted task may pass through the held
 * list. Table, pool and maps have no lock and rely on the slots running on the manager's thread;
 * m_lock covers just the recorded requests and commands.
 */
#include "version-download-manager.h"

#include <QMutexLocker>
#include <QTimer>

#include "log.h"
#include "protocol-runner.h"
#include "protocol-task.h"
#include "shell-functions.h"

namespace {

const char kLog[] = "ui_mgr_debug";
constexpr int kRefreshIntervalMs = 2000;

// The separator is required, so "D:\a" passes while "D:a", which is relative to drive D's current
// folder, does not.
bool IsDriveAbsolute(const std::string& p) {
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

// Components between '\' or '/' separators, from `from` on.
template <typename F>
bool EveryComponent(const std::string& p, size_t from, F ok) {
  size_t start = from;
  // Runs one step past the end so that the last component is tested too: "D:\a\.." from 3 yields
  // "a" and then ".."; a trailing separator yields an empty last one.
  for (size_t i = from; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '\\' || p[i] == '/') {
      if (!ok(p.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

bool IsDotName(const std::string& c) { return c == "." || c == ".."; }

// A path inside the share as the NAS takes it: "/" then non-empty names, none "." or "..",
// none holding ':' or a control character.
bool IsShareRelative(const std::string& p) {
  if (p.size() < 2 || p[0] != '/') return false;
  return EveryComponent(p, 1, [](const std::string& c) {
    if (c.empty() || IsDotName(c)) return false;
    for (unsigned char ch : c)
      if (ch < 0x20 || ch == 0x7f || ch == ':' || ch == '\\') return false;
    return true;
  });
}

}  // namespace

VersionDownloadManager::VersionDownloadManager()
    : QObject(nullptr), m_thread(new QThread), m_share_task(nullptr), m_next_task_id(1),
      m_refresh_timer(nullptr) {
  for (int i = 0; i < kDownloadTasks; ++i) {
    ProtocolTask* task = new ProtocolTask(this);
    m_free_pool.append(task);
    connect(task, &ProtocolTask::sigUpdateProgress_StartToDownloadManager, this,
            qOverload<int>(&VersionDownloadManager::slotUpdateProgress));
  }
  // A child as well, so that it lives on the manager's thread with its timer.
  m_share_task = new ProtocolTask(this);
  // Takes the child tasks along, so they must exist by now. The timer is made afterwards without a
  // parent and stays on the constructing thread, whose event loop drives it; its timeouts reach
  // the manager as queued calls.
  moveToThread(m_thread);
  m_refresh_timer = new QTimer;
  m_refresh_timer->setInterval(kRefreshIntervalMs);
  connect(m_refresh_timer, &QTimer::timeout, this, qOverload<>(&VersionDownloadManager::slotUpdateProgress));
  m_refresh_timer->start();
}

VersionDownloadManager::~VersionDownloadManager() {
  disconnect(m_refresh_timer, nullptr, this, nullptr);
  m_refresh_timer->stop();
  delete m_refresh_timer;
  if (m_thread->isRunning()) {
    m_thread->quit();
    m_thread->wait();
  }
  // The download tasks go with the manager; each waits for a job still on its thread.
  delete m_share_task;
  delete m_thread;
}

void VersionDownloadManager::start() { m_thread->start(QThread::InheritPriority); }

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

bool VersionDownloadManager::resolvePath(const PObject& command, PathInfo& out) {
  ustring path = command["path"].asString();
  const std::string given(path.c_str_utf8());
  // Checked before the path is converted and looked up; index 3 skips "D:\", so "D:\sync\..\x"
  // fails at its second component.
  if (!IsDriveAbsolute(given) || !EveryComponent(given, 3, [](const std::string& c) { return !IsDotName(c); }))
    return false;
  toRealWindowsPath(path);
  PathInfo info;
  if (SystemDB::getPathInfoByPath(path, info) != 0) return false;
  info.relative_path.replace('\\', '/');
  if (!IsShareRelative(std::string(info.relative_path.c_str_utf8()))) return false;
  out = info;
  return true;
}

void VersionDownloadManager::slotHandleCommand(PObject command) {
  {
    // The block frees m_lock before record() takes it again; QMutex is not recursive by default,
    // so holding it there would deadlock.
    QMutexLocker lock(&m_lock);
    m_commands.append(command);
  }
  record(QStringLiteral("command"));
  if (!command.hasMember("action")) {
    TLOG(ERR, kLog, "Unexpected: command without action.\n");
    return;
  }
  const ustring action = command["action"].asString();
  if (action == "list_version") {
    slotHandleVersionList(command);
  } else if (action == "share_link") {
    handleShareLink(command);
  }
}

void VersionDownloadManager::slotHandleVersionList(PObject command) {
  // The listener has taken the notice token out; the dump masks secrets.
  TLOG(ERR, kLog, "VersionDownloadManager: Get command: %s\n", command.toString().c_str_utf8());
  PathInfo info;
  if (!resolvePath(command, info)) TLOG(ERR, kLog, "slotHandleVersionList: db op fail.\n");
  // Sent after a failed lookup too, then with a default PathInfo, whereas handleShareLink stops
  // there.
  emit sigLaunchVersionBrowse(info);
}

void VersionDownloadManager::handleShareLink(const PObject& command) {
  PathInfo info;
  if (!resolvePath(command, info)) {
    TLOG(ERR, kLog, "handleShareLink: db op fail.\n");
    return;
  }
  runShareLink(info);
}

void VersionDownloadManager::runShareLink(const PathInfo& path_info) {
  // One request at a time; a runner still set (also after an abort) counts as running.
  if (m_share_task->isRunning() || m_share_task->hasRunner()) return;
  ShareLinkRunner* runner = new ShareLinkRunner(path_info);
  connect(runner, &ShareLinkRunner::sigShowLink_StartToDownloadManager, this,
          &VersionDownloadManager::sigShareLinkDone);
  connect(runner, &ShareLinkRunner::sigShareLinkFail_StartToDownloadManager, this,
          &VersionDownloadManager::sigShareLinkFail);
  connect(runner, &ShareLinkRunner::sigShareLinkNoHost_StartToDownloadManager, this,
          &VersionDownloadManager::sigShareLinkNoHost);
  // Set once the signals are connected, so no result is missed, and before start(); from here the
  // guard above turns further requests away.
  m_share_task->setRunner(runner);
  m_share_task->start();
}

void VersionDownloadManager::slotHandlVersionDownload(VersionData version, PathInfo path_info,
                                                      QString save_path) {
  record(QStringLiteral("download"));
  // With all ten tasks taken the request is dropped, not queued: no row is added and no id is used
  // up.
  if (m_free_pool.isEmpty()) {
    emit sigAllDownloadTaskBusy();
    return;
  }
  ProtocolTask* task = m_free_pool.takeFirst();
  task->setRunner(new DownloadRunner(version, path_info, save_path));
  const int task_id = m_next_task_id++;
  DownloadTaskData row;
  row.version = version;
  row.path_info = path_info;
  row.save_path = save_path;
  row.progress = 0;
  row.total = version.size;
  row.task_id = task_id;
  m_table.append(row);
  m_running[task_id] = task;
  // The row and the running entry are already in place when the task starts, because
  // slotUpdateProgress ignores an id that is missing from either.
  task->setTaskId(task_id);
  task->start();
  emit sigRefreshDownloadTable(m_table);
}

// Rows are looked up afresh by id because deletions shift them: once row 0 of ids 1, 2, 3 is
// removed, id 3 is at row 1.
int VersionDownloadManager::rowOf(int task_id) const {
  for (int i = 0; i < m_table.size(); ++i)
    if (m_table[i].task_id == task_id) return i;
  return -1;
}

void VersionDownloadManager::holdBack(ProtocolTask* task) {
  if (task->hasRunner())
    m_held.append(task);
  else
    m_free_pool.append(task);
}

void VersionDownloadManager::slotUpdateProgress(int task_id) {
  // An aborted task is free again once its old runner is gone (its job-done report).
  ProtocolTask* from = qobject_cast<ProtocolTask*>(sender());
  if (from && !from->hasRunner() && m_held.removeOne(from)) m_free_pool.append(from);

  const int row = rowOf(task_id);
  if (row < 0) return;
  auto it = m_running.find(task_id);
  if (it == m_running.end()) return;
  ProtocolTask* task = it->second;
  DownloadTaskData& data = m_table[row];
  if (task->isFailed()) data.result = task->isAborted() ? 1 : 2;
  // A running task only updates its row here; the page sees the new numbers with the timer's next
  // refresh. A task that has ended falls through to be closed and reused.
  if (task->isRunning()) {
    data.finished = 0;
    data.total = task->getTotal();
    data.progress = task->getProgress();
    return;
  }
  data.finished = 1;
  m_running.erase(it);
  m_free_pool.append(task);
  emit sigRefreshDownloadTable(m_table);
}

void VersionDownloadManager::slotUpdateProgress() { emit sigRefreshDownloadTable(m_table); }

void VersionDownloadManager::slotUpdateDownloadProgress_StartFromControlCenter() {
  record(QStringLiteral("progress"));
  emit sigRefreshDownloadTable(m_table);
}

void VersionDownloadManager::slotAbortDownload_StartFromControlCenter(int task_id) {
  record(QStringLiteral("abort %1").arg(task_id));
  const int row = rowOf(task_id);
  // A row that has already ended keeps what it ended with: a saved file never reads
  // "Canceled".
  if (row >= 0 && m_table[row].finished == 0) {
    auto it = m_running.find(task_id);
    if (it != m_running.end()) {
      ProtocolTask* task = it->second;
      // Out of the map before abort(), so a late report for this id finds no running entry and
      // cannot change the canceled row.
      m_running.erase(it);
      task->abort();
      holdBack(task);
    }
    m_table[row].finished = 1;
    m_table[row].result = 1;
  }
  emit sigRefreshDownloadTable(m_table);
}

void VersionDownloadManager::slotDeleteDownloadHistory_StartFromControlCenter(int task_id) {
  record(QStringLiteral("delete %1").arg(task_id));
  const int row = rowOf(task_id);
  if (row >= 0) m_table.removeAt(row);
  emit sigRefreshDownloadTable(m_table);
}

void VersionDownloadManager::slotAbortAll() {
  record(QStringLiteral("abort_all"));
  while (!m_running.empty()) {
    ProtocolTask* task = m_running.begin()->second;
    m_running.erase(m_running.begin());
    task->abort();
    task->stopSampling();
    holdBack(task);
  }
  m_share_task->abort();
  m_share_task->stopSampling();
  // Only asks the event loop to end; wait() or the destructor blocks until it has. The rows of the
  // aborted downloads are left as they were.
  thread()->quit();
}
