/*
 * Lays out on disk the files of a chosen release: the system, filter, history and event databases,
 * the filter lists, the session folders and the older legacy folder. Builder resolves the two
 * application-data roots once; Write then takes a Layout and works from the shared files down to
 * the single sessions, with the release number picking paths, tables, columns and rows at each
 * stage. Errors travel as strings: an empty one means success, and the first that is not empty
 * ends the build and is returned. The SQL texts are partly fragments that are joined by release,
 * so their commas and closing brackets depend on the code that joins them.
 */
#include "layout_builder.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "blackwhitelist.h"
#include "filter.h"
#include "win32.h"

namespace migfix {

namespace fs = std::filesystem;

namespace {

// Asks for the folder's current path and not its default one. An empty string reports failure.
std::string KnownFolder(int csidl) {
  WCHAR buf[1024] = {0};
  if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK) return "";
  return w32::Utf16ToUtf8(buf);
}

// Translates a Windows path to the host's. An empty result means that the path has no place on the
// host, which Write checks before it touches the disk.
std::string ToHost(const std::string& win) {
  std::string host;
  if (!w32::WindowsToHost(w32::Utf8ToUtf16(win), host)) return "";
  return host;
}

// Uses the overload with an error code, so failure comes back as text and not as an exception. A
// folder that exists already is no error.
std::string MakeDirs(const std::string& host) {
  std::error_code ec;
  fs::create_directories(host, ec);
  return ec ? "cannot make " + host + ": " + ec.message() : "";
}

// Makes the parent folders first and replaces a file that exists. Binary mode keeps the line ends
// as given.
std::string WriteFile(const std::string& host, const std::string& content) {
  std::string e = MakeDirs(fs::path(host).parent_path().string());
  if (!e.empty()) return e;
  std::ofstream out(host, std::ios::binary);
  out << content;
  // Closing flushes the buffer, so a write error that appears only then still shows in the test of
  // the stream below.
  out.close();
  return out ? "" : "cannot write " + host;
}

// Makes an SQL text literal: %Q adds the outer quotes and doubles the inner ones, so O'Neil
// becomes 'O''Neil'. Backslashes in paths stay single. The buffer belongs to SQLite and has to go
// back through sqlite3_free.
std::string Q(const std::string& text) {
  char* q = sqlite3_mprintf("%Q", text.c_str());
  std::string out = q ? q : "NULL";
  sqlite3_free(q);
  return out;
}

std::string N(int64_t v) { return std::to_string(v); }

// The tables each release's system database has.
const char kSystemTable[] = "CREATE TABLE system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);";

// Releases 4 to 8: the tables the legacy conversion creates (release 6 rebuilds them alike).
const char kConnections4[] =
    "CREATE TABLE connection_table (id INTEGER primary key autoincrement, conn_mode INTEGER, server_name TEXT, "
    "server_ip TEXT, server_port INTEGER, zephrel_mode TEXT, username TEXT COLLATE NOCASE, jx_id TEXT, "
    "session TEXT NOT NULL DEFAULT '', protocol_version INTEGER, linked INTEGER, use_tunnel INTEGER, "
    "tunnel_ip TEXT, tunnel_port INTEGER);";
// Sessions still carry their own login text and computer name here. Both columns, and the index on
// session, are absent from the tables of release 9 on.
const char kSessions4[] =
    "CREATE TABLE session_table (id INTEGER primary key autoincrement, conn_id INTEGER, "
    "share_name TEXT COLLATE NOCASE, session TEXT, attribute INTEGER, ctime DATATIME DEFAULT (strftime('%s','now')), "
    "view_id INTEGER, status INTEGER, error INTEGER, sync_folder TEXT, computer_name TEXT);"
    "CREATE INDEX session_table_session_idx ON session_table (session);"
    "CREATE INDEX session_table_name_idx ON session_table (share_name);"
    "CREATE INDEX session_table_view_idx ON session_table (view_id);"
    "CREATE INDEX session_table_attr_idx ON session_table (attribute);";

// Release 9 on: the 26 connection columns, then what releases 11, 12 and 13 append.
const char kConnections9[] =
    "id INTEGER primary key autoincrement, conn_mode INTEGER DEFAULT 0, server_name TEXT DEFAULT '', "
    "server_ip TEXT DEFAULT '', server_port INTEGER DEFAULT 0, zephrel_mode TEXT DEFAULT '', "
    "username TEXT COLLATE NOCASE DEFAULT '', jx_id TEXT DEFAULT '', session TEXT NOT NULL DEFAULT '', "
    "protocol_version INTEGER DEFAULT 0, computer_name TEXT DEFAULT '', use_ssl INTEGER DEFAULT 0, "
    "use_proxy INTEGER DEFAULT 0, use_system_proxy INTEGER DEFAULT 0, proxy_ip TEXT DEFAULT '', "
    "proxy_port INTEGER DEFAULT 0, proxy_username TEXT DEFAULT '', proxy_password TEXT DEFAULT '', "
    "proxy_domain TEXT DEFAULT '', proxy_host TEXT DEFAULT '', use_tunnel INTEGER DEFAULT 0, "
    "tunnel_ip TEXT DEFAULT '', tunnel_port INTEGER DEFAULT 0, linked INTEGER DEFAULT 0, status INTEGER DEFAULT 0, "
    "error INTEGER DEFAULT 0";
// These three fragments start with a comma because they continue the open column list above. They
// must be joined in the order 11, 12, 13 to keep the column positions: 26 columns grow to 27, then
// 30, then 33.
const char kConnections11[] = ", package_version INTEGER DEFAULT 0";
const char kConnections12[] = ", major INTEGER DEFAULT 0, minor INTEGER DEFAULT 0, ssl_allow_untrust INTEGER DEFAULT 0";
const char kConnections13[] = ", user_uid INTEGER DEFAULT 0, user_gid INTEGER DEFAULT 0, user_is_admin INTEGER DEFAULT 0";

// Holds no indexes; they are shared by releases 9 to 14 and follow separately.
const char kSessions9[] =
    "CREATE TABLE session_table (id INTEGER primary key autoincrement, conn_id INTEGER DEFAULT 0, "
    "share_name TEXT COLLATE NOCASE DEFAULT '', attribute INTEGER DEFAULT 0, "
    "ctime DATATIME DEFAULT (strftime('%s','now')), view_id INTEGER DEFAULT 0, status INTEGER DEFAULT 0, "
    "error INTEGER DEFAULT 0, sync_folder TEXT DEFAULT '');";
// A full statement and not a fragment, because share_version stands between existing columns and
// could not be appended at the end.
const char kSessions12[] =
    "CREATE TABLE session_table (id INTEGER primary key autoincrement, conn_id INTEGER DEFAULT 0, "
    "share_name TEXT COLLATE NOCASE DEFAULT '', attribute INTEGER DEFAULT 0, "
    "ctime DATATIME DEFAULT (strftime('%s','now')), view_id INTEGER DEFAULT 0, status INTEGER DEFAULT 0, "
    "error INTEGER DEFAULT 0, share_version INTEGER DEFAULT 0, sync_folder TEXT DEFAULT '', "
    "perm_mode INTEGER DEFAULT 0);";
const char kSessionIndexes9[] =
    "CREATE INDEX session_table_name_idx ON session_table (share_name);"
    "CREATE INDEX session_table_view_idx ON session_table (view_id);"
    "CREATE INDEX session_table_attr_idx ON session_table (attribute);";

// Release 15, the current schema; the fingerprint column optional.
const char kSchema15Head[] =
    "CREATE TABLE connection_table (id INTEGER primary key autoincrement, conn_mode INTEGER DEFAULT 0, "
    "server_name TEXT DEFAULT '', server_ip TEXT DEFAULT '', server_port INTEGER DEFAULT 0, "
    "zephrel_mode TEXT DEFAULT '', username TEXT COLLATE NOCASE DEFAULT '', jx_id TEXT DEFAULT '', "
    "session TEXT NOT NULL DEFAULT '', protocol_version INTEGER DEFAULT 0, computer_name TEXT DEFAULT '', "
    "use_ssl INTEGER DEFAULT 0, use_proxy INTEGER DEFAULT 0, use_system_proxy INTEGER DEFAULT 0, "
    "proxy_ip TEXT DEFAULT '', proxy_port INTEGER DEFAULT 0, proxy_username TEXT DEFAULT '', "
    "proxy_password TEXT DEFAULT '', proxy_domain TEXT DEFAULT '', proxy_host TEXT DEFAULT '', "
    "use_tunnel INTEGER DEFAULT 0, tunnel_ip TEXT DEFAULT '', tunnel_port INTEGER DEFAULT 0, "
    "linked INTEGER DEFAULT 0, status INTEGER DEFAULT 0, error INTEGER DEFAULT 0, package_version INTEGER DEFAULT 0, "
    "major INTEGER DEFAULT 0, minor INTEGER DEFAULT 0, ssl_allow_untrust INTEGER DEFAULT 0, "
    "user_uid INTEGER DEFAULT 0, user_gid INTEGER DEFAULT 0, user_is_admin INTEGER DEFAULT 1";
// Creates system_table as well, so it must not be combined with kSystemTable. The session table
// has no attribute column any more; is_read_only takes over one bit of it.
const char kSchema15Tail[] =
    "CREATE TABLE session_table (id INTEGER primary key autoincrement, conn_id INTEGER DEFAULT 0, "
    "share_name TEXT COLLATE NOCASE DEFAULT '', ctime DATATIME DEFAULT (strftime('%s','now')), "
    "view_id INTEGER DEFAULT 0, status INTEGER DEFAULT 0, error INTEGER DEFAULT 0, share_version INTEGER DEFAULT 0, "
    "sync_folder TEXT DEFAULT '', perm_mode INTEGER DEFAULT 0, is_read_only INTEGER DEFAULT 0, "
    "is_daemon_enable INTEGER DEFAULT 0);"
    "CREATE TABLE server_view_table (view_id INTEGER DEFAULT 0, conn_id INTEGER DEFAULT 0, "
    "privilege INTEGER DEFAULT 0, name TEXT COLLATE NOCASE DEFAULT '', share_version INTEGER DEFAULT 0, "
    "share_priv_disabled INTEGER DEFAULT 0, is_encryption INTEGER DEFAULT 0, is_mount INTEGER DEFAULT 1, "
    "PRIMARY KEY (view_id, conn_id) ON CONFLICT REPLACE);"
    "CREATE TABLE system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
    "CREATE INDEX session_table_name_idx ON session_table (share_name);"
    "CREATE INDEX session_table_view_idx ON session_table (view_id);";

// The event databases of the sessions, by release.
const char kEventConfig[] = "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);";
// Left open on purpose: the code that uses it adds the hash columns or nothing, and then the
// closing bracket.
const char kEventInfoLegacy[] =
    "CREATE TABLE eventinfo (id integer primary key, fileType integer NOT NULL, isExist integer NOT NULL, "
    "syncID NUMERIC NOT NULL, pDirID NUMERIC default NULL, fileSize NUMERIC NOT NULL, fileModTime NUMERIC NOT NULL, "
    "fileCheckSum text NOT NULL, baseName text NOT NULL, path text unique NOT NULL, filePrivilege text default NULL, "
    "updateClient text NOT NULL, signPath text default NULL";
// Continues the open list above for the session databases from release 4 on; the legacy database
// goes without these columns.
const char kEventInfoHashes[] =
    ", macHash text default NULL, windowsHash text default NULL, linuxHash text default NULL, "
    "kvelHash text default NULL, inode INTEGER";
const char kEventInfoIndexes[] =
    "CREATE INDEX eventinfo_syncID_idx ON eventinfo (syncID);"
    "CREATE INDEX eventinfo_path_idx ON eventinfo (path);"
    "CREATE INDEX eventinfo_baseName_idx ON eventinfo (baseName);";
// Calls remove_signature, which is not a function of SQLite. Creating the trigger and inserting
// rows work on a plain connection, but a DELETE on eventinfo fails unless the connection has
// registered that function.
const char kEventInfoTrigger[] =
    "CREATE TRIGGER eventinfo_delete_trigger AFTER DELETE ON eventinfo BEGIN "
    "UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.id); END;";
// Adds maxSyncID and execBit to the earlier columns, and more indexes. There is no delete trigger
// on this form of the table.
const char kEventInfo9[] =
    "CREATE TABLE eventinfo (id integer primary key, fileType integer NOT NULL, isExist integer NOT NULL, "
    "syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, pDirID NUMERIC default NULL, fileSize NUMERIC NOT NULL, "
    "fileModTime NUMERIC NOT NULL, fileCheckSum text NOT NULL, baseName text NOT NULL, path text unique NOT NULL, "
    "filePrivilege text default NULL, updateClient text NOT NULL, signPath text default NULL, "
    "macHash text default NULL, windowsHash text default NULL, linuxHash text default NULL, "
    "kvelHash text default NULL, inode INTEGER, execBit INTEGER DEFAULT 0);"
    "CREATE INDEX eventinfo_syncID_idx ON eventinfo (syncID);"
    "CREATE INDEX eventinfo_maxSyncID_idx ON eventinfo (maxSyncID);"
    "CREATE INDEX eventinfo_baseName_idx ON eventinfo (baseName);"
    "CREATE INDEX eventinfo_path_idx ON eventinfo (path);"
    "CREATE INDEX eventinfo_updateClient_idx ON eventinfo (updateClient);"
    "CREATE INDEX eventinfo_fileCheckSum_idx ON eventinfo (fileCheckSum);"
    "CREATE INDEX eventinfo_macHash_idx ON eventinfo (macHash);"
    "CREATE INDEX eventinfo_isExist_idx ON eventinfo (isExist);";
// The table has a new name and drops baseName, pDirID and updateClient. Its delete trigger needs
// remove_signature in the same way as the older one.
const char kEventTable12[] =
    "CREATE TABLE event_table (id integer primary key, fileType integer NOT NULL, isExist integer NOT NULL, "
    "syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, fileSize NUMERIC NOT NULL, fileModTime NUMERIC NOT NULL, "
    "fileCheckSum text NOT NULL, path text unique NOT NULL, macHash text NOT NULL DEFAULT '', "
    "inode INTEGER NOT NULL DEFAULT 0, execBit INTEGER NOT NULL DEFAULT 0, unixUid INTEGER NOT NULL DEFAULT 0, "
    "unixGid INTEGER NOT NULL DEFAULT 0, unixMode INTEGER NOT NULL DEFAULT 0, unixHash TEXT NOT NULL DEFAULT '', "
    "aclAttribute TEXT NOT NULL DEFAULT '', aclHash TEXT NOT NULL DEFAULT '', "
    "sharePrivDisabled INTERGER NOT NULL DEFAULT 0, sharePrivDenyList TEXT NOT NULL DEFAULT '', "
    "sharePrivRoList TEXT NOT NULL DEFAULT '', sharePrivRwList TEXT NOT NULL DEFAULT '', "
    "sharePrivHash TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX event_table_syncID_idx ON event_table (syncID);"
    "CREATE INDEX event_table_maxSyncID_idx ON event_table (maxSyncID);"
    "CREATE INDEX event_table_path_idx ON event_table (path);"
    "CREATE INDEX event_table_fileCheckSum_idx ON event_table (fileCheckSum);"
    "CREATE INDEX event_table_macHash_idx ON event_table (macHash);"
    "CREATE INDEX event_table_isExist_idx ON event_table (isExist);"
    "CREATE TRIGGER event_table_delete_trigger AFTER DELETE ON event_table BEGIN "
    "UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.id); END;";

// Filter database: version 2 from release 12 on; before, its version row only.
const char kFilterDb2[] =
    "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
    "CREATE TABLE white_list_table (sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, filter_type INTEGER NOT NULL, "
    "filter_desc TEXT NOT NULL, primary key (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"
    "CREATE TABLE filter_table (sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, filter_type INTEGER NOT NULL, "
    "filter_desc TEXT NOT NULL, primary key (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"
    "CREATE TABLE filter_range_table (sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, "
    "filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL, "
    "primary key (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"
    "CREATE TABLE filter_resume_table (id INTEGER PRIMARY KEY AUTOINCREMENT, sess_id INTEGER NOT NULL, "
    "sync_id INTEGER NOT NULL, filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL);"
    "CREATE TABLE filtered_local_event_table (sess_id INTEGER NOT NULL, file_type INTEGER NOT NULL, "
    "is_exist INTEGER NOT NULL, path TEXT NOT NULL, sync_id NUMERIC NOT NULL, file_size NUMERIC NOT NULL, "
    "file_mod_time NUMERIC NOT NULL, file_checksum TEXT NOT NULL, base_name TEXT NOT NULL, "
    "win_hash TEXT DEFAULT NULL, mac_hash TEXT DEFAULT NULL, linux_hash TEXT DEFAULT NULL, "
    "kvel_hash TEXT DEFAULT NULL, inode INTEGER, filtered_type NUMERIC NOT NULL, primary key (sess_id, path));"
    "CREATE INDEX white_list_table_sess_id_idx ON white_list_table (sess_id);"
    "CREATE INDEX white_list_table_type_idx ON white_list_table (filter_type);"
    "CREATE INDEX white_list_table_desc_idx ON white_list_table (filter_desc);"
    "CREATE INDEX filter_table_sess_id_idx ON filter_table (sess_id);"
    "CREATE INDEX filter_table_type_idx ON filter_table (filter_type);"
    "CREATE INDEX filter_table_desc_idx ON filter_table (filter_desc);"
    "CREATE INDEX filter_range_table_sess_id_idx ON filter_range_table (sess_id);"
    "CREATE INDEX filter_range_table_type_idx ON filter_range_table (filter_type);"
    "CREATE INDEX filter_range_table_desc_idx ON filter_range_table (filter_desc);"
    "CREATE INDEX filter_resume_table_sess_id_idx ON filter_resume_table (sess_id);"
    "CREATE INDEX filtered_local_event_table_sess_id_idx ON filtered_local_event_table (sess_id);"
    "CREATE INDEX filtered_local_event_table_path_idx ON filtered_local_event_table (path);"
    "CREATE INDEX filtered_local_event_table_filtered_type_idx ON filtered_local_event_table (filtered_type);"
    "CREATE INDEX filtered_local_event_table_file_size_idx ON filtered_local_event_table (file_size);"
    "CREATE INDEX filtered_local_event_table_base_name_idx ON filtered_local_event_table (base_name);"
    "INSERT INTO config_table VALUES ('version', 2);";

}  // namespace

