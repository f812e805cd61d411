/*
 * Each request function builds its own Tessary client, passes it through SetUp, makes one call on
 * it, and then either converts the answer or logs the error text and returns FailureCode. SetUp
 * has to come before the call, because it gives the client its route, certificate policy, address,
 * credentials and timeout. The caller decides whether the certificate is verified by name or
 * pinned and hands that decision to SetUp. RequestSSLChannel makes the same choice for a channel
 * that is already open, without a Tessary client.
 */
#include "nas-request.h"

#include <vector>

#include "cert-pins.h"
#include "log.h"
#include "proto-common.h"
#include "proto-error.h"
#include "proto-ui.h"

namespace {

// Built on first use and never destroyed, so logging still works while other statics are torn
// down.
const ustring& Component() {
  static const ustring* c = new ustring("proto_ui_debug");
  return *c;
}

const int kRequestTimeout = 60;
// The result both for a failure that the client reports as 0 and for codes that ProCommonMapError
// does not know.
const int kSystemError = -3;
const int kInvalidArgument = -4;

bool IsRelayRoute(const ConnectionInfo& info) { return info.zephrel_mode == ustring("Zephrel"); }

// Folds only A to Z, so the locale has no influence and other bytes stay as they are: "AB:0F"
// becomes "ab:0f".
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The client as every request function sets it up. `accept_untrusted` routes are pinned.
void SetUp(Tessary& t, const ConnectionInfo& info, const ProxyInfo& proxy, const TunnelInfo& tunnel,
           bool use_ssl, bool accept_untrusted, bool with_session) {
  // A proxy that is switched on but has no address counts as no proxy.
  if (proxy.use_proxy && !proxy.proxy_ip.empty()) t.SetProxy(proxy);
  if (tunnel.use_tunnel) t.SetTunnel(tunnel);
  t.SetSSL(use_ssl, !accept_untrusted, GetSSLHostname(info));
  if (accept_untrusted) {
    // The record's own fingerprint wins and is folded to lower case; the process's pin is used as
    // it comes.
    std::string pin = info.ssl_cert_fingerprint.empty()
                          ? CertPins::Process().Get(info.conn_id, info.server_ip.c_str_utf8(),
                                                    info.server_port)
                          : Lower(info.ssl_cert_fingerprint);
    t.SetPinnedCertFingerprint(pin);
    if (pin.empty()) t.PinFirstCertificate(info.conn_id);
  }
  t.SetServer(info.server_ip.c_str_utf8(), info.server_port);
  t.SetUser(info.username.c_str_utf8(), info.password.c_str_utf8());
  if (with_session) t.SetSession(info.session.c_str_utf8());
  t.SetTimeout(kRequestTimeout);
}

bool AcceptsUntrusted(const ConnectionInfo& info) {
  return info.ssl_allow_untrust || IsRelayRoute(info);
}

// A failed request's shared code. A server "error" whose code is 0 leaves the client's code
// 0, which would read as success.
int FailureCode(const Tessary& t) {
  int code = t.GetErrorCode();
  // For example, a client code of 0 gives -3 and -20 gives -2.
  return code == 0 ? kSystemError : ProCommonMapError(code);
}

void FillViews(std::list<ListViewItem>& out, const QueryUserInfoResult& result) {
  for (const ViewEntry& v : result.view_list) {
    ListViewItem item;
    item.view_id = v.view_id;
    // A privilege other than these two counts as no access, so a value this code does not know
    // shows the share as closed.
    item.no_access = v.privilege != ViewEntry::PRIV_READ_WRITE &&
                     v.privilege != ViewEntry::PRIV_READ_ONLY;
    item.read_only = v.privilege == ViewEntry::PRIV_READ_ONLY;
    item.is_encryption = v.is_encryption;
    item.is_mounted = v.is_mounted;
    item.name = ustring(v.name);
    out.push_back(item);
  }
}

// The shared body of both list functions, which differ in whether the session is sent and where
// use_ssl comes from. `name` appears only in the log line. The list is filled after the call has
// succeeded, so a failure leaves it empty.
int ListViews(const char* name, std::list<ListViewItem>& out, const ConnectionInfo& info,
              const ProxyInfo& proxy, const TunnelInfo& tunnel, bool use_ssl, bool with_session) {
  out.clear();
  Tessary t;
  SetUp(t, info, proxy, tunnel, use_ssl, AcceptsUntrusted(info), with_session);
  QueryUserInfoResult result;
  if (t.QueryUserInfo(result) != 0) {
    TLOG(ERR, Component(), "%s: %s.\n", name, t.GetErrorText().c_str());
    return FailureCode(t);
  }
  FillViews(out, result);
  return 0;
}

}  // namespace

