// The six queries of the UI protocol client against the NAS simulator: the checks made
// before anything is sent, the request each sends, the server's "error" codes, and how the
// replies are read into the result records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bio/bufferedio.h"
#include "proto-common.h"
#include "protoui_env.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ProtoUiEnv);

// The seven operations, each on a client and with outputs of its own.
struct Op {
  // Labels the failures, and lets a test pick single operations out of AllOps by text.
  const char* name;
  int cmd;
  // Returns the operation's own result. The outputs are locals of the lambda, so a test using this
  // looks only at the return value and the error kept in the client.
  std::function<int(Tessary&)> run;
};

// The arguments are valid ones, with a non-zero view and a non-empty path, so that the address and
// identity checks are what stops a call and not the argument check of List and ListVersion.
std::vector<Op> AllOps() {
  return {
      {"TestConnection", SCMD_TEST_CONN,
       [](Tessary& t) {
         int v = 0;
         std::string a, b;
         return t.TestConnection(v, a, b);
       }},
      {"Auth", SCMD_AUTH_2,
       [](Tessary& t) {
         std::string s;
         return t.Auth("PC-1", s, false);
       }},
      {"QueryServer", SCMD_QUERY_SERVER_INFO,
       [](Tessary& t) {
         QueryServerResult r;
         return t.QueryServer(r);
       }},
      {"QueryUserInfo", SCMD_LIST_VIEW,
       [](Tessary& t) {
         QueryUserInfoResult r;
         return t.QueryUserInfo(r);
       }},
      {"List", SCMD_LIST,
       [](Tessary& t) {
         std::vector<NodeEntry> e;
         return t.List(7, "/", true, e);
       }},
      {"ListVersion", SCMD_LIST_VERSION,
       [](Tessary& t) {
         std::vector<ListVersionItem> i;
         return t.ListVersion(7, "/a.txt", i);
       }},
      {"GetLink", SCMD_SHARE_LINK,
       [](Tessary& t) {
         GetLinkResult r;
         return t.GetLink(7, "/a.txt", r);
       }},
  };
}

// Joins n copies; zero or a negative n gives an empty string. Repeat("41", 70) is 140 hex digits,
// that is 70 bytes.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

class Requests : public NasTest {
 protected:
  // The base set-up has to run first, since it starts the simulator that AddView talks to. View 7
  // is the one most tests name in their calls.
  void SetUp() override {
    NasTest::SetUp();
    ASSERT_FALSE(nas.AddView(7, 3, "/Sync").empty()) << nas.error();
  }
};

// --- checks before sending

TEST_F(Requests, IdentityWithoutAddressSendsNothing) {
  // The planted -20 must be replaced by the -10 of a failed check, so an old error cannot be
  // mistaken for the new one.
  for (const Op& op : AllOps()) {
    Tessary t;
    t.SetUser(kUser, kPassword);
    t.SetError(-20, "earlier");
    EXPECT_EQ(-1, op.run(t)) << op.name;
    EXPECT_EQ(-10, t.GetErrorCode()) << op.name;
    EXPECT_EQ("missing server ip address", t.GetErrorText()) << op.name;
  }
  EXPECT_EQ(0u, nas.Requests().size());
  // The connection count is stricter than the request count: it also rules out a connection that
  // was opened and then dropped without a request.
  EXPECT_EQ(0, nas.Status()["connections"].asInt());
}

// Auth looks for the identity before the address, while the other four in the table look for the
// address first. TestConnection and QueryServer are left out because the table is about operations
// that need both.
TEST_F(Requests, OrderOfTheChecks) {
  struct Case {
    const char* op;
    const char* text;
  } cases[] = {{"Auth", "missing authentication info"},
               {"QueryUserInfo", "missing server ip address"},
               {"List", "missing server ip address"},
               {"ListVersion", "missing server ip address"},
               {"GetLink", "missing server ip address"}};
  for (const Case& c : cases) {
    for (const Op& op : AllOps()) {
      if (std::string(op.name) != c.op) continue;
      Tessary t;  // neither an address nor an identity
      EXPECT_EQ(-1, op.run(t)) << c.op;
      EXPECT_EQ(-10, t.GetErrorCode()) << c.op;
      EXPECT_EQ(c.text, t.GetErrorText()) << c.op;
      // With an address, each but the two without identity asks for one.
      t.SetServer("127.0.0.1", nas.port());
      // The same client is used again with only the address added. Auth repeats its first message,
      // and the other four move on to their second check.
      EXPECT_EQ(-1, op.run(t)) << c.op;
      EXPECT_EQ("missing authentication info", t.GetErrorText()) << c.op;
    }
  }
  EXPECT_EQ(0u, nas.Requests().size());
}

