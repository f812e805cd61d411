// The state of a running tunnel: the UDT side (one UdtRelayClient), the local TCP
// connections (one TcpPeerClient per relay session), their send queues, the registry that
// finds one from the other, and the per-session flow control that stops reading a local
// connection while too many of its frames wait for the UDT side.
//
// All of it belongs to the one thread of the relay daemon that owns it: nothing is locked.
// The clients register their sockets in the tunnel's UDT epoll set themselves.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "relay-frame.h"

namespace LibPunch {

// The epoll set's event bits (UDT's own values, which it also uses for system sockets).
enum RELAY_EVENT {
  RELAY_EVENT_READ = 0x1,
  RELAY_EVENT_WRITE = 0x4,
  RELAY_EVENT_ERROR = 0x8,
};

// UDT's error code for "no room in the send buffer now" on a socket that does not block;
// the frame stays queued.
constexpr int RELAY_SEND_NO_BUFFER = 6001;

// Reading a session's connection stops above this many of its frames waiting to be sent.
constexpr int RELAY_SESSION_PENDING_LIMIT = 3;

// One queued run of bytes, copied in.
class BinaryBuffer {
 public:
  static constexpr int NO_SESSION = -1;  // not a counted frame of any session

  BinaryBuffer(const char* data, int length);
  BinaryBuffer(const char* data, int length, int sessionId);
  BinaryBuffer(const BinaryBuffer&) = delete;
  BinaryBuffer& operator=(const BinaryBuffer&) = delete;

  // Drops the first n bytes after a partial send. Nothing happens when there are no bytes,
  // or n is negative or exceeds the length.
  void Offset(int n);

  const char* GetBytes() const { return bytes.data(); }
  int GetLength() const { return length; }
  int GetSessionId() const { return sessionId; }

 private:
  std::vector<char> bytes;
  int length;
  int sessionId;
};

// A socket with its registered events and its FIFO of buffers waiting to be written.
class Client {
 public:
  explicit Client(int fd);
  virtual ~Client();
  // Registers the socket in the epoll set anew with `events` and remembers them.
  virtual void SetEvent(int events) = 0;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int GetSockFd() const { return fd; }
  int GetEvent() const { return events; }
  bool BufferQueueEmpty() const { return sendQueue.empty(); }
  size_t BufferQueueSize() const { return sendQueue.size(); }
  BinaryBuffer* GetBuffer() const;  // the head, or null
  void BufferDequeue();             // deletes the head
  void BufferEnqueue(BinaryBuffer* buffer);  // takes ownership; null is ignored

 protected:
  int fd;
  int events;

 private:
  std::deque<std::unique_ptr<BinaryBuffer>> sendQueue;
};

// A map socket -> client that owns and deletes its clients.
template <typename T>
class ClientMap {
 public:
  ClientMap() = default;
  ~ClientMap() { RemoveAll(); }
  ClientMap(const ClientMap&) = delete;
  ClientMap& operator=(const ClientMap&) = delete;

  T* Get(int fd) const {
    auto it = clients.find(fd);
    return it == clients.end() ? nullptr : it->second;
  }
  const std::map<int, T*>& GetMap() const { return clients; }

  // False for a null client. A client already held under `fd` is deleted first.
  bool Insert(int fd, T* client) {
    if (client == nullptr) return false;
    auto it = clients.find(fd);
    if (it == clients.end()) {
      clients.emplace(fd, client);
      return true;
    }
    if (it->second == client) return true;  // already held: deleting it would free it
    T* old = it->second;
    it->second = client;
    delete old;
    return true;
  }
  // Deletes the client under `fd`; true when there was one.
  bool Remove(int fd) {
    auto it = clients.find(fd);
    if (it == clients.end()) return false;
    T* c = it->second;
    clients.erase(it);
    delete c;
    return true;
  }
  void RemoveAll() {
    std::map<int, T*> all;
    all.swap(clients);
    for (auto& e : all) delete e.second;
  }

 private:
  std::map<int, T*> clients;
};

// One accepted local TCP connection: one relay session.
class TcpPeerClient : public Client {
 public:
  TcpPeerClient(int fd, int eid, int sessionId, int serviceId);
  ~TcpPeerClient() override;  // leaves the epoll set and closes the socket

  void SetEvent(int events) override;  // as a system socket

  int GetSessionId() const { return sessionId; }
  int GetServiceId() const { return serviceId; }
  void SetStatus(int status) { peerStatus = status; }
  int GetStatus() const { return peerStatus; }
  // True for teardown and close; otherwise whether `type` is the peer's status.
  bool CheckStatus(int type) const;

