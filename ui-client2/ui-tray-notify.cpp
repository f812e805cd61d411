/*
 * Polls the daemon's event queues, transfer map and global status from a pthread and turns them
 * into signals that carry ready-made texts. A cycle handles recent files, progress, the three
 * overlay queues, a balloon when one is due, and lastly the status, so names gathered early in a
 * cycle can be announced later in the same one. Calls from other threads meet the loop only in
 * fields under m_mutex: the pending names, the last status, the cycle counter and the thread
 * state. Resetting the last status makes the next cycle send the tray state again, and stop()
 * works by changing the thread state, which the loops check between events.
 */
#include "ui-tray-notify.h"

#include <QElapsedTimer>

#include <chrono>
#include <thread>

#include "client-manager.h"
#include "history-db.h"
#include "log.h"
#include "monotonic-clock.h"
#include "system-db.h"
#include "system-setting.h"
#include "ui-event-queue.h"
#include "ui-global-status.h"
#include "ui-string-table.h"
#include "worker-info-mgr.h"

namespace {

const char kLog[] = "tray_updator_debug";

constexpr int kCycleSleepMs = 1000;
// Names gather at least this long before a balloon reports them, unless the status turns to 3,
// which reports them at once.
constexpr int64_t kReportIntervalMs = 15000;
constexpr int kBalloonMs = 1000;

// Keys of the UI string table.
constexpr int kTextAppName = 13;
constexpr int kTextFileAdded = 116;
constexpr int kTextFileDeleted = 307;
constexpr int kTextUpdatedFiles = 136;
constexpr int kTextNewShare = 106;
constexpr int kTextLockedFile = 328;
constexpr int kTextProcessingFiles = 65;
constexpr int kTextUpToDate = 286;
constexpr int kTextPaused = 155;

// Shared by all instances and read by start() without a guard of its own, so set it while no
// start() is under way.
std::function<int(pthread_t*, void* (*)(void*), void*)> g_create_thread;

// Holds the mutex for one scope, so an early return cannot leave it locked. A copy would unlock it
// twice, hence the deleted copy operations.
class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* m_;
};

QString FromUstring(const ustring& s) { return QString::fromUtf8(s.c_str_utf8(), static_cast<int>(s.size())); }

ustring ToUstring(const QString& s) { return ustring(s.toUtf8().constData()); }

// The event's path without its leading "/".
QString RelativePath(const UIFileEvent& event) {
  // "/docs/a.txt" gives "docs/a.txt". A path of just "/" gives the empty text, which
  // processRecentFiles() skips.
  QString rel = FromUstring(event.path);
  if (rel.startsWith('/')) rel.remove(0, 1);
  return rel;
}

// sync folder + "/" + rel in the Windows form the history row and the icon updater take.
QString FullPath(const QString& sync_folder, const QString& rel) {
  // "C:/Sync" and "docs/a.txt" give "C:\Sync\docs\a.txt". The separator is added only when the
  // folder does not end in one, and the replacement covers the folder part too.
  QString full = sync_folder;
  if (!full.endsWith('\\') && !full.endsWith('/')) full += '/';
  full += rel;
  full.replace('/', '\\');
  return full;
}

// A session's record for an event; false (logged) when it cannot be read or has no row, so
// that nothing is made from an empty folder name.
bool SessionOf(quint64 session_id, SessionInfo& out) {
  // Callers pop the event before they ask for its session, so an event that fails here is dropped
  // and not tried again.
  if (SystemDB::getSessionInfoBySessionID(session_id, out) != 0 || out.sync_folder.empty()) {
    TLOG(ERR, kLog, "Get getSessionInfoBySessionID failed for session %llu\n",
         static_cast<unsigned long long>(session_id));
    return false;
  }
  return true;
}

