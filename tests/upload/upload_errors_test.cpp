// The NAS's refusals of an upload and what each leaves behind, what the commit takes from
// the reply, and what of a transfer reaches the log.
#include <gtest/gtest.h>

#include <vector>

#include "upload_fixture.h"

namespace uploadtest {
namespace {

// An even number of seconds, which the FAT test relies on: T0 + 1 is odd and is rounded down to
// T0.
const time_t T0 = 1700000000;

TEST_F(UploadTest, ReplyErrors) {
  enum RowAfter { KEPT, REMOVED };
  // One refusal by the NAS and its traces on this side. A result of 0 does not mean the file was
  // uploaded: 0x9002 and 0x6001 return 0, yet the NAS keeps its old version. The row says whether
  // the local record of the file survives; where it does, it must still describe the old version.
  struct Case {
    uint32_t code;
    int result;
    RowAfter row;
    bool acl_filtered;
    bool conflict_renamed;
  } cases[] = {
      {0x9001, -1, REMOVED, false, false},
      {0x9002, 0, KEPT, false, false},
      {0x6001, 0, KEPT, false, false},
      {0x6002, -1, KEPT, false, true},
      {0x7000, -1, REMOVED, false, false},
      {0xB001, -1, KEPT, false, false},
      {0x9003, -31, KEPT, true, false},
      {0x9004, -26, KEPT, true, false},
      {0x9005, -1, KEPT, true, false},
      {0x4001, -15, KEPT, false, false},
      {0x1001, -6, KEPT, false, false},
      // Codes that convert to no client code are still refusals.
      {0x4003, -7, KEPT, false, false},
      {0x7001, -7, KEPT, false, false},
      {0xC000, -7, KEPT, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    char name[32];
    // Each case has its own file, so a row or filter left by one cannot affect the next.
    snprintf(name, sizeof name, "/e%d.txt", n++);
    SCOPED_TRACE(name);
    const std::string path = name;
    Seed(path, "base content", T0);
    DBFileInfo before;
    ASSERT_EQ(1, Row(path, before));
    // Both the content and the time differ from the seeded record, so there is something to
    // upload.
    Write(path, "changed content", T0 + 10);
    Json::Value set = NasSim::Obj({{"op", "path_error"}, {"view_id", static_cast<Json::UInt64>(kView)},
                                   {"path", path}, {"code", c.code}, {"count", 1}});
    ASSERT_TRUE(sim.Call(set)["ok"].asBool());
    EXPECT_EQ(c.result, Run(path));
    if (c.result == 0) {
      EXPECT_EQ(UI_NOTIFY_CLIENT_MODIFY, controller.GetUINotification());
    }
    // No commit in any case: the NAS kept its version.
    EXPECT_EQ(before.syncID, Item(path)["sync_id"].asUInt64());
    EXPECT_EQ("base content", Nas(path));
    DBFileInfo after;
    if (c.row == REMOVED) {
      EXPECT_EQ(0, Row(path, after));
    } else {
      ASSERT_EQ(1, Row(path, after));
      EXPECT_EQ(before.syncID, after.syncID);
      // The kept row still holds the seeded time T0 while the file on disk has T0 + 10, so the
      // change remains visible as not uploaded.
      EXPECT_EQ(before.localFileModTime, after.localFileModTime);
      EXPECT_EQ(U(before.fileCheckSum), U(after.fileCheckSum));
    }
    std::vector<FilteredEvent> filtered;
    // Only 0x9003, 0x9004 and 0x9005 leave an entry in this filter, and exactly one each.
    db->getLocalFilteredEvent(FilteredEvent::FILTERED_ACL, ustring(path.c_str()), 0, filtered);
    EXPECT_EQ(c.acl_filtered ? 1u : 0u, filtered.size());
    // For 0x6002 alone the file is no longer under its own name; the test does not look at where
    // it went.
    EXPECT_EQ(c.conflict_renamed, !std::filesystem::exists(Local(path)));
  }
}

TEST_F(UploadTest, CommitTakesTheReply) {
  struct Case {
    const char* name;
    const char* merge;  // into the NAS's reply to the upload
    const char* omit;   // a member left out of it, or ""
    // True if the new row keeps the size and checksum of the old record. That needs refer 1 and a
    // file_id that is missing or 0. With file_id 5, or with refer 0, the row gets the 15 bytes of
    // "the new content" and the hash that the NAS now holds.
    bool base_size_and_hash;
    const char* share_hash;
  } cases[] = {
      {"refer without file_id keeps the base", "{\"file\": {\"refer\": 1}}", "", true, "sp"},
      {"refer with file_id 0 keeps the base", "{\"file\": {\"refer\": 1, \"file_id\": 0}}", "", true, "sp"},
      {"refer with a file_id takes the request", "{\"file\": {\"refer\": 1, \"file_id\": 5}}", "", false, "sp"},
      {"no refer takes the request", "{\"file\": {\"refer\": 0, \"file_id\": 5}}", "", false, "sp"},
      {"share-privilege hash only from share_privilege", "{}", "share_privilege", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/c" + std::to_string(n++) + ".txt";
    Seed(path, "base", T0);
    DBFileInfo base;
    ASSERT_EQ(1, Row(path, base));
    Write(path, "the new content", T0 + 20);
    Json::Value merge = NasSim::Parse(c.merge);
    merge["exec_bit"]["exec_bit"] = 1;
    // 511 is 0777 in octal.
    merge["unix_perm"] = NasSim::Parse("{\"uid\": 5, \"gid\": 6, \"mode\": 511}");
    merge["kestrova_acl"] = NasSim::Parse("{\"acl\": \"acl-text\", \"hash\": \"acl-hash\"}");
    // The hash in here is a decoy: the stored one has to come from share_privilege, so "not-this"
    // must never show up in the row.
    merge["share_priv"] = NasSim::Parse(
        "{\"disabled\": 1, \"deny_list\": \"d\", \"ro_list\": \"r\", \"rw_list\": \"w\", \"hash\": \"not-this\"}");
    if (std::string(c.omit).empty()) merge["share_privilege"]["hash"] = "sp";
    Json::Value script = NasSim::Obj({{"merge", merge}});
    // With share_privilege left out of the reply, the stored hash must be empty, although
    // share_priv still offers one.
    if (!std::string(c.omit).empty()) script["omit"].append(c.omit);
    ASSERT_TRUE(sim.Script(SCMD_EVT_RECV_4, script));
    ASSERT_EQ(0, Run(path));

    DBFileInfo row;
    ASSERT_EQ(1, Row(path, row));
    // The sync id follows the NAS in every case, even where the size and checksum stay those of
    // the base.
    EXPECT_EQ(Item(path)["sync_id"].asUInt64(), row.syncID);
    if (c.base_size_and_hash) {
      EXPECT_EQ(base.fileSize, row.fileSize);
      EXPECT_EQ(U(base.fileCheckSum), U(row.fileCheckSum));
    } else {
      EXPECT_EQ(15u, row.fileSize);
      EXPECT_EQ(Item(path)["hash"].asString(), U(row.fileCheckSum));
    }
    // Both times come from the uploaded file, also where the size and checksum were kept.
    EXPECT_EQ(static_cast<uint32_t>(T0 + 20), row.fileModTime);
    EXPECT_EQ(static_cast<uint32_t>(T0 + 20), row.localFileModTime);
    // The attributes are checked on the server's side of the record, where the reply's values are
    // stored.
    DBFileInfo server = ServerSide(path);
    EXPECT_EQ(1u, server.execBit);
    EXPECT_EQ(5u, server.unixUid);
    EXPECT_EQ(6u, server.unixGid);
    EXPECT_EQ(511u, server.unixMode);
    EXPECT_EQ("acl-text", U(server.aclAttribute));
    EXPECT_EQ("acl-hash", U(server.aclHash));
    EXPECT_EQ(1u, server.sharePrivDisabled);
    EXPECT_EQ("d", U(server.sharePrivDenyList));
    EXPECT_EQ("r", U(server.sharePrivRoList));
    EXPECT_EQ("w", U(server.sharePrivRwList));
    EXPECT_EQ(c.share_hash, U(server.sharePrivHash));
  }
}

TEST_F(UploadTest, OnAFatVolumeAnOddTimeIsSentAsTheEvenOneBelow) {
  // FAT stores modification times in steps of two seconds, so T0 + 1 cannot be kept exactly there.
  entry.isMSDOS = true;
  Write("/fat.txt", "x", T0 + 1);
  ASSERT_EQ(0, Run("/fat.txt"));
  std::vector<Json::Value> sent = Sent(SCMD_EVT_RECV_4);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(T0, sent[0]["mtime"]["mtime"].asInt64());
  DBFileInfo row;
  ASSERT_EQ(1, Row("/fat.txt", row));
  EXPECT_EQ(static_cast<uint32_t>(T0), row.localFileModTime);
  // The same file again: equal to the record on the volume's grain, nothing to send.
  ASSERT_EQ(0, Run("/fat.txt"));
  // Still only the request of the first run. Compared exactly, T0 + 1 on disk against T0 in the
  // row would have looked like a change and been sent again.
  EXPECT_EQ(1u, sim.Requests(SCMD_EVT_RECV_4).size());
}

TEST_F(UploadTest, TheRequestPathFollowsTheSessionsRemoteFolder) {
  // A session on the share's root sends the event path alone.
  ASSERT_FALSE(sim.AddView(8, 4, "/").empty());
  // The entry has to name the same view and node as the one just added to the simulator, and goes
  // into the registry before the upload runs.
  entry.view_id = 8;
  entry.node_id = 4;
  entry.remote_path = "/";
  Registry::GetInstance().Set(entry);
  Write("/a/b.txt", "root share", T0);
  ASSERT_EQ(0, Run("/a/b.txt"));
  std::vector<Json::Value> sent = Sent(SCMD_EVT_RECV_4);
  ASSERT_EQ(1u, sent.size());
  // The root adds nothing: simply joining "/" and "/a/b.txt" would give "//a/b.txt".
  EXPECT_EQ("/a/b.txt", sent[0]["path"].asString());
  EXPECT_EQ(8u, sent[0]["view_id"].asUInt64());
  EXPECT_TRUE(sim.View(8)["items"]["/a/b.txt"].isObject());
}

TEST_F(UploadTest, AnOffsetBeyondTheDataEndsTheResumedAttempt) {
  Write("/far.bin", Pattern(800000, 21), T0);
  // The first resume request is answered normally, so that the second one, which carries the data,
  // is the one that breaks off.
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER));
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"drop_after_data", 5000}})));
  // The broken attempt leaves a job in the cache, and that makes the next Run a resumed one.
  EXPECT_EQ(ERR_IO, Run("/far.bin"));
  // The file has 800000 bytes, so 800001 is the first offset beyond its end.
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER,
                         NasSim::Obj({{"reply", NasSim::Parse("{\"file\": {\"offset\": 800001}}")}})));
  // Empties the record of requests, so that the counts below cover only the resumed attempt.
  sim.Requests(-1, true);
  EXPECT_EQ(ERR_PROTO, Run("/far.bin"));
  // Only the status was asked; nothing was sent from a place that does not exist.
  ASSERT_EQ(1u, sim.Requests(SCMD_RESUME_TRANSFER).size());
  EXPECT_EQ("resume_get_status", sim.Requests(SCMD_RESUME_TRANSFER)[0u]["object"]["action"].asString());
  EXPECT_EQ(0u, sim.Requests(SCMD_EVT_RECV_4).size());
  // The job has to leave the cache too; otherwise the next attempt would try to resume it again
  // instead of starting anew.
  EXPECT_FALSE(ResumeTransMgr::GetInstance().HasToken(ResumeTransMgr::GenToken(kSess, "/far.bin", "Upload")));
  // The next attempt starts anew and goes through.
  ASSERT_EQ(0, Run("/far.bin"));
  DBFileInfo row;
  EXPECT_EQ(1, Row("/far.bin", row));
}

