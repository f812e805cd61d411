/*
 * Runs one tunnel from a local TCP port to the NAS end over a punched UDT connection, on the
 * thread that calls Start. PreStart fetches the echo-server list over HTTP, asks those servers by
 * UDP for the other end's address and connects; RelayLoop then moves data until a stop, an idle
 * timeout or a lost connection, and ReleaseRelay closes what is open. In the loop, epoll events
 * lead to handlers that wrap local bytes in frames and unwrap them again. Other threads follow or
 * stop the run through _relay_info and the launcher flags, which have separate locks.
 */
#include "relay-daemon.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <json/json.h>
#include <string.h>
#include <udt/udt.h>

#include <chrono>
#include <set>
#include <sstream>

#include "command.h"
#include "log.h"
#include "punch-socket.h"
#include "relay-frame.h"

namespace LibPunch {

namespace {

const ustring& Component() {
  static const ustring c("punchd");
  return c;
}

// UDT's code of an epoll wait that timed out: not an error of the set.
constexpr int UDT_WAIT_TIMED_OUT = 6003;
// Also bounds how long a stop or an expired idle time goes unnoticed while no socket has an event.
constexpr int RELAY_WAIT_MS = 1000;
// A lookup reply is small; a service that sends more than this is cut off and the
// transfer fails like one whose buffer cannot grow.
constexpr size_t LOOKUP_REPLY_LIMIT = 1 << 20;
// How much one pass moves on the UDT side before it looks at the local connections again.
constexpr int UDT_READS_PER_PASS = 64;
constexpr int UDT_SENDS_PER_PASS = 64;

// ---- settings

std::mutex& HostLock() {
  static std::mutex m;
  return m;
}
std::string& HostValue() {
  static std::string h;
  return h;
}

class SystemClock : public RelayDaemonClock {
 public:
  RelayTime Now() override {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    RelayTime t;
    t.sec = us / 1000000;
    t.usec = us % 1000000;
    return t;
  }
  void SleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

struct ReplyBuffer {
  std::string data;  // std::string keeps the terminating NUL
};

size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp) {
  ReplyBuffer* buffer = static_cast<ReplyBuffer*>(userp);
  const size_t n = size * nmemb;
  // The first test keeps the sum in the second from wrapping. Returning less than n makes libcurl
  // end the transfer with a write error.
  if (n > LOOKUP_REPLY_LIMIT || buffer->data.size() + n > LOOKUP_REPLY_LIMIT) return 0;
  try {
    buffer->data.append(static_cast<const char*>(contents), n);
  } catch (const std::bad_alloc&) {
    return 0;  // taking nothing fails the transfer
  }
  return n;
}

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool IsDottedIpv4(const std::string& text) {
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool WouldBlockOrInterrupted() {
  const int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}

}  // namespace

void SetRelayLookupHost(const std::string& host) {
  std::lock_guard<std::mutex> g(HostLock());
  HostValue() = host;
}
void ClearRelayLookupHost() { SetRelayLookupHost(std::string()); }
bool HasRelayLookupHost() { return !RelayLookupHost().empty(); }
std::string RelayLookupHost() {
  std::lock_guard<std::mutex> g(HostLock());
  return HostValue();
}
std::string RelayLookupUrl() {
  const std::string host = RelayLookupHost();
  return host.empty() ? std::string() : "http://" + host + "/Serv.php";
}

std::shared_ptr<RelayDaemonClock> SystemRelayDaemonClock() {
  static std::shared_ptr<RelayDaemonClock> clock = std::make_shared<SystemClock>();
  return clock;
}

// ---- construction

UdtRelayDaemon::UdtRelayDaemon() : UdtRelayDaemon(RELAYDAEMON_CONFIG()) {}

UdtRelayDaemon::UdtRelayDaemon(RELAYDAEMON_CONFIG config)
    : UdtRelayDaemon(config, SystemRelayDaemonClock()) {}

UdtRelayDaemon::UdtRelayDaemon(RELAYDAEMON_CONFIG config, std::shared_ptr<RelayDaemonClock> clock)
    : _relay_config(config), _clock(clock ? std::move(clock) : SystemRelayDaemonClock()) {
  memset(_frame, 0, sizeof(_frame));
  Init(RD_INIT, ERR_UNKNOWN);
}

// Start must have returned first: nothing here stops a running loop. Handles that ReleaseRelay has
// closed are -1 by then and are passed over.
UdtRelayDaemon::~UdtRelayDaemon() {
  // The peers leave the epoll set as they go, so the registry goes before the set.
  _u_agent.reset();
  _u = nullptr;
  if (_tcp_listen_socket >= 0) Socket::close_socket(_tcp_listen_socket);
  if (_udt_channel_socket >= 0) UDT::close(_udt_channel_socket);
  if (_eid >= 0) UDT::epoll_release(_eid);
}

// Forgets the handles without closing them, so after a run ReleaseRelay has to come first. The
// whole info is replaced, so byte counts, idle time and the stop request go back to their
// defaults.
void UdtRelayDaemon::Init(RELAYDAEMON_STATUS status, RELAYDAEMON_CODE code) {
  _eid = -1;
  _tcp_listen_socket = -1;
  _udt_channel_socket = -1;
  _session_id = 1;
  _u = nullptr;
  _u_agent.reset();
  std::lock_guard<std::mutex> g(_info_lock);
  RELAYDAEMON_INFO info;
  info.status = status;
  info.errCode = code;
  _relay_info = info;
}

RELAYDAEMON_INFO UdtRelayDaemon::GetRelayInfo() {
  std::lock_guard<std::mutex> g(_info_lock);
  return _relay_info;
}

void UdtRelayDaemon::SetNextSessionId(uint16_t id) { _session_id = id; }

void UdtRelayDaemon::SetErrCode(RELAYDAEMON_CODE code) {
  std::lock_guard<std::mutex> g(_info_lock);
  _relay_info.errCode = code;
}

bool UdtRelayDaemon::IsStopping() {
  std::lock_guard<std::mutex> g(_info_lock);
  return _relay_info.isStopping;
}

void UdtRelayDaemon::AddBytes(uint64_t read, uint64_t written) {
  std::lock_guard<std::mutex> g(_info_lock);
  _relay_info.totalBytesRead += read;
  _relay_info.totalBytesWrite += written;
}

// ---- time

int64_t UdtRelayDaemon::ElapsedMs() {
  const RelayTime now = _clock->Now();
  // The microsecond part may be negative and then corrects the seconds: from 10 s 900000 us to 12
  // s 100000 us is 2 * 1000 + (-800000) / 1000 = 1200 ms.
  return (now.sec - _start_time.sec) * 1000 + (now.usec - _start_time.usec) / 1000;
}

// Asked between the steps of the pre-start. A stop wins over a timeout, and the reason is left in
// errCode, so the caller has just to return its failure. It takes _info_lock, which is not
// recursive: do not call it with that lock held.
bool UdtRelayDaemon::CheckPoint() {
  std::lock_guard<std::mutex> g(_info_lock);
  if (_relay_info.isStopping) {
    _relay_info.errCode = ERR_SHUTDOWN;
    return false;
  }
  if (ElapsedMs() < _relay_config.prestartMsTimeout) return true;
  _relay_info.errCode = ERR_PRESTART_TIMEOUT;
  return false;
}

// A used-up limit gives -1, which callers have to test for before they use the result as a wait
// time. With a limit of 30000 ms and 12000 elapsed, 18000 remain.
int UdtRelayDaemon::GetNextPreStartMsTimeout() {
  const int64_t left = _relay_config.prestartMsTimeout - ElapsedMs();
  return left > 0 ? static_cast<int>(left) : -1;
}

bool UdtRelayDaemon::CheckIdleTimeout() {
  std::lock_guard<std::mutex> g(_info_lock);
  // The idle time has to exceed the limit: at a limit of 60 seconds, 60 idle seconds keep the
  // tunnel and 61 end it. A limit of -1 turns the check off.
  return _relay_config.idleTimeout != -1 && _relay_info.idleTime > _relay_config.idleTimeout;
}

// ---- Start and Stop

int UdtRelayDaemon::Start(std::string id, SERVICE_ID service, RelayDaemonCallback callback,
                          void* user) {
  return Start(std::move(id), service, RelayLookupUrl(), callback, user);
}

int UdtRelayDaemon::Start(std::string id, SERVICE_ID service, std::string lookup_url,
                          RelayDaemonCallback callback, void* user) {
  {
    // _returned goes back to false in the same locked step that sets _started, so a Stop from here
    // on waits for this run and does not take an earlier one's end for it.
    std::lock_guard<std::mutex> g(_launcher_lock);
    _start_tid = std::this_thread::get_id();
    _started = true;
    _returned = false;
  }
  _launcher_cv.notify_all();

  _service = service;
  const bool ran = PreStart(id, service, lookup_url, callback, user) == 0;
  if (ran) RelayLoop();
  ReleaseRelay();

  const bool stopping = IsStopping();
  // Init wipes the stop request and the idle time, so both are tested before it runs. A pre-start
  // that failed for another reason takes none of the branches: its RD_HP_FAILED and error code
  // stay readable.
  if (stopping) {
    Init(RD_STOPPED, ERR_UNKNOWN);
  } else if (CheckIdleTimeout()) {
    Init(RD_STOPPED, ERR_IDLE_TIMEOUT);
  } else if (ran) {
    Init(RD_STOPPED, ERR_UNKNOWN);
  }
  {
    // Set after Init: Stop wakes on this flag and then reads the status, which has to be final by
    // then.
    std::lock_guard<std::mutex> g(_launcher_lock);
    _returned = true;
  }
  _launcher_cv.notify_all();
  return ran ? 0 : -1;
}

// Looks for a start four times with three sleeps of 1000 ms between them, so a Start about to run
// on another thread is still caught. If none comes, the stop request stays set and a later Start
// fails at its first CheckPoint. Must not be called from the thread inside Start, such as from its
// callback: it would wait for itself.
int UdtRelayDaemon::Stop() {
  bool started = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    {
      std::lock_guard<std::mutex> g(_launcher_lock);
      started = _started;
    }
    if (started) break;
    if (attempt < 3) _clock->SleepMs(1000);
  }
  {
    std::lock_guard<std::mutex> g(_info_lock);
    _relay_info.status = RD_STOPPING;
    _relay_info.isStopping = true;
  }
  if (started) {
    std::unique_lock<std::mutex> lk(_launcher_lock);
    _launcher_cv.wait(lk, [this] { return _returned; });
  }
  std::lock_guard<std::mutex> g(_info_lock);
  return _relay_info.status == RD_STOPPED ? 0 : -1;
}

// ---- pre-start

int UdtRelayDaemon::PreStart(const std::string& id, SERVICE_ID service,
                             const std::string& lookup_url, RelayDaemonCallback callback,
                             void* user) {
  (void)service;
  _start_time = _clock->Now();
  {
    std::lock_guard<std::mutex> g(_info_lock);
    _relay_info.tcpListenPort = -1;
    _relay_info.udtListenPort = -1;
    _relay_info.errCode = ERR_UNKNOWN;
    _relay_info.status = RD_HP_PROCESS;
  }
  // Common end of the pre-start. The code of a failure must have been set before. The callback
  // gets a copy of the info and runs after the lock is released, so it may call GetRelayInfo; once
  // a stop was asked for, it is not called.
  auto finish = [&](bool ok) {
    RELAYDAEMON_INFO info;
    {
      std::lock_guard<std::mutex> g(_info_lock);
      if (ok) {
        _relay_info.errCode = ERR_SUCCESS;
        _relay_info.status = RD_HP_SUCCESS;
      } else {
        _relay_info.status = RD_HP_FAILED;
      }
      info = _relay_info;
    }
    if (!ok) {
      TLOG(ERR, Component(), "relay daemon: pre-start failed with code %d\n",
           static_cast<int>(info.errCode));
    }
    if (!info.isStopping && callback != nullptr) callback(info, user);
    return ok ? 0 : -1;
  };

  if (!CheckPoint()) return finish(false);

  // Port 0 lets the system choose one, which is read back below. The loopback address limits the
  // tunnel's entrance to programs on this machine.
  _tcp_listen_socket = Socket::create_tcp_listen_socket(0, "127.0.0.1");
  if (_tcp_listen_socket < 0) {
    SetErrCode(ERR_SOCKET_UNAVAIABLE);
    return finish(false);
  }
  const int tcp_port = Socket::get_socket_port(_tcp_listen_socket);
  if (tcp_port < 0) {
    SetErrCode(ERR_INVALID_SOCKET);
    return finish(false);
  }
  // The same local port serves the address query and then the UDT channel, so that the outside
  // address a NAT gave to the query can hold for the channel too.
  const int udp_port = Socket::get_unused_udp_port();
  if (udp_port < 0) {
    SetErrCode(ERR_SOCKET_UNAVAIABLE);
    return finish(false);
  }
  // Without the check constant no frame could be written or accepted: fail before anything
  // is sent, naming the setting.
  if (!HasRelayCheckConstant()) {
    TLOG(ERR, Component(), "relay daemon: the setting relay_check_constant is not set\n");
    SetErrCode(ERR_GETPUNCHLIST_INIT);
    return finish(false);
  }

  sockaddr_in peer;
  memset(&peer, 0, sizeof(peer));
  if (GetRemoteServerAddress(&peer, sizeof(peer), udp_port, lookup_url, id, true) != 0)
    return finish(false);

  _udt_channel_socket = Socket::create_udt_channel_socket(udp_port);
  if (_udt_channel_socket < 0) {
    SetErrCode(ERR_SOCKET_UNAVAIABLE);
    return finish(false);
  }
  if (UDT::connect(_udt_channel_socket, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) ==
      UDT::ERROR) {
    SetErrCode(ERR_HOLE_PUNCH_FAILED);
    return finish(false);
  }

  _eid = UDT::epoll_create();
  if (_eid < 0) {
    SetErrCode(ERR_HOLE_PUNCH_FAILED);
    return finish(false);
  }
  int events = RELAY_EVENT_WRITE | RELAY_EVENT_ERROR;
  UDT::epoll_add_usock(_eid, _udt_channel_socket, &events);
  const int left = GetNextPreStartMsTimeout();
  // Tested before the wait, because epoll_wait takes a negative time as "wait without limit".
  if (left <= 0) {
    SetErrCode(ERR_PRESTART_TIMEOUT);
    return finish(false);
  }
  std::set<UDTSOCKET> readable, writable;
  const int n = UDT::epoll_wait(_eid, &readable, &writable, left);
  UDT::epoll_remove_usock(_eid, _udt_channel_socket);
  // A rendezvous that gave up is reported too (as an error event): only a connected
  // socket is a punched hole.
  if (n <= 0 || UDT::getsockstate(_udt_channel_socket) != CONNECTED) {
    SetErrCode(ERR_HOLE_PUNCH_FAILED);
    return finish(false);
  }

  try {
    _u_agent.reset(new UdtRelayAgent());
    _u = new UdtRelayClient(_udt_channel_socket, _eid);
  } catch (const std::bad_alloc&) {
    _u_agent.reset();
    SetErrCode(ERR_MEMORY_EXHAUST);
    return finish(false);
  }
  _u->SetEvent(RELAY_EVENT_READ | RELAY_EVENT_ERROR);
  // From here on the agent owns the client; _u is a plain pointer that RemoveRelayClient and
  // ReleaseRelay set to null.
  _u_agent->InsertUdtRelayClient(_u);
  events = RELAY_EVENT_READ | RELAY_EVENT_ERROR;
  UDT::epoll_add_ssock(_eid, _tcp_listen_socket, &events);

  {
    std::lock_guard<std::mutex> g(_info_lock);
    _relay_info.tcpListenPort = tcp_port;
    _relay_info.udtListenPort = udp_port;
  }
  TLOG(INFO, Component(), "relay daemon: tunnel up, local port %d, UDP port %d\n", tcp_port,
       udp_port);
  return finish(true);
}

// Appends to `servers` and leaves the reason for a failure in errCode. A valid reply without a
// usable site still returns 0; the query that follows then has nobody to answer it and ends in a
// timeout.
int UdtRelayDaemon::GetPunchServerList(const std::string& lookup_url,
                                       std::vector<IpPortPair>& servers) {
  if (!CheckPoint()) return -1;
  if (lookup_url.empty()) {
    TLOG(ERR, Component(), "relay daemon: the setting lookup_host is not set\n");
    SetErrCode(ERR_GETPUNCHLIST_INIT);
    return -1;
  }
  CurlGlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    SetErrCode(ERR_GETPUNCHLIST_INIT);
    return -1;
  }
  struct Cleanup {
    CURL* c;
    ~Cleanup() { curl_easy_cleanup(c); }
  } cleanup{curl};