// The rows of the status table with a fixed answer.
struct StatusRow {
  int status;
  // Used only in the log lines before and after the signal.
  const char* handler;
  int tray_mode;
  int icon;
  int statement;
  int title;  // 0: none
  bool balloon;
};
// Searched from the top by handleStatus(). Statuses 3 and 4 have no row because their texts or
// icons depend on live values. The codes -6 and -12 give the same tray state, yet a change from
// one to the other still counts as a new status and sends it again.
const StatusRow kStatusRows[] = {
    {0, "HandleInitEvent", 1, 6, 258, 0, false},
    {1, "HandlePauseEvent", 2, 0, 155, 0, false},
    {5, "HandleUnstableEvent", 5, 7, 218, 0, false},
    {-1, "HandleErrIOEvent", 1, 6, 258, 0, false},
    {-2, "HandleErrAuthEvent", 3, 1, 309, kTextPaused, true},
    {-3, "HandleErrVersionEvent", 3, 1, 299, kTextPaused, true},
    {-4, "HandleErrJXMDisableEvent", 2, 0, 309, kTextPaused, true},
    {-5, "HandleErrQuotaEvent", 2, 0, 39, kTextPaused, true},
    {-6, "HandleErrDiskFullEvent", 2, 0, 1, kTextPaused, true},
    {-12, "HandleErrDiskFullEvent", 2, 0, 1, kTextPaused, true},
    {-7, "HandleErrAbnormalEvent", 1, 4, 221, 0, true},
    {-8, "HandleErrVersionOldServerEvent", 3, 1, 61, kTextPaused, true},
    {-9, "HandleErrVersionOldClientEvent", 3, 1, 66, kTextPaused, true},
    {-10, "HandleErrJXIDChangedEvent", 3, 1, 296, kTextPaused, true},
    {-11, "HandleErrAbnormalPauseEvent", 2, 4, 221, 0, false},
};

}  // namespace

// The signals are emitted on the updater's thread while the owner lives on another, so Qt's
// automatic connection queues them; their argument types must therefore be known to the meta-type
// system. The two signals ending in StartToTray are not connected here. The report clock starts at
// construction, not at zero, so the first timed balloon has to wait out a full interval.
UITrayNotify::UITrayNotify(ClientManager* owner)
    : QObject(nullptr), m_owner(owner), m_thread(), m_lastReportTime(UiMonotonicMs()) {
  pthread_mutex_init(&m_mutex, nullptr);
  m_sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  m_writeHistory = &HistoryDB::updateFileEntry;
  // Without an owner the cycles still run and emit, but nothing is connected here and the icon
  // refresh calls are skipped.
  if (m_owner != nullptr) {
    connect(this, &UITrayNotify::sigReadyToSetTray_StartToClientManager, m_owner,
            &ClientManager::slotSetTray_StartFromTrayUpdater);
    connect(this, &UITrayNotify::addTrayRecentFile_StartToClientManager, m_owner,
            &ClientManager::slotAddTrayRecentFile_StartFromTrayUpdater);
    connect(this, &UITrayNotify::sigUpdateFileProcess_StartToClientManager, m_owner,
            &ClientManager::slotUpdateFileProgress_StartFromTrayUpdater);
    connect(this, &UITrayNotify::sigReadyshowMessage_StartToClientManager, m_owner,
            &ClientManager::slotShowTrayMessage_StartFromTrayUpdater);
  }
}

UITrayNotify::~UITrayNotify() {
  // The thread locks the mutex and uses the fields, so it has to be joined before the mutex is
  // destroyed.
  if (m_running) stop();
  pthread_mutex_destroy(&m_mutex);
}

// `sleep` must not be empty, since run() calls it unchecked.
void UITrayNotify::setSleep(std::function<void(int)> sleep) { m_sleep = std::move(sleep); }

void UITrayNotify::setHistoryWriter(std::function<int(const HistoryFileEntry&)> write) {
  m_writeHistory = write ? std::move(write) : &HistoryDB::updateFileEntry;
}

void UITrayNotify::setCreateThreadForTest(std::function<int(pthread_t*, void* (*)(void*), void*)> create) {
  g_create_thread = std::move(create);
}

// Locks m_mutex and leaves the unlocking to the caller. The wait is added in whole milliseconds,
// so one shorter than 1 ms adds nothing. lastStatus(), pendingCount() and stopRequested() lock
// directly and are not counted.
void UITrayNotify::lockFromGui() {
  QElapsedTimer waited;
  waited.start();
  pthread_mutex_lock(&m_mutex);
  m_guiWaitMs += waited.elapsed();
}

int UITrayNotify::start() {
  ++m_starts;
  lockFromGui();
  // Done before the check for a running thread, so calling start() again makes that thread send
  // the current tray state in its next status check.
  m_lastStatus = kNoStatus;
  m_cycleCount = 0;
  if (m_threadState == 1) {
    pthread_mutex_unlock(&m_mutex);
    TLOG(INFO, kLog, "UI thread running\n");
    return 0;
  }
  // Replaces the 2 left by an earlier stop(); otherwise the new thread would end at its first
  // check. The mutex stays held until m_running is set, so the thread's first stopRequested()
  // waits for that. If creation fails, the state returns to 0 and a later start() can try again.
  m_threadState = 1;
  const int made = g_create_thread ? g_create_thread(&m_thread, &UITrayNotify::threadMain, this)
                                   : pthread_create(&m_thread, nullptr, &UITrayNotify::threadMain, this);
  if (made != 0) {
    m_threadState = 0;
    pthread_mutex_unlock(&m_mutex);
    TLOG(ERR, kLog, "create listen thread failed\n");
    return -3;
  }
  m_running = true;
  pthread_mutex_unlock(&m_mutex);
  return 0;
}