// List and ListVersion refuse view 0 or an empty path before any request is made. GetLink passes
// both on and leaves the decision to the server, so a caller of GetLink gets no local protection
// against empty arguments.
TEST_F(Requests, ArgumentsOfListAndListVersionButNotGetLink) {
  struct Case {
    uint64_t view;
    const char* path;
  } cases[] = {{0, "/a.txt"}, {7, ""}, {0, ""}};
  for (const Case& c : cases) {
    Tessary t;
    Configure(t);
    std::vector<NodeEntry> entries;
    EXPECT_EQ(-1, t.List(c.view, c.path, true, entries));
    EXPECT_EQ(-10, t.GetErrorCode());
    EXPECT_EQ("invalid arguments", t.GetErrorText());
    std::vector<ListVersionItem> items;
    EXPECT_EQ(-1, t.ListVersion(c.view, c.path, items));
    EXPECT_EQ("invalid arguments", t.GetErrorText());
  }
  // Checked before the second loop, because from there on GetLink does send.
  EXPECT_EQ(0u, nas.Requests().size());
  for (const Case& c : cases) {
    Tessary t;
    Configure(t);
    GetLinkResult link;
    EXPECT_EQ(0, t.GetLink(c.view, c.path, link)) << t.GetErrorText();
  }
  // One request per row, in the order of the table: index 0 carries view 0 and index 1 the empty
  // path.
  std::vector<Json::Value> sent = Objects(SCMD_SHARE_LINK);
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(0u, sent[0]["view_id"].asUInt64());
  EXPECT_EQ("", sent[1]["path"].asString());
}

// --- what is sent

TEST_F(Requests, EachRequestsKeysAndCommand) {
  // The six calls are made in the same order as the rows of cmds and actions below, because the
  // recorded requests are matched to them by index. Adding or moving a call means changing both
  // arrays and the index tests after the loop.
  Tessary t;
  Configure(t);
  std::string session;
  QueryServerResult server;
  QueryUserInfoResult user;
  std::vector<NodeEntry> nodes;
  std::vector<ListVersionItem> items;
  GetLinkResult link;
  ASSERT_EQ(0, t.Auth("PC-1", session, true)) << t.GetErrorText();
  ASSERT_EQ(0, t.QueryServer(server)) << t.GetErrorText();
  ASSERT_EQ(0, t.QueryUserInfo(user)) << t.GetErrorText();
  ASSERT_EQ(0, t.List(7, "/", false, nodes)) << t.GetErrorText();
  ASSERT_EQ(0, t.ListVersion(7, "/a.txt", items)) << t.GetErrorText();
  ASSERT_EQ(0, t.GetLink(7, "/a.txt", link)) << t.GetErrorText();
  Json::Value reqs = nas.Requests();
  ASSERT_EQ(6u, reqs.size());
  const int cmds[] = {18, 25, 17, 26, 28, 29};
  const char* actions[] = {"auth", "query_server_info", "query_user_info", "list", "list_version", "get_link"};
  for (Json::ArrayIndex i = 0; i < reqs.size(); ++i) {
    const Json::Value& r = reqs[i];
    EXPECT_EQ(cmds[i], r["cmd"].asInt());
    EXPECT_EQ(70, r["version"].asInt());
    // The header's length field stays 0 although an object follows, so the receiver cannot use it
    // to find the end of the request.
    EXPECT_EQ(0, r["pkt_len"].asInt());
    EXPECT_EQ(static_cast<int>(SYNC_PROTO_MAGIC), r["magic"].asInt());
    EXPECT_FALSE(r["tls"].asBool());
    EXPECT_EQ(actions[i], r["object"]["action"].asString());
    EXPECT_EQ("Windows", r["object"]["agent"]["platform"].asString());
    EXPECT_EQ(3320, r["object"]["agent"]["version"]["build"].asInt());
    // Index 1 is query_server_info, the one request of the six that carries no identity.
    bool identity = i != 1;
    EXPECT_EQ(identity, r["object"].isMember("username")) << actions[i];
    EXPECT_EQ(identity, r["object"].isMember("password")) << actions[i];
    EXPECT_FALSE(r["object"].isMember("session")) << actions[i];
    // One channel each: every request came on a connection of its own.
    if (i > 0) {
      EXPECT_NE(reqs[i - 1]["conn"].asInt(), r["conn"].asInt());
    }
  }
  EXPECT_EQ("PC-1", reqs[0]["object"]["client"].asString());
  // The last argument of Auth, true here, travels as the number 1 and not as a boolean.
  EXPECT_EQ(1, reqs[0]["object"]["dry_run"].asInt());
  EXPECT_EQ(kPassword, reqs[0]["object"]["password"].asString()) << "plain text, as the NAS expects";
  EXPECT_EQ(1, reqs[1]["object"]["get_all"].asInt());
  EXPECT_EQ(1, reqs[2]["object"]["get_view"].asInt());
  EXPECT_EQ(7u, reqs[3]["object"]["view_id"].asUInt64());
  EXPECT_EQ("/", reqs[3]["object"]["path"].asString());
  // The false passed to List arrives as 0. The merge_local key next to it is sent although List
  // has no argument for it.
  EXPECT_EQ(0, reqs[3]["object"]["list_dir_only"].asInt());
  EXPECT_EQ(1, reqs[3]["object"]["merge_local"].asInt());
  EXPECT_EQ("/a.txt", reqs[4]["object"]["path"].asString());
  EXPECT_EQ(7u, reqs[5]["object"]["view_id"].asUInt64());
  EXPECT_TRUE(ProtoUiEnv::Logged("start query_user_info protocol"));
  EXPECT_TRUE(ProtoUiEnv::Logged("end query_user_info protocol"));
}

