// The forced download: whether the recorded version of a path is brought down, how it is
// handed to the download, and what a retry of a failed one finds.
#include "download_fixture.h"
#include "event-dispatcher.h"
#include "force-download-handler.h"
#include "handler-choice.h"
#include "test-handler.h"

namespace dltest {
namespace {

class ForceDownloadTest : public DownloadTest {
 protected:
  // The event a rescan or a filter change queues for `path`, its fields from the row.
  Event Forced(const std::string& path, bool is_dir = false) {
    Event e = Made(path, is_dir, kForceDownloadSyncId);
    const DBFileInfo row = RowOf(path);
    e.m_data_size = row.fileSize;
    e.m_data_hash = row.fileCheckSum;
    e.m_time = row.fileModTime;
    return e;
  }
  int RunForced(const Event& e) { return RunEventWith(forced, e); }
  // A worker's retry: the event its context kept, through the daemon's chains.
  int Retry() {
    const Event kept = context.GetEvent();
    context.Clear();
    context.SetEvent(kept);
    context.SetEntry(entry);
    context.SetConnection(connection);
    context.Update();
    controller.Reset();
    return chains.Dispatch(context, controller);
  }
  void HeldBack(const std::string& path) {
    FilteredEvent held;
    held.is_server = false;
    held.filter_type = FilteredEvent::FILTERED_SELECTIVE_SYNC;
    held.path = ustring(path.c_str());
    held.name = ustring(std::filesystem::path(path).filename().string().c_str());
    ASSERT_EQ(0, db->setLocalFilteredEvent(held));
  }
  size_t HeldBackCount(const std::string& path) {
    std::vector<FilteredEvent> held;
    EXPECT_EQ(0, db->getLocalFilteredEvent(FilteredEvent::FILTERED_ALL, ustring(path.c_str()), 0, held));
    return held.size();
  }

