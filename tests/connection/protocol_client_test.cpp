// The protocol client against the NAS simulator: how a channel is opened, secured,
// introduced and reused, how "connect" refuses, and how failures and aborts come back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bio/bufferedio.h"
#include "cert_fingerprint.h"
#include "connection.h"
#include "nas_sim.h"
#include "pobject.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "protocol-client.h"
#include "stream.h"
#include "test_support.h"

namespace {

// Granted to the simulator in SetUp and carried by both Info and LinkRequest. The leak checks
// search the log for this text and the clear wire bytes for its hex form, so it has to be a string
// that would not turn up by chance.
const char kSession[] = "sess-secret-7f3a";
// Info gives the client this build and ConnectRefusals resets the simulator to it before each
// case. The expected log text there spells out 3400, so the two change together.
const int kBuild = 3400;
// The request every test sends; the simulator answers it with a "link".
const uint8_t kCmd = SCMD_SHARE_LINK;

// Two digits per byte, high half first: 's' is 0x73 and becomes "73". The loop variable is
// unsigned so that a byte of 0x80 or more cannot give a negative index. The result is searched for
// in "body_hex" case-sensitively, hence the fixed lower-case digits.
std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using testcert::Fingerprint;

// The session is in the body on purpose: it gives the log check something that could leak with the
// request itself, not just with "connect".
PObject LinkRequest() {
  PObject req;
  InitRequest(req, "get_link");
  req["session"] = kSession;
  req["path"] = "/docs/a.txt";
  return req;
}

class ProtocolClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may take a started
  // simulator that knows kSession for granted. The simulator has to be started before its model is
  // filled.
  void SetUp() override {
    ASSERT_TRUE(drive.log_ok());
    ASSERT_TRUE(sim.Start()) << sim.error();
    Json::Value sessions(Json::arrayValue);
    sessions.append(kSession);
    ASSERT_TRUE(sim.Model(NasSim::Obj({{"sessions", sessions}})));
    // Set on the class, not on a channel, so it has to be in place before a test opens its first
    // TLS channel.
    Channel::SetVerifyCAPath(ustring(sim.ca_file().c_str()));
  }

  // Each test is a connection of its own, so certificates pinned by one stay with it.
  ConnectionInfo Info(bool ssl) {
    // Static, so the count runs on across the tests of one process. A copy of a ConnectionInfo
    // keeps its id, which is how the pinning test makes a second connection that shares the first
    // one's pin.
    static std::atomic<uint64_t> next_id{1000};
    ConnectionInfo info;
    info.conn_id = next_id++;
    info.server_ip = ustring("127.0.0.1");
    info.server_port = sim.port();
    info.server_name = ustring("nas.test");
    info.session = ustring(kSession);
    info.use_ssl = ssl;
    info.version_info.build_number = kBuild;
    return info;
  }

  // The default of -1 asks for the requests of whatever command, in the order they came in.
  Json::Value Requests(int cmd = -1) { return sim.Requests(cmd); }
  size_t Count(int cmd) { return Requests(cmd).size(); }
  // The log written since the test began.
  std::string Log() { return drive.Log(); }

  // Members are destroyed in reverse order, so the stream, the simulator and the clock are gone
  // before the drive closes the log and removes its folder.
  TestDrive drive;
  // Time stands still at 1700000000 until a test calls Advance, which is why deadlines can be
  // compared exactly.
  FakeClock clock;
  NasSim sim;
  PStream stream;
};

// ---------------------------------------------------------------- opening a channel

