// The simulator's share model through the client's own stream: what the helper's changes
// on the NAS side look like in "pull_event", "get_profile" and "long_poll" replies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "channel.h"
#include "host_files.h"
#include "nas_sim.h"
#include "pobject.h"
#include "proto-client.h"
#include "proto-common.h"
#include "stream.h"

namespace {

const char kSession[] = "sess-share-1";
const uint64_t kView = 7;
const uint64_t kNode = 3;

std::string Str(const PObject& v) { return v.asString().c_str_utf8(); }

// GoogleTest builds a new fixture for each test, so every test has its own simulator and its sync
// ids start again at 1.
class NasSimShare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Received files land on a drive of this test's own.
    setenv("WIN32_DRIVE_T", dir.path().c_str(), 1);
    ASSERT_TRUE(sim.Start()) << sim.error();
    folder = sim.AddView(kView, kNode, "/Sync", dir / "view");
    ASSERT_EQ(dir / "view", folder) << sim.error();
  }

  // A channel introduced with "connect" for the view.
  void Connect(Channel& ch) {
    ASSERT_EQ(0, ch.Open("127.0.0.1", sim.port()));
    PObject req, rsp;
    InitRequest(req, "connect");
    req["session"] = kSession;
    req["view_id"] = PObject::integer_type(kView);
    ASSERT_EQ(0, RunProtocol(ch, stream, SCMD_REQUEST_CONNECT, req, rsp));
    ASSERT_FALSE(rsp.hasMember("error")) << rsp.toString().c_str_utf8();
  }

  // Asks for the events of /Sync after the position `since`: 0 brings the whole view, and the
  // newest id brings an empty list.
  PObject Pull(Channel& ch, uint64_t since) {
    PObject req, rsp;
    InitRequest(req, "pull_event");
    req["sync_id"] = PObject::integer_type(since);
    req["session"] = kSession;
    req["path"] = "/Sync";
    req["view_id"] = PObject::integer_type(kView);
    req["node_id"] = PObject::integer_type(kNode);
    req["recursive"] = true;
    req["file"]["offset"] = PObject::integer_type(0);
    req["mtime"]["offset"] = PObject::integer_type(0);
    // EXPECT, because ASSERT cannot stand in a function that returns a value; after a failure the
    // caller goes on with whatever rsp holds.
    EXPECT_EQ(0, RunProtocol(ch, stream, SCMD_EVT_PULL, req, rsp));
    return rsp;
  }

  // Members are destroyed in reverse order, so dir, declared first, outlives the simulator whose
  // view lies inside it.
  testsupport::TempDir dir{"nas-share"};
  NasSim sim;
  PStream stream;
  std::string folder;
};

// An operation returns the last sync id it used, and the pull lists a path once, under its newest
// id. /a.txt is created at 1 and modified at 4, so only 4 is listed; /e is created at 7 and
// touched at 9, so only 9 is.
TEST_F(NasSimShare, ChangesOnTheNasSideArePulledInOrder) {
  EXPECT_EQ(1u, sim.CreateFile(kView, "/a.txt", "hello", 1700000000));
  EXPECT_EQ(3u, sim.CreateFile(kView, "/d/f.txt", "x"));  // the folder /d takes 2
  EXPECT_EQ(4u, sim.ModifyFile(kView, "/a.txt", "hello again", 1700000500));
  // Removal goes from the inside out (/d/f.txt 5, /d 6) and creation from the outside in (/e 7,
  // /e/f.txt 8), as the ids wanted below show.
  EXPECT_EQ(8u, sim.Rename(kView, "/d", "/e"));  // 5 and 6 remove, 7 and 8 create
  EXPECT_EQ(9u, sim.Touch(kView, "/e", -1, NasSim::Obj({{"kestrova_acl",
                                                         NasSim::Obj({{"acl", "g:100:r"}})}})));
  // A path that exists is refused with 0 and uses no id: the content stays "hello again" and the
  // last id stays 9.
  EXPECT_EQ(0u, sim.CreateFile(kView, "/a.txt", "twice"));
  EXPECT_NE(std::string::npos, sim.error().find("exists"));
  EXPECT_EQ("hello again", testsupport::ReadHostFile(folder + "/a.txt"));
  EXPECT_EQ("x", testsupport::ReadHostFile(folder + "/e/f.txt"));
  EXPECT_EQ(9u, sim.LastSyncId());

  Channel ch(81920);
  Connect(ch);
  PObject rsp = Pull(ch, 0);
  struct Want {
    const char* path;
    uint64_t sync_id;
    bool removed;
    bool dir;
  };
  const Want want[] = {{"/a.txt", 4, false, false}, {"/d/f.txt", 5, true, false},
                       {"/d", 6, true, true},       {"/e/f.txt", 8, false, false},
                       {"/e", 9, false, true}};
  const PObject::array_type& list = rsp["event_list"].asArray();
  // Must stop the test on a difference: the loop below runs to list.size() and indexes want with
  // the same i, so a longer list would read past its end.
  ASSERT_EQ(sizeof(want) / sizeof(want[0]), list.size()) << rsp.toString().c_str_utf8();
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(want[i].path, Str(list[i]["path"]));
    EXPECT_EQ(want[i].sync_id, list[i]["sync_id"].asUInt64());
    EXPECT_EQ(want[i].removed, list[i]["is_removed"].asBool());
    EXPECT_EQ(want[i].dir, list[i]["is_dir"].asBool());
  }
  const PObject& a = list[0];
  EXPECT_EQ(sim.Digest("hello again")["md4"].asString(), Str(a["file"]["hash"]));
  EXPECT_EQ(11u, a["file"]["size"].asUInt64());
  EXPECT_EQ(1700000500u, a["mtime"]["mtime"].asUInt32());
  EXPECT_EQ("g:100:r", Str(list[4]["kestrova_acl"]["acl"]));
  EXPECT_EQ(9u, list[4]["max_id"].asUInt64());
  EXPECT_EQ(9u, rsp["next_sync_id"].asUInt64());
  // Up to date: the position comes back as it was sent.
  PObject again = Pull(ch, 9);
  EXPECT_TRUE(again["event_list"].asArray().empty());
  EXPECT_EQ(9u, again["next_sync_id"].asUInt64());
}

