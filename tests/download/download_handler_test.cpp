// The download handler's road up to the NAS: the filters, the root folder, the echo, the
// locked and the missing local file, the fake event, the answer prepared from local data and
// the requests that ask for the rest.
#include <fcntl.h>
#include <sys/wait.h>

#include "download_fixture.h"
#include "profile-manager.h"
#include "w32_files.h"

namespace dltest {
namespace {

// ------------------------------------------------------------------ filters

TEST_F(DownloadTest, FiltersHoldBackOrDropByTheirCode) {
  // Three lists are set up: the process-wide BlackList2 singleton, the session's own black list
  // and the server profiles. Each case below trips one extension or size rule, so the row it
  // leaves shows how that list's refusals are kept.
  dir.write("system.filter", "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"lnk\"\n");
  ASSERT_EQ(0, BlackList2::getInstance().Load(ustring(dir.win("system.filter").c_str())));
  dir.write("black.filter", "[File]\nblack_ext = \"tmp\"\nmax_size = 1000\n");
  ASSERT_EQ(0, entry.black_list->Load(ustring(dir.win("black.filter").c_str())));
  std::filesystem::create_directories(dir.file("profiles"));
  dir.write("profiles/p1", "[File]\nblack_ext = \"prof\"\nmax_size = 500\n");
  ASSERT_EQ(0, ProfileManager::GetInstance().LoadUserProfileSet(0, ustring(dir.win("profiles").c_str()),
                                                                *entry.server_black_lists));
  Registry::GetInstance().Set(entry);

  // The sizes separate the two limits: 600 bytes is over the profile's 500 but under the session
  // list's 1000, so only the profile can refuse /mid.bin. At 2000 bytes /big.bin is over both.
  struct Case {
    const char* what;
    const char* path;
    uint64_t size;
    int stored;  // 1: a held-back server row of the selective-sync kind, 0: none
  } cases[] = {
      // A system code above -68096 is not kept.
      {"system list", "/a.lnk", 10, 0},
      {"session list, name", "/a.tmp", 10, 1},
      {"session list, size", "/big.bin", 2000, 1},
      {"server profile, size", "/mid.bin", 600, 1},
      {"server profile, name", "/a.prof", 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event e = Made(c.path, false, 5, c.size, "00112233445566778899aabbccddeeff");
    // The result is 0 and not kNotTaken, so FilterEvent let the event through and Handle itself
    // ended it, reporting success with a filtered notice instead of an error that would be
    // retried.
    EXPECT_EQ(0, RunEvent(e));
    EXPECT_EQ(UI_NOTIFY_FILTERED, controller.GetUINotification());
    std::vector<FilteredEvent> rows;
    // The conditional folds every non-negative return to 0, so only a database error stops the
    // test here. How many rows were found is checked on the next line.
    ASSERT_EQ(0, db->getServerFilteredEvent(FilteredEvent::FILTERED_SELECTIVE_SYNC, e.m_path, 0, rows) < 0 ? -1 : 0);
    EXPECT_EQ(static_cast<size_t>(c.stored), rows.size());
    EXPECT_FALSE(Exists(c.path));
    EXPECT_EQ(0u, RowOf(c.path).syncID);
  }
  EXPECT_TRUE(Sent27().empty());
}

// The boundary is tested from both sides: 4294967294 passes and 4294967295, which is 2^32 - 1, is
// the first size held back. No content of that size is needed, because the filter goes by the size
// the event announces.
TEST_F(DownloadTest, FatLimitHoldsBackOnlyFromFourGigabytesOn) {
  SetFat(true);
  LogTo("fat.log");
  // One byte below the limit passes the filters; its sync id is the row's, so the echo ends it.
  EXPECT_EQ(0, RunEvent(Made("/below.bin", false, 0, 4294967294ull, "aa")));
  EXPECT_NE(UI_NOTIFY_FILTERED, controller.GetUINotification());
  EXPECT_EQ(0, RunEvent(Made("/at.bin", false, 0, 4294967295ull, "aa")));
  EXPECT_EQ(UI_NOTIFY_FILTERED, controller.GetUINotification());
  // Log shuts the logger down before it reads the file, so it has to come after the last event
  // whose lines are wanted.
  const std::string log = Log("fat.log");
  // -66059 is greater than -68096, so this refusal belongs to the system codes for which no
  // held-back row is kept.
  EXPECT_NE(std::string::npos, log.find("filter type -66059 is system filter type and do not preserve it"));
  EXPECT_NE(std::string::npos, log.find("Filtered Event: '/at.bin'. (file system is not support large file)"));
  EXPECT_TRUE(Sent27().empty());
}

// ------------------------------------------------------------------ the road

TEST_F(DownloadTest, RootFolderGoesToItsCommitButNotItsWalks) {
  struct Case {
    const char* what;
    uint32_t extra_mode;
    uint64_t sync_id;
  } cases[] = {
      {"root create", 0, 9},
      // Not the root: an event older than the root's row is an echo and writes nothing.
      {"root expand", Event::F_EXPAND, 5},
      {"root rescan", Event::F_RESCAN, 5},
  };
  // The order of the cases matters, as they share one row. The create writes sync id 9, and the
  // two walks with id 5 must then find that newer row and leave it alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event e = Made("/", true, c.sync_id);
    e.m_type = Event::EV_CREATE;
    e.m_mode |= c.extra_mode;
    // The time follows the sync id, so a wrong write would show: the create leaves 1000009, while
    // a walk that reached the commit would leave 1000005.
    e.m_time = 1000000 + static_cast<uint32_t>(c.sync_id);
    EXPECT_EQ(0, RunEvent(e));
    const DBFileInfo row = RowOf("/");
    EXPECT_EQ(9u, row.syncID);
    EXPECT_EQ(1, row.fileType);
    EXPECT_EQ(1000009u, row.fileModTime);
  }
  EXPECT_TRUE(Sent27().empty());
}

// An event whose sync id equals the row's brings nothing new. The held-back row carries the older
// id 11, so it is already overtaken by the synced version 12 and has to go, or it would go on
// standing for a change that is no longer pending.
TEST_F(DownloadTest, EchoSendsNothingAndDropsHeldBackServerRows) {
  Write("/a.txt", "same", 1000000);
  Row("/a.txt", 12, 4, Md4("same"), 1000000);
  FilteredEvent held = FileEventDB::ToFilteredEvent(Made("/a.txt", false, 11, 4, Md4("same")),
                                                    FilteredEvent::FILTERED_SELECTIVE_SYNC);
  ASSERT_EQ(0, db->setServerFilteredEvent(held) < 0 ? -1 : 0);
  EXPECT_EQ(0, RunEvent(Made("/a.txt", false, 12, 4, Md4("same"))));
  std::vector<FilteredEvent> rows;
  // FILTERED_ALL asks for every kind, so a row left behind under another kind than the one stored
  // above would be found as well.
  db->getServerFilteredEvent(FilteredEvent::FILTERED_ALL, ustring("/a.txt"), 0, rows);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(Sent27().empty());
  EXPECT_EQ(12u, RowOf("/a.txt").syncID);
  EXPECT_EQ("same", Content("/a.txt"));
}

TEST_F(DownloadTest, FileHeldOpenWithoutSharingByAnotherProcessIsLocked) {
  Write("/locked.txt", "mine", 1000000);
  // The two pipes order the processes: the child reports once its open has succeeded or failed,
  // then holds the handle until the parent writes to it after the event has run.
  int to_child[2], to_parent[2];
  ASSERT_EQ(0, pipe(to_child));
  ASSERT_EQ(0, pipe(to_parent));
  const std::string win = U(entry.local_path) + "\\locked.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    // Widening byte by byte gives correct UTF-16 only for ASCII, which is enough for this path.
    std::u16string w16(win.begin(), win.end());
    // The share mode 0 is what makes the file locked: while this handle is open, no other open of
    // the file is granted.
    HANDLE h = CreateFileW(reinterpret_cast<const WCHAR*>(w16.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    char ok = h == INVALID_HANDLE_VALUE ? 'n' : 'y';
    (void)!write(to_parent[1], &ok, 1);
    char done;
    (void)!read(to_child[0], &done, 1);
    // _exit ends the child without running destructors or exit handlers, which belong to the
    // parent's copy of the fixture and of the test runner.
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(1, read(to_parent[0], &ok, 1));
  ASSERT_EQ('y', ok);
  sim.CreateFile(kView, "/locked.txt", "theirs", 1000100);
  // The event must run while the child still holds its handle; releasing it first would let the
  // download replace the file.
  EXPECT_EQ(ERR_LOCKED_FILE, RunEvent(FromNas("/locked.txt")));
  char done = 'x';
  ASSERT_EQ(1, write(to_child[1], &done, 1));
  int st = 0;
  waitpid(pid, &st, 0);
  // The lock is noticed before anything is asked of the NAS, so a locked file costs no token and
  // no transfer.
  EXPECT_TRUE(Sent27().empty());
  EXPECT_EQ("mine", Content("/locked.txt"));
  EXPECT_EQ(0u, RowOf("/locked.txt").syncID);
}

// A row without its file cannot serve as the base of a download. Were its sync id 3 sent, the
// request would name a version that is no longer on disk; the zeros in the second request show
// that the row was dropped first.
TEST_F(DownloadTest, MissingLocalFileLosesItsRowAndDownloadsFromNothing) {
  sim.CreateFile(kView, "/gone.txt", "server copy", 1000200);
  Row("/gone.txt", 3, 5, Md4("older"), 1000000);
  EXPECT_EQ(0, RunEvent(FromNas("/gone.txt")));
  const std::vector<Json::Value> sent = Sent27();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(0u, sent[1]["sync_id"].asUInt64());
  EXPECT_EQ(0u, sent[1]["max_id"].asUInt64());
  EXPECT_EQ("server copy", Content("/gone.txt"));
  EXPECT_EQ(1000200u, MtimeOf("/gone.txt"));
  const DBFileInfo now = RowOf("/gone.txt");
  EXPECT_EQ(Item("/gone.txt")["sync_id"].asUInt64(), now.syncID);
  EXPECT_EQ(Md4("server copy"), U(now.fileCheckSum));
}

// The event is newer than the row (8 against 4) but has the same size, checksum and time, so there
// is no content to fetch or place and only the record has to move on.
TEST_F(DownloadTest, FakeEventGoesToItsCommitWithoutRequest) {
  Write("/f.txt", "synced", 1000000);
  Row("/f.txt", 4, 6, Md4("synced"), 1000000);
  Event e = Made("/f.txt", false, 8, 6, Md4("synced"), 1000000);
  // These three values differ from the row's defaults, so the checks below can tell which side of
  // the record each one reached.
  e.m_exec_bit = 1;
  e.m_privilege.unix_mode.uid = 77;
  e.m_privilege.kvel_acl.kvel_acl = "server acl";
  EXPECT_EQ(0, RunEvent(e));
  EXPECT_TRUE(Sent27().empty());
  // Only the row goes forward: the server's side from the event, the local side kept.
  const DBFileInfo row = RowOf("/f.txt");
  EXPECT_EQ(8u, row.syncID);
  EXPECT_EQ(1000000u, row.fileModTime);
  EXPECT_EQ(1000000u, row.localFileModTime);
  EXPECT_EQ(0u, row.execBit);
  EXPECT_EQ(0u, row.unixUid);
  EXPECT_EQ("", U(row.aclAttribute));
  const DBFileInfo server = ServerSide("/f.txt");
  EXPECT_EQ(1u, server.execBit);
  EXPECT_EQ(77u, server.unixUid);
  EXPECT_EQ("server acl", U(server.aclAttribute));
  EXPECT_EQ("synced", Content("/f.txt"));
}

// ------------------------------------------------------------------ local answers

TEST_F(DownloadTest, LocalFileWithTheContentAnswersAlsoWhenItsTimeDiffers) {
  // No row exists for /l.txt, so neither an echo nor a recorded checksum can explain the missing
  // request: the match comes from the local file's own content.
  const std::string content = "wanted content";
  sim.CreateFile(kView, "/l.txt", content, 1000500);
  Write("/l.txt", content, 1000000);
  EXPECT_EQ(0, RunEvent(FromNas("/l.txt")));
  EXPECT_TRUE(Sent27().empty());
  // Nothing moved: only the time is set.
  EXPECT_EQ(content, Content("/l.txt"));
  EXPECT_EQ(1000500u, MtimeOf("/l.txt"));
  // An empty working directory shows that no temporary copy was made on the way.
  EXPECT_TRUE(WorkFiles().empty());
  const DBFileInfo row = RowOf("/l.txt");
  EXPECT_EQ(1000500u, row.fileModTime);
  EXPECT_EQ(1000500u, row.localFileModTime);
  EXPECT_EQ(Md4(content), U(row.fileCheckSum));
}

TEST_F(DownloadTest, ContentFoundByChecksumIsCopiedRecycleFirst) {
  // Seeds 1 and 2 give different bytes of equal length, so a comparison by size alone would
  // wrongly take the local file for the wanted one.
  const std::string content = Pattern(3000, 1);
  const std::string hash = Md4(content);
  sim.CreateFile(kView, "/first", "", 1000000);  // the rows below are older than /c.bin
  sim.CreateFile(kView, "/c.bin", content, 1000500);
  // Same size, other content: not the local answer.
  Write("/c.bin", Pattern(3000, 2), 1000500);
  // This row describes exactly what is on disk, which marks the local file as unchanged since its
  // last sync. That is why it may be replaced below without leaving a conflict copy.
  Row("/c.bin", 1, 3000, Md4(Pattern(3000, 2)), 1000500);
  // A recycled copy, and another synced file with the content.
  std::ofstream(WorkDir() + "/#KvelRecycle/r1", std::ios::binary) << content;
  ASSERT_EQ(0, db->addFileToRecycleBin(ustring("/r1"), 3000, ustring(hash.c_str()), ustring()) < 0 ? -1 : 0);
  Write("/other.bin", content, 1000000);
  Row("/other.bin", 2, 3000, hash, 1000000);

  EXPECT_EQ(0, RunEvent(FromNas("/c.bin")));
  EXPECT_TRUE(Sent27().empty());
  // Comparing inside EXPECT_TRUE keeps a failure from printing 3000 binary bytes.
  EXPECT_TRUE(Content("/c.bin") == content);
  EXPECT_TRUE(WorkFiles().empty()) << "the copy went into place";
  EXPECT_TRUE(ConflictCopies("/c.bin").empty()) << "the local file was the row's basis";

  // Without the recycled copy the synced file serves.
  std::filesystem::remove(WorkDir() + "/#KvelRecycle/r1");
  ASSERT_EQ(0, db->rmRotateRecords(4000000000u) < 0 ? -1 : 0);
  // The first run left the row at the event's own sync id, and the same event would now end as an
  // echo. Putting back the old content and id 1 makes it news again.
  Synced("/c.bin", Pattern(3000, 2), 1, 1000500);
  EXPECT_EQ(0, RunEvent(FromNas("/c.bin")));
  EXPECT_TRUE(Content("/c.bin") == content);
  EXPECT_TRUE(Sent27().empty());
}

TEST_F(DownloadTest, PathsFromRowsThatLeaveTheirFolderAreNotCopiedFrom) {
  const std::string content = Pattern(2000, 3);
  const std::string hash = Md4(content);
  sim.CreateFile(kView, "/x.bin", content, 1000500);
  // What the rows name exists outside the folders, with the wanted content.
  std::ofstream(dir.file("x"), std::ios::binary) << content;
  struct Case {
    const char* what;
    bool recycle;
    const char* row_path;
  } cases[] = {
      {"recycle row /../x", true, "/../x"},
      {"event row /a/../../x", false, "/a/../../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The actions are compared as an exact list, so the requests of the case before must not be
    // counted in this one.
    sim.Requests(-1, true);
    if (c.recycle) {
      ASSERT_EQ(0, db->addFileToRecycleBin(ustring(c.row_path), 2000, ustring(hash.c_str()), ustring()) < 0 ? -1 : 0);
    } else {
      ASSERT_EQ(0, db->rmRotateRecords(4000000000u) < 0 ? -1 : 0);
      // A row no event could have written: it stands for a damaged database.
      Row(c.row_path, 30, 2000, hash, 1000000);
    }
    EXPECT_EQ(0, RunEvent(FromNas("/x.bin")));
    std::vector<std::string> actions = Actions();
    // A token followed by a download is the full network road, so the matching checksum in the row
    // was not enough to have its path copied from.
    EXPECT_EQ((std::vector<std::string>{"27 resume_get_token", "27 resume_download"}), actions);
    EXPECT_TRUE(Content("/x.bin") == content);
    // Without this the next case would find the content in its own local file, or a row with the
    // event's sync id, and would send nothing.
    Forget("/x.bin");
  }
}

// FAT keeps modification times in steps of two seconds, so 1000001 becomes 1000000. The row must
// hold the rounded value too, or it would differ from the disk at every later comparison.
TEST_F(DownloadTest, FatTimeRoundsDownToEvenSeconds) {
  SetFat(true);
  sim.CreateFile(kView, "/t.txt", "abc", 1000001);
  Write("/t.txt", "abc", 1000000);
  EXPECT_EQ(0, RunEvent(FromNas("/t.txt")));
  EXPECT_TRUE(Sent27().empty());
  EXPECT_EQ(1000000u, MtimeOf("/t.txt"));
  EXPECT_EQ(1000000u, RowOf("/t.txt").fileModTime);
}

TEST_F(DownloadTest, MtimeOfTheRowIsReferred) {
  sim.CreateFile(kView, "/first", "", 1000000);  // the row is older than /m.txt
  sim.CreateFile(kView, "/m.txt", "new content", 1000700);
  // The local file has the new content (saved again meanwhile), the row the NAS's time.
  Write("/m.txt", "new content", 1000000);
  // The row is out of date in size and checksum but not in time, so the local answer has to rest
  // on the file's real content while the time can come from the row.
  Row("/m.txt", 1, 3, Md4("old"), 1000700);
  EXPECT_EQ(0, RunEvent(FromNas("/m.txt")));
  EXPECT_TRUE(Sent27().empty());
  // "refer": the row's time, which is the NAS's.
  EXPECT_EQ(1000700u, MtimeOf("/m.txt"));
  const DBFileInfo row = RowOf("/m.txt");
  EXPECT_EQ(1000700u, row.fileModTime);
  EXPECT_EQ(1000700u, row.localFileModTime);
  EXPECT_EQ(Md4("new content"), U(row.fileCheckSum));
}

TEST_F(DownloadTest, FolderEventSendsNothingAndExecBitTwoIsFalse) {
  sim.CreateFolder(kView, "/d", 1000300);
  Event e = FromNas("/d");
  // Only 1 counts as set: the 2 must reach the server's side of the row as 0.
  e.m_exec_bit = 2;
  EXPECT_EQ(0, RunEvent(e));
  EXPECT_TRUE(Sent27().empty());
  EXPECT_TRUE(std::filesystem::is_directory(Local("/d")));
  EXPECT_EQ(1000300u, MtimeOf("/d"));
  const DBFileInfo row = RowOf("/d");
  EXPECT_EQ(1, row.fileType);
  EXPECT_EQ(0u, ServerSide("/d").execBit);
  // 493 is octal 755, the mode FromNas gives a folder; a file gets 420, octal 644.
  EXPECT_EQ(493u, ServerSide("/d").unixMode);
}

// ------------------------------------------------------------------ requests

TEST_F(DownloadTest, RequestsNameThePathOnTheNas) {
  // The remote root goes in front of the event's path. For "/" it must add nothing, giving
  // /a/b.txt rather than //a/b.txt.
  struct Case {
    const char* what;
    const char* remote;
    const char* sent_path;
  } cases[] = {
      {"whole view", "/", "/a/b.txt"},
      {"folder of the view", "/Sync", "/Sync/a/b.txt"},
  };
  sim.CreateFile(kView, "/a/b.txt", "bee", 1000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.Requests(-1, true);
    Session(local_root, c.remote);
    // The result is left unchecked because it differs between the cases; what counts here is the
    // requests that were sent.
    RunEvent(FromNas("/a/b.txt"));
    const std::vector<Json::Value> sent = Sent27();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("resume_get_token", sent[0]["action"].asString());
    EXPECT_EQ(kSession, sent[0]["session"].asString());
    EXPECT_EQ(kView, sent[0]["view_id"].asUInt64());
    const Json::Value& d = sent[1];
    EXPECT_EQ("resume_download", d["action"].asString());
    EXPECT_EQ(c.sent_path, d["path"].asString());
    // The offset is 0 because no part of the file was received before, and both ids below are 0
    // because no row exists. Only target_sync_id names a version, the one from the event.
    EXPECT_EQ(0u, d["file"]["offset"].asUInt64());
    EXPECT_EQ(0u, d["sync_id"].asUInt64());
    EXPECT_EQ(0u, d["max_id"].asUInt64());
    EXPECT_EQ(Item("/a/b.txt")["sync_id"].asUInt64(), d["target_sync_id"].asUInt64());
    EXPECT_EQ(0, d["force_current_version"].asInt());
    EXPECT_EQ(kNode, d["node_id"].asUInt64());
    EXPECT_FALSE(d["resume_token"].asString().empty());
    // The view is known by /Sync only: the whole-view request finds nothing.
    if (std::string(c.remote) == "/Sync") {
      EXPECT_EQ("bee", Content("/a/b.txt"));
    }
    // The second case expects zero ids again, so neither a row nor a file may remain.
    Forget("/a/b.txt");
  }
}

TEST_F(DownloadTest, TokenStaysOutOfTheLog) {
  LogTo("token.log");
  sim.CreateFile(kView, "/s.txt", "secret path", 1000000);
  EXPECT_EQ(0, RunEvent(FromNas("/s.txt")));
  // The token is taken from the second request, as the first one only asks for it. It is read from
  // what the NAS received, since the log must not show it.
  const std::string token = Sent27().at(1)["resume_token"].asString();
  // Searching for an empty string succeeds at position 0, so the last check has a meaning only
  // with a real token.
  ASSERT_FALSE(token.empty());
  const std::string log = Log("token.log");
  // These two lines prove that the log did record the token step and the request, without which
  // the token's absence would say nothing.
  EXPECT_NE(std::string::npos, log.find("Get download resume token: '***'."));
  EXPECT_NE(std::string::npos, log.find("Resumable Download send request:"));
  EXPECT_EQ(std::string::npos, log.find(token));
}

}  // namespace
}  // namespace dltest
