// The test-connection exchange of the UI protocol client against the NAS simulator, with
// the shared library's own test connection reading the same replies beside it: their
// limits and codes differ on purpose.
#include <gtest/gtest.h>

#include <string>

#include "proto-client.h"
#include "proto-common.h"
#include "protoui_env.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ProtoUiEnv);

class TestConnection : public NasTest {
 protected:
  // The client's result, with its outputs starting as markers.
  struct Outcome {
    int rc = 0;
    int code = 0;
    std::string text;
    int version = -7;
    std::string database = "db-before";
    std::string server = "srv-before";
  };
  Outcome Run(bool ssl = true) {
    Tessary t;
    t.SetServer("127.0.0.1", nas.port());
    t.SetSSL(ssl, true, "127.0.0.1");
    t.SetTimeout(3);
    Outcome o;
    o.rc = t.TestConnection(o.version, o.database, o.server);
    o.code = t.GetErrorCode();
    o.text = t.GetErrorText();
    return o;
  }
  // The shared library's test connection on the same simulator.
  int RunShared(int& version, ustring& serial, ustring& id) {
    Channel ch(81920);
    ch.SetTimeout(3);
    if (ch.Open("127.0.0.1", nas.port()) != 0) return 1;
    return ProtoTestConnection(ch, version, serial, id);
  }
  // The connection closes after the reply, so a reader that wants more fails at once.
  static Json::Value Sections(const char* json) {
    return NasSim::Obj({{"sections", NasSim::Parse(json)}, {"close_after", true}});
  }
};

TEST_F(TestConnection, AnswersWithoutIdentityOrSsl) {
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "DB-0042"}, {"server_id", "srv-9"}, {"proto_version", 75}})));
  Outcome o = Run(true);
  ASSERT_EQ(0, o.rc) << o.text;
  EXPECT_EQ(75, o.version);
  EXPECT_EQ("DB-0042", o.database);
  EXPECT_EQ("srv-9", o.server);
  EXPECT_EQ(0, o.code);
  EXPECT_EQ("", o.text);
  Json::Value reqs = nas.Requests();
  ASSERT_EQ(1u, reqs.size()) << "no encrypt_channel whatever use_ssl says";
  EXPECT_EQ(SCMD_TEST_CONN, reqs[0]["cmd"].asInt());
  EXPECT_EQ("2552181446" "0b" "0000", reqs[0]["header_hex"].asString());
  EXPECT_EQ("", reqs[0]["body_hex"].asString());
  EXPECT_FALSE(reqs[0]["tls"].asBool());

  // The shared reader agrees on a good reply.
  int version = 0;
  ustring serial, id;
  ASSERT_EQ(0, RunShared(version, serial, id));
  EXPECT_EQ(75, version);
  EXPECT_EQ("DB-0042", std::string(serial.c_str_utf8()));
}

