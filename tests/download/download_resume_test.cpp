// What the NAS's refusals make of a download, and a transfer that breaks off: cached and
// continued at the received length, or dropped with nothing left behind; a full disk.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "download_fixture.h"

namespace dltest {
namespace {

const size_t kBig = 300000;  // beyond the stream's first 81920-byte chunk

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Each case makes the NAS refuse once (download_error_times is 1) for the same /e.txt. No case
// ever places the file, so the checks at the end of the loop that nothing was left behind hold
// from one case to the next.
TEST_F(DownloadTest, ErrorRepliesTable) {
  struct Case {
    const char* what;
    uint32_t code;
    int result;
    // Checked apart from the result because ERR_INT alone does not tell the outcome: the 0x800x
    // refusals pair it with ACTION_DONE, 0xB123 with ACTION_DEFAULT.
    ErrorAction action;
    bool removal_queued;
    const char* log;  // "" for none of the handler's "DownloadRemote:" lines
  } cases[] = {
      {"removed", 0x8001, ERR_INT, ACTION_DONE, true, "DownloadRemote: Object "},
      {"no access", 0x8002, ERR_INT, ACTION_DONE, false, "has no access permission, ignore event."},
      {"no access, other", 0x8003, ERR_INT, ACTION_DONE, false, "has no access permission, ignore event."},
      {"class 0xB", 0xB123, ERR_INT, ACTION_DEFAULT, false, ""},
      {"read only", 0x3004, ERR_PERMISS_READ_ONLY, ACTION_DEFAULT, false, "DownloadRemote: Bad response: "},
      // Maps to 0: still nothing was written.
      {"unmapped", 0x4003, ERR_SERVER, ACTION_DEFAULT, false, "DownloadRemote: Bad response: "},
      {"unmapped, class 7", 0x7001, ERR_SERVER, ACTION_DEFAULT, false, "DownloadRemote: Bad response: "},
  };
  sim.CreateFile(kView, "/e.txt", "refused", 1000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One log per case, named by the code in decimal (0x8001 gives errors-32769.log), so that a
    // line logged by an earlier case cannot satisfy this one.
    const std::string log_name = std::string("errors-") + std::to_string(c.code) + ".log";
    LogTo(log_name);
    ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_error", c.code}, {"download_error_times", 1}})));
    EXPECT_EQ(c.result, RunEvent(FromNas("/e.txt")));
    EXPECT_EQ(c.action, controller.GetErrorAction());
    // The first case queues a removal and the next expects an empty queue, so the events have to
    // be taken out on every pass.
    const std::vector<Event> queued = Drain();
    if (c.removal_queued) {
      ASSERT_EQ(1u, queued.size());
      EXPECT_EQ(Event::EV_REMOVE, queued[0].m_type);
      EXPECT_TRUE(queued[0].isServerEvent());
      EXPECT_EQ("/e.txt", U(queued[0].m_path));
    } else {
      EXPECT_TRUE(queued.empty());
    }
    const std::string log = Log(log_name);
    // An empty text turns the check round: the handler must have logged nothing under its prefix.
    if (*c.log)
      EXPECT_TRUE(Has(log, c.log)) << log;
    else
      EXPECT_FALSE(Has(log, "DownloadRemote:")) << log;
    EXPECT_FALSE(Exists("/e.txt"));
    EXPECT_EQ(0u, RowOf("/e.txt").syncID);
    EXPECT_TRUE(WorkFiles().empty());
    // A refusal is not a broken transfer: a job left under this token would make the next attempt
    // try to continue something that never began.
    EXPECT_FALSE(ResumeTransMgr::GetInstance().HasToken(ResumeTransMgr::GenToken(kSess, "/e.txt", "Download")));
  }
}

// The first run breaks after the cut and leaves a cached job plus one partial file; the second run
// must pick up both and remove them once the file is placed.
TEST_F(DownloadTest, BrokenBodyIsCachedAndContinuedAtTheReceivedLength) {
  const std::string content = Pattern(kBig, 7);
  sim.CreateFile(kView, "/big.bin", content, 1000000);
  const std::string hash = Item("/big.bin")["hash"].asString();
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_cut", 200000}, {"download_cut_times", 1}})));

  EXPECT_EQ(ERR_IO, RunEvent(FromNas("/big.bin")));
  const ustring token = ResumeTransMgr::GenToken(kSess, "/big.bin", "Download");
  ASSERT_TRUE(ResumeTransMgr::GetInstance().HasToken(token));
  const std::vector<std::string> kept = WorkFiles();
  ASSERT_EQ(1u, kept.size());
  // Measured between the two runs, because the partial file is gone after the second; it is the
  // offset the resumed request has to carry.
  const uint64_t received = std::filesystem::file_size(WorkDir() + "/" + kept[0]);
  // More than one chunk must have reached the disk, and no more than the cut let through; the
  // exact length depends on how the stream was read.
  EXPECT_GT(received, 81920u);
  EXPECT_LE(received, 200000u);
  EXPECT_FALSE(Exists("/big.bin"));

  EXPECT_EQ(0, RunEvent(FromNas("/big.bin")));
  const std::vector<Json::Value> sent = Sent27();
  // Two requests from the first run (token, then the transfer that broke) and a single one from
  // the second, which reuses the cached token instead of asking for another.
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ("resume_get_token", sent[0]["action"].asString());
  EXPECT_EQ("resume_download", sent[2]["action"].asString());
  EXPECT_EQ(received, sent[2]["file"]["offset"].asUInt64());
  EXPECT_EQ(sent[1]["resume_token"].asString(), sent[2]["resume_token"].asString());
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
  EXPECT_TRUE(Content("/big.bin") == content);
  EXPECT_EQ(hash, U(RowOf("/big.bin").fileCheckSum));
  EXPECT_FALSE(ResumeTransMgr::GetInstance().HasToken(token));
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(DownloadTest, BrokenBodyWhoseDataIsGoneStartsOver) {
  const std::string content = Pattern(kBig, 11);
  sim.CreateFile(kView, "/lost.bin", content, 1000000);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_cut", 200000}, {"download_cut_times", 1}})));
  EXPECT_EQ(ERR_IO, RunEvent(FromNas("/lost.bin")));
  const std::vector<std::string> kept = WorkFiles();
  ASSERT_EQ(1u, kept.size());
  // The working directory made afresh meanwhile: the cached job outlived its data.
  std::filesystem::remove(WorkDir() + "/" + kept[0]);

  // This run finds the job without its data, drops it and stops before sending anything, so the
  // request count stays at the first run's 2. Only the run after it starts over, with a new token
  // request and offset 0, making 4.
  EXPECT_EQ(ERR_INT, RunEvent(FromNas("/lost.bin")));
  EXPECT_EQ(2u, Sent27().size()) << "nothing is continued into a file with a hole";
  EXPECT_TRUE(ResumeTransMgr::GetInstance().IsEmpty());

  EXPECT_EQ(0, RunEvent(FromNas("/lost.bin")));
  const std::vector<Json::Value> sent = Sent27();
  ASSERT_EQ(4u, sent.size());
  EXPECT_EQ(0u, sent[3]["file"]["offset"].asUInt64());
  EXPECT_TRUE(Content("/lost.bin") == content);
}

TEST_F(DownloadTest, ResumedReplyWithoutTimeAndAttributesTakesTheEvents) {
  sim.CreateFile(kView, "/bare.bin", Pattern(kBig, 8), 1000400);
  // The cut at 100000 still lies past the first 81920-byte chunk, so there is data to resume from
  // and the bare reply is really used.
  ASSERT_TRUE(sim.Set(NasSim::Obj(
      {{"download_cut", 100000}, {"download_cut_times", 1}, {"download_resumed_bare", true}})));
  EXPECT_EQ(ERR_IO, RunEvent(FromNas("/bare.bin")));
  Event e = FromNas("/bare.bin");
  // Set only on the second run's event, so finding 1234 and "acl-text" in the row proves they came
  // from the event that finished the download.
  e.m_privilege.unix_mode.uid = 1234;
  e.m_privilege.kvel_acl.kvel_acl = "acl-text";
  EXPECT_EQ(0, RunEvent(e));
  const std::vector<Json::Value> sent = Sent27();
  ASSERT_EQ(3u, sent.size());
  EXPECT_GT(sent[2]["file"]["offset"].asUInt64(), 0u);
  // The file placed with the server's time, the row with the event's attributes.
  EXPECT_TRUE(Content("/bare.bin") == Pattern(kBig, 8));
  EXPECT_EQ(1000400u, MtimeOf("/bare.bin"));
  const DBFileInfo row = RowOf("/bare.bin");
  EXPECT_EQ(1000400u, row.fileModTime);
  EXPECT_EQ(1234u, ServerSide("/bare.bin").unixUid);
  EXPECT_EQ("acl-text", U(ServerSide("/bare.bin").aclAttribute));
  EXPECT_EQ(Item("/bare.bin")["hash"].asString(), U(row.fileCheckSum));
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(DownloadTest, BrokenTokenRequestCachesNothing) {
  sim.CreateFile(kView, "/t.bin", "token lost", 1000000);
  // The connection drops on the token request itself: without a token there is nothing to resume
  // by, so neither a job nor a data file may stay.
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"drop", true}})));
  EXPECT_EQ(ERR_IO, RunEvent(FromNas("/t.bin")));
  EXPECT_EQ((std::vector<std::string>{"27 resume_get_token"}), Actions());
  EXPECT_TRUE(ResumeTransMgr::GetInstance().IsEmpty());
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(DownloadTest, BreakWhileTheCacheIsFullOfYoungJobsLeavesNoData) {
  // A fixed clock gives every job the same age, so none counts as old enough to make room for the
  // new one.
  ResumeTransMgr::SetClock([] { return static_cast<time_t>(2000000000); });
  for (size_t i = 0; i < ResumeTransMgr::kDefaultMaxSize; ++i) {
    ResumeTransMgr::CachedJob job;
    ResumeTransMgr::InitialCachedJob(ustring(("9|Download|/f" + std::to_string(i)).c_str()), ustring(),
                                     ustring(WorkDir().c_str()), PObject(), PObject(), job);
    // Each key is distinct and each push must succeed, otherwise the cache would not be full when
    // the transfer breaks.
    ASSERT_EQ(0, ResumeTransMgr::GetInstance().Push(job));
  }
  sim.CreateFile(kView, "/full.bin", Pattern(kBig, 9), 1000000);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_cut", 200000}, {"download_cut_times", 1}})));
  EXPECT_EQ(ERR_IO, RunEvent(FromNas("/full.bin")));
  // With no slot for the job, the partial file could never be continued, so it has to be deleted
  // with the failure.
  EXPECT_FALSE(ResumeTransMgr::GetInstance().HasToken(ResumeTransMgr::GenToken(kSess, "/full.bin", "Download")));
  EXPECT_TRUE(WorkFiles().empty());
}

