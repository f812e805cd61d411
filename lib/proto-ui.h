// The tray program's own client of the NAS sync protocol. One object holds one route to one
// NAS (address, port, SSL, HTTP proxy, tunnel service) and one identity (a session, or a
// user name and password); every request opens a channel of its own, runs one exchange and
// closes it again. Each request operation returns 0 or -1; after -1 the error code and text
// say why:
//
//   -10  a check before sending failed, or the stream refused the input (-6)
//   -20  any other failure of the channel or the stream
//   -21  the server certificate was refused during the SSL upgrade (chain, name or pin)
//   -31  malformed data on the channel or in the stream; an unexpected test reply
//   -41  the test reply reports a server error; server code 0x7000
//   -30 .. -75  the server's "error" codes, by the table of SetProtocolError
//
// An object is used by one thread at a time; only the abort flag is shared.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "connection-info.h"
#include "pobject.h"

// --- result records

struct QueryServerResult {
  uint32_t package_major = 0;
  uint32_t package_minor = 0;
  uint32_t package_build = 0;
  // The NAS operating system's version.
  uint32_t jxm_major = 0;
  uint32_t jxm_minor = 0;
  uint32_t jxm_build = 0;
  uint32_t jxm_fix = 0;
  std::string unique;
  std::string server_id;
  std::string database_serial;
};

struct ViewEntry {
  enum { PRIV_NONE = 0, PRIV_READ_ONLY = 1, PRIV_READ_WRITE = 2 };
  uint64_t view_id = 0;
  std::string name;
  int privilege = PRIV_NONE;
  int version = -1;
  bool share_priv_disabled = false;
  bool is_encryption = false;
  bool is_mounted = false;
};

struct QueryUserInfoResult {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool is_admin_group = false;
  std::vector<ViewEntry> view_list;
};

struct NodeEntry {
  uint64_t node_id = 0;
  std::string name;
  bool is_dir = false;
};

struct ListVersionItem {
  uint32_t seq = 0;  // the item's place in the reply, from 1
  std::string hash;
  uint64_t size = 0;
  std::string mac_hash;
  uint64_t mac_size = 0;
  uint32_t mtime = 0;
  uint32_t ctime = 0;
  uint64_t sync_id = 0;
  uint64_t view_id = 0;  // the request's view
  uint64_t uid = 0;
  uint64_t gid = 0;
  bool exec_bit = false;
  bool is_dir = false;
  bool is_remove = false;
  std::string path;
  std::string client_id;
};

struct GetLinkResult {
  std::string redirect_server;
  std::string host_id;
  std::string external_ip;
  int external_port = 0;
  bool use_https = false;
  std::string link_id;
};

// --- the client

class Tessary {
 public:
  static constexpr int kDefaultPort = 6690;
  static constexpr int kDefaultTimeout = 10;

  Tessary();
  ~Tessary();
  Tessary(const Tessary&) = delete;
  Tessary& operator=(const Tessary&) = delete;

  // Every member back to its default; a remaining channel and the route copies are gone.
  void Reset();

  void SetSession(const std::string& session);
  void SetUser(const std::string& username, const std::string& password);
  void SetServer(const std::string& address, int port);
  void SetSSL(bool use_ssl, bool verify_cert, const std::string& ssl_hostname);
  // Seconds of each read and write; 0 keeps the channel's own limit.
  void SetTimeout(int seconds);
  // The presence of a copy, not its use_proxy or use_tunnel flag, selects the route.
  void SetProxy(const ProxyInfo& proxy_info);
  void SetTunnel(const TunnelInfo& tunnel_info);
  // Not owned; another thread sets the int to end a blocking wait of the channel.
  void SetAbortFlag(int* flag);

  // With verification off, the SSL upgrade accepts only a certificate with this SHA-256
  // fingerprint (64 lower-case hex digits of its DER form); empty accepts any. With
  // verification on the pin is not used: the chain and the host name decide.
  void SetPinnedCertFingerprint(const std::string& sha256_hex);
  // The fingerprint of the certificate that the last exchange's SSL upgrade accepted;
  // empty when the last exchange had none.
  std::string GetPeerCertFingerprint() const { return peer_fingerprint; }
  // With verification off and no pin set: the first certificate met for this connection at
  // the server's address is pinned in the process's store (CertPins), and a later different
  // one refused, before anything is sent over the channel.
  void PinFirstCertificate(uint64_t conn_id);

  int GetErrorCode() const { return error_code; }
  std::string GetErrorText() const { return error_text; }
  void ClearError();
  void SetError(int code, const std::string& text);

  // The three outputs are written only on success. Needs no identity; never uses SSL.
  int TestConnection(int& protocol_version, std::string& database_id, std::string& server_id);
  // The session the NAS grants goes to `session`; the object does not keep it.
  int Auth(const std::string& client, std::string& session, bool dry_run);
  // Needs no identity and sends none.
  int QueryServer(QueryServerResult& result);
  // The views are appended to result.view_list.
  int QueryUserInfo(QueryUserInfoResult& result);
  // The entries are appended to `entries`.
  int List(uint64_t view_id, const std::string& path, bool list_dir_only,
           std::vector<NodeEntry>& entries);
  int ListVersion(uint64_t view_id, const std::string& path,
                  std::vector<ListVersionItem>& items);
  int GetLink(uint64_t view_id, const std::string& path, GetLinkResult& result);

 protected:
  // The steps the request operations are built of.
  Channel* CreateChannel();
  void AddAuthInfo(PObject& request);
  int Run(uint8_t command, const PObject& request, PObject& response);
  int EncryptChannel(Channel& ch);
  void SetChannelError(int rc, const std::string& text);
  void SetStreamError(int rc, const std::string& text);
  void SetProtocolError(int code, const std::string& reason);

 private:
  bool CheckAddress();
  bool CheckIdentity();
  // The reply's "error" recorded: true when there was one.
  bool ReplyFailed(const PObject& response);
  void DropChannel();

  std::string session;
  std::string username;
  std::string password;
  std::unique_ptr<Channel> channel;
  bool use_ssl;
  bool verify_cert;
  std::string ssl_hostname;
  int timeout;
  std::string server_address;
  int server_port;
  std::unique_ptr<ProxyInfo> proxy;
  std::unique_ptr<TunnelInfo> tunnel;
  int* abort_flag;
  int error_code;
  std::string error_text;
  std::string pinned_fingerprint;
  std::string peer_fingerprint;
  bool pin_first;
  uint64_t pin_conn_id;
};

// The packet header of a request: magic, version, command and a payload length of 0, field
// by field. 0 or the failing write's code.
int SendHeader(Channel& ch, uint8_t version, uint8_t command);

// The test reply's raw parts. 0, the channel's code, or -5: a wrong magic (after all four
// header fields were read), a section id other than the expected one, a text longer than
// 1023 bytes. A text ends at its first zero byte.
int RecvHeader(Channel& ch, uint8_t& version, uint8_t& command);
int RecvByteSection(Channel& ch, uint8_t id, uint8_t& value);
int RecvInt32Section(Channel& ch, uint8_t id, uint32_t& value);
int RecvStringSection(Channel& ch, uint8_t id, std::string& value);

// No NAS package is refused as out of date.
bool isServerBuildTooOld(int build);