TEST_F(TestConnection, MalformedAndRefusedReplies) {
  struct Case {
    const char* name;
    Json::Value script;
    int code;
    const char* text;
  } cases[] = {
      {"reply command 12", NasSim::Obj({{"header_cmd", 12}}), -31, "invalid test response"},
      {"result 2", NasSim::Obj({{"error", 2}}), -41, "server error during test connection"},
      // The sections after a refusal are never read: a reader that waited for them would
      // end in the time-out instead.
      {"result 0, sections follow", Sections(R"([[1, 0], [28, 70], [27, "x"], [29, "y"]])"), -41,
       "server error during test connection"},
      {"sections 1, 27, 28, 29", Sections(R"([[1, 1], [27, "db"], [28, 70], [29, "id"]])"), -31,
       "channel error while receiving protocol version section"},
      {"no sections", Sections("[]"), -20, "channel error while receiving response section"},
      {"server id missing", Sections(R"([[1, 1], [28, 70], [27, "db"]])"), -20,
       "channel error while receiving server id section"},
      {"wrong magic", NasSim::Obj({{"magic", 0x12345678}}), -31, "chennal error while receiving test header"},
      {"no reply", NasSim::Obj({{"drop", true}}), -20, "chennal error while receiving test header"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(nas.Script(SCMD_TEST_CONN, c.script)) << c.name;
    Outcome o = Run();
    EXPECT_EQ(-1, o.rc) << c.name;
    EXPECT_EQ(c.code, o.code) << c.name;
    EXPECT_EQ(c.text, o.text) << c.name;
    EXPECT_EQ(-7, o.version) << c.name << ": outputs untouched";
    EXPECT_EQ("db-before", o.database) << c.name;
    EXPECT_EQ("srv-before", o.server) << c.name;
  }
  EXPECT_TRUE(ProtoUiEnv::Logged("invalid header command, expect 11 but get 12"));
  EXPECT_TRUE(ProtoUiEnv::Logged("error response code: 2"));
  EXPECT_TRUE(ProtoUiEnv::Logged("invalid section (expect 28, but get 27)"));
  EXPECT_TRUE(ProtoUiEnv::Logged("invalid header"));
}

TEST_F(TestConnection, TextLimitsAndZeroBytes) {
  std::string id1023(1023, 'd'), id1024(1024, 'd');
  {
    Json::Value s = NasSim::Parse(R"([[1, 1], [28, 70], [27, ""], [29, "srv"]])");
    s[2][1] = id1024;
    ASSERT_TRUE(nas.Script(SCMD_TEST_CONN, NasSim::Obj({{"sections", s}})));
    Outcome o = Run();
    EXPECT_EQ(-31, o.code);
    EXPECT_EQ("channel error while receiving database id section", o.text);
    EXPECT_TRUE(ProtoUiEnv::Logged("invalid value length"));
    // The shared reader has a limit of its own and takes it.
    ASSERT_TRUE(nas.Script(SCMD_TEST_CONN, NasSim::Obj({{"sections", s}})));
    int version = 0;
    ustring serial, id;
    EXPECT_EQ(0, RunShared(version, serial, id));
    EXPECT_EQ(1024u, std::string(serial.c_str_utf8()).size());
  }
  {
    Json::Value s = NasSim::Parse(R"([[1, 1], [28, 70], [27, ""], [29, {"hex": "61626300646566"}]])");
    s[2][1] = id1023;
    ASSERT_TRUE(nas.Script(SCMD_TEST_CONN, NasSim::Obj({{"sections", s}})));
    Outcome o = Run();
    ASSERT_EQ(0, o.rc) << o.text;
    EXPECT_EQ(id1023, o.database);
    EXPECT_EQ("abc", o.server) << "the text ends at its first zero byte";
  }
}

TEST_F(TestConnection, NoAddressOrNobodyListening) {
  Tessary t;
  int v = 0;
  std::string a, b;
  EXPECT_EQ(-1, t.TestConnection(v, a, b));
  EXPECT_EQ(-10, t.GetErrorCode());
  EXPECT_EQ("missing server ip address", t.GetErrorText());
  t.SetServer("127.0.0.1", 1);
  EXPECT_EQ(-1, t.TestConnection(v, a, b));
  EXPECT_EQ(-20, t.GetErrorCode());
  EXPECT_EQ("channel error while connecting to server", t.GetErrorText());
  EXPECT_TRUE(ProtoUiEnv::Logged("failed to connect to server at 127.0.0.1:1"));
  // An abort flag set beforehand ends the exchange before anything is sent.
  int abort_flag = 1;
  t.SetServer("127.0.0.1", nas.port());
  t.SetAbortFlag(&abort_flag);
  EXPECT_EQ(-1, t.TestConnection(v, a, b));
  EXPECT_EQ(-20, t.GetErrorCode());
  EXPECT_EQ(0u, nas.Requests(SCMD_TEST_CONN).size());
  abort_flag = 0;
  EXPECT_EQ(0, t.TestConnection(v, a, b)) << t.GetErrorText();
  EXPECT_EQ(70, v);
}

}  // namespace