void UITrayNotify::stop() {
  ++m_stops;
  TLOG(INFO, kLog, "Stoping UITrayThread\n");
  lockFromGui();
  // Only state 1 has a thread left to join, so a second stop() or one without a start() skips the
  // join and just clears the fields.
  const bool join = m_threadState == 1;
  if (join) m_threadState = 2;
  // Must be released before the join: the thread needs this mutex to see the stop request, and
  // holding it here would deadlock both.
  pthread_mutex_unlock(&m_mutex);
  if (join) {
    if (pthread_join(m_thread, nullptr) == 0)
      TLOG(INFO, kLog, "join thread OK\n");
    else
      TLOG(ERR, kLog, "join thread failed\n");
    m_running = false;
  }
  // Cleared after the join, when no cycle is left that could store a status or append a name
  // again.
  lockFromGui();
  m_lastStatus = kNoStatus;
  m_pendingFiles.clear();
  pthread_mutex_unlock(&m_mutex);
  TLOG(INFO, kLog, "Stoping UITrayThread done\n");
}

// kNoStatus is -13, which has no row in the table, so the next cycle sees the real status as
// changed and sends icon and texts again.
void UITrayNotify::resetLastStatus() {
  ++m_resets;
  lockFromGui();
  m_lastStatus = kNoStatus;
  pthread_mutex_unlock(&m_mutex);
}

// Drops the names waiting for a balloon; tray entries and history rows already made from them
// stay.
void UITrayNotify::clearRecentFileList() {
  ++m_clears;
  lockFromGui();
  m_pendingFiles.clear();
  pthread_mutex_unlock(&m_mutex);
}

int UITrayNotify::lastStatus() const {
  pthread_mutex_lock(&m_mutex);
  const int s = m_lastStatus;
  pthread_mutex_unlock(&m_mutex);
  return s;
}

// Must not be called with m_mutex held: the mutex is not recursive, and the thread would wait for
// itself.
bool UITrayNotify::stopRequested() const {
  Locked lock(&m_mutex);
  return m_threadState == 2;
}

int UITrayNotify::pendingCount() const {
  pthread_mutex_lock(&m_mutex);
  const int n = m_pendingFiles.size();
  pthread_mutex_unlock(&m_mutex);
  return n;
}

void* UITrayNotify::threadMain(void* self) {
  static_cast<UITrayNotify*>(self)->run();
  return nullptr;
}

void UITrayNotify::run() {
  for (;;) {
    if (stopRequested()) return;
    cycle();
    // A stop that came during the cycle does not wait for the pause either.
    if (stopRequested()) return;
    // A stop request made during the pause is seen only when it ends, so stop() can block for
    // about kCycleSleepMs.
    m_sleep(kCycleSleepMs);
  }
}

void UITrayNotify::runCycleForBench() { cycle(); }

// The mutex is taken only around the fields, so a GUI-thread call waits for one field access,
// not for the history writes of a burst of recent files. A stop request ends the cycle before
// its next event or step; events not yet popped stay queued for the next start.
void UITrayNotify::cycle() {
  processRecentFiles();
  if (stopRequested()) return;
  reportFileProgress();
  refreshSyncingOverlays();
  refreshReadOnlyOverlays();
  refreshNoPermOverlays();
  if (stopRequested()) return;
  bool report_due;
  {
    // Due only when strictly more than the interval has passed: after a report at 10000 ms, 25000
    // is not due and 25001 is. The block ends before RptFiles2TrayBouble(), which takes the same
    // mutex.
    Locked lock(&m_mutex);
    report_due = UiMonotonicMs() - m_lastReportTime > kReportIntervalMs;
  }
  if (report_due) RptFiles2TrayBouble();
  StatusEventMonitor();
}

