#include "relay-client.h"

#include <fcntl.h>

#include <memory>
#include <thread>
#include <vector>

#include "loopback.h"

#if defined(__SANITIZE_THREAD__)
// UDT is not built for the thread sanitizer: its threads hand buffers over through locks
// and waits the sanitizer cannot see. Only what happens inside the library is left out.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libudt.so.0\nrace:libudt.so.0\n";
}
#endif

namespace {

using LibPunch::BinaryBuffer;
using LibPunch::ClientMap;
using LibPunch::RELAY_DATA;
using LibPunch::RELAY_EVENT_ERROR;
using LibPunch::RELAY_EVENT_READ;
using LibPunch::RELAY_EVENT_WRITE;
using LibPunch::RELAY_OPEN;
using LibPunch::RELAY_TEARDOWN;
using LibPunch::TcpPeerClient;
using LibPunch::UdtRelayAgent;
using LibPunch::UdtRelayClient;
using looptest::Header;
using looptest::ReadHeader;

constexpr int kIdle = RELAY_EVENT_READ | RELAY_EVENT_ERROR;                      // 9
constexpr int kBusy = RELAY_EVENT_READ | RELAY_EVENT_WRITE | RELAY_EVENT_ERROR;  // 13

// One tunnel as the relay loop holds it: an epoll set, the UDT pair (ours is the relay
// client's, far is the NAS end), a loopback listener for the local connections, and the
// agent with the one relay client. The steps the loop takes are done by hand here.
struct Tunnel {
  int eid = -1;
  int ours = -1;
  int far = -1;
  int listener = -1;
  std::unique_ptr<UdtRelayAgent> agent;
  UdtRelayClient* relay = nullptr;  // owned by the agent
  std::vector<int> clients;         // the connecting ends of the local connections

  bool Open() {
    eid = UDT::epoll_create();
    if (eid < 0 || !looptest::MakeUdtPair(ours, far)) return false;
    listener = LibPunch::Socket::create_tcp_listen_socket(0, "127.0.0.1");
    if (listener < 0) return false;
    agent.reset(new UdtRelayAgent());
    relay = new UdtRelayClient(ours, eid);
    if (!agent->InsertUdtRelayClient(relay)) return false;
    relay->SetEvent(kIdle);
    return true;
  }

  ~Tunnel() {
    agent.reset();
    for (int c : clients) closesocket(c);
    if (listener >= 0) closesocket(listener);
    if (far >= 0) UDT::close(far);
    if (eid >= 0) UDT::epoll_release(eid);
  }

  // An accepted local connection registered as a session, readable and error.
  TcpPeerClient* AddSession(int session, int service, int* client = nullptr) {
    looptest::TcpConnection c = looptest::Connect(listener);
    if (c.accepted < 0) return nullptr;
    clients.push_back(c.client);
    if (client != nullptr) *client = c.client;
    auto* peer = new TcpPeerClient(c.accepted, eid, session, service);
    peer->SetEvent(kIdle);
    if (!agent->InsertTcpPeerClient(relay, peer)) return nullptr;
    return peer;
  }

  // Queue a session's frame on the relay client and count it, as the loop does.
  void QueueFrame(TcpPeerClient* peer, int type, const std::string& payload = "") {
    std::string frame(LibPunch::RELAY_HEADER_SIZE, '\0');
    ASSERT_TRUE(LibPunch::UdpRelayHeaderHandler::set(
        &frame[0], static_cast<unsigned short>(peer->GetSessionId()),
        static_cast<unsigned char>(peer->GetServiceId()), static_cast<unsigned char>(type),
        static_cast<unsigned short>(payload.size())));
    frame += payload;
    relay->BufferEnqueue(
        new BinaryBuffer(frame.data(), static_cast<int>(frame.size()), peer->GetSessionId()));
    relay->SetEvent(kBusy);
    relay->IncSessionBuffer(peer);
  }

  // Send the head buffer over UDT as the loop does; the sent buffer's session, or -2
  // when it was not sent whole.
  int SendOne() {
    BinaryBuffer* b = relay->GetBuffer();
    if (b == nullptr) return -2;
    int n = UDT::send(ours, b->GetBytes(), b->GetLength(), 0);
    if (n != b->GetLength()) {
      if (n > 0) b->Offset(n);
      return -2;
    }
    const int session = b->GetSessionId();
    if (TcpPeerClient* peer = relay->GetTcpPeerClientBySessionId(session))
      relay->DescSessionBuffer(peer);
    relay->BufferDequeue();
    if (relay->BufferQueueEmpty()) relay->SetEvent(kIdle);
    return session;
  }