TEST_F(NasSimShare, UserAndProfilesFromTheSettings) {
  const std::string crlf = "[Common]\r\nname = *.tmp\r\n";
  ASSERT_TRUE(sim.SetUser(501, {100, 101}, true));
  ASSERT_TRUE(sim.SetProfiles({crlf}));
  const std::string hash = sim.Digest(crlf)["profile_md5"].asString();
  // The profile hash is taken over the text with LF line ends: the 24 bytes with CR LF hash like
  // the 22 bytes without CR.
  EXPECT_EQ(sim.Digest("[Common]\nname = *.tmp\n")["md5"].asString(), hash);

  Channel ch(81920);
  Connect(ch);
  const PObject rsp = Pull(ch, 0);
  EXPECT_EQ(501u, rsp["uid"].asUInt32());
  ASSERT_EQ(2u, rsp["group"].asArray().size());
  EXPECT_EQ(101u, rsp["group"][size_t(1)].asUInt64());
  EXPECT_TRUE(rsp["is_admin"].asBool());
  ASSERT_EQ(1u, rsp["profile_list"].asArray().size());
  EXPECT_EQ(hash, Str(rsp["profile_list"][size_t(0)]["hash"]));

  stream.SetDefaultRecvLocation(ustring("T:\\"));
  PObject req, reply;
  InitRequest(req, "get_profile");
  req["session"] = kSession;
  ASSERT_EQ(0, RunProtocol(ch, stream, SCMD_GET_PROFILE, req, reply));
  const PObject& got = reply;
  ASSERT_EQ(1u, got["profile_list"].asArray().size());
  const PObject& profile = got["profile_list"][size_t(0)];
  EXPECT_EQ(hash, Str(profile["hash"]));
  ASSERT_TRUE(profile["file"].isBinary());
  EXPECT_EQ(crlf.size(), profile["file"].asBinary().length);
  // The file arrives byte for byte, CR LF and all.
  std::string path = profile["file"].asBinary().path.c_str_utf8();
  // rfind from position 0 tests for a prefix; once it holds, substr(3) can drop "T:\" and the rest
  // is looked up in dir, the drive's host directory.
  ASSERT_EQ(0u, path.rfind("T:\\", 0)) << path;
  EXPECT_EQ(crlf, testsupport::ReadHostFile(dir.path() + "/" + path.substr(3)));
}

TEST_F(NasSimShare, LongPollIsHeldUntilTheViewChanges) {
  ASSERT_TRUE(sim.SetKeepAliveInterval(0.01));
  Channel ch(81920);
  Connect(ch);
  auto poll = [&](uint64_t since, PObject& rsp) {
    PObject req;
    InitRequest(req, "long_poll");
    req["session"] = kSession;
    PObject sub;
    sub["sync_id"] = PObject::integer_type(since);
    sub["path"] = "/Sync";
    sub["view_id"] = PObject::integer_type(kView);
    sub["node_id"] = PObject::integer_type(kNode);
    sub["recursive"] = true;
    req["subscribe"].asArray().push_back(sub);
    return RunProtocol(ch, stream, SCMD_LONG_POLLING, req, rsp);
  };
  PObject rsp;
  // Starts at 1 so that a poll that never ran cannot pass for the 0 of success.
  int result = 1;
  // The poll blocks, so it runs on a thread of its own; the main thread leaves ch, stream and rsp
  // alone until join, which also makes result and rsp visible to it.
  std::thread client([&] { result = poll(0, rsp); });
  // Waits until the simulator holds the poll; created earlier, the file would already be newer
  // than position 0 and the poll would have nothing to wait for.
  ASSERT_TRUE(sim.WaitHangs(1));
  EXPECT_EQ(1, sim.Status()["polls"].asInt());
  ASSERT_EQ(1u, sim.CreateFile(kView, "/new.txt", "n"));
  client.join();
  ASSERT_EQ(0, result);
  const PObject& first = rsp;
  ASSERT_EQ(1u, first["changes"].asArray().size()) << rsp.toString().c_str_utf8();
  EXPECT_EQ(kView, first["changes"][size_t(0)].asUInt64());
  EXPECT_FALSE(rsp.hasMember("type"));

  // Up to date again; released, the poll ends with no changes.
  PObject second;
  // Position 1 is the id of /new.txt, the newest there is, so this poll is held until
  // ReleasePolls.
  std::thread again([&] { result = poll(1, second); });
  ASSERT_TRUE(sim.WaitHangs(1));
  ASSERT_TRUE(sim.ReleasePolls());
  again.join();
  ASSERT_EQ(0, result);
  EXPECT_TRUE(second["changes"].isArray());
  EXPECT_TRUE(second["changes"].asArray().empty());
  EXPECT_TRUE(sim.WaitHangsAtMost(0));
  Json::Value polls = sim.Requests(SCMD_LONG_POLLING);
  ASSERT_EQ(2u, polls.size());
  EXPECT_EQ("replied", polls[0]["outcome"].asString());
  EXPECT_EQ("released", polls[1]["outcome"].asString());
}

}  // namespace
