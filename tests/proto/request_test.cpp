// The request envelope, RunProtocol and the shared NAS requests, against the simulator.
#include <openssl/sha.h>

#include <functional>

#include <sys/wait.h>
#include <unistd.h>

#include "../protocol/memory_channel.h"
#include "io/socket.h"
#include "connection-info.h"
#include "nas_sim.h"
#include "pobject.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "proto_test_util.h"
#include "stream.h"
#include "utility.h"

namespace {

// Shorthand for the scripts and models handed to the simulator. `J({})` gives an object without
// members, which a test uses as a script that changes nothing.
Json::Value J(std::initializer_list<std::pair<const char*, Json::Value>> m) { return NasSim::Obj(m); }

// Hashes by `data.size()`, so zero bytes inside the data count as well. The digest goes through
// the simulator's own `Hex`, which keeps the digit format equal on both sides of a comparison.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return NasSim::Hex(Bytes(md, md + sizeof md));
}

// Starts from an explicit array value, so an empty list yields an empty array and not a JSON null.
Json::Value Arr(std::initializer_list<Json::Value> items) {
  Json::Value out(Json::arrayValue);
  for (const auto& i : items) out.append(i);
  return out;
}

}  // namespace

// Each test gets a fresh simulator, one clear-text connection to it and one stream. A test that
// breaks the connection, or leaves unread bytes on it, has to call `Reopen()` before it sends
// again.
class ProtoRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start()) << sim.error();
    // Set on the class, not on `ch`. The TLS tests depend on it: the handshake passes with the
    // simulator's certificate and fails with a foreign one.
    Channel::SetVerifyCAPath(ustring(sim.ca_file().c_str()));
    // A fatal failure in `SetUp` makes gtest skip the test body, so tests may take an open channel
    // for granted.
    ASSERT_EQ(0, Reopen());
  }

  // Starts over with a clean connection while the simulator keeps its state and its recorded
  // requests. The timeout is set again after each open; `TestConnection` later expects to find
  // this 10.
  int Reopen() {
    ch.Close();
    int r = ch.Open("127.0.0.1", sim.port());
    ch.SetTimeout(10);
    return r;
  }

  // The requests the simulator got, by command value.
  std::vector<int> Commands() {
    // Reads the record without clearing it. A caller that loops must empty it first with
    // `sim.Requests(-1, true)`, or it sees commands of earlier rounds.
    std::vector<int> out;
    for (const auto& r : sim.Requests()) out.push_back(r["cmd"].asInt());
    return out;
  }

  // Without `ssl` the `do_ssl` member is left out altogether instead of being sent as false.
  PObject ConnectRequest(const char* session, bool ssl) {
    PObject req;
    InitRequest(req, "connect");
    req["session"] = session;
    if (ssl) req["do_ssl"] = true;
    return req;
  }

  // Members are destroyed in reverse order, so the channel goes away before the simulator it is
  // connected to.
  NasSim sim;
  TestChannel ch;
  PStream stream;
};

// ------------------------------------------------------------------ envelope, RunProtocol

TEST(ProtoRequestLocal, InitRequestEnvelope) {
  PObject req;
  InitRequest(req, "encrypt_channel");
  // The exact sizes matter here: a member added to the envelope, the agent or the version fails
  // the test even when the known values are still right.
  ASSERT_EQ(2u, req.asMap().size());
  EXPECT_STREQ("encrypt_channel", req["_action"].asString().c_str_utf8());
  const PObject& agent = req["_agent"];
  ASSERT_EQ(2u, agent.asMap().size());
  EXPECT_STREQ("Windows", agent["platform"].asString().c_str_utf8());
  EXPECT_EQ(3u, agent["version"]["major"].asUInt64());
  EXPECT_EQ(1u, agent["version"]["minor"].asUInt64());
  EXPECT_EQ(3320u, agent["version"]["build"].asUInt64());
  EXPECT_EQ(3u, agent["version"].asMap().size());

  // Its own members are overwritten, the caller's stay.
  PObject other;
  // `_agent` must be replaced as a whole, not merged: `extra` disappears while `view_id`, which
  // the envelope does not own, survives.
  other["_action"] = "old";
  other["_agent"]["extra"] = "x";
  other["view_id"] = static_cast<PObject::integer_type>(5);
  InitRequest(other, "connect");
  EXPECT_STREQ("connect", other["_action"].asString().c_str_utf8());
  EXPECT_FALSE(other["_agent"].hasMember("extra"));
  EXPECT_EQ(5u, other["view_id"].asUInt64());
}

