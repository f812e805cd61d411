// connection_table: the entry writes, the small setters and the lookups.
#include "sysdb_fixture.h"
#include "utility.h"

namespace {

using sysdbtest::Rows;
using sysdbtest::SysDbTest;

// Opens the store before the test body runs, so each test here starts on an empty
// connection_table. The first inserted row gets id 1, and several tests use literal ids that
// depend on this.
class Connections : public SysDbTest {
 protected:
  void SetUp() override {
    SysDbTest::SetUp();
    Open();
  }
};

// Compares the fields that a write takes from the caller and a read gives back. It leaves out
// conn_id, password, linked, status, error and the user_ fields: the table assigns them, does not
// hold them, or keeps them across an update, so tests check those by hand. EXPECT rather than
// ASSERT lets one run report several mismatches.
void ExpectSameStoredFields(const ConnectionEntry& want, const ConnectionEntry& got) {
  const ConnectionInfo& w = want.connection_info;
  const ConnectionInfo& g = got.connection_info;
  EXPECT_EQ(w.c_mode, g.c_mode);
  EXPECT_EQ(w.server_name, g.server_name);
  EXPECT_EQ(w.server_ip, g.server_ip);
  EXPECT_EQ(w.server_port, g.server_port);
  EXPECT_EQ(w.zephrel_mode, g.zephrel_mode);
  EXPECT_EQ(w.username, g.username);
  EXPECT_EQ(w.jx_id, g.jx_id);
  EXPECT_EQ(w.session, g.session);
  EXPECT_EQ(w.protocol_version, g.protocol_version);
  EXPECT_EQ(w.computer_name, g.computer_name);
  EXPECT_EQ(w.use_ssl, g.use_ssl);
  EXPECT_EQ(w.ssl_allow_untrust, g.ssl_allow_untrust);
  EXPECT_EQ(w.ssl_cert_fingerprint, g.ssl_cert_fingerprint);
  EXPECT_EQ(w.version_info, g.version_info);
  // proxy_info is compared as a whole, which includes auth_type. That member has no column, so
  // both sides must carry the same value before this helper is called.
  EXPECT_EQ(want.proxy_info, got.proxy_info);
  EXPECT_EQ(want.tunnel_info, got.tunnel_info);
}

TEST_F(Connections, EntryReadsBackWithEveryField) {
  ConnectionEntry e = SampleEntry("J1");
  e.proxy_info.auth_type = ProxyInfo::AUTH_NTLMv2;
  // setConnectionEntry writes the new row id into the record it is given, so the test passes a
  // copy and keeps e as the untouched reference.
  ConnectionInfo info = e.connection_info;
  ASSERT_EQ(0, SystemDB::setConnectionEntry(info, e.proxy_info, e.tunnel_info));
  EXPECT_EQ(1u, info.conn_id);

  ConnectionEntry got;
  got.proxy_info.auth_type = ProxyInfo::AUTH_BASIC;  // no column: kept as the caller had it
  ASSERT_EQ(0, SystemDB::getConnectionEntryByConnID(1, got));
  ConnectionEntry want = e;
  // The read leaves auth_type at the AUTH_BASIC that got started with, although e was written with
  // AUTH_NTLMv2. The expectation has to follow the reader's value, not the writer's.
  want.proxy_info.auth_type = ProxyInfo::AUTH_BASIC;
  ExpectSameStoredFields(want, got);
  EXPECT_EQ(1u, got.connection_info.conn_id);
  // The password in the sample is dropped on writing, so a record read back has it empty and the
  // caller must get it from elsewhere.
  EXPECT_EQ(ustring(""), got.connection_info.password);
  EXPECT_TRUE(got.connection_info.user_is_admin);  // the fresh file's column default
  EXPECT_EQ(0, got.connection_info.linked);
  EXPECT_EQ(0, got.connection_info.status);
  EXPECT_EQ(0, got.connection_info.error);

  // On disk: no NAS password anywhere, the proxy password only scrambled.
  std::string scrambled;
  ASSERT_TRUE(SyncPassEnc("proxy p'ss", scrambled));
  EXPECT_EQ(scrambled, One("SELECT proxy_password FROM connection_table;"));
  // Query joins the columns of a row into one string with '|' between them, so one find per row
  // searches the whole row, including columns added later.
  for (const std::string& row : Query("SELECT * FROM connection_table;")) {
    EXPECT_EQ(std::string::npos, row.find("nas secret")) << row;
    EXPECT_EQ(std::string::npos, row.find("proxy p'ss")) << row;
  }

  ConnectionInfo by_id;
  ASSERT_EQ(0, SystemDB::getConnectionInfoById(1, by_id));
  // The three lookups must fill ConnectionInfo identically. A column added to one of them but not
  // to the others makes this comparison, or the one by jx_id below, fail.
  EXPECT_EQ(got.connection_info, by_id);
  ConnectionInfo by_jx;
  ASSERT_EQ(0, SystemDB::getConnectionInfoByJXID("J1", by_jx));
  EXPECT_EQ(got.connection_info, by_jx);
}

// Pins the contract of the single-row lookups: a missing row gives -1 and the output stays as the
// caller had it. The sentinels "kept" and 42 would be lost if a lookup cleared its output before
// searching.
TEST_F(Connections, MissingRowLeavesTheOutputAlone) {
  AddConnection(SampleEntry("J1"));
  CaptureLog();
  ConnectionEntry entry;
  entry.connection_info.server_name = "kept";
  EXPECT_EQ(-1, SystemDB::getConnectionEntryByConnID(9, entry));
  ConnectionInfo info;
  info.server_name = "kept";
  EXPECT_EQ(-1, SystemDB::getConnectionInfoById(9, info));
  EXPECT_EQ(-1, SystemDB::getConnectionInfoByJXID("j1", info));  // another letter case
  VersionInfo v;
  v.major = 42;
  EXPECT_EQ(-1, SystemDB::getPackageVersion(9, v));
  EXPECT_EQ(ustring("kept"), entry.connection_info.server_name);
  EXPECT_EQ(ustring("kept"), info.server_name);
  EXPECT_EQ(42, v.major);
  const std::string log = Log();
  // The messages are matched letter for letter, with their present spelling, so changing a log
  // text means changing the test with it.
  EXPECT_TRUE(HasLine(log, "[INFO]", "connection 9 does not exit", "does not exit"));
  EXPECT_TRUE(HasLine(log, "[INFO]", "jx_id j1 is not found", "is not found"));
  EXPECT_TRUE(HasLine(log, "[ERROR]", "cannnot get package_version for conn_id [9].", "cannnot get package_version"));
}

// updateConnectionEntry selects rows by jx_id and not by conn_id, so two rows with the same jx_id
// are both rewritten. The username, link state, status, error and user columns must survive the
// update.
TEST_F(Connections, UpdateRewritesEveryRowOfTheNasIdAndKeepsTheRest) {
  const uint64_t first = AddConnection(SampleEntry("J1"));
  const uint64_t second = AddConnection(SampleEntry("J1"));
  const uint64_t other = AddConnection(SampleEntry("J2"));
  // Adding the same jx_id twice makes two rows. Without that, the loop below would check one row
  // twice.
  ASSERT_NE(first, second);
  // There is no WHERE, so the three rows all get values that differ from what the update passes
  // in. A column that the update wrongly touches then shows up at once.
  Exec("UPDATE connection_table SET username = 'kept user', linked = 1, status = 3, error = -9, user_uid = 1026, "
       "user_gid = 100, user_is_admin = 0;");

  ConnectionEntry n;
  ConnectionInfo& c = n.connection_info;
  c.jx_id = "J1";
  c.c_mode = 5;
  c.server_name = "new.example";
  c.server_ip = "192.0.2.99";
  c.server_port = 5001;
  c.zephrel_mode = "WAN";
  // The stored 'kept user' must win over this value: the update does not write the username.
  c.username = "ignored";
  c.session = "new session";
  c.protocol_version = 71;
  c.computer_name = "laptop";
  c.use_ssl = true;
  c.ssl_allow_untrust = false;
  c.ssl_cert_fingerprint = std::string(64, 'b');
  c.version_info.major = 7;
  c.version_info.minor = 1;
  c.version_info.build_number = 3400;
  c.linked = 0;
  c.status = 0;
  // A decoy: 77 is no row's id. The call must ignore it as a key and overwrite it with the id of
  // the first row that matches J1.
  c.conn_id = 77;
  n.proxy_info.proxy_ip = "10.9.9.9";
  n.proxy_info.password = "other pass";
  n.tunnel_info.tunnel_port = 80;
  ASSERT_EQ(0, SystemDB::updateConnectionEntry(c, n.proxy_info, n.tunnel_info));
  EXPECT_EQ(first, c.conn_id);

  for (uint64_t id : {first, second}) {
    ConnectionEntry got;
    ASSERT_EQ(0, SystemDB::getConnectionEntryByConnID(id, got));
    // n and got both start from a default ProxyInfo, so auth_type agrees here without being set,
    // unlike in the read-back test above.
    ConnectionEntry want = n;
    want.connection_info.username = "kept user";
    ExpectSameStoredFields(want, got);
    EXPECT_EQ(1, got.connection_info.linked);
    EXPECT_EQ(3, got.connection_info.status);
    EXPECT_EQ(-9, got.connection_info.error);
    EXPECT_EQ(1026u, got.connection_info.user_uid);
    EXPECT_EQ(100u, got.connection_info.user_gid);
    EXPECT_FALSE(got.connection_info.user_is_admin);
  }
  // The J2 row proves that the update is limited to its jx_id: its server name is still the
  // sample's and not "new.example".
  ConnectionEntry untouched;
  ASSERT_EQ(0, SystemDB::getConnectionEntryByConnID(other, untouched));
  EXPECT_EQ(ustring("nas.example"), untouched.connection_info.server_name);
}

// An update with no matching row is an error, not an insert. The caller's conn_id stays at 55, and
// the table still holds just J1.
TEST_F(Connections, UpdateOfAnUnknownNasIdFails) {
  AddConnection(SampleEntry("J1"));
  CaptureLog();
  ConnectionEntry e = SampleEntry("J9");
  e.connection_info.conn_id = 55;
  EXPECT_EQ(-1, SystemDB::updateConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
  EXPECT_EQ(55u, e.connection_info.conn_id);
  EXPECT_TRUE(HasLine(Log(), "[ERROR]", "cannnot get id for last update connection", "for last update connection"));
  EXPECT_EQ((Rows{"J1"}), Query("SELECT jx_id FROM connection_table;"));
}

// jx_id is compared byte for byte, in reads and in updates alike. With "AbC" stored, both "abc"
// and "ABC" miss, and an update keyed "abc" fails instead of changing the row.
TEST_F(Connections, NasIdMatchesOnlyInItsOwnLetterCase) {
  AddConnection(SampleEntry("AbC"));
  ConnectionInfo info;
  EXPECT_EQ(-1, SystemDB::getConnectionInfoByJXID("abc", info));
  EXPECT_EQ(-1, SystemDB::getConnectionInfoByJXID("ABC", info));
  ASSERT_EQ(0, SystemDB::getConnectionInfoByJXID("AbC", info));
  EXPECT_EQ(1u, info.conn_id);
  ConnectionEntry e = SampleEntry("abc");
  EXPECT_EQ(-1, SystemDB::updateConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
}

// The list takes rows that are linked, are not in the paused status and do not have an error from
// the given set, then sorts them by version, highest first. The three healthy rows go in as 3100,
// 3300, 3200, so insertion order cannot pass for sorting.
TEST_F(Connections, PackageVersionsOfLinkedConnectionsHighestFirst) {
  struct Row {
    int version, linked, status, error;
  };
  const std::vector<Row> rows = {
      {3100, 1, 0, 0}, {3300, 1, 0, 0}, {3200, 1, 0, 0},
      {3900, 1, 2, 0},  // paused
      {3800, 1, 0, 5},  // an excluded error
      {3700, 0, 0, 0},  // not linked
      {3000, 1, 0, 9},  // an error not excluded
  };
  for (const Row& r : rows) {
    const uint64_t id = AddConnection(SampleEntry("J"));
    // The columns are written directly, since the rows share one jx_id and can be told apart just
    // by the id that AddConnection returned.
    Exec("UPDATE connection_table SET package_version = " + std::to_string(r.version) +
         ", linked = " + std::to_string(r.linked) + ", status = " + std::to_string(r.status) +
         ", error = " + std::to_string(r.error) + " WHERE id = " + std::to_string(id) + ";");
  }
  // Old content that must be gone after a successful read: the list is replaced, not appended to.
  std::list<int32_t> versions = {1, 2};
  ASSERT_EQ(0, SystemDB::getPackageVersionList({5, 7}, versions));
  // With 5 and 7 excluded, 3800 drops out for its error 5, 3900 for its status and 3700 for being
  // unlinked. 3000 stays, because its error 9 is not in the set.
  EXPECT_EQ((std::list<int32_t>{3300, 3200, 3100, 3000}), versions);
  ASSERT_EQ(0, SystemDB::getPackageVersionList({5, 9}, versions));
  // Excluding 9 instead of 7 now removes 3000 as well.
  EXPECT_EQ((std::list<int32_t>{3300, 3200, 3100}), versions);
  ASSERT_EQ(0, SystemDB::getPackageVersionList({}, versions));
  // An empty set excludes no error, so 3800 and 3000 are both back. 3900 and 3700 are still
  // missing, as their filters do not depend on the set.
  EXPECT_EQ((std::list<int32_t>{3800, 3300, 3200, 3100, 3000}), versions);
  // A failed read leaves the list as it was.
  Exec("DROP TABLE connection_table;");
  EXPECT_EQ(-1, SystemDB::getPackageVersionList({}, versions));
  // The five entries of the previous successful call are still there, so the list is not emptied
  // until the read has worked.
  EXPECT_EQ(5u, versions.size());
}

// Runs the setters on one row and compares a second row as control, which catches a setter that
// lacks its WHERE clause or writes a neighbouring column.
TEST_F(Connections, SettersWriteTheirColumnsOfOneRow) {
  const uint64_t id = AddConnection(SampleEntry("J1"));
  const uint64_t other = AddConnection(SampleEntry("J2"));
  // The three parts go to three columns: build_number to package_version, and major and minor to
  // their own. The distinct values 3412, 7 and 2 make a swap visible.
  VersionInfo v;
  v.build_number = 3412;
  v.major = 7;
  v.minor = 2;
  EXPECT_EQ(0, SystemDB::setConnectionStatus(id, 4));
  EXPECT_EQ(0, SystemDB::setConnectionErr(id, -24));
  EXPECT_EQ(0, SystemDB::setLinkByConnection(id, 1));
  EXPECT_EQ(0, SystemDB::setSSLEnableByConnID(id, true));
  EXPECT_EQ(0, SystemDB::setPackageVersion(id, v));
  EXPECT_EQ(0, SystemDB::updateUserInfo(id, 1026, 101, false));
  EXPECT_EQ(0, SystemDB::setSSLCertFingerprint(id, std::string(64, 'c')));
  const std::string cols =
      "SELECT status, error, linked, use_ssl, package_version, major, minor, user_uid, user_gid, user_is_admin, "
      "ssl_cert_fingerprint FROM connection_table WHERE id = ";
  EXPECT_EQ("4|-24|1|1|3412|7|2|1026|101|0|" + std::string(64, 'c'), One(cols + std::to_string(id)));
  // These are the untouched values of a sample row, in the same column order: release 6.2 with
  // build 3320, user_is_admin at its default 1 and the sample fingerprint.
  EXPECT_EQ("0|0|0|0|3320|6|2|0|0|1|" + std::string(64, 'a'), One(cols + std::to_string(other)));
  VersionInfo back;
  ASSERT_EQ(0, SystemDB::getPackageVersion(id, back));
  EXPECT_EQ(v, back);
  // A row that does not exist is no error.
  EXPECT_EQ(0, SystemDB::setConnectionStatus(99, 1));
  // The statement is valid but matches no row, which still counts as success. A caller cannot use
  // the return value of these setters to learn whether the connection exists.
  EXPECT_EQ(0, SystemDB::setSSLCertFingerprint(99, ""));
}

// The setter accepts a string of 64 lower-case characters of the right kind, or an empty one. The
// bad values miss by one character in length on either side, use upper case, or have the right
// length but end in a quote.
TEST_F(Connections, FingerprintSetterTakesOnlyAFingerprint) {
  const uint64_t id = AddConnection(SampleEntry("J1"));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(63, 'a') + "'", std::string("x")}) {
    EXPECT_EQ(-1, SystemDB::setSSLCertFingerprint(id, bad)) << bad;
  }
  // A refused value leaves the old fingerprint in place. It is not cut to length or turned into
  // lower case.
  EXPECT_EQ(std::string(64, 'a'), One("SELECT ssl_cert_fingerprint FROM connection_table;"));
  // The empty string is the way to clear a stored fingerprint, so it has to pass the check.
  EXPECT_EQ(0, SystemDB::setSSLCertFingerprint(id, ""));
  ConnectionInfo info;
  ASSERT_EQ(0, SystemDB::getConnectionInfoById(id, info));
  EXPECT_EQ("", info.ssl_cert_fingerprint);
}

// One call writes the name to two places: the computer_name column of both connections and the
// computer_name key in system_table. The apostrophe would break a statement that pasted the name
// in unescaped.
TEST_F(Connections, ComputerNameReachesEveryRow) {
  AddConnection(SampleEntry("J1"));
  AddConnection(SampleEntry("J2"));
  ASSERT_EQ(0, SystemDB::setComputername("Ann's PC"));
  EXPECT_EQ((Rows{"Ann's PC", "Ann's PC"}), Query("SELECT computer_name FROM connection_table;"));
  EXPECT_EQ("Ann's PC", One("SELECT value FROM system_table WHERE key = 'computer_name';"));
}

TEST_F(Connections, ListsEmptyTheirOutputFirst) {
  // Two placeholder entries that must vanish even though the table has no rows. An empty result is
  // a success with an empty list.
  std::list<ConnectionEntry> list(2);
  ASSERT_EQ(0, SystemDB::getConnectionEntryList(list));
  EXPECT_TRUE(list.empty());
  AddConnection(SampleEntry("J1"));
  AddConnection(SampleEntry("J2"));
  AddConnection(SampleEntry("J3"));
  // Id 2 is the J2 row, as ids count up from 1 in a fresh table.
  ASSERT_EQ(0, SystemDB::setLinkByConnection(2, 1));
  ASSERT_EQ(0, SystemDB::getConnectionEntryList(list));
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(ustring("J1"), list.front().connection_info.jx_id);
  EXPECT_EQ(ustring("J3"), list.back().connection_info.jx_id);
  // The list read turns the scrambled column back into the plain proxy password, as the single-row
  // read does.
  EXPECT_EQ("proxy p'ss", list.back().proxy_info.password);
  ASSERT_EQ(0, SystemDB::getLinkedConnectionEntryList(list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(ustring("J2"), list.front().connection_info.jx_id);
}

// Deleting a connection does not cascade. Its sessions and server views keep their rows, so a
// caller that wants them gone must delete them separately.
TEST_F(Connections, DeleteLeavesSessionsAndViews) {
  const uint64_t id = AddConnection(SampleEntry("J1"));
  AddSession(Session("C:\\Sync", id));
  ServerView v;
  v.view_id = 3;
  ASSERT_EQ(0, SystemDB::setServerViewList(id, {v}));
  ASSERT_EQ(0, SystemDB::deleteConnection(id));
  EXPECT_EQ("0", One("SELECT count(*) FROM connection_table;"));
  EXPECT_EQ("1", One("SELECT count(*) FROM session_table;"));
  EXPECT_EQ("1", One("SELECT count(*) FROM server_view_table;"));
}

// A password that cannot be scrambled is not stored as an empty one behind the caller's back.
TEST_F(Connections, ProxyPasswordThatCannotBeScrambledFailsTheWrite) {
  const uint64_t id = AddConnection(SampleEntry("J1"));
  ConnectionEntry e = SampleEntry("J1");
  // Longer than the scrambling accepts, which makes both the insert and the update below return
  // -1.
  e.proxy_info.password = std::string(3000, 'p');
  EXPECT_EQ(-1, SystemDB::setConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
  EXPECT_EQ(-1, SystemDB::updateConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
  // The failed insert added no row, and the read below shows that the failed update kept the old
  // password.
  EXPECT_EQ("1", One("SELECT count(*) FROM connection_table;"));
  ConnectionEntry got;
  ASSERT_EQ(0, SystemDB::getConnectionEntryByConnID(id, got));
  EXPECT_EQ("proxy p'ss", got.proxy_info.password);
}

// No line of the store shows a password, the login session or the fingerprint.
TEST_F(Connections, LogHoldsNoSecret) {
  // Capture starts before the first write, so whatever the insert logs is searched too.
  CaptureLog();
  ConnectionEntry e = SampleEntry("J1");
  AddConnection(e);
  ASSERT_EQ(0, SystemDB::updateConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
  ConnectionEntry got;
  ASSERT_EQ(0, SystemDB::getConnectionEntryByConnID(1, got));
  AddSession(Session("C:\\Sync", 1));
  PathInfo path;
  ASSERT_EQ(0, SystemDB::getPathInfoByPath("C:\\Sync\\a.txt", path));
  ASSERT_EQ(0, SystemDB::setSSLCertFingerprint(1, std::string(64, 'd')));
  EXPECT_EQ(-1, SystemDB::setSSLCertFingerprint(1, std::string(64, 'E')));
  e.proxy_info.password = std::string(3000, 'p');
  EXPECT_EQ(-1, SystemDB::setConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
  Exec("DROP TABLE connection_table;");
  EXPECT_EQ(-1, SystemDB::setConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
  const std::string log = Log();
  // Guards against an empty capture. Without a line that is known to be logged, the searches below
  // would pass on a log that recorded nothing.
  ASSERT_NE(std::string::npos, log.find("update conn id 1"));
  std::string scrambled;
  ASSERT_TRUE(SyncPassEnc("proxy p'ss", scrambled));
  // The list also holds forms a secret can take on its way: with the quote doubled as in SQL text,
  // and scrambled as in the column. The run of 100 letters finds the 3000-character password even
  // if a log line cut it short.
  for (const std::string& secret : {std::string("proxy p'ss"), std::string("proxy p''ss"), scrambled,
                                    std::string("nas secret"), std::string("login-session-text"),
                                    std::string(64, 'a'), std::string(64, 'd'), std::string(64, 'E'),
                                    std::string(100, 'p')})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

}  // namespace
