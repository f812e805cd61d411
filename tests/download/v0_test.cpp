// The download handler of NAS builds before the access-control steps: which events it takes,
// and where its road leaves the newer handler's.
#include <unistd.h>

#include "download-remote-handler-v0.h"
#include "download_fixture.h"

namespace dltest {
namespace {

// Runs DownloadRemoteHandlerV0 by hand, without a worker: an event, the registry entry and the
// connection go into the context, FilterEvent decides whether the handler takes the event, and
// Handle carries it out. The outcome is read from the log, the database rows, the local files and
// the requests sent to the simulated NAS. SetUp leaves a user who is not an administrator on build
// 3111, the highest the handler accepts. The last test moves to 3112 to compare with the newer
// handler.
class V0Test : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function; without this check the
    // lines below would go on with a db that may not be set.
    if (HasFatalFailure()) return;
    // Not an administrator, and no server record anywhere: an access check would fail.
    ASSERT_EQ(0, db->updateConfigStrByKey("is_admin", "0"));
    Build(3111);
  }
  // Changes the build and keeps the rest of the connection's info. The context gets the connection
  // when a run starts, so call this before RunV0.
  void Build(int32_t build) {
    ConnectionInfo info = connection.getConnectionInfo();
    info.version_info.build_number = build;
    connection = Connection(info, nullptr, nullptr);
  }
  // Clearing the context and resetting the controller first makes the notification and error
  // callback seen afterwards belong to this run. kNotTaken keeps a refused event apart from one
  // handled with 0.
  int RunV0(const Event& e) {
    context.Clear();
    context.SetEvent(e);
    context.SetEntry(entry);
    context.SetConnection(connection);
    context.Update();
    controller.Reset();
    v0.SetContext(context);
    v0.SetWorkerController(controller);
    if (!v0.FilterEvent()) return kNotTaken;
    return v0.Handle();
  }
  bool AnyFilteredRow(const std::string& path) {
    std::vector<FilteredEvent> rows;
    EXPECT_EQ(0, db->getServerFilteredEvent(FilteredEvent::FILTERED_ALL, ustring(path.c_str()), 0, rows));
    return !rows.empty();
  }
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  DownloadRemoteHandlerV0 v0;
};

TEST_F(V0Test, TakesServerEventsOfOlderBuildsOnly) {
  struct Case {
    const char* what;
    bool recorded;  // false: a connection that knows no build
    int32_t build;
    bool server;
    bool taken;
  } cases[] = {
      {"build 3111", true, 3111, true, true},     {"build 0", true, 0, true, true},
      {"no build recorded", false, 0, true, true}, {"build 3112", true, 3112, true, false},
      {"build 3400", true, 3400, true, false},    {"local event, build 3111", true, 3111, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.recorded) {
      Build(c.build);
    } else {
      // A default Connection carries no build from the fixture, and the handler is expected to
      // treat that like an old server.
      connection = Connection();
    }
    Event e = Made("/f.txt", false, 4);
    if (!c.server) e.m_mode = 0;
    context.Clear();
    context.SetEvent(e);
    context.SetEntry(entry);
    context.SetConnection(connection);
    v0.SetContext(context);
    v0.SetWorkerController(controller);
    EXPECT_EQ(c.taken, v0.FilterEvent());
  }
}

// Both runs return 0, so only the log and the rows tell them apart. The run on /d shows that the
// list really is in force, and so that the root was let go before the list was asked.
TEST_F(V0Test, RootFolderEndsBeforeAnyFilterAndWritesNoRow) {
  // A system list that no full path passes.
  dir.write("system.filter", "[Version]\nmajor = 1\nminor = 0\n[Common]\nmax_path = 5\n");
  ASSERT_EQ(0, BlackList2::getInstance().Load(ustring(dir.win("system.filter").c_str())));
  LogTo("root.log");
  EXPECT_EQ(0, RunV0(Made("/", true, 5)));
  const std::string log = Log("root.log");
  EXPECT_NE(std::string::npos, log.find("Ignore root folder event: sess_id = '1'"));
  EXPECT_NE(std::string::npos, log.find("Commit server root folder event and abort."));
  EXPECT_EQ(std::string::npos, log.find("Filtered Event"));
  DBFileInfo row;
  EXPECT_EQ(0, GetRow("/", row));
  EXPECT_EQ(0u, ServerSide("/").syncID);
  EXPECT_FALSE(AnyFilteredRow("/"));
  // Below the root the same list stops the change.
  LogTo("below.log");
  EXPECT_EQ(0, RunV0(Made("/d", true, 5)));
  EXPECT_NE(std::string::npos, Log("below.log").find("Filtered Event (system): '/d'"));
  EXPECT_FALSE(Exists("/d"));
  EXPECT_EQ(0u, RowOf("/d").syncID);
  EXPECT_TRUE(Sent27().empty());
}