  ForceDownloadHandler forced;
  EventDispatcher chains;
};

TEST_F(ForceDownloadTest, TakesOnlyMarkedServerEvents) {
  EXPECT_EQ(0, RunForced(Made("/none.txt", false, kForceDownloadSyncId)));
  EXPECT_EQ(kNotTaken, RunForced(Made("/a.txt", false, kForceDownloadSyncId - 1)));
  Event local = Made("/a.txt", false, kForceDownloadSyncId);
  local.m_mode = 0;
  EXPECT_EQ(kNotTaken, RunForced(local));
}

// The cases of the forced download, from the row and the local item.
TEST_F(ForceDownloadTest, DownloadsOnlyWhatIsMissingOrChanged) {
  const uint64_t v1 = sim.CreateFile(kView, "/r.txt", "recorded", 1000100);
  sim.ModifyFile(kView, "/r.txt", "newer on the NAS", 1000300);
  ASSERT_GT(v1, 0u);

  struct Case {
    const char* what;
    bool row;
    const char* local;  // null: no local file
    bool local_changed;
    bool requested;
    const char* content_after;  // null: no local file after
    size_t conflict_copies;
  } cases[] = {
      {"no record", false, nullptr, false, false, nullptr, 0},
      {"no record, a local file", false, "mine", false, false, "mine", 0},
      {"unchanged present file", true, "recorded", false, false, "recorded", 0},
      {"missing file", true, nullptr, false, true, "recorded", 0},
      {"locally changed file", true, "mine, edited", true, true, "recorded", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Forget("/r.txt");
    for (const std::string& name : ConflictCopies("/r.txt")) std::filesystem::remove(Local("/" + name));
    sim.Requests(-1, true);
    if (c.row) Row("/r.txt", v1, 8, Md4("recorded"), 1000100);
    if (c.local) Write("/r.txt", c.local, c.local_changed ? 1000200 : 1000100);
    HeldBack("/r.txt");
    HeldBack("/r.txt.other");

    Event e = c.row ? Forced("/r.txt") : Made("/r.txt", false, kForceDownloadSyncId);
    EXPECT_EQ(0, RunForced(e));

    const std::vector<Json::Value> sent = Sent27();
    if (c.requested) {
      ASSERT_FALSE(sent.empty());
      // The recorded version, asked whole: the path counts as unknown.
      EXPECT_EQ(v1, sent.back()["target_sync_id"].asUInt64());
      EXPECT_EQ(0u, sent.back()["sync_id"].asUInt64());
      const DBFileInfo now = RowOf("/r.txt");
      EXPECT_EQ(v1, now.syncID);
      EXPECT_EQ(Md4("recorded"), U(now.fileCheckSum));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    if (c.content_after) {
      EXPECT_EQ(c.content_after, Content("/r.txt"));
    } else {
      EXPECT_FALSE(Exists("/r.txt"));
    }
    const std::vector<std::string> copies = ConflictCopies("/r.txt");
    ASSERT_EQ(c.conflict_copies, copies.size());
    if (!copies.empty()) {
      EXPECT_EQ("mine, edited", Read(Local("/" + copies[0])));
    }
    // A recorded path loses its held-back local rows (an unchanged item here, the others in
    // the download), and only its own.
    EXPECT_EQ(c.row ? 0u : 1u, HeldBackCount("/r.txt"));
    EXPECT_EQ(1u, HeldBackCount("/r.txt.other"));
    db->rmLocalFilteredEvent(FilteredEvent::FILTERED_ALL, ustring("/r.txt"), 0);
    db->rmLocalFilteredEvent(FilteredEvent::FILTERED_ALL, ustring("/r.txt.other"), 0);
  }
}

// A row that says folder while a file stands at the path: the file is kept under its
// conflict name and the folder comes back.
TEST_F(ForceDownloadTest, ItemOfTheOtherKindIsKeptAndTheFolderMade) {
  const uint64_t id = sim.CreateFolder(kView, "/d", 1000100);
  Row("/d", id, 0, "", 1000100, true);
  Write("/d", "a file now", 1000200);
  EXPECT_EQ(0, RunForced(Forced("/d", true)));
  EXPECT_TRUE(std::filesystem::is_directory(Local("/d")));
  const std::vector<std::string> copies = ConflictCopies("/d");
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ("a file now", Read(Local("/" + copies[0])));
  EXPECT_EQ(1, RowOf("/d").fileType);
}

// The sync folder does not tell letter cases apart: a local item named like the path but in
// another case is the user's and survives the download under its conflict name.
TEST_F(ForceDownloadTest, ItemOfAnotherLetterCaseIsKeptAside) {
  const uint64_t id = sim.CreateFile(kView, "/r.txt", "recorded", 1000100);
  Row("/r.txt", id, 8, Md4("recorded"), 1000100);
  Write("/R.txt", "mine, renamed", 1000200);
  EXPECT_EQ(0, RunForced(Forced("/r.txt")));
  EXPECT_EQ("recorded", Content("/r.txt"));
  const std::vector<std::string> copies = ConflictCopies("/r.txt");
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ("mine, renamed", Read(Local("/" + copies[0])));
}

// A row that cannot be read is not a missing row: the event is tried again.
TEST_F(ForceDownloadTest, UnreadableRecordIsRetriedNotSkipped) {
  const uint64_t id = sim.CreateFile(kView, "/u.txt", "server", 1000100);
  Row("/u.txt", id, 6, Md4("server"), 1000100);
  const Event e = Forced("/u.txt");
  const auto kept = entry.event_db;
  entry.event_db = nullptr;
  EXPECT_EQ(ERR_SYS, RunForced(e));
  entry.event_db = kept;
  EXPECT_TRUE(Sent27().empty());
  EXPECT_EQ(0, RunForced(e));
  EXPECT_EQ("server", Content("/u.txt"));
}

// A download that fails is retried by the worker with the event left in its context. The
// retry must still bring the recorded version down, whichever case the first try was.
TEST_F(ForceDownloadTest, RetryAfterAFailedDownloadStillDownloads) {
  const uint64_t id = sim.CreateFile(kView, "/c.txt", "recorded", 1000100);
  struct Case {
    const char* what;
    const char* local;  // null: missing
  } cases[] = {
      {"locally changed file", "mine, edited"},
      {"missing file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Forget("/c.txt");
    for (const std::string& name : ConflictCopies("/c.txt")) std::filesystem::remove(Local("/" + name));
    Row("/c.txt", id, 8, Md4("recorded"), 1000100);
    if (c.local) Write("/c.txt", c.local, 1000200);
    ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_error", 0x4003}, {"download_error_times", 1}})));
    EXPECT_EQ(ERR_SERVER, RunForced(Forced("/c.txt")));
    EXPECT_EQ(ACTION_DEFAULT, controller.GetErrorAction());
    if (c.local) {
      // The row is still there: the retry decides again.
      EXPECT_EQ(kForceDownloadSyncId, context.GetEvent().m_sync_id);
      EXPECT_EQ(c.local, Content("/c.txt"));
    } else {
      // The download dropped the row of the missing file: the retry is the plain download.
      EXPECT_EQ(id, context.GetEvent().m_sync_id);
    }
    EXPECT_EQ(0, Retry());
    EXPECT_EQ("recorded", Content("/c.txt"));
    EXPECT_EQ(id, RowOf("/c.txt").syncID);
    EXPECT_EQ(c.local ? 1u : 0u, ConflictCopies("/c.txt").size());
  }
}

// The older servers' handler is never asked: the forced download is always the newer one's.
TEST_F(ForceDownloadTest, OlderServerIsServedByTheNewerDownload) {
  ConnectionInfo info = connection.getConnectionInfo();
  info.version_info.build_number = kAclDownloadBuild - 1;
  connection = Connection(info, nullptr, nullptr);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"build", kAclDownloadBuild - 1}})));
  const uint64_t id = sim.CreateFile(kView, "/o.txt", "old server", 1000100);
  Row("/o.txt", id, 10, Md4("old server"), 1000100);
  EXPECT_EQ(0, RunForced(Forced("/o.txt")));
  EXPECT_EQ("old server", Content("/o.txt"));
}

// The diagnostic handler takes any event, only logs it, and its copy works on the same
// context and controller.
TEST_F(ForceDownloadTest, DiagnosticHandlerTakesAndLogsEverything) {
  LogTo("test-handler.log");
  Event e = Made("/any.txt", false, 5);
  e.m_type = Event::EV_REMOVE;
  e.m_mode = 0;
  context.Clear();
  context.SetEvent(e);
  TestHandler h;
  h.SetContext(context);
  h.SetWorkerController(controller);
  EXPECT_TRUE(h.FilterEvent());
  EXPECT_EQ(0, h.Handle());
  std::unique_ptr<TestHandler> copy(h.Clone());
  EXPECT_EQ(&context, &copy->GetContext());
  EXPECT_EQ(&controller, &copy->GetWorkerController());
  const std::string log = Log("test-handler.log");
  const std::string shown = U(e.toString());
  EXPECT_NE(std::string::npos, log.find("################ TEST Accept event: " + shown));
  EXPECT_NE(std::string::npos, log.find(">>>>>>>>>>>>>>>> TEST Handle event: " + shown));
  EXPECT_NE(std::string::npos, log.find(">>>>>>>>>>>>>>>> Worker id: -1, abort_flag:0"));
  EXPECT_TRUE(Sent27().empty());
}

}  // namespace
}  // namespace dltest
