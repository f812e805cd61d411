// Release 14 to 15 in the current layout, then the fingerprint column, and the schema the
// system database finds afterwards.
#include <memory>

#include "blackwhitelist.h"
#include "client-updater-core.h"
#include "client-updater-fingerprint.h"
#include "client-updater-v14.h"
#include "migrate_fixture.h"
#include "system-db.h"

namespace {

using migfix::Layout;
using migfix::Sess;
using migtest::MigrateTest;
using migtest::Rows;

const char kV14[] = "client-updater-v14.cpp";

// The folder and view follow from the id, so expected rows can be worked out: id 2 gives
// "C:\Sync2\" and view 12. Passing false for blacklist gives a session without a blacklist.filter.
Sess S(int64_t id, int64_t conn, int attribute, bool blacklist = true) {
  Sess s;
  s.id = id;
  s.conn_id = conn;
  s.attribute = attribute;
  s.blacklist = blacklist;
  s.sync_folder = "C:\\Sync" + std::to_string(id) + "\\";
  s.view_id = 10 + id;
  return s;
}

// linked starts at 0 because the migrated row must hold 1; a plain copy of the old row would fail
// the comparison.
migfix::Conn C(int64_t id, int mode) {
  migfix::Conn c;
  c.id = id;
  c.conn_mode = mode;
  c.jx_id = "JX" + std::to_string(id);
  c.linked = 0;
  return c;
}

class V14 : public MigrateTest {
 protected:
  // Connections 1 to 3; sessions: 1 run by the daemon, 2 read-only too, 3 not run, 4 of a
  // connection that is gone.
  Layout Mixed() {
    Layout l;
    l.release = 14;
    l.connections = {C(1, 1), C(2, 2), C(3, 3)};
    // Bit 2 marks a session the daemon runs and bit 16 adds read-only, so session 2 carries 18.
    // Session 4 has bit 2 as well, but its connection 9 is not in the list above. Connection 2 is
    // used only by session 3, and connection 3 by none, so both should disappear with the update.
    l.sessions = {S(1, 1, 2), S(2, 1, 2 | 16), S(3, 2, 4, false), S(4, 9, 2 | 4)};
    return l;
  }
  std::string Data() { return B().Win("data"); }
  std::string Sys() { return "data/db/sys.sqlite"; }
  std::string Black(int id) { return ReadAll(B().Host("data/session/" + std::to_string(id) + "/conf/blacklist.filter")); }
};

TEST_F(V14, StatusByRelease) {
  struct Row {
    int stored;
    bool key;
    int status;
  };
  // The layout is that of release 14 in every row; only the stored number and the presence of its
  // key vary. Without the key the answer is 2 even though the tables fit.
  for (const Row& r : {Row{14, true, 0}, Row{15, true, 1}, Row{16, true, 1}, Row{13, true, 2}, Row{0, true, 2},
                       Row{14, false, 2}}) {
    std::filesystem::remove_all(B().Host("data"));
    Layout l;
    l.release = 14;
    l.stored_release = r.stored;
    l.release_key = r.key;
    Build(l);
    ClientUpdaterV14 step(Data());
    EXPECT_EQ(r.status, step.CheckStatus()) << r.stored << " " << r.key;
  }
  // remove() returns true only if it deleted something, so this also proves the database existed
  // until now.
  ASSERT_EQ(0, std::filesystem::remove(B().Host("data/db/sys.sqlite")) ? 0 : 1);
  ClientUpdaterV14 step(Data());
  EXPECT_EQ(2, step.CheckStatus());
  // Opening a missing SQLite file normally creates it; asking for the status must not leave an
  // empty database behind.
  EXPECT_FALSE(RootHas("data/db/sys.sqlite"));
}

TEST_F(V14, KeepsTheDaemonsSessionsAndTheirConnections) {
  Layout l = Mixed();
  // Seeded with 0 so that the 1 expected later shows the update overwrites an existing value.
  l.settings = {{"enable_filtered_brisel", "0"}};
  Build(l);
  testsupport::WriteHostFile(B().Host("data/session/notes.txt"), "a file among the sessions");
  const std::string white_before = ReadAll(B().Host("data/session/1/conf/whitelist.filter"));
  ClientUpdaterV14 step(Data());
  ASSERT_EQ(0, step.CheckStatus());
  ASSERT_TRUE(step.Update());

  // Session 2 gets is_read_only 1 from bit 16 of its attribute, session 1 gets 0. Sessions 3 and 4
  // leave no row.
  EXPECT_EQ((Rows{"1|1|home|11|C:\\Sync1\\|2|0|1", "2|1|home|12|C:\\Sync2\\|2|1|1"}),
            Query(Sys(), "SELECT id, conn_id, share_name, view_id, sync_folder, perm_mode, is_read_only, "
                         "is_daemon_enable FROM session_table ORDER BY id;"));
  EXPECT_EQ((Rows{"1|1|0|JX1"}), Query(Sys(), "SELECT id, linked, conn_mode, jx_id FROM connection_table;"));
  EXPECT_EQ("1", One(Sys(), "SELECT value FROM system_table WHERE key = 'enable_filtered_brisel';"));
  EXPECT_EQ("15", One(Sys(), "SELECT value FROM system_table WHERE key = 'release_version';"));
  EXPECT_EQ("0", One(Sys(), "SELECT count(*) FROM server_view_table;"));
  // No table may remain under a name ending in _old once the update is through.
  EXPECT_EQ("0", One(Sys(), "SELECT count(*) FROM sqlite_master WHERE name LIKE '%_old';"));
  EXPECT_FALSE(RootHas("data/db/sys.sqlite.bak"));
  EXPECT_FALSE(RootHas("data/db/filter.sqlite"));
  EXPECT_TRUE(RootHas("data/db/history.sqlite"));

  // Every session folder, kept or not, loses its daemon data; its filter files stay.
  for (int id : {1, 2, 3, 4}) {
    const std::string dir = "data/session/" + std::to_string(id);
    EXPECT_FALSE(RootHas(dir + "/db")) << id;
    EXPECT_FALSE(RootHas(dir + "/sign")) << id;
    // Session 3 was built without a black list, so its white list is not checked here.
    if (id != 3) {
      EXPECT_TRUE(RootHas(dir + "/conf/whitelist.filter")) << id;
    }
  }
  EXPECT_TRUE(RootHas("data/session/notes.txt"));
  EXPECT_FALSE(RootHas("data/session/3/conf/blacklist.filter"));
  EXPECT_EQ(white_before, ReadAll(B().Host("data/session/1/conf/whitelist.filter")));

  // "." joins the prefixes of [Common], next to what the list held.
  BlackList2 list;
  ASSERT_EQ(0, list.Load(B().Win("data\\session\\1\\conf\\blacklist.filter")));
  // The first path matches through the added ".", the second through a prefix that was there
  // before. The plain name shows that the list has not started to match everything.
  EXPECT_EQ(FILTER_COMMON_PREFIX, list.TestFilePath("/.KestrovaWorkingDirectory"));
  EXPECT_EQ(FILTER_COMMON_PREFIX, list.TestFilePath("/~$doc.docx"));
  EXPECT_EQ(0, list.TestFilePath("/plain.txt"));
}

TEST_F(V14, DotIsAddedOnce) {
  Build(Mixed());
  ASSERT_EQ(0, updateSessionBlackFilter(B().Win("data\\session\\1\\conf")));
  const std::string once = Black(1);
  // The quotes are part of the search, so a longer entry that merely starts with a dot does not
  // count.
  EXPECT_NE(std::string::npos, once.find("\".\""));
  ASSERT_EQ(0, updateSessionBlackFilter(B().Win("data\\session\\1\\conf")));
  EXPECT_EQ(once, Black(1));
  // No black list: none is made.
  EXPECT_EQ(0, updateSessionBlackFilter(B().Win("data\\session\\3\\conf")));
  EXPECT_FALSE(RootHas("data/session/3/conf/blacklist.filter"));
  // One that does not parse fails and stays as it was.
  testsupport::WriteHostFile(B().Host("data/session/2/conf/blacklist.filter"), "[Common\nblack_prefix = \"x\"\n");
  CaptureLog();
  EXPECT_EQ(-1, updateSessionBlackFilter(B().Win("data\\session\\2\\conf")));
  EXPECT_EQ("[Common\nblack_prefix = \"x\"\n", Black(2));
  EXPECT_TRUE(HasLine(Log(), kV14, "[ERROR]",
                      "Fail to load session black filter (" + B().Win("data\\session\\2\\conf") + "/blacklist.filter).",
                      "Fail to load session"));
}

TEST_F(V14, WithoutSessionFolderTheFilterDatabaseStillGoes) {
  Layout l;
  l.release = 14;
  l.sessions.clear();
  Build(l);
  // Removed after Build, so the update meets a missing folder and must treat it as nothing to
  // clean, not as an error.
  std::filesystem::remove_all(B().Host("data/session"));
  ClientUpdaterV14 step(Data());
  ASSERT_TRUE(step.Update());
  EXPECT_FALSE(RootHas("data/db/filter.sqlite"));
  EXPECT_EQ("15", One(Sys(), "SELECT value FROM system_table WHERE key = 'release_version';"));
  // The connection without sessions is gone.
  EXPECT_EQ("0", One(Sys(), "SELECT count(*) FROM connection_table;"));
}

// A session's db folder that cannot be removed (a volume of its own) stops the step before
// the system database changes; the next start, once it can, finishes.
TEST_F(V14, FailedRemovalKeepsRelease14AndTheNextRunFinishes) {
  Build(Mixed());
  // Held by pointer so the volume can be released halfway through the test, and still goes away if
  // an assertion returns early.
  auto mount = std::make_unique<ScratchMount>();
  std::string why;
  if (!mount->Mount(B().Host("data/session/2/db"), why)) GTEST_SKIP() << "cannot mount a scratch volume: " << why;
  // Written after mounting, so the file lies on the volume. A mounted folder cannot be removed,
  // which is what makes the update fail.
  testsupport::WriteHostFile(B().Host("data/session/2/db/event-db.sqlite"), "on its own volume");
  CaptureLog();
  {
    ClientUpdaterV14 step(Data());
    EXPECT_FALSE(step.Update());
  }
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, kV14, "[ERROR]",
                      "Cannot remove session db, path = " + B().Win("data") + "/session/2/db",
                      "Cannot remove session db"));
  EXPECT_TRUE(HasLine(log, kV14, "[ERROR]", "removeAllDaemonSessionEnv failed.", "removeAllDaemonSessionEnv failed"));
  // The backup stays after a failure, while the database still has its old release and all four
  // sessions.
  EXPECT_TRUE(RootHas("data/db/sys.sqlite.bak"));
  EXPECT_EQ("14", One(Sys(), "SELECT value FROM system_table WHERE key = 'release_version';"));
  EXPECT_EQ("4", One(Sys(), "SELECT count(*) FROM session_table;"));
  EXPECT_TRUE(RootHas("data/db/filter.sqlite"));

  mount.reset();
  ClientUpdaterV14 again(Data());
  // Release 14 is still stored, so the step offers itself again. This run starts with the earlier
  // backup present and has to remove it at the end.
  EXPECT_EQ(0, again.CheckStatus());
  EXPECT_TRUE(again.Update());
  EXPECT_EQ("15", One(Sys(), "SELECT value FROM system_table WHERE key = 'release_version';"));
  EXPECT_FALSE(RootHas("data/session/2/db"));
  EXPECT_FALSE(RootHas("data/db/sys.sqlite.bak"));
}