TEST_F(ProtocolClientTest, FirstRequestOpensSecuresAndIntroducesTheChannel) {
  struct Case {
    const char* name;
    bool ssl;
    // The commands the simulator must have seen, in this order and with nothing between them.
    std::vector<int> cmds;
  } cases[] = {
      {"plain", false, {SCMD_REQUEST_CONNECT, kCmd}},
      {"ssl", true, {SCMD_REQUEST_SSL_2, SCMD_REQUEST_CONNECT, kCmd}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Empties the simulator's record, so the counts below cover this case alone.
    sim.Requests(-1, true);
    // Without "persist" a script serves a single request; tests that need it for several set that
    // member.
    ASSERT_TRUE(sim.Script(kCmd, NasSim::Obj({{"alive", 45}})));
    Connection conn(Info(k.ssl), nullptr, nullptr);
    ProtocolClient client(&stream, conn);
    PObject rsp;
    ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
    EXPECT_TRUE(rsp.hasMember("link"));

    Json::Value reqs = Requests();
    ASSERT_EQ(k.cmds.size(), reqs.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(k.cmds[i], reqs[static_cast<int>(i)]["cmd"].asInt()) << i;
      // Compared with the first request, so a client that secured one channel and sent the session
      // on another would fail.
      EXPECT_EQ(reqs[0]["conn"], reqs[static_cast<int>(i)]["conn"]) << "one channel";
    }
    const Json::Value connect = Requests(SCMD_REQUEST_CONNECT)[0];
    EXPECT_EQ("connect", connect["object"]["action"].asString());
    EXPECT_EQ(kSession, connect["object"]["session"].asString());
    EXPECT_FALSE(connect["object"].isMember("do_ssl")) << "the session never asks for TLS";
    EXPECT_EQ(k.ssl, connect["tls"].asBool());
    EXPECT_EQ(k.ssl, Requests(kCmd)[0]["tls"].asBool());
    if (k.ssl) {
      const Json::Value secure = Requests(SCMD_REQUEST_SSL_2)[0];
      EXPECT_EQ("encrypt_channel", secure["variant"].asString());
      EXPECT_FALSE(secure["tls"].asBool());
      // Work on a copy and strike out the two envelope members; whatever is left over would be
      // something told to the server before encryption.
      Json::Value members = secure["object"];
      members.removeMember("action");
      members.removeMember("agent");
      EXPECT_TRUE(members.empty()) << "the envelope only: " << secure["object"];
      // Nothing that crossed the wire in clear carries the session.
      for (const Json::Value& r : Requests()) {
        if (r["tls"].asBool()) continue;
        // The raw body is searched as well as the decoded object, so the session is found wherever
        // in the message it might sit.
        EXPECT_EQ(std::string::npos, r["body_hex"].asString().find(Hex(kSession))) << r;
        EXPECT_FALSE(r["object"].isMember("session")) << r;
      }
      EXPECT_EQ(1, sim.Status()["tls_handshakes"].asInt());
    }

    // The slot's deadline is now plus the request reply's "alive".
    Connection::ChannelStat slot = conn.pop();
    // pop takes the slot out of the connection, so it is pushed back before isConnected2 is asked.
    // The clock has not moved since the request, so the deadline is exactly 1700000045.
    EXPECT_EQ(FakeClock::Read() + 45, slot.expire);
    conn.push(slot);
    EXPECT_TRUE(conn.isConnected2());
  }
  // Read once after the loop, so the search covers the plain and the TLS exchange together.
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Send Request: ")) << "the exchange is traced";
  EXPECT_EQ(std::string::npos, log.find(kSession)) << "the session never reaches the log";
}

TEST_F(ProtocolClientTest, ReusesTheChannelWithinItsDeadlineAndReopensAfter) {
  ASSERT_TRUE(sim.Script(kCmd, NasSim::Obj({{"alive", 45}, {"persist", true}})));
  Connection conn(Info(true), nullptr, nullptr);
  ProtocolClient client(&stream, conn);
  PObject rsp;
  ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
  // The first reply set the deadline to 1700000045 and the clock now reads just that: the last
  // second still counts as open. The second reply, thanks to "persist", moves the deadline on to
  // 1700000090.
  FakeClock::Advance(45);
  ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
  EXPECT_EQ(1u, Count(SCMD_REQUEST_CONNECT)) << "reused without a new connect";
  EXPECT_EQ(1u, Count(SCMD_REQUEST_SSL_2));

  // Now 1700000091, one second past the renewed deadline.
  FakeClock::Advance(46);
  ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
  Json::Value connects = Requests(SCMD_REQUEST_CONNECT);
  ASSERT_EQ(2u, connects.size()) << "past the deadline the channel is opened again";
  EXPECT_NE(connects[0]["conn"], connects[1]["conn"]);
  Json::Value links = Requests(kCmd);
  ASSERT_EQ(3u, links.size());
  EXPECT_EQ(links[0]["conn"], links[1]["conn"]);
  // The third request travels on the channel of the second "connect", not on the one that ran out.
  EXPECT_EQ(connects[1]["conn"], links[2]["conn"]);
}

TEST_F(ProtocolClientTest, ReplyWithoutKeepAliveTimeClosesTheChannel) {
  // A null value makes the simulator leave "alive" out of the reply, as in the "alive missing"
  // case of ConnectRefusals.
  ASSERT_TRUE(sim.Script(kCmd, NasSim::Obj({{"alive", Json::Value()}})));
  Connection conn(Info(false), nullptr, nullptr);
  ProtocolClient client(&stream, conn);
  PObject rsp;
  ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90)) << "still a success";
  EXPECT_FALSE(conn.isConnected2());
  ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
  EXPECT_EQ(2u, Count(SCMD_REQUEST_CONNECT));
}

