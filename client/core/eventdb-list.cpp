// Read-only views of the event database: folder listings into a FileList, for comparing the
// synced state with the disk, and the server's side of items.
#include <sqlite3.h>

#include <string>

#include "eventdb.h"
#include "flist.h"
#include "log.h"

namespace {

const char* const kLog = "event_db_debug";

const char kListColumns[] = "SELECT fileType, localFileModTime, fileSize, aclHash, path FROM event_table ";

ustring ColumnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* text = sqlite3_column_text(stmt, col);
  return text ? ustring(reinterpret_cast<const char*>(text)) : ustring();
}

}  // namespace

int FileEventDB::fillFileList(FileList* list, const std::string& sql, const std::vector<std::string>& texts,
                              size_t cut, bool by_path) {
  if (!list || sql.empty()) return -1;
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr);
  const int wanted = rc == SQLITE_OK ? sqlite3_bind_parameter_count(stmt) : 0;
  for (int i = 0; rc == SQLITE_OK && i < wanted && i < static_cast<int>(texts.size()); ++i)
    rc = sqlite3_bind_text(stmt, i + 1, texts[i].c_str(), static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_prepare_v2: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    sqlite3_finalize(stmt);
    return -1;
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    FileList::Attribute attr;
    attr.mtime = static_cast<uint32_t>(sqlite3_column_int64(stmt, 1));
    attr.size = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
    attr.acl_hash = ColumnText(stmt, 3);
    const unsigned char* text = sqlite3_column_text(stmt, 4);
    std::string path = text ? reinterpret_cast<const char*>(text) : "";
    // The match fixes the folder's bytes (ASCII case aside), so the name starts at `cut`.
    std::string name = cut < path.size() ? path.substr(cut) : std::string();
    if (sqlite3_column_int64(stmt, 0) != 0) {
      TLOG(DEBUG, kLog, "getFileList: AddDirectory '%s'\n", name.c_str());
      if (by_path)
        list->AddDirectory(name.c_str(), attr);
      else
        list->AddDirectory(0, name.c_str(), attr);
    } else {
      TLOG(DEBUG, kLog, "getFileList: AddFile '%s'\n", name.c_str());
      if (by_path)
        list->AddFile(name.c_str(), attr);
      else
        list->AddFile(0, name.c_str(), attr);
    }
  }
  int result = 0;
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    result = -1;
  }
  sqlite3_finalize(stmt);
  return result;
}

// Below a folder by the literal range of the path index: names with "[", "*" or "?" list
// their own rows only.
// "+isExist" keeps the planner off the isExist index, which would walk every existing row.
int FileEventDB::getFileList(FileList* list, const ustring& folder) {
  std::string f = folder.c_str_utf8();
  if (f.empty()) return fillFileList(list, std::string(kListColumns) + "WHERE isExist = 1;", {}, 1, true);
  if (f == "/") return fillFileList(list, std::string(kListColumns) + "WHERE isExist = 1;", {}, 0, true);
  return fillFileList(list, std::string(kListColumns) + "WHERE (path >= ?1 || '/' AND path < ?1 || '0') and +isExist = 1;",
                      {f}, f.size() + 1, true);
}

// One level below a folder, the folder's ASCII letters without case: LIKE with the name's
// "%", "_" and "\" escaped, so "/50%" or "/a_b" list their own children only. The root lists
// its children by bare name, as every other folder does, and not the root row itself.
// LIKE cannot use the path index, so the rows are first narrowed to a range of it that holds
// every letter case of the folder: all its ASCII letters upper-cased sort first, all
// lower-cased last (byte order puts 'A'-'Z' before 'a'-'z'). The isExist and syncID tests
// stay off their own indexes, which would walk the whole table.
static std::string OneLevelSQL(const std::string& folder, bool with_sync_id, uint64_t sync_id,
                               std::vector<std::string>& texts, size_t& cut) {
  std::string prefix = folder == "/" ? std::string() : folder;
  std::string escaped = FileEventDB::EscapeLike(prefix);
  std::string lowest = prefix, highest = prefix;
  for (char& c : lowest)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (char& c : highest)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  texts = {escaped + "/_%", escaped + "/%/%", lowest + "/", highest + "0"};
  cut = prefix.size() + 1;
  std::string sql = std::string(kListColumns) + "WHERE +isExist = 1 ";
  if (with_sync_id) sql += "AND +syncID <= " + std::to_string(static_cast<unsigned long long>(sync_id)) + " ";
  return sql + "AND path >= ?3 AND path < ?4 AND path LIKE ?1 ESCAPE '\\' AND path NOT LIKE ?2 ESCAPE '\\';";
}