void UITrayNotify::processRecentFiles() {
  UIEventQueue* queue = getRecentFileQueue();
  // The count is taken once, so events queued meanwhile wait for the next cycle and a busy queue
  // cannot hold up progress and status. The stop check comes before the pop, so a stop loses no
  // event.
  const int count = queue->size();
  for (int i = 0; i < count && !stopRequested(); ++i) {
    UIFileEvent event;
    if (queue->pop(event) != 0) break;
    SessionInfo session;
    if (!SessionOf(event.session_id, session)) continue;
    const QString rel = RelativePath(event);
    if (rel.isEmpty()) continue;  // no name can be formed
    const QString sync_folder = FromUstring(session.sync_folder);
    // Without a "/" lastIndexOf() gives -1, so mid(0) keeps the whole name; for "docs/a.txt" it
    // gives 4 and mid(5) is "a.txt".
    const QString base_name = rel.mid(rel.lastIndexOf('/') + 1);
    const QString display = SysTray::folderLabel(sync_folder) + ": " + SysTray::shortName(base_name);
    // Action 1 alone means that the file exists; other values go into the history row as 0 and are
    // announced as a deletion.
    const bool exists = event.action == 1;
    {
      Locked lock(&m_mutex);
      m_pendingFiles.append(ReportedFile{base_name, exists});
    }
    const QString full_path = FullPath(sync_folder, rel);
    TLOG(DEBUG, kLog, "processRecentFiles: %s\n", full_path.toUtf8().constData());

    HistoryFileEntry entry;
    entry.conn_id = session.conn_id;
    entry.session_id = event.session_id;
    entry.action = exists ? 1 : 0;
    entry.name = ToUstring(display);
    entry.path = ToUstring(full_path);
    m_writeHistory(entry);

    emit addTrayRecentFile_StartToClientManager(entry.name, full_path, exists);
    // A direct call on the updater's thread, unlike the queued signals around it, so ClientManager
    // has to accept it from there.
    if (m_owner != nullptr) m_owner->pushIconRefreshPath(full_path, sync_folder);
  }
}

void UITrayNotify::reportFileProgress() {
  // Works on its own copy of the map, taken at one moment of the cycle.
  const WorkerInfoMgr::WorkerInfoMap map = WorkerInfoMgr::getInstance()->getWorkerInfoMap();
  QList<SysTray::process_file_t> list;
  for (const auto& kv : map) {
    SysTray::process_file_t p;
    p.path = FromUstring(kv.first.path);
    const WorkerInfo& w = kv.second;
    // A worker that has moved no bytes and has no rate yet is shown as "Preparing" instead of its
    // action.
    p.state = (w.trans_bytes != 0 || w.bit_rate != 0.0) ? FromUstring(w.action) : QStringLiteral("Preparing");
    // Three significant digits: 12.345 becomes "12.3" and 1234.5 becomes "1.23e+03".
    p.bit_rate = QString::number(w.bit_rate, 'g', 3);
    p.progress = QString::number(w.progress, 'g', 3);
    list << p;
  }
  // Sent even when the list is empty, which tells the receiver that no transfer is left.
  emit sigUpdateFileProcess_StartToClientManager(list);
}

// Unlike recent files, these events make no history row and no pending name. An empty relative
// path is not skipped: "/" in "C:/Sync" asks for a refresh of "C:\Sync\".
void UITrayNotify::refreshOverlays(UIEventQueue* queue) {
  const int count = queue->size();
  for (int i = 0; i < count && !stopRequested(); ++i) {
    UIFileEvent event;
    if (queue->pop(event) != 0) break;
    SessionInfo session;
    if (!SessionOf(event.session_id, session)) continue;
    const QString sync_folder = FromUstring(session.sync_folder);
    const QString full_path = FullPath(sync_folder, RelativePath(event));
    TLOG(DEBUG, kLog, "refresh overlay: %s\n", full_path.toUtf8().constData());
    if (m_owner != nullptr) m_owner->pushIconRefreshPath(full_path, sync_folder);
  }
}

void UITrayNotify::refreshSyncingOverlays() { refreshOverlays(getSyncingFileQueue()); }

void UITrayNotify::refreshReadOnlyOverlays() { refreshOverlays(getReadOnlyFileQueue()); }

void UITrayNotify::refreshNoPermOverlays() { refreshOverlays(getNoPermFileQueue()); }

// The swap empties the shared list under the lock, so names added later go into the next balloon
// and the text is built unlocked. The clock restarts even when nothing is pending. A second call
// in the same cycle, from HandleUpToDateEvent(), finds the list empty and sends nothing.
void UITrayNotify::RptFiles2TrayBouble() {
  QList<ReportedFile> files;
  {
    Locked lock(&m_mutex);
    m_lastReportTime = UiMonotonicMs();
    files.swap(m_pendingFiles);
  }
  if (files.isEmpty()) return;
  QString message;
  // One file is named in the balloon; several are only counted.
  if (files.size() == 1) {
    const ReportedFile& f = files.first();
    message = uiString(f.updated ? kTextFileAdded : kTextFileDeleted) + f.fileName;
  } else {
    message = uiString(kTextUpdatedFiles).arg(files.size());
  }
  emit sigReadyshowMessage_StartToClientManager(uiString(kTextAppName), message, kBalloonMs);
}

