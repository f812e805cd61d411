// A sync session's event database: the last synchronised state of each of its files and
// folders (event_table), the per-session values (config_table), the filtered events, the
// recycle records, and the folder of delta signatures that belongs to it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "event.h"
#include "filtered-event.h"
#include "pobject.h"
#include "ustring.h"

struct sqlite3;
struct sqlite3_stmt;
class FileList;
namespace sqlutil {
class StatementCache;
}

// One event_table row in memory.
class DBFileInfo {
 public:
  int32_t isExist = 0;
  uint64_t syncID = 0;
  uint64_t maxSyncID = 0;
  int32_t fileType = 0;  // 0 file, anything else a folder
  uint64_t fileSize = 0;
  ustring fileCheckSum;
  uint32_t fileModTime = 0;
  uint32_t localFileModTime = 0;
  uint32_t execBit = 0;
  uint32_t serverExecBit = 0;
  ustring macHash;
  uint32_t unixUid = 0;
  uint32_t unixGid = 0;
  uint32_t unixMode = 0;
  ustring unixHash;
  uint32_t serverUnixUid = 0;
  uint32_t serverUnixGid = 0;
  uint32_t serverUnixMode = 0;
  ustring aclAttribute;
  ustring aclHash;
  ustring serverAclAttribute;
  ustring serverAclHash;
  uint32_t sharePrivDisabled = 0;
  ustring sharePrivDenyList;
  ustring sharePrivRoList;
  ustring sharePrivRwList;
  ustring sharePrivHash;
  uint32_t serverSharePrivDisabled = 0;
  ustring serverSharePrivDenyList;
  ustring serverSharePrivRoList;
  ustring serverSharePrivRwList;
  ustring serverSharePrivHash;
  uint64_t inode = 0;
  ustring path;
  // Reads: the row's signature file (files only). Writes: a new signature file to move in.
  ustring signaturePath;

  // Leaves localFileModTime and the server-side copies as they are.
  void Clear();
  bool IsDir() const { return fileType != 0; }
  PObject ToPObject() const;
};

class FileEventDB {
 public:
  struct EventInfo {
    uint64_t row_id = 0;
    uint64_t sync_id = 0;
  };
  typedef DBFileInfo Entry;

  // How the filtered-event store and the server-side views match a path; flags combine.
  enum FILTER_FLAG {
    FILTER_FLAG_INCLUDE_CHILD = 1,  // the path and everything below it
    FILTER_FLAG_REMOVED_ONLY = 2,   // rows whose isExist is 0
    FILTER_FLAG_CASELESS = 4,       // ASCII letters compared without case
  };

  FileEventDB();
  ~FileEventDB();
  FileEventDB(const FileEventDB&) = delete;
  FileEventDB& operator=(const FileEventDB&) = delete;

  int initialize(const ustring& location);
  void destroy();
  const ustring& getProfilePath() const { return m_profilePath; }

  int updateUid(uint32_t uid);
  int getUid(uint32_t& uid);
  int setSyncId(uint64_t id);
  int getSyncId(uint64_t& id);
  int updateConfigStrByKey(const ustring& key, const ustring& value);
  int getConfigStrByKey(const ustring& key, ustring& value);

  int setEventInfo(const DBFileInfo& record);
  // The folders above `path` that have rows learn that their tree changed at `sync_id`
  // (a change of this client's own whose row is gone, such as a removal, seen again in the
  // NAS's event list). No row is made.
  int raiseParentsMaxSyncId(const ustring& path, uint64_t sync_id);
  int getEventInfo(const ustring& path, DBFileInfo& record);
  int updateEventRecordLocalMtime(const ustring& path, uint32_t time);
  int rmLocalEventInfo(const ustring& path);
  int commitRemove(const ustring& path);
  int rmAllFolders();
  int clear();
  int DumpEventTable();
  int getPathByInode(uint64_t inode, ustring& path);
  int setPathInode(const ustring& path, uint64_t inode);

