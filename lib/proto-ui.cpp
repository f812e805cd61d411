/*
 * Runs a client's requests to a server, one connection per call, and turns failures into a client
 * code and text kept in the object. Setters store the settings; a request method checks them,
 * builds a PObject and hands it to Run, which opens a channel, upgrades it to SSL if asked, sends
 * header and request, and reads one reply. The method then looks for a server error, copies the
 * fields out and clears the recorded error. TestConnection instead sends a bare header and reads
 * tagged sections. Request methods return 0 or -1, with the reason in error_code and error_text.
 */
#include "proto-ui.h"

#include <climits>
#include <cstring>

#include "cert-pins.h"
#include "log.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "proxy-channel.h"
#include "stream.h"
#include "tunnel-channel.h"

namespace {

const ustring& Component() {
  static const ustring c("proto_ui_debug");
  return c;
}

// Given only to the plain Channel; the proxy and tunnel channels are built without it.
const unsigned kChannelBuffer = 81920;
const uint8_t kProtoVersion = 70;
// Longest string section accepted; RecvStringSection makes its stack buffer one byte larger.
const size_t kMaxSectionText = 1023;

// Client codes of the failures (see the header).
enum {
  // Recorded before any connection when a setting or argument is missing, and also for
  // PStream::ERR_INPUT.
  UI_ERR_CHECK = -10,
  UI_ERR_CHANNEL = -20,
  UI_ERR_CERTIFICATE = -21,
  UI_ERR_MALFORMED = -31,
  // Server code 0x7000 maps to the same number, so -41 alone does not tell a refused test from
  // that reply.
  UI_ERR_TEST_REFUSED = -41,
};

const char* kNoAddress = "missing server ip address";
const char* kNoIdentity = "missing authentication info";
const char* kBadArguments = "invalid arguments";

// Server "error" codes: the exact value first, then its group (bits 12 to 15).
struct CodeMap {
  uint32_t server;
  int client;
};
const CodeMap kExactCodes[] = {
    {0x1001, -71}, {0x1002, -72}, {0x1003, -73}, {0x1004, -74}, {0x1005, -75},
    {0x2001, -61}, {0x3001, -51}, {0x3002, -52}, {0x3003, -54}, {0x3004, -53},
    {0x5001, -32}, {0x5002, -33}, {0x7000, -41},
};
const CodeMap kGroupCodes[] = {
    {0x1000, -70}, {0x2000, -60}, {0x3000, -50}, {0x5000, -30},
};
const int kOtherServerCode = -40;

// The exact table has to be searched first, because a listed code also matches its group once
// masked. 0x3003 gives -54; 0x3009 is not listed, is masked to 0x3000 and gives -50; 0x4001 finds
// neither and gives -40.
int MapServerCode(uint32_t code) {
  for (const CodeMap& m : kExactCodes) {
    if (m.server == code) return m.client;
  }
  for (const CodeMap& m : kGroupCodes) {
    // The mask also drops the bits above 15, so 0x12005 falls into group 0x2000 and gives -60.
    if (m.server == (code & 0xF000u)) return m.client;
  }
  return kOtherServerCode;
}

// Returns a string of its own, so the text stays valid after the reply object it came from is
// gone.
std::string Text(const PObject& v) { return v.asString().c_str_utf8(); }

std::string ActionOf(const PObject& request) { return Text(request["_action"]); }

// The leading decimal digits of a text as a number (0 without any), held at INT_MAX.
int LeadingNumber(const std::string& text) {
  // Before each multiplication n is at most INT_MAX, so one more digit fits in a long long and the
  // check after it catches the excess. "8080/tcp" gives 8080; a leading sign or space ends the
  // loop at once and gives 0.
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(n);
}

// The match is exact, case included; an empty or unknown text counts as no privilege.
int PrivilegeOf(const std::string& text) {
  if (text == "read-write") return ViewEntry::PRIV_READ_WRITE;
  if (text == "read-only") return ViewEntry::PRIV_READ_ONLY;
  return ViewEntry::PRIV_NONE;
}

}  // namespace