  // Static because libcurl keeps the pointer to the POST data and does not copy it: the text has
  // to live until the transfer is done.
  static const char kBody[] = "{\n\"version\":\"1\",\n\"command\":\"get_echo_list\"\n}\n";
  if (curl_easy_setopt(curl, CURLOPT_URL, lookup_url.c_str()) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kBody) != CURLE_OK) {
    SetErrCode(ERR_GETPUNCHLIST_INIT);
    return -1;
  }
  const int left = GetNextPreStartMsTimeout();
  if (left <= 0) {
    SetErrCode(ERR_PRESTART_TIMEOUT);
    return -1;
  }
  // Whole seconds; 0 would mean "no limit" to the library, so less than a second left
  // still gets one.
  long seconds = left / 1000;
  // 7900 ms left gives 7 seconds and 400 ms gives 1, so the transfer may pass the limit by less
  // than a second; the caller's next CheckPoint notices that.
  if (seconds < 1) seconds = 1;
  ReplyBuffer reply;
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    TLOG(ERR, Component(), "relay daemon: echo-server lookup failed: %s\n",
         curl_easy_strerror(rc));
    SetErrCode(ERR_GETPUNCHLIST_FAILED);
    return -1;
  }

  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(reply.data);
  // The order matters: the object test comes before the member access and each type test before
  // asInt, since JsonCpp throws on a value it cannot convert. The range test makes the later cast
  // to 16 bits lossless.
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject() ||
      !root.isMember("errno") || !root["errno"].isInt() || root["errno"].asInt() != 0 ||
      !root["sites"].isArray() || !root["port"].isInt() || root["port"].asInt() < 0 ||
      root["port"].asInt() > 65535) {
    TLOG(ERR, Component(), "relay daemon: the echo-server list is not a valid reply\n");
    SetErrCode(ERR_GETPUNCHLIST_RESPONSE);
    return -1;
  }
  const uint16_t port = static_cast<uint16_t>(root["port"].asInt());
  for (const Json::Value& site : root["sites"]) {
    if (!site.isString()) continue;
    const std::string ip = site.asString();
    // Only a dotted IPv4 address: no text of the reply becomes an address by conversion.
    if (!IsDottedIpv4(ip)) {
      TLOG(WARNING, Component(), "relay daemon: echo server skipped, not an IPv4 address\n");
      continue;
    }
    IpPortPair pair;
    pair.ip = ip;
    pair.port = port;
    servers.push_back(pair);
  }
  return 0;
}

