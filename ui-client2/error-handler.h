// What the tray does when the daemon cannot go on with a session or a connection. The daemon
// manager turns the daemon's error code into an error type and calls `handle` once; the type
// picks one reaction. Authentication, version and server-build errors are first checked
// again here: the NAS is looked for anew, its identity and protocol generation compared and
// its versions asked for, and then a more precise type is passed on, or the server-version
// reaction runs. The reactions themselves are the UI's (pc-error-handler.h).
//
// A handler lives for one error and keeps nothing between calls. `handle` blocks its caller
// for the whole recheck (a route search and a query to the NAS).
#pragma once
#include "conn-finder-result.h"
#include "proto-ui.h"
#include "system-db.h"

class ConnFinder;

// Error types. 0 to 15 come from the daemon's codes (the daemon manager's map), 16 to 22 from
// the recheck or no producer; 15 is also a session whose re-adding failed.
enum UIErrorType {
  UI_ERR_TYPE_NONE = 0,                // a daemon code without a reaction
  UI_ERR_TYPE_VIEW = 1,                // -18: the share is gone or invalid
  UI_ERR_TYPE_VIEW_PATH = 2,           // -20: a pulled path is gone
  UI_ERR_TYPE_PERMISS = 3,             // -19
  UI_ERR_TYPE_PERMISS_READ_ONLY = 4,   // -25
  UI_ERR_TYPE_AUTH = 5,                // -6, rechecked
  UI_ERR_TYPE_QUOTA = 6,               // -15
  UI_ERR_TYPE_DISKFULL = 7,            // -16: the NAS's disk
  UI_ERR_TYPE_LOCAL_DISKFULL = 8,      // -22
  UI_ERR_TYPE_SYNCFOLDER_MISS = 9,     // -17
  UI_ERR_TYPE_CONNECTION_CHANGE = 10,  // a connection error cleared up, rechecked
  UI_ERR_TYPE_VERSION = 11,            // -10, rechecked
  UI_ERR_TYPE_NOT_MOUNTED = 12,        // -28: an encrypted share not mounted
  UI_ERR_TYPE_BUILD_NUM_CHANGED = 13,  // -32, rechecked
  UI_ERR_TYPE_WATCH_VOL_UMOUNT = 14,   // -29
  UI_ERR_TYPE_SESSION_INITIAL = 15,    // -30, or a failed re-add
  UI_ERR_TYPE_PROTO_OLDER = 16,        // recheck: an older protocol generation
  UI_ERR_TYPE_PROTO_NEWER = 17,        // recheck: a newer protocol generation
  UI_ERR_TYPE_VERSION_CHECKED = 18,    // recheck of type 11
  UI_ERR_TYPE_SERVER_CHANGED = 19,     // recheck: another database id
  UI_ERR_TYPE_CONNECTION = 20,         // no producer
  UI_ERR_TYPE_AUTH_CHECKED = 21,       // recheck of type 5
  UI_ERR_TYPE_CERTIFICATE = 22,        // -24: the certificate was refused or changed
  UI_ERR_TYPE_MAX = UI_ERR_TYPE_CERTIFICATE,
};

// What `handle` calls for a type.
enum ErrorReaction {
  REACT_UNKNOWN = -1,  // outside the table: logged only
  REACT_NOTHING = 0,
  REACT_REMOVE_SESSION,
  REACT_PAUSE_SESSION,
  REACT_SESSION_READ_ONLY,
  REACT_PAUSE_CONNECTION,
  REACT_RECHECK,
};

class ErrorHandler {
 public:
  // The reaction of a type, REACT_UNKNOWN outside 0 to UI_ERR_TYPE_MAX.
  static ErrorReaction reactionOf(int type);
  // The protocol generation the tray speaks: a found version / 10 must equal it.
  static constexpr unsigned kProtocolGeneration = 7;

  virtual ~ErrorHandler();

  // The reactions, in this order; each 0 or -1.
  virtual int handleConnectionChange(ConnectionInfo& conn, ConnFinder& finder,
                                     ConnFinderResult& found) = 0;
  virtual int handleSessionReadOnly(SessionInfo& session) = 0;
  virtual int pauseConnection(ConnectionInfo& conn, int type) = 0;
  virtual int unlinkConnection(ConnectionInfo& conn, int type) = 0;
  virtual int pauseSession(SessionInfo& session, int type) = 0;
  virtual int removeSession(SessionInfo& session, int type) = 0;
  virtual int handleServerVersionChange(ConnectionEntry& old_entry, ConnectionEntry& new_entry) = 0;

  // Runs the reaction of `type`; always 0 (the reaction's result is not passed back).
  int handle(ConnectionInfo& conn, SessionInfo& session, int type);
  // 0 when it reacted or passed a type on, -1 when a step of the check failed (logged; then
  // nothing is changed).
  int recheckConnection(ConnectionInfo& conn, SessionInfo& session, int type);
  // The NAS's versions, asked at the connection's stored address. A certificate that is not
  // verified is accepted only as the connection's pinned one. 0 or -1.
  int queryServer(const ConnectionInfo& conn, QueryServerResult& out);
  // The stored entry with the found route and the queried package version; the proxy and
  // tunnel are the route's (the stored ones are not carried over).
  void makeUpdatedEntry(const ConnectionEntry& old_entry, ConnFinder& finder,
                        const QueryServerResult& query, const ConnFinderResult& found,
                        ConnectionEntry& out);
};