// Configure also sets the user and password, so their absence from the request shows that the
// session displaced them. The second client has no identity at all and QueryServer still succeeds.
TEST_F(Requests, SessionGoesAloneAndQueryServerSendsNoIdentity) {
  Tessary t;
  Configure(t);
  t.SetSession(kSession);
  QueryUserInfoResult user;
  ASSERT_EQ(0, t.QueryUserInfo(user)) << t.GetErrorText();
  Json::Value sent = nas.Requests(SCMD_LIST_VIEW)[0]["object"];
  EXPECT_EQ(kSession, sent["session"].asString());
  EXPECT_FALSE(sent.isMember("username"));
  EXPECT_FALSE(sent.isMember("password"));

  Tessary anonymous;
  anonymous.SetServer("127.0.0.1", nas.port());
  anonymous.SetSSL(false, true, "");
  QueryServerResult server;
  ASSERT_EQ(0, anonymous.QueryServer(server)) << anonymous.GetErrorText();
  sent = nas.Requests(SCMD_QUERY_SERVER_INFO)[0]["object"];
  EXPECT_FALSE(sent.isMember("session"));
  EXPECT_FALSE(sent.isMember("username"));
  EXPECT_FALSE(sent.isMember("password"));
}

// --- server errors

TEST_F(Requests, ServerErrorCodes) {
  // The codes are decimal because JSON has no hex: 12292 is 0x3004 and gives -53, 12291 is 0x3003
  // and gives -54, 28672 is 0x7000 and gives -41. In the last two rows the operation fails while
  // the recorded code is 0 and the text is empty, so callers must test the return value and not
  // GetErrorCode. The code sent as text, "4100", counts as 0 and is not converted to a number.
  struct Case {
    Json::Value reply;  // the scripted reply
    int code;
    const char* text;
  } cases[] = {
      {NasSim::Parse(R"({"error": {"code": 12292, "reason": "read only"}})"), -53,
       "protocol error, reason = 'read only'"},
      {NasSim::Parse(R"({"error": {"code": 12291, "reason": "r"}})"), -54, "protocol error, reason = 'r'"},
      {NasSim::Parse(R"({"error": {"code": 16385, "reason": "q"}})"), -40, "protocol error, reason = 'q'"},
      {NasSim::Parse(R"({"error": {"code": 28673, "reason": "i"}})"), -40, "protocol error, reason = 'i'"},
      {NasSim::Parse(R"({"error": {"code": 28672, "reason": "i"}})"), -41, "protocol error, reason = 'i'"},
      {NasSim::Parse(R"({"error": {"code": 12292}})"), -53, "protocol error, reason = ''"},
      {NasSim::Parse(R"({"error": {"code": 0, "reason": "fine?"}})"), 0, ""},
      {NasSim::Parse(R"({"error": {"code": "4100", "reason": "text code"}})"), 0, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(nas.Script(SCMD_LIST_VIEW, NasSim::Obj({{"reply", c.reply}})));
    Tessary t;
    Configure(t);
    // Something other than 0 is planted so that the rows expecting 0 prove the recorder ran.
    t.SetError(-99, "before");
    QueryUserInfoResult user;
    // Marks the output before the call: 77 and one empty view must both survive the failure.
    user.uid = 77;
    user.view_list.resize(1);
    EXPECT_EQ(-1, t.QueryUserInfo(user)) << c.reply.toStyledString();
    EXPECT_EQ(c.code, t.GetErrorCode()) << c.reply.toStyledString();
    EXPECT_EQ(c.text, t.GetErrorText());
    EXPECT_EQ(77u, user.uid) << "a failed operation changes no output";
    EXPECT_EQ(1u, user.view_list.size());
  }
}

// The two refusals stay distinguishable for the user interface: a wrong password gives -74, the
// value for 0x1004, and an unknown user -71, the value for 0x1001.
TEST_F(Requests, WrongPasswordAndUnknownUserOfAuth) {
  struct Case {
    const char* user;
    const char* pass;
    int code;
  } cases[] = {{kUser, "wrong", -74}, {"nobody", kPassword, -71}};
  for (const Case& c : cases) {
    Tessary t;
    Configure(t);
    t.SetUser(c.user, c.pass);
    std::string session = "kept";
    EXPECT_EQ(-1, t.Auth("PC-1", session, false));
    EXPECT_EQ(c.code, t.GetErrorCode()) << c.user;
    EXPECT_EQ("kept", session);
  }
}

// Each output is filled with a recognisable value or size before the call. QueryUserInfo is
// missing from the list because the table of server error codes already checks its outputs.
TEST_F(Requests, FailedOperationsChangeNoOutput) {
  for (int cmd : {SCMD_AUTH_2, SCMD_QUERY_SERVER_INFO, SCMD_LIST, SCMD_LIST_VERSION, SCMD_SHARE_LINK}) {
    ASSERT_TRUE(nas.Script(cmd, NasSim::Obj({{"error", 0x3001}})));
  }
  Tessary t;
  Configure(t);
  std::string session = "kept";
  QueryServerResult server;
  server.server_id = "kept";
  std::vector<NodeEntry> nodes(2);
  std::vector<ListVersionItem> items(1);
  GetLinkResult link;
  link.link_id = "kept";
  EXPECT_EQ(-1, t.Auth("PC-1", session, false));
  EXPECT_EQ(-1, t.QueryServer(server));
  EXPECT_EQ(-1, t.List(7, "/", true, nodes));
  EXPECT_EQ(-1, t.ListVersion(7, "/a.txt", items));
  EXPECT_EQ(-1, t.GetLink(7, "/a.txt", link));
  // Only the error of the last call can be seen here, since each operation replaces what the one
  // before recorded. The scripted 0x3001 maps to -51.
  EXPECT_EQ(-51, t.GetErrorCode());
  EXPECT_EQ("kept", session);
  EXPECT_EQ("kept", server.server_id);
  EXPECT_EQ(2u, nodes.size());
  EXPECT_EQ(1u, items.size());
  EXPECT_EQ("kept", link.link_id);
}

// A failed connection must leave nothing behind that hinders the next call. Only the address is
// changed between the two, and the success has to clear both the code and the text.
TEST_F(Requests, FailureThenSuccessOnTheSameObject) {
  Tessary t;
  Configure(t);
  t.SetServer("127.0.0.1", 1);  // nothing listens
  QueryServerResult server;
  EXPECT_EQ(-1, t.QueryServer(server));
  EXPECT_EQ(-20, t.GetErrorCode());
  EXPECT_EQ("channel error while connecting to server", t.GetErrorText());
  t.SetServer("127.0.0.1", nas.port());
  ASSERT_EQ(0, t.QueryServer(server));
  EXPECT_EQ(0, t.GetErrorCode());
  EXPECT_EQ("", t.GetErrorText());
}

// Two kinds of failure share one text and differ in the code: a reply that ends early gives -20,
// and bytes the stream cannot accept give -31. The binary value is the exception, a complete reply
// that still gives -20.
TEST_F(Requests, BrokenRepliesAreStreamErrors) {
  struct Case {
    Json::Value script;
    int code;
    const char* text;
  } cases[] = {
      {NasSim::Obj({{"drop", true}}), -20, "stream error while receiving response"},
      {NasSim::Obj({{"truncate", 5}}), -20, "stream error while receiving response"},
      {NasSim::Obj({{"raw_hex", "77"}, {"close_after", true}}), -31, "stream error while receiving response"},
      // Nested deeper than the stream takes, on a connection that stays open: refused at
      // once, not after the time-out.
      {NasSim::Obj({{"raw_hex", Repeat("41", 70)}}),
       -31, "stream error while receiving response"},
      // A binary value: the client keeps no folder for one, so nothing lands on disk.
      {NasSim::Obj({{"reply", NasSim::Parse(R"({"server_id": "s", "blob": {"$binary": "00ff00ff"}})")}}), -20,
       "stream error while receiving response"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(nas.Script(SCMD_QUERY_SERVER_INFO, c.script));
    Tessary t;
    Configure(t);
    QueryServerResult server;
    EXPECT_EQ(-1, t.QueryServer(server)) << c.script.toStyledString();
    EXPECT_EQ(c.code, t.GetErrorCode()) << c.script.toStyledString();
    EXPECT_EQ(c.text, t.GetErrorText());
  }
  // A keep-alive is not skipped: it is the reply.
  ASSERT_TRUE(nas.Script(SCMD_QUERY_SERVER_INFO, NasSim::Obj({{"keepalives", 1}})));
  Tessary t;
  Configure(t);
  QueryServerResult server;
  EXPECT_EQ(0, t.QueryServer(server));
  // The keep-alive holds no server fields, so the call returns 0 with an empty id. Success alone
  // does not tell the caller that the server described itself.
  EXPECT_EQ("", server.server_id);
}

// The client waits in slices and looks at the abort flag between them, so a shorter slice makes
// the abort quick. The 60 second time-out is far longer than the test should take, which keeps the
// time-out from being what ends the request.
TEST_F(Requests, AbortFlagEndsAWaitingRequest) {
  DedarApplication::BufferedIOBase::setWaitSliceForTest(1);
  ASSERT_TRUE(nas.Script(SCMD_QUERY_SERVER_INFO, NasSim::Obj({{"hang", true}})));
  int abort_flag = 0;
  Tessary t;
  Configure(t);
  t.SetTimeout(60);
  t.SetAbortFlag(&abort_flag);
  // Starts at 1, which is neither success nor failure, so a worker that did not store its result
  // would be noticed.
  std::atomic<int> rc{1};
  std::thread worker([&] {
    QueryServerResult r;
    rc = t.QueryServer(r);
  });
  // Waits until the simulator is holding the request. Setting the flag earlier could end the call
  // while it is still connecting or sending, which would give a different error text.
  ASSERT_TRUE(nas.WaitHangs(1, 30));
  // The flag is a plain int shared with the worker thread, so it is written atomically.
  __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
  // The error code and text belong to the client the worker is using; they may be read only after
  // the join.
  worker.join();
  EXPECT_EQ(-1, rc.load());
  // An abort is reported exactly like a broken reply, with -20 and the same text. A caller who
  // needs to tell them apart has to look at its own flag.
  EXPECT_EQ(-20, t.GetErrorCode());
  EXPECT_EQ("stream error while receiving response", t.GetErrorText());
  nas.Release();
  // The slice is set through a static function and would otherwise stay in force for the tests
  // that follow; -1 undoes the value set at the start.
  DedarApplication::BufferedIOBase::setWaitSliceForTest(-1);
}

// --- replies

TEST_F(Requests, AuthSession) {
  // A position of 0 from find means that the session begins with this prefix; the rest differs
  // from grant to grant.
  Tessary t;
  Configure(t);
  std::string session;
  ASSERT_EQ(0, t.Auth("PC-1", session, false)) << t.GetErrorText();
  EXPECT_EQ(0u, session.find("sim-session-"));
  // The session granted serves the next request, and the object did not keep it.
  Tessary s;
  // This sets the account as well, but a session goes out alone, so the query succeeds only if the
  // granted session is accepted.
  Configure(s);
  s.SetSession(session);
  QueryUserInfoResult user;
  EXPECT_EQ(0, s.QueryUserInfo(user)) << s.GetErrorText();
  EXPECT_FALSE(nas.Requests(SCMD_AUTH_2)[0]["object"].isMember("session"));

  ASSERT_TRUE(nas.Script(SCMD_AUTH_2, NasSim::Obj({{"omit", NasSim::Parse(R"(["session"])")}})));
  // A reply without a session is still a success and overwrites the old value with an empty text.
  // Callers have to check for an empty session after a return of 0.
  session = "old";
  EXPECT_EQ(0, t.Auth("PC-1", session, true));
  EXPECT_EQ("", session);
}

// The two maps and the plain texts treat absence differently. A missing package_version or jxm map
// leaves the caller's fields as they were, while a missing text is stored as empty. A record that
// is used twice can therefore mix values of two replies, which a fresh record avoids.
TEST_F(Requests, QueryServerFieldsAndAbsentMaps) {
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "SN-9"}, {"server_id", "srv-9"}, {"major", 4}, {"minor", 2},
                                   {"build", 3411}, {"jxm_major", 7}, {"jxm_minor", 1}, {"jxm_build", 42218},
                                   {"jxm_fix", 3}, {"jxm_unique", "uniq-x"}})));
  Tessary t;
  Configure(t);
  QueryServerResult r;
  ASSERT_EQ(0, t.QueryServer(r)) << t.GetErrorText();
  EXPECT_EQ("SN-9", r.database_serial);
  EXPECT_EQ("srv-9", r.server_id);
  EXPECT_EQ(4u, r.package_major);
  EXPECT_EQ(2u, r.package_minor);
  EXPECT_EQ(3411u, r.package_build);
  EXPECT_EQ(7u, r.jxm_major);
  EXPECT_EQ(1u, r.jxm_minor);
  EXPECT_EQ(42218u, r.jxm_build);
  EXPECT_EQ(3u, r.jxm_fix);
  EXPECT_EQ("uniq-x", r.unique);

  ASSERT_TRUE(nas.Script(SCMD_QUERY_SERVER_INFO,
                         NasSim::Obj({{"omit", NasSim::Parse(R"(["package_version", "jxm", "server_id"])")}})));
  QueryServerResult kept;
  // These values differ from what the simulator holds, 3411, 3 and "uniq-x", so a field that was
  // read after all would show.
  kept.package_build = 1;
  kept.jxm_fix = 2;
  kept.unique = "u";
  kept.server_id = "gone";
  ASSERT_EQ(0, t.QueryServer(kept));
  EXPECT_EQ(1u, kept.package_build);
  EXPECT_EQ(2u, kept.jxm_fix);
  EXPECT_EQ("u", kept.unique);
  EXPECT_EQ("", kept.server_id) << "the texts are always read";
  EXPECT_EQ("SN-9", kept.database_serial);
}