// No session is sent, since this call is what obtains one. The new session is copied to `info`
// only after success, so a failed login leaves the old one in place.
int ProJXGetSvrAuth(ConnectionInfo& info, ProxyInfo& proxy, TunnelInfo& tunnel, bool use_ssl) {
  Tessary t;
  const bool pinned = AcceptsUntrusted(info);
  SetUp(t, info, proxy, tunnel, use_ssl, pinned, false);
  std::string session;
  if (t.Auth(info.computer_name.c_str_utf8(), session, false) != 0) {
    TLOG(ERR, Component(), "ProJXGetSvrAuth: %s.\n", t.GetErrorText().c_str());
    return FailureCode(t);
  }
  info.session = ustring(session);
  // The record the wizard stores carries the certificate this login accepted.
  if (pinned && use_ssl && info.ssl_cert_fingerprint.empty()) {
    // A fingerprint already in the record is kept, and a route without SSL has no certificate to
    // take one from.
    info.ssl_cert_fingerprint = t.GetPeerCertFingerprint();
  }
  return 0;
}

// The session that Auth writes goes to a local string and is dropped, so `info` stays as it was.
int ProJXVerifySvrAuthBySession(ConnectionInfo& info, ProxyInfo& proxy, TunnelInfo& tunnel) {
  Tessary t;
  SetUp(t, info, proxy, tunnel, info.use_ssl, AcceptsUntrusted(info), true);
  std::string session;
  if (t.Auth(info.computer_name.c_str_utf8(), session, true) != 0) {
    TLOG(ERR, Component(), "ProJXVerifySvrAuthBySession: %s.\n", t.GetErrorText().c_str());
    return FailureCode(t);
  }
  return 0;
}

int ProJXGetServerVersion(ConnectionInfo& info, bool use_ssl, ProxyInfo& proxy, TunnelInfo& tunnel,
                          VersionInfo* version) {
  Tessary t;
  SetUp(t, info, proxy, tunnel, use_ssl, info.ssl_allow_untrust, true);
  QueryServerResult result;
  if (t.QueryServer(result) != 0) {
    TLOG(ERR, Component(), "Tessary::QueryServer Failed: %s (%d)\n", t.GetErrorText().c_str(),
            t.GetErrorCode());
    return FailureCode(t);
  }
  // `version` may be null; the call then only tells whether the server answers the query.
  if (version) {
    version->major = static_cast<int>(result.package_major);
    version->minor = static_cast<int>(result.package_minor);
    version->build_number = static_cast<int32_t>(result.package_build);
    TLOG(DEBUG, Component(),
            "ProCommonTestConnect: Get majrVersion:[%d] minorVersion:[%d] buildNumber:[%ld]\n",
            version->major, version->minor, static_cast<long>(version->build_number));
  }
  return 0;
}

int ProJXGetListView(std::list<ListViewItem>& out, ConnectionInfo& info, ProxyInfo& proxy,
                     TunnelInfo& tunnel, bool use_ssl) {
  // Sends the user name and password without a session, and takes SSL from the caller rather than
  // from the record.
  return ListViews("ProJXGetListView", out, info, proxy, tunnel, use_ssl, false);
}

int ProJXGetListViewBySession(std::list<ListViewItem>& out, ConnectionInfo& info, ProxyInfo& proxy,
                              TunnelInfo& tunnel) {
  return ListViews("ProJXGetListViewBySession", out, info, proxy, tunnel, info.use_ssl, true);
}

int ProJXGetSubFolderList(std::list<ustring>& out, ConnectionEntry entry, uint64_t view_id,
                          ustring path) {
  // Names are added only after List has succeeded, so on failure the caller sees an empty list,
  // not the previous folder's names.
  out.clear();
  const ConnectionInfo& info = entry.connection_info;
  Tessary t;
  SetUp(t, info, entry.proxy_info, entry.tunnel_info, info.use_ssl, AcceptsUntrusted(info), true);
  std::vector<NodeEntry> nodes;
  if (t.List(view_id, path.c_str_utf8(), true, nodes) != 0) {
    TLOG(ERR, Component(), "ProJXGetSubFolderList: %s.\n", t.GetErrorText().c_str());
    return FailureCode(t);
  }
  for (const NodeEntry& n : nodes) out.push_back(ustring(n.name));
  return 0;
}