TEST_F(ProtocolClientTest, ConnectRefusals) {
  struct Case {
    const char* name;
    // A null value in this member or the next means the case leaves that side of the simulator as
    // it is.
    Json::Value settings;  // server settings for the case
    Json::Value connect;   // behaviour of every "connect"
    std::string session;
    int expected;
    const char* logged;
  } cases[] = {
      {"server build changed", NasSim::Obj({{"build", 3500}}), Json::Value(), kSession,
       ERR_BUILD_NUM_CHANGED, "Worker: detect server build number changed from 3400 to 3500"},
      {"alive 0", Json::Value(), NasSim::Obj({{"alive", 0}}), kSession, ERR_IO,
       "Connection refused by server."},
      {"alive missing", Json::Value(), NasSim::Obj({{"alive", Json::Value()}}), kSession, ERR_IO,
       "Connection refused by server."},
      {"session refused", Json::Value(), Json::Value(), "not-a-granted-session", ERR_AUTH,
       "Fail to request channel. (reason: "},
      {"server error code", Json::Value(), NasSim::Obj({{"error", 10}}), kSession, ERR_VERSION,
       "Fail to request channel. (reason: "},
  };
  for (const Case& k : cases) {
    for (bool ssl : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (ssl ? " (ssl)" : " (plain)"));
      sim.Requests(-1, true);
      // Persistent scripts and server settings outlive a case, so both are put back first;
      // otherwise build 3500 or a refusing "connect" would decide the cases after it.
      ASSERT_TRUE(sim.ClearScripts());
      ASSERT_TRUE(sim.Set(NasSim::Obj({{"build", kBuild}})));
      if (!k.settings.isNull()) {
        ASSERT_TRUE(sim.Set(k.settings));
      }
      if (!k.connect.isNull()) {
        // Copied because the case is const. "persist" is needed since both requests below open a
        // channel and each has to meet the same refusal.
        Json::Value b = k.connect;
        b["persist"] = true;
        ASSERT_TRUE(sim.Script(SCMD_REQUEST_CONNECT, b));
      }
      ConnectionInfo info = Info(ssl);
      info.session = ustring(k.session.c_str());
      Connection conn(info, nullptr, nullptr);
      ProtocolClient client(&stream, conn);
      PObject rsp;
      EXPECT_EQ(k.expected, client.Request(kCmd, LinkRequest(), rsp, 90));
      // A refusal must not leave a half-open slot that the second request would take for a usable
      // one; the two connects counted below show that it tried afresh.
      EXPECT_EQ(k.expected, client.Request(kCmd, LinkRequest(), rsp, 90))
          << "every new channel is refused again";
      EXPECT_EQ(2u, Count(SCMD_REQUEST_CONNECT));
      EXPECT_EQ(0u, Count(kCmd)) << "no request on a refused channel";
      EXPECT_FALSE(conn.isConnected2()) << "the slot stays closed";
      EXPECT_NE(std::string::npos, Log().find(k.logged));
      EXPECT_NE(std::string::npos, Log().find("Fail to establish communication channel."));
    }
  }
}

