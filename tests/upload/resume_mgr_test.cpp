// The cache of broken-off transfers: tokens, collisions, a full cache, taking and erasing
// jobs, and which files go with a job.
#include "resume-mgr.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "logger.h"

namespace {

// Runs the cache against a test drive and a clock that the tests set by hand. Paths given to
// MakeFile and HostExists are relative to the drive, while the jobs name the same files with "C:/"
// in front. Job() builds what a broken-off transfer leaves behind; a test pushes it, then takes,
// erases or clears it and looks at which files are still there.
class ResumeMgrTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("sync/.KestrovaWorkingDirectory");
    MakeDir("sign");
    // The clock reads the member at each call, so a test moves time by assigning `now`, without
    // waiting.
    ResumeTransMgr::SetClock([this] { return now; });
  }
  void TearDown() override {
    // The clock is shared by the whole class and holds a pointer to this fixture, so it must be
    // dropped before the fixture is destroyed.
    ResumeTransMgr::SetClock(nullptr);
    // Also covers a test that a failed ASSERT ended before its own Destroy().
    Logger::Destroy();
    DriveTest::TearDown();
  }

  // A job of `token` whose request streams `data` (a path on C:) and whose reply names
  // `reply_data`, with a signature file.
  ResumeTransMgr::CachedJob Job(const std::string& token, const std::string& data = "",
                                const std::string& reply_data = "", const std::string& sign = "") {
    PObject req;
    req["_action"] = "resume_upload";
    if (!data.empty()) {
      PObject::binary_type region;
      region.path = ustring(("C:/" + data).c_str());
      region.length = 1;
      req["file"]["data"] = region;
    }
    PObject resp;
    if (!reply_data.empty()) {
      PObject::binary_type region;
      region.path = ustring(("C:/" + reply_data).c_str());
      resp["file"]["data"] = region;
    }
    ResumeTransMgr::CachedJob job;
    // A missing signature stays an empty path. With the prefix it would become "C:/", the drive's
    // root, in a field whose file is deleted along with the job.
    ResumeTransMgr::InitialCachedJob(ustring(token.c_str()), sign.empty() ? ustring() : ustring(("C:/" + sign).c_str()),
                                     "C:/sync/.KestrovaWorkingDirectory", req, resp, job);
    return job;
  }

  time_t now = 1700000000;
};

// Relative to the drive and ending in a slash, so a file name can be appended directly; Job() puts
// "C:/" in front.
const char kWd[] = "sync/.KestrovaWorkingDirectory/";

// The largest 64-bit number checks that the session is printed unsigned; as a signed value it
// would read -1. The session and the kind both belong to the key, so an upload and a download of
// one path do not collide.
TEST(ResumeToken, SessionKindAndPathInPlainText) {
  EXPECT_STREQ("42|Upload|/a/b.txt", ResumeTransMgr::GenToken(42, "/a/b.txt", "Upload").c_str_utf8());
  EXPECT_STREQ("18446744073709551615|Download|/x y/ü.txt",
               ResumeTransMgr::GenToken(18446744073709551615ull, "/x y/ü.txt", "Download").c_str_utf8());
  EXPECT_NE(ResumeTransMgr::GenToken(42, "/a", "Upload"), ResumeTransMgr::GenToken(43, "/a", "Upload"));
  EXPECT_NE(ResumeTransMgr::GenToken(42, "/a", "Upload"), ResumeTransMgr::GenToken(42, "/a", "Download"));
}

TEST_F(ResumeMgrTest, InitialJobIsStampedWithTheClock) {
  ResumeTransMgr::CachedJob job = Job("1|Upload|/a", "a.txt");
  EXPECT_EQ(now, job.create_time);
  EXPECT_STREQ("1|Upload|/a", job.token.c_str_utf8());
  EXPECT_STREQ("C:/sync/.KestrovaWorkingDirectory", job.working_dir.c_str_utf8());
  EXPECT_STREQ("C:/a.txt", job.cached_req["file"]["data"].asBinary().path.c_str_utf8());
}