// ---------------------------------------------------------------- configuration

Tessary::Tessary()
    : use_ssl(true),
      verify_cert(true),
      timeout(kDefaultTimeout),
      server_port(kDefaultPort),
      abort_flag(nullptr),
      error_code(0),
      pin_first(false),
      pin_conn_id(0) {}

Tessary::~Tessary() { Reset(); }

// Restores the constructor's defaults, so the two lists have to be kept in step.
void Tessary::Reset() {
  // The channel goes first because CreateChannel builds it from the proxy and tunnel objects that
  // are freed next.
  DropChannel();
  proxy.reset();
  tunnel.reset();
  session.clear();
  username.clear();
  password.clear();
  use_ssl = true;
  verify_cert = true;
  ssl_hostname.clear();
  timeout = kDefaultTimeout;
  server_address.clear();
  server_port = kDefaultPort;
  abort_flag = nullptr;
  error_code = 0;
  error_text.clear();
  pinned_fingerprint.clear();
  peer_fingerprint.clear();
  pin_first = false;
  pin_conn_id = 0;
}

void Tessary::SetSession(const std::string& s) { session = s; }

// Does not clear a session set earlier, and AddAuthInfo prefers the session, so the name and
// password count only while the session is empty.
void Tessary::SetUser(const std::string& user, const std::string& pass) {
  username = user;
  password = pass;
}

void Tessary::SetServer(const std::string& address, int port) {
  server_address = address;
  server_port = port;
}

void Tessary::SetSSL(bool ssl, bool verify, const std::string& hostname) {
  use_ssl = ssl;
  verify_cert = verify;
  ssl_hostname = hostname;
}

// With 0, CreateChannel sets no timeout and the channel keeps its own.
void Tessary::SetTimeout(int seconds) { timeout = seconds; }

// Stores a copy and frees the one before it. If a tunnel is set as well, CreateChannel picks the
// combined channel.
void Tessary::SetProxy(const ProxyInfo& info) { proxy.reset(new ProxyInfo(info)); }

void Tessary::SetTunnel(const TunnelInfo& info) { tunnel.reset(new TunnelInfo(info)); }

// Only the pointer is kept, and each new channel is given it, so the int must outlive the requests
// or be withdrawn by passing null.
void Tessary::SetAbortFlag(int* flag) { abort_flag = flag; }

// Matters only with SSL on and verify_cert off; when verifying, EncryptChannel gives the channel
// an empty pin instead.
void Tessary::SetPinnedCertFingerprint(const std::string& sha256_hex) {
  pinned_fingerprint = sha256_hex;
}

// Here the fingerprint is not known beforehand: after the handshake EncryptChannel asks the
// process-wide CertPins, by conn_id, address and port. It does so only when verify_cert is off and
// no explicit fingerprint is set.
void Tessary::PinFirstCertificate(uint64_t conn_id) {
  pin_first = true;
  pin_conn_id = conn_id;
}

void Tessary::ClearError() {
  error_code = 0;
  error_text.clear();
}

void Tessary::SetError(int code, const std::string& text) {
  error_code = code;
  error_text = text;
}

// ---------------------------------------------------------------- error recording

void Tessary::SetChannelError(int rc, const std::string& text) {
  if (rc == 0) {
    ClearError();
    return;
  }
  // The header and section readers return ERR_PROTO when bytes arrive but are not the expected
  // ones, so it is recorded as a malformed answer (-31) and not as a connection failure (-20).
  int code = rc == ERR_SSL_VERIFY_FAIL ? UI_ERR_CERTIFICATE
             : rc == ERR_PROTO         ? UI_ERR_MALFORMED
                                       : UI_ERR_CHANNEL;
  TLOG(ERR, Component(), "%s (channel %d)\n", text.c_str(), rc);
  SetError(code, text);
}