  // The system sockets the epoll set reports readable, once `until` is among them.
  std::set<int> ReadableOnce(int until) {
    std::set<int> r;
    auto start = looptest::Clock::now();
    while (!looptest::Expired(start)) {
      r.clear();
      UDT::epoll_wait(eid, nullptr, nullptr, 100, &r, nullptr);
      if (r.count(until)) break;
    }
    return r;
  }
};

class RelayClientTest : public looptest::LoopbackTest {
 protected:
  void SetUp() override {
    looptest::LoopbackTest::SetUp();
    t.reset(new Tunnel());
    ASSERT_TRUE(t->Open());
  }
  void TearDown() override {
    t.reset();
    looptest::LoopbackTest::TearDown();
  }
  std::unique_ptr<Tunnel> t;
};

void Write(int fd, const std::string& s) {
  ASSERT_EQ(static_cast<ssize_t>(s.size()), ::send(fd, s.data(), s.size(), MSG_NOSIGNAL));
}

// ---- flow control

TEST_F(RelayClientTest, QueuedFramesSwitchReadingOffAboveThree) {
  struct Case {
    const char* name;
    std::vector<int> frames;
    bool teardown;  // and a teardown frame of the session queued after them
    int pending;
    bool reading;
  };
  const Case cases[] = {
      {"four data frames", {RELAY_DATA, RELAY_DATA, RELAY_DATA, RELAY_DATA}, false, 4, false},
      {"an open frame counts like data", {RELAY_OPEN, RELAY_DATA, RELAY_DATA, RELAY_DATA}, false,
       4, false},
      {"three data frames", {RELAY_DATA, RELAY_DATA, RELAY_DATA}, false, 3, true},
      {"a teardown does not count", {RELAY_DATA, RELAY_DATA, RELAY_DATA}, true, 3, true},
  };
  // A session with data waiting and no frames: it is reported whenever the others are.
  int control_client = -1;
  TcpPeerClient* control = t->AddSession(100, 0, &control_client);
  ASSERT_NE(nullptr, control);
  int session = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int client = -1;
    TcpPeerClient* peer = t->AddSession(session++, 2, &client);
    ASSERT_NE(nullptr, peer);
    for (int type : c.frames) t->QueueFrame(peer, type, type == RELAY_DATA ? "data" : "");
    if (c.teardown) t->relay->TcpTearDown(peer->GetSessionId(), peer->GetServiceId());
    EXPECT_EQ(c.pending, t->relay->GetPendingFrames(peer->GetSessionId()));
    EXPECT_EQ(c.pending > 3, t->relay->IsSessionBufferFull(peer->GetSessionId()));
    EXPECT_EQ(c.reading, (peer->GetEvent() & RELAY_EVENT_READ) != 0);
    EXPECT_EQ(kBusy, t->relay->GetEvent());

    // Data waiting on the paused connection is not reported by the wait.
    Write(client, "waiting");
    Write(control_client, "x");
    std::set<int> readable = t->ReadableOnce(control->GetSockFd());
    ASSERT_TRUE(readable.count(control->GetSockFd()));
    EXPECT_EQ(c.reading, readable.count(peer->GetSockFd()) == 1);
  }
}

TEST_F(RelayClientTest, ReadingResumesOnlyWhenEveryFrameIsSent) {
  int client = -1, control_client = -1;
  TcpPeerClient* peer = t->AddSession(1, 3, &client);
  TcpPeerClient* control = t->AddSession(2, 3, &control_client);
  ASSERT_NE(nullptr, peer);
  ASSERT_NE(nullptr, control);
  const std::vector<std::string> payloads = {"one", std::string(1400, 'b'), "three", "four"};
  for (const std::string& p : payloads) t->QueueFrame(peer, RELAY_DATA, p);
  Write(client, "waiting");
  Write(control_client, "x");

  for (int sent = 1; sent <= 4; ++sent) {
    SCOPED_TRACE(sent);
    ASSERT_EQ(1, t->SendOne());
    EXPECT_EQ(4 - sent, t->relay->GetPendingFrames(1));
    const bool reading = sent == 4;  // not at 3, 2 or 1 left
    EXPECT_EQ(reading, (peer->GetEvent() & RELAY_EVENT_READ) != 0);
    std::set<int> readable = t->ReadableOnce(control->GetSockFd());
    EXPECT_EQ(reading, readable.count(peer->GetSockFd()) == 1);
  }
  EXPECT_EQ(kIdle, t->relay->GetEvent());

  // Another uncount never goes below 0 nor switches reading off.
  t->relay->DescSessionBuffer(peer);
  EXPECT_EQ(0, t->relay->GetPendingFrames(1));
  EXPECT_TRUE(t->relay->IsSessionBufferEmpty(1));
  EXPECT_NE(0, peer->GetEvent() & RELAY_EVENT_READ);

  // The NAS end has the four frames in order, whole.
  std::string wire;
  for (const std::string& p : payloads) wire += std::string(8, '\0') + p;
  std::string got = looptest::RecvUdt(t->far, static_cast<int>(wire.size()));
  ASSERT_EQ(wire.size(), got.size());
  size_t at = 0;
  for (const std::string& p : payloads) {
    Header h = ReadHeader(got, at);
    EXPECT_EQ(1, h.session);
    EXPECT_EQ(3, h.service);
    EXPECT_EQ(RELAY_DATA, h.type);
    EXPECT_EQ(static_cast<int>(p.size()), h.length);
    EXPECT_EQ(p, got.substr(at + 8, p.size()));
    at += 8 + p.size();
  }
}