// Runs a whole script on a database that is created when missing. SQLite stops at the first
// failing statement; if the script had opened a transaction, closing the connection rolls it back,
// so no half-filled tables remain.
std::string ExecSql(const std::string& host_path, const std::string& sql) {
  std::string made = MakeDirs(fs::path(host_path).parent_path().string());
  if (!made.empty()) return made;
  sqlite3* db = nullptr;
  // A failed open usually still yields a handle, which carries the message and has to be closed.
  // Closing a null handle does nothing.
  if (sqlite3_open_v2(host_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string e = "cannot open " + host_path + ": " + (db ? sqlite3_errmsg(db) : "");
    sqlite3_close(db);
    return e;
  }
  char* err = nullptr;
  std::string out;
  // The error shows the first 120 characters of the script, enough to tell which database it was
  // for without printing a whole schema.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
    out = std::string(host_path) + ": " + (err ? err : "?") + " in: " + sql.substr(0, 120);
  sqlite3_free(err);
  sqlite3_close(db);
  return out;
}

// Returns one string per row with the columns joined by '|', so the values 1, nas.example and an
// empty text give "1|nas.example|". Failure to open or to prepare comes back as a single row that
// starts with "error: ", which a comparison in a test then shows.
std::vector<std::string> QuerySql(const std::string& host_path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Read-only, so a query on a missing file fails and does not create it.
  if (sqlite3_open_v2(host_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    rows.push_back("error: cannot open " + host_path);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += '|';
        // A null pointer stands for SQL NULL and prints as the word NULL, which keeps it apart
        // from an empty text.
        const unsigned char* t = sqlite3_column_text(stmt, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Fills a Filter in memory, prints it with the library's own writer and reads the file back, so a
// list that the library cannot parse is reported here and not later in a migration.
std::string WriteBlackList(const std::string& host_path, const std::vector<std::string>& prefixes) {
  std::string e = MakeDirs(fs::path(host_path).parent_path().string());
  if (!e.empty()) return e;
  Filter f;
  if (filter_init(&f) != 0) return "filter_init";
  BlackList2::InsertFilter(&f.Version, 1, 0);
  // The prefixes apply to names in common, while the extension tmp below goes into the part for
  // files.
  for (const std::string& p : prefixes) {
    ustring v(p.c_str());
    BlackList2::InsertFilter(&f.Common, BlackList2::FILTER_KEY_PREFIX, v);
  }
  ustring ext("tmp");
  BlackList2::InsertFilter(&f.File, BlackList2::FILTER_KEY_EXT, ext);
  // Printed straight to the host file: the builder's writes never go through the layer.
  FILE* fp = fopen(host_path.c_str(), "wb");
  int rc = fp ? filter_print(&f, fp) : -1;
  // The last buffered bytes are written on closing, so a failed fclose counts as a failed write.
  if (fp && fclose(fp) != 0) rc = -1;
  filter_destroy(&f);
  if (rc != 0) return "cannot write the black list " + host_path;
  // A second, empty Filter, so the result depends on the file and not on what was filled in above.
  // The return code tells that the file parses; the entries are not compared. The reader takes a
  // Windows path, hence the conversion.
  Filter check;
  filter_init(&check);
  rc = filter_read(&check, w32::HostToWindows(host_path).c_str());
  filter_destroy(&check);
  return rc == 0 ? "" : "the black list does not read back: " + host_path;
}

// Written as plain text and then read back through the library, which tells at once if the text
// and the parser disagree.
std::string WriteWhiteList(const std::string& host_path) {
  std::string e = WriteFile(host_path, "[Version]\nmajor = 1\nminor = 0\n[File]\nwhite_ext = \"*\"\n");
  if (!e.empty()) return e;
  WhiteList list;
  white_list_init(&list);
  int rc = white_list_read(&list, w32::HostToWindows(host_path).c_str());
  white_list_destroy(&list);
  return rc == 0 ? "" : "the white list does not read back: " + host_path;
}

// Two quoted extensions on one line, so the parser has to handle a list and not a single value.
std::string WriteForceHashList(const std::string& host_path) {
  std::string e = WriteFile(host_path, "[Version]\nmajor = 1\nminor = 0\n[File]\nforce_hash_ext = \"psd\", \"ai\"\n");
  if (!e.empty()) return e;
  ForceHashCheckList list;
  force_hash_check_list_init(&list);
  int rc = force_hash_check_list_read(&list, w32::HostToWindows(host_path).c_str());
  force_hash_check_list_destroy(&list);
  return rc == 0 ? "" : "the force-hash list does not read back: " + host_path;
}

// Finds the roots and writes nothing: the current root lies in the local application-data folder,
// the legacy one in the roaming folder.
Builder::Builder() {
  root_win_ = KnownFolder(CSIDL_LOCAL_APPDATA) + "\\Tessary";
  legacy_win_ = KnownFolder(CSIDL_APPDATA) + "\\Tessary";
  root_host_ = ToHost(root_win_);
  legacy_host_ = ToHost(legacy_win_);
}

// Accepts either kind of slash: "session/1" becomes the root followed by \session\1. The loop runs
// over the whole path, so the root part is normalised too.
std::string Builder::Win(const std::string& rel) const {
  std::string out = root_win_ + "\\" + rel;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Session 1 lies in session/1 up to release 13 and in data/session/1 from release 14 on.
std::string Builder::SessionRel(int release, int64_t id) {
  return (release >= 14 ? "data/session/" : "session/") + N(id);
}

// Builds one script inside a single transaction: tables, connections, sessions, settings and last
// the recorded release. The columns named in each INSERT must exist in the tables picked for the
// same release, so a change in one branch needs its match in the other.
std::string Builder::WriteSystemDb(const Layout& l, const std::string& path) {
  const int r = l.release;
  std::string sql = "BEGIN;";
  sql += kSystemTable;
  if (r <= 8) {
    sql += kConnections4;
    sql += kSessions4;
  } else if (r <= 14) {
    // For release 12 this gives 26 + 1 + 3 = 30 columns. The bracket is closed here because the
    // fragments leave it open.
    sql += std::string("CREATE TABLE connection_table (") + kConnections9 + (r >= 11 ? kConnections11 : "") +
           (r >= 12 ? kConnections12 : "") + (r >= 13 ? kConnections13 : "") + ");";
    sql += r >= 12 ? kSessions12 : kSessions9;
    sql += kSessionIndexes9;
  } else {
    // Assigns and does not append: the text so far holds kSystemTable, and as the tail creates the
    // same table, keeping both would make the script fail.
    sql = "BEGIN;" + std::string(kSchema15Head) + (l.fingerprint ? ", ssl_cert_fingerprint TEXT DEFAULT ''" : "") +
          ");" + kSchema15Tail;
  }

  for (const Conn& c : l.connections) {
    // A copy, since the port is added for some releases only. With release 7, a conn_mode other
    // than 0 or 3 and port 6690, nas.example becomes nas.example:6690; release 4 and release 15
    // keep the bare name.
    std::string name = c.server_name;
    // Release 5 on: names reached by name carry their port.
    if (r >= 5 && r <= 14 && c.conn_mode != 0 && c.conn_mode != 3) name += ":" + N(c.server_port);
    // Up to release 8 there is no computer_name or use_ssl column. The tunnel values are written
    // as NULL, and the protocol version is 40 for releases 4 and 5 and 60 from 6 on.
    if (r <= 8) {
      sql += "INSERT INTO connection_table (id, conn_mode, server_name, server_ip, server_port, zephrel_mode, username, "
             "jx_id, session, protocol_version, linked, use_tunnel, tunnel_ip, tunnel_port) VALUES (" +
             N(c.id) + ", " + N(c.conn_mode) + ", " + Q(name) + ", " + Q(c.server_ip) + ", " + N(c.server_port) +
             ", 'LAN', " + Q(c.username) + ", " + Q(c.jx_id) + ", " + Q(c.login) + ", " + (r >= 6 ? "60" : "40") +
             ", " + N(c.linked) + ", 0, NULL, NULL);";
    } else {
      sql += "INSERT INTO connection_table (id, conn_mode, server_name, server_ip, server_port, zephrel_mode, username, "
             "jx_id, session, protocol_version, computer_name, use_ssl, linked) VALUES (" +
             N(c.id) + ", " + N(c.conn_mode) + ", " + Q(name) + ", " + Q(c.server_ip) + ", " + N(c.server_port) +
             ", 'LAN', " + Q(c.username) + ", " + Q(c.jx_id) + ", " + Q(c.login) + ", 60, 'desk', 1, " +
             N(c.linked) + ");";
      // A separate statement because releases 9 to 11 share the INSERT above but have no such
      // column. Release 15 has it and keeps the default of 0.
      if (r >= 12 && r <= 14) sql += "UPDATE connection_table SET ssl_allow_untrust = 1 WHERE id = " + N(c.id) + ";";
    }
  }
  for (const Sess& s : l.sessions) {
    if (r <= 8) {
      sql += "INSERT INTO session_table (id, conn_id, share_name, session, attribute, view_id, status, error, "
             "sync_folder, computer_name) VALUES (" +
             N(s.id) + ", " + N(s.conn_id) + ", " + Q(s.share_name) + ", 'login-text', " + N(s.attribute) + ", " +
             N(s.view_id) + ", 0, 0, " + Q(s.sync_folder) + ", 'desk');";
    } else if (r <= 14) {
      sql += "INSERT INTO session_table (id, conn_id, share_name, attribute, view_id, sync_folder) VALUES (" + N(s.id) +
             ", " + N(s.conn_id) + ", " + Q(s.share_name) + ", " + N(s.attribute) + ", " + N(s.view_id) + ", " +
             Q(s.sync_folder) + ");";
      // Both columns appear with release 12. The values differ from the default of 0, so a
      // conversion that loses them can be noticed.
      if (r >= 12) sql += "UPDATE session_table SET share_version = 3, perm_mode = 2 WHERE id = " + N(s.id) + ";";
    } else {
      // Without an attribute column, bit 16 of the attribute sets is_read_only: 17 gives 1,
      // because 17 & 16 is 16, while 1 gives 0.
      sql += "INSERT INTO session_table (id, conn_id, share_name, view_id, sync_folder, perm_mode, is_read_only, "
             "is_daemon_enable) VALUES (" +
             N(s.id) + ", " + N(s.conn_id) + ", " + Q(s.share_name) + ", " + N(s.view_id) + ", " + Q(s.sync_folder) +
             ", 2, " + ((s.attribute & 16) ? "1" : "0") + ", 1);";
    }
  }

  // The settings each release holds.
  std::vector<std::pair<std::string, std::string>> keys;
  auto key = [&keys](const std::string& k, const std::string& v) { keys.emplace_back(k, v); };
  // Releases 5 to 8 get both this set of proxy keys and the user_ set below; release 4 has the
  // first alone, and releases 9 to 14 the second alone.
  if (r <= 8) {
    for (const char* k : {"use_proxy", "use_sys_proxy", "proxy_port"}) key(k, "0");
    for (const char* k : {"proxy_ip", "proxy_domain", "proxy_host", "proxy_user", "proxy_pass"}) key(k, "");
  }
  if (r >= 5 && r <= 14) {
    for (const char* k : {"user_use_proxy", "user_use_sys_proxy", "user_proxy_port"}) key(k, "0");
    for (const char* k : {"user_proxy_ip", "user_proxy_domain", "user_proxy_host", "user_proxy_user", "user_proxy_pass"})
      key(k, "");
  }
  // From here on settings accumulate: each block starts with the release that brought its keys and
  // ends at 14. Release 15 gets none of them and holds what the layout adds, plus its release
  // number.
  if (r <= 14) {
    key("linked", "1");
    key("computer_name", "desk");
  }
  if (r >= 8 && r <= 14) key("enable_brisel", "1");
  if (r >= 9 && r <= 14) {
    for (const char* k : {"enable_ssl", "enable_startup", "enable_desktop_notification"}) key(k, "1");
    key("use_black_white_icon", "0");
    key("language", "def");
  }
  if (r >= 10 && r <= 14) key("sync_mode", "0");
  if (r >= 11 && r <= 14) key("target_client_version", "0");
  if (r >= 12 && r <= 14) key("last_query_package_version", "0");
  if (r >= 13 && r <= 14) key("open_folder", "");
  // The layout's own settings come last and so win over the defaults above.
  for (const auto& kv : l.settings) key(kv.first, kv.second);
  // The table's key ignores conflicts, so a plain INSERT would keep the old value. OR REPLACE in
  // the statement takes precedence over that rule.
  for (const auto& kv : keys) sql += "INSERT OR REPLACE INTO system_table VALUES (" + Q(kv.first) + ", " + Q(kv.second) + ");";
  // A stored_release of 0 or more is recorded in place of the layout's release, so Old(14) with
  // stored_release 13 has the tables of 14 and the number 13. With release_key false the row is
  // left out.
  if (l.release_key)
    sql += "INSERT OR REPLACE INTO system_table VALUES ('release_version', " +
           N(l.stored_release >= 0 ? l.stored_release : r) + ");";
  sql += "COMMIT;";
  return ExecSql(path, sql);
}

// Writes a session's event database with two entries, docs and docs/a.txt, in the form its release
// used. The rows name their columns, so each set fits just the table chosen beside it.
std::string Builder::WriteEventDb(int r, const std::string& path) {
  std::string sql = "BEGIN;";
  sql += kEventConfig;
  int version = 0;
  const char* rows = nullptr;
  if (r >= 12) {
    // Paths have a leading slash in this form, /docs/a.txt, where the older forms store
    // docs/a.txt.
    sql += kEventTable12;
    version = 8;
    rows =
        "INSERT INTO event_table (id, fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, fileCheckSum, path) "
        "VALUES (1, 1, 1, 10, 10, 0, 1600000001, '', '/docs'), (2, 0, 1, 11, 11, 5, 1600000003, 'abc', '/docs/a.txt');";
  } else if (r >= 9) {
    // Every entry needs a maxSyncID here; the rows set it equal to syncID. The first entry has
    // execBit 1, so the bit can be followed through a conversion.
    sql += kEventInfo9;
    version = 7;
    rows =
        "INSERT INTO eventinfo (id, fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, fileCheckSum, "
        "baseName, path, updateClient, execBit) VALUES (1, 1, 1, 10, 10, 0, 1600000001, '', 'docs', 'docs', 'desk', 1), "
        "(2, 0, 1, 11, 11, 5, 1600000003, 'abc', 'a.txt', 'docs/a.txt', 'desk', 0);";
  } else {
    sql += std::string(kEventInfoLegacy) + (r >= 4 ? kEventInfoHashes : "") + ");" + kEventInfoIndexes;
    // The database's version does not follow the release number: releases 6 to 8 give 6, release 5
    // gives 3 and release 4 gives 2. The 0 means that no version row is written.
    version = r >= 6 ? 6 : r == 5 ? 3 : r == 4 ? 2 : 0;
    if (r == 5 || (r >= 6 && r <= 8)) sql += kEventInfoTrigger;
    // With the delete trigger, from release 5 on, signPath is empty; before that it names a
    // signature, such as sig/1.
    rows = r == 5 || (r >= 6 && r <= 8)
               ? "INSERT INTO eventinfo (id, fileType, isExist, syncID, fileSize, fileModTime, fileCheckSum, baseName, "
                 "path, updateClient, signPath) VALUES (1, 1, 1, 10, 0, 1600000001, '', 'docs', 'docs', 'desk', ''), "
                 "(2, 0, 1, 11, 5, 1600000003, 'abc', 'a.txt', 'docs/a.txt', 'desk', '');"
               : "INSERT INTO eventinfo (id, fileType, isExist, syncID, fileSize, fileModTime, fileCheckSum, baseName, "
                 "path, updateClient, signPath) VALUES (1, 1, 1, 10, 0, 1600000001, '', 'docs', 'docs', 'desk', 'sig/1'), "
                 "(2, 0, 1, 11, 5, 1600000003, 'abc', 'a.txt', 'docs/a.txt', 'desk', 'sig/2');";
  }
  sql += rows;
  if (version > 0) sql += "INSERT INTO config_table VALUES ('version', " + N(version) + ");";
  sql += "COMMIT;";
  return ExecSql(path, sql);
}

// Below release 12 the file holds a config table with version 1 and nothing more. From 12 on it
// has the full set of tables, whose script writes version 2 itself.
std::string Builder::WriteFilterDb(const Layout& l, const std::string& path) {
  if (l.release < 12)
    return ExecSql(path, std::string(kEventConfig) + "INSERT INTO config_table VALUES ('version', 1);");
  std::string sql = std::string("BEGIN;") + kFilterDb2;
  // Sessions without a folder get their row as well.
  for (const Sess& s : l.sessions)
    sql += "INSERT INTO white_list_table VALUES (" + N(s.id) + ", 0, -12, '*');";
  // This row belongs to session 1 whether or not the layout lists such a session. The same string
  // closes the transaction opened above.
  sql += "INSERT INTO filter_table VALUES (1, 0, 3, 'old');COMMIT;";
  return ExecSql(path, sql);
}

// Fills one session's folder. The caller skips sessions whose folder flag is false, so their rows
// exist in the system database without any files.
std::string Builder::WriteSession(const Layout& l, const Sess& s) {
  const int r = l.release;
  const std::string dir = Host(SessionRel(r, s.id));
  std::string e = MakeDirs(dir);
  if (!e.empty()) return e;
  // One flag covers all the lists of the session; the force-hash list joins them from release 12
  // on.
  if (s.blacklist) {
    if (!(e = WriteBlackList(dir + "/conf/blacklist.filter", {"~$"})).empty()) return e;
    if (!(e = WriteWhiteList(dir + "/conf/whitelist.filter")).empty()) return e;
    if (r >= 12 && !(e = WriteForceHashList(dir + "/conf/force-hash-check-list.filter")).empty()) return e;
  }
  // A session of release 15 gets no event database or signatures from the builder, just the lists
  // and the files named in the layout.
  if (r >= 4 && r <= 14) {
    if (!(e = WriteEventDb(r, dir + "/db/event-db.sqlite")).empty()) return e;
    if (!(e = WriteFile(dir + "/db/sign/1.sig", "signature")).empty()) return e;
    // The file-status databases went with release 5.
    if (r == 4 && !(e = ExecSql(dir + "/db/file-status.sqlite", "CREATE TABLE status (path TEXT);")).empty()) return e;
    // Inside this block the condition holds for 14 alone, which thus has a signature both in
    // db/sign and in sign.
    if (r >= 14 && !(e = WriteFile(dir + "/sign/1.sig", "signature")).empty()) return e;
  }
  // Extra files come last, so a layout can replace one of the files written above.
  for (const auto& f : s.files)
    if (!(e = WriteFile(dir + "/" + f.first, f.second)).empty()) return e;
  return "";
}

// The release number plays no part here: the legacy folder has one fixed form, varied by the
// version row and by the conf file. Its event table has no hash columns, indexes or trigger.
std::string Builder::WriteLegacy(const Layout& l) {
  std::string e;
  std::string sql = std::string("BEGIN;") + kEventConfig + kEventInfoLegacy + ");" +
                    "INSERT INTO eventinfo (id, fileType, isExist, syncID, fileSize, fileModTime, fileCheckSum, "
                    "baseName, path, updateClient, signPath) VALUES (1, 0, 1, 3, 5, 1500000000, 'abc', 'a.txt', "
                    "'a.txt', 'desk', 'sig/1');";
  // Without this row config_table exists but is empty, so a reader has to cope with a missing
  // version.
  if (l.legacy_version_row) sql += "INSERT INTO config_table VALUES ('version', 1);";
  sql += "COMMIT;";
  if (!(e = MakeDirs(legacy_host_ + "/db")).empty()) return e;
  if (!(e = ExecSql(legacy_host_ + "/db/event-db.sqlite", sql)).empty()) return e;
  if (!(e = ExecSql(legacy_host_ + "/db/file-status.sqlite", "CREATE TABLE status (path TEXT);")).empty()) return e;
  // The conf folder is made even when it stays empty, which keeps a missing file apart from a
  // missing folder.
  if (l.legacy_conf == Layout::kNoConf) return MakeDirs(legacy_host_ + "/conf");
  const std::string conf =
      "ConnectionMode=\"LAN\"\n"
      "JXID=\"JX1\"\n"
      "client=\"desk\"\n"
      "db_loc=\"C:/Users/old/db\"\n"
      "port=\"6690\"\n"
      "proto_version=\"30\"\n"
      "server=\"192.0.2.7\"\n"
      "serverID=\"\"\n"
      "serverName=\"nas.example\"\n"
      "session=\"login-text\"\n"
      "user=\"ann\"\n"
      "watch=\"C:/Sync\"\n";
  // The content is the same under either name, so a difference in outcome comes from the name
  // alone.
  return WriteFile(legacy_host_ + "/conf/" + (l.legacy_conf == Layout::kConf ? "client.conf" : "client.conf.old"), conf);
}

// The installed lists under app are written for each layout, also for a fresh one, and include the
// force-hash list whatever the release.
std::string Builder::WriteAppConf() {
  std::string e;
  if (!(e = WriteBlackList(Host("app/conf/blacklist.filter"), {"~$"})).empty()) return e;
  if (!(e = WriteWhiteList(Host("app/conf/whitelist.filter"))).empty()) return e;
  return WriteForceHashList(Host("app/conf/force-hash-check-list.filter"));
}

// Expects a root without databases: the scripts use plain CREATE TABLE, so a second call over the
// same files fails. On an error the files written so far stay.
std::string Builder::Write(const Layout& l) {
  // The constructor cannot return an error, so a failed mapping of the folders is reported here,
  // before anything is written.
  if (root_host_.empty() || legacy_host_.empty()) return "the application-data folders are not mapped";
  std::string e;
  if (!(e = MakeDirs(root_host_)).empty()) return e;
  if (!(e = WriteAppConf()).empty()) return e;
  // Independent of the release, so a legacy folder can stand alone or beside another layout.
  if (l.legacy && !(e = WriteLegacy(l)).empty()) return e;
  const int r = l.release;
  // A release below 4 gets no databases or session folders; release 0 serves as the fresh
  // installation.
  if (r >= 4) {
    const std::string db = Host(r >= 14 ? "data/db" : "db");
    if (!(e = MakeDirs(db)).empty()) return e;
    // Each database has its own flag, so a layout can leave out the system database and still have
    // its sessions.
    if (l.sys_db && !(e = WriteSystemDb(l, db + "/sys.sqlite")).empty()) return e;
    if (l.filter_db && !(e = WriteFilterDb(l, db + "/filter.sqlite")).empty()) return e;
    // The history database from release 14 on starts with a counter and its release. The config
    // table is the same as that of the event databases, so its text is reused.
    if (r >= 14 && l.history_db &&
        !(e = ExecSql(db + "/history.sqlite",
                      std::string(kEventConfig) + "INSERT INTO config_table VALUES ('update_cnt', '0');"
                                                  "INSERT INTO config_table VALUES ('release_version', 14);"))
             .empty())
      return e;
    // The earlier form holds a history table with one entry. Its config table replaces a value on
    // conflict, where the newer one ignores the second insert.
    if (r < 14 && l.old_history_db &&
        !(e = ExecSql(db + "/history.sqlite",
                      "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT REPLACE, value VARCHAR DEFAULT '');"
                      "CREATE TABLE history_table (id INTEGER primary key autoincrement, conn_id INTEGER DEFAULT 0, "
                      "session_id INTEGER DEFAULT 0, action INTEGER DEFAULT 0, name TEXT NOT NULL COLLATE NOCASE, "
                      "path TEXT NOT NULL COLLATE NOCASE);"
                      "INSERT INTO config_table VALUES ('release_version', '13');"
                      "INSERT INTO config_table VALUES ('rotate_cnt', '50');"
                      "INSERT INTO history_table (conn_id, session_id, action, name, path) "
                      "VALUES (1, 1, 1, 'a.txt', 'C:\\Sync\\a.txt');"))
             .empty())
      return e;
    // Made even when the layout has no sessions, so a case that needs the folder to be absent has
    // to remove it afterwards.
    if (!(e = MakeDirs(Host(r >= 14 ? "data/session" : "session"))).empty()) return e;
    for (const Sess& s : l.sessions)
      if (s.folder && !(e = WriteSession(l, s)).empty()) return e;
  }
  // Comes after the regular files, so an entry such as db can be added to a layout that keeps its
  // own databases under data.
  for (const std::string& name : l.obsolete) {
    // A dot in the name makes a file, its absence a folder with one file inside: certs.pem is
    // written as a file, bin as bin/old.txt. Folders are not left empty, so removing them has to
    // work on their content too.
    e = name.find('.') != std::string::npos ? WriteFile(Host(name), "old")
                                            : WriteFile(Host(name + "/old.txt"), "old");
    if (!e.empty()) return e;
  }
  return "";
}

}  // namespace migfix