void Tessary::SetStreamError(int rc, const std::string& text) {
  if (rc == 0) {
    ClearError();
    return;
  }
  // PStream has result codes of its own, which is why the channel mapping cannot be reused:
  // ERR_INPUT becomes -10, ERR_STREAM -31 and the rest -20.
  int code = rc == PStream::ERR_INPUT    ? UI_ERR_CHECK
             : rc == PStream::ERR_STREAM ? UI_ERR_MALFORMED
                                         : UI_ERR_CHANNEL;
  TLOG(ERR, Component(), "%s (stream %d)\n", text.c_str(), rc);
  SetError(code, text);
}

void Tessary::SetProtocolError(int code, const std::string& reason) {
  if (code == 0) {
    ClearError();
    return;
  }
  // ReplyFailed passed the code as an int; it goes back to unsigned here because the tables and
  // the group mask work on its bits.
  uint32_t server = static_cast<uint32_t>(code);
  std::string text = "protocol error, reason = '" + reason + "'";
  TLOG(ERR, Component(), "server error %u (0x%x): %s\n", server, server, text.c_str());
  SetError(MapServerCode(server), text);
}

// ---------------------------------------------------------------- the exchange

Channel* Tessary::CreateChannel() {
  // The caller owns the result; Run and TestConnection put it straight into the channel member. It
  // is not open yet, so the timeout and abort flag are already set when Open is called.
  Channel* ch;
  // The pair has to be tested before either one alone, or one of the two settings would be
  // ignored.
  if (proxy && tunnel) {
    ch = new ProxyTunnelChannel(*proxy, *tunnel);
  } else if (proxy) {
    ch = new ProxyChannel(*proxy);
  } else if (tunnel) {
    ch = new TunnelChannel(*tunnel);
  } else {
    ch = new Channel(kChannelBuffer);
  }
  if (timeout != 0) ch->SetTimeout(static_cast<uint32_t>(timeout));
  if (abort_flag != nullptr) ch->SetFlag(abort_flag);
  return ch;
}

void Tessary::DropChannel() { channel.reset(); }

// With a session, the name and password are not sent at all. Without one both fields go out, even
// if one of them is empty, since CheckIdentity accepts either.
void Tessary::AddAuthInfo(PObject& request) {
  if (!session.empty()) {
    request["session"] = ustring(session);
  } else {
    request["username"] = ustring(username);
    request["password"] = ustring(password);
  }
}

// Run calls this before it sends the real request, so the session or password in that request
// leaves only after this has returned 0. The upgrade is a small exchange of its own: header,
// request and reply, then the handshake. Failures are recorded here, and Run sees only -1.
int Tessary::EncryptChannel(Channel& ch) {
  PObject request;
  InitRequest(request, "encrypt_channel");
  // These settings have to be in place before ConvertToSSLChannel does the handshake. Both
  // branches set all three, so nothing depends on what the channel held before.
  if (verify_cert) {
    ch.SetAllowUntrust(false);
    ch.SetSSLHostname(ustring(ssl_hostname));
    ch.SetPinnedCertFingerprint(std::string());
  } else {
    // An unverified certificate is taken only when it is the pinned one (when there is a pin).
    ch.SetAllowUntrust(true);
    ch.SetSSLHostname(ustring());
    ch.SetPinnedCertFingerprint(pinned_fingerprint);
  }
  int r = SendHeader(ch, kProtoVersion, SCMD_REQUEST_SSL_2);
  if (r != 0) {
    SetChannelError(r, "channel error while sending encrypt_channel header");
    return -1;
  }
  PStream stream;
  r = stream.Send(ch, request);
  if (r != 0) {
    SetStreamError(r, "stream error while sending encrypt_channel request");
    return -1;
  }
  // The reply says nothing the handshake does not: it is read and left alone.
  PObject reply;
  // It still has to be taken off the channel, or the handshake would meet its bytes.
  r = stream.Recv(ch, reply, PROTO_REPLY_LIMITS);
  if (r != 0) {
    SetStreamError(r, "stream error while receiving encrypt_channel response");
    return -1;
  }
  r = ch.ConvertToSSLChannel(false);
  if (r != 0) {
    SetChannelError(r, "channel error while converting SSL channel");
    return -1;
  }
  // Available only after the handshake. The copy outlives the channel and stays until the next
  // exchange or Reset clears it.
  peer_fingerprint = ch.GetPeerCertFingerprint();
  // Pinning on first use applies only when neither verification nor an explicit pin is in force. A
  // mismatch ends the exchange before the request is sent.
  if (!verify_cert && pinned_fingerprint.empty() && pin_first &&
      !CertPins::Process().PinOrMatch(pin_conn_id, server_address, server_port, peer_fingerprint)) {
    // Another certificate was pinned first (by another thread, or an earlier exchange).
    SetChannelError(ERR_SSL_VERIFY_FAIL, "server certificate differs from the pinned one");
    return -1;
  }
  TLOG(DEBUG, Component(), "channel is encrypted using SSL\n");
  return 0;
}