TEST(ProtoRequestLocal, BasicRequestBytes) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(0, ProtoWriteBasicRequest(p.ch, SCMD_EVT_PULL, 0, "abc"));
  // The first 8 bytes are the header: magic 25521814, then 46, command 06 and two zero bytes. The
  // section follows as id 06, 16-bit length 0003 and the three letters, 14 bytes in total.
  EXPECT_EQ("2552181446060000" "060003616263", ToHex(p.Take(14)));
}

// Callers write `_action` and `_agent`, but the stream drops the leading underscore when it
// encodes a key, so the server finds `action` and `agent`.
TEST_F(ProtoRequest, EnvelopeTravelsWithoutUnderscores) {
  PObject req, rsp;
  InitRequest(req, "get_link");
  ASSERT_EQ(0, RunProtocol(ch, stream, SCMD_SHARE_LINK, req, rsp));
  Json::Value got = sim.Requests(SCMD_SHARE_LINK);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("25521814461d0000", got[0]["header_hex"].asString());
  const Json::Value& obj = got[0]["object"];
  EXPECT_EQ("get_link", obj["action"].asString());
  EXPECT_EQ("Windows", obj["agent"]["platform"].asString());
  EXPECT_EQ(3320, obj["agent"]["version"]["build"].asInt());
  EXPECT_FALSE(obj.isMember("_action"));
  // `find` must return 0, so the match has to sit at the very start of the body. After 42 and 10
  // come the key length 0006 and the six letters of "action".
  EXPECT_EQ(0u, got[0]["body_hex"].asString().find("42" "100006" "616374696f6e"))
      << "\"action\" is the first member on the wire";
}

TEST_F(ProtoRequest, RunProtocolSkipsKeepAlives) {
  // The simulator sends three keep-alive objects ahead of the reply, so `RunProtocol` has to
  // receive four objects to finish this one call.
  ASSERT_TRUE(sim.Script(SCMD_REQUEST_CONNECT, J({{"keepalives", 3}})));
  PObject rsp;
  rsp["stale"] = "left over from an earlier call";
  ASSERT_EQ(0, RunProtocol(ch, stream, SCMD_REQUEST_CONNECT, ConnectRequest("s1", false), rsp));
  // Each object goes into a cleared value: the reply keeps nothing of a keep-alive.
  EXPECT_FALSE(rsp.hasMember("type"));
  EXPECT_FALSE(rsp.hasMember("stale"));
  EXPECT_EQ(3400u, rsp["server"]["package_version"]["build"].asUInt64());
  EXPECT_EQ(30u, rsp["alive"].asUInt64());
}

// `RunProtocol` returns 0 as soon as an object that is no keep-alive has arrived, whatever it
// says. A `type` member alone does not make it one, as "notice" shows, and a server error is still
// a 0 that the caller must look up in `rsp`.
TEST_F(ProtoRequest, RunProtocolAnswers) {
  struct {
    const char* what;
    Json::Value script;
    std::function<void(const PObject&)> check;
  } cases[] = {
      {"no type", J({{"reply", J({{"link", "l"}})}}),
       [](const PObject& r) { EXPECT_STREQ("l", r["link"].asString().c_str_utf8()); }},
      {"another type", J({{"reply", J({{"type", "notice"}})}}),
       [](const PObject& r) { EXPECT_STREQ("notice", r["type"].asString().c_str_utf8()); }},
      {"an error", J({{"error", 9}}),
       [](const PObject& r) { EXPECT_EQ(9u, r["error"]["code"].asUInt64()); }},
      {"not a map", J({{"reply", "text"}}),
       [](const PObject& r) { EXPECT_TRUE(r.isString()); }},
  };
  // All cases share one connection, so each reply must be consumed completely or the next case
  // would read its remains.
  for (const auto& c : cases) {
    ASSERT_TRUE(sim.Script(SCMD_SHARE_LINK, c.script));
    PObject req, rsp;
    InitRequest(req, "get_link");
    EXPECT_EQ(0, RunProtocol(ch, stream, SCMD_SHARE_LINK, req, rsp)) << c.what;
    c.check(rsp);
  }
}