// A registration the loop makes meanwhile switches reading on for the moment; the next
// counted frame applies the rule again.
TEST_F(RelayClientTest, NextCountedFrameAppliesTheRuleAgain) {
  TcpPeerClient* peer = t->AddSession(7, 1);
  ASSERT_NE(nullptr, peer);
  for (int i = 0; i < 4; ++i) t->QueueFrame(peer, RELAY_DATA, "d");
  ASSERT_EQ(0, peer->GetEvent() & RELAY_EVENT_READ);
  peer->SetEvent(kBusy);  // data from the NAS was queued for it
  EXPECT_EQ(kBusy, peer->GetEvent());
  t->QueueFrame(peer, RELAY_DATA, "e");
  EXPECT_EQ(RELAY_EVENT_WRITE | RELAY_EVENT_ERROR, peer->GetEvent());
  EXPECT_EQ(5, t->relay->GetPendingFrames(7));
}

// ---- registration in the epoll set

TEST_F(RelayClientTest, SetEventRegistersTheNewMask) {
  TcpPeerClient* a = t->AddSession(1, 0);
  TcpPeerClient* b = t->AddSession(2, 0);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  a->SetEvent(kBusy);  // a connection is always writable: reported at once
  auto writable = [&](int until) {
    std::set<int> w;
    auto start = looptest::Clock::now();
    while (!looptest::Expired(start) && !w.count(until)) {
      w.clear();
      UDT::epoll_wait(t->eid, nullptr, nullptr, 100, nullptr, &w);
    }
    return w;
  };
  std::set<int> w = writable(a->GetSockFd());
  EXPECT_TRUE(w.count(a->GetSockFd()));
  EXPECT_FALSE(w.count(b->GetSockFd()));
  b->SetEvent(kBusy);
  EXPECT_TRUE(writable(b->GetSockFd()).count(b->GetSockFd()));
  b->SetEvent(kIdle);
  a->SetEvent(kIdle);
  b->SetEvent(kBusy);
  w = writable(b->GetSockFd());
  EXPECT_FALSE(w.count(a->GetSockFd()));

  // The UDT socket the same way, as a UDT socket.
  t->relay->SetEvent(kBusy);
  std::set<UDTSOCKET> uw;
  auto start = looptest::Clock::now();
  while (!looptest::Expired(start) && !uw.count(t->ours)) {
    uw.clear();
    UDT::epoll_wait(t->eid, nullptr, &uw, 100);
  }
  EXPECT_TRUE(uw.count(t->ours));
  EXPECT_EQ(kBusy, t->relay->GetEvent());
}

// ---- removal

