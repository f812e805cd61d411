// The builder writes each release as its data model has it: a wrong fixture would let a step
// pass on tables no earlier version ever wrote.
#include "migrate_fixture.h"

namespace {

using migfix::Layout;
using migtest::MigrateTest;

// Builds old installations with the fixture builder and queries the resulting files with SQL, so
// the migration tests can rely on their starting point. The table of shapes covers columns,
// indexes, versions and files for each listed release; the other tests cover the keys of the
// system table and the legacy folder, which lies apart from the root. Each round wipes the folder
// it builds into first, because leftovers of one release would falsify the checks for absent files
// in the next.
struct Shape {
  int release;
  const char* db;       // the system database below the root
  int conn_columns;
  int session_columns;
  int session_indexes;  // named ones
  const char* event;    // the event table of a session, "" when the session has none
  const char* event_version;
  const char* filter_version;
};

// Neighbouring rows show what a step changes: from 11 to 12 the event table is renamed and its
// version goes from 7 to 8, and from 13 to 14 the databases move below data. Release 15 has no
// event database, so its event name and version are both "".
const Shape kShapes[] = {
    {4, "db", 14, 11, 4, "eventinfo", "2", "1"},
    {5, "db", 14, 11, 4, "eventinfo", "3", "1"},
    {6, "db", 14, 11, 4, "eventinfo", "6", "1"},
    {8, "db", 14, 11, 4, "eventinfo", "6", "1"},
    {9, "db", 26, 9, 3, "eventinfo", "7", "1"},
    {10, "db", 26, 9, 3, "eventinfo", "7", "1"},
    {11, "db", 27, 9, 3, "eventinfo", "7", "1"},
    {12, "db", 30, 11, 3, "event_table", "8", "2"},
    {13, "db", 33, 11, 3, "event_table", "8", "2"},
    {14, "data/db", 33, 11, 3, "event_table", "8", "2"},
    {15, "data/db", 33, 12, 2, "", "", "2"},
};

TEST_F(MigrateTest, EveryReleaseHasItsTables) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.release);
    std::filesystem::remove_all(B().RootHost());
    Layout l;
    l.release = s.release;
    Build(l);
    const std::string sys = std::string(s.db) + "/sys.sqlite";
    EXPECT_EQ(std::to_string(s.conn_columns), One(sys, "SELECT count(*) FROM pragma_table_info('connection_table');"));
    EXPECT_EQ(std::to_string(s.session_columns), One(sys, "SELECT count(*) FROM pragma_table_info('session_table');"));
    // The query counts every index of the table. SQLite also lists the automatic ones it makes for
    // UNIQUE constraints, so such a constraint in the builder's schema would raise this number.
    EXPECT_EQ(std::to_string(s.session_indexes),
              One(sys, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'session_table';"));
    EXPECT_EQ(std::to_string(s.release), One(sys, "SELECT value FROM system_table WHERE key = 'release_version';"));
    EXPECT_EQ("ok", One(sys, "PRAGMA integrity_check;"));
    EXPECT_EQ(s.filter_version,
              One(std::string(s.db) + "/filter.sqlite", "SELECT value FROM config_table WHERE key = 'version';"));
    const std::string session = migfix::Builder::SessionRel(s.release, 1);
    EXPECT_TRUE(RootHas(session + "/conf/blacklist.filter"));
    // True for a non-empty name. Without an event table, the whole db folder of the session has to
    // be absent.
    if (*s.event) {
      const std::string ev = session + "/db/event-db.sqlite";
      EXPECT_EQ("2", One(ev, std::string("SELECT count(*) FROM ") + s.event + ";"));
      EXPECT_EQ(s.event_version, One(ev, "SELECT value FROM config_table WHERE key = 'version';"));
      EXPECT_TRUE(RootHas(session + "/db/sign"));
    } else {
      EXPECT_FALSE(RootHas(session + "/db"));
    }
    // Comparing two booleans checks both directions: the file must exist in release 4 and must be
    // missing in all others. The next two lines work the same way from their release on.
    EXPECT_EQ(s.release == 4, RootHas(session + "/db/file-status.sqlite"));
    EXPECT_EQ(s.release >= 12, RootHas(session + "/conf/force-hash-check-list.filter"));
    EXPECT_EQ(s.release >= 14, RootHas("data/db/history.sqlite"));
    for (const char* f : {"blacklist.filter", "whitelist.filter", "force-hash-check-list.filter"})
      EXPECT_TRUE(RootHas(std::string("app/conf/") + f)) << f;
  }
}

