// The UI's system database, sys.sqlite: the NAS connections, the sync sessions, the shares
// last listed per connection and the UI's key/value settings. One process-wide handle, every
// operation serialised by one mutex; the class has static members only.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "connection-info.h"
#include "ustring.h"

// How a session synchronises permissions; stored and returned unchanged.
enum PERM_MODE {
  PERM_ALL = 0,
  PERM_DOMAIN = 1,
  PERM_EXEC_BIT = 2,
};

// One row of session_table.
struct SessionInfo {
  uint64_t session_id = 0;
  ustring share_name;
  uint64_t view_id = 0;
  int enabled = 0;  // held in memory only
  int share_version = 0;
  ustring sync_folder;  // without a trailing separator
  uint64_t conn_id = 0;
  PERM_MODE perm_mode = PERM_EXEC_BIT;
  bool is_read_only = false;
  bool is_daemon_enable = true;
};

// One row of connection_table.
struct ConnectionEntry {
  ConnectionInfo connection_info;
  ProxyInfo proxy_info;
  TunnelInfo tunnel_info;
};

// Where a local path lies: its connection, its share and the path below the sync folder,
// beginning with a backslash.
struct PathInfo {
  ConnectionEntry connection_entry;
  uint64_t view_id = 0;
  ustring relative_path;
};

struct GeneralOptions {
  bool enable_desktop_notification = false;
  bool enable_brisel = false;
  bool enable_filtered_brisel = false;
  bool enable_startup = false;
  bool use_bw_icon = false;
  int sync_mode = 0;
  ustring open_folder;
};

// One row of server_view_table: a share of a connection as last listed.
struct ServerView {
  enum Privilege {
    PRIV_NA = 0,
    PRIV_RO = 1,
    PRIV_RW = 2,
  };
  uint64_t view_id = 0;
  uint64_t conn_id = 0;
  std::string name;  // UTF-8
  Privilege privilege = PRIV_NA;
  int version = 0;
  bool share_priv_disabled = false;
  bool is_encryption = false;
  bool is_mounted = true;  // the column's default
};

// Results are 0 or -1 unless said otherwise. Every operation called while the store is closed
// fails (-1; getMaxSessionId 0) and changes nothing.
class SystemDB {
 public:
  SystemDB();
  ~SystemDB();

  // Opens (creating) the file at a Windows path and runs the schema script; 0 also when the
  // store is open already (the path is then not looked at). initialize and destroy take no
  // lock: they run while no other thread uses the store.
  static int initialize(const ustring& system_db_path);
  static void destroy();
  // Empties connection_table, session_table and system_table but release_version.
  static int clearSystemDB();
  // Runs `body` inside one BEGIN IMMEDIATE ... COMMIT, holding the database mutex from begin
  // to end so that no other thread's write lands inside; the operations `body` calls on this
  // thread skip the lock. A nonzero result of `body`, or a failed COMMIT, rolls everything
  // back. Returns body's result, or -1 when the transaction itself fails. Not nested.
  static int runInTransaction(const std::function<int()>& body);

  // --- connections ---
  static int setConnectionEntry(ConnectionInfo& conn_info, const ProxyInfo& proxy_info,
                                const TunnelInfo& tunnel_info);
  static int updateConnectionEntry(ConnectionInfo& conn_info, const ProxyInfo& proxy_info,
                                   const TunnelInfo& tunnel_info);
  static int setConnectionStatus(uint64_t connection_id, int status);
  static int setConnectionErr(uint64_t connection_id, int err);
  static int setLinkByConnection(uint64_t conn_id, int linked);
  static int setSSLEnableByConnID(uint64_t conn_id, bool enable);
  // Stores the accepted certificate of a connection: empty, or 64 lower-case hex digits.
  static int setSSLCertFingerprint(uint64_t conn_id, const std::string& fingerprint);
  static int setPackageVersion(uint64_t conn_id, const VersionInfo& version_info);
  static int updateUserInfo(uint64_t conn_id, uint32_t uid, uint32_t gid, bool is_admin_group);
  static int deleteConnection(uint64_t connection_id);
  static int getConnectionEntryByConnID(uint64_t conn_id, ConnectionEntry& conn_entry);
  static int getConnectionInfoById(uint64_t conn_id, ConnectionInfo& c_info);
  static int getConnectionInfoByJXID(const ustring& jx_id, ConnectionInfo& info);
  static int getConnectionEntryList(std::list<ConnectionEntry>& entry_list);
  static int getLinkedConnectionEntryList(std::list<ConnectionEntry>& entry_list);
  static int getPackageVersion(uint64_t conn_id, VersionInfo& version_info);
  // Package versions of the linked, not paused connections whose error is none of the codes,
  // highest first.
  static int getPackageVersionList(const std::list<int>& status_cond_list,
                                   std::list<int32_t>& pacakge_version_list);

