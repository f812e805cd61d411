// The lines of this file name their source without the folder ("error-handler(N)"), unlike
// the rest of the target; the prefix must be gone before the log header is first read.
#undef TLOG_SOURCE_PREFIX

#include "error-handler.h"

#include <cctype>
#include <string>

#include "cert-pins.h"
#include "conn-finder.h"
#include "log.h"

namespace {

// Allocated on first use and never deleted, so a log line written while static objects are being
// destroyed still finds its category.
const ustring& Log() {
  static const ustring* c = new ustring("error_handler");
  return *c;
}

// The cast keeps bytes of 0x80 and above valid input for tolower, which is undefined for negative
// values other than EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Types 0 to UI_ERR_TYPE_MAX, in order.
const ErrorReaction kReactions[] = {
    REACT_NOTHING,            // 0
    REACT_REMOVE_SESSION,     // 1  session error -1
    REACT_REMOVE_SESSION,     // 2  -8
    REACT_PAUSE_SESSION,      // 3  -2
    REACT_SESSION_READ_ONLY,  // 4
    REACT_RECHECK,            // 5  then 21
    REACT_PAUSE_SESSION,      // 6  -3
    REACT_PAUSE_SESSION,      // 7  -4
    REACT_PAUSE_SESSION,      // 8  -5
    REACT_REMOVE_SESSION,     // 9  -6
    REACT_RECHECK,            // 10 then the route change
    REACT_RECHECK,            // 11 then 18
    REACT_PAUSE_SESSION,      // 12 -9
    REACT_RECHECK,            // 13 then the server-version change
    REACT_REMOVE_SESSION,     // 14 -10
    REACT_REMOVE_SESSION,     // 15 -11
    REACT_PAUSE_CONNECTION,   // 16 connection error -2
    REACT_PAUSE_CONNECTION,   // 17 -3
    REACT_PAUSE_CONNECTION,   // 18 -4
    REACT_PAUSE_CONNECTION,   // 19 -5
    REACT_PAUSE_CONNECTION,   // 20 -1
    REACT_PAUSE_CONNECTION,   // 21 -6
    REACT_PAUSE_CONNECTION,   // 22 -7
};
// reactionOf indexes the table with the bare type, so moving UI_ERR_TYPE_MAX without adding a row
// here must stop the build.
static_assert(sizeof(kReactions) / sizeof(kReactions[0]) == UI_ERR_TYPE_MAX + 1,
              "one reaction per error type");

}  // namespace

// Takes a plain int, so both ends are tested before the index: 22 reads the last row, while -1 and
// 23 give REACT_UNKNOWN.
ErrorReaction ErrorHandler::reactionOf(int type) {
  if (type < 0 || type > UI_ERR_TYPE_MAX) return REACT_UNKNOWN;
  return kReactions[type];
}

ErrorHandler::~ErrorHandler() {}

// Runs at most two levels deep. recheckConnection calls back with type 0, 16, 17, 18, 19 or 21,
// none of which has REACT_RECHECK in the table; giving one of them that reaction could make the
// two methods call each other without end. Type 5, for example, goes to the recheck, comes back as
// 21 and ends in pauseConnection.
int ErrorHandler::handle(ConnectionInfo& conn, SessionInfo& session, int type) {
  TLOG(INFO, Log(), "handling error code %d\n", type);
  switch (reactionOf(type)) {
    case REACT_NOTHING:
      break;
    case REACT_REMOVE_SESSION:
      removeSession(session, type);
      break;
    case REACT_PAUSE_SESSION:
      pauseSession(session, type);
      break;
    case REACT_SESSION_READ_ONLY:
      handleSessionReadOnly(session);
      break;
    case REACT_PAUSE_CONNECTION:
      pauseConnection(conn, type);
      break;
    case REACT_RECHECK:
      recheckConnection(conn, session, type);
      break;
    case REACT_UNKNOWN:
      TLOG(ERR, Log(), "unknown error code %d\n", type);
      break;
  }
  return 0;
}

