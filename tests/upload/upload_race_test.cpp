// A file changed while its upload runs, in the unlucky ways: within the same second as the
// version being sent and with the same size, or with its write time put back, so that only
// the host's full-resolution status tells the versions apart.
#include <gtest/gtest.h>

#include <cstdio>

#include "upload_fixture.h"

namespace uploadtest {
namespace {

const time_t T0 = 1700000000;
const long kFirstNs = 200000000;  // the first version's write time: T0 + 0.2 s

class SameSecond;
struct SameSecondCase {
  const char* name;
  // Puts the second version in place of the first while the NAS holds the upload.
  void (*rewrite)(SameSecond* t, const std::string& path, const std::string& content);
};

class SameSecond : public UploadTest, public ::testing::WithParamInterface<SameSecondCase> {
 public:
  void WriteNs(const std::string& path, const std::string& content, long nsec) {
    Write(path, content, T0);
    SetTimeNs(path, T0, nsec);
  }
  void Move(const std::string& from, const std::string& to) {
    ASSERT_EQ(0, std::rename(Local(from).c_str(), Local(to).c_str()));
  }
};

const SameSecondCase kSameSecondCases[] = {
    {"LaterInTheSameSecond",
     [](SameSecond* t, const std::string& path, const std::string& content) {
       t->WriteNs(path, content, 700000000);
     }},
    // A program that keeps the file's time: the write time is the first one to the 100 ns.
    {"WithTheWriteTimePutBack",
     [](SameSecond* t, const std::string& path, const std::string& content) {
       t->WriteNs(path, content, kFirstNs);
     }},
    // Saved beside it and renamed over it, with the same time: another file id.
    {"ReplacedByARenameWithTheSameTime",
     [](SameSecond* t, const std::string& path, const std::string& content) {
       const std::string staged = path + ".staged";
       t->WriteNs(staged, content, kFirstNs);
       t->Move(staged, path);
     }},
};

// The NAS keeps the version that was sent; nothing says the file is in sync, the path is
// queued again and goes once the file has been quiet, so the NAS ends with the second.
TEST_P(SameSecond, ARewriteWhileTheBodyIsOnItsWayIsUploadedOnceQuiet) {
  const std::string path = std::string("/") + GetParam().name + ".txt";
  const std::string first = Pattern(4000, 21);
  std::string second = first;
  second.replace(100, 8, "SECOND!!");
  WriteNs(path, first, kFirstNs);

  const int r = RunHeld(this, sim, path, [&] { GetParam().rewrite(this, path, second); },
                        [&](const std::string& p) { return Run(p); });
  EXPECT_EQ(0, r);
  EXPECT_EQ(first, Nas(path));
  DBFileInfo row;
  ASSERT_EQ(1, Row(path, row));
  EXPECT_EQ(Item(path)["sync_id"].asUInt64(), row.syncID) << "the NAS's version is the next base";
  EXPECT_EQ(0u, row.localFileModTime) << "no local time that says the file is in sync";
  std::vector<Event> queued = Drain();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ(Event::EV_MODIFY, queued[0].m_type);
  EXPECT_FALSE(queued[0].isServerEvent());

  // Not before the file has stood still for the quiet time.
  sim.Requests(-1, true);
  EXPECT_EQ(ERR_INT, RunEvent(queued[0]));
  EXPECT_EQ(0u, sim.Requests().size());
  Later(UploadLocalHandler::kQuietSeconds);
  ASSERT_EQ(0, RunEvent(queued[0]));
  EXPECT_EQ(second, Nas(path));
  ASSERT_EQ(1, Row(path, row));
  EXPECT_EQ(static_cast<uint32_t>(T0), row.localFileModTime);
  EXPECT_TRUE(Drain().empty());
}

INSTANTIATE_TEST_SUITE_P(Rewrites, SameSecond, ::testing::ValuesIn(kSameSecondCases),
                         [](const ::testing::TestParamInfo<SameSecondCase>& info) { return info.param.name; });

// A writer that goes on: every look that finds another state than the last one starts the
// quiet time again.
TEST_F(UploadTest, EachNewStateStartsTheQuietTimeAgain) {
  const std::string first = Pattern(3000, 22);
  std::string second = first, third = first;
  second.replace(0, 6, "second");
  third.replace(0, 6, "third!");
  Write("/busy.txt", first, T0);
  ASSERT_EQ(0, RunHeld(this, sim, "/busy.txt", [&] { Write("/busy.txt", second, T0); },
                       [&](const std::string& p) { return Run(p); }));
  const std::vector<Event> queued = Drain();
  ASSERT_EQ(1u, queued.size());

  Later(UploadLocalHandler::kQuietSeconds);
  Write("/busy.txt", third, T0);
  sim.Requests(-1, true);
  EXPECT_EQ(ERR_INT, RunEvent(queued[0]));
  Later(UploadLocalHandler::kQuietSeconds - 1);
  EXPECT_EQ(ERR_INT, RunEvent(queued[0]));
  EXPECT_EQ(0u, sim.Requests().size());
  Later(1);
  ASSERT_EQ(0, RunEvent(queued[0]));
  EXPECT_EQ(third, Nas("/busy.txt"));
}

// A cut transfer's job holds the state its data was read from: a rewrite of the same size
// within the same second drops it, with nothing sent, instead of continuing the old data.
TEST_F(UploadTest, AJobWhoseFileWasRewrittenInTheSameSecondIsDropped) {
  std::string content = Pattern(1u << 20, 23);
  Write("/js.bin", content, T0);
  SetTimeNs("/js.bin", T0, kFirstNs);
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER));
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"drop_after_data", 1000}})));
  EXPECT_EQ(ERR_IO, Run("/js.bin"));
  const ustring local_token = ResumeTransMgr::GenToken(kSess, "/js.bin", "Upload");
  ASSERT_TRUE(ResumeTransMgr::GetInstance().HasToken(local_token));

  content.replace(500000, 10, "0123456789");
  Write("/js.bin", content, T0);
  SetTimeNs("/js.bin", T0, 600000000);
  sim.Requests(-1, true);
  EXPECT_EQ(ERR_INT, Run("/js.bin"));
  EXPECT_FALSE(ResumeTransMgr::GetInstance().HasToken(local_token));
  EXPECT_EQ(0u, sim.Requests().size());

  ASSERT_EQ(0, Run("/js.bin"));
  EXPECT_EQ(content, Nas("/js.bin"));
}

}  // namespace
}  // namespace uploadtest