int FileEventDB::getFileListWithoutRecursive(FileList* list, const ustring& folder) {
  if (folder.empty()) return 0;
  std::vector<std::string> texts;
  size_t cut = 0;
  std::string sql = OneLevelSQL(folder.c_str_utf8(), false, 0, texts, cut);
  return fillFileList(list, sql, texts, cut, false);
}

int FileEventDB::getFileListWithoutRecursive(FileList* list, const ustring& folder, uint64_t sync_id) {
  if (folder.empty()) return 0;
  std::vector<std::string> texts;
  size_t cut = 0;
  std::string sql = OneLevelSQL(folder.c_str_utf8(), true, sync_id, texts, cut);
  return fillFileList(list, sql, texts, cut, false);
}

int FileEventDB::getServerEvent(const std::vector<std::string>& conditions, std::vector<DBFileInfo>& records) {
  std::string sql =
      "SELECT isExist, filterType, syncID, maxSyncID, path, name, fileType, fileSize, fileCheckSum, "
      "fileModTime, macHash, inode, execBit, unixUid, unixGid, unixMode, aclAttribute, aclHash, "
      "sharePrivDisabled, sharePrivDenyList, sharePrivRoList, sharePrivRwList, sharePrivHash FROM "
      "server_filter_table WHERE 1 ";
  AppendConditions(sql, conditions);
  sql +=
      "UNION ALL SELECT isExist, 0, syncID, maxSyncID, path, base_name(path), fileType, fileSize, "
      "fileCheckSum, fileModTime, macHash, 0, serverExecBit as execBit, serverUnixUid AS unixUid, "
      "serverUnixGid AS unixGid, serverUnixMode AS unixMode, serverAclAttribute AS aclAttribute, "
      "serverAclHash AS aclHash, serverSharePrivDisabled AS sharePrivDisabled, serverSharePrivDenyList AS "
      "sharePrivDenyList, serverSharePrivRoList AS sharePrivRoList, serverSharePrivRwList AS "
      "sharePrivRwList, serverSharePrivHash AS sharePrivHash FROM event_table WHERE path NOT in (SELECT "
      "path FROM server_filter_table) ";
  AppendConditions(sql, conditions);
  sql += ";";
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  TLOG(DEBUG, kLog, "getServerEvent: SQL = %s\n", sql.c_str());
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_prepare_v2: [%d]\n", rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    DBFileInfo r;
    r.isExist = sqlite3_column_int(stmt, 0);
    r.syncID = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
    r.maxSyncID = static_cast<uint64_t>(sqlite3_column_int64(stmt, 3));
    r.path = ColumnText(stmt, 4);
    r.fileType = sqlite3_column_int(stmt, 6);
    r.fileSize = static_cast<uint64_t>(sqlite3_column_int64(stmt, 7));
    r.fileCheckSum = ColumnText(stmt, 8);
    r.fileModTime = static_cast<uint32_t>(sqlite3_column_int64(stmt, 9));
    r.macHash = ColumnText(stmt, 10);
    r.inode = static_cast<uint64_t>(sqlite3_column_int64(stmt, 11));
    r.execBit = static_cast<uint32_t>(sqlite3_column_int64(stmt, 12));
    r.unixUid = static_cast<uint32_t>(sqlite3_column_int64(stmt, 13));
    r.unixGid = static_cast<uint32_t>(sqlite3_column_int64(stmt, 14));
    r.unixMode = static_cast<uint32_t>(sqlite3_column_int64(stmt, 15));
    r.aclAttribute = ColumnText(stmt, 16);
    r.aclHash = ColumnText(stmt, 17);
    r.sharePrivDisabled = static_cast<uint32_t>(sqlite3_column_int64(stmt, 18));
    r.sharePrivDenyList = ColumnText(stmt, 19);
    r.sharePrivRoList = ColumnText(stmt, 20);
    r.sharePrivRwList = ColumnText(stmt, 21);
    r.sharePrivHash = ColumnText(stmt, 22);
    records.push_back(r);
  }
  int result = 0;
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step error. rc = %d\n", rc);
    result = -1;
  }
  sqlite3_finalize(stmt);
  return result;
}

int FileEventDB::getServerEventByPath(const ustring& path, DBFileInfo& record) {
  std::vector<DBFileInfo> records;
  if (getServerEvent(GetConditions(path, 0), records) != 0) return -1;
  if (records.empty()) {
    TLOG(INFO, kLog, "getServerEventByPath: No record for server event path: [%s]\n", path.c_str_utf8());
    return 0;
  }
  record = records.front();
  return 1;
}

int FileEventDB::getServerEventByPrefix(const ustring& path, std::vector<DBFileInfo>& records) {
  return getServerEvent(GetConditions(path, FILTER_FLAG_INCLUDE_CHILD | FILTER_FLAG_CASELESS), records) == 0 ? 0 : -1;
}
