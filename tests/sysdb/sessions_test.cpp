// session_table: the folder forms, the writes, the lookups and the folder matching.
#include "sysdb_fixture.h"

namespace {

using sysdbtest::Plain;
using sysdbtest::Rows;
using sysdbtest::SysDbTest;

// Opens the store before each test, so session ids count from 1. Most tests add sessions without a
// connection row, which works because the session writes do not ask for one.
class Sessions : public SysDbTest {
 protected:
  void SetUp() override {
    SysDbTest::SetUp();
    Open();
  }
};

// Checks a freshly constructed record and needs no store, hence TEST and not TEST_F. Code that
// fills in just part of a SessionInfo writes these values for the rest, whatever defaults the
// columns have.
TEST(SessionRecord, DefaultsAreTheRecordsNotTheColumns) {
  SessionInfo s;
  EXPECT_EQ(PERM_EXEC_BIT, s.perm_mode);
  EXPECT_TRUE(s.is_daemon_enable);
  EXPECT_FALSE(s.is_read_only);
  EXPECT_EQ(0u, s.session_id);
  EXPECT_EQ(0, s.enabled);
}

// Whatever the folder ends with, it is stored with one backslash; readers take it off again.
TEST_F(Sessions, FolderIsStoredWithOneTrailingBackslash) {
  // Gives one folder in its input form, its stored form and the two forms that readers return. The
  // two readers strip differently, but agree here because the stored text ends in exactly one
  // backslash.
  struct Case {
    const char* given;
    const char* stored;
    const char* by_id;      // GetSessionInfo: every trailing separator off
    const char* by_folder;  // getSyncFolder, getFolderInfoByRowID: the last character off
  };
  // Both kinds of slash count as trailing separators: "C:\Mixed\/\" loses three characters and
  // gains one backslash. A drive root is stored as "D:\" but comes back as "D:", so a caller that
  // needs a usable root path must add the separator again.
  const Case cases[] = {
      {"C:\\Sync", "C:\\Sync\\", "C:\\Sync", "C:\\Sync"},
      {"C:\\Sync\\", "C:\\Sync\\", "C:\\Sync", "C:\\Sync"},
      {"D:\\", "D:\\", "D:", "D:"},
      {"C:\\Mixed\\/\\", "C:\\Mixed\\", "C:\\Mixed", "C:\\Mixed"},
      {"C:\\O'Brien's files", "C:\\O'Brien's files\\", "C:\\O'Brien's files", "C:\\O'Brien's files"},
      {"C:\\Überall ☃", "C:\\Überall ☃\\", "C:\\Überall ☃", "C:\\Überall ☃"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A share name and view id of its own for each case, so that the lookup by share and the
    // update below hit this case's row and not an earlier one.
    const std::string share = "share" + std::to_string(++n);
    SessionInfo s = Session(c.given, 1, share, n);
    ASSERT_EQ(0, SystemDB::addNewSessionInfo(s)) << c.given;
    // n serves as the expected row id too, since the rows go into a fresh table one after the
    // other.
    EXPECT_EQ(static_cast<uint64_t>(n), s.session_id);
    EXPECT_EQ(c.stored, One("SELECT sync_folder FROM session_table WHERE id = " + std::to_string(n))) << c.given;
    SessionInfo back;
    ASSERT_EQ(0, SystemDB::getSessionInfoBySessionID(s.session_id, back));
    EXPECT_EQ(ustring(c.by_id), back.sync_folder) << c.given;
    ustring folder, name;
    ASSERT_EQ(0, SystemDB::getSyncFolder(share.c_str(), folder));
    EXPECT_EQ(ustring(c.by_folder), folder) << c.given;
    ASSERT_EQ(0, SystemDB::getFolderInfoByRowID(s.session_id, name, folder));
    EXPECT_EQ(ustring(c.by_folder), folder) << c.given;
    EXPECT_EQ(ustring(share.c_str()), name);
    // The rewrite of the folder follows the same rule.
    SessionInfo again = s;
    // Adds one more backslash to the given form. The update must arrive at the same stored text,
    // which fails if it appends without stripping first.
    again.sync_folder = (std::string(c.given) + "\\").c_str();
    ASSERT_EQ(0, SystemDB::updateSessionInfo(again));
    EXPECT_EQ(c.stored, One("SELECT sync_folder FROM session_table WHERE id = " + std::to_string(n))) << c.given;
  }
}

// Gives the fields values that differ from the record's defaults, so a column that is not written
// or not read cannot pass unnoticed.
TEST_F(Sessions, RowReadsBackWithEveryField) {
  SessionInfo s = Session("C:\\Sync", 4, "Photos", 12);
  s.share_version = 3;
  s.perm_mode = PERM_DOMAIN;
  s.is_read_only = true;
  s.is_daemon_enable = false;
  s.enabled = 5;
  ASSERT_EQ(0, SystemDB::addNewSessionInfo(s));
  // SessionInfo has no part in these two: a new row starts with status 0 and error 0.
  EXPECT_EQ("0|0", One("SELECT status, error FROM session_table;"));
  EXPECT_EQ("integer", One("SELECT typeof(ctime) FROM session_table;"));
  SessionInfo back;
  // The 5 in the written record is not stored either, so the 9 here must be neither replaced by 5
  // nor reset to 0.
  back.enabled = 9;  // held in memory only: left as it was
  ASSERT_EQ(0, SystemDB::getSessionInfoBySessionID(s.session_id, back));
  EXPECT_EQ(1u, back.session_id);
  EXPECT_EQ(4u, back.conn_id);
  EXPECT_EQ(ustring("Photos"), back.share_name);
  EXPECT_EQ(12u, back.view_id);
  EXPECT_EQ(3, back.share_version);
  EXPECT_EQ(PERM_DOMAIN, back.perm_mode);
  EXPECT_TRUE(back.is_read_only);
  EXPECT_FALSE(back.is_daemon_enable);
  EXPECT_EQ(9, back.enabled);
}

// A miss leaves the outputs alone, but the return value differs by function. The lookups that fill
// a SessionInfo, and getFolderInfoByRowID, return 0, so their callers must inspect the record.
// getSyncFolder, getPermSyncModeBySession and getSessionStatusAndErr return -1.
TEST_F(Sessions, LookupsThatFindNothingLeaveTheRecordAlone) {
  AddSession(Session("C:\\Sync"));
  SessionInfo kept = Session("kept", 8, "kept", 8);
  // The stored folder is "C:\Sync\", yet the lookup wants exactly "C:\Sync": the same letter case
  // and no trailing backslash. This is stricter than the conflict and path matching, which ignore
  // case.
  for (const char* folder : {"c:\\sync", "C:\\Sync\\", "C:\\SYNC", "C:\\Syn"}) {
    SessionInfo s = kept;
    EXPECT_EQ(0, SystemDB::getSessionInfoByLocalFolder(folder, s)) << folder;
    EXPECT_EQ(ustring("kept"), s.sync_folder) << folder;
  }
  SessionInfo s = kept;
  ASSERT_EQ(0, SystemDB::getSessionInfoByLocalFolder("C:\\Sync", s));
  EXPECT_EQ(1u, s.session_id);
  EXPECT_EQ(ustring("C:\\Sync"), s.sync_folder);

  s = kept;
  EXPECT_EQ(0, SystemDB::getSessionInfoBySessionID(99, s));
  EXPECT_EQ(ustring("kept"), s.sync_folder);
  ustring name = "n", folder = "f";
  EXPECT_EQ(0, SystemDB::getFolderInfoByRowID(99, name, folder));
  EXPECT_EQ(ustring("n"), name);
  EXPECT_EQ(ustring("f"), folder);
  CaptureLog();
  EXPECT_EQ(-1, SystemDB::getSyncFolder("nothing", folder));
  EXPECT_EQ(ustring("f"), folder);
  PERM_MODE mode = PERM_DOMAIN;
  EXPECT_EQ(-1, SystemDB::getPermSyncModeBySession(99, mode));
  EXPECT_EQ(PERM_DOMAIN, mode);
  int a = 1, b = 2, c = 3, d = 4;
  // Session 1 exists, but the call needs the status of both the session and its connection, so a
  // missing connection row fails the whole read and leaves the four outputs unchanged.
  EXPECT_EQ(-1, SystemDB::getSessionStatusAndErr(1, a, b, c, d));  // its connection row is missing
  EXPECT_EQ(1, a);
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, "[ERROR]", "cannnot get home share sync folder QQ", "sync folder QQ"));
  EXPECT_TRUE(HasLine(log, "[ERROR]", "cannnot get perm mode for session 99", "cannnot get perm mode"));
  EXPECT_TRUE(HasLine(log, "[DEBUG]", "cannnot get getSessionStatusAndErr 1", "cannnot get getSessionStatusAndErr"));
}