int ProJXGetListVersionBySession(QList<VersionData>* out, const ConnectionEntry& entry,
                                 const ustring& path, uint64_t view_id) {
  // Checked before a client is built, so a null list costs no network call.
  if (!out) return kInvalidArgument;
  const ConnectionInfo& info = entry.connection_info;
  Tessary t;
  SetUp(t, info, entry.proxy_info, entry.tunnel_info, info.use_ssl, AcceptsUntrusted(info), true);
  // The answer is collected here first, so a failed request appends nothing to `out`.
  std::vector<ListVersionItem> items;
  if (t.ListVersion(view_id, path.c_str_utf8(), items) != 0) {
    TLOG(ERR, Component(), "ProJXGetListVersionBySession: %s.\n", t.GetErrorText().c_str());
    return FailureCode(t);
  }
  for (const ListVersionItem& it : items) {
    VersionData v;
    v.number = static_cast<int>(it.seq);
    v.hash = QString::fromUtf8(it.hash.c_str());
    v.size = it.size;
    v.mac_hash = QString::fromUtf8(it.mac_hash.c_str());
    v.mac_size = it.mac_size;
    v.mtime = static_cast<int>(it.mtime);
    v.ctime = static_cast<int>(it.ctime);
    v.sync_id = it.sync_id;
    v.view_id = it.view_id;
    v.uid = it.uid;
    v.gid = it.gid;
    v.exec_bit = it.exec_bit;
    v.is_dir = it.is_dir;
    v.is_remove = it.is_remove;
    v.path = QString::fromUtf8(it.path.c_str());
    v.client_id = QString::fromUtf8(it.client_id.c_str());
    out->append(v);
  }
  return 0;
}

// Works in two stages: single codes are looked up first, then the class held in bits 12 to 15.
// 0x2003 is not listed, its class is 0x2000, and the result is -6. An unlisted small negative such
// as -1 has the class 0xF000 and ends as -3, as does a small positive such as 5.
int ProCommonMapError(int code) {
  switch (code) {
    case 0:
      return 0;
    case -75: case -73: case -72: case -61: case -60:
      return -6;
    case -74:
      return -13;
    case -71: case -70:
      return -12;
    case -54: case -53: case -51: case -50:
      return -18;
    case -52:
      return -19;
    case -41: case -40:
      return -3;
    case -33: case -32: case -31: case -30:
      return -10;
    case -21:
      return -24;
    case -20:
      return -2;
    case -10:
      return -4;
    default:
      break;
  }
  switch (code & 0xF000) {
    case 0x1000:
      return -12;
    case 0x2000:
      return -6;
    case 0x3000:
      return -18;
    case 0x5000:
      return -10;
    default:
      return kSystemError;
  }
}

void InitProtocolVersion(int version) {
  // Needs its own branch, because rounding would turn 3 into 0. For comparison, 68 becomes 60.
  if (version == 3) {
    ProtoInit(3);
    return;
  }
  ProtoInit(static_cast<unsigned char>(((version / 10) * 10) & 0xFF));
}

std::string GetSSLHostname(const ConnectionInfo& info) {
  // This flag is tested first, so a c_mode of 0x103 gives the address although its low four bits
  // are 3.
  if (info.c_mode & 0x100) return info.server_ip.c_str_utf8();
  if ((info.c_mode & 0xF) == 3) {
    std::string name = info.server_name.c_str_utf8();
    // Cuts at the last colon: "nas:5001" gives "nas", and a name without a colon is returned
    // whole.
    size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(0, colon);
  }
  return info.server_ip.c_str_utf8();
}

int RequestSSLChannel(Channel& ch, const ConnectionInfo& info) {
  const bool accept_untrusted = AcceptsUntrusted(info);
  int r;
  // The request has to go out on the plain channel before the conversion below. Version 60 already
  // gets the extended form, 59 the short one.
  if (info.protocol_version >= 60) {
    SSLServiceReq req;
    req.proto_ver.major = 7;
    req.proto_ver.minor = 0;
    req.proto_ver.build = 0;
    req.ssl_option = 0;
    r = ProtoWriteSSLServiceRequest2(ch, req);
  } else {
    r = ProtoWriteSSLServiceRequest(ch);
  }
  if (r < 0) {
    TLOG(ERR, Component(), "Request SSL channel failed\n");
    return r;
  }
  // A pinned route passes an empty host name, because there the fingerprint decides and not the
  // name in the certificate.
  r = ConvertToPinnedSSLChannel(ch, accept_untrusted,
                                accept_untrusted ? std::string() : GetSSLHostname(info),
                                info.ssl_cert_fingerprint, info.conn_id,
                                info.server_ip.c_str_utf8(), info.server_port);
  if (r < 0) {
    TLOG(ERR, Component(), "Convert to SSL channel failed\n");
    // Only a refused certificate keeps its own code, so the caller can tell it from a broken
    // connection; other conversion failures become ERR_IO.
    return r == ERR_SSL_VERIFY_FAIL ? ERR_SSL_VERIFY_FAIL : ERR_IO;
  }
  return 0;
}