TEST_F(Requests, QueryUserInfoViews) {
  // The user is in two groups; the record keeps one gid, and it is the first of the list, 101.
  ASSERT_TRUE(nas.SetUser(1026, {101, 5}, true));
  Json::Value model;
  // Each view tests one reading rule. "Read-Write" differs only in case from a known privilege and
  // falls to 0, a null version reads as 0, and 4294967295, all 32 bits set, becomes -1 in the
  // signed field.
  model["views"] = NasSim::Parse(R"([
    {"view_id": 8, "node_id": 4, "remote_path": "/Photos", "name": "Photos", "privilege": "read-only",
     "version": 3, "share_priv_disabled": 1, "is_encryption": 1, "is_mounted": 0},
    {"view_id": 9, "node_id": 5, "remote_path": "/Case", "privilege": "Read-Write", "version": null},
    {"view_id": 10, "node_id": 6, "remote_path": "/None", "privilege": "none", "version": 4294967295}
  ])");
  ASSERT_TRUE(nas.Model(model)) << nas.error();
  Tessary t;
  Configure(t);
  QueryUserInfoResult r;
  r.view_list.resize(1);
  r.view_list[0].name = "already there";
  ASSERT_EQ(0, t.QueryUserInfo(r)) << t.GetErrorText();
  EXPECT_EQ(1026u, r.uid);
  EXPECT_EQ(101u, r.gid);
  EXPECT_TRUE(r.is_admin_group);
  // One entry from before the call, view 7 from the set-up and the three views of the model.
  ASSERT_EQ(5u, r.view_list.size());
  EXPECT_EQ("already there", r.view_list[0].name) << "appended, not emptied first";
  const ViewEntry& sync = r.view_list[1];
  EXPECT_EQ(7u, sync.view_id);
  // View 7 has full access, shown as 2; read-only is 1, and a privilege that is not recognised is
  // 0, the same as none.
  EXPECT_EQ(2, sync.privilege);
  EXPECT_EQ(1, sync.version);
  EXPECT_TRUE(sync.is_mounted);
  const ViewEntry& photos = r.view_list[2];
  EXPECT_EQ("Photos", photos.name);
  EXPECT_EQ(1, photos.privilege);
  EXPECT_EQ(3, photos.version);
  EXPECT_TRUE(photos.share_priv_disabled);
  EXPECT_TRUE(photos.is_encryption);
  EXPECT_FALSE(photos.is_mounted);
  EXPECT_EQ(0, r.view_list[3].privilege) << "compared exactly";
  EXPECT_EQ(0, r.view_list[3].version) << "absent: 0, not -1";
  EXPECT_EQ(0, r.view_list[4].privilege);
  EXPECT_EQ(-1, r.view_list[4].version) << "a signed 32-bit number";
}