// Each step is tried only if those before it succeeded, and the failing one records its error, so
// result stays -1 until a reply has been read. A 0 means just that a reply came: the server may
// still have refused, which the caller must check with ReplyFailed.
int Tessary::Run(uint8_t command, const PObject& request, PObject& response) {
  DropChannel();
  // Cleared up front, so an unencrypted or failed exchange does not leave an earlier server's
  // fingerprint behind.
  peer_fingerprint.clear();
  channel.reset(CreateChannel());
  const std::string action = ActionOf(request);
  TLOG(DEBUG, Component(), "start %s protocol\n", action.c_str());
  int result = -1;
  int r = channel->Open(server_address.c_str(), server_port);
  if (r != 0) {
    SetChannelError(r, "channel error while connecting to server");
  } else if (use_ssl && EncryptChannel(*channel) != 0) {
    // recorded by the upgrade
  } else if ((r = SendHeader(*channel, kProtoVersion, command)) != 0) {
    SetChannelError(r, "channel error while sending header");
  } else {
    PStream stream;
    r = stream.Send(*channel, request);
    if (r != 0) {
      SetStreamError(r, "stream error while sending request");
    } else {
      // The first object that arrives is the reply: no header, no keep-alive skipped.
      response.clear();
      r = stream.Recv(*channel, response, PROTO_REPLY_LIMITS);
      if (r != 0) {
        SetStreamError(r, "stream error while receiving response");
      } else {
        TLOG(DEBUG, Component(), "end %s protocol\n", action.c_str());
        result = 0;
      }
    }
  }
  // Reached on success and failure alike; the next call opens a new connection.
  DropChannel();
  return result;
}

// The fields go out in the order in which RecvHeader reads them. A failure may leave part of the
// header written, so the callers give up the channel.
int SendHeader(Channel& ch, uint8_t version, uint8_t command) {
  int r = ch.WriteInt32(SYNC_PROTO_MAGIC);
  if (r != 0) {
    TLOG(ERR, Component(), "SendHeader: Failed to write magic\n");
    return r;
  }
  r = ch.WriteByte(version);
  if (r != 0) {
    TLOG(ERR, Component(), "SendHeader: Failed to write version (%u)\n", version);
    return r;
  }
  r = ch.WriteByte(command);
  if (r != 0) {
    TLOG(ERR, Component(), "SendHeader: Failed to write command (%u)\n", command);
    return r;
  }
  // The length stays 0 even when a request follows, because PStream sends that object separately
  // after the header.
  r = ch.WriteInt16(0);
  if (r != 0) {
    TLOG(ERR, Component(), "SendHeader: Failed to write payload length\n");
    return r;
  }
  return 0;
}

