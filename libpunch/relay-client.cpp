/*
 * Holds the tunnel's two kinds of client and the registry that ties them together. Frames for the
 * NAS end wait in a UdtRelayClient's queue, bytes for a local connection in its TcpPeerClient's
 * queue; the daemon's loop drains both, and the write bit in an event mask asks for that. A
 * session is found through two maps, TCP socket to UDT socket in the agent and session id to TCP
 * socket in the relay client. Peers leave the epoll set in their destructors, so the set has to
 * outlive them.
 */
#include "relay-client.h"

#include <string.h>
#include <udt/udt.h>

#include "w32_winsock.h"

namespace LibPunch {

// ---- BinaryBuffer

BinaryBuffer::BinaryBuffer(const char* data, int length) : BinaryBuffer(data, length, NO_SESSION) {}

BinaryBuffer::BinaryBuffer(const char* data, int n, int session)
    : length(data == nullptr || n < 0 ? 0 : n), sessionId(session) {
  if (length > 0) bytes.assign(data, data + length);
}

// The rest moves to the front, so GetBytes again points at the next byte to send: when 4 of 10
// bytes went out, Offset(4) leaves 6. A pointer taken from GetBytes before the call must be taken
// anew.
void BinaryBuffer::Offset(int n) {
  if (bytes.empty() || length <= 0 || n < 0 || n > length) return;
  bytes.erase(bytes.begin(), bytes.begin() + n);
  length -= n;
}

// ---- Client

Client::Client(int socket) : fd(socket), events(0) {}

Client::~Client() = default;

BinaryBuffer* Client::GetBuffer() const {
  return sendQueue.empty() ? nullptr : sendQueue.front().get();
}

void Client::BufferDequeue() {
  if (!sendQueue.empty()) sendQueue.pop_front();
}

void Client::BufferEnqueue(BinaryBuffer* buffer) {
  if (buffer != nullptr) sendQueue.emplace_back(buffer);
}

// ---- TcpPeerClient

TcpPeerClient::TcpPeerClient(int socket, int epoll, int session, int service)
    : Client(socket), eid(epoll), sessionId(session), serviceId(service), peerStatus(1) {}

// Leaves the set before closing: once closed, the number can be given to a new socket, and a
// removal by number would then hit that one.
TcpPeerClient::~TcpPeerClient() {
  UDT::epoll_remove_ssock(eid, fd);
  closesocket(fd);
}

void TcpPeerClient::SetEvent(int mask) {
  // Removing a socket that is not registered fails harmlessly.
  UDT::epoll_remove_ssock(eid, fd);
  UDT::epoll_add_ssock(eid, fd, &mask);
  events = mask;
}

bool TcpPeerClient::CheckStatus(int type) const {
  if (type == RELAY_TEARDOWN || type == RELAY_CLOSE) return true;
  return type == peerStatus;
}

// ---- UdtRelayClient

UdtRelayClient::UdtRelayClient(int udt_socket, int epoll)
    : Client(udt_socket), eid(epoll), isReady(false), peers(new ClientMap<TcpPeerClient>()),
      ringBuffer(new RelayRingBuffer()) {
  // A send or receive that blocked would halt all connections of the tunnel, since one thread
  // serves them.
  bool off = false;
  UDT::setsockopt(fd, 0, UDT_SNDSYN, &off, sizeof(off));
  UDT::setsockopt(fd, 0, UDT_RCVSYN, &off, sizeof(off));
}

UdtRelayClient::~UdtRelayClient() {
  UDT::epoll_remove_usock(eid, fd);
  UdpRelayHeaderHandler::close_peer(fd);
  peers.reset();
}

void UdtRelayClient::SetEvent(int mask) {
  UDT::epoll_remove_usock(eid, fd);
  UDT::epoll_add_usock(eid, fd, &mask);
  events = mask;
}

// Goes from session to TCP socket, then from socket to peer. A detached peer has left the first
// map, so it is not found here although the peer map still holds it.
TcpPeerClient* UdtRelayClient::GetTcpPeerClientBySessionId(int session) const {
  auto it = sessionToFd.find(session);
  return it == sessionToFd.end() ? nullptr : peers->Get(it->second);
}

bool UdtRelayClient::AddTcpPeerClient(TcpPeerClient* peer) {
  if (!peers->Insert(peer->GetSockFd(), peer)) return false;
  sessionToFd[peer->GetSessionId()] = peer->GetSockFd();
  return true;
}

bool UdtRelayClient::RemoveTcpPeerClient(int tcp_socket) {
  TcpPeerClient* peer = peers->Get(tcp_socket);
  if (peer == nullptr) return false;
  if (!peer->IsClosing()) DetachTcpPeerClient(peer);
  return peers->Remove(tcp_socket);
}

bool UdtRelayClient::DetachTcpPeerClient(TcpPeerClient* peer) {
  if (peer == nullptr || peers->Get(peer->GetSockFd()) != peer) return false;
  if (peer->IsClosing()) return true;
  const int session = peer->GetSessionId();
  // A session id that a newer connection took over stays with that one.
  auto it = sessionToFd.find(session);
  if (it != sessionToFd.end() && it->second == peer->GetSockFd()) {
    // TcpTearDown looks the session up, so it has to run before the erase. Dropping the pending
    // count lets the id start from 0 when it is given out again.
    TcpTearDown(session, peer->GetServiceId());
    sessionToFd.erase(it);
    pendingFrames.erase(session);
  }
  peer->SetClosing();
  return true;
}

bool UdtRelayClient::RemoveTcpPeerClient(TcpPeerClient* peer) {
  if (peer == nullptr || peers->Get(peer->GetSockFd()) != peer) return false;
  return RemoveTcpPeerClient(peer->GetSockFd());
}

void UdtRelayClient::TcpTearDown(int session, int service) {
  if (GetTcpPeerClientBySessionId(session) == nullptr) return;
  char frame[RELAY_HEADER_SIZE];
  if (!UdpRelayHeaderHandler::set(frame, static_cast<unsigned short>(session),
                                  static_cast<unsigned char>(service), RELAY_TEARDOWN, 0))
    return;
  // Built without a session id, so sending it changes no pending count. It queues behind the
  // session's data frames, which therefore go out first.
  BufferEnqueue(new BinaryBuffer(frame, RELAY_HEADER_SIZE));
  SetEvent(RELAY_EVENT_READ | RELAY_EVENT_WRITE | RELAY_EVENT_ERROR);
}

int UdtRelayClient::GetPendingFrames(int session) const {
  auto it = pendingFrames.find(session);
  return it == pendingFrames.end() ? 0 : it->second;
}

bool UdtRelayClient::IsSessionBufferFull(int session) const {
  return GetPendingFrames(session) > RELAY_SESSION_PENDING_LIMIT;
}

bool UdtRelayClient::IsSessionBufferEmpty(int session) const {
  return GetPendingFrames(session) <= 0;
}

void UdtRelayClient::IncSessionBuffer(TcpPeerClient* peer) {
  if (peer == nullptr) return;
  ++pendingFrames[peer->GetSessionId()];
  UpdateSessionBuffer(peer);
}

void UdtRelayClient::DescSessionBuffer(TcpPeerClient* peer) {
  if (peer == nullptr) return;
  int& count = pendingFrames[peer->GetSessionId()];
  // Held at 0: from a negative count, more frames than the limit allows would have to queue before
  // reading stops.
  count = count > 0 ? count - 1 : 0;
  UpdateSessionBuffer(peer);
}

void UdtRelayClient::UpdateSessionBuffer(TcpPeerClient* peer) {
  if (peer == nullptr) return;
  const int session = peer->GetSessionId();
  // With reading on, counts 1 to 3 change nothing and the 4th waiting frame turns it off. Falling
  // back through 3, 2 and 1 leaves it off, and 0 turns it on. The gap saves registering the socket
  // anew for each frame.
  if (IsSessionBufferFull(session))
    peer->SetEvent(peer->GetEvent() & ~RELAY_EVENT_READ);
  else if (IsSessionBufferEmpty(session))
    peer->SetEvent(peer->GetEvent() | RELAY_EVENT_READ);
}

// ---- UdtRelayAgent

UdtRelayAgent::~UdtRelayAgent() {
  relayClients.RemoveAll();
  tcpToUdt.clear();
}

bool UdtRelayAgent::InsertTcpPeerClient(UdtRelayClient* relay, TcpPeerClient* peer) {
  if (relay == nullptr || peer == nullptr) return false;
  const int tcp = peer->GetSockFd();
  tcpToUdt[tcp] = relay->GetSockFd();
  if (!relay->AddTcpPeerClient(peer)) return false;
  if (onTcpConnect) onTcpConnect(tcp, relay->GetSockFd());
  return true;
}

bool UdtRelayAgent::RemoveTcpPeerClient(int tcp_socket) {
  auto it = tcpToUdt.find(tcp_socket);
  if (it == tcpToUdt.end()) return false;
  const int udt = it->second;
  // Erased before the callback runs, so a second removal of the same socket, even from within the
  // callback, finds nothing and returns false.
  tcpToUdt.erase(it);
  UdtRelayClient* relay = relayClients.Get(udt);
  if (relay == nullptr) return false;
  if (onTcpDisconnect) onTcpDisconnect(tcp_socket, udt);
  return relay->RemoveTcpPeerClient(tcp_socket);
}

bool UdtRelayAgent::RemoveTcpPeerClient(TcpPeerClient* peer) {
  // The pointer is dereferenced before the registry confirms it, so it has to point at a live
  // peer. The check refuses one that is not registered or whose socket number belongs to another
  // peer.
  if (peer == nullptr || GetTcpPeerClient(peer->GetSockFd()) != peer) return false;
  return RemoveTcpPeerClient(peer->GetSockFd());
}

void UdtRelayAgent::ForgetPeersOf(UdtRelayClient* relay, bool notify) {
  const int udt = relay->GetSockFd();
  // Copied first: the callback may change the peer map, which could invalidate an iterator into
  // it.
  std::vector<int> sockets;
  for (const auto& e : relay->GetPeers().GetMap()) sockets.push_back(e.first);
  for (int tcp : sockets) {
    auto it = tcpToUdt.find(tcp);
    if (it != tcpToUdt.end() && it->second == udt) tcpToUdt.erase(it);
    if (notify && onTcpDisconnect) onTcpDisconnect(tcp, udt);
  }
}

bool UdtRelayAgent::InsertUdtRelayClient(UdtRelayClient* relay) {
  if (relay == nullptr) return false;
  UdtRelayClient* old = relayClients.Get(relay->GetSockFd());
  // The old client's sessions go with it: none of them may be found through the new one.
  if (old != nullptr && old != relay) ForgetPeersOf(old, false);
  return relayClients.Insert(relay->GetSockFd(), relay);
}

bool UdtRelayAgent::RemoveUdtRelayClient(int udt_socket) {
  UdtRelayClient* relay = relayClients.Get(udt_socket);
  if (relay == nullptr) return false;
  // Has to come before the removal, which deletes the relay client and with it the peer map read
  // here.
  ForgetPeersOf(relay, true);
  return relayClients.Remove(udt_socket);
}

bool UdtRelayAgent::RemoveUdtRelayClient(UdtRelayClient* relay) {
  if (relay == nullptr || relayClients.Get(relay->GetSockFd()) != relay) return false;
  return RemoveUdtRelayClient(relay->GetSockFd());
}

UdtRelayClient* UdtRelayAgent::GetUdtRelayClient(int udt_socket) const {
  return relayClients.Get(udt_socket);
}

UdtRelayClient* UdtRelayAgent::GetUdtRelayClientByTcpFd(int tcp_socket) const {
  auto it = tcpToUdt.find(tcp_socket);
  return it == tcpToUdt.end() ? nullptr : relayClients.Get(it->second);
}

TcpPeerClient* UdtRelayAgent::GetTcpPeerClient(int tcp_socket) const {
  UdtRelayClient* relay = GetUdtRelayClientByTcpFd(tcp_socket);
  return relay == nullptr ? nullptr : relay->GetPeers().Get(tcp_socket);
}

}  // namespace LibPunch