TEST_F(Sessions, UpdateFindsTheShareInAnotherLetterCase) {
  // Same connection and view as the row to be updated, so just the share name can pick the right
  // one.
  AddSession(Session("C:\\Other", 1, "Docs", 7));
  AddSession(Session("C:\\Sync", 1, "Home", 7));
  // updateSessionInfo finds its row by connection, view and share name, the last without regard to
  // case, and writes the id it found into session_id.
  SessionInfo s = Session("E:\\Moved", 1, "HOME", 7);
  s.perm_mode = PERM_ALL;
  s.share_version = 6;
  s.is_read_only = true;
  s.is_daemon_enable = false;
  ASSERT_EQ(0, SystemDB::updateSessionInfo(s));
  EXPECT_EQ(2u, s.session_id);
  // The second row keeps its share name as "Home", since the key is matched but not rewritten. The
  // folder gains its backslash, perm_mode goes from 2 to 0 for PERM_ALL, and the rest becomes
  // version 6, read-only 1 and daemon 0. The Docs row is unchanged.
  EXPECT_EQ((Rows{"1|Docs|C:\\Other\\|2|0|0|1", "2|Home|E:\\Moved\\|0|6|1|0"}),
            Query("SELECT id, share_name, sync_folder, perm_mode, share_version, is_read_only, is_daemon_enable "
                  "FROM session_table ORDER BY id;"));
  // Another view or connection is another key.
  CaptureLog();
  SessionInfo none = Session("C:\\X", 2, "Home", 7);
  none.session_id = 44;
  EXPECT_EQ(-1, SystemDB::updateSessionInfo(none));
  // A failed update does not touch the caller's id.
  EXPECT_EQ(44u, none.session_id);
  EXPECT_TRUE(HasLine(Log(), "[ERROR]", "cannnot get id for last update session", "for last update session"));
}