TEST_F(V0Test, SystemFilteredChangesAreDroppedWithoutAWord) {
  dir.write("system.filter", "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"lnk\"\n");
  ASSERT_EQ(0, BlackList2::getInstance().Load(ustring(dir.win("system.filter").c_str())));
  // A reparse point on the way: the path policy's code, one the newer handler keeps.
  std::filesystem::create_directories(dir.file("elsewhere"));
  ASSERT_EQ(0, symlink(dir.file("elsewhere").c_str(), Local("/link").c_str()));
  // The third case's size, 4294967295, is 2^32 - 1, so a file of exactly that size is already
  // refused, not only a larger one.
  SetFat(true);
  struct Case {
    const char* what;
    Event event;
  } cases[] = {
      {"system list", Made("/a.lnk", false, 5, 10, "aa")},
      {"path policy", Made("/link/b.txt", false, 5, 10, "aa")},
      {"too large for FAT", Made("/big.bin", false, 5, 4294967295ull, "aa")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A log of its own for each case, so text missing from it is missing for that case.
    const std::string name = "sys" + std::to_string(n++) + ".log";
    LogTo(name);
    EXPECT_EQ(0, RunV0(c.event));
    EXPECT_EQ(UI_NOTIFY_FILTERED, controller.GetUINotification());
    const std::string log = Log(name);
    EXPECT_EQ(std::string::npos, log.find("filter type")) << log;
    EXPECT_EQ(std::string::npos, log.find("cannot pass filter testing")) << log;
    EXPECT_FALSE(AnyFilteredRow(U(c.event.m_path)));
    EXPECT_FALSE(Exists(U(c.event.m_path)));
    EXPECT_EQ(0u, RowOf(U(c.event.m_path)).syncID);
  }
  EXPECT_TRUE(Sent27().empty());
}

TEST_F(V0Test, ListsThatDenyTheUserDoNotStopTheDownload) {
  // SetUp changed only the client's idea of the build; the simulator is set to the same one here.
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"build", 3111}})));
  const Json::Value attrs = NasSim::Parse(
      R"({"kestrova_acl": {"acl": "1 0 0 ", "hash": "h9"}, "unix_perm": {"uid": 1000, "gid": 100, "mode": 416}})");
  // Mode 416 is octal 640, and it comes back below as the row's unixMode.
  ASSERT_NE(0u, sim.CreateFile(kView, "/d/secret.txt", "whatever the lists say", 1000000, attrs));
  Event e = FromNas("/d/secret.txt");
  e.m_privilege.kvel_acl.kvel_acl = "1 0 0 ";
  LogTo("deny.log");
  EXPECT_EQ(0, RunV0(e));
  EXPECT_EQ("whatever the lists say", Content("/d/secret.txt"));
  EXPECT_EQ(1000000u, MtimeOf("/d/secret.txt"));
  EXPECT_FALSE(Sent27().empty()) << "the content came from the NAS";
  EXPECT_EQ(Item("/d/secret.txt")["sync_id"].asUInt64(), RowOf("/d/secret.txt").syncID);
  // The row's server side is the NAS's reply (its hash and mode), not the event's.
  const DBFileInfo server = ServerSide("/d/secret.txt");
  EXPECT_EQ("1 0 0 ", U(server.aclAttribute));
  EXPECT_EQ("h9", U(server.aclHash));
  EXPECT_EQ(416u, server.unixMode);
  EXPECT_EQ(1000u, server.unixUid);
  EXPECT_FALSE(AnyFilteredRow("/d/secret.txt"));
  EXPECT_EQ(nullptr, controller.GetErrorCallback());
  const std::string log = Log("deny.log");
  EXPECT_EQ(std::string::npos, log.find("permission"));
  // The quoted name is the compiler's form of the type name, where 23 is the length of
  // DownloadRemoteHandlerV0; renaming the class changes both parts.
  EXPECT_EQ(1u, Count(log, "Handle event by '23DownloadRemoteHandlerV0'"));
  // An "[ERR" mark is expected although the run returned 0, so this mark alone does not mean that
  // the download failed.
  EXPECT_NE(std::string::npos, log.find("[ERR"));
}