namespace uploadtest {
namespace {

// The NAS stalls the body in its middle; the file changes meanwhile (same size, same second).
// The send is cut before its last byte: the NAS commits nothing of that transfer, and the
// next upload, once the file is quiet, brings the new content.
TEST_F(UploadTest, AChangeBeforeTheLastByteLeavesEndsTheTransferWithoutItsCommit) {
  const size_t kSize = 32u << 20;  // beyond what the socket buffers take in
  std::string content = Pattern(kSize, 24);
  Write("/stall.bin", content, T0);
  SetTimeNs("/stall.bin", T0, kFirstNs);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"upload_hold", 1 << 20}, {"upload_hold_times", 1}})));

  std::atomic<bool> done{false};
  int r = -100;
  std::thread worker([&] {
    r = Run("/stall.bin");
    done = true;
  });
  ASSERT_TRUE(sim.WaitHangs(1));
  content.replace(kSize / 2, 8, "CHANGED!");
  {
    std::fstream f(Local("/stall.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kSize / 2);
    f.write("CHANGED!", 8);
  }
  SetTimeNs("/stall.bin", T0, 900000000);
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done) << "the send went on after the change";
  ASSERT_TRUE(sim.Release(SCMD_RESUME_TRANSFER));
  worker.join();
  EXPECT_EQ(ERR_INT, r);
  EXPECT_TRUE(Item("/stall.bin").isNull()) << "the NAS committed the cut transfer";
  DBFileInfo row;
  EXPECT_EQ(0, Row("/stall.bin", row));
  EXPECT_FALSE(ResumeTransMgr::GetInstance().HasToken(ResumeTransMgr::GenToken(kSess, "/stall.bin", "Upload")));

  EXPECT_EQ(ERR_INT, Run("/stall.bin"));  // not quiet yet
  Later(UploadLocalHandler::kQuietSeconds);
  ASSERT_EQ(0, Run("/stall.bin"));
  EXPECT_TRUE(Nas("/stall.bin") == content);
}

}  // namespace
}  // namespace uploadtest

namespace uploadtest {
namespace {

// Saved again right after its upload was recorded, within the same second and size: the
// look that would skip reading the file compares the status kept at the record and reads it.
TEST_F(UploadTest, ASaveRightAfterTheRecordWithinTheSameSecondIsUploadedToo) {
  clock_now = static_cast<uint32_t>(T0);
  const std::string first = Pattern(5000, 25);
  std::string second = first;
  second.replace(10, 6, "again!");
  Write("/soon.txt", first, T0);
  SetTimeNs("/soon.txt", T0, kFirstNs);
  ASSERT_EQ(0, Run("/soon.txt"));
  ASSERT_EQ(first, Nas("/soon.txt"));
  DBFileInfo row;
  ASSERT_EQ(1, Row("/soon.txt", row));
  EXPECT_EQ(static_cast<uint32_t>(T0), row.localFileModTime);

  Write("/soon.txt", second, T0);
  SetTimeNs("/soon.txt", T0, 800000000);
  ASSERT_EQ(0, Run("/soon.txt"));
  EXPECT_EQ(second, Nas("/soon.txt"));

  // Once the second is over, a look at the unchanged file reads nothing again.
  Later(5);
  sim.Requests(-1, true);
  ASSERT_EQ(0, Run("/soon.txt"));
  ASSERT_EQ(0, Run("/soon.txt"));
  EXPECT_EQ(0u, sim.Requests().size());
}

}  // namespace
}  // namespace uploadtest