// An empty table gives 0. After three inserts and the removal of id 3 the answer is 2: the highest
// id still present, not the highest one handed out.
TEST_F(Sessions, MaxSessionId) {
  EXPECT_EQ(0u, SystemDB::getMaxSessionId());
  AddSession(Session("C:\\A"));
  AddSession(Session("C:\\B"));
  AddSession(Session("C:\\C"));
  ASSERT_EQ(0, SystemDB::deleteSession(3));
  EXPECT_EQ(2u, SystemDB::getMaxSessionId());
}

// Despite its name, the call removes the rows instead of clearing a flag, so the sessions cannot
// be enabled again afterwards.
TEST_F(Sessions, DisableAllDeletesEveryRow) {
  AddSession(Session("C:\\A"));
  AddSession(Session("C:\\B"));
  ASSERT_EQ(0, SystemDB::disableAllSession());
  EXPECT_EQ("0", One("SELECT count(*) FROM session_table;"));
}

// resetSession keeps the row and overwrites its state. The session first gets a permission, status
// and error that differ from the reset values, so each change is visible.
TEST_F(Sessions, ResetWritesTheResetState) {
  SessionInfo s = Session("C:\\A");
  s.perm_mode = PERM_ALL;
  const uint64_t id = AddSession(s);
  AddSession(Session("C:\\B"));
  ASSERT_EQ(0, SystemDB::setSessionStatus(id, 3));
  ASSERT_EQ(0, SystemDB::setSessionErr(id, -9));
  ASSERT_EQ(0, SystemDB::resetSession(id));
  // The first row went from 3, -9 and permission 0 to 0, 0 and 2, with the daemon flag off. Its
  // folder is a bare "/", an exception to the rule that a stored folder ends with a backslash. The
  // second row is as it was inserted.
  EXPECT_EQ((Rows{"0|0|0|/|2", "0|0|1|C:\\B\\|2"}),
            Query("SELECT status, error, is_daemon_enable, sync_folder, perm_mode FROM session_table ORDER BY id;"));
}

