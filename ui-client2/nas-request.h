// One answer from a NAS per call: each function builds a fresh protocol client from the
// connection's records, sends one request, converts the answer and maps the client's error
// to a shared error code (0 "Successful", -2 I/O, -3 system, -4 argument, -6 authentication,
// -10 version, -12 user name, -13 password, -18 view, -19 permission, -24 certificate).
// Calls block up to 60 s per network wait and share no state; run them off the GUI thread.
//
// A route that accepts an unverified certificate (ssl_allow_untrust, or a relay-service
// route "Zephrel") pins it instead: the record's ssl_cert_fingerprint, else the process's
// pin for the connection, else the first certificate met becomes that pin. Another
// certificate gives -24.
#pragma once
#include <QList>

#include <cstdint>
#include <list>
#include <string>

#include "channel.h"
#include "connection-info.h"
#include "system-db.h"
#include "ustring.h"
#include "version-data.h"

// One shared folder as the UI lists it.
struct ListViewItem {
  uint64_t view_id = 0;
  bool no_access = false;  // neither read-write nor read-only
  bool read_only = false;
  bool is_encryption = false;
  bool is_mounted = false;
  ustring name;
};

// Logs in; on success the granted session goes to `info.session`, and on a pinned route the
// accepted certificate's fingerprint to `info.ssl_cert_fingerprint` when none was stored.
int ProJXGetSvrAuth(ConnectionInfo& info, ProxyInfo& proxy, TunnelInfo& tunnel, bool use_ssl);
// Checks the stored session (a dry-run login); stores nothing.
int ProJXVerifySvrAuthBySession(ConnectionInfo& info, ProxyInfo& proxy, TunnelInfo& tunnel);
// The NAS's package version. Only ssl_allow_untrust lets an unverified certificate (pinned) in.
int ProJXGetServerVersion(ConnectionInfo& info, bool use_ssl, ProxyInfo& proxy, TunnelInfo& tunnel,
                          VersionInfo* version);
// The user's shares in the answer's order; `out` is emptied first, also when the call fails.
int ProJXGetListView(std::list<ListViewItem>& out, ConnectionInfo& info, ProxyInfo& proxy,
                     TunnelInfo& tunnel, bool use_ssl);
int ProJXGetListViewBySession(std::list<ListViewItem>& out, ConnectionInfo& info, ProxyInfo& proxy,
                              TunnelInfo& tunnel);
// The sub-folder names of `path` in the view; `out` is emptied first.
int ProJXGetSubFolderList(std::list<ustring>& out, ConnectionEntry entry, uint64_t view_id,
                          ustring path);
// Appends one VersionData per stored version of the file (`out` is not emptied).
int ProJXGetListVersionBySession(QList<VersionData>* out, const ConnectionEntry& entry,
                                 const ustring& path, uint64_t view_id);

// The client's error code as a shared one.
int ProCommonMapError(int client_code);
// The version byte of the shared request header: 3 as it is, others down to a multiple of 10.
void InitProtocolVersion(int version);
// The name a NAS certificate must carry: the address for a relay-service or plain route,
// the typed name without its ":port" for a route found by name resolution.
std::string GetSSLHostname(const ConnectionInfo& info);
// Upgrades an open plain channel to SSL (the extended request from protocol version 60);
// a route that accepts an unverified certificate is pinned as above. 0 or the channel's code
// (-24 for a refused certificate).
int RequestSSLChannel(Channel& ch, const ConnectionInfo& info);