// The order of the steps matters: identity is compared first, then the protocol generation, and
// only then are versions asked for, so no server-version change is handled for a NAS with another
// database id. The caller, handle, drops a result of -1.
int ErrorHandler::recheckConnection(ConnectionInfo& conn, SessionInfo& session, int type) {
  // 1. No proxy can be loaded here, so the search always goes without one.
  ConnFinder finder;
  ProxyInfo proxy;
  if (loadProxyInfo(proxy) == 0) finder.setProxy(proxy);
  finder.setUseHttps(false);

  // 2
  ConnFinderResult found;
  if (finder.FindConnection(conn.server_name.c_str_utf8(), found) != 0) {
    TLOG(ERR, Log(), "failed to verify error code %d\n", type);
    return -1;
  }

  // 3
  if (ustring(found.database_id) != conn.jx_id) {
    TLOG(ERR, Log(), "server is changed, database id %s -> %s\n", conn.jx_id.c_str_utf8(),
         found.database_id.c_str());
    handle(conn, session, UI_ERR_TYPE_SERVER_CHANGED);
    return 0;
  }

  // 4
  const unsigned generation = static_cast<unsigned>(found.proto_version) / 10u;
  // Integer division drops the last digit: versions 70 to 79 are generation 7 and go on, 65 gives
  // 6 and type 16, 80 gives 8 and type 17.
  if (generation != kProtocolGeneration) {
    TLOG(ERR, Log(), "protocol mismatch: version = %u\n",
         static_cast<unsigned>(found.proto_version));
    handle(conn, session,
           generation > kProtocolGeneration ? UI_ERR_TYPE_PROTO_NEWER : UI_ERR_TYPE_PROTO_OLDER);
    return 0;
  }

  // 5
  QueryServerResult query;
  // Asked for each of the four rechecked types, though only type 13 reads the answer. For 5, 10
  // and 11 the query shows that the NAS answers at its stored address; when it fails, the recheck
  // ends without a reaction.
  if (queryServer(conn, query) != 0) {
    TLOG(ERR, Log(), "Failed to get server info from '%s'\n", conn.server_ip.c_str_utf8());
    return -1;
  }

  // 6
  if (type == UI_ERR_TYPE_BUILD_NUM_CHANGED) {
    ConnectionEntry stored;
    if (SystemDB::getConnectionEntryByConnID(conn.conn_id, stored) != 0) {
      TLOG(ERR, Log(), "failed to get connection entry #%llu\n",
           static_cast<unsigned long long>(conn.conn_id));
      return -1;
    }
    ConnectionEntry updated;
    makeUpdatedEntry(stored, finder, query, found, updated);
    const int ret = handleServerVersionChange(stored, updated);
    const int from = conn.version_info.build_number;
    const int to = static_cast<int>(query.package_build);
    if (ret == 0) {
      TLOG(INFO, Log(), "Handle server version change from %d to %d\n", from, to);
      return 0;
    }
    if (ret < 0) {
      TLOG(ERR, Log(), "Failed to handle server version change from %d to %d\n", from, to);
      return -1;
    }
    // Only a result above 0 gets here. Type 0 has no reaction, so this adds a log line and nothing
    // else.
    handle(conn, session, UI_ERR_TYPE_NONE);
    return 0;
  }

  // 7
  if (type == UI_ERR_TYPE_CONNECTION_CHANGE) {
    TLOG(INFO, Log(), "connection error is recovered\n");
    handleConnectionChange(conn, finder, found);
    return 0;
  }

  // 8
  if (type == UI_ERR_TYPE_AUTH) {
    // Identity, generation and query have all passed, so the original error stands. Passing on the
    // same type would start the recheck again.
    handle(conn, session, UI_ERR_TYPE_AUTH_CHECKED);
  } else if (type == UI_ERR_TYPE_VERSION) {
    handle(conn, session, UI_ERR_TYPE_VERSION_CHECKED);
  }
  return 0;
}

int ErrorHandler::queryServer(const ConnectionInfo& conn, QueryServerResult& out) {
  Tessary client;
  client.SetServer(conn.server_ip.c_str_utf8(), conn.server_port);
  client.SetSSL(conn.use_ssl, false, std::string());
  // The answer decides whether every event database of the connection is reset, so it must
  // come from the NAS the connection knows: the stored certificate, else the one this process
  // met first for the connection.
  std::string pin = Lower(conn.ssl_cert_fingerprint);
  if (pin.empty())
    pin = CertPins::Process().Get(conn.conn_id, conn.server_ip.c_str_utf8(), conn.server_port);
  client.SetPinnedCertFingerprint(pin);
  // Called only when neither source gave a fingerprint, so that a known pin is not replaced here.
  if (pin.empty()) client.PinFirstCertificate(conn.conn_id);

  if (client.QueryServer(out) != 0) {
    TLOG(ERR, Log(), "QueryServer to %s failed: %s (%d)\n", conn.server_ip.c_str_utf8(),
         client.GetErrorText().c_str(), client.GetErrorCode());
    return -1;
  }
  return 0;
}

void ErrorHandler::makeUpdatedEntry(const ConnectionEntry& old_entry, ConnFinder& finder,
                                    const QueryServerResult& query, const ConnFinderResult& found,
                                    ConnectionEntry& out) {
  // Cleared first, so that nothing from an earlier use of `out` remains, such as a proxy the new
  // route does not have. Of the old entry only connection_info is taken, and its route and version
  // fields are then overwritten.
  out = ConnectionEntry();
  // 1
  out.connection_info = old_entry.connection_info;
  out.connection_info.server_ip = ustring(found.ip);
  out.connection_info.server_port = found.port;
  out.connection_info.version_info.major = static_cast<int>(query.package_major);
  out.connection_info.version_info.minor = static_cast<int>(query.package_minor);
  out.connection_info.version_info.build_number = static_cast<int32_t>(query.package_build);
  out.connection_info.c_mode = found.method;
  const unsigned method = static_cast<unsigned>(found.method);
  // 2, 3
  if (isProxyConnect(method)) out.proxy_info = finder.getProxyInfo();
  if (isTunnelConnect(method)) out.tunnel_info = finder.getTunnelInfo();
}