TEST_F(Sessions, FlagSettersAndStatusReads) {
  ConnectionEntry e = SampleEntry("J1");
  const uint64_t conn = AddConnection(e);
  const uint64_t a = AddSession(Session("C:\\A", conn));
  const uint64_t b = AddSession(Session("C:\\B", conn));
  ASSERT_EQ(0, SystemDB::setReadOnlyBySession(a));
  ASSERT_EQ(0, SystemDB::setReadOnlyBySession(b));
  // The first session stays read-only, so the "1", "0" below shows that the setter works on one
  // row.
  ASSERT_EQ(0, SystemDB::setReadWriteBySession(b));
  EXPECT_EQ((Rows{"1", "0"}), Query("SELECT is_read_only FROM session_table ORDER BY id;"));
  // Both rows are read-only again before the reset, which takes no id and must clear the two of
  // them.
  ASSERT_EQ(0, SystemDB::setReadOnlyBySession(b));
  SystemDB::resetSessionPermission();
  EXPECT_EQ((Rows{"0", "0"}), Query("SELECT is_read_only FROM session_table ORDER BY id;"));

  ASSERT_EQ(0, SystemDB::setPermSyncModeBySession(a, PERM_DOMAIN));
  PERM_MODE mode = PERM_ALL;
  ASSERT_EQ(0, SystemDB::getPermSyncModeBySession(a, mode));
  EXPECT_EQ(PERM_DOMAIN, mode);
  ASSERT_EQ(0, SystemDB::setDisableBySession(a));
  // Disabling one session clears its flag but keeps the row, unlike disableAllSession.
  EXPECT_EQ((Rows{"0", "1"}), Query("SELECT is_daemon_enable FROM session_table ORDER BY id;"));

  ASSERT_EQ(0, SystemDB::setSessionStatus(a, 3));
  ASSERT_EQ(0, SystemDB::setSessionErr(a, -30));
  ASSERT_EQ(0, SystemDB::setConnectionStatus(conn, 1));
  ASSERT_EQ(0, SystemDB::setConnectionErr(conn, -9));
  int ss = 0, se = 0, cs = 0, ce = 0;
  // The outputs come in the order session status, session error, connection status, connection
  // error. They are four plain ints, so the compiler would not notice a swap; the distinct values
  // 3, -30, 1 and -9 do.
  ASSERT_EQ(0, SystemDB::getSessionStatusAndErr(a, ss, se, cs, ce));
  EXPECT_EQ(3, ss);
  EXPECT_EQ(-30, se);
  EXPECT_EQ(1, cs);
  EXPECT_EQ(-9, ce);
}