bool isServerBuildTooOld(int) { return false; }

// ---------------------------------------------------------------- the request skeleton

bool Tessary::CheckAddress() {
  // A failure here comes before any channel is made, so peer_fingerprint still belongs to the
  // exchange before.
  if (!server_address.empty()) return true;
  SetError(UI_ERR_CHECK, kNoAddress);
  return false;
}

bool Tessary::CheckIdentity() {
  if (!session.empty() || !username.empty() || !password.empty()) return true;
  SetError(UI_ERR_CHECK, kNoIdentity);
  return false;
}

// The presence of an "error" member marks a refusal. A code of 0x2001 is recorded as -61, with the
// server's reason quoted in the text.
bool Tessary::ReplyFailed(const PObject& response) {
  if (!response.hasMember("error")) return false;
  const PObject& error = response["error"];
  SetProtocolError(static_cast<int>(error["code"].asUInt32()), Text(error["reason"]));
  return true;
}

// ---------------------------------------------------------------- test connection

int RecvHeader(Channel& ch, uint8_t& version, uint8_t& command) {
  // All four fields are read before the magic is judged, so version and command may be filled even
  // when ERR_PROTO is returned. The length is read only to get past it, and checking the command
  // is left to the caller.
  uint32_t magic = 0;
  uint16_t length = 0;
  int r = ch.ReadInt32(&magic);
  if (r != 0) {
    TLOG(ERR, Component(), "failed to recv header magic\n");
    return r;
  }
  r = ch.ReadByte(&version);
  if (r != 0) {
    TLOG(ERR, Component(), "failed to recv header version\n");
    return r;
  }
  r = ch.ReadByte(&command);
  if (r != 0) {
    TLOG(ERR, Component(), "failed to recv header command\n");
    return r;
  }
  r = ch.ReadInt16(&length);
  if (r != 0) {
    TLOG(ERR, Component(), "failed to recv header length\n");
    return r;
  }
  if (magic != SYNC_PROTO_MAGIC) {
    TLOG(ERR, Component(), "invalid header\n");
    return ERR_PROTO;
  }
  return 0;
}

namespace {

// The id byte is consumed even when it is the wrong one, so sections must be asked for in the
// order in which the server sends them.
int RecvSectionId(Channel& ch, uint8_t expected) {
  uint8_t id = 0;
  int r = ch.ReadByte(&id);
  if (r != 0) {
    TLOG(ERR, Component(), "failed to recv section\n");
    return r;
  }
  if (id != expected) {
    TLOG(ERR, Component(), "invalid section (expect %u, but get %u)\n", expected, id);
    return ERR_PROTO;
  }
  return 0;
}

}  // namespace

int RecvByteSection(Channel& ch, uint8_t id, uint8_t& value) {
  int r = RecvSectionId(ch, id);
  if (r != 0) return r;
  // Read into a local first, so that value changes only on success.
  uint8_t v = 0;
  r = ch.ReadByte(&v);
  if (r != 0) {
    TLOG(ERR, Component(), "failed to recv section value\n");
    return r;
  }
  value = v;
  return 0;
}

int RecvInt32Section(Channel& ch, uint8_t id, uint32_t& value) {
  int r = RecvSectionId(ch, id);
  if (r != 0) return r;
  uint32_t v = 0;
  r = ch.ReadInt32(&v);
  if (r != 0) {
    TLOG(ERR, Component(), "failed to recv section value\n");
    return r;
  }
  value = v;
  return 0;
}