TEST_F(MigrateTest, ReleaseKeysFollowTheSteps) {
  struct Row {
    int release;
    const char* key;
    bool present;
  };
  // Many rows come in pairs around the release that changes a key: "user_proxy_host" is absent in
  // 4 and present in 5. A key added or removed one release off fails one of the two.
  for (const Row& r : {Row{4, "proxy_host", true}, Row{4, "user_proxy_host", false}, Row{5, "user_proxy_host", true},
                       Row{7, "enable_brisel", false}, Row{8, "enable_brisel", true}, Row{9, "proxy_host", false},
                       Row{9, "language", true}, Row{9, "sync_mode", false}, Row{10, "sync_mode", true},
                       Row{11, "target_client_version", true}, Row{12, "last_query_package_version", true},
                       Row{12, "open_folder", false}, Row{13, "open_folder", true}, Row{15, "linked", false}}) {
    SCOPED_TRACE(std::to_string(r.release) + " " + r.key);
    std::filesystem::remove_all(B().RootHost());
    Layout l;
    l.release = r.release;
    Build(l);
    // The system database moves in release 14, so the path has to follow the release or the query
    // would look in the wrong place.
    const std::string sys = std::string(r.release >= 14 ? "data/db" : "db") + "/sys.sqlite";
    EXPECT_EQ(r.present ? "1" : "0",
              One(sys, std::string("SELECT count(*) FROM system_table WHERE key = '") + r.key + "';"));
  }
  // Release 5 on, names reached by name carry their port; 6 on, protocol 60.
  std::filesystem::remove_all(B().RootHost());
  Layout l;
  l.release = 6;
  Build(l);
  // The two columns come back joined by "|": the name with its port, then the protocol version.
  EXPECT_EQ("nas.example:6690|60", One("db/sys.sqlite", "SELECT server_name, protocol_version FROM connection_table;"));
  EXPECT_EQ("1", One("session/1/db/event-db.sqlite",
                     "SELECT count(*) FROM sqlite_master WHERE name = 'eventinfo_delete_trigger';"));
}

TEST_F(MigrateTest, LegacyFolderHoldsItsThreeFiles) {
  for (Layout::LegacyConf conf : {Layout::kConf, Layout::kConfOld, Layout::kNoConf}) {
    std::filesystem::remove_all(B().LegacyHost());
    Layout l;
    l.release = 0;
    l.legacy = true;
    l.legacy_conf = conf;
    // Only the layout with client.conf.old gets a version row; the count below expects "1" there
    // and "0" for the other two.
    l.legacy_version_row = conf == Layout::kConfOld;
    Build(l);
    const std::string ev = B().LegacyHost() + "/db/event-db.sqlite";
    EXPECT_EQ((migtest::Rows{"13"}), migfix::QuerySql(ev, "SELECT count(*) FROM pragma_table_info('eventinfo');"));
    EXPECT_EQ((migtest::Rows{conf == Layout::kConfOld ? "1" : "0"}),
              migfix::QuerySql(ev, "SELECT count(*) FROM config_table WHERE key = 'version';"));
    struct stat st;
    EXPECT_EQ(0, lstat((B().LegacyHost() + "/db/file-status.sqlite").c_str(), &st));
    // The two comparisons together allow one configuration file at most: client.conf,
    // client.conf.old, or neither for kNoConf.
    EXPECT_EQ(conf == Layout::kConf, lstat((B().LegacyHost() + "/conf/client.conf").c_str(), &st) == 0);
    EXPECT_EQ(conf == Layout::kConfOld, lstat((B().LegacyHost() + "/conf/client.conf.old").c_str(), &st) == 0);
    if (conf == Layout::kConf) {
      std::string text = ReadAll(B().LegacyHost() + "/conf/client.conf");
      // Counts line ends, so the twelfth line has to end with one as well.
      EXPECT_EQ(12, std::count(text.begin(), text.end(), '\n'));
    }
    // A legacy layout alone must not create a system database folder in the root.
    EXPECT_FALSE(RootHas("db"));
  }
}

}  // namespace