TEST_F(V0Test, AnswerFromLocalDataCarriesNoServerAttributes) {
  // Each attribute checked below gets a value that is not zero or empty, so an empty server side
  // means it was left out, not that the event had none. Mode 493 is octal 755.
  Event folder = Made("/d", true, 6);
  folder.m_exec_bit = 1;
  folder.m_privilege.unix_mode.uid = 1000;
  folder.m_privilege.unix_mode.gid = 100;
  folder.m_privilege.unix_mode.mode = 493;
  folder.m_privilege.kvel_acl.kvel_acl = "1 0 1 8 0 8191 0 1 0 ";
  folder.m_privilege.share_priv.share_priv_hash = "sh";
  Write("/f.txt", "here already", 1000000);
  // Size 12 and the hash match the file just written, so the content need not be fetched.
  Event file = Made("/f.txt", false, 7, 12, Md4("here already"));
  file.m_privilege = folder.m_privilege;
  LogTo("local.log");
  for (const Event& e : {folder, file}) {
    SCOPED_TRACE(U(e.m_path));
    EXPECT_EQ(0, RunV0(e));
    // The row is written, with the event's time, under the event's path...
    const DBFileInfo row = RowOf(U(e.m_path));
    EXPECT_EQ(e.m_sync_id, row.syncID);
    EXPECT_EQ(1000000u, row.fileModTime);
    EXPECT_EQ(e.isDir() ? 1 : 0, row.fileType);
    // ...and the answer had none of the four parts: the server side stays empty.
    const DBFileInfo server = ServerSide(U(e.m_path));
    // The id shows that the row was written; without it, the zeros below could also come from a
    // row that does not exist.
    EXPECT_EQ(e.m_sync_id, server.syncID);
    EXPECT_EQ(0u, server.execBit);
    EXPECT_EQ(0u, server.unixUid);
    EXPECT_EQ(0u, server.unixGid);
    EXPECT_EQ(0u, server.unixMode);
    EXPECT_EQ("", U(server.aclAttribute));
    EXPECT_EQ("", U(server.sharePrivHash));
  }
  EXPECT_TRUE(std::filesystem::is_directory(Local("/d")));
  EXPECT_EQ("here already", Content("/f.txt"));
  // Nothing was asked of the NAS.
  EXPECT_TRUE(Sent27().empty());
  EXPECT_EQ(2u, Count(Log("local.log"), "Handle event by '23DownloadRemoteHandlerV0'"));

  // The newer handler answers the same folder with the event's attributes.
  Build(3112);
  // The newer handler checks access, which SetUp's plain user would fail, so the user becomes an
  // administrator first.
  ASSERT_EQ(0, db->updateConfigStrByKey("is_admin", "1"));
  Event newer = folder;
  // A new path and a higher id keep the row written for /d out of the comparison.
  newer.m_path = "/e";
  newer.m_sync_id = newer.m_max_id = 8;
  EXPECT_EQ(0, RunEvent(newer));
  const DBFileInfo server = ServerSide("/e");
  EXPECT_EQ(8u, server.syncID);
  EXPECT_EQ(1u, server.execBit);
  EXPECT_EQ(1000u, server.unixUid);
  EXPECT_EQ(100u, server.unixGid);
  EXPECT_EQ(493u, server.unixMode);
  EXPECT_EQ("1 0 1 8 0 8191 0 1 0 ", U(server.aclAttribute));
  EXPECT_EQ("sh", U(server.sharePrivHash));
}

}  // namespace
}  // namespace dltest
