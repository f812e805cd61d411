// The relay daemon: one tunnel to one NAS known only by its relay ID.
//
// `Start` blocks for the tunnel's whole life on the caller's thread. Its pre-start asks the
// lookup service for the echo servers, asks them over UDP for the NAS's public address,
// opens a UDT rendezvous connection from the very UDP port of that query (so the NAT
// mapping the query made carries the tunnel), opens a TCP listener on 127.0.0.1 and reports
// once through the callback. Then it relays every local TCP connection to the NAS as relay
// frames until the NAS closes the tunnel, an error or the idle time-out ends it, or `Stop`
// is called from another thread.
#pragma once
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay-client.h"
#include "w32_winsock.h"

namespace LibPunch {

// The service a relayed TCP connection is for; carried in every frame.
enum SERVICE_ID {
  ID_NOP = 0,
  ID_JXM = 1,
  ID_JXM_HTTPS = 2,
  ID_HTTP = 3,
  ID_HTTPS = 4,
  ID_WEBDAV = 5,
  ID_WEBDAV_HTTPS = 6,
  ID_TESSARY = 7,  // the sync service: the only one the connection daemon uses
  ID_UNDEFINED = 255,
};

enum RELAYDAEMON_STATUS {
  RD_INIT = 0,
  RD_HP_FAILED = 1,
  RD_HP_PROCESS = 2,
  RD_HP_SUCCESS = 3,
  RD_STOPPING = 4,
  RD_STOPPED = 5,
};

enum RELAYDAEMON_CODE {
  ERR_SUCCESS = 0,                 // start-up succeeded
  ERR_SHUTDOWN = 1,                // a stop was requested before a start-up step
  ERR_SOCKET_UNAVAIABLE = 2,       // listener, free UDP port, query socket or UDT socket
  ERR_INVALID_SOCKET = 3,          // the listener's port could not be read
  ERR_HOLE_PUNCH_FAILED = 4,       // the rendezvous connect failed or did not complete
  ERR_MEMORY_EXHAUST = 5,          // the relay objects could not be made
  ERR_GETPUNCH_TIMEOUT = 6,        // no 148-byte answer from an echo server in time
  ERR_GETPUNCH_RESPONSE = 7,       // the answer failed its check or had another code
  ERR_GETPUNCHLIST_INIT = 8,       // the lookup request could not be prepared
  ERR_GETPUNCHLIST_FAILED = 9,     // the lookup request failed
  ERR_GETPUNCHLIST_RESPONSE = 10,  // the lookup reply was not the expected JSON
  ERR_PRESTART_TIMEOUT = 11,       // the pre-start time ran out
  ERR_IDLE_TIMEOUT = 12,           // the relay ended by its idle time-out
  ERR_UNKNOWN = 255,               // no result yet, or the relay ended otherwise
};

struct RELAYDAEMON_INFO {
  int tcpListenPort = -1;  // the tunnel's local TCP port on 127.0.0.1, -1 when none
  int udtListenPort = -1;  // the local UDP port of the UDT connection, -1 when none
  int idleTime = 0;        // whole seconds without UDT traffic
  uint64_t totalBytesRead = 0;   // received from the UDT connection
  uint64_t totalBytesWrite = 0;  // sent on the UDT connection
  bool isStopping = false;
  SERVICE_ID serviceId = ID_NOP;  // left at 0 by this daemon
  std::string zephrelId;          // left empty by this daemon
  RELAYDAEMON_CODE errCode = ERR_UNKNOWN;
  RELAYDAEMON_STATUS status = RD_INIT;
};

struct RELAYDAEMON_CONFIG {
  int prestartMsTimeout = 30000;  // the whole start-up, in milliseconds
  int idleTimeout = -1;           // seconds without UDT traffic; -1: no idle time-out
};

// One echo server.
struct IpPortPair {
  std::string ip;  // dotted IPv4
  uint16_t port = 0;
};

// Called once on `Start`'s thread at the end of the pre-start, successful or not, unless a
// stop was requested by then.
using RelayDaemonCallback = void (*)(RELAYDAEMON_INFO info, void* user);

// The lookup service's host (name or address, optionally ":port"). It has no built-in
// value: the program sets it from its settings file. Until it is set, a `Start` without an
// explicit URL fails its pre-start with ERR_GETPUNCHLIST_INIT.
void SetRelayLookupHost(const std::string& host);
void ClearRelayLookupHost();
bool HasRelayLookupHost();
std::string RelayLookupHost();  // empty while unset
// "http://" + host + "/Serv.php"; empty while the host is unset.
std::string RelayLookupUrl();

// A point in time, as seconds and microseconds.
struct RelayTime {
  int64_t sec = 0;
  int64_t usec = 0;
};

// The daemon's clock: the pre-start budget, the idle accounting and `Stop`'s waits between
// its tries of the start latch. Tests hand in their own.
class RelayDaemonClock {
 public:
  virtual ~RelayDaemonClock() = default;
  virtual RelayTime Now() = 0;
  virtual void SleepMs(int milliseconds) = 0;
};
// The system's clock (monotonic) and sleep.
std::shared_ptr<RelayDaemonClock> SystemRelayDaemonClock();

class UdtRelayDaemon {
 public:
  UdtRelayDaemon();
  explicit UdtRelayDaemon(RELAYDAEMON_CONFIG config);
  UdtRelayDaemon(RELAYDAEMON_CONFIG config, std::shared_ptr<RelayDaemonClock> clock);
  virtual ~UdtRelayDaemon();