TEST_F(V14, FingerprintStepStatusAndColumn) {
  struct Row {
    int release;
    int stored;
    bool fingerprint;
    int status;
  };
  // The second row stores 16 yet still needs work: from release 15 on, the missing column decides,
  // not the number. Release 14 tables are refused until the earlier step has run.
  for (const Row& r : {Row{15, 15, false, 0}, Row{15, 16, false, 0}, Row{15, 15, true, 1}, Row{14, 14, false, 2},
                       Row{14, 13, false, 2}}) {
    std::filesystem::remove_all(B().Host("data"));
    Layout l;
    l.release = r.release;
    l.stored_release = r.stored;
    l.fingerprint = r.fingerprint;
    Build(l);
    ClientUpdaterCertFingerprint step(Data());
    EXPECT_EQ(r.status, step.CheckStatus()) << r.release << " " << r.stored << " " << r.fingerprint;
    if (r.status != 0) continue;
    EXPECT_TRUE(step.Update());
    EXPECT_EQ(1, step.CheckStatus());
    // This step leaves the release number alone; its own CheckStatus recognises the finished work
    // by the column.
    EXPECT_EQ(std::to_string(r.stored), One(Sys(), "SELECT value FROM system_table WHERE key = 'release_version';"));
    // Existing connections get no fingerprint, so nothing follows the separator.
    EXPECT_EQ("1|", One(Sys(), "SELECT id, ssl_cert_fingerprint FROM connection_table;"));
    EXPECT_FALSE(RootHas("data/db/sys.sqlite.fingerprint_bak"));
  }
}

// What the system database finds in a migrated file: the fresh schema, except for the
// default of user_is_admin, which the migrated table declares 0.
TEST_F(V14, MigratedFileHasTheCurrentSchema) {
  Build(Mixed());
  {
    // The core takes no path and runs the steps in sequence, so this covers the release step and
    // the fingerprint step together.
    ClientUpdaterCore core;
    ASSERT_EQ(0, core.Update());
  }
  // The file is opened and closed once by its real user before the comparison, so the schema
  // checked is the one left after initialization.
  ASSERT_EQ(0, SystemDB::initialize(B().Win("data\\db\\sys.sqlite")));
  SystemDB::destroy();
  ExpectCurrentSchema(Sys());
  // The store reads the kept rows.
  ASSERT_EQ(0, SystemDB::initialize(B().Win("data\\db\\sys.sqlite")));
  SessionInfo info;
  EXPECT_EQ(0, SystemDB::getSessionInfoBySessionID(2, info));
  EXPECT_TRUE(info.is_read_only);
  // The row was built with a trailing backslash; the store returns the folder without it.
  EXPECT_EQ("C:\\Sync2", std::string(info.sync_folder.c_str_utf8()));
  SystemDB::destroy();
}

}  // namespace
