// The Syncer and a real worker together on the access check: a change the user may not read
// is held back, and comes down once the user's groups or the folder's list let the user in.
#include <filesystem>

#include "proto-common.h"
#include "syncer_fixture.h"
#include "worker.h"

namespace syncertest {
namespace {

const char kEveryone[] = "1 0 1 8 0 8191 0 1 0 ";
// Only group 200 may enter.
const char kGroup200[] = "1 0 1 4 200 8191 0 1 0 ";

size_t Downloads(NasSim& sim, const std::string& path) {
  size_t n = 0;
  for (const Json::Value& r : sim.Requests(SCMD_RESUME_TRANSFER))
    if (r["object"]["action"].asString() == "resume_download" && r["object"]["path"].asString() == path) ++n;
  return n;
}

// One session whose folder /d lets only group 200 in, a user outside it, and the file
// /d/f.txt the first pull held back; `worker` runs to take what comes through later.
class SyncerAclTest : public SyncerTest {
 protected:
  void HoldBackAFileOfGroup200(Registry::Entry& e, Worker& worker) {
    AddConnection(Info());
    AddSession(1);
    ASSERT_EQ(1, Registry::GetInstance().Find(1, e));
    e.force_hash_check_list = shared_pointer<ForceHashCheckListCpp>(new ForceHashCheckListCpp());
    e.server_black_lists = shared_pointer<ProfileSet>(new ProfileSet());
    // The download signs what it receives in the session's signature folder.
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("s1conf/db/sign")));
    e.config_path = ustring(dir.win("s1conf").c_str());
    dir.write("white.filter", "[File]\nwhite_ext = \"*\"\n");
    ASSERT_EQ(0, e.white_list->Load(ustring(dir.win("white.filter").c_str())));
    Registry::GetInstance().Set(e);

    // The folder is known from an earlier pull, with the list that lets only group 200 in.
    const uint64_t folder_id =
        sim.CreateFolder(View(1), "/d", 1000000, NasSim::Parse(std::string(R"({"kestrova_acl": {"acl": ")") +
                                                              kGroup200 + R"(", "hash": "g200"}})"));
    ASSERT_NE(0u, folder_id);
    for (const char* path : {"/", "/d"}) {
      DBFileInfo row;
      row.isExist = 1;
      row.syncID = row.maxSyncID = std::string(path) == "/" ? 0 : folder_id;
      row.fileType = 1;
      row.fileModTime = row.localFileModTime = 1000000;
      row.serverAclAttribute = std::string(path) == "/" ? kEveryone : kGroup200;
      row.path = path;
      ASSERT_EQ(0, e.event_db->setEventInfo(row));
    }
    ASSERT_EQ(0, e.event_db->setSyncId(folder_id));
    ASSERT_EQ(0, mkdir(dir.file("s1/d").c_str(), 0755));
    ASSERT_NE(0u, sim.CreateFile(View(1), "/d/f.txt", "for group 200", 1000000,
                                 NasSim::Parse(std::string(R"({"kestrova_acl": {"acl": ")") + kEveryone +
                                               R"(", "hash": "all"}})")));
    ASSERT_TRUE(sim.SetUser(500, {100}, false));

    ASSERT_EQ(0, worker.Run());

    Take(1);
    ASSERT_EQ(0, syncer->PullEvent());
    std::vector<FilteredEvent> held;
    ASSERT_EQ(0, e.event_db->getServerFilteredEvent(FilteredEvent::FILTERED_ACL, "/d/f.txt", 0, held));
    EXPECT_EQ(1u, held.size());
    EXPECT_EQ(0u, Downloads(sim, "/Sync1/d/f.txt"));
  }
};

TEST_F(SyncerAclTest, ChangeOfTheUsersGroupsLetsAHeldBackChangeThrough) {
  Registry::Entry e;
  Worker worker(nullptr, nullptr);
  worker.SetSleepFunction([](uint32_t) { std::this_thread::yield(); });
  ASSERT_NO_FATAL_FAILURE(HoldBackAFileOfGroup200(e, worker));

  // The NAS now counts the user in group 200: the next pull takes every known record
  // through the check again.
  ASSERT_TRUE(sim.SetUser(500, {100, 200}, false));
  ASSERT_EQ(0, syncer->UpdateContext());
  ASSERT_EQ(0, syncer->PullEvent());
  EXPECT_TRUE(SpinUntil([&] { return Downloads(sim, "/Sync1/d/f.txt") > 0; }));
  EXPECT_TRUE(LogHas("Group change from '1 100 ' to '2 100 200 '"));
  EXPECT_TRUE(SpinUntil([] { return EventManager::getInstance().GetAllPendingEventCount(1) == 0; }));
  worker.Stop();
  worker.Join();
  EXPECT_EQ("for group 200", dir.read("s1/d/f.txt"));
}

TEST_F(SyncerAclTest, GrantOnTheFolderLetsAHeldBackChangeThrough) {
  Registry::Entry e;
  Worker worker(nullptr, nullptr);
  worker.SetSleepFunction([](uint32_t) { std::this_thread::yield(); });
  ASSERT_NO_FATAL_FAILURE(HoldBackAFileOfGroup200(e, worker));

  // The NAS opens the folder to everyone: its change passes, queues the held-back file again,
  // and once the folder's row has the new list the file comes down.
  ASSERT_NE(0u, sim.Touch(View(1), "/d", -1,
                          NasSim::Parse(std::string(R"({"kestrova_acl": {"acl": ")") + kEveryone +
                                        R"(", "hash": "all"}})")));
  ASSERT_EQ(0, syncer->UpdateContext());
  ASSERT_EQ(0, syncer->PullEvent());
  // Had the file been handed out before the folder's commit, it would have met the old list
  // and been held back again, with nothing left to bring it back.
  EXPECT_TRUE(SpinUntil([&] { return Downloads(sim, "/Sync1/d/f.txt") > 0; }));
  EXPECT_TRUE(SpinUntil([] { return EventManager::getInstance().GetAllPendingEventCount(1) == 0; }));
  worker.Stop();
  worker.Join();
  DBFileInfo folder;
  ASSERT_EQ(1, e.event_db->getServerEventByPath("/d", folder));
  EXPECT_EQ(std::string(kEveryone), U(folder.aclAttribute));
  EXPECT_EQ("for group 200", dir.read("s1/d/f.txt"));
}

}  // namespace
}  // namespace syncertest