TEST_F(RelayClientTest, RemovingASessionQueuesOneTeardownAndClosesIt) {
  int client = -1;
  TcpPeerClient* peer = t->AddSession(5, 3, &client);
  TcpPeerClient* other = t->AddSession(6, 3);
  ASSERT_NE(nullptr, peer);
  ASSERT_NE(nullptr, other);
  const int fd = peer->GetSockFd();
  t->QueueFrame(peer, RELAY_OPEN);
  t->QueueFrame(peer, RELAY_DATA, "last words");
  t->SendOne();  // the open frame
  t->relay->SetEvent(kIdle);
  ASSERT_EQ(1u, t->relay->BufferQueueSize());

  EXPECT_TRUE(t->agent->RemoveTcpPeerClient(fd));
  EXPECT_EQ(2u, t->relay->BufferQueueSize());
  EXPECT_EQ(kBusy, t->relay->GetEvent());
  EXPECT_EQ(0, t->relay->GetPendingFrames(5));
  EXPECT_EQ(nullptr, t->agent->GetTcpPeerClient(fd));
  EXPECT_EQ(nullptr, t->agent->GetUdtRelayClientByTcpFd(fd));
  EXPECT_EQ(nullptr, t->relay->GetTcpPeerClientBySessionId(5));
  EXPECT_TRUE(looptest::PeerClosed(client));

  // Once more: nothing, and false.
  EXPECT_FALSE(t->agent->RemoveTcpPeerClient(fd));
  EXPECT_FALSE(t->relay->RemoveTcpPeerClient(fd));
  EXPECT_EQ(2u, t->relay->BufferQueueSize());
  // Only the session's own socket went.
  EXPECT_EQ(other, t->agent->GetTcpPeerClient(other->GetSockFd()));

  // The data frame queued before still goes first; the teardown is no session's frame.
  EXPECT_EQ(5, t->SendOne());
  EXPECT_EQ(BinaryBuffer::NO_SESSION, t->SendOne());
  std::string got = looptest::RecvUdt(t->far, 8 + 8 + 10 + 8);
  ASSERT_EQ(34u, got.size());
  Header teardown = ReadHeader(got, 26);
  EXPECT_EQ(5, teardown.session);
  EXPECT_EQ(3, teardown.service);
  EXPECT_EQ(RELAY_TEARDOWN, teardown.type);
  EXPECT_EQ(0, teardown.length);
  LibPunch::udp_relay_header_t h;
  EXPECT_TRUE(LibPunch::UdpRelayHeaderHandler::parse(got.data() + 26, h));

  // By the peer itself.
  EXPECT_TRUE(t->agent->RemoveTcpPeerClient(other));
  EXPECT_EQ(1u, t->relay->BufferQueueSize());
  EXPECT_FALSE(t->agent->RemoveTcpPeerClient(static_cast<TcpPeerClient*>(nullptr)));
}

// Once the 16-bit session counter has wrapped, a newer connection may hold the id of an
// older one still open; ending the older one leaves the newer one's session alone.
TEST_F(RelayClientTest, RemovingAnOlderHolderOfASessionIdKeepsTheNewerOne) {
  TcpPeerClient* older = t->AddSession(1, 0);
  ASSERT_NE(nullptr, older);
  const int older_fd = older->GetSockFd();
  TcpPeerClient* newer = t->AddSession(1, 0);
  ASSERT_NE(nullptr, newer);
  t->QueueFrame(newer, RELAY_OPEN);
  ASSERT_EQ(newer, t->relay->GetTcpPeerClientBySessionId(1));

  EXPECT_TRUE(t->agent->RemoveTcpPeerClient(older_fd));
  EXPECT_EQ(newer, t->relay->GetTcpPeerClientBySessionId(1));
  EXPECT_EQ(1, t->relay->GetPendingFrames(1));
  EXPECT_EQ(newer, t->agent->GetTcpPeerClient(newer->GetSockFd()));
}

TEST_F(RelayClientTest, RemovingTheRelayClientClosesEverySessionWithOneCloseFrame) {
  std::vector<std::pair<int, int>> connected, disconnected;
  t->agent->SetTcpConnectCbk([&](int tcp, int udt) { connected.emplace_back(tcp, udt); });
  t->agent->SetTcpDisconnectCbk([&](int tcp, int udt) { disconnected.emplace_back(tcp, udt); });
  int c1 = -1, c2 = -1;
  TcpPeerClient* p1 = t->AddSession(1, 0, &c1);
  TcpPeerClient* p2 = t->AddSession(2, 0, &c2);
  ASSERT_NE(nullptr, p1);
  ASSERT_NE(nullptr, p2);
  const int fd1 = p1->GetSockFd(), fd2 = p2->GetSockFd();
  EXPECT_EQ((std::vector<std::pair<int, int>>{{fd1, t->ours}, {fd2, t->ours}}), connected);

  EXPECT_TRUE(t->agent->RemoveUdtRelayClient(t->ours));
  t->relay = nullptr;
  EXPECT_EQ(2u, disconnected.size());
  EXPECT_TRUE(looptest::PeerClosed(c1));
  EXPECT_TRUE(looptest::PeerClosed(c2));
  EXPECT_EQ(nullptr, t->agent->GetUdtRelayClient(t->ours));
  EXPECT_EQ(nullptr, t->agent->GetUdtRelayClientByTcpFd(fd1));
  EXPECT_EQ(nullptr, t->agent->GetTcpPeerClient(fd2));
  EXPECT_FALSE(t->agent->RemoveTcpPeerClient(fd1));
  EXPECT_FALSE(t->agent->RemoveUdtRelayClient(t->ours));

  // Everything the NAS end gets until the connection has gone: one close frame.
  std::string got = looptest::RecvUdt(t->far, -1);
  ASSERT_EQ(8u, got.size());
  Header h = ReadHeader(got);
  EXPECT_EQ(0, h.session);
  EXPECT_EQ(0, h.service);
  EXPECT_EQ(LibPunch::RELAY_CLOSE, h.type);
  EXPECT_EQ(0, h.length);
  LibPunch::udp_relay_header_t parsed;
  EXPECT_TRUE(LibPunch::UdpRelayHeaderHandler::parse(got.data(), parsed));
}