void UITrayNotify::StatusEventMonitor() {
  const GeneralOptions options = getGeneralOptionsSetting();
  UIGlobalStatus* global = UIGlobalStatus::getInstance();
  const int status = global->getStatus();
  const bool new_share = global->getNewShare();

  // What changed is decided and remembered in one critical section, so a reset from the GUI
  // thread counts either for this cycle or for the next; the signals go out after it.
  bool share_changed, status_changed, refresh_syncing, bw_changed;
  int last_status;
  {
    Locked lock(&m_mutex);
    share_changed = new_share != m_lastNewShare;
    last_status = m_lastStatus;
    status_changed = status != m_lastStatus;
    // The counter runs 0, 1, 2, 0 over the cycles, so an unchanged status 4 has its text renewed
    // in every third one. After start(), cycle 1 sees the change at count 0, cycles 2 and 3 see 1
    // and 2, and cycle 4 is back at 0 and refreshes.
    refresh_syncing = !status_changed && status == 4 && m_cycleCount == 0;
    // Entering status 4 restarts the report clock, so names found during the sync gather for a
    // full interval first.
    if (status_changed && status == 4) m_lastReportTime = UiMonotonicMs();
    bw_changed = options.use_bw_icon != m_lastBwIcon;
    m_lastBwIcon = options.use_bw_icon;
    m_lastStatus = status;
    m_lastNewShare = new_share;
    m_cycleCount = m_cycleCount < 2 ? m_cycleCount + 1 : 0;
  }

  // A new share brings a balloon and shows the menu action; when the flag goes back to false, the
  // action is only hidden.
  if (share_changed) {
    if (new_share)
      emit sigReadyshowMessage_StartToClientManager(uiString(kTextAppName), uiString(kTextNewShare), kBalloonMs);
    emit sigSetNewShareActionVisible_StartToTray(new_share);
  }
  TLOG(DEBUG, kLog, "StatusEventMonitor: state %d, last stat %d\n", status, last_status);
  if (status_changed)
    handleStatus(status, new_share);
  else if (refresh_syncing)
    HandleSyncingEvent();
  if (bw_changed) emit sigUpdateTrayIcon_StartToTray(options.use_bw_icon);
}

void UITrayNotify::handleStatus(int status, bool new_share) {
  if (status == 3) {
    HandleUpToDateEvent(new_share);
    return;
  }
  if (status == 4) {
    HandleSyncingEvent();
    return;
  }
  for (const StatusRow& row : kStatusRows) {
    if (row.status != status) continue;
    TLOG(DEBUG, kLog, "%s start\n", row.handler);
    emit sigReadyToSetTray_StartToClientManager(row.tray_mode, row.icon, uiString(row.statement),
                                                row.title != 0 ? uiString(row.title) : QString(), row.balloon);
    TLOG(DEBUG, kLog, "%s end\n", row.handler);
    return;
  }
  // The caller has already stored this status as the last one, so an unknown code is logged once
  // and not every second; the tray keeps its previous state.
  TLOG(ERR, kLog, "Undefined status/err code: %d\n", status);
}

void UITrayNotify::HandleSyncingEvent() {
  TLOG(DEBUG, kLog, "HandleSyncingEvent start\n");
  QString statement;
  UIFileEvent locked;
  // A locked file takes the place of the count of unfinished files in the status line; only its
  // base name is shown.
  if (getLockedFileQueue()->front(locked)) {
    const QString path = FromUstring(locked.path);
    statement = uiString(kTextLockedFile).arg(path.mid(path.lastIndexOf('/') + 1));
  } else {
    statement = uiString(kTextProcessingFiles).arg(UIGlobalStatus::getInstance()->getUnfinishedFiles());
  }
  emit sigReadyToSetTray_StartToClientManager(1, 2, statement, QString(), false);
  TLOG(DEBUG, kLog, "HandleSyncingEvent end\n");
}

void UITrayNotify::HandleUpToDateEvent(bool new_share) {
  TLOG(DEBUG, kLog, "HandleUpToDateEvent start\n");
  emit sigReadyToSetTray_StartToClientManager(1, new_share ? 5 : 3, uiString(kTextUpToDate), QString(), false);
  // Reports the pending names at once instead of waiting for the interval, since the sync they
  // belong to is over.
  RptFiles2TrayBouble();
  TLOG(DEBUG, kLog, "HandleUpToDateEvent end\n");
}