// The sync folder on a small file system of its own, so that the body's writes meet a
// full disk.
class FullDiskTest : public DownloadTest {
 protected:
  void TearDown() override {
    // Unmounted before the base class tears down, while the directory is still a mount point;
    // MNT_DETACH works even if something still holds a file open there.
    if (mounted) umount2(dir.file("s1").c_str(), MNT_DETACH);
    DownloadTest::TearDown();
  }
  // Set only once mount has succeeded, so a skipped test unmounts nothing.
  bool mounted = false;
};

TEST_F(FullDiskTest, FullDiskGivesMinus22AndLeavesNoData) {
  const std::string root = dir.file("s1");
  // Mounting needs privileges that a test run may lack, hence a skip and not a failure.
  if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no small file system to fill here: mount: " << std::strerror(errno);
  mounted = true;
  // The new mount hides whatever the folder held, so the working directory and its recycle folder
  // are made again on it.
  std::filesystem::create_directories(WorkDir() + "/#KvelRecycle");
  {
    // The inner block closes the stream, so the filler is flushed to the file system before the
    // download starts.
    std::ofstream filler(root + "/filler", std::ios::binary);
    // Of 1048576 bytes the filler takes 819200, leaving at most 229376: room for the first chunk
    // but not for the 300000-byte body, so the disk fills in mid-transfer.
    filler << std::string(800 * 1024, 'f');
  }
  sim.CreateFile(kView, "/fill.bin", Pattern(kBig, 10), 1000000);
  EXPECT_EQ(ERR_LOCAL_DISKFULL, RunEvent(FromNas("/fill.bin")));
  EXPECT_TRUE(WorkFiles().empty());
  // Unlike a broken connection, a full disk caches no job; the partial data is deleted, which also
  // gives its space back.
  EXPECT_TRUE(ResumeTransMgr::GetInstance().IsEmpty());
  EXPECT_FALSE(Exists("/fill.bin"));

  std::filesystem::remove(root + "/filler");
  // With the filler gone the body fits, and the same download succeeds from the beginning.
  EXPECT_EQ(0, RunEvent(FromNas("/fill.bin")));
  EXPECT_TRUE(Content("/fill.bin") == Pattern(kBig, 10));
  EXPECT_TRUE(WorkFiles().empty());
}

}  // namespace
}  // namespace dltest