  // --- sessions ---
  static int addNewSessionInfo(SessionInfo& session_info);
  static int updateSessionInfo(SessionInfo& session_info);
  static int setSessionStatus(uint64_t session_id, int status);
  static int setSessionErr(uint64_t session_id, int err);
  static int setReadOnlyBySession(uint64_t session_id);
  static int setReadWriteBySession(uint64_t session_id);
  static void resetSessionPermission();
  static int setPermSyncModeBySession(uint64_t session_id, PERM_MODE mode);
  static int setDisableBySession(uint64_t session_id);
  // Deletes every session row.
  static int disableAllSession();
  static int resetSession(uint64_t session_id);
  static int deleteSession(uint64_t session_id);
  static int getSessionInfoBySessionID(uint64_t session_id, SessionInfo& session_info);
  static int getSessionInfoByLocalFolder(const ustring& local_folder, SessionInfo& session_info);
  static int getSyncFolder(const ustring& share_name, ustring& sync_folder);
  static int getFolderInfoByRowID(uint64_t session_id, ustring& share_name, ustring& sync_folder);
  static int getSessionStatusAndErr(uint64_t session_id, int& session_status, int& session_err,
                                    int& connection_status, int& connection_err);
  static int getPermSyncModeBySession(uint64_t session_id, PERM_MODE& mode);
  // The largest session id; 0 for an empty table and on every failure.
  static uint64_t getMaxSessionId();
  static int getSessionListByConnectionID(std::list<SessionInfo>& sinfo_list, uint64_t conn_id);
  static int getValidSessionListByConnectionID(std::list<SessionInfo>& sinfo_list,
                                               uint64_t conn_id);
  static int getEnabledSession(std::list<SessionInfo>& sinfo_list);
  static int getUsedSession(std::list<SessionInfo>& sinfo_list);
  static int isSyncFolderConflict(const ustring& syncfolder, bool& is_conflict,
                                  const std::list<uint64_t>& filter_list);
  static int getPathInfoByPath(const ustring& path, PathInfo& path_info);

  // --- settings and server views ---
  static int setGeneralOptions(const GeneralOptions& g_options);
  static int getGeneralOptions(GeneralOptions& g_options);
  static int setLanguageOptions(const ustring& language);
  static int setUserProxyInfo(const ProxyInfo& user_proxy_info);
  static int getUserProxyInfo(ProxyInfo& p_info);
  static int setComputername(const ustring& computer_name);
  static int setTargetClientVersion(int32_t version);
  static int getTargetClientVersion(int32_t& version);
  static int setLastUpdateQueryTime(const ustring& last_query_time);
  static int getLastUpdateQueryTime(ustring& last_query_time);
  static int setWinRestartedExplorer(bool winRestartedExplorer);
  static int getWinRestartedExplorer(bool& result, bool default_result);
  static int checkLinked(int& lnk);
  static int setServerViewList(uint64_t conn_id, const std::list<ServerView>& server_view_list);
  static int getServerViewList(uint64_t conn_id, std::list<ServerView>& server_view_list);
  static int removeServerViewList(uint64_t conn_id);

 private:
  class Hold;

  static void lock();
  static void unlock();
  static int GetConnectionEntry(sqlite3_stmt* stmt, ConnectionEntry& entry);
  static int GetSessionInfo(sqlite3_stmt* stmt, SessionInfo& info);
  static std::string connectionErrConditiontoSQL(const std::list<int>& status_cond_list);
  static std::string sessionFiltertoSQL(const std::list<uint64_t>& filter_list);
  static int ReadSessionList(const char* sql, const char* name, std::list<SessionInfo>& list);
  static int ReadConnectionList(const char* sql, const char* name,
                                std::list<ConnectionEntry>& list);

  static sqlite3* m_db;
  static std::string m_system_db_path;
  static std::mutex m_dbMutex;
};