int RecvStringSection(Channel& ch, uint8_t id, std::string& value) {
  int r = RecvSectionId(ch, id);
  if (r != 0) return r;
  uint16_t length = 0;
  r = ch.ReadInt16(&length);
  if (r != 0) {
    TLOG(ERR, Component(), "failed to recv value length\n");
    return r;
  }
  // A length of 1023 still fits; 1024 is turned down before any text is read, which leaves that
  // text on the channel.
  if (length > kMaxSectionText) {
    TLOG(ERR, Component(), "invalid value length\n");
    return ERR_PROTO;
  }
  char buf[kMaxSectionText + 1];
  if (length > 0) {
    r = ch.Read(buf, length);
    if (r != 0) {
      TLOG(ERR, Component(), "failed to recv value data\n");
      return r;
    }
  }
  // strnlen stops at the first zero byte: length 5 with the bytes a, b, zero, c, d gives "ab". No
  // terminator is needed in buf, and with length 0 the unset buffer is not looked at.
  value.assign(buf, strnlen(buf, length));
  return 0;
}

// Run cannot be used because no PObject is exchanged, so its pattern of open, try each step and
// drop is repeated here. Only a header is sent, without identity fields, and use_ssl is not
// consulted.
int Tessary::TestConnection(int& protocol_version, std::string& database_id,
                            std::string& server_id) {
  if (!CheckAddress()) return -1;
  DropChannel();
  peer_fingerprint.clear();
  channel.reset(CreateChannel());
  Channel& ch = *channel;
  int result = -1;
  uint8_t version = 0, command = 0, res = 0, proto = 0;
  std::string database, server;
  int r = ch.Open(server_address.c_str(), server_port);
  if (r != 0) {
    TLOG(ERR, Component(), "failed to connect to server at %s:%u\n", server_address.c_str(),
         static_cast<unsigned>(server_port));
    SetChannelError(r, "channel error while connecting to server");
  } else if ((r = SendHeader(ch, kProtoVersion, SCMD_TEST_CONN)) != 0) {
    SetChannelError(r, "chennal error while sending test header");
  } else if ((r = ch.FlushWrite(0)) != 0) {
    // Nothing is written after the header, so it is flushed explicitly before the answer is
    // awaited.
    TLOG(ERR, Component(), "flushwrite\n");
    SetChannelError(r, "chennal error while sending test header");
  } else if ((r = RecvHeader(ch, version, command)) != 0) {
    SetChannelError(r, "chennal error while receiving test header");
  } else if (command != SCMD_TEST_CONN) {
    TLOG(ERR, Component(), "invalid header command, expect %u but get %u\n",
         static_cast<unsigned>(SCMD_TEST_CONN), command);
    // Set directly because there is no channel code to map: the header was well formed but names
    // another command.
    SetError(UI_ERR_MALFORMED, "invalid test response");
  } else if ((r = RecvByteSection(ch, SPROTO_ID_RES, res)) != 0) {
    SetChannelError(r, "channel error while receiving response section");
  } else if (res != 1) {
    TLOG(ERR, Component(), "error response code: %u\n", res);
    // Any result other than 1 (SPROTO_RES_OK) ends here; its value goes only to the log.
    SetError(UI_ERR_TEST_REFUSED, "server error during test connection");
  } else if ((r = RecvByteSection(ch, SPROTO_ID_PROTO_VERSION, proto)) != 0) {
    SetChannelError(r, "channel error while receiving protocol version section");
  } else if ((r = RecvStringSection(ch, SPROTO_ID_SERIAL_NUMBER, database)) != 0) {
    SetChannelError(r, "channel error while receiving database id section");
  } else if ((r = RecvStringSection(ch, SPROTO_ID_SERVER_ID, server)) != 0) {
    SetChannelError(r, "channel error while receiving server id section");
  } else {
    // The caller's variables are written only after the last section has arrived, so a failure
    // leaves them as they were.
    protocol_version = proto;
    database_id = database;
    server_id = server;
    ClearError();
    result = 0;
  }
  DropChannel();
  return result;
}

// ---------------------------------------------------------------- account and server

