// The filtered-event store of the event database: events that a filter held back, kept per
// side (server_filter_table, local_filter_table) until the rules change or a later event
// makes them obsolete.
#include <sqlite3.h>

#include <cstdarg>
#include <string>

#include "eventdb.h"
#include "log.h"

namespace {

const char* const kLog = "event_db_debug";

// This one order is shared by three places: the VALUES in GetInsertFilteredEventSQL, the SELECT in
// GetExpandFilteredEventSQL and the column numbers 0 to 22 that getFilteredEvent reads. Adding or
// moving a column means changing all of them together, because SQLite pairs values with columns by
// position only.
const char kFilteredColumns[] =
    "isExist, filterType, syncID, maxSyncID, path, name, fileType, fileSize, fileCheckSum, fileModTime, "
    "macHash, inode, execBit, unixUid, unixGid, unixMode, aclAttribute, aclHash, sharePrivDisabled, "
    "sharePrivDenyList, sharePrivRoList, sharePrivRwList, sharePrivHash";

// A NULL column reads as an empty string, so callers never build a string from a null pointer.
ustring ColumnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* text = sqlite3_column_text(stmt, col);
  return text ? ustring(reinterpret_cast<const char*>(text)) : ustring();
}

// The folder part of a path for "what lies below it": "" for the root.
std::string FolderPrefix(const ustring& path) {
  // Callers append "/" to the result. Keeping the root as "/" would give "//", which no path
  // begins with, while "" gives "/", and "/a" gives "/a/".
  return path == ustring("/") ? std::string() : std::string(path.c_str_utf8());
}

// What lies strictly below a path, as a literal range (below the root: every other path);
// empty when formatting fails.
std::string BelowCondition(const ustring& path) {
  std::string prefix = FolderPrefix(path);
  // The root needs its own range: the general form would start at path >= '/', which takes in the
  // root row itself.
  if (prefix.empty()) return "(path > '/' AND path < '0')";
  // For "/a" the range runs from '/a/' up to '/a0'. It holds "/a/b" but not "/a", "/a.txt" or
  // "/ab". %q doubles single quotes, so a name such as "it's" stays inside its literal.
  char* text = sqlite3_mprintf("(path >= '%q/' AND path < '%q0')", prefix.c_str(), prefix.c_str());
  if (!text) return std::string();
  std::string out(text);
  sqlite3_free(text);
  return out;
}

}  // namespace

// Formats with SQLite's own printf, whose %q and %Q quote text for SQL. An empty result means that
// memory ran out, so callers test for it before they run or join the text.
std::string FileEventDB::GetSQL(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = sqlite3_vmprintf(format, ap);
  va_end(ap);
  if (!text) return std::string();
  std::string out(text);
  sqlite3_free(text);
  return out;
}

