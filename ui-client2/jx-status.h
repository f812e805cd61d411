// The codes the tray keeps for its NAS connections and sync sessions, and the codes it derives
// from them: one status per NAS and one for the tray icon. The values are those stored in
// sys.sqlite and exchanged with the daemon manager; other parts of the tray that name them
// differently ("unlinked" for a disabled connection, "running" for an up-to-date session,
// "connecting" for the I/O-error tray state) read these values.
#pragma once

// ConnectionObj::m_status, connection_table.status.
enum ConnStatus {
  CONN_STATUS_CONNECTED = 0,
  CONN_STATUS_DISCONNECTED = 1,  // reported by the daemon; never stored by the registry
  CONN_STATUS_PAUSED = 2,        // a pause and every connection error
  CONN_STATUS_DISABLED = 3,      // no session of the connection can run
};

// ConnectionObj::m_error, connection_table.error.
enum ConnError {
  CONN_ERR_NONE = 0,
  CONN_ERR_LOST = -1,            // disconnected for more than 30 s
  CONN_ERR_OLD_SERVER = -2,      // the NAS's protocol is too old
  CONN_ERR_OLD_CLIENT = -3,      // the NAS's protocol is too new for this client
  CONN_ERR_VERSION = -4,         // set by the error handler
  CONN_ERR_JX_ID_CHANGE = -5,    // another NAS answers at the address
  CONN_ERR_AUTH = -6,            // the stored session was refused
  CONN_ERR_SSL_VERIFY = -7,      // the certificate failed verification
  CONN_ERR_UNCLASSIFIED = -8,    // set by the error handler; counts as no error
};

// SessionEntry::status, session_table.status.
enum SessionStatus {
  SESSION_STATUS_NOT_REPORTED = 0,
  SESSION_STATUS_UP_TO_DATE = 1,
  SESSION_STATUS_SYNCING = 2,
  SESSION_STATUS_PAUSED = 3,
};

// Session error codes (SessionEntry::error, session_table.error), as the error handler sets
// them.
enum SessionError {
  SESSION_ERR_NONE = 0,
  SESSION_ERR_VIEW = -1,
  SESSION_ERR_PERMISSION = -2,
  SESSION_ERR_QUOTA = -3,
  SESSION_ERR_NAS_DISK_FULL = -4,
  SESSION_ERR_LOCAL_DISK_FULL = -5,
  SESSION_ERR_SYNC_FOLDER_MISSING = -6,
  SESSION_ERR_VIEW_PATH = -8,
  SESSION_ERR_NOT_MOUNTED = -9,
  SESSION_ERR_VOLUME_UNMOUNTED = -10,
  SESSION_ERR_SESSION_INITIAL = -11,
};

// One NAS's status (JXManager::getJXStatus).
enum JXStatus {
  JX_STATUS_UP_TO_DATE = 0,
  JX_STATUS_LOST = 1,             // connection error -1
  JX_STATUS_PAUSED = 2,
  JX_STATUS_SYNCING = 3,
  JX_STATUS_SSL_VERIFY_FAIL = 4,  // connection error -7
  JX_STATUS_AUTH_FAIL = 5,        // connection error -6
  JX_STATUS_VERSION = 6,          // connection error -4
  JX_STATUS_NO_PERMISSION = 7,    // session error -2
  JX_STATUS_QUOTA = 8,            // session error -3
  JX_STATUS_NAS_DISK_FULL = 9,    // session error -4
  JX_STATUS_SESSION_ERROR = 10,   // mixed session errors, or -1, -10, -11
  JX_STATUS_OLD_SERVER = 11,      // connection error -2
  JX_STATUS_OLD_CLIENT = 12,      // connection error -3
  JX_STATUS_JX_ID_CHANGE = 13,    // connection error -5
  JX_STATUS_LOCAL_DISK_FULL = 14, // session error -5
  JX_STATUS_DISABLED = 15,        // disabled, or no session in the whole registry
  JX_STATUS_NOT_MOUNTED = 16,     // session error -9
};

// The tray's one status (JXManager::getOverallStatus).
enum TrayStatus {
  TRAY_STATUS_PAUSED = 1,
  TRAY_STATUS_ERROR = -7,
  TRAY_STATUS_UNSTABLE = 5,
  TRAY_STATUS_SYNCING = 4,
  TRAY_STATUS_IO_ERROR = -1,
  TRAY_STATUS_UP_TO_DATE = 3,
};

// What JXManager::handleAutoConnResult asks the daemon manager to do (answer[0]).
enum AutoConnAction {
  AC_ACTION_NONE = 0,
  AC_ACTION_RESUME = 3,
  AC_ACTION_RELOAD = 4,
  AC_ACTION_CONN_ERROR = 5,  // answer[1] holds the connection error code
};