// ---------------------------------------------------------------- certificates

TEST_F(ProtocolClientTest, CertificateChecks) {
  const std::string main_fp = Fingerprint(sim.cert_file());
  const std::string foreign_fp = Fingerprint(sim.foreign_cert_file());
  // Guards the table: with an empty or shared fingerprint the "matches" and "differs" rows would
  // prove nothing.
  ASSERT_EQ(64u, main_fp.size());
  ASSERT_NE(main_fp, foreign_fp);
  struct Case {
    const char* name;
    bool allow_untrust;
    std::string fingerprint;
    const char* served;
    int expected;
  } cases[] = {
      {"verified chain", false, "", "main", 0},
      {"chain fails verification", false, "", "foreign", ERR_SSL_VERIFY_FAIL},
      {"stored fingerprint matches", true, foreign_fp, "foreign", 0},
      {"stored fingerprint in upper case", true, "", "foreign", 0},
      {"stored fingerprint differs", true, main_fp, "foreign", ERR_SSL_VERIFY_FAIL},
  };
  std::string upper = foreign_fp;
  // toupper is undefined for negative values, hence the cast to unsigned char before the call.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // Filled in by position, because the upper-case text is computed after the table. A row added
  // above this one has to move the index too.
  cases[3].fingerprint = upper;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim.Requests(-1, true);
    ASSERT_TRUE(sim.Set(NasSim::Obj({{"tls_cert", k.served}})));
    ConnectionInfo info = Info(true);
    info.ssl_allow_untrust = k.allow_untrust;
    info.ssl_cert_fingerprint = k.fingerprint;
    Connection conn(info, nullptr, nullptr);
    ProtocolClient client(&stream, conn);
    PObject rsp;
    EXPECT_EQ(k.expected, client.Request(kCmd, LinkRequest(), rsp, 90));
    // "connect" is the first message with the session in it, so a count of 0 shows that the
    // handshake ended the attempt before the session was sent.
    EXPECT_EQ(k.expected == 0 ? 1u : 0u, Count(SCMD_REQUEST_CONNECT))
        << "the session goes only to an accepted certificate";
    EXPECT_EQ(k.expected == 0, conn.isConnected2());
  }
}

TEST_F(ProtocolClientTest, UntrustedCertificateIsPinnedOnFirstSight) {
  // With "alive" at 30, each Advance(31) below runs the channel out and forces a new handshake.
  // Without it the open channel would be reused and no certificate looked at.
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"tls_cert", "foreign"}, {"alive", 30}})));
  ConnectionInfo info = Info(true);
  info.ssl_allow_untrust = true;
  EXPECT_EQ("", PinnedCertificateOf(info));
  Connection conn(info, nullptr, nullptr);
  ProtocolClient client(&stream, conn);
  PObject rsp;
  ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
  // The pin is found through info, although the test never wrote a fingerprint into it.
  EXPECT_EQ(Fingerprint(sim.foreign_cert_file()), PinnedCertificateOf(info));

  // The same certificate again on a new channel: accepted.
  FakeClock::Advance(31);
  ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
  EXPECT_EQ(2u, Count(SCMD_REQUEST_CONNECT));

  // Another certificate, even one the CA signed, is a changed certificate.
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"tls_cert", "main"}})));
  FakeClock::Advance(31);
  EXPECT_EQ(ERR_SSL_VERIFY_FAIL, client.Request(kCmd, LinkRequest(), rsp, 90));
  // Still the two earlier connects: the third attempt stopped at the certificate.
  EXPECT_EQ(2u, Count(SCMD_REQUEST_CONNECT));

  // A copy of the connection made anew still knows the pin.
  Connection again(info, nullptr, nullptr);
  ProtocolClient other(&stream, again);
  EXPECT_EQ(ERR_SSL_VERIFY_FAIL, other.Request(kCmd, LinkRequest(), rsp, 90));
}