// Both calls fill the same vector. The first asks for folders only, so a.txt is left out and docs
// is the single entry; the second adds b.txt and inner, which makes three. A caller who wants just
// one listing has to clear the vector first.
TEST_F(Requests, ListAppendsEachListing) {
  ASSERT_NE(0u, nas.CreateFolder(7, "/docs"));
  ASSERT_NE(0u, nas.CreateFile(7, "/docs/b.txt", "b"));
  ASSERT_NE(0u, nas.CreateFile(7, "/a.txt", "a"));
  ASSERT_NE(0u, nas.CreateFolder(7, "/docs/inner"));
  Tessary t;
  Configure(t);
  std::vector<NodeEntry> nodes;
  ASSERT_EQ(0, t.List(7, "/", true, nodes)) << t.GetErrorText();
  ASSERT_EQ(0, t.List(7, "/docs", false, nodes)) << t.GetErrorText();
  ASSERT_EQ(3u, nodes.size());
  EXPECT_EQ("docs", nodes[0].name);
  EXPECT_TRUE(nodes[0].is_dir);
  EXPECT_NE(0u, nodes[0].node_id);
  EXPECT_EQ("b.txt", nodes[1].name);
  EXPECT_FALSE(nodes[1].is_dir);
  EXPECT_EQ("inner", nodes[2].name);
  EXPECT_TRUE(nodes[2].is_dir);
  // A path that is no folder of the view is the NAS's refusal.
  EXPECT_EQ(-1, t.List(7, "/a.txt", true, nodes));
  // This is the value for server code 0x3003, so the request did reach the server; the client's
  // own argument check would have given -10.
  EXPECT_EQ(-54, t.GetErrorCode());
  EXPECT_EQ(3u, nodes.size());
}