  // Recycle folder records: R is a path inside the recycle folder ("/name..."), P a session
  // path. Times are the daemon clock's Unix seconds.
  int resetRecycleBin();
  int dumpDirToRecycleBin(const ustring& recycle_path, const ustring& path);
  int dumpFileToRecycleBin(const ustring& recycle_path, const ustring& path);
  int addFileToRecycleBin(const ustring& recycle_path, uint64_t size, const ustring& checksum,
                          const ustring& mac_hash);
  int getRotateList(uint32_t criteria_time, std::set<ustring>& rotate_list);
  int rmRotateRecords(uint32_t criteria_time);
  int getOldestRecyleTime(uint32_t& time);
  int rmRecycleByPath(const ustring& recycle_path);

  // Lookups by hash: 1 with the output filled, 0 when no row matches, -1 on failure.
  int getFilePathByHashFromRecycle(const ustring& checksum, ustring& recycle_path);
  int getFilePathByHash(const ustring& checksum, ustring& path);
  int getMacAttributeByHash(const ustring& mac_hash, ustring& path);
  int getKvelACLByHash(const ustring& acl_hash, ustring& acl);
  int getSharePrivilegeByHash(const ustring& hash, DBFileInfo& record);

  // Folder listings into a tree: every synced item below a folder (the path after the
  // folder and its "/"), or the items one level below it by bare name, the folder matched
  // without ASCII case; with a sync id, only rows at or below it.
  int getFileList(FileList* list, const ustring& folder);
  int getFileListWithoutRecursive(FileList* list, const ustring& folder);
  int getFileListWithoutRecursive(FileList* list, const ustring& folder, uint64_t sync_id);

  // The server's side of items: a held-back server event where one exists, otherwise the
  // server-side columns of the synced row, in the record's local fields. Conditions are SQL
  // of the caller, joined with AND.
  int getServerEvent(const std::vector<std::string>& conditions, std::vector<DBFileInfo>& records);
  // 1 found, 0 none (record untouched), -1 failure.
  int getServerEventByPath(const ustring& path, DBFileInfo& record);
  // The path and everything below it, ASCII letters compared without case.
  int getServerEventByPrefix(const ustring& path, std::vector<DBFileInfo>& records);

  // Filtered events. No database access in the three statics.
  static FilteredEvent ToFilteredEvent(const Event& event, FilteredEvent::FilterType type);
  static Event ToEvent(const FilteredEvent& record, uint64_t sess_id);
  // Whether an event held back with this filter-test result is kept.
  static bool IsValidFilterType(int code);
  int setServerFilteredEvent(const FilteredEvent& record);
  int setLocalFilteredEvent(const FilteredEvent& record);
  // Reads append to `out`, which is not emptied first.
  int getServerFilteredEvent(FilteredEvent::FilterType type, const ustring& path, int flags,
                             std::vector<FilteredEvent>& out);
  int getLocalFilteredEvent(FilteredEvent::FilterType type, const ustring& path, int flags,
                            std::vector<FilteredEvent>& out);
  int getServerFilteredEvent(FilteredEvent::FilterType type, const std::vector<std::string>& conditions,
                             std::vector<FilteredEvent>& out);
  int getLocalFilteredEvent(FilteredEvent::FilterType type, const std::vector<std::string>& conditions,
                            std::vector<FilteredEvent>& out);
  int rmServerFilteredEvent(FilteredEvent::FilterType type, const ustring& path, int flags);
  int rmLocalFilteredEvent(FilteredEvent::FilterType type, const ustring& path, int flags);
  // A refused folder removal: the local filtered rows below the folder become removals and
  // every other synced row below it is kept as an access-right filtered local event.
  int expandLocalFilteredEvent(const ustring& path);

  // `text` with "%", "_" and "\" escaped by "\", for a LIKE pattern that is followed by
  // ESCAPE '\': a name then matches only itself.
  static std::string EscapeLike(const std::string& text);

  // The signature file's name of row id `id`, relative to the signature folder ("12/.34").
  static ustring path_convert(uint64_t id);
  // The last component of a path ("" when it ends in "/").
  static ustring BaseName(const ustring& path);
  // Moves `path` to the folder it lies in ("/" for a name at the top); false, and `path`
  // unchanged, at "/" or for a path without a "/".
  static bool ToParent(ustring& path);

