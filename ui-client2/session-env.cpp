/*
 * Prepares and removes what a sync session keeps on disk: its folder, its event database and its
 * rows in the shared filter database. prepareSessionEnv() first decides whether an existing db
 * folder may stay, using a result waiting in m_checked_dbs or a check of its own, and only then
 * creates folders, copies default filter files and inserts default rows. It returns nothing, and a
 * failed step does not stop the later ones. CheckEventDatabases() runs the same check for many
 * sessions at once. Both removal slots go through removeSessionEnv() and then ask for a refresh of
 * the tray's folder menu.
 */
#include "session-env.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "daemon-manager.h"
#include "file-op-win.h"
#include "filter-db-util.h"
#include "log.h"
#include "shell-functions.h"
#include "sqlite-open.h"
#include "system-db.h"
#include "user-root.h"
#include "win32.h"

namespace {

const char kLog[] = "daemon_mgr_debug";
// dravik may hold the event database while it ends; the check waits for it.
const int kBusyTimeoutMs = 300000;

ustring ToUstring(const QString& s) { return ustring(reinterpret_cast<const uchar16_t*>(s.utf16())); }
QString ToQString(const ustring& s) { return QString::fromUtf8(s.c_str_utf8()); }

QString Root() { return QDir::cleanPath(perUserRoot()); }

// Qt's file classes take the host form of a Windows path.
QString HostPath(const ustring& windows_path) {
  std::string host;
  // An empty result means that the path has no host form; callers test for it before touching a
  // file.
  if (!w32::WindowsToHost(ToQString(windows_path).toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

ustring Join(const ustring& dir, const char* name) { return ToUstring(ToQString(dir) + "/" + name); }

ustring DbFolder(uint64_t session_id) { return Join(sessionenv::sessionFolder(session_id), "db"); }

}  // namespace

namespace sessionenv {

ustring sessionFolder(uint64_t session_id) {
  return ToUstring(Root() + "/data/session/" + QString::number(static_cast<qulonglong>(session_id)));
}

ustring filterDbPath() { return ToUstring(Root() + "/data/db/filter.sqlite"); }

// `result` starts at -1 and only a first row reading "ok" turns it into 0, so every other outcome
// counts as broken. The size is tested beforehand because SQLite takes a zero-byte file for a
// valid empty database and would find nothing wrong with it.
int DBCheckWith(const ustring& path, const char* check_sql) {
  FILE_INFO info;
  if (FSStat(path, info, false) != 0) {
    TLOG(ERR, kLog, "Failed to FSStat [%s] \n", path.c_str_utf8());
    return -1;
  }
  // An absent file has no size; it counts as an empty one.
  if (!info.isExist || info.size == 0) {
    TLOG(ERR, kLog, "DB size = 0.\n");
    return -1;
  }
  sqlite3* db = nullptr;
  // Without the create flag SQLite does not make a missing file. Write access lets it roll back a
  // journal left by a process that ended in mid-transaction.
  int rc = OpenSqliteAtWindowsPath(path, &db, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to open system database : %s (%d)\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
    // SQLite can return a handle even when opening fails, and it must be closed too; closing a
    // null handle does nothing.
    sqlite3_close(db);
    return -1;
  }
  // A locked database can hold the calling thread for up to five minutes.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  int result = -1;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, check_sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
  } else {
    // A sound file answers a single "ok" row; only the first row is read.
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      if (text == nullptr)
        TLOG(ERR, kLog, "stmt get NULL ptr\n");
      else if (std::string(reinterpret_cast<const char*>(text)) == "ok")
        result = 0;
      else
        TLOG(ERR, kLog, "Found prombles on integrity_check in db [%s].\n", path.c_str_utf8());
    } else if (rc != SQLITE_DONE) {
      TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
    }
  }
  // The statement goes first, because sqlite3_close() refuses to close a connection that still has
  // one. Finalizing a null statement, as after a failed prepare, does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

int DBIntegrityCheck(const ustring& path) { return DBCheckWith(path, "PRAGMA integrity_check"); }

std::map<uint64_t, int> CheckEventDatabases(const std::vector<uint64_t>& session_ids) {
  std::vector<uint64_t> ids;
  std::vector<ustring> paths;
  for (uint64_t id : session_ids) {
    const ustring db = DbFolder(id);
    // A repeated id is dropped, so no database is checked twice at the same time.
    if (!IsFileExist(db, false) || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
    paths.push_back(Join(db, "event-db.sqlite"));
  }
  // Each check reads its whole file: side by side they take about the time of the longest.
  std::vector<int> results(ids.size(), -1);
  // Each thread draws the next index from this counter until none is left. No index is drawn
  // twice, so each element of `results` has one writer and needs no lock.
  std::atomic<size_t> next(0);
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) results[i] = DBIntegrityCheck(paths[i]);
  };
  // hardware_concurrency() may return 0 when the count is unknown; at least one core is assumed.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread works as well: 8 cores and 3 databases start 2
  // threads. With no database none is started.
  for (size_t t = 1; t < std::min(cores, ids.size()); ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones there (and this one) check the rest
    }
  }
  work();
  // The threads use this function's local variables, so all must have ended before the results are
  // read or the function returns.
  for (std::thread& t : threads) t.join();
  std::map<uint64_t, int> out;
  for (size_t i = 0; i < ids.size(); ++i) out[ids[i]] = results[i];
  return out;
}

// Every step is tried even if an earlier one failed, but only the folder's removal decides the
// result.
int removeSessionEnv(uint64_t session_id) {
  SystemDB::deleteSession(session_id);
  const ustring folder = sessionFolder(session_id);
  TLOG(INFO, kLog, "session path to remove:[%s]\n", folder.c_str_utf8());
  if (CleanUpFilterDBBySession(filterDbPath(), session_id) != 0)
    TLOG(ERR, kLog, "Failed to clean filter db for session %llu\n", static_cast<unsigned long long>(session_id));
  if (FSRemove(folder, false) != 0) {
    TLOG(ERR, kLog, "Failed to delete share repositry of session:[%llu]\n",
         static_cast<unsigned long long>(session_id));
    return -1;
  }
  return 0;
}

}  // namespace sessionenv