TEST_F(Sessions, ListsEmptyTheirOutputAndKeepTheTableOrder) {
  AddSession(Session("C:\\A", 1, "a"));
  SessionInfo off = Session("C:\\B", 2, "b");
  off.is_daemon_enable = false;
  AddSession(off);
  AddSession(Session("C:\\C", 1, "c"));
  // Turns a list into one string such as "a,c,", so a single comparison checks content, length and
  // order.
  auto names = [](const std::list<SessionInfo>& l) {
    std::string s;
    for (const SessionInfo& i : l) s += std::string(i.share_name.c_str_utf8()) + ",";
    return s;
  };
  // Three placeholder entries that the first call must remove.
  std::list<SessionInfo> list(3);
  ASSERT_EQ(0, SystemDB::getSessionListByConnectionID(list, 1));
  EXPECT_EQ("a,c,", names(list));
  ASSERT_EQ(0, SystemDB::getValidSessionListByConnectionID(list, 2));
  // The disabled session of connection 2 is in this list, so the function does not filter on
  // is_daemon_enable.
  EXPECT_EQ("b,", names(list));
  ASSERT_EQ(0, SystemDB::getEnabledSession(list));
  // This filter does look at is_daemon_enable and drops "b", but takes sessions of every
  // connection.
  EXPECT_EQ("a,c,", names(list));
  ASSERT_EQ(0, SystemDB::getUsedSession(list));
  // "b" is back: getUsedSession returns disabled sessions too.
  EXPECT_EQ("a,b,c,", names(list));
  // A connection without sessions is no error, and the previous three names must not remain in the
  // list.
  ASSERT_EQ(0, SystemDB::getSessionListByConnectionID(list, 9));
  EXPECT_TRUE(list.empty());
}

// Reads finalize their statements: after many of them the file closes, and nothing holds a
// lock on it.
TEST_F(Sessions, ManyReadsLeaveNoStatementOpen) {
  const uint64_t id = AddSession(Session("C:\\A"));
  PERM_MODE mode;
  // Each round takes both ways out of the read, row found and no row. The second is an early
  // return, where a statement is most easily left unfinalized.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(0, SystemDB::getPermSyncModeBySession(id, mode));
    ASSERT_EQ(-1, SystemDB::getPermSyncModeBySession(id + 1, mode));
  }
  CaptureLog();
  SystemDB::destroy();
  const std::string log = Log();
  // SQLite will not fully close a connection that still has open statements, so one leaked
  // statement in the loop would show up here.
  EXPECT_EQ(std::string::npos, log.find("closing left the file open"));
  EXPECT_TRUE(HasLine(log, "[INFO]", "SystemDB has been deinitialzed", "\"SystemDB has been deinitialzed\\n\""));
  Plain p(DbHost());
  // An exclusive transaction fails while another connection holds a lock, so its success shows
  // that the store has let go of the file.
  EXPECT_EQ(SQLITE_OK, p.Exec("BEGIN EXCLUSIVE; DELETE FROM session_table; COMMIT;"));
}