// ---------------------------------------------------------------- the exchange

TEST_F(ProtocolClientTest, KeepAlivesBeforeTheReplyAreSkipped) {
  ASSERT_TRUE(sim.Script(SCMD_REQUEST_CONNECT, NasSim::Obj({{"keepalives", 1}})));
  ASSERT_TRUE(sim.Script(kCmd, NasSim::Obj({{"keepalives", 2}})));
  Connection conn(Info(false), nullptr, nullptr);
  ProtocolClient client(&stream, conn);
  PObject rsp;
  ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
  EXPECT_TRUE(rsp.hasMember("link"));
  EXPECT_FALSE(rsp.hasMember("type")) << "nothing of the keep-alives stays in the reply";
  EXPECT_TRUE(conn.isConnected2());
  size_t n = 0;
  // Each search starts one character after the last hit, so every log line is counted once. One
  // keep-alive before the "connect" reply and two before the link reply make 3.
  for (size_t p = Log().find("Get channel keepalive message."); p != std::string::npos;
       p = Log().find("Get channel keepalive message.", p + 1)) {
    ++n;
  }
  EXPECT_EQ(3u, n);
}

TEST_F(ProtocolClientTest, AbortFlagEndsASend) {
  Connection conn(Info(false), nullptr, nullptr);
  ProtocolClient client(&stream, conn);
  PObject rsp;
  ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
  // Raised before the request begins, on a channel that is already open, so it is the send that
  // meets it and not the opening.
  int flag = 1;
  client.SetSendAbortFlag(&flag);
  EXPECT_EQ(ERR_INT, client.Request(kCmd, LinkRequest(), rsp, 90));
  // The one request counted is the good one from before the flag was raised.
  EXPECT_EQ(1u, Count(kCmd)) << "nothing of the aborted request was sent";
  EXPECT_NE(std::string::npos, Log().find("Fail to send protocol. (code: -1)"));
  EXPECT_EQ(std::string::npos, Log().find("Failed to send protocol body."));
  EXPECT_FALSE(conn.isConnected2()) << "the interrupted channel is closed";

  // The client holds the address of the flag, so lowering the variable is enough; the next request
  // opens a new channel and goes through.
  flag = 0;
  EXPECT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
}

TEST_F(ProtocolClientTest, AbortFlagEndsTheWaitForTheReply) {
  // A static setting that would carry over into later tests, so the call with -1 after the join
  // ends it.
  DedarApplication::BufferedIOBase::setWaitSliceForTest(1);
  ASSERT_TRUE(sim.Script(kCmd, NasSim::Obj({{"hang", true}})));
  Connection conn(Info(true), nullptr, nullptr);
  ProtocolClient client(&stream, conn);
  int flag = 0;
  client.SetAbortFlag(&flag);
  // WaitHangs returns once the simulator is holding a request, so the flag goes up while the
  // client is waiting for the reply and not while it sends. The store is atomic because another
  // thread reads the flag.
  std::thread aborter([&] {
    if (sim.WaitHangs(1)) __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
  });
  PObject rsp;
  // The limit of 600 is far longer than the test should take, so a timeout cannot pass for the
  // abort.
  EXPECT_EQ(ERR_INT, client.Request(kCmd, LinkRequest(), rsp, 600));
  // The thread refers to local variables of this test, so it is joined before anything can leave
  // the function.
  aborter.join();
  DedarApplication::BufferedIOBase::setWaitSliceForTest(-1);
  sim.Release();
  EXPECT_NE(std::string::npos, Log().find("Fail to send protocol. (code: -1)"));
  EXPECT_EQ(std::string::npos, Log().find("Failed to receive response."));
  EXPECT_FALSE(conn.isConnected2());
}