TEST_F(ResumeMgrTest, ACollidingPushKeepsTheFirstJob) {
  MakeFile("sync/first.txt");
  MakeFile("sign/second.sig");
  MakeFile("levels.conf", "resume_mgr=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/r.log", "C:/levels.conf", 50));
  ResumeTransMgr mgr(4);
  ASSERT_EQ(0, mgr.Push(Job("1|Upload|/a", "sync/first.txt")));
  // Same token, different data file, and a signature file that exists, so that a wrong cleanup of
  // the refused job would show.
  ResumeTransMgr::CachedJob second = Job("1|Upload|/a", "sync/other.txt", "", "sign/second.sig");
  EXPECT_EQ(-1, mgr.Push(second));
  EXPECT_EQ(1u, mgr.Size());
  ResumeTransMgr::CachedJob out;
  ASSERT_EQ(0, mgr.Take("1|Upload|/a", out));
  EXPECT_STREQ("C:/sync/first.txt", out.cached_req["file"]["data"].asBinary().path.c_str_utf8());
  // The refused job's files are untouched: they are still its caller's.
  EXPECT_TRUE(HostExists("sign/second.sig"));
  // Closed before the file is read, since an open logger might still hold lines back.
  Logger::Destroy();
  EXPECT_NE(std::string::npos, ReadHost("r.log").find("collision of token 1|Upload|/a"));
}