// Puts a backslash before the two LIKE wildcards and before the backslash itself, so "50%_a"
// becomes "50\%\_a". The pattern works only together with ESCAPE '\'. Single quotes are not
// touched here; the result still has to go through %q or be bound.
std::string FileEventDB::EscapeLike(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

const char* FileEventDB::GetTableName(bool server) {
  return server ? "server_filter_table" : "local_filter_table";
}

// Names are legal file names with "[", "*", "?", "%" and "_" in them, so what lies below a
// path is a literal prefix test, never a pattern built from the name: by the column's binary
// order the texts beginning with P + "/" are those from P + "/" up to, not including, P + "0".
// Without regard to case it is LIKE, with the name's pattern characters escaped.
std::vector<std::string> FileEventDB::GetConditions(const ustring& path, int flags) {
  std::vector<std::string> conditions;
  const char* whole = path.c_str_utf8();
  std::string prefix = FolderPrefix(path);
  std::string first;
  if (flags & FILTER_FLAG_INCLUDE_CHILD) {
    // Both forms take the path itself and what lies below it. For "/a_b" the caseless one becomes
    // path LIKE '/a\_b/%' (the doubled %% prints one %), so "/A_B/x" matches and "/axb/x" does
    // not. LIKE and NOCASE fold ASCII letters only.
    if (flags & FILTER_FLAG_CASELESS)
      first = GetSQL("(path = '%q' COLLATE NOCASE OR path LIKE '%q/%%' ESCAPE '\\')", whole,
                     EscapeLike(prefix).c_str());
    else
      first = GetSQL("(path = '%q' OR (path >= '%q/' AND path < '%q0'))", whole, prefix.c_str(), prefix.c_str());
  } else {
    first = GetSQL((flags & FILTER_FLAG_CASELESS) ? "path = '%q' COLLATE NOCASE" : "path = '%q'", whole);
  }
  // A condition that could not be formatted must not widen the match to every row.
  conditions.push_back(first.empty() ? std::string("0") : first);
  // A separate entry, because AppendConditions joins the entries with AND: the path test and this
  // one must both hold.
  if (flags & FILTER_FLAG_REMOVED_ONLY) conditions.push_back("isExist = 0");
  return conditions;
}

// The stream must already end in a WHERE clause with at least one term, which is why callers start
// from "WHERE 1". The parentheses keep an OR inside one condition from loosening the others. The
// conditions are raw SQL, so text values in them must be quoted beforehand.
void FileEventDB::AppendConditions(std::string& stream, const std::vector<std::string>& conditions) {
  for (const std::string& c : conditions) stream += " AND (" + c + ") ";
}

// Copies an event into the stored form. Of the event type only "removed or not" is kept: each type
// but EV_REMOVE becomes is_exist = true, and ToEvent turns that back into EV_MODIFY.
FilteredEvent FileEventDB::ToFilteredEvent(const Event& e, FilteredEvent::FilterType type) {
  TLOG(DEBUG, kLog, "ConvertToLocalFilteredEvent: event = %s\n", e.toString().c_str_utf8());
  FilteredEvent f;
  f.is_server = e.isServerEvent();
  f.filter_type = type;
  f.sync_id = e.m_sync_id;
  f.max_sync_id = e.m_max_id;
  f.is_exist = e.m_type != Event::EV_REMOVE;
  f.path = e.m_path;
  f.name = BaseName(e.m_path);
  f.file_type = e.isDir() ? 1 : 0;
  f.file_size = e.m_data_size;
  f.file_hash = e.m_data_hash;
  f.m_time = e.m_time;
  f.exec_bit = e.m_exec_bit;
  f.mac_hash = e.m_mac_attr_hash;
  f.inode = 0;
  f.unix_uid = e.m_privilege.unix_mode.uid;
  f.unix_gid = e.m_privilege.unix_mode.gid;
  f.unix_mode = e.m_privilege.unix_mode.mode;
  f.acl_attribute = e.m_privilege.kvel_acl.kvel_acl;
  f.acl_hash = e.m_privilege.kvel_acl.kvel_acl_hash;
  f.share_priv_disabled = static_cast<uint32_t>(e.m_privilege.share_priv.share_priv_disabled);
  f.share_priv_deny_list = e.m_privilege.share_priv.share_priv_deny_list;
  f.share_priv_ro_list = e.m_privilege.share_priv.share_priv_ro_list;
  f.share_priv_rw_list = e.m_privilege.share_priv.share_priv_rw_list;
  f.share_priv_hash = e.m_privilege.share_priv.share_priv_hash;
  return f;
}

// The way back from a stored row. The session id is not a column, so the caller supplies it. The
// name and inode are left behind, as the path already carries the name.
Event FileEventDB::ToEvent(const FilteredEvent& f, uint64_t sess_id) {
  Event e;
  e.m_path = f.path;
  e.m_sess_id = sess_id;
  e.m_sync_id = f.sync_id;
  e.m_max_id = f.max_sync_id;
  e.m_mode = 0;
  if (f.is_server) e.setServerEvent();
  if (f.file_type != 0) e.setDir();
  e.m_type = f.is_exist ? Event::EV_MODIFY : Event::EV_REMOVE;
  // Size and hash are set for files only; a folder's event keeps whatever the Event constructor
  // gave it.
  if (f.file_type == 0) {
    e.m_data_size = f.file_size;
    e.m_data_hash = f.file_hash;
  }
  e.m_time = f.m_time;
  e.m_mac_attr_hash = f.mac_hash;
  e.m_exec_bit = f.exec_bit;
  e.m_privilege.unix_mode.uid = f.unix_uid;
  e.m_privilege.unix_mode.gid = f.unix_gid;
  e.m_privilege.unix_mode.mode = f.unix_mode;
  e.m_privilege.kvel_acl.kvel_acl = f.acl_attribute;
  e.m_privilege.kvel_acl.kvel_acl_hash = f.acl_hash;
  e.m_privilege.share_priv.share_priv_disabled = static_cast<int32_t>(f.share_priv_disabled);
  e.m_privilege.share_priv.share_priv_deny_list = f.share_priv_deny_list;
  e.m_privilege.share_priv.share_priv_ro_list = f.share_priv_ro_list;
  e.m_privilege.share_priv.share_priv_rw_list = f.share_priv_rw_list;
  e.m_privilege.share_priv.share_priv_hash = f.share_priv_hash;
  return e;
}

// Kept are the rules that depend on the rules in force (prefixes, suffixes, names,
// extensions, globs, folder lists, size); a forbidden character or an over-long name or path
// stays refused whatever the rules, so such events are dropped. The system filter's results
// lie 65536 lower and carry their rule in the same low byte.
bool FileEventDB::IsValidFilterType(int code) {
  if (code >= 0) return false;
  // The code is widened to 64 bits before its sign is turned, since negating the smallest int
  // would overflow. The mask then drops the 65536 offset: -5 gives 5, and -65541 gives 65541 &
  // 0xff, also 5, so both are kept.
  unsigned rule = static_cast<unsigned>(-static_cast<int64_t>(code) & 0xff);
  switch (rule) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 11:
      return true;
    default:
      return false;
  }
}

