/*
 * Runs IPCListener and IPCSender against each other over loopback sockets and checks return
 * values, delivered messages and log text. A listener takes its port with prepare(), waits in
 * isReady(), and accept() yields a socket that a Channel adopts before receive() or a PStream
 * reads from it. Sending with a reply blocks, so Exchange() puts the sender on a second thread and
 * serves the connection on the test's own. Tests that need a port held, or a peer that misbehaves,
 * use plain sockets from BindLoopback() instead. The log is shared by all listeners of one test,
 * so some checks count from a mark and others over the whole text.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/test_support.h"
#include "channel.h"
#include "ipc.h"
#include "loopback.h"
#include "pobject.h"
#include "stream.h"

namespace {

const char kToken[] = "00112233445566778899aabbccddeeff";

class Ipc : public testsupport::TempDrive {};

using testsupport::BindLoopback;
using testsupport::Count;
using testsupport::PortOf;

TEST_F(Ipc, PortSearchSkipsTakenPorts) {
  // Find P with P and P+1 taken by us and P+2 free.
  // Ports handed out by the system cluster where other tests are busy, so the base is
  // drawn at random from a wide range instead.
  std::mt19937 pick(std::random_device{}());
  // With a base of at most 60000 the highest port tried here is 60002, so the search cannot run
  // into the upper end of the port range.
  std::uniform_int_distribution<int> base(20000, 60000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int p = base(pick);
    int first = BindLoopback(p);
    if (first < 0) continue;
    int second = BindLoopback(p + 1);
    int probe = second >= 0 ? BindLoopback(p + 2) : -1;
    // A negative probe means that P+1 or P+2 was taken; in the first case second is itself
    // negative and there is nothing to close.
    if (probe < 0) {
      ::close(first);
      if (second >= 0) ::close(second);
      continue;
    }
    ::close(probe);
    IPCListener l;
    // An earlier attempt may have logged its own failed binds before it was abandoned, so only the
    // text from here on is counted.
    const size_t mark = Log().size();
    int got = l.prepare(p);
    ::close(first);
    ::close(second);
    // P+2 was released just before prepare(), which leaves a moment for another process to bind
    // it. A result of -1 is not greater than P+2, so it goes on to the check below and fails the
    // test.
    if (got > p + 2) continue;  // someone took P+2 meanwhile
    EXPECT_EQ(got, p + 2);
    const std::string log = Log().substr(mark);
    // One line for P and one for P+1; the bind of P+2 succeeds.
    EXPECT_EQ(Count(log, "failed, try next one"), 2u) << log;
    EXPECT_NE(log.find("Bind port " + std::to_string(p) + " failed, try next one"),
              std::string::npos);
    EXPECT_NE(log.find("Bind port " + std::to_string(p + 2) + " success"), std::string::npos);
    EXPECT_NE(log.find("listening on port " + std::to_string(p + 2)), std::string::npos);
    const size_t busy = log.find("bind: Error Code: 10048");  // a probe, not an error
    // Both searches run backwards from the match: an [INFO] found after the nearest preceding
    // newline stands on the same line as the bind error.
    EXPECT_TRUE(busy != std::string::npos && log.rfind("[INFO]", busy) > log.rfind('\n', busy)) << log;
    return;
  }
  FAIL() << "no three adjacent ports could be arranged";
}

TEST_F(Ipc, PortSearchStopsAtTheTopPort) {
  int taken = BindLoopback(65535);  // if someone else holds it, it is taken all the same
  IPCListener l;
  // With 65535 taken, the search steps to 65536, logs the try and gives up with -1.
  EXPECT_EQ(l.prepare(65535), -1);
  if (taken >= 0) ::close(taken);
  std::string log = Log();
  EXPECT_NE(log.find("Try to bind port: 65536"), std::string::npos);
  EXPECT_NE(log.find("Port number exceeds 65536"), std::string::npos);
  EXPECT_NE(log.find("find available port failed."), std::string::npos);
  EXPECT_FALSE(l.isReady());

  IPCListener top;
  EXPECT_EQ(top.prepare(65536), -1);
  log = Log();
  // The log still holds the first listener's try, so the second one brings the count to 2.
  EXPECT_EQ(Count(log, "Try to bind port: 65536"), 2u);
  // The number is rejected before a bind is attempted, hence no line on its outcome.
  EXPECT_EQ(log.find("Bind port 65536"), std::string::npos);
}

TEST_F(Ipc, PortZeroReportsTheChosenPort) {
  IPCListener l;
  int p = l.prepare(0);
  EXPECT_GT(p, 0);
  IPCSender s;
  // No accept() is needed: the kernel completes the connection for a listening socket.
  EXPECT_EQ(s.connect(p), 0);
}

TEST_F(Ipc, ReadinessAndAccept) {
  IPCListener closed;
  EXPECT_FALSE(closed.isReady());
  EXPECT_EQ(closed.accept(), -1);

  IPCListener l;
  timeval none{0, 0};
  l.setTimeout(none);
  int port = l.prepare(0);
  ASSERT_GT(port, 0);
  EXPECT_FALSE(l.isReady());  // nobody calls: false after the (zero) time-out

  IPCSender s;
  ASSERT_EQ(s.connect(port), 0);
  timeval wait{5, 0};
  l.setTimeout(wait);
  EXPECT_TRUE(l.isReady());
  int conn = l.accept();
  EXPECT_GE(conn, 0);
  EXPECT_EQ(IPCListener::CloseSocket(conn), 0);
  EXPECT_EQ(IPCListener::CloseSocket(-1), -1);
  l.close();
  // The 5 s time-out is still set, but a closed listener has nothing to wait on and reports false.
  EXPECT_FALSE(l.isReady());
}

TEST_F(Ipc, SingleSocketAndDomainForms) {
  IPCListener l;
  EXPECT_EQ(l.OpenSocket(0), -1);
  EXPECT_EQ(l.OpenSocket(-4), -1);
  int probe = BindLoopback(0);
  int port = PortOf(probe);
  ::close(probe);
  socket_type s = l.OpenSocket(port);
  // The port was free a moment ago, but another process may have bound it since; the checks that
  // need it are then passed over.
  if (s >= 0) {
    EXPECT_NE(Log().find("[DEBUG] ipc("), std::string::npos);
    EXPECT_EQ(l.OpenSocket(port), -1);  // taken now
    IPCListener::CloseSocket(s);
  }
  EXPECT_EQ(l.prepare(std::string("/tmp/socket")), -1);
  EXPECT_EQ(l.OpenDomainSocket("/tmp/socket"), -1);
  EXPECT_EQ(l.CloseDomainSocket(3), -1);
  // No local-domain socket here: the sender says it connected nothing, and cannot send.
  IPCSender sender;
  EXPECT_EQ(sender.connect(std::string("/tmp/socket")), -1);
  PObject m;
  m["action"] = "x";
  EXPECT_EQ(sender.send(m), -1);
}

// One exchange: the sender's thread sends `request` (and reads a reply); this thread serves
// the connection with `serve`.
template <typename Serve>
int Exchange(IPCListener& l, int port, const std::string& sender_token, const PObject& request,
             bool need_response, PObject& response, Serve serve) {
  // Starts at a value that is neither the 0 nor the -1 the tests expect; -100 marks a failed
  // connect. The client thread writes result and response, so both may be read only after the
  // join.
  int result = 1;
  std::thread client([&] {
    IPCSender s;
    s.setToken(sender_token);
    if (s.connect(port) != 0) {
      result = -100;
      return;
    }
    result = s.send(request, need_response, response);
  });
  timeval wait{10, 0};
  l.setTimeout(wait);
  if (l.isReady()) {
    int sock = l.accept();
    if (sock >= 0) serve(sock);
  }
  client.join();
  return result;
}

// The daemon's side of a connection: adopt the socket, read and check one request, answer.
struct Served {
  // Stays 1 if no connection was served, which fails a check for 0 as well as one for -1.
  int received = 1;
  PObject request;
};

TEST_F(Ipc, RequestAndReplyWithTheToken) {
  IPCListener l;
  l.setToken(kToken);
  int port = l.prepare(0);
  ASSERT_GT(port, 0);
  PObject request;
  request["action"] = "get_status";
  request["session_id"] = 7;
  PObject response;
  Served served;
  int r = Exchange(l, port, kToken, request, true, response, [&](int sock) {
    Channel c(81920);
    ASSERT_EQ(c.Open(sock, true), 0);
    served.received = l.receive(c, served.request);
    PObject reply;
    reply["ack"] = "ok";
    reply["echo"] = served.request["action"].asString();
    PStream out;
    EXPECT_EQ(out.Send(c, reply), 0);
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(served.received, 0);
  // The whole text is compared, so a token left in the request by receive() would show up as a
  // third member.
  EXPECT_STREQ(served.request.toString().c_str_utf8(),
               "{\"action\": \"get_status\", \"session_id\": 7}");  // token removed
  EXPECT_STREQ(response.toString().c_str_utf8(), "{\"ack\": \"ok\", \"echo\": \"get_status\"}");
  EXPECT_EQ(Log().find(kToken), std::string::npos);
}

TEST_F(Ipc, MessagesWithoutTheRightTokenAreRefusedUnanswered) {
  struct Case {
    const char* name;
    std::string listener_token;
    std::string sender_token;
    const char* log_line;
  };
  // "0011" is the beginning of kToken, so a comparison that stopped at the end of the shorter text
  // would wrongly accept it.
  const Case cases[] = {
      {"wrong token", kToken, "ffeeddccbbaa99887766554433221100", "without the right ipc_token"},
      {"no token", kToken, "", "without the right ipc_token"},
      {"shorter token", kToken, "0011", "without the right ipc_token"},
      {"listener without a token", "", kToken, "no ipc_token configured"},
  };
  for (const Case& c : cases) {
    IPCListener l;
    l.setToken(c.listener_token);
    int port = l.prepare(0);
    ASSERT_GT(port, 0);
    PObject request;
    request["action"] = "stop";
    PObject response;
    Served served;
    int r = Exchange(l, port, c.sender_token, request, true, response, [&](int sock) {
      Channel ch(81920);
      ASSERT_EQ(ch.Open(sock, true), 0);
      served.received = l.receive(ch, served.request);
      // receive() closes the channel itself on refusal; that ends the sender's wait for a reply,
      // and its send returns -1.
      EXPECT_TRUE(ch.IsClosed()) << c.name;
    });
    EXPECT_EQ(served.received, -1) << c.name;
    EXPECT_TRUE(served.request.isNull()) << c.name;
    EXPECT_EQ(r, -1) << c.name << ": the sender gets no reply";
    const std::string log = Log();
    EXPECT_NE(log.find(c.log_line), std::string::npos) << c.name;
    EXPECT_EQ(log.find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(log.find("ffeeddccbbaa"), std::string::npos) << c.name;
  }
  PObject forged;
  forged["ipc_token"] = 12345;
  // The number 12345 does not match the text "12345": the member has to be a string.
  EXPECT_FALSE(IPCListener::TokenMatches(forged, "12345"));
  forged["ipc_token"] = "12345";
  EXPECT_TRUE(IPCListener::TokenMatches(forged, "12345"));
  // An empty expected token does not match, which is how a listener without one refuses callers.
  EXPECT_FALSE(IPCListener::TokenMatches(forged, ""));
}

TEST_F(Ipc, PeerClosingWithoutReplyFailsTheSender) {
  IPCListener l;
  l.setToken(kToken);
  int port = l.prepare(0);
  ASSERT_GT(port, 0);
  PObject request;
  request["action"] = "link";
  PObject response;
  int r = Exchange(l, port, kToken, request, true, response, [&](int sock) {
    Channel c(81920);
    ASSERT_EQ(c.Open(sock, true), 0);
    PObject got;
    // The request itself is accepted, so the sender's failure can come only from the missing
    // reply.
    EXPECT_EQ(l.receive(c, got), 0);
    c.Close();  // no reply
  });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(response.isNull());
}

TEST_F(Ipc, OneMessageIsExactlyOneStreamValue) {
  IPCListener l;
  int port = l.prepare(0);
  ASSERT_GT(port, 0);
  PObject notice;
  notice["notify"] = "syncing_file";
  notice["path"] = "/a/b";
  notice["list"].asArray().push_back(PObject("x"));
  PObject unused;
  PObject got;
  int after = 1;
  int r = Exchange(l, port, kToken, notice, false, unused, [&](int sock) {
    Channel c(81920);
    ASSERT_EQ(c.Open(sock, true), 0);
    PStream in;
    // Read with a bare PStream rather than receive(), so no token is checked or removed and the
    // message is seen as it was sent.
    ASSERT_EQ(in.Recv(c, got), 0);
    uint8_t more = 0;
    after = c.ReadByte(&more);  // the sender closed after its one value
  });
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(got["notify"].asString().c_str_utf8(), "syncing_file");
  EXPECT_STREQ(got["ipc_token"].asString().c_str_utf8(), kToken);
  // notify, path and list, plus the ipc_token that the sender added.
  EXPECT_EQ(got.asMap().size(), 4u);
  EXPECT_EQ(after, -2);
}

TEST_F(Ipc, SenderFailures) {
  int probe = BindLoopback(0);  // bound but not listening: connections are refused
  ASSERT_GE(probe, 0);
  IPCSender s;
  EXPECT_EQ(s.connect(PortOf(probe)), -1);
  ::close(probe);
  PObject m;
  m["action"] = "x";
  EXPECT_EQ(s.send(m), -1);  // never connected
  PObject response;
  EXPECT_EQ(s.recv(response), -1);
  EXPECT_EQ(s.assign(-1), -1);
}

// Whoever answers on a port the sender trusts: a reply beyond the request limits, or one that
// never ends, fails the call in bounded time and memory.
TEST_F(Ipc, RepliesAreReadWithinTheLimitsAndADeadline) {
  PObject huge;
  // 40 values of 60000 bytes make 2400000 bytes, well over the 1048576 allowed.
  for (int i = 0; i < 40; ++i) huge["k" + std::to_string(i)] = std::string(60000, 'v');
  struct Case {
    const char* name;
    bool reply;       // false: the peer reads the request and then sends nothing
    PObject answer;
  } cases[] = {{"more than 1 MiB", true, huge}, {"nothing", false, PObject()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int listening = BindLoopback(0);
    ASSERT_GE(listening, 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    std::thread peer([&] {
      int s = ::accept(listening, nullptr, nullptr);
      Channel ch(81920);
      ASSERT_EQ(ch.Open(s, true), 0);
      PStream stream;
      PObject request;
      ASSERT_EQ(stream.Recv(ch, request), 0);
      // The result is left unchecked because the sender may stop reading before the large answer
      // is through.
      if (c.reply) stream.Send(ch, c.answer);
      // Held open until the sender gives up.
      uint8_t b;
      // If the peer closed at once, the silent case would end by the closed connection and not by
      // the deadline.
      ch.ReadByte(&b);
    });
    IPCSender sender;
    sender.setToken(kToken);
    sender.setReplyDeadlineMs(300);
    ASSERT_EQ(sender.connect(PortOf(listening)), 0);
    PObject request, reply;
    request["action"] = "GetStatus";
    const int64_t start = testsupport::NowMs();
    EXPECT_EQ(sender.send(request, true, reply), -1);
    // Far above the 300 ms deadline to allow for a busy machine, yet low enough to show that the
    // wait is bounded.
    EXPECT_LT(testsupport::NowMs() - start, 5000);
    EXPECT_TRUE(reply.isNull());
    // Has to come before the join: the peer is blocked in ReadByte() until this side closes.
    sender.close();
    peer.join();
    ::close(listening);
  }
}

}  // namespace