TEST_F(ProtocolClientTest, StreamErrorsMapToErrorCodes) {
  Connection conn(Info(false), nullptr, nullptr);
  ProtocolClient client(&stream, conn);
  // Called directly, with no request sent. Several stream codes share one result, so the caller
  // cannot tell a timeout from another I/O error.
  struct Case {
    int stream_code;
    int expected;
  } cases[] = {
      {PStream::ERR_SYS, ERR_SYS},         {PStream::ERR_IO, ERR_IO},
      {PStream::ERR_TIMEOUT, ERR_IO},      {PStream::ERR_DISKFULL, ERR_LOCAL_DISKFULL},
      {PStream::ERR_STREAM, ERR_SYS},      {PStream::ERR_INPUT, ERR_SYS},
      {PStream::ERR_FBIG, ERR_FILE_TOO_BIG},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.expected, client.ConvertStreamErrorToErrorCode(k.stream_code)) << k.stream_code;
  }
  // A raised flag word makes any failure an interruption.
  int send_flag = 1;
  client.SetSendAbortFlag(&send_flag);
  for (const Case& k : cases) {
    EXPECT_EQ(ERR_INT, client.ConvertStreamErrorToErrorCode(k.stream_code)) << k.stream_code;
  }
  int recv_flag = 1;
  // The send flag is lowered so that the receive flag alone has to turn a full disk into an
  // interruption.
  send_flag = 0;
  client.SetAbortFlag(&recv_flag);
  EXPECT_EQ(ERR_INT, client.ConvertStreamErrorToErrorCode(PStream::ERR_DISKFULL));
}

TEST_F(ProtocolClientTest, BrokenExchangeClosesTheChannel) {
  struct Case {
    const char* name;
    Json::Value behaviour;
  } cases[] = {
      {"connection dropped", NasSim::Obj({{"drop", true}})},
      {"reply cut short", NasSim::Obj({{"truncate", 5}})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim.Requests(-1, true);
    // Serves the first request only; the second one then meets a healthy server and shows that a
    // broken channel does not spoil the connection.
    ASSERT_TRUE(sim.Script(kCmd, k.behaviour));
    Connection conn(Info(false), nullptr, nullptr);
    ProtocolClient client(&stream, conn);
    PObject rsp;
    EXPECT_EQ(ERR_IO, client.Request(kCmd, LinkRequest(), rsp, 90));
    EXPECT_FALSE(conn.isConnected2());
    EXPECT_NE(std::string::npos, Log().find("Failed to receive response. (code: -2)"));
    EXPECT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90)) << "the next taker reopens";
    EXPECT_EQ(2u, Count(SCMD_REQUEST_CONNECT));
  }
}

TEST_F(ProtocolClientTest, UnreachableServerLeavesTheSlotClosed) {
  // Taken before Stop, while the simulator still has a port to report. The address is then right
  // and there is simply no one listening.
  ConnectionInfo info = Info(false);
  sim.Stop();
  Connection conn(info, nullptr, nullptr);
  ProtocolClient client(&stream, conn);
  PObject rsp;
  EXPECT_EQ(ERR_IO, client.Request(kCmd, LinkRequest(), rsp, 90));
  EXPECT_FALSE(conn.isConnected2());
  EXPECT_NE(std::string::npos, Log().find("Failed to connect to server."));
}