TEST_F(RelayClientTest, DeletingTheAgentEndsTheTunnel) {
  int c1 = -1;
  ASSERT_NE(nullptr, t->AddSession(1, 0, &c1));
  t->agent.reset();
  t->relay = nullptr;
  EXPECT_TRUE(looptest::PeerClosed(c1));
  std::string got = looptest::RecvUdt(t->far, -1);
  ASSERT_EQ(8u, got.size());
  EXPECT_EQ(LibPunch::RELAY_CLOSE, ReadHeader(got).type);
}

// A relay client put in under a socket already held replaces the old one, which is deleted
// with its sessions; none of them can be found through the new one.
TEST_F(RelayClientTest, ReplacingARelayClientForgetsTheOldSessions) {
  int client = -1;
  TcpPeerClient* peer = t->AddSession(1, 0, &client);
  ASSERT_NE(nullptr, peer);
  const int fd = peer->GetSockFd();
  // The same client again is kept, not deleted.
  EXPECT_TRUE(t->agent->InsertUdtRelayClient(t->relay));
  EXPECT_EQ(peer, t->agent->GetTcpPeerClient(fd));
  EXPECT_FALSE(t->agent->InsertUdtRelayClient(nullptr));
  EXPECT_FALSE(t->agent->InsertTcpPeerClient(t->relay, nullptr));
  EXPECT_FALSE(t->agent->InsertTcpPeerClient(nullptr, peer));

  auto* replacement = new UdtRelayClient(t->ours, t->eid);
  EXPECT_TRUE(t->agent->InsertUdtRelayClient(replacement));
  t->relay = replacement;
  EXPECT_EQ(replacement, t->agent->GetUdtRelayClient(t->ours));
  EXPECT_TRUE(looptest::PeerClosed(client));
  EXPECT_EQ(nullptr, t->agent->GetUdtRelayClientByTcpFd(fd));
  EXPECT_EQ(nullptr, t->agent->GetTcpPeerClient(fd));
  EXPECT_FALSE(t->agent->RemoveTcpPeerClient(fd));
  EXPECT_EQ(0u, replacement->BufferQueueSize());  // and no teardown was queued on it
}

// ---- a stalled or failing NAS end