TEST_F(UploadTest, NoResumeTokenOrSessionReachesTheLog) {
  LogTo("t.log");
  Write("/secret.bin", Pattern(600000, 20), T0);
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER));
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"drop_after_data", 1000}})));
  EXPECT_EQ(ERR_IO, Run("/secret.bin"));
  // Resumes the job that the broken attempt left, so the log covers the resumed path as well as
  // the first.
  ASSERT_EQ(0, Run("/secret.bin"));
  ResumeTransMgr::GetInstance().Print();
  const std::string log = Log("t.log");
  std::vector<Json::Value> steps = Sent(SCMD_RESUME_TRANSFER);
  // Two requests for each attempt; the second one of the first attempt already carries the token
  // that the NAS gave out.
  ASSERT_EQ(4u, steps.size());
  const std::string token = steps[1]["resume_token"].asString();
  // An empty string is found at position 0 of any text, so the search below would fail for the
  // wrong reason.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(std::string::npos, log.find(token));
  EXPECT_EQ(std::string::npos, log.find(kSession));
  // The masked lines must be there: they show that these places did write to the log, so the
  // missing token is not just due to silence.
  EXPECT_NE(std::string::npos, log.find("Get upload resume token: ***"));
  EXPECT_NE(std::string::npos, log.find("\"_resume_token\": ***"));
  EXPECT_NE(std::string::npos, log.find("Resumable Upload send request: "));
  // The local token is the cache's own key, made of session, kind and path, and is logged in full;
  // the masking is for the token from the NAS.
  EXPECT_NE(std::string::npos, log.find("Resumable upload error, save reuqest with local resume_token: 1|Upload|/secret.bin."));
}

}  // namespace
}  // namespace uploadtest