// --- the daemon manager's steps ----------------------------------------------------------------

void DaemonManager::prepareSessionEnv(SessionInfo& info, bool set_folder_icon) {
  const uint64_t id = info.session_id;
  const QString root = Root();
  const ustring sessions = ToUstring(root + "/data/session");
  const ustring folder = sessionenv::sessionFolder(id);
  const ustring conf = Join(folder, "conf");
  const ustring db = DbFolder(id);

  // A db folder without a sound event database goes as a whole, and with it the session's
  // filter rows: signature files are named by row id, so none may outlive the rows that
  // named them.
  if (IsFileExist(db, false)) {
    auto checked = m_checked_dbs.find(id);
    int result;
    if (checked != m_checked_dbs.end()) {
      result = checked->second;
      // A stored result serves one preparation only. The database may change afterwards, so the
      // next preparation checks the file again.
      m_checked_dbs.erase(checked);
    } else {
      result = sessionenv::DBIntegrityCheck(Join(db, "event-db.sqlite"));
    }
    if (result != 0) {
      TLOG(ERR, kLog, "prepareSessionEnv: DBIntegrityCheck found event-db broken, remove event-db\n");
      // The folder is created again, empty, further down.
      FSRemove(db, false);
      if (CleanUpFilterDBBySession(sessionenv::filterDbPath(), id) != 0)
        TLOG(ERR, kLog, "Failed to clean filter db for session %llu\n", static_cast<unsigned long long>(id));
    }
  }

  FSMKDir(info.sync_folder, false);
  toRealWindowsPath(info.sync_folder);
  if (set_folder_icon) setFolderIcon(ToQString(info.sync_folder));

  // Listed from the outside in, so that each folder's parent is made before it.
  for (const ustring& dir : {sessions, folder, conf, db}) FSMKDir(dir, false);

  for (const char* name : {"blacklist.filter", "whitelist.filter", "force-hash-check-list.filter"}) {
    const QString from = HostPath(ToUstring(root + "/app/conf/" + name));
    const QString to = HostPath(Join(conf, name));
    // An edited copy stays; a default that was not shipped is skipped.
    if (from.isEmpty() || to.isEmpty() || QFile::exists(to) || !QFile::exists(from)) continue;
    QFile::copy(from, to);
  }

  // This has to follow the clean-up above, which would otherwise delete the default rows again.
  if (InsertWhiteListDBDefaultValue(sessionenv::filterDbPath(), id) != 0)
    TLOG(ERR, kLog, "Failed to InsertWhiteListDBDefaultValue for session '%llu'\n",
         static_cast<unsigned long long>(id));
}

void DaemonManager::slotRemoveSessionEnv_StartFromControlCenter(qulonglong session_id) {
  sessionenv::removeSessionEnv(session_id);
  emit sigRefreshSyncFolderMenu_StartToTray();
}

void DaemonManager::slotRemoveSessionEnv_StartFromJXManager(std::list<uint64_t> removed_session_list) {
  // The whole list is worked through before the single refresh signal, whether or not each removal
  // succeeded.
  for (uint64_t id : removed_session_list) sessionenv::removeSessionEnv(id);
  emit sigRefreshSyncFolderMenu_StartToTray();
}