// The NAS end stops reading: UDT's buffers fill, sends give "no buffer" or go out in
// part, the unsent frames stay counted and the session stays paused. Once the end reads
// again every byte arrives in order and reading resumes.
TEST_F(RelayClientTest, StalledNasEndKeepsTheSessionPaused) {
  TcpPeerClient* peer = t->AddSession(9, 4);
  ASSERT_NE(nullptr, peer);
  std::string wire;
  const int frames = 600;  // about 840 KB: more than the buffers of both ends hold
  for (int i = 0; i < frames; ++i) {
    std::string p(1400, static_cast<char>('A' + i % 26));
    p[0] = static_cast<char>(i & 0xFF);
    t->QueueFrame(peer, RELAY_DATA, p);
    std::string h(8, '\0');
    LibPunch::UdpRelayHeaderHandler::set(&h[0], 9, 4, RELAY_DATA, 1400);
    wire += h + p;
  }
  int blocked = 0;
  while (blocked == 0) {
    if (t->SendOne() == -2) {
      ++blocked;
      EXPECT_EQ(LibPunch::RELAY_SEND_NO_BUFFER, UDT::getlasterror_code());
    }
    ASSERT_FALSE(t->relay->BufferQueueEmpty());
  }
  const int pending = t->relay->GetPendingFrames(9);
  EXPECT_GT(pending, 0);
  EXPECT_EQ(static_cast<int>(t->relay->BufferQueueSize()), pending);
  EXPECT_EQ(0, peer->GetEvent() & RELAY_EVENT_READ);

  // The end reads again; the sender goes on whenever the socket takes more.
  std::string got;
  auto start = looptest::Clock::now();
  while (got.size() < wire.size() && !looptest::Expired(start, 30000)) {
    while (!t->relay->BufferQueueEmpty() && t->SendOne() != -2) {
    }
    char buf[65536];
    int n = UDT::recv(t->far, buf, sizeof(buf), 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else {
      std::set<UDTSOCKET> r;
      int in = UDT_EPOLL_IN;
      int eid = UDT::epoll_create();
      UDT::epoll_add_usock(eid, t->far, &in);
      UDT::epoll_wait(eid, &r, nullptr, 50);
      UDT::epoll_release(eid);
    }
  }
  EXPECT_TRUE(got == wire);
  EXPECT_TRUE(t->relay->BufferQueueEmpty());
  EXPECT_EQ(0, t->relay->GetPendingFrames(9));
  EXPECT_NE(0, peer->GetEvent() & RELAY_EVENT_READ);
}

// What the NAS end sends reaches the relay client's reassembly buffer through the real
// UDT receive: a frame cut off by the end closing is never handed out, and the stream
// then reads as broken; a damaged or over-long header is a broken stream at once.
TEST_F(RelayClientTest, NasEndClosingMidFrameOrSendingBadHeaders) {
  struct Case {
    const char* name;
    int session, service, type, length, check_flip;
    int sent;    // bytes of the frame sent (-1: all of it)
    bool close;  // and then the end closes
  };
  const Case cases[] = {
      {"closed mid-payload", 3, 1, RELAY_DATA, 1000, 0, 108, true},
      {"closed mid-header", 3, 1, RELAY_DATA, 1000, 0, 4, true},
      {"length above 1400", 3, 1, RELAY_DATA, 1401, 0, -1, false},
      {"wrong check value", 3, 1, RELAY_DATA, 10, 0x0100, -1, false},
      {"type above 4", 3, 1, 5, 0, 0, -1, false},
      {"service above 7", 3, 8, RELAY_DATA, 10, 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel tunnel;
    ASSERT_TRUE(tunnel.Open());
    // A good frame first: it is handed out whatever comes behind it.
    std::string good(8, '\0');
    ASSERT_TRUE(LibPunch::UdpRelayHeaderHandler::set(&good[0], 2, 1, RELAY_DATA, 5));
    good += "first";
    const int check = (c.session ^ c.length ^ c.service ^ c.type ^ looptest::kCheckConstant ^
                       c.check_flip) & 0xFFFF;
    std::string bad;
    for (int v : {c.session >> 8, c.session & 0xFF, c.service, c.type, check >> 8, check & 0xFF,
                  c.length >> 8, c.length & 0xFF})
      bad += static_cast<char>(v);
    bad += std::string(static_cast<size_t>(c.length), 'p');
    if (c.sent >= 0) bad.resize(static_cast<size_t>(c.sent));
    const std::string out = good + bad;
    const int len = static_cast<int>(out.size());
    ASSERT_EQ(len, UDT::send(tunnel.far, out.data(), len, 0));
    if (c.close) {
      // Closed once the bytes are out, as UDT does for a socket that does not block.
      UDT::close(tunnel.far);
      tunnel.far = -1;
    }

    LibPunch::RelayRingBuffer& ring = tunnel.relay->GetRingBuffer();
    std::vector<std::string> popped;
    int rc = 0;
    auto start = looptest::Clock::now();
    while (rc >= 0 && !looptest::Expired(start)) {
      rc = ring.Read(tunnel.ours);
      LibPunch::udp_relay_header_t h;
      while (const char* p = ring.Pop(h)) popped.emplace_back(p, h.payloadLength);
      if (rc == 0) {
        std::set<UDTSOCKET> r;
        UDT::epoll_wait(tunnel.eid, &r, nullptr, 50);
      }
    }
    EXPECT_EQ(-1, rc);  // the stream reads as broken, within the bound
    EXPECT_EQ(std::vector<std::string>{"first"}, popped);
  }
}

// ---- queues

TEST(BinaryBufferTest, OffsetDropsTheSentBytes) {
  struct Case {
    const char* data;
    int n;
    const char* rest;
  };
  const Case cases[] = {{"abcdef", 0, "abcdef"}, {"abcdef", 2, "cdef"}, {"abcdef", 6, ""},
                        {"abcdef", 7, "abcdef"}, {"abcdef", -1, "abcdef"}, {"", 0, ""},
                        {"", 1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " by " + std::to_string(c.n));
    BinaryBuffer b(c.data, static_cast<int>(strlen(c.data)), 9);
    b.Offset(c.n);
    EXPECT_EQ(std::string(c.rest), std::string(b.GetBytes(), static_cast<size_t>(b.GetLength())));
    EXPECT_EQ(9, b.GetSessionId());
  }
  BinaryBuffer none(nullptr, 5);
  EXPECT_EQ(0, none.GetLength());
  EXPECT_EQ(BinaryBuffer::NO_SESSION, none.GetSessionId());
  none.Offset(1);
  EXPECT_EQ(0, none.GetLength());
  BinaryBuffer negative("abc", -3);
  EXPECT_EQ(0, negative.GetLength());
  // A copy: the caller's bytes may change.
  char src[] = "xyz";
  BinaryBuffer copy(src, 3);
  src[0] = 'q';
  EXPECT_EQ('x', copy.GetBytes()[0]);
}

// A reader that stops reading makes sends partial: the rest stays at the head and goes
// next, before the buffer behind it.
TEST_F(RelayClientTest, PartialSendKeepsTheRestAtTheHead) {
  int small = 4096;
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in to;
  LibPunch::Socket::initial_sockaddr(&to, AF_INET, looptest::ListenerPort(t->listener),
                                     "127.0.0.1");
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  t->clients.push_back(client);
  ASSERT_TRUE(looptest::WaitFd(t->listener, POLLIN));
  int accepted = ::accept(t->listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  LibPunch::Socket::set_blocking(accepted, false);
  auto* peer = new TcpPeerClient(accepted, t->eid, 1, 0);
  ASSERT_TRUE(t->agent->InsertTcpPeerClient(t->relay, peer));

  std::string first(1 << 20, '\0');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 31 + i / 251);
  const std::string second = "and then this";
  peer->BufferEnqueue(new BinaryBuffer(first.data(), static_cast<int>(first.size())));
  peer->BufferEnqueue(new BinaryBuffer(second.data(), static_cast<int>(second.size())));

  // Send as the loop does while the reader reads nothing, until a send would block.
  int sent = 0;
  for (;;) {
    BinaryBuffer* b = peer->GetBuffer();
    int n = LibPunch::Socket::my_send(accepted, b->GetBytes(), b->GetLength(), 0);
    if (n < 0) {
      ASSERT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
      break;
    }
    ASSERT_LT(n, b->GetLength());  // a megabyte never fits at once
    b->Offset(n);
    sent += n;
  }
  ASSERT_GT(sent, 0);
  ASSERT_EQ(2u, peer->BufferQueueSize());
  const int left = peer->GetBuffer()->GetLength();
  EXPECT_EQ(static_cast<int>(first.size()) - sent, left);
  EXPECT_EQ(0, memcmp(peer->GetBuffer()->GetBytes(), first.data() + sent,
                      static_cast<size_t>(left)));

  // Reader and sender take turns until the queue is empty; the bytes arrive in order.
  std::string got;
  while (!peer->BufferQueueEmpty()) {
    char buf[65536];
    ssize_t r = ::recv(client, buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
    BinaryBuffer* b = peer->GetBuffer();
    int n = LibPunch::Socket::my_send(accepted, b->GetBytes(), b->GetLength(), 0);
    if (n == b->GetLength())
      peer->BufferDequeue();
    else if (n > 0)
      b->Offset(n);
    else
      ASSERT_TRUE(looptest::WaitFd(client, POLLIN));
  }
  while (got.size() < first.size() + second.size() && looptest::WaitFd(client, POLLIN)) {
    char buf[65536];
    ssize_t r = ::recv(client, buf, sizeof(buf), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  EXPECT_TRUE(got == first + second);
}

struct Counted {
  explicit Counted(int* deaths) : deaths(deaths) {}
  ~Counted() { ++*deaths; }
  int* deaths;
};

TEST(ClientMapTest, HoldsAndDeletesItsClients) {
  int deaths = 0;
  {
    ClientMap<Counted> map;
    auto* a = new Counted(&deaths);
    auto* b = new Counted(&deaths);
    EXPECT_TRUE(map.Insert(5, a));
    EXPECT_TRUE(map.Insert(5, a));  // the one already held: kept
    EXPECT_EQ(0, deaths);
    EXPECT_TRUE(map.Insert(5, b));  // a second under one socket deletes the first
    EXPECT_EQ(1, deaths);
    EXPECT_EQ(b, map.Get(5));
    EXPECT_FALSE(map.Insert(6, nullptr));
    EXPECT_EQ(nullptr, map.Get(6));
    EXPECT_EQ(1u, map.GetMap().size());

    EXPECT_TRUE(map.Remove(5));
    EXPECT_EQ(2, deaths);
    EXPECT_FALSE(map.Remove(5));
    EXPECT_EQ(2, deaths);

    map.Insert(1, new Counted(&deaths));
    map.Insert(2, new Counted(&deaths));
    map.RemoveAll();
    EXPECT_EQ(4, deaths);
    EXPECT_TRUE(map.GetMap().empty());
    map.Insert(3, new Counted(&deaths));
  }
  EXPECT_EQ(5, deaths);  // the map's end deletes what it still held
}

TEST(TcpPeerClientTest, StatusAndItsCheck) {
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  ASSERT_EQ(0, UDT::startup());
  int eid = UDT::epoll_create();
  int fd = LibPunch::Socket::create_tcp_socket();
  ASSERT_GE(fd, 0);
  {
    TcpPeerClient peer(fd, eid, 4, 2);
    EXPECT_EQ(1, peer.GetStatus());
    EXPECT_EQ(0, peer.GetEvent());
    EXPECT_TRUE(peer.BufferQueueEmpty());
    EXPECT_EQ(nullptr, peer.GetBuffer());
    peer.BufferDequeue();  // on an empty queue: nothing
    peer.BufferEnqueue(nullptr);
    EXPECT_TRUE(peer.BufferQueueEmpty());
    EXPECT_TRUE(peer.CheckStatus(1));
    EXPECT_FALSE(peer.CheckStatus(2));
    EXPECT_TRUE(peer.CheckStatus(RELAY_TEARDOWN));
    EXPECT_TRUE(peer.CheckStatus(LibPunch::RELAY_CLOSE));
    peer.SetStatus(2);
    EXPECT_TRUE(peer.CheckStatus(2));
    EXPECT_FALSE(peer.CheckStatus(1));
  }
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // the peer closed its socket
  UDT::epoll_release(eid);
  UDT::cleanup();
}

// ---- two tunnels side by side

// Daemons for two relay IDs run on threads of their own, each with its own agent, epoll
// set and frame state; they share the UDT library and the check constant.
TEST_F(RelayClientTest, TwoTunnelsOnTwoThreads) {
  auto run = [](Tunnel* tunnel, int rounds, std::string* error) {
    for (int r = 0; r < rounds && error->empty(); ++r) {
      int client = -1;
      TcpPeerClient* peer = tunnel->AddSession(r + 1, 1, &client);
      if (peer == nullptr) {
        *error = "no session";
        return;
      }
      for (int i = 0; i < 4; ++i) tunnel->QueueFrame(peer, RELAY_DATA, std::string(700, 'a' + i));
      if (peer->GetEvent() & RELAY_EVENT_READ) *error = "reading not paused";
      while (!tunnel->relay->BufferQueueEmpty()) {
        if (tunnel->SendOne() == -2) {
          std::set<UDTSOCKET> w;
          UDT::epoll_wait(tunnel->eid, nullptr, &w, 100);
        }
      }
      if (!(peer->GetEvent() & RELAY_EVENT_READ)) *error = "reading not resumed";
      std::string got = looptest::RecvUdt(tunnel->far, 4 * 708);
      if (got.size() != 4 * 708 || ReadHeader(got, 708 * 3).session != r + 1)
        *error = "frames lost";
      if (!tunnel->agent->RemoveTcpPeerClient(peer->GetSockFd())) *error = "not removed";
      while (!tunnel->relay->BufferQueueEmpty()) tunnel->SendOne();
      got = looptest::RecvUdt(tunnel->far, 8);
      if (got.size() != 8 || ReadHeader(got).type != RELAY_TEARDOWN) *error = "no teardown";
    }
  };
  Tunnel second;
  ASSERT_TRUE(second.Open());
  std::string e1, e2;
  std::thread a(run, t.get(), 20, &e1);
  std::thread b(run, &second, 20, &e2);
  a.join();
  b.join();
  EXPECT_EQ("", e1);
  EXPECT_EQ("", e2);
}

}  // namespace