TEST_F(ProtoRequest, RunProtocolFailures) {
  PObject req, rsp;
  InitRequest(req, "get_link");
  // The first failure comes before any reply byte, the second in the middle of the reply after two
  // keep-alives were skipped, the third on a channel that is already closed. All three give the
  // same `ERR_IO`.
  ASSERT_TRUE(sim.Script(SCMD_SHARE_LINK, J({{"drop", true}})));
  EXPECT_EQ(ERR_IO, RunProtocol(ch, stream, SCMD_SHARE_LINK, req, rsp));
  // The drop ended the connection, so the next script needs a new one.
  ASSERT_EQ(0, Reopen());
  ASSERT_TRUE(sim.Script(SCMD_SHARE_LINK, J({{"keepalives", 2}, {"truncate", 5}})));
  EXPECT_EQ(ERR_IO, RunProtocol(ch, stream, SCMD_SHARE_LINK, req, rsp));
  ch.Close();
  EXPECT_EQ(ERR_IO, RunProtocol(ch, stream, SCMD_SHARE_LINK, req, rsp));
}

TEST_F(ProtoRequest, ConnectWithServerBuildThenTls) {
  // A build other than the 3400 that the simulator reports by default shows that the value comes
  // from the server.
  ASSERT_TRUE(sim.Set(J({{"build", 3399}})));
  PObject rsp;
  ASSERT_EQ(0, RunProtocol(ch, stream, SCMD_REQUEST_CONNECT, ConnectRequest("s1", true), rsp));
  EXPECT_EQ(3399u, rsp["server"]["package_version"]["build"].asUInt64());
  ch.SetSSLHostname("localhost");
  ASSERT_EQ(0, ch.ConvertToSSLChannel(false));
  int version = 0;
  ustring serial, id;
  EXPECT_EQ(0, ProtoTestConnection(ch, version, serial, id));
  Json::Value got = sim.Requests();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("s1", got[0]["object"]["session"].asString());
  EXPECT_EQ(1, got[0]["object"]["do_ssl"].asInt());
  // The connect request and its reply travel in clear text. Only what follows the conversion on
  // the same connection is encrypted.
  EXPECT_FALSE(got[0]["tls"].asBool());
  EXPECT_TRUE(got[1]["tls"].asBool());
}

TEST_F(ProtoRequest, ConnectRefusedSession) {
  ASSERT_TRUE(sim.Model(J({{"sessions", Arr({"good"})}})));
  PObject rsp;
  // A refused session is no transport failure: the call returns 0 and the refusal sits in the
  // reply. `ProtoResp2ErrorCode` turns the server's code into the client's, here -6.
  ASSERT_EQ(0, RunProtocol(ch, stream, SCMD_REQUEST_CONNECT, ConnectRequest("bad", true), rsp));
  EXPECT_EQ(-6, ProtoResp2ErrorCode(rsp["error"]["code"].asInt32()));
}

// ------------------------------------------------------------------ test connection

TEST_F(ProtoRequest, TestConnection) {
  ASSERT_TRUE(sim.Set(J({{"serial", "SN-7"}, {"server_id", "srv-9"}, {"proto_version", 71}})));
  int version = 0;
  ustring serial, id;
  ASSERT_EQ(0, ProtoTestConnection(ch, version, serial, id));
  EXPECT_EQ(71, version);
  EXPECT_STREQ("SN-7", serial.c_str_utf8());
  EXPECT_STREQ("srv-9", id.c_str_utf8());
  Json::Value got = sim.Requests(SCMD_TEST_CONN);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("25521814460b0000", got[0]["header_hex"].asString());
  EXPECT_EQ("", got[0]["body_hex"].asString());
  // Whatever the call does with the timeout meanwhile, the channel must end with the value from
  // `Reopen()`.
  EXPECT_EQ(10u, ch.timeout());
}