TEST_F(ResumeMgrTest, AFullCacheEvictsOnlyAnOldEnoughOldestJob) {
  const size_t kCap = ResumeTransMgr::kDefaultMaxSize;
  // The limit is exclusive: at 120 s the push is refused, at 121 s the oldest job makes room. A
  // job from the future has a negative age and counts as young; read as an unsigned number, -30
  // would look enormous and evict it.
  struct Case {
    const char* name;
    time_t age;  // of the oldest job when the next one is pushed
    bool evicted;
  } cases[] = {
      {"young", 10, false},
      {"exactly 120 s", 120, false},
      {"created in the future", -30, false},
      {"older than 120 s", 121, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(std::string(kWd) + "oldest.delta");
    MakeFile("sign/oldest.sig");
    MakeFile(std::string(kWd) + "new.delta");
    ResumeTransMgr mgr(kCap);
    const time_t start = now;
    ASSERT_EQ(0, mgr.Push(Job("1|Upload|/0", std::string(kWd) + "oldest.delta", "", "sign/oldest.sig")));
    // The fillers are one second younger, which makes job 0 the single oldest. In the last case it
    // is 121 s old and they are 120 s old, so only job 0 may go.
    now = start + 1;
    // Starts at 1 because job 0 already holds a place; afterwards the cache is exactly full.
    for (size_t i = 1; i < kCap; ++i) ASSERT_EQ(0, mgr.Push(Job("1|Upload|/" + std::to_string(i))));
    now = start + c.age;
    const int r = mgr.Push(Job("1|Upload|/new", std::string(kWd) + "new.delta"));
    EXPECT_EQ(c.evicted ? 0 : -1, r);
    // Full either way: a refusal changes nothing, and an eviction frees just the one place that
    // the new job fills.
    EXPECT_EQ(kCap, mgr.Size());
    EXPECT_EQ(c.evicted, mgr.HasToken("1|Upload|/new"));
    EXPECT_EQ(!c.evicted, mgr.HasToken("1|Upload|/0"));
    EXPECT_EQ(!c.evicted, HostExists(std::string(kWd) + "oldest.delta"));
    EXPECT_EQ(!c.evicted, HostExists("sign/oldest.sig"));
    // A job that was not cached leaves its files to the caller.
    EXPECT_TRUE(HostExists(std::string(kWd) + "new.delta"));
    // Sets the clock back, so that each case starts from the same time.
    now = start;
    mgr.Clear();
  }
}

TEST_F(ResumeMgrTest, AJobIsTakenOnceAndKeepsItsFiles) {
  MakeFile(std::string(kWd) + "part.delta");
  MakeFile("sign/s.sig");
  ResumeTransMgr mgr(8);
  ASSERT_EQ(0, mgr.Push(Job("7|Upload|/f", std::string(kWd) + "part.delta", "", "sign/s.sig")));
  ASSERT_TRUE(mgr.HasToken("7|Upload|/f"));
  ResumeTransMgr::CachedJob out;
  // Taking moves the job out of the cache together with the duty to delete its files, which is why
  // both still exist below.
  ASSERT_EQ(0, mgr.Take("7|Upload|/f", out));
  EXPECT_STREQ("7|Upload|/f", out.token.c_str_utf8());
  EXPECT_STREQ("C:/sign/s.sig", out.upload_sign_file.c_str_utf8());
  // The failed second Take must leave `out` as it was: the Clear() below still needs the paths
  // from the first one.
  EXPECT_EQ(-1, mgr.Take("7|Upload|/f", out));
  EXPECT_FALSE(mgr.HasToken("7|Upload|/f"));
  EXPECT_TRUE(mgr.IsEmpty());
  EXPECT_TRUE(HostExists(std::string(kWd) + "part.delta"));
  EXPECT_TRUE(HostExists("sign/s.sig"));
  // The taker clears it: now the files go.
  out.Clear();
  EXPECT_FALSE(HostExists(std::string(kWd) + "part.delta"));
  EXPECT_FALSE(HostExists("sign/s.sig"));
  EXPECT_TRUE(out.token.empty());
  EXPECT_TRUE(out.cached_req.isNull());
  EXPECT_EQ(0, out.create_time);
}

TEST_F(ResumeMgrTest, EraseDeletesOnlyDataFilesBelowTheWorkingDirectory) {
  // A data file is deleted only if it lies below the job's working directory. Comparing the
  // beginning of the path is not enough: ".KestrovaWorkingDirectoryX/f" starts with the same
  // letters but belongs to another folder, so the separator has to count too.
  struct Case {
    const char* name;
    std::string request_data;
    std::string reply_data;
    bool request_file_goes;
    bool reply_file_goes;
  } cases[] = {
      {"delta and received body in the working directory", std::string(kWd) + "d.delta",
       std::string(kWd) + "r.body", true, true},
      {"the user's own file that an upload streams", "sync/user.txt", "", false, false},
      {"a folder that only begins like the working directory", "sync/.KestrovaWorkingDirectoryX/f",
       "sync/.KestrovaWorkingDirectoryX/g", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDir("sync/.KestrovaWorkingDirectoryX");
    MakeFile(c.request_data);
    if (!c.reply_data.empty()) MakeFile(c.reply_data);
    MakeFile("sign/e.sig");
    ResumeTransMgr mgr(8);
    ASSERT_EQ(0, mgr.Push(Job("1|Upload|/e", c.request_data, c.reply_data, "sign/e.sig")));
    // An unknown token is ignored and must not cost another job its place.
    mgr.Erase("1|Upload|/absent");
    EXPECT_EQ(1u, mgr.Size());
    mgr.Erase("1|Upload|/e");
    EXPECT_TRUE(mgr.IsEmpty());
    EXPECT_EQ(!c.request_file_goes, HostExists(c.request_data));
    if (!c.reply_data.empty()) {
      EXPECT_EQ(!c.reply_file_goes, HostExists(c.reply_data));
    }
    // The signature lies outside the working directory and goes in every case: the folder rule
    // holds for data files, not for it.
    EXPECT_FALSE(HostExists("sign/e.sig"));
  }
}

TEST_F(ResumeMgrTest, AttributeDataOutsideTheWorkingDirectoryStays) {
  MakeFile("sync/attr.bin");
  MakeFile(std::string(kWd) + "attr.bin");
  ResumeTransMgr mgr(8);
  ResumeTransMgr::CachedJob job = Job("1|Download|/m");
  PObject::binary_type outside;
  outside.path = "C:/sync/attr.bin";
  // The rule holds for attribute data as well as file data, in the reply as well as the request:
  // this one, in the synced folder, has to survive, and the one put into the request below has to
  // go.
  job.cached_resp["mac_attribute"]["data"] = outside;
  PObject::binary_type inside;
  inside.path = ustring(("C:/" + std::string(kWd) + "attr.bin").c_str());
  job.cached_req["mac_attribute"]["data"] = inside;
  ASSERT_EQ(0, mgr.Push(job));
  mgr.Erase("1|Download|/m");
  EXPECT_TRUE(HostExists("sync/attr.bin"));
  EXPECT_FALSE(HostExists(std::string(kWd) + "attr.bin"));
}

TEST_F(ResumeMgrTest, ClearEmptiesTheCacheWithItsFiles) {
  ResumeTransMgr mgr(8);
  // Clearing an empty cache is allowed.
  mgr.Clear();
  EXPECT_TRUE(mgr.IsEmpty());
  for (int i = 0; i < 3; ++i) {
    MakeFile(std::string(kWd) + std::to_string(i));
    ASSERT_EQ(0, mgr.Push(Job("1|Upload|/" + std::to_string(i), std::string(kWd) + std::to_string(i))));
  }
  EXPECT_EQ(3u, mgr.Size());
  mgr.Clear();
  EXPECT_TRUE(mgr.IsEmpty());
  EXPECT_EQ(0u, mgr.Size());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(HostExists(std::string(kWd) + std::to_string(i)));
}

TEST_F(ResumeMgrTest, WorkersSharingTheCacheTakeEachJobOnce) {
  ResumeTransMgr mgr(ResumeTransMgr::kDefaultMaxSize);
  const int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(0, mgr.Push(Job("1|Upload|/" + std::to_string(i))));
  // One counter for each worker, so the threads never write to the same element and need no lock
  // for counting.
  std::vector<int> taken(4, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      // All four workers try the same 200 tokens, so they compete for each job.
      for (int i = 0; i < kJobs; ++i) {
        ResumeTransMgr::CachedJob out;
        if (mgr.Take(ustring(("1|Upload|/" + std::to_string(i)).c_str()), out) == 0) ++taken[w];
        // The results do not matter; these calls only read the cache while other threads are
        // changing it.
        mgr.HasToken("1|Upload|/0");
        mgr.Size();
      }
    });
  for (auto& t : workers) t.join();
  // A smaller sum would mean a lost job, a larger one a job handed out twice.
  EXPECT_EQ(kJobs, taken[0] + taken[1] + taken[2] + taken[3]);
  EXPECT_TRUE(mgr.IsEmpty());
}

TEST_F(ResumeMgrTest, PrintWritesEveryJob) {
  MakeFile("levels.conf", "resume_mgr=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/p.log", "C:/levels.conf", 50));
  ResumeTransMgr mgr(8);
  ResumeTransMgr::CachedJob job = Job("1|Upload|/p");
  // Print() writes out the job, but this value must not appear in the log, as the last check makes
  // sure.
  job.cached_req["_resume_token"] = "secret-token";
  ASSERT_EQ(0, mgr.Push(job));
  mgr.Print();
  Logger::Destroy();
  const std::string log = ReadHost("p.log");
  EXPECT_NE(std::string::npos, log.find("===== ResumeTransMgr print start ====="));
  EXPECT_NE(std::string::npos, log.find("Cached Job:"));
  EXPECT_NE(std::string::npos, log.find("   - create time: "));
  EXPECT_EQ(std::string::npos, log.find("secret-token"));
}

}  // namespace