  UdtRelayDaemon(const UdtRelayDaemon&) = delete;
  UdtRelayDaemon& operator=(const UdtRelayDaemon&) = delete;

  // With the built-in lookup URL (RelayLookupUrl()).
  int Start(std::string id, SERVICE_ID service, RelayDaemonCallback callback, void* user);
  // Runs the pre-start, then the relay loop until the tunnel ends: 0 when the relay ran,
  // -1 when the pre-start failed (the reason in GetRelayInfo().errCode).
  int Start(std::string id, SERVICE_ID service, std::string lookup_url,
            RelayDaemonCallback callback, void* user);
  // From another thread: ends a running `Start` and waits for it to return. Before `Start`
  // has begun it tries the start latch 4 times 1 s apart, then marks the stop so the later
  // `Start` ends at once. 0 when the daemon then stands at RD_STOPPED, else -1.
  int Stop();
  // A copy; safe from any thread.
  RELAYDAEMON_INFO GetRelayInfo();

  // The id the next accepted local connection gets (1 after construction and at the end
  // of a tunnel); ids skip 0 and those still held by a live session. Any thread; tests
  // use it to reach the 16-bit wrap.
  void SetNextSessionId(uint16_t id);

 protected:
  // The address query: fills `peer` with the NAS's IPv4 address and port. `len` is not
  // written. 0, or -1 with errCode set. Virtual so that a test or a benchmark can hand the
  // daemon its peer's address directly.
  virtual int GetRemoteServerAddress(sockaddr_in* peer, int len, int local_udp_port,
                                     const std::string& lookup_url, const std::string& id,
                                     bool get_address);
  // For an overriding address query: the pre-start's check point, the rest of its budget
  // and the reason of a failure.
  bool CheckPoint();
  int GetNextPreStartMsTimeout();
  void SetErrCode(RELAYDAEMON_CODE code);
  // Called on `Start`'s thread at the end of every pass of the relay loop; the relay
  // client (null once the tunnel has ended) may be looked at there, not kept.
  virtual void OnRelayPass() {}
  const UdtRelayClient* RelayClient() const;

 private:
  void Init(RELAYDAEMON_STATUS status, RELAYDAEMON_CODE code);
  int64_t ElapsedMs();
  bool CheckIdleTimeout();
  bool IsStopping();
  int PreStart(const std::string& id, SERVICE_ID service, const std::string& lookup_url,
               RelayDaemonCallback callback, void* user);
  int GetPunchServerList(const std::string& lookup_url, std::vector<IpPortPair>& servers);
  void RelayLoop();
  void AcceptTcp();
  void HandleTcpRead(TcpPeerClient* peer);
  void HandleTcpWrite(TcpPeerClient* peer);
  // The session is over: no more frames of it either way, its queue still written out,
  // then FinishSession.
  void EndSession(TcpPeerClient* peer);
  // Shuts the socket down for sending and removes the session.
  void FinishSession(TcpPeerClient* peer);
  void HandleUdtRead(UdtRelayClient* relay);
  void HandleUdtWrite(UdtRelayClient* relay);
  UdtRelayClient* LiveRelayClient() const;
  void RemoveRelayClient();
  void ReleaseRelay();
  uint16_t NextSessionId();
  void AddBytes(uint64_t read, uint64_t written);

  int _eid = -1;
  int _tcp_listen_socket = -1;
  int _udt_channel_socket = -1;
  std::atomic<uint16_t> _session_id{1};
  SERVICE_ID _service = ID_NOP;
  RelayTime _start_time;
  RelayTime _last_idle_check;
  std::thread::id _start_tid;

  // The start latch: closed at construction, open once `Start` has begun; `Stop` waits on
  // it for `Start` to return.
  std::mutex _launcher_lock;
  std::condition_variable _launcher_cv;
  bool _started = false;
  bool _returned = false;

  std::mutex _info_lock;  // _relay_info is read by other threads
  RELAYDAEMON_INFO _relay_info;
  RELAYDAEMON_CONFIG _relay_config;
  std::shared_ptr<RelayDaemonClock> _clock;

  std::unique_ptr<UdtRelayAgent> _u_agent;
  UdtRelayClient* _u = nullptr;  // owned by _u_agent

  char _frame[RELAY_HEADER_SIZE + RELAY_MAX_PAYLOAD];
};

}  // namespace LibPunch