// The path is unique in both tables, so OR REPLACE swaps out an earlier row for the same path. The
// arguments are variadic and unchecked: each must match its format in width and order, hence the
// casts to unsigned long long for %llu and to int for %d. The inode is written as 0 whatever the
// event holds.
std::string FileEventDB::GetInsertFilteredEventSQL(const FilteredEvent& f) {
  typedef unsigned long long ull;
  TLOG(DEBUG, kLog, "insert filtered event (%d, %d, %s)\n", f.is_server ? 1 : 0, static_cast<int>(f.filter_type),
       f.path.c_str_utf8());
  return GetSQL(
      " INSERT OR REPLACE INTO %s  (%s)  VALUES  ( %d, %d, %llu, %llu, %Q, %Q, %d, %llu, %Q, %u, %Q, %llu, "
      "%u, %u, %u, %u, %Q, %Q, %u, %Q, %Q, %Q, %Q );",
      GetTableName(f.is_server), kFilteredColumns, f.is_exist ? 1 : 0, static_cast<int>(f.filter_type),
      (ull)f.sync_id, (ull)f.max_sync_id, f.path.c_str_utf8(), f.name.c_str_utf8(), static_cast<int>(f.file_type),
      (ull)f.file_size, f.file_hash.c_str_utf8(), f.m_time, f.mac_hash.c_str_utf8(), 0ULL, f.exec_bit, f.unix_uid,
      f.unix_gid, f.unix_mode, f.acl_attribute.c_str_utf8(), f.acl_hash.c_str_utf8(), f.share_priv_disabled,
      f.share_priv_deny_list.c_str_utf8(), f.share_priv_ro_list.c_str_utf8(), f.share_priv_rw_list.c_str_utf8(),
      f.share_priv_hash.c_str_utf8());
}

// Builds the statement that copies the synced rows strictly below the path into a filter table,
// all with the given filter type. Attributes come from the server-side columns, so the copies
// describe the server's view of each item.
std::string FileEventDB::GetExpandFilteredEventSQL(bool server, FilteredEvent::FilterType type,
                                                   const ustring& path) {
  TLOG(DEBUG, kLog, "expanding filtered path '%s'\n", path.c_str_utf8());
  std::string below = BelowCondition(path);
  if (below.empty()) return std::string();
  const char* table = GetTableName(server);
  // Paths that already have a filter row are skipped. They keep their own type, and a second row
  // for one path would break the unique constraint and stop the whole script. The subquery carries
  // the same range, so it reads only the filter rows that could clash.
  return GetSQL(
      "INSERT INTO %s (%s) SELECT isExist, %d, syncID, maxSyncID, path, base_name(path), fileType, fileSize, "
      "fileCheckSum, fileModTime, macHash, 0, serverExecBit as execBit, serverUnixUid AS unixUid, "
      "serverUnixGid AS unixGid, serverUnixMode AS unixMode, serverAclAttribute AS aclAttribute, "
      "serverAclHash AS aclHash, serverSharePrivDisabled AS sharePrivDisabled, serverSharePrivDenyList AS "
      "sharePrivDenyList, serverSharePrivRoList AS sharePrivRoList, serverSharePrivRwList AS sharePrivRwList, "
      "serverSharePrivHash AS sharePrivHash from event_table WHERE path NOT IN (SELECT path FROM %s WHERE %s) "
      "AND %s;",
      table, kFilteredColumns, static_cast<int>(type), table, below.c_str(), below.c_str());
}