// Whichever way the reply is bad, the three outputs must keep what the caller put in. They may be
// assigned only once the whole reply has been read and accepted.
TEST_F(ProtoRequest, TestConnectionFailures) {
  struct {
    const char* what;
    // In the cut reply, 10 bytes are the 8 of the header plus the result section's id and its
    // value, so the result says success and the sections after it are missing.
    Json::Value script;
    int result;
  } cases[] = {
      {"password error", J({{"error", 5}}), ERR_PASSWORD},
      {"reply for command 12", J({{"header_cmd", 12}}), ERR_PROTO},
      {"wrong magic", J({{"magic", 0x25521815}}), ERR_PROTO},
      {"sections out of order",
       J({{"sections", Arr({Arr({1, 1}), Arr({27, "SN"}), Arr({28, 70}), Arr({29, "id"})})}}), ERR_PROTO},
      {"reply cut after the result", J({{"truncate", 10}}), ERR_IO},
      {"connection dropped", J({{"drop", true}}), ERR_IO},
  };
  for (const auto& c : cases) {
    // A failed case leaves a dead connection or unread reply bytes, so none of them may share a
    // channel with the next.
    ASSERT_EQ(0, Reopen());
    ASSERT_TRUE(sim.Script(SCMD_TEST_CONN, c.script));
    int version = -1;
    ustring serial("kept"), id("kept");
    EXPECT_EQ(c.result, ProtoTestConnection(ch, version, serial, id)) << c.what;
    EXPECT_EQ(-1, version) << c.what;
    EXPECT_STREQ("kept", serial.c_str_utf8()) << c.what;
    EXPECT_STREQ("kept", id.c_str_utf8()) << c.what;
  }
}

TEST_F(ProtoRequest, SectionReplyErrorMapping) {
  // Server result codes of a section reply and the client codes they become.
  const struct {
    // The mapping is many to one, and codes without a meaning of their own, such as 0, 23 and 255,
    // all end as -3. The client side is given as plain numbers, so renumbering an error constant
    // shows up here: server code 5 is `ERR_PASSWORD` and must stay -13.
    int server;
    int client;
  } cases[] = {
      {0, -3},  {2, -7},  {3, -7},  {4, -12}, {5, -13}, {6, -6},  {7, -6},
      {8, -5},  {9, -8},  {10, -10}, {11, -11}, {12, -6}, {13, -6}, {14, -15},
      {15, -16}, {16, -3}, {17, -3}, {18, -10}, {19, -6}, {20, -6}, {21, -6},
      {22, -6}, {23, -3}, {255, -3},
  };
  // An error reply is only the header and the result, so one channel serves them all.
  for (const auto& c : cases) {
    ASSERT_TRUE(sim.Script(SCMD_TEST_CONN, J({{"error", c.server}})));
    int version = 0;
    ustring serial, id;
    EXPECT_EQ(c.client, ProtoTestConnection(ch, version, serial, id)) << "server code " << c.server;
  }
  // A script answers one request only. This one has none left and gets the normal reply, which it
  // can read only if the 24 error replies were consumed to the last byte.
  int version = 0;
  ustring serial, id;
  EXPECT_EQ(0, ProtoTestConnection(ch, version, serial, id)) << "still in step";
}

TEST_F(ProtoRequest, ReadResponseChecksTheCommandFirst) {
  // A hand-made reply of 10 bytes: a header for command 0c (12) where 0b (11) was asked for, then
  // a result section 01 with value 01. The result alone would look like success.
  ASSERT_TRUE(sim.Script(SCMD_TEST_CONN, J({{"raw_hex", "25521814460c0000" "0101"}})));
  ASSERT_EQ(0, ProtoWriteHeader(ch, 0, SCMD_TEST_CONN));
  // The header is written directly, so it has to be flushed before waiting for the answer.
  ASSERT_EQ(0, ch.FlushWrite(0));
  int rsp = -1;
  EXPECT_EQ(ERR_PROTO, ProtoReadResponse(ch, SCMD_TEST_CONN, rsp));
  // The output stays untouched, so a caller cannot mistake the foreign reply's result for its own.
  EXPECT_EQ(-1, rsp);
  uint8_t next = 0;
  ASSERT_EQ(0, ch.ReadByte(&next));
  EXPECT_EQ(SPROTO_ID_RES, next) << "the result section is left unread";
}

// ------------------------------------------------------------------ check user

TEST_F(ProtoRequest, CheckUserSendsTheScrambledPassword) {
  // With this single user the cases give 1 for a match, 5 for a wrong password and 4 for an
  // unknown user. `ProtoReadResponse` hands these server codes over unmapped and itself returns 0.
  ASSERT_TRUE(sim.Model(J({{"users", J({{"alice", "secret"}})}})));
  struct {
    const char* user;
    const char* password;
    int rsp;
  } cases[] = {{"alice", "secret", 1}, {"alice", "wrong", 5}, {"mallory", "secret", 4}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, ProtoWriteCheckUser(ch, c.user, c.password));
    int rsp = 0;
    ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_USER_CHECK, rsp));
    EXPECT_EQ(c.rsp, rsp) << c.user << "/" << c.password;
  }
  Json::Value got = sim.Requests(SCMD_USER_CHECK);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("alice", got[0]["user"].asString());
  EXPECT_EQ("secret", got[0]["password"].asString()) << "the simulator decodes what it got";
  // The password is the second section, after the user name. Its 6 bytes become 8 characters, the
  // same 3 to 4 growth that sets the lengths in the size test below.
  EXPECT_EQ("4WPj0IDl", got[0]["sections"][1]["value"].asString()) << "no clear text on the wire";
  EXPECT_EQ(4, got[0]["sections"][1]["id"].asInt());
}

