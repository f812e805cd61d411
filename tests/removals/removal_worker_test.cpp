// Removals carried out by a worker with the daemon's own chains: a NAS removal ends in the
// recycle folder and the recycle cleaner deletes it after 1800 s of the daemon clock; a local
// removal reaches the NAS, and a refusal without a client code of its own is counted until
// the session's error report.
#include "nas_sim.h"
#include "recycle-cleaner.h"
#include "removal_fixture.h"

namespace removaltest {
namespace {

class RemovalWorkerTest : public RemovalTest {
 public:
  void SetUp() override {
    RemovalTest::SetUp();
    StartNas();
  }
  static bool WaitFor(const std::function<bool()>& cond) { return testsupport::WaitFor(cond, wtest::kWaitMs); }
};

TEST_F(RemovalWorkerTest, ServerRemovalWaitsInTheRecycleFolderFor1800Seconds) {
  MakeFile("/a.txt", "abc");
  Synced("/a.txt", 5);
  StartWorker();
  EventManager::getInstance().PushServerEvent(Removal("/a.txt", true, false, 6, 6));
  ASSERT_TRUE(WaitFor([&] { return !Exists("/a.txt") && RecycleRows().size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return EventManager::getInstance().GetAllPendingEventCount(kSess) == 0; }));
  const std::vector<std::string> recycled = Recycled();
  ASSERT_EQ(1u, recycled.size());
  EXPECT_EQ("abc", dir.read("s1/.KestrovaWorkingDirectory/#KvelRecycle/" + recycled[0]));
  EXPECT_EQ(kNow, Entry().recycle_time);
  EXPECT_FALSE(HasRow("/a.txt"));
  EXPECT_EQ(std::vector<std::string>({"recent_file 2"}), tray.Reports());

  RecycleCleaner cleaner(nullptr);
  now = kNow + RecycleCleaner::kRotateAge - 1;
  ASSERT_EQ(0, cleaner.UpdateContext());
  ASSERT_EQ(0, cleaner.Rotate());
  EXPECT_EQ(recycled, Recycled());
  now = kNow + RecycleCleaner::kRotateAge;
  ASSERT_EQ(0, cleaner.UpdateContext());
  ASSERT_EQ(0, cleaner.Rotate());
  EXPECT_TRUE(Recycled().empty());
  EXPECT_TRUE(RecycleRows().empty());
  EXPECT_EQ(0u, Entry().recycle_time);
}

TEST_F(RemovalWorkerTest, LocalRemovalReachesTheNas) {
  const uint64_t id = sim.CreateFile(7, "/a.txt", "abc");
  Row("/a.txt", id, id, false);
  StartWorker();
  EventManager::getInstance().PushLocalEvent(Removal("/a.txt", false, false));
  ASSERT_TRUE(WaitFor([&] { return !HasRow("/a.txt"); }));
  EXPECT_FALSE(sim.View(7)["items"].isMember("/a.txt"));
  EXPECT_EQ(1u, sim.Requests(SCMD_EVT_REMOVE).size());
}

// The NAS kept the file: the rows stay, and after the worker's four tries the session reports
// a server error instead of the event ending as done.
TEST_F(RemovalWorkerTest, RefusalWithoutAClientCodeEndsInASessionErrorReport) {
  const uint64_t id = sim.CreateFile(7, "/a.txt", "abc");
  Row("/a.txt", id, id, false);
  Json::Value codes(Json::objectValue);
  codes["/Sync/a.txt"] = 0x4003;
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"remove_codes", codes}})));
  StartWorker();
  EventManager::getInstance().PushLocalEvent(Removal("/a.txt", false, false));
  ASSERT_TRUE(WaitFor([&] { return sim.Requests(SCMD_EVT_REMOVE).size() == 4; }));
  ASSERT_TRUE(WaitFor([&] { return EventManager::getInstance().GetAllPendingEventCount(kSess) == 0; }));
  EXPECT_EQ(std::vector<std::string>({"error session -7"}), tray.Reports());
  EXPECT_EQ(4u, sim.Requests(SCMD_EVT_REMOVE).size());
  EXPECT_TRUE(HasRow("/a.txt"));
  EXPECT_TRUE(sim.View(7)["items"].isMember("/a.txt"));
}

}  // namespace
}  // namespace removaltest