// Stores one held-back event in the table its is_server selects. A server event also spreads to
// the items below it: with "/a/x" and "/a/y" synced and "/a/x" already filtered, an event for "/a"
// adds a row for "/a/y", leaves "/a/x" as it is and then writes "/a".
int FileEventDB::setFilteredEvent(const FilteredEvent& f) {
  TLOG(DEBUG, kLog, "setFilteredEvent, event = (%d, %d, %s, %s)\n", f.is_server ? 1 : 0,
       static_cast<int>(f.filter_type), f.path.c_str_utf8(), f.name.c_str_utf8());
  std::string insert = GetInsertFilteredEventSQL(f);
  std::string expand;
  if (f.is_server) expand = GetExpandFilteredEventSQL(true, f.filter_type, f.path);
  // For a server event both statements must exist. Running the insert alone would record the
  // folder without the items below it.
  if (insert.empty() || (f.is_server && expand.empty())) {
    TLOG(ERR, kLog, "setFilteredEvent: Failed to set filtered entry '%s': [%d]\n", f.path.c_str_utf8(), SQLITE_NOMEM);
    return -1;
  }
  // One transaction covers both steps, so a failure in either leaves the table as it was;
  // execScript does the rollback.
  std::string script = "BEGIN TRANSACTION;" + expand + insert + "END TRANSACTION; ";
  TLOG(DEBUG, kLog, "setFilteredEvent, sql = '%s'\n", script.c_str());
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  std::string message;
  int rc = execScript(script.c_str(), message);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "setFilteredEvent: Failed to set filtered entry '%s': [%d]\n", f.path.c_str_utf8(), rc);
    return -1;
  }
  return 0;
}

// The table is chosen from is_server, so a record of the wrong side is refused here rather than
// stored in the other table.
int FileEventDB::setServerFilteredEvent(const FilteredEvent& record) {
  if (!record.is_server) {
    TLOG(ERR, kLog, "'%s' is not a server filtered event\n", record.path.c_str_utf8());
    return -1;
  }
  return setFilteredEvent(record);
}

int FileEventDB::setLocalFilteredEvent(const FilteredEvent& record) {
  if (record.is_server) {
    TLOG(ERR, kLog, "'%s' is not a local filtered event\n", record.path.c_str_utf8());
    return -1;
  }
  return setFilteredEvent(record);
}

int FileEventDB::getFilteredEvent(bool server, FilteredEvent::FilterType type, const ustring& path, int flags,
                                  std::vector<FilteredEvent>& out) {
  return getFilteredEvent(server, type, GetConditions(path, flags), out);
}

// Matching rows are appended to out, which is not cleared first. If stepping fails midway, the
// rows read so far stay in out and the result is -1.
int FileEventDB::getFilteredEvent(bool server, FilteredEvent::FilterType type,
                                  const std::vector<std::string>& conditions, std::vector<FilteredEvent>& out) {
  std::string sql = std::string("SELECT ") + kFilteredColumns + " FROM " + GetTableName(server) + " WHERE 1 ";
  // FILTERED_ALL is not compared with the column: it leaves the type test out, so rows of each
  // type match.
  if (type != FilteredEvent::FILTERED_ALL) sql += " AND filterType = " + std::to_string(static_cast<int>(type)) + " ";
  AppendConditions(sql, conditions);
  sql += ";";
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  TLOG(DEBUG, kLog, "getFilteredEvent: SQL = %s\n", sql.c_str());
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "getFilteredEvent failed : %s (%d).\n", sqlite3_errmsg(m_db), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    FilteredEvent f;
    f.is_server = server;
    f.is_exist = sqlite3_column_int64(stmt, 0) != 0;
    f.filter_type = static_cast<FilteredEvent::FilterType>(sqlite3_column_int(stmt, 1));
    f.sync_id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
    f.max_sync_id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 3));
    f.path = ColumnText(stmt, 4);
    f.name = ColumnText(stmt, 5);
    f.file_type = sqlite3_column_int(stmt, 6);
    f.file_size = static_cast<uint64_t>(sqlite3_column_int64(stmt, 7));
    f.file_hash = ColumnText(stmt, 8);
    f.m_time = static_cast<uint32_t>(sqlite3_column_int64(stmt, 9));
    f.mac_hash = ColumnText(stmt, 10);
    f.inode = static_cast<uint64_t>(sqlite3_column_int64(stmt, 11));
    f.exec_bit = static_cast<uint32_t>(sqlite3_column_int64(stmt, 12));
    f.unix_uid = static_cast<uint32_t>(sqlite3_column_int64(stmt, 13));
    f.unix_gid = static_cast<uint32_t>(sqlite3_column_int64(stmt, 14));
    f.unix_mode = static_cast<uint32_t>(sqlite3_column_int64(stmt, 15));
    f.acl_attribute = ColumnText(stmt, 16);
    f.acl_hash = ColumnText(stmt, 17);
    f.share_priv_disabled = static_cast<uint32_t>(sqlite3_column_int64(stmt, 18));
    f.share_priv_deny_list = ColumnText(stmt, 19);
    f.share_priv_ro_list = ColumnText(stmt, 20);
    f.share_priv_rw_list = ColumnText(stmt, 21);
    f.share_priv_hash = ColumnText(stmt, 22);
    out.push_back(f);
  }
  int result = 0;
  // The loop ends on an error as well as at the end of the rows; only SQLITE_DONE means that the
  // list is complete.
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: %s (%d)\n", sqlite3_errmsg(m_db), rc);
    result = -1;
  }
  sqlite3_finalize(stmt);
  return result;
}