// With a session on C:\A\Sync: what overlaps it, in either direction.
TEST_F(Sessions, FolderConflicts) {
  const uint64_t id = AddSession(Session("C:\\A\\Sync"));
  SessionInfo off = Session("E:\\Off");
  off.is_daemon_enable = false;  // every row counts, enabled or not
  const uint64_t off_id = AddSession(off);
  struct Case {
    const char* folder;
    bool conflict;
  };
  // Overlap means the same folder, a folder inside it or a parent of it, compared without regard
  // to case. A shared beginning is not enough: "C:\A\Sync2" and "C:\A\Syn" are siblings of
  // "C:\A\Sync", because a match has to end at a backslash.
  const Case cases[] = {
      {"C:\\A\\Sync", true},      {"C:\\A\\Sync\\sub", true}, {"C:\\A", true},
      {"c:\\a\\sync", true},      {"C:\\", true},             {"C:\\A\\Sync2", false},
      {"C:\\A\\Syn", false},      {"C:\\B", false},           {"E:\\Off\\x", true},
      {"C:\\A\\Sync\\", true},    {"D:\\A\\Sync", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a call that returns 0 without writing its
    // output fails the test.
    bool conflict = !c.conflict;
    ASSERT_EQ(0, SystemDB::isSyncFolderConflict(c.folder, conflict, {})) << c.folder;
    EXPECT_EQ(c.conflict, conflict) << c.folder;
    conflict = true;
    // The ids given here are skipped in the comparison, so a session can be checked against the
    // others without conflicting with itself. Starting from true shows that "no conflict" is
    // written out as well.
    ASSERT_EQ(0, SystemDB::isSyncFolderConflict(c.folder, conflict, {id, off_id})) << c.folder;
    EXPECT_FALSE(conflict) << c.folder << " with both sessions left out";
  }
  bool conflict = false;
  // Leaving out the unrelated session does not hide the conflict with the other one.
  ASSERT_EQ(0, SystemDB::isSyncFolderConflict("C:\\A\\Sync", conflict, {off_id}));
  EXPECT_TRUE(conflict);
}

// '%' and '_' in a folder name are ordinary characters.
TEST_F(Sessions, FolderMatchingTakesNoWildcards) {
  ConnectionEntry e = SampleEntry("J1");
  const uint64_t conn = AddConnection(e);
  // A view id of its own for each session lets the cases below show which session a path resolved
  // to.
  const uint64_t under = AddSession(Session("C:\\my_sync", conn, "under", 21));
  AddSession(Session("C:\\50%\\x", conn, "percent", 22));
  struct Case {
    const char* path;
    int result;
    uint64_t view_id;
  };
  // As a LIKE pattern, "my_sync" would match "myXsync" and "50%" would match "50abc", so the first
  // two paths must fail. The last one shows that matching is literal but still ignores letter
  // case. On a miss view_id keeps its initial 0.
  const Case cases[] = {
      {"C:\\myXsync\\a.txt", -1, 0},
      {"C:\\50abc\\x\\a.txt", -1, 0},
      {"C:\\50%\\x\\a.txt", 0, 22},
      {"C:\\my_sync\\a.txt", 0, 21},
      {"c:\\MY_SYNC\\a.txt", 0, 21},
  };
  for (const Case& c : cases) {
    PathInfo info;
    EXPECT_EQ(c.result, SystemDB::getPathInfoByPath(c.path, info)) << c.path;
    EXPECT_EQ(c.view_id, info.view_id) << c.path;
  }
  bool conflict = true;
  ASSERT_EQ(0, SystemDB::isSyncFolderConflict("C:\\myXsync", conflict, {}));
  EXPECT_FALSE(conflict);
  // "C:\5" is the beginning of the text "C:\50%\x" but not one of its parent folders.
  ASSERT_EQ(0, SystemDB::isSyncFolderConflict("C:\\5", conflict, {}));
  EXPECT_FALSE(conflict);
  // This path lies inside the my_sync session, which is left out by id, and the other session does
  // not overlap it.
  ASSERT_EQ(0, SystemDB::isSyncFolderConflict("C:\\my_sync\\in", conflict, {under}));
  EXPECT_FALSE(conflict);
  // Here "C:\50%" is the true parent of the stored folder, so the literal '%' must still match
  // itself.
  ASSERT_EQ(0, SystemDB::isSyncFolderConflict("C:\\50%", conflict, {}));
  EXPECT_TRUE(conflict);
}

// getPathInfoByPath finds the enabled session whose folder contains the path, and fills in its
// view, the rest of the path and part of its connection.
TEST_F(Sessions, PathResolvesToItsSessionAndConnection) {
  ConnectionEntry e = SampleEntry("J1");
  const uint64_t conn = AddConnection(e);
  AddSession(Session("C:\\A\\Sync", conn, "home", 31));
  SessionInfo off = Session("C:\\Off", conn, "off", 32);
  off.is_daemon_enable = false;
  AddSession(off);
  AddSession(Session("D:\\", conn, "root", 33));
  // Sets linked to 1 in the table, so the 0 seen in the result below proves that the column is not
  // read.
  ASSERT_EQ(0, SystemDB::setLinkByConnection(conn, 1));

  PathInfo info;
  info.connection_entry.connection_info.status = 12;  // not read: kept
  info.connection_entry.connection_info.version_info.build_number = 1;
  info.connection_entry.proxy_info.auth_type = ProxyInfo::AUTH_NTLMv1;
  ASSERT_EQ(0, SystemDB::getPathInfoByPath("C:\\A\\Sync\\a\\b.txt", info));
  EXPECT_EQ(31u, info.view_id);
  // The remainder keeps its leading backslash: "C:\A\Sync\a\b.txt" under "C:\A\Sync" gives
  // "\a\b.txt".
  EXPECT_EQ(ustring("\\a\\b.txt"), info.relative_path);
  const ConnectionInfo& c = info.connection_entry.connection_info;
  EXPECT_EQ(conn, c.conn_id);
  EXPECT_EQ(ustring("nas.example"), c.server_name);
  EXPECT_EQ(ustring("O'Brien"), c.username);
  EXPECT_EQ(ustring("login-session-text"), c.session);
  EXPECT_TRUE(c.ssl_allow_untrust);
  EXPECT_EQ(std::string(64, 'a'), c.ssl_cert_fingerprint);
  EXPECT_EQ(12, c.status);
  EXPECT_EQ(0, c.linked);
  // The version, like the status, still has the value set before the call. Callers that need
  // either of them must read the connection itself.
  EXPECT_EQ(1, c.version_info.build_number);
  EXPECT_EQ(e.proxy_info.password, info.connection_entry.proxy_info.password);
  EXPECT_EQ(e.proxy_info.proxy_ip, info.connection_entry.proxy_info.proxy_ip);
  EXPECT_EQ(ProxyInfo::AUTH_NTLMv1, info.connection_entry.proxy_info.auth_type);
  EXPECT_EQ(e.tunnel_info, info.connection_entry.tunnel_info);

  PathInfo kept;
  kept.view_id = 5;
  // The sync folder itself does not resolve, just paths below it.
  EXPECT_EQ(-1, SystemDB::getPathInfoByPath("C:\\A\\Sync", kept));
  // A disabled session is passed over here, although the same kind of session still counts in
  // isSyncFolderConflict.
  EXPECT_EQ(-1, SystemDB::getPathInfoByPath("C:\\Off\\a.txt", kept));
  EXPECT_EQ(-1, SystemDB::getPathInfoByPath("C:\\Elsewhere\\a.txt", kept));
  EXPECT_EQ(5u, kept.view_id);
  // A drive-root sync folder (stored D:\ by the mend) resolves too.
  ASSERT_EQ(0, SystemDB::getPathInfoByPath("D:\\x\\y.txt", info));
  EXPECT_EQ(33u, info.view_id);
  // The backslash that belongs to the drive root is kept in the remainder, so the form is the same
  // as for an ordinary folder.
  EXPECT_EQ(ustring("\\x\\y.txt"), info.relative_path);
}

// A drive root conflicts with every folder on that drive.
TEST_F(Sessions, DriveRootConflicts) {
  AddSession(Session("D:\\Sync"));
  bool conflict = false;
  // The new folder is the parent here, and the session lies below it.
  ASSERT_EQ(0, SystemDB::isSyncFolderConflict("D:\\", conflict, {}));
  EXPECT_TRUE(conflict);
  AddSession(Session("E:\\"));
  // Set back to false, since the previous check left it true and would hide a call that writes
  // nothing.
  conflict = false;
  // The other direction: the session is the drive root, and the new folder is two levels below it.
  ASSERT_EQ(0, SystemDB::isSyncFolderConflict("E:\\deep\\folder", conflict, {}));
  EXPECT_TRUE(conflict);
}

}  // namespace