TEST_F(ProtocolClientTest, ConnectionWithoutPoolFails) {
  // Built without a ConnectionInfo, so it has no channels to hand out; the request has to fail
  // with an error code and not crash.
  Connection none;
  ProtocolClient client(&stream, none);
  PObject rsp;
  EXPECT_EQ(ERR_IO, client.Request(kCmd, LinkRequest(), rsp, 90));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("bad function in use"));
  EXPECT_NE(std::string::npos, log.find("Failed to connect to server."));
  EXPECT_NE(std::string::npos, log.find("Fail to establish communication channel."));
}

// ---------------------------------------------------------------- routes

// The HTTP proxy simulator of tests/sim as a child process; it ends when its standard
// input closes.
class ProxySim {
 public:
  // Closing the child's standard input already asks it to end and SIGTERM makes sure. waitpid then
  // collects it, so no zombie stays behind. Without a started child there is nothing to do.
  ~ProxySim() {
    if (pid_ > 0) {
      close(in_);
      close(out_);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Connects the child's standard input and output to two pipes and waits for its first line, a
  // JSON object with the port it listens on. The wait also means that the proxy is ready once this
  // returns true.
  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must not keep the parent's ends: holding the write end of its own input, it
      // would never see that input close.
      close(in[1]);
      close(out[0]);
      execl(CONN_TEST_PYTHON, CONN_TEST_PYTHON, CONN_TEST_PROXY_SIM, "--offer", "",
            static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit skips the exit handlers and buffers copied from the
      // test process; the parent then reads end of file and Start returns false.
      _exit(127);
    }
    // The parent gives up the child's ends for the same reason: with out[1] still open here, a
    // dead child would never show as end of file.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    std::string line;
    if (!ReadLine(line)) return false;
    port_ = NasSim::Parse(line)["port"].asInt();
    return port_ > 0;
  }
  // The next event line, or false after a generous bound.
  bool ReadLine(std::string& line) {
    // Lines are served from the buffer first, since one read may bring several: after "a\nb\nc"
    // two calls return a and b, and c waits for its line feed.
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      struct pollfd p = {out_, POLLIN, 0};
      // The 30 seconds apply to each wait for more bytes, not to the whole line. A timeout and a
      // poll error both end the call.
      if (poll(&p, 1, 30000) <= 0) return false;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof(chunk));
      // Zero means that the child closed its output; an unfinished line is then not returned.
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string buf_;
};

TEST_F(ProtocolClientTest, ChannelsGoThroughTheConnectionsProxy) {
  ProxySim proxy;
  ASSERT_TRUE(proxy.Start());
  ProxyInfo route;
  route.use_proxy = true;
  route.proxy_ip = "127.0.0.1";
  route.proxy_port = static_cast<uint16_t>(proxy.port());
  route.auth_type = ProxyInfo::AUTH_NONE;
  Connection conn(Info(true), &route, nullptr);
  ProtocolClient client(&stream, conn);
  PObject rsp;
  ASSERT_EQ(0, client.Request(kCmd, LinkRequest(), rsp, 90));
  EXPECT_TRUE(rsp.hasMember("link"));
  const std::string target = "127.0.0.1:" + std::to_string(sim.port());
  bool relayed = false;
  std::string line;
  // Other events may come first, so lines are skipped until the right one appears. If it never
  // does, ReadLine gives up and the check below fails.
  while (!relayed && proxy.ReadLine(line)) {
    Json::Value ev = NasSim::Parse(line);
    relayed = ev["event"].asString() == "connect" && ev["target"].asString() == target;
  }
  EXPECT_TRUE(relayed) << "the proxy relayed to the NAS";
  // The simulator itself saw TLS, so encryption reaches through the proxy to the NAS.
  EXPECT_TRUE(Requests(SCMD_REQUEST_CONNECT)[0]["tls"].asBool());
}

// ---------------------------------------------------------------- the channel's state

// Records how the client sets the channel's time limit and abort flag.
int g_send_flag = 0;
// Global so that SetFlag can tell the two flags apart by address. Both stay 0, so neither aborts a
// request.
int g_recv_flag = 0;
// Notes each call and passes it on to the base class, so the channel works as usual while the
// order of calls can be checked. Calls made inside the base constructor are not noted, as they do
// not reach these overrides.
class RecordingChannel : public Channel {
 public:
  RecordingChannel() : Channel(81920) {}
  void SetTimeout(uint32_t s) override {
    calls.push_back("timeout " + std::to_string(s));
    Channel::SetTimeout(s);
  }
  void SetFlag(int* f) override {
    calls.push_back(f == nullptr          ? "flag none"
                    : f == &g_send_flag ? "flag send"
                    : f == &g_recv_flag ? "flag recv"
                                        : "flag other");
    Channel::SetFlag(f);
  }
  std::vector<std::string> calls;
};

// Borrowed pointers for looking at the channels later; nothing here deletes them.
std::vector<RecordingChannel*> g_made;
Channel* MakeRecording(const ProxyInfo*, const TunnelInfo*) {
  g_made.push_back(new RecordingChannel);
  return g_made.back();
}

TEST_F(ProtocolClientTest, ChannelTimeLimitAndFlagAreRestoredAfterEveryRequest) {
  // Entries left by an earlier run of this test would point to channels of a connection that is
  // gone.
  g_made.clear();
  Connection::ChannelPool::SetChannelFactory(&MakeRecording);
  Connection conn(Info(false), nullptr, nullptr);
  // The factory matters only while the connection is built, which makes its four channels at once.
  // It is reset before the first check, so a failing assertion cannot leave it in place for other
  // tests.
  Connection::ChannelPool::SetChannelFactory(nullptr);
  ASSERT_EQ(4u, g_made.size());
  ProtocolClient client(&stream, conn);
  client.SetSendAbortFlag(&g_send_flag);
  client.SetAbortFlag(&g_recv_flag);
  // Set on both sides of SetAbortFlag; the checks below still expect each flag in its own phase.
  client.SetSendAbortFlag(&g_send_flag);

  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed request" : "good request");
    if (fail) {
      ASSERT_TRUE(sim.Script(kCmd, NasSim::Obj({{"drop", true}})));
    }
    PObject rsp;
    EXPECT_EQ(fail ? ERR_IO : 0, client.Request(kCmd, LinkRequest(), rsp, 77));
    int used = 0;
    for (RecordingChannel* ch : g_made) {
      // A channel with no calls took no part; of the four exactly one may have been used.
      if (ch->calls.empty()) continue;
      ++used;
      const std::vector<std::string>& c = ch->calls;
      // The reply is awaited with the caller's limit and the receiving flag...
      bool waited = false;
      for (size_t i = 0; i + 1 < c.size(); ++i) {
        // The three entries must be neighbours: "flag send", "timeout 77", "flag recv". 77 differs
        // from the resting 60, so the caller's limit cannot be confused with it. i > 0 guards the
        // look back.
        if (c[i] == "timeout 77" && c[i + 1] == "flag recv" && i > 0 && c[i - 1] == "flag send") {
          waited = true;
        }
      }
      EXPECT_TRUE(waited);
      // ...and the channel goes back with 60 s and no flag.
      std::string last_timeout, last_flag;
      // The conditional picks which string to assign to, so after the loop each holds the last
      // call of its kind.
      for (const std::string& call : c) {
        (call.compare(0, 7, "timeout") == 0 ? last_timeout : last_flag) = call;
      }
      EXPECT_EQ("timeout 60", last_timeout);
      EXPECT_EQ("flag none", last_flag);
      // Cleared so that the failed request is judged by its own calls and not by those of the good
      // one.
      ch->calls.clear();
    }
    EXPECT_EQ(1, used);
  }
}

}  // namespace