// A password that cannot be scrambled is never sent, not even as an empty one.
TEST(ProtoCheckUser, UnscrambledPasswordFailsBeforeAnyByte) {
  // The same limit is checked at three levels: the complete request, one section and the bare
  // string. The scrambling must therefore come before the first write at each level, since a
  // header already sent could not be taken back.
  struct Case {
    const char* name;
    std::string password;
    int expected;
  };
  const Case cases[] = {
      {"2301 bytes, the longest", std::string(2301, 'p'), 0},
      {"2302 bytes", std::string(2302, 'p'), ERR_SYS},
      {"60000 bytes", std::string(60000, 'p'), ERR_SYS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryChannel check;
    EXPECT_EQ(c.expected, ProtoWriteCheckUser(check, "alice", ustring(c.password.c_str())));
    MemoryChannel section;
    EXPECT_EQ(c.expected, ProtoWriteEncSection(section, SPROTO_ID_PASSWD, ustring(c.password.c_str())));
    MemoryChannel text;
    EXPECT_EQ(c.expected, ProtoWriteEncString(text, c.password));
    if (c.expected == 0) {
      // 2301 bytes in groups of three are 767 groups of four characters, so 3068, preceded by a
      // 16-bit length.
      EXPECT_EQ(2u + 3068u, text.out.size());
      // A section is the same string with its one id byte in front.
      EXPECT_EQ(1u + text.out.size(), section.out.size());
    } else {
      EXPECT_EQ("", check.out) << "not even the header";
      EXPECT_EQ("", section.out);
      EXPECT_EQ("", text.out);
    }
  }
}

TEST(ProtoCheckUser, WithoutTheLegacyProviderFailsBeforeAnyByte) {
  // The providers are loaded once per process: the test runs in a child whose module
  // folder is empty.
  char folder[] = "/tmp/tessary-no-modules-XXXXXX";
  // `mkdtemp` writes the final name into its argument, which is why `folder` is a writable array.
  ASSERT_NE(nullptr, mkdtemp(folder));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set in the child only, so the environment of the remaining tests does not change.
    setenv("OPENSSL_MODULES", folder, 1);
    MemoryChannel ch;
    int r = ProtoWriteCheckUser(ch, "alice", "secret");
    // Starts non-empty to prove that a failed `SyncPassEnc` clears its output instead of leaving
    // old text for a caller to send.
    std::string enc = "stale";
    bool scrambled = SyncPassEnc("secret", enc);
    // An expectation that fails in the child would not reach the parent's gtest, so all conditions
    // are folded into the exit status. `_exit` also keeps the child from running the parent's exit
    // handlers and test teardown.
    _exit(r == ERR_SYS && ch.out.empty() && !scrambled && enc.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // Removed before the assertions below, which could leave the function early. `WIFEXITED` then
  // tells a crashed child from one that reported a failure.
  rmdir(folder);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// ------------------------------------------------------------------ SSL service requests

TEST_F(ProtoRequest, SslFirstFormThenTls) {
  ASSERT_EQ(0, ProtoWriteSSLServiceRequest(ch));
  ch.SetSSLHostname("localhost");
  ASSERT_EQ(0, ch.ConvertToSSLChannel(false));
  int version = 0;
  ustring serial, id;
  EXPECT_EQ(0, ProtoTestConnection(ch, version, serial, id));
  // Both requests must be on record: 0x14 is command 20 with an empty body, and the test request
  // that follows it came over TLS.
  Json::Value got = sim.WaitRequests(2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("2552181446140000", got[0]["header_hex"].asString());
  EXPECT_EQ("", got[0]["body_hex"].asString());
  EXPECT_TRUE(got[1]["tls"].asBool());
}

TEST_F(ProtoRequest, SslFirstFormWithForeignCertificate) {
  ASSERT_TRUE(sim.Script(SCMD_REQUEST_SSL, J({{"tls_cert", "foreign"}})));
  ASSERT_EQ(0, ProtoWriteSSLServiceRequest(ch));
  // The request itself succeeds. The certificate is judged only in the handshake, and the failure
  // has its own code, distinct from a lost connection.
  EXPECT_EQ(ERR_SSL_VERIFY_FAIL, ch.ConvertToSSLChannel(false));
}

TEST_F(ProtoRequest, SslSectionForm) {
  struct {
    const char* what;
    Json::Value script;
    int result;
    bool tls;
  } cases[] = {
      {"accepted", J({}), 0, true},
      {"upgrade: only the result is read", J({{"error", 10}}), ERR_VERSION, false},
      {"server error", J({{"error", 2}}), ERR_SERVER, false},
      {"other result", J({{"error", 7}}), ERR_SYS, false},
      {"reply for another command", J({{"header_cmd", 20}}), ERR_PROTO, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, Reopen());
    // Empties the record, which still holds this test's earlier requests; otherwise the size check
    // of 1 would fail from the second case on.
    sim.Requests(-1, true);
    ASSERT_TRUE(sim.Script(SCMD_REQUEST_SSL_2, c.script));
    SSLServiceReq req;
    req.proto_ver.major = 3;
    req.proto_ver.minor = 1;
    req.proto_ver.build = 3320;
    req.ssl_option = 5;
    EXPECT_EQ(c.result, ProtoWriteSSLServiceRequest2OLD(ch, req)) << c.what;
    Json::Value got = sim.Requests(SCMD_REQUEST_SSL_2);
    ASSERT_EQ(1u, got.size()) << c.what;
    EXPECT_EQ("sections", got[0]["variant"].asString());
    // Section 29 carries the version as text, length 0008 and "3.1.3320". Section 2d carries
    // `ssl_option` as a 32-bit number, here 5.
    EXPECT_EQ("290008" "332e312e33333230" "2d00000005", got[0]["body_hex"].asString()) << c.what;
    // A reply for another command is rejected at its header and the rest stays unread, so this
    // channel is out of step. The next round reopens it.
    if (c.result == ERR_PROTO) continue;
    // Nothing of the reply is left behind: the next request is answered in step,
    // over TLS when the server agreed to it.
    if (c.tls) {
      ch.SetSSLHostname("localhost");
      ASSERT_EQ(0, ch.ConvertToSSLChannel(false)) << c.what;
    }
    int version = 0;
    ustring serial, id;
    EXPECT_EQ(0, ProtoTestConnection(ch, version, serial, id)) << c.what;
  }
}

// Uses the same command as the section form, but the body is an object; the simulator tells the
// two apart by content and reports it in `variant`.
TEST_F(ProtoRequest, SslEncryptChannel) {
  struct {
    const char* what;
    Json::Value script;
    int result;
  } cases[] = {
      {"accepted", J({}), 0},
      {"server error", J({{"error", 2}}), ERR_SERVER},
      {"upgrade", J({{"error", 10}}), ERR_VERSION},
      {"300 taken as 8 bits is 44", J({{"error", 300}}), ERR_SYS},
      {"other code", J({{"error", 7}}), ERR_SYS},
      {"dropped", J({{"drop", true}}), ERR_IO},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, Reopen());
    sim.Requests(-1, true);
    ASSERT_TRUE(sim.Script(SCMD_REQUEST_SSL_2, c.script));
    SSLServiceReq req;
    // Only `major` is set. The zeros expected for `minor` and `build` below rely on
    // `SSLServiceReq` starting with them at 0.
    req.proto_ver.major = 7;
    req.ssl_option = 0;
    EXPECT_EQ(c.result, ProtoWriteSSLServiceRequest2(ch, req)) << c.what;
    Json::Value got = sim.Requests(SCMD_REQUEST_SSL_2);
    // Holds for the dropped case as well: the simulator records the request before it cuts the
    // connection.
    ASSERT_EQ(1u, got.size()) << c.what;
    const Json::Value& obj = got[0]["object"];
    EXPECT_EQ("encrypt_channel", got[0]["variant"].asString());
    EXPECT_EQ("encrypt_channel", obj["action"].asString());
    EXPECT_EQ("Windows", obj["agent"]["platform"].asString());
    EXPECT_EQ(7, obj["proto_ver"]["major"].asInt());
    EXPECT_EQ(0, obj["proto_ver"]["minor"].asInt());
    EXPECT_EQ(0, obj["proto_ver"]["build"].asInt());
    EXPECT_EQ(0, obj["ssl_option"].asInt());
    if (c.result == 0) {
      ch.SetSSLHostname("localhost");
      ASSERT_EQ(0, ch.ConvertToSSLChannel(false));
      int version = 0;
      ustring serial, id;
      EXPECT_EQ(0, ProtoTestConnection(ch, version, serial, id));
    }
  }
}

TEST_F(ProtoRequest, SslEncryptChannelTakesTheFirstObject) {
  // A keep-alive is not skipped here: it is the answer, and the real reply follows.
  ASSERT_TRUE(sim.Script(SCMD_REQUEST_SSL_2, J({{"keepalives", 1}})));
  SSLServiceReq req;
  // The keep-alive carries no error, so it counts as acceptance. This differs from `RunProtocol`,
  // which would have read on to the real reply.
  ASSERT_EQ(0, ProtoWriteSSLServiceRequest2(ch, req));
  PObject rest;
  // Fetches the reply that was left on the connection and shows it is complete and in step.
  ASSERT_EQ(0, stream.Recv(ch, rest));
  EXPECT_FALSE(rest.hasMember("type"));
  EXPECT_EQ(30u, rest["alive"].asUInt64());
}

// ------------------------------------------------------------------ keep-alive control

TEST_F(ProtoRequest, KeepAliveControlBytes) {
  ASSERT_EQ(0, ProtoWriteKeepAliveControl(ch, 30));
  // There is no reply to wait for, so the write can return before the simulator has seen the
  // request. Hence `WaitRequests` and not `Requests`.
  Json::Value got = sim.WaitRequests(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("2552181446020000", got[0]["header_hex"].asString());
  // Three sections, each an id byte and a 32-bit value. In the last one the first 1e is the id and
  // 0000001e is the 30 passed in.
  EXPECT_EQ("2a00000000" "2b00000001" "1e0000001e", got[0]["body_hex"].asString());
  EXPECT_EQ("no reply", got[0]["outcome"].asString());
}

// ------------------------------------------------------------------ download, share link

TEST_F(ProtoRequest, DownloadAndShareLinkPreconditions) {
  struct {
    const char* what;
    bool download;
    std::vector<const char*> members;
    int result;
    bool sent;
  } cases[] = {
      {"download without anything", true, {}, -1, false},
      {"download with user name only", true, {"username", "target_sync_id"}, -1, false},
      {"download with password only", true, {"password", "target_sync_id"}, -1, false},
      {"download without target", true, {"session", "view_id"}, -1, false},
      {"download with user and password", true, {"username", "password", "target_sync_id", "view_id"}, 0, true},
      {"download without view id is sent", true, {"session", "target_sync_id"}, 0, true},
      {"share link without anything is sent", false, {}, 0, true},
      {"share link with user name only", false, {"username"}, 0, true},
      {"share link with session and view", false, {"session", "view_id"}, 0, true},
  };
  for (const auto& c : cases) {
    sim.Requests(-1, true);
    PObject req, rsp;
    InitRequest(req, c.download ? "download" : "get_link");
    // Each member gets its own name as value, even `view_id`, since only presence counts in these
    // cases.
    for (const char* m : c.members) req[m] = m;
    int r = c.download ? ProtoDownload(ch, stream, req, rsp) : ProtoShareLink(ch, stream, req, rsp);
    EXPECT_EQ(c.result, r) << c.what;
    // A marker request shows whether anything went out before it.
    int version = 0;
    ustring serial, id;
    ASSERT_EQ(0, ProtoTestConnection(ch, version, serial, id)) << c.what;
    std::vector<int> want;
    if (c.sent) want.push_back(c.download ? SCMD_EVT_SEND_2 : SCMD_SHARE_LINK);
    want.push_back(SCMD_TEST_CONN);
    // Compares the full list in order. A request that should have been held back would show up in
    // front of the marker.
    EXPECT_EQ(want, Commands()) << c.what;
  }
}

// ------------------------------------------------------------------ secrets in logs

TEST_F(ProtoRequest, SecretsNeverReachTheLog) {
  TempDrive drive;
  std::string log;
  {
    DebugLog debug(drive);
    ASSERT_TRUE(debug.ok());
    ASSERT_EQ(0, ProtoWriteCheckUser(ch, "alice", "pw-SECRET-1"));
    int rsp = 0;
    ASSERT_EQ(0, ProtoReadResponse(ch, SCMD_USER_CHECK, rsp));
    PObject req, out;
    InitRequest(req, "get_link");
    req["session"] = "sess-SECRET-2";
    req["password"] = "pw-SECRET-3";
    req["view_id"] = static_cast<PObject::integer_type>(1);
    ASSERT_EQ(0, ProtoShareLink(ch, stream, req, out));
    // The pair lets the test feed the bytes it wrote back as input, so the reading side also
    // handles a secret while logging is on.
    ChannelPair p;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(0, ProtoWriteBasicRequest(p.ch, SCMD_REQUEST, 0, "sess-SECRET-4"));
    p.Give(p.Pending());
    unsigned short len = 0;
    unsigned char cmd = 0, version = 0;
    ASSERT_EQ(0, ProtoReadHeader(p.ch, len, cmd, version));
    ustring session;
    // The return value counts all bytes of the section: 1 for the id, 2 for the length and 13 for
    // the text.
    ASSERT_EQ(16, ProtoReadSection(p.ch, SPROTO_ID_SESSION, session));
    EXPECT_STREQ("sess-SECRET-4", session.c_str_utf8());
    // Taken while `debug` still exists, because the checks run after the block has ended it.
    log = debug.Text();
  }
  // Without this check and the one for the mask, an empty log would pass the search for "SECRET"
  // and prove nothing.
  EXPECT_NE(std::string::npos, log.find("proto-common(")) << "debug lines were written";
  EXPECT_NE(std::string::npos, log.find("***"));
  EXPECT_EQ(std::string::npos, log.find("SECRET")) << log;
}

// ------------------------------------------------------------------ writes of one request

// A request with file data leaves in as few send calls as the stream allows: a small file
// travels with its header and object in one, so no second small segment waits for the
// NAS's delayed ACK; a large one goes as prefix, the kernel's file send and the tail.
TEST_F(ProtoRequest, AnUploadRequestLeavesInAsFewWritesAsTheStreamAllows) {
  TempDrive drive;
  struct {
    size_t size;
    unsigned long writes;
  } cases[] = {{0, 1}, {1, 1}, {4096, 1}, {7000, 1}, {300 << 10, 3}};
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    // The pattern repeats every 23 bytes, which does not divide a power-of-two buffer size, so a
    // block sent twice or at a wrong offset changes the content.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 23);
    drive.WriteFile("up.bin", content);
    ASSERT_EQ(0, Reopen());
    // The scripted error ends the upload with a short reply. The request must still arrive
    // complete, which is what the checks on `reqs` verify.
    ASSERT_TRUE(sim.Script(SCMD_EVT_RECV_4, J({{"error", 9}})));
    sim.Requests(-1, true);
    PObject req, rsp;
    InitRequest(req, "upload");
    req["session"] = "s1";
    req["path"] = "/docs/a.txt";
    PObject::binary_type data;
    data.path = ustring(TempDrive::Win("up.bin").c_str());
    data.length = c.size;
    PObject& block = req["file"];
    block["size"] = static_cast<PObject::integer_type>(c.size);
    block["data"] = data;
    // The counter keeps running, so only the difference counts. It is read after `Reopen()` and
    // right before the call, to keep other sends out.
    const unsigned long before = DedarApplication::Socket::sendCallsOnThisThread();
    ASSERT_EQ(0, RunProtocol(ch, stream, SCMD_EVT_RECV_4, req, rsp)) << c.size;
    EXPECT_EQ(c.writes, DedarApplication::Socket::sendCallsOnThisThread() - before) << c.size;
    EXPECT_EQ(9u, rsp["error"]["code"].asUInt64()) << c.size;
    Json::Value reqs = sim.Requests(SCMD_EVT_RECV_4);
    ASSERT_EQ(1u, reqs.size()) << c.size;
    EXPECT_EQ(std::string("pstream"), reqs[0]["form"].asString());
    const Json::Value& got = reqs[0]["object"]["file"]["data"];
    // The simulator reports file data either as a hash or in full as hex, so both forms are
    // accepted.
    if (got.isMember("$binary_sha256")) {
      EXPECT_EQ(Sha256Hex(content), got["$binary_sha256"].asString()) << c.size;
    } else {
      // Compared inside `EXPECT_TRUE` so that a mismatch does not print the whole file in hex.
      EXPECT_TRUE(got["$binary"].asString() == NasSim::Hex(Bytes(content.begin(), content.end())))
          << c.size;
    }
    EXPECT_EQ(std::string("/docs/a.txt"), reqs[0]["object"]["path"].asString());
  }
}