int UdtRelayDaemon::GetRemoteServerAddress(sockaddr_in* peer, int len, int local_udp_port,
                                           const std::string& lookup_url,
                                           const std::string& id, bool get_address) {
  (void)len;
  if (!CheckPoint()) return -1;
  std::vector<IpPortPair> servers;
  if (GetPunchServerList(lookup_url, servers) != 0) return -1;
  // A stop asked during the lookup takes effect as soon as it has ended.
  if (!CheckPoint()) return -1;

  // The struct goes out whole, so it is zeroed first: what CommandHandler::set leaves untouched
  // then has a defined value.
  command_t request;
  memset(&request, 0, sizeof(request));
  const COMMAND_CODE code = get_address ? CMD_GET_ADDRESS : CMD_OTHER;
  // An ID the packet cannot carry is refused here; nothing is sent.
  if (!CommandHandler::set(request, code, id.data(), static_cast<int>(id.size()),
                           OPT_ENCRYPTED)) {
    TLOG(ERR, Component(), "relay daemon: relay ID of %d bytes does not fit the query\n",
         static_cast<int>(id.size()));
    SetErrCode(ERR_GETPUNCHLIST_INIT);
    return -1;
  }

  const int udp = Socket::create_udp_socket(local_udp_port, true);
  if (udp < 0) {
    SetErrCode(ERR_SOCKET_UNAVAIABLE);
    return -1;
  }
  struct Closer {
    int s;
    ~Closer() { Socket::close_socket(s); }
  } closer{udp};

  std::vector<sockaddr_in> targets;
  for (const IpPortPair& server : servers) {
    sockaddr_in to;
    Socket::initial_sockaddr(&to, AF_INET, server.port, server.ip.c_str());
    targets.push_back(to);
    sendto(udp, reinterpret_cast<const char*>(&request), sizeof(request), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  for (;;) {
    // Worked out anew in each round, so foreign datagrams and interrupted calls cannot stretch the
    // whole wait.
    const int left = GetNextPreStartMsTimeout();
    if (left <= 0) {
      SetErrCode(ERR_GETPUNCH_TIMEOUT);
      return -1;
    }
    Socket::set_recv_timeout(udp, left);
    char buf[2048];
    sockaddr_in from;
    socklen_t from_len = sizeof(from);
    memset(&from, 0, sizeof(from));
    const int n = static_cast<int>(recvfrom(udp, buf, sizeof(buf), 0,
                                            reinterpret_cast<sockaddr*>(&from), &from_len));
    if (n < 0) {
      if (WSAGetLastError() == WSAEINTR) continue;
      SetErrCode(ERR_GETPUNCH_TIMEOUT);
      return -1;
    }
    bool known = false;
    for (const sockaddr_in& t : targets) {
      known = known || (t.sin_addr.s_addr == from.sin_addr.s_addr && t.sin_port == from.sin_port);
    }
    // Address and port both have to match a queried server; other datagrams are ignored and the
    // wait goes on. From a queried server the first datagram decides: a wrong size or content ends
    // the attempt with an error.
    if (!known) continue;
    if (n != static_cast<int>(sizeof(command_t))) {
      SetErrCode(ERR_GETPUNCH_TIMEOUT);
      return -1;
    }
    command_t answer;
    memcpy(&answer, buf, sizeof(answer));
    if (!CommandHandler::get(answer) || answer.code != static_cast<uint32_t>(code)) {
      SetErrCode(ERR_GETPUNCH_RESPONSE);
      return -1;
    }
    memset(peer, 0, sizeof(*peer));
    peer->sin_family = AF_INET;
    // Bytes 0 to 3 of the answer are the IPv4 address, bytes 4 and 5 the port. They are copied
    // unchanged, so the answer carries them in network byte order, as sockaddr_in needs them.
    memcpy(&peer->sin_addr.s_addr, answer.data, 4);
    memcpy(&peer->sin_port, answer.data + 4, 2);
    return 0;
  }
}

// ---- relay loop

UdtRelayClient* UdtRelayDaemon::LiveRelayClient() const {
  // Null before the pre-start has set up the client and again once it was removed. Handlers may
  // remove it, so the loop asks anew instead of keeping a pointer across them.
  if (!_u_agent || _udt_channel_socket < 0) return nullptr;
  return _u_agent->GetUdtRelayClient(_udt_channel_socket);
}

const UdtRelayClient* UdtRelayDaemon::RelayClient() const { return LiveRelayClient(); }

void UdtRelayDaemon::RemoveRelayClient() {
  if (LiveRelayClient() == nullptr) return;
  // Sends the close frame, closes the UDT socket and the local connections.
  _u_agent->RemoveUdtRelayClient(_udt_channel_socket);
  // The socket was closed along with the client, and -1 keeps ReleaseRelay from closing it again.
  // Pointers to the relay client, its ring buffer or its peers are dead from here on.
  _u = nullptr;
  _udt_channel_socket = -1;
}

uint16_t UdtRelayDaemon::NextSessionId() {
  uint16_t id = _session_id.load();
  UdtRelayClient* relay = LiveRelayClient();
  // 0 is never a session; an id still held by a live session is skipped, so a long-lived
  // tunnel never gives one connection's data to another.
  for (int tries = 0; tries < 65536; ++tries, ++id) {
    // When 65535 is given out, 0 is stored; the next call skips 0 and tries 1. A closing session
    // has left the lookup already, so its id counts as free.
    if (id == 0) continue;
    if (relay == nullptr || relay->GetTcpPeerClientBySessionId(id) == nullptr) break;
  }
  _session_id = static_cast<uint16_t>(id + 1);
  return id;
}

void UdtRelayDaemon::RelayLoop() {
  _last_idle_check = _clock->Now();
  for (;;) {
    std::set<UDTSOCKET> udt_read, udt_write;
    std::set<SYSSOCKET> sys_read, sys_write;
    const int n =
        UDT::epoll_wait(_eid, &udt_read, &udt_write, RELAY_WAIT_MS, &sys_read, &sys_write);
    bool idle = true;
    bool fatal = false;
    if (n < 0) {
      const int code = UDT::getlasterror().getErrorCode();
      // A wait that merely timed out goes on to the steps below, so that the idle time grows on a
      // quiet tunnel.
      fatal = code != UDT_WAIT_TIMED_OUT && code != 0;
      if (fatal) TLOG(ERR, Component(), "relay daemon: epoll wait failed (%d)\n", code);
    }
    // UDT's epoll never reports a connection whose peer went away: look at its state.
    if (LiveRelayClient() != nullptr &&
        UDT::getsockstate(_udt_channel_socket) != CONNECTED) {
      TLOG(NOTICE, Component(), "relay daemon: the NAS end is gone\n");
      RemoveRelayClient();
    }
    if (fatal || IsStopping() || CheckIdleTimeout() || LiveRelayClient() == nullptr) break;

    for (SYSSOCKET s : sys_read) {
      if (s == _tcp_listen_socket) {
        AcceptTcp();
      } else if (TcpPeerClient* peer = _u_agent->GetTcpPeerClient(s)) {
        HandleTcpRead(peer);
      }
    }
    // Looked up by socket number again, since a read handler above may have deleted the peer.
    for (SYSSOCKET s : sys_write) {
      if (TcpPeerClient* peer = _u_agent->GetTcpPeerClient(s)) HandleTcpWrite(peer);
    }
    for (UDTSOCKET u : udt_read) {
      UdtRelayClient* relay = LiveRelayClient();
      if (relay == nullptr || u != relay->GetSockFd()) continue;
      // Just UDT events end the idle time; a local read counts once its frame makes the UDT side
      // write.
      idle = false;
      HandleUdtRead(relay);
    }
    for (UDTSOCKET u : udt_write) {
      UdtRelayClient* relay = LiveRelayClient();
      if (relay == nullptr || u != relay->GetSockFd()) continue;
      idle = false;
      HandleUdtWrite(relay);
    }

    const RelayTime now = _clock->Now();
    {
      std::lock_guard<std::mutex> g(_info_lock);
      if (idle) {
        // The whole-second parts are subtracted: from 10.9 to 11.1 adds 1, from 11.1 to 11.9 adds
        // 0. Over a row of idle passes the sum comes out right, as each one starts from the
        // reading the last one ended with.
        _relay_info.idleTime += static_cast<int>(now.sec - _last_idle_check.sec);
      } else {
        _relay_info.idleTime = 0;
      }
    }
    _last_idle_check = now;
    OnRelayPass();
  }
}

void UdtRelayDaemon::AcceptTcp() {
  const int s = static_cast<int>(accept(_tcp_listen_socket, nullptr, nullptr));
  if (s < 0) return;
  UdtRelayClient* relay = LiveRelayClient();
  if (relay == nullptr || Socket::set_blocking(s, false) != 0 || Socket::set_nodelay(s) != 0) {
    Socket::close_socket(s);
    return;
  }
  const uint16_t session = NextSessionId();
  TcpPeerClient* peer = new TcpPeerClient(s, _eid, session, _service);
  peer->SetEvent(RELAY_EVENT_READ | RELAY_EVENT_ERROR);
  // The relay client owns the peer from here on, so the failure below goes through the agent and
  // not through delete.
  _u_agent->InsertTcpPeerClient(relay, peer);
  char open[RELAY_HEADER_SIZE];
  if (!UdpRelayHeaderHandler::set(open, session, static_cast<unsigned char>(_service),
                                  RELAY_OPEN, 0)) {
    _u_agent->RemoveTcpPeerClient(peer);
    return;
  }
  // Queued ahead of any data of the session, and counted as one of its waiting frames: while it is
  // unsent, the third data frame makes 4 and stops the reading.
  relay->BufferEnqueue(new BinaryBuffer(open, RELAY_HEADER_SIZE, session));
  relay->SetEvent(RELAY_EVENT_READ | RELAY_EVENT_WRITE | RELAY_EVENT_ERROR);
  relay->IncSessionBuffer(peer);
}

void UdtRelayDaemon::HandleTcpRead(TcpPeerClient* peer) {
  if (peer->IsClosing()) return;  // its session id may belong to a newer one by now
  const int fd = peer->GetSockFd();
  // Received right behind the room for the header, so that header and payload form one run of
  // bytes without another copy.
  const int n = Socket::my_recv(fd, _frame + RELAY_HEADER_SIZE, RELAY_MAX_PAYLOAD, 0);
  if (n == 0) {
    // The local end is done sending: its data frames went ahead of the teardown; what
    // the NAS sent it before still goes out.
    EndSession(peer);
    return;
  }
  if (n < 0) {
    if (!WouldBlockOrInterrupted()) _u_agent->RemoveTcpPeerClient(peer);
    return;
  }
  if (!UdpRelayHeaderHandler::set(_frame, static_cast<unsigned short>(peer->GetSessionId()),
                                  static_cast<unsigned char>(peer->GetServiceId()), RELAY_DATA,
                                  static_cast<unsigned short>(n)))
    return;
  UdtRelayClient* relay = _u_agent->GetUdtRelayClientByTcpFd(fd);
  if (relay == nullptr) return;
  relay->BufferEnqueue(new BinaryBuffer(_frame, n + RELAY_HEADER_SIZE, peer->GetSessionId()));
  relay->SetEvent(RELAY_EVENT_READ | RELAY_EVENT_WRITE | RELAY_EVENT_ERROR);
  relay->IncSessionBuffer(peer);
}

// Writes until the queue is empty or the socket takes no more. The peer may be deleted on the way,
// by a send error or by FinishSession, so a caller must not use it afterwards.
void UdtRelayDaemon::HandleTcpWrite(TcpPeerClient* peer) {
  const int fd = peer->GetSockFd();
  while (BinaryBuffer* buffer = peer->GetBuffer()) {
    const int n = Socket::my_send(fd, buffer->GetBytes(), buffer->GetLength(), 0);
    if (n < 0) {
      if (WouldBlockOrInterrupted()) break;
      _u_agent->RemoveTcpPeerClient(peer);
      return;
    }
    if (n == buffer->GetLength()) {
      peer->BufferDequeue();
      continue;
    }
    buffer->Offset(n);
    break;
  }
  if (!peer->BufferQueueEmpty()) return;
  if (peer->IsClosing()) {
    FinishSession(peer);
    return;
  }
  // Reading stays as flow control left it.
  peer->SetEvent((peer->GetEvent() & RELAY_EVENT_READ) | RELAY_EVENT_ERROR);
}

void UdtRelayDaemon::EndSession(TcpPeerClient* peer) {
  UdtRelayClient* relay = _u_agent->GetUdtRelayClientByTcpFd(peer->GetSockFd());
  if (relay == nullptr || !relay->DetachTcpPeerClient(peer)) return;
  if (peer->BufferQueueEmpty()) {
    FinishSession(peer);
    return;
  }
  // Registered without the read bit: a local end that has finished sending would keep the socket
  // readable and end each wait for nothing.
  peer->SetEvent(RELAY_EVENT_WRITE | RELAY_EVENT_ERROR);
}

void UdtRelayDaemon::FinishSession(TcpPeerClient* peer) {
  const int fd = peer->GetSockFd();
  shutdown(fd, SD_SEND);
  // Unread bytes at close would make the kernel reset the connection, and a reset can
  // discard what the local end has not read yet.
  char sink[4096];
  // Stops when nothing is left to read, as the socket does not block. The cap of 256 * 4096 bytes,
  // 1 MiB, keeps a local end that goes on sending from holding up the loop.
  for (int round = 0; round < 256; ++round) {
    if (Socket::my_recv(fd, sink, sizeof(sink), 0) <= 0) break;
  }
  _u_agent->RemoveTcpPeerClient(peer);
}

void UdtRelayDaemon::HandleUdtRead(UdtRelayClient* relay) {
  relay->SetReady(true);
  RelayRingBuffer& ring = relay->GetRingBuffer();
  for (int round = 0; round < UDT_READS_PER_PASS; ++round) {
    const int n = ring.Read(relay->GetSockFd());
    if (n > 0) AddBytes(static_cast<uint64_t>(n), 0);
    if (n < 0) {
      TLOG(NOTICE, Component(), "relay daemon: broken frame stream from the NAS end\n");
      RemoveRelayClient();
      return;
    }
    udp_relay_header_t header;
    while (const char* payload = ring.Pop(header)) {
      TcpPeerClient* peer = relay->GetTcpPeerClientBySessionId(header.sessionId);
      if (header.frameType == RELAY_CLOSE) {
        TLOG(INFO, Component(), "relay daemon: the NAS end closed the tunnel\n");
        // Deletes the ring and the peers as well, so the method has to return at once instead of
        // popping another frame.
        RemoveRelayClient();
        return;
      }
      if (header.frameType == RELAY_DATA) {
        if (peer == nullptr) continue;  // the session has gone: dropped
        // No session id is given, so this buffer is not counted: the limit on waiting frames
        // covers the direction to the NAS end alone. The payload is copied before the next Pop.
        peer->BufferEnqueue(new BinaryBuffer(payload, header.payloadLength));
        // Reading stays as flow control left it.
        peer->SetEvent((peer->GetEvent() & RELAY_EVENT_READ) | RELAY_EVENT_WRITE |
                       RELAY_EVENT_ERROR);
        peer->SetStatus(RELAY_DATA);
      } else if (peer != nullptr) {
        // A teardown, or an open for a session that is live: the session ends, but what
        // came for it before is still written out.
        EndSession(peer);
      }
    }
    if (n == 0) break;
  }
}

void UdtRelayDaemon::HandleUdtWrite(UdtRelayClient* relay) {
  const int u = relay->GetSockFd();
  for (int round = 0; round < UDT_SENDS_PER_PASS; ++round) {
    BinaryBuffer* buffer = relay->GetBuffer();
    if (buffer == nullptr) break;
    const int n = UDT::send(u, buffer->GetBytes(), buffer->GetLength(), 0);
    if (n == UDT::ERROR) {
      const int code = UDT::getlasterror().getErrorCode();
      // The frame stays at the head with the write event still on, so a later pass tries it again.
      if (code == RELAY_SEND_NO_BUFFER) return;
      TLOG(NOTICE, Component(), "relay daemon: send to the NAS end failed (%d)\n", code);
      RemoveRelayClient();
      return;
    }
    AddBytes(0, static_cast<uint64_t>(n));
    // A frame counts as waiting until its last byte is taken: with 600 of 1000 bytes sent, 400
    // stay at the head and the session's count is unchanged.
    if (n < buffer->GetLength()) {
      buffer->Offset(n);
      return;
    }
    const int session = buffer->GetSessionId();
    relay->BufferDequeue();
    if (session != BinaryBuffer::NO_SESSION) {
      if (TcpPeerClient* peer = relay->GetTcpPeerClientBySessionId(session))
        relay->DescSessionBuffer(peer);
    }
  }
  // With the write event on and nothing to send, a socket with room would end each wait at once
  // and also hold the idle time at 0.
  if (relay->BufferQueueEmpty()) relay->SetEvent(RELAY_EVENT_READ | RELAY_EVENT_ERROR);
}

// Has to work after a failure at any step of the pre-start, so each handle is tested before it is
// released. The listening socket goes first, so no connection is added while the rest is taken
// down; the epoll set goes last, because the clients leave it in their destructors.
void UdtRelayDaemon::ReleaseRelay() {
  if (_tcp_listen_socket >= 0) {
    if (_eid >= 0) UDT::epoll_remove_ssock(_eid, _tcp_listen_socket);
    Socket::close_socket(_tcp_listen_socket);
    _tcp_listen_socket = -1;
  }
  {
    std::lock_guard<std::mutex> g(_info_lock);
    _relay_info.tcpListenPort = -1;
  }
  if (LiveRelayClient() != nullptr) {
    RemoveRelayClient();
    std::lock_guard<std::mutex> g(_info_lock);
    _relay_info.udtListenPort = -1;
  }
  if (_udt_channel_socket >= 0) {
    UDT::close(_udt_channel_socket);
    _udt_channel_socket = -1;
  }
  _u_agent.reset();
  _u = nullptr;
  if (_eid >= 0) {
    UDT::epoll_release(_eid);
    _eid = -1;
  }
}

}  // namespace LibPunch