  // A closing session takes nothing more from either side; it stays only until what is
  // queued for its socket has been written.
  void SetClosing() { closing = true; }
  bool IsClosing() const { return closing; }

 private:
  int eid;
  int sessionId;
  int serviceId;
  int peerStatus;  // 1 at creation, 2 once data from the NAS has been queued for it
  bool closing = false;
};

class UdtRelayAgent;

// The UDT side of a tunnel, with the tunnel's sessions.
class UdtRelayClient : public Client {
 public:
  // Makes sends and receives on the socket non-blocking.
  UdtRelayClient(int udt_socket, int eid);
  // Leaves the epoll set, sends the close frame, closes the socket, and deletes the peers
  // (closing their connections) without teardown frames.
  ~UdtRelayClient() override;

  void SetEvent(int events) override;  // as a UDT socket

  void SetReady(bool ready) { isReady = ready; }
  bool IsReady() const { return isReady; }

  TcpPeerClient* GetTcpPeerClientBySessionId(int session) const;
  // Queue a teardown frame for the session, delete its peer (closing its socket) and
  // forget the session. False when the peer is not one of this client's.
  bool RemoveTcpPeerClient(int tcp_socket);
  bool RemoveTcpPeerClient(TcpPeerClient* peer);
  // Ends the session but keeps the peer until its queue is written: the teardown frame is
  // queued now (before its id can be given again), and no later frame reaches the peer. A
  // closing peer is removed without a second teardown. False when not one of this client's.
  bool DetachTcpPeerClient(TcpPeerClient* peer);
  // Queues a teardown frame (not counted) when the session still has a peer.
  void TcpTearDown(int session, int service);

  bool IsSessionBufferFull(int session) const;
  bool IsSessionBufferEmpty(int session) const;
  // One of the peer's frames was queued / fully sent; each applies the reading rule.
  void IncSessionBuffer(TcpPeerClient* peer);
  void DescSessionBuffer(TcpPeerClient* peer);
  // Reading off above the limit, on again at 0; counts in between change nothing.
  void UpdateSessionBuffer(TcpPeerClient* peer);
  int GetPendingFrames(int session) const;  // 0 when absent

  const ClientMap<TcpPeerClient>& GetPeers() const { return *peers; }
  RelayRingBuffer& GetRingBuffer() { return *ringBuffer; }

 private:
  friend class UdtRelayAgent;
  bool AddTcpPeerClient(TcpPeerClient* peer);

  int eid;
  bool isReady;
  std::map<int, int> pendingFrames;  // session -> its frames queued and not fully sent
  std::map<int, int> sessionToFd;    // session -> TCP socket
  std::unique_ptr<ClientMap<TcpPeerClient>> peers;
  std::unique_ptr<RelayRingBuffer> ringBuffer;
};

// The registry of one relay daemon.
class UdtRelayAgent {
 public:
  using TcpCallback = std::function<void(int tcp_socket, int udt_socket)>;

  UdtRelayAgent() = default;
  ~UdtRelayAgent();  // deletes every relay client
  UdtRelayAgent(const UdtRelayAgent&) = delete;
  UdtRelayAgent& operator=(const UdtRelayAgent&) = delete;

  // The relay client takes the peer; false when either is null.
  bool InsertTcpPeerClient(UdtRelayClient* relay, TcpPeerClient* peer);
  // Ends a session: one teardown frame is queued and its socket closed. False when the
  // socket is not registered (also when it was removed already).
  bool RemoveTcpPeerClient(int tcp_socket);
  bool RemoveTcpPeerClient(TcpPeerClient* peer);

  // The agent takes the relay client; one already under its socket is deleted first.
  bool InsertUdtRelayClient(UdtRelayClient* relay);
  // Deletes the relay client: the close frame goes out, its connections are closed.
  bool RemoveUdtRelayClient(int udt_socket);
  bool RemoveUdtRelayClient(UdtRelayClient* relay);

  UdtRelayClient* GetUdtRelayClient(int udt_socket) const;
  UdtRelayClient* GetUdtRelayClientByTcpFd(int tcp_socket) const;
  TcpPeerClient* GetTcpPeerClient(int tcp_socket) const;

  void SetTcpConnectCbk(TcpCallback callback) { onTcpConnect = std::move(callback); }
  void SetTcpDisconnectCbk(TcpCallback callback) { onTcpDisconnect = std::move(callback); }

 private:
  void ForgetPeersOf(UdtRelayClient* relay, bool notify);

  std::map<int, int> tcpToUdt;
  ClientMap<UdtRelayClient> relayClients;
  TcpCallback onTcpConnect;
  TcpCallback onTcpDisconnect;
};

}  // namespace LibPunch