// The sequence number counts the items of one reply from 1 and is not the index in the vector.
// Here an entry already stands at index 0, so item 1 has number 1, while in the empty vector
// further down the item at index 1 has number 2.
TEST_F(Requests, ListVersionNumbersTheItems) {
  ASSERT_NE(0u, nas.CreateFile(7, "/a.txt", "one", 1700000000));
  ASSERT_NE(0u, nas.ModifyFile(7, "/a.txt", "two!", 1700000100));
  uint64_t last = nas.ModifyFile(7, "/a.txt", "three", 1700000200);
  ASSERT_NE(0u, last);
  Tessary t;
  Configure(t);
  std::vector<ListVersionItem> items(1);
  ASSERT_EQ(0, t.ListVersion(7, "/a.txt", items)) << t.GetErrorText();
  ASSERT_EQ(4u, items.size());
  const char* contents[] = {"one", "two!", "three"};
  for (uint32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(i, items[i].seq);
    EXPECT_EQ(7u, items[i].view_id);
    EXPECT_EQ(strlen(contents[i - 1]), items[i].size);
    EXPECT_EQ(nas.Digest(contents[i - 1])["md4"].asString(), items[i].hash);
    // The three versions were written 100 seconds apart, oldest first: item 3 is expected at
    // 1700000000 + 100 * 2 = 1700000200.
    EXPECT_EQ(1700000000u + 100 * (i - 1), items[i].mtime);
    EXPECT_EQ("/a.txt", items[i].path);
    EXPECT_EQ(1000u, items[i].uid);
    EXPECT_EQ(100u, items[i].gid);
  }
  // The id returned for the last change must come back as that of the newest version, which
  // confirms the order of the list.
  EXPECT_EQ(last, items[3].sync_id);

  // Scripted items: members of another kind read as 0 or empty.
  ASSERT_TRUE(nas.Script(SCMD_LIST_VERSION, NasSim::Obj({{"items", NasSim::Parse(R"([
    {"mtime": 1700000000, "ctime": 5, "file": {"hash": "h", "size": 9}, "exec_bit": {"exec_bit": 1},
     "is_remove": 1, "client_id": "pc-9", "mac_attribute": {"hash": "mh", "size": 2}, "sync_id": 44},
    {"path": 12}
  ])")}})));
  std::vector<ListVersionItem> scripted;
  // View 9 does not appear in the scripted items, so the view_id expected below can only come from
  // the argument of this call.
  ASSERT_EQ(0, t.ListVersion(9, "/x", scripted)) << t.GetErrorText();
  ASSERT_EQ(2u, scripted.size());
  EXPECT_EQ(0u, scripted[0].mtime) << "a plain number where a map belongs";
  EXPECT_EQ(5u, scripted[0].ctime);
  EXPECT_EQ("h", scripted[0].hash);
  EXPECT_EQ(9u, scripted[0].size);
  EXPECT_EQ("mh", scripted[0].mac_hash);
  EXPECT_EQ(2u, scripted[0].mac_size);
  EXPECT_TRUE(scripted[0].exec_bit);
  EXPECT_TRUE(scripted[0].is_remove);
  EXPECT_EQ("pc-9", scripted[0].client_id);
  EXPECT_EQ(44u, scripted[0].sync_id);
  EXPECT_EQ(9u, scripted[0].view_id);
  EXPECT_EQ(2u, scripted[1].seq);
  EXPECT_EQ("12", scripted[1].path) << "a number read as text gives its digits";

  ASSERT_TRUE(nas.Script(SCMD_LIST_VERSION, NasSim::Obj({{"omit", NasSim::Parse(R"(["items"])")}})));
  std::vector<ListVersionItem> none;
  // A reply without the list counts as a file with no versions, not as an error.
  EXPECT_EQ(0, t.ListVersion(7, "/a.txt", none));
  EXPECT_TRUE(none.empty());
}

// The port may come as text or as a number. Text is read from its leading digits: "443abc" gives
// 443, "x1" and the empty text give 0, and "99999999999" is held at 2147483647, the largest int.
// The result is not limited to valid port numbers, so a caller must be ready for 0 and for values
// above 65535.
TEST_F(Requests, GetLinkParts) {
  struct Case {
    Json::Value port;
    int expected;
  } cases[] = {{"5001", 5001}, {5001, 5001}, {"x1", 0}, {"443abc", 443}, {"", 0}, {"99999999999", 2147483647}};
  for (const Case& c : cases) {
    Json::Value host;
    host["external_ip"] = "203.0.113.9";
    host["external_port"] = c.port;
    host["use_https"] = 1;
    // Merging replaces just the host part. The redirect server, host id and link id checked below
    // still come from the simulator's usual reply.
    ASSERT_TRUE(nas.Script(SCMD_SHARE_LINK, NasSim::Obj({{"merge", NasSim::Obj({{"host", host}})}})));
    Tessary t;
    Configure(t);
    GetLinkResult link;
    ASSERT_EQ(0, t.GetLink(7, "/a.txt", link)) << t.GetErrorText();
    EXPECT_EQ(c.expected, link.external_port) << c.port.toStyledString();
    EXPECT_EQ("203.0.113.9", link.external_ip);
    EXPECT_TRUE(link.use_https);
    EXPECT_EQ("relay.sim.test", link.redirect_server);
    EXPECT_EQ("sim-host-0001", link.host_id);
    EXPECT_EQ(0u, link.link_id.find("sim-link-"));
  }
  // Without this part two texts stay empty and the call still succeeds. The port of 5001 shows
  // that the host part is read independently of it.
  ASSERT_TRUE(nas.Script(SCMD_SHARE_LINK, NasSim::Obj({{"omit", NasSim::Parse(R"(["zephrel"])")}})));
  Tessary t;
  Configure(t);
  GetLinkResult link;
  ASSERT_EQ(0, t.GetLink(7, "/a.txt", link));
  EXPECT_EQ("", link.redirect_server);
  EXPECT_EQ("", link.host_id);
  EXPECT_EQ(5001, link.external_port);
  EXPECT_EQ(0, t.GetErrorCode());
}

// --- the log

TEST_F(Requests, NoPasswordOrSessionInTheLog) {
  // Three secrets pass through the client in different directions: the password is sent, kSession
  // is sent in its place later, and the granted session is received. A refused List is added so
  // that the error path is logged too.
  Tessary t;
  Configure(t);
  std::string granted;
  ASSERT_EQ(0, t.Auth("PC-1", granted, false)) << t.GetErrorText();
  t.SetSession(kSession);
  QueryUserInfoResult user;
  ASSERT_EQ(0, t.QueryUserInfo(user)) << t.GetErrorText();
  ASSERT_TRUE(nas.Script(SCMD_LIST, NasSim::Obj({{"error", 0x1001}})));
  std::vector<NodeEntry> nodes;
  EXPECT_EQ(-1, t.List(7, "/", true, nodes));
  std::string log = ProtoUiEnv::Log();
  // These two checks come before the search for secrets, because an empty or missing log would
  // pass that search without proving anything.
  ASSERT_NE(std::string::npos, log.find("start auth protocol")) << "the traces are written";
  ASSERT_NE(std::string::npos, log.find("***")) << "the stream's trace masks the secrets";
  for (const std::string& secret : {std::string(kPassword), std::string(kSession), granted}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  }
}

}  // namespace