int Tessary::Auth(const std::string& client, std::string& session_out, bool dry_run) {
  // Identity comes first here: with both missing, the recorded text is the one about
  // authentication, while the methods below that check both report the address.
  if (!CheckIdentity() || !CheckAddress()) return -1;
  PObject request, reply;
  // Fields are read through a const reference, so the lookups cannot use operations that modify
  // the reply.
  const PObject& response = reply;
  InitRequest(request, "auth");
  AddAuthInfo(request);
  request["client"] = ustring(client);
  request["dry_run"] = dry_run;
  if (Run(SCMD_AUTH_2, request, reply) != 0) return -1;
  if (ReplyFailed(response)) return -1;
  // Goes to the caller only; later requests use it once it is passed to SetSession.
  session_out = Text(response["session"]);
  ClearError();
  return 0;
}

int Tessary::QueryServer(QueryServerResult& result) {
  // No identity is required or sent, so this can be called before Auth.
  if (!CheckAddress()) return -1;
  PObject request, reply;
  const PObject& response = reply;
  InitRequest(request, "query_server_info");
  request["get_all"] = true;
  if (Run(SCMD_QUERY_SERVER_INFO, request, reply) != 0) return -1;
  if (ReplyFailed(response)) return -1;
  result.database_serial = Text(response["database_serial"]);
  result.server_id = Text(response["server_id"]);
  // Optional, like "jxm" below: if the server leaves the group out, result keeps the values it
  // came in with.
  if (response.hasMember("package_version")) {
    const PObject& p = response["package_version"];
    result.package_major = p["major"].asUInt32();
    result.package_minor = p["minor"].asUInt32();
    result.package_build = p["build"].asUInt32();
  }
  if (response.hasMember("jxm")) {
    const PObject& j = response["jxm"];
    result.jxm_major = j["major"].asUInt32();
    result.jxm_minor = j["minor"].asUInt32();
    result.jxm_build = j["build"].asUInt32();
    result.jxm_fix = j["fix"].asUInt32();
    result.unique = Text(j["unique"]);
  }
  ClearError();
  return 0;
}

int Tessary::QueryUserInfo(QueryUserInfoResult& result) {
  if (!CheckAddress() || !CheckIdentity()) return -1;
  PObject request, reply;
  const PObject& response = reply;
  InitRequest(request, "query_user_info");
  AddAuthInfo(request);
  request["get_view"] = true;
  // The command is SCMD_LIST_VIEW although the action is query_user_info; one reply carries both
  // the user's fields and the view list.
  if (Run(SCMD_LIST_VIEW, request, reply) != 0) return -1;
  if (ReplyFailed(response)) return -1;
  result.uid = response["uid"].asUInt32();
  result.gid = response["gid"].asUInt32();
  result.is_admin_group = response["is_admin_group"].asBool();
  for (const PObject& v : response["view_list"].asArray()) {
    ViewEntry e;
    e.view_id = v["view_id"].asUInt64();
    e.name = Text(v["name"]);
    e.privilege = PrivilegeOf(Text(v["privilege"]));
    e.version = v["version"].asInt32();
    e.share_priv_disabled = v["share_priv_disabled"].asBool();
    e.is_encryption = v["is_encryption"].asBool();
    e.is_mounted = v["is_mounted"].asBool();
    // Appended without clearing, so a result used twice holds the views of both calls.
    result.view_list.push_back(e);
  }
  ClearError();
  return 0;
}

// ---------------------------------------------------------------- folders, versions, links