 private:
  // These expect the caller to hold m_dbMutex.
  int setSingleRecord(const DBFileInfo& record);
  int updateParentRecord(const ustring& path, uint64_t max_sync_id, uint32_t mtime,
                         uint32_t local_mtime);
  int setSignature(const ustring& path, const ustring& file);
  int contains(const char* path, EventInfo& info);
  static std::string EscapeString(const std::string& text);
  // Removes `path` and everything below it; with `server_too` the server's held-back events.
  int removeTree(const ustring& path, bool server_too);
  // sqlite3_exec of a script; a transaction it leaves open is rolled back.
  int execScript(const char* sql, std::string& message);
  // Runs one statement made by sqlite3_mprintf (null when that failed) under the lock and
  // frees it: 0, or -1 after an error line.
  int execOwned(char* sql);
  // A value bound by name (":r", ":p", ":t") into each statement that uses it.
  struct Bound {
    const char* name;
    std::string text;
    int64_t number;
    bool is_text;
  };
  // The statements in one transaction, each with the bound values it names; on a failure
  // the transaction is rolled back and SQLite's code returned with its message.
  int execBound(const std::vector<const char*>& statements, const std::vector<Bound>& values,
                std::string& message);
  // The first row of a one-parameter lookup: `read` takes the row. 1, 0 or -1; `by_path`
  // picks the message of a failed prepare.
  int lookupByHash(const char* sql, const ustring& hash, bool by_path,
                   const std::function<void(sqlite3_stmt*)>& read);

  // Filtered-event store; these take the lock themselves.
  int setFilteredEvent(const FilteredEvent& record);
  int getFilteredEvent(bool server, FilteredEvent::FilterType type, const ustring& path, int flags,
                       std::vector<FilteredEvent>& out);
  int getFilteredEvent(bool server, FilteredEvent::FilterType type, const std::vector<std::string>& conditions,
                       std::vector<FilteredEvent>& out);
  int removeFilteredEvent(bool server, FilteredEvent::FilterType type, const ustring& path, int flags);
  int removeFilteredEvent(bool server, FilteredEvent::FilterType type,
                          const std::vector<std::string>& conditions);
  static const char* GetTableName(bool server);
  static std::vector<std::string> GetConditions(const ustring& path, int flags);
  static void AppendConditions(std::string& stream, const std::vector<std::string>& conditions);
  static std::string GetInsertFilteredEventSQL(const FilteredEvent& record);
  static std::string GetExpandFilteredEventSQL(bool server, FilteredEvent::FilterType type, const ustring& path);
  // SQLite's printf into a narrow string; empty when formatting fails.
  static std::string GetSQL(const char* format, ...);
  // One listing statement with `texts` bound as ?1, ?2, ... (as many as it uses).
  int fillFileList(FileList* list, const std::string& sql, const std::vector<std::string>& texts,
                   size_t cut, bool by_path);

  // The kept statement of `sql` (prepared on its first use), or null after an error line.
  // Called with m_dbMutex held; the statement is the caller's until it is reset.
  sqlite3_stmt* kept(const char* sql);
  // Steps a kept statement through: SQLite's code, SQLITE_OK when it ran to its end.
  static int runKept(sqlite3_stmt* stmt);
  // config_table's values as last read or written on this connection; a write of a key
  // forgets what was kept of it, so the next read fetches what the write left.
  void forgetConfig(const std::string& key);
  // Forgets every kept value when another connection wrote the file since the last look.
  void checkConfigKept();

  ustring m_eventDBPath;
  ustring m_profilePath;
  ustring m_signPath;
  std::mutex m_dbMutex;
  sqlite3* m_db = nullptr;
  std::unique_ptr<sqlutil::StatementCache> m_stmts;
  std::map<std::string, std::string> m_configText;
  bool m_uidKept = false;
  uint32_t m_uid = 0;
  bool m_syncIdKept = false;
  uint64_t m_syncId = 0;
  int64_t m_dataVersion = -1;
};