int FileEventDB::removeFilteredEvent(bool server, FilteredEvent::FilterType type, const ustring& path, int flags) {
  return removeFilteredEvent(server, type, GetConditions(path, flags));
}

// Deletes the matching rows in a single statement. Matching nothing still counts as success.
int FileEventDB::removeFilteredEvent(bool server, FilteredEvent::FilterType type,
                                     const std::vector<std::string>& conditions) {
  // With FILTERED_ALL and no conditions nothing narrows the statement, and the side's whole table
  // is emptied.
  std::string sql = std::string("DELETE FROM ") + GetTableName(server) + " WHERE 1 ";
  if (type != FilteredEvent::FILTERED_ALL) sql += " AND filterType = " + std::to_string(static_cast<int>(type)) + " ";
  AppendConditions(sql, conditions);
  sql += ";";
  TLOG(DEBUG, kLog, "removeFilteredEvent: sql = %s\n", sql.c_str());
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  std::string message;
  int rc = execScript(sql.c_str(), message);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "rmFilteredEvent: sqlite3_exec failed: %d [%s]\n", rc, message.c_str());
    return -1;
  }
  return 0;
}

int FileEventDB::getServerFilteredEvent(FilteredEvent::FilterType type, const ustring& path, int flags,
                                        std::vector<FilteredEvent>& out) {
  return getFilteredEvent(true, type, path, flags, out);
}

int FileEventDB::getLocalFilteredEvent(FilteredEvent::FilterType type, const ustring& path, int flags,
                                       std::vector<FilteredEvent>& out) {
  return getFilteredEvent(false, type, path, flags, out);
}

int FileEventDB::getServerFilteredEvent(FilteredEvent::FilterType type, const std::vector<std::string>& conditions,
                                        std::vector<FilteredEvent>& out) {
  return getFilteredEvent(true, type, conditions, out);
}

int FileEventDB::getLocalFilteredEvent(FilteredEvent::FilterType type, const std::vector<std::string>& conditions,
                                       std::vector<FilteredEvent>& out) {
  return getFilteredEvent(false, type, conditions, out);
}

int FileEventDB::rmServerFilteredEvent(FilteredEvent::FilterType type, const ustring& path, int flags) {
  return removeFilteredEvent(true, type, path, flags);
}

int FileEventDB::rmLocalFilteredEvent(FilteredEvent::FilterType type, const ustring& path, int flags) {
  return removeFilteredEvent(false, type, path, flags);
}

// Prepares the local side for everything strictly below the path; the row of the path itself is
// not touched. Rows already filtered there are marked as removed, and synced items without a
// filter row are added as FILTERED_ACL.
int FileEventDB::expandLocalFilteredEvent(const ustring& path) {
  std::string below = BelowCondition(path);
  std::string expand = GetExpandFilteredEventSQL(false, FilteredEvent::FILTERED_ACL, path);
  if (below.empty() || expand.empty()) {
    TLOG(ERR, kLog, "expandLocalFilteredEvent: sqlite3_exec: [%d]\n", SQLITE_NOMEM);
    return -1;
  }
  // The UPDATE has to come first. The copied rows bring their isExist from event_table; run the
  // other way round, the UPDATE would set those to 0 as well.
  std::string script = "BEGIN; UPDATE local_filter_table SET isExist = 0 WHERE " + below + "; " + expand + "END; ";
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  TLOG(DEBUG, kLog, "expandLocalFilteredEvent, SQL = '%s'\n", script.c_str());
  std::string message;
  int rc = execScript(script.c_str(), message);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "expandLocalFilteredEvent: sqlite3_exec: [%d]\n", rc);
    return -1;
  }
  return 0;
}