int Tessary::List(uint64_t view_id, const std::string& path, bool list_dir_only,
                  std::vector<NodeEntry>& entries) {
  if (!CheckAddress() || !CheckIdentity()) return -1;
  // Refused with -10 before a connection is made.
  if (view_id == 0 || path.empty()) {
    SetError(UI_ERR_CHECK, kBadArguments);
    return -1;
  }
  PObject request, reply;
  const PObject& response = reply;
  InitRequest(request, "list");
  AddAuthInfo(request);
  request["view_id"] = static_cast<PObject::integer_type>(view_id);
  request["path"] = ustring(path);
  request["list_dir_only"] = list_dir_only;
  request["merge_local"] = true;
  if (Run(SCMD_LIST, request, reply) != 0) return -1;
  if (ReplyFailed(response)) return -1;
  for (const PObject& n : response["node_list"].asArray()) {
    NodeEntry e;
    e.node_id = n["node_id"].asUInt64();
    e.name = Text(n["name"]);
    e.is_dir = n["is_dir"].asBool();
    // Adds to what the vector already holds; entries from the reply keep their order.
    entries.push_back(e);
  }
  ClearError();
  return 0;
}

int Tessary::ListVersion(uint64_t view_id, const std::string& path,
                         std::vector<ListVersionItem>& items) {
  if (!CheckAddress() || !CheckIdentity()) return -1;
  if (view_id == 0 || path.empty()) {
    SetError(UI_ERR_CHECK, kBadArguments);
    return -1;
  }
  PObject request, reply;
  const PObject& response = reply;
  InitRequest(request, "list_version");
  AddAuthInfo(request);
  request["view_id"] = static_cast<PObject::integer_type>(view_id);
  request["path"] = ustring(path);
  if (Run(SCMD_LIST_VERSION, request, reply) != 0) return -1;
  if (ReplyFailed(response)) return -1;
  const PObject::array_type list = response["items"].asArray();
  // Numbers are given here, from 1 in reply order, and not read from the server. Since items are
  // appended, a vector used for two calls holds repeated numbers.
  uint32_t seq = 0;
  for (const PObject& v : list) {
    ListVersionItem it;
    it.seq = ++seq;
    it.hash = Text(v["file"]["hash"]);
    it.size = v["file"]["size"].asUInt64();
    it.mac_hash = Text(v["mac_attribute"]["hash"]);
    it.mac_size = v["mac_attribute"]["size"].asUInt64();
    // The reply wraps mtime and exec_bit in objects under their own names, while ctime is a plain
    // value.
    it.mtime = v["mtime"]["mtime"].asUInt32();
    it.ctime = v["ctime"].asUInt32();
    it.sync_id = v["sync_id"].asUInt64();
    // Taken from the argument, not from the reply.
    it.view_id = view_id;
    it.uid = v["unix_perm"]["uid"].asUInt32();
    it.gid = v["unix_perm"]["gid"].asUInt32();
    it.exec_bit = v["exec_bit"]["exec_bit"].asBool();
    it.is_dir = v["is_dir"].asBool();
    it.is_remove = v["is_remove"].asBool();
    it.path = Text(v["path"]);
    it.client_id = Text(v["client_id"]);
    items.push_back(it);
  }
  ClearError();
  return 0;
}

int Tessary::GetLink(uint64_t view_id, const std::string& path, GetLinkResult& result) {
  if (!CheckAddress() || !CheckIdentity()) return -1;
  PObject request, reply;
  const PObject& response = reply;
  InitRequest(request, "get_link");
  AddAuthInfo(request);
  request["view_id"] = static_cast<PObject::integer_type>(view_id);
  request["path"] = ustring(path);
  if (Run(SCMD_SHARE_LINK, request, reply) != 0) return -1;
  if (ReplyFailed(response)) return -1;
  const PObject& zephrel = response["zephrel"];
  const PObject& host = response["host"];
  result.redirect_server = Text(zephrel["redirect_server"]);
  result.host_id = Text(zephrel["host_id"]);
  result.external_ip = Text(host["external_ip"]);
  // The port is read as text: "5001" gives 5001, and an empty text gives 0.
  result.external_port = LeadingNumber(Text(host["external_port"]));
  result.use_https = host["use_https"].asBool();
  result.link_id = Text(response["link_id"]);
  // Needed because Run does not clear the error when it succeeds; a failure from an earlier call
  // would otherwise remain.
  ClearError();
  return 0;
}
