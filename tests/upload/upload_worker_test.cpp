// Uploads carried by a real worker with the daemon's own dispatcher: a local event queued in
// the event manager ends as the NAS's new version and the session's row, and a transfer cut
// on the way is retried by the worker and resumed where the NAS stopped.
#include <gtest/gtest.h>

#include "../handlers/testsupport_wait.h"
#include "upload_fixture.h"
#include "worker.h"

namespace uploadtest {
namespace {

const time_t T0 = 1700000000;

class UploadWorkerTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    ConnectionInfo info = connection.getConnectionInfo();
    ASSERT_EQ(0, ConnectionManager::getInstance().add(info, nullptr, nullptr));
    worker = new Worker(nullptr, nullptr);
    // The worker's waits between attempts pass at once.
    worker->SetSleepFunction([](uint32_t) { std::this_thread::yield(); });
    ASSERT_EQ(0, worker->Run());
  }
  void TearDown() override {
    worker->Stop();
    worker->Join();
    delete worker;
    ConnectionManager::getInstance().clear();
    UploadTest::TearDown();
  }
  static bool WaitFor(const std::function<bool()>& cond) { return testsupport::WaitFor(cond, 20000); }
  bool Synced(const std::string& path, const std::string& content) {
    DBFileInfo row;
    return Row(path, row) == 1 && Nas(path) == content && mgr.GetAllPendingEventCount(kSess) == 0;
  }

  Worker* worker = nullptr;
};

TEST_F(UploadWorkerTest, ALocalEventEndsAsTheNasVersionAndTheRow) {
  const std::string small = Pattern(2000, 30);
  const std::string large = Pattern(900000, 31);
  Write("/small.txt", small, T0);
  Write("/large.bin", large, T0);
  mgr.PushLocalEvent(EventOf("/small.txt", false));
  mgr.PushLocalEvent(EventOf("/large.bin", false));
  ASSERT_TRUE(WaitFor([&] { return Synced("/small.txt", small) && Synced("/large.bin", large); }));
  DBFileInfo row;
  ASSERT_EQ(1, Row("/large.bin", row));
  EXPECT_EQ(Item("/large.bin")["sync_id"].asUInt64(), row.syncID);
  EXPECT_EQ(900000u, row.fileSize);
}

TEST_F(UploadWorkerTest, TheWorkerRetriesACutTransferAndTheJobResumes) {
  const std::string content = Pattern(2u << 20, 32);
  Write("/cut.bin", content, T0);
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER));
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"drop_after_data", 700000}})));
  mgr.PushLocalEvent(EventOf("/cut.bin", false));
  ASSERT_TRUE(WaitFor([&] { return Synced("/cut.bin", content); }));
  Json::Value steps = sim.Requests(SCMD_RESUME_TRANSFER);
  ASSERT_EQ(4u, steps.size());
  EXPECT_EQ(700000u, steps[2u]["offset"].asUInt64());
  EXPECT_EQ((2u << 20) - 700000u, DataLength(steps[3u]["object"]));
  EXPECT_FALSE(ResumeTransMgr::GetInstance().HasToken(ResumeTransMgr::GenToken(kSess, "/cut.bin", "Upload")));
}

}  // namespace
}  // namespace uploadtest
