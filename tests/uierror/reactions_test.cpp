// The reactions to the daemon's errors that need no recheck: what the daemon is sent, what
// sys.sqlite and the registry hold afterwards and which signals are raised, per error type.
#include <string>
#include <vector>

#include "uierror_fixture.h"

namespace {

using namespace uierrortest;

// The connection's stored port refuses connections, and two sessions hang on it, so the tests can
// tell a reaction aimed at one session from one that reaches every session of the connection.
class Reactions : public ErrorTest {
 protected:
  // The base SetUp has to come first: it creates sys.sqlite and starts the recording daemon.
  // AddConnection must then precede AddSession, because the sessions carry the conn_id it returns.
  void SetUp() override {
    ErrorTest::SetUp();
    conn_ = AddConnection(Entry("127.0.0.1", refused_.port(), "DB-1"), 3300);
    s1_ = AddSession(conn_.conn_id);
    s2_ = AddSession(conn_.conn_id);
    // A share monitor that runs again shows a restart.
    StopShareMonitor(conn_.conn_id);
  }

  ConnectionInfo conn_;
  SessionInfo s1_, s2_;
};

// The rows are aggregate-initialised by position, so a field added or moved here must be added or
// moved in each initialiser of Table() as well.
struct Row {
  int type;
  // What the daemon is sent ("S1", "S2" and "C" stand for the ids).
  std::vector<std::string> requests;
  // Afterwards: session 1's "status|error" in sys.sqlite and in the registry, its
  // "is_read_only|is_daemon_enable", the connection's "status|error" in both.
  std::string session, flags, connection;
  bool share_restarted;
  // The lines of the reactions and of the recheck besides "handling error code N".
  std::vector<std::string> reaction_lines, handler_lines;
};

// Each search restarts at the front of the string. This ends because a key is replaced by digits
// only, which can't form a new key. The match is case-sensitive, so "C" does not hit the
// lower-case "connection_id": "pause{connection_id=C,session_id=S1}" with ids 7 and 3 becomes
// "pause{connection_id=7,session_id=3}".
std::string Subst(std::string s, const SessionInfo& a, const SessionInfo& b, const ConnectionInfo& c) {
  auto put = [&](const std::string& key, uint64_t id) {
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key))
      s.replace(at, key.size(), std::to_string(id));
  };
  put("S1", a.session_id);
  put("S2", b.session_id);
  put("C", c.conn_id);
  return s;
}

// These three are the state that the start of each row restores: session up to date without error,
// writable and enabled for the daemon, connection connected without error.
const char kUnchangedSession[] = "1|0";
const char kUnchangedFlags[] = "0|1";
const char kUnchangedConn[] = "0|0";

std::vector<Row> Table() {
  // A removal disables the session as well as storing its error, hence flags "0|0", while the
  // connection keeps its own codes.
  auto remove = [](int type, int err, std::vector<std::string> lines = {}) {
    return Row{type, {"remove_session{session_id=S1}"}, "0|" + std::to_string(err), "0|0",
               kUnchangedConn, false, lines, {}};
  };
  // A pause leaves is_daemon_enable set, which is what separates its stored result from that of a
  // removal.
  auto pause = [](int type, int err) {
    return Row{type, {"pause{session_id=S1}"}, "3|" + std::to_string(err), kUnchangedFlags,
               kUnchangedConn, false, {}, {}};
  };
  // Only session 1 is handed to the handler, yet both sessions of the connection must be paused,
  // in the order they were added. The error goes to the connection, and the sessions' own codes
  // stay "1|0".
  auto conn = [](int type, int err) {
    return Row{type,
               {"pause{connection_id=C,session_id=S1}", "pause{connection_id=C,session_id=S2}"},
               kUnchangedSession, kUnchangedFlags, "2|" + std::to_string(err), false, {}, {}};
  };
  // Handler lines are written "tag|text" and split at the first bar by the test, so a tag must not
  // contain one.
  auto nothing = [](int type, std::vector<std::string> handler_lines) {
    return Row{type, {}, kUnchangedSession, kUnchangedFlags, kUnchangedConn, false, {}, handler_lines};
  };
  return {
      nothing(0, {}),
      remove(1, -1),
      remove(2, -8, {"daemonErrToSessionErr: umapped daemon error:[2]"}),
      pause(3, -2),
      Row{4, {"reload_session{do_reload_filter=0,read_only=1,session_id=S1}"}, kUnchangedSession,
          "1|1", kUnchangedConn, true, {}, {}},
      pause(6, -3),
      pause(7, -4),
      pause(8, -5),
      remove(9, -6),
      pause(12, -9),
      remove(14, -10),
      remove(15, -11),
      conn(16, -2),
      conn(17, -3),
      conn(18, -4),
      conn(19, -5),
      conn(20, -1),
      conn(21, -6),
      conn(22, -7),
      nothing(23, {"[ERROR]|unknown error code 23"}),
      nothing(-1, {"[ERROR]|unknown error code -1"}),
  };
}

// The rows share one daemon, database, registry and log, which all keep what earlier rows left.
// State is therefore reset at the top of each pass, and requests and "handling" lines are measured
// against counts taken just before the call.
TEST_F(Reactions, EachTypeSendsStoresAndSignalsItsReaction) {
  for (const Row& row : Table()) {
    SCOPED_TRACE("type " + std::to_string(row.type));
    // Each row starts from the same state.
    Mgr()->setSessionStatus(s1_.session_id, SESSION_STATUS_UP_TO_DATE);
    Mgr()->setSessionErr(s1_.session_id, 0);
    Mgr()->setSessionReadOnly(s1_.session_id, false);
    Mgr()->setConnectionStatus(conn_.conn_id, CONN_STATUS_CONNECTED);
    Mgr()->setConnectionErr(conn_.conn_id, CONN_ERR_NONE);
    // s1_ still says enabled and writable, as AddSession made it, so writing it back undoes the
    // "0|0" a removal left in the row or the "1|1" of type 4. Passing a copy keeps s1_ itself as
    // the baseline.
    SessionInfo reset = s1_;
    ASSERT_EQ(0, SystemDB::updateSessionInfo(reset));
    // Type 4 starts the share monitor again. Without this stop the next row, type 6, would find it
    // running and fail on share_restarted.
    StopShareMonitor(conn_.conn_id);
    const size_t sent_before = dravik_->Count();
    // CountLines matches up to the end of the line, so the count for type 1 does not include lines
    // for types 14 to 19.
    const size_t handled_before = CountLines("[INFO]", "handling error code " + std::to_string(row.type), false);

    PCClientErrorHandler handler;
    Spies spies(handler);
    // The handler gets copies, so that nothing it changes in them carries over to the next row.
    ConnectionInfo conn = conn_;
    SessionInfo session = s1_;
    EXPECT_EQ(0, handler.handle(conn, session, row.type));

    std::vector<std::string> want;
    for (const std::string& r : row.requests) want.push_back(Subst(r, s1_, s2_, conn_));
    std::vector<std::string> got = Requests();
    // Requests() returns everything since the test began; cutting the first sent_before entries
    // leaves this row's requests, still in order.
    got.erase(got.begin(), got.begin() + static_cast<long>(sent_before));
    EXPECT_EQ(want, got);
    EXPECT_EQ(row.session, SessionRow(s1_.session_id));
    EXPECT_EQ(row.session, RegSession(s1_.session_id));
    EXPECT_EQ(row.flags, SessionFlags(s1_.session_id));
    // Holds for every row, connection errors included: pausing session 2 is only asked of the
    // daemon and leaves its stored codes alone.
    EXPECT_EQ(kUnchangedSession, SessionRow(s2_.session_id));
    EXPECT_EQ(row.connection, ConnRow(conn_.conn_id));
    EXPECT_EQ(row.connection, RegConn(conn_.conn_id));
    EXPECT_EQ(row.share_restarted, ShareMonitorRunning(conn_.conn_id));
    SessionInfo held;
    ASSERT_EQ(0, Mgr()->getSessionInfo(s1_.session_id, &held));
    EXPECT_EQ(row.type == 4, held.is_read_only);
    // No type makes handle() raise one of the three signals, not even type 20, with which
    // unlinkConnection() is called in a later test.
    EXPECT_EQ("reload=[] unlink=[] version=0", spies.Text());

    EXPECT_EQ(handled_before + 1, CountLines("[INFO]", "handling error code " + std::to_string(row.type), false));
    for (const std::string& l : row.reaction_lines) EXPECT_TRUE(HasLine("[INFO]", l, true)) << l;
    for (const std::string& l : row.handler_lines) {
      const size_t bar = l.find('|');
      EXPECT_TRUE(HasLine(l.substr(0, bar), l.substr(bar + 1), false)) << l;
    }
  }
}

// The decision rests on the SessionInfo passed in, not on what is stored: the row and the registry
// still say writable, and they must stay so. Both entry points, the reaction itself and handle()
// with type 4, log the skip, hence two lines.
TEST_F(Reactions, AReadOnlyErrorForASessionAlreadyReadOnlySendsAndChangesNothing) {
  PCClientErrorHandler handler;
  ConnectionInfo conn;
  SessionInfo session = s1_;
  session.is_read_only = true;
  EXPECT_EQ(0, handler.handleSessionReadOnly(session));
  EXPECT_EQ(0, handler.handle(conn, session, 4));

  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ("0|1", SessionFlags(s1_.session_id));
  SessionInfo held;
  ASSERT_EQ(0, Mgr()->getSessionInfo(s1_.session_id, &held));
  EXPECT_FALSE(held.is_read_only);
  EXPECT_FALSE(ShareMonitorRunning(conn_.conn_id));
  EXPECT_EQ(2u, CountLines("[DEBUG]",
                           "session " + std::to_string(s1_.session_id) + " is now read-only, skip reload",
                           true));
}

TEST_F(Reactions, AConnectionErrorForAConnectionWithoutSessionsStoresItAndSendsNoPause) {
  ConnectionInfo lone = AddConnection(Entry("127.0.0.1", refused_.port(), "DB-2"), 3300);
  PCClientErrorHandler handler;
  // A connection error does not need a session, so a default-made one is enough here.
  SessionInfo none;
  EXPECT_EQ(0, handler.handle(lone, none, 19));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ("2|-5", ConnRow(lone.conn_id));
  EXPECT_EQ("2|-5", RegConn(lone.conn_id));
  EXPECT_EQ(kUnchangedConn, ConnRow(conn_.conn_id));

  // A connection the registry does not hold counts as one without sessions.
  ConnectionInfo unknown = lone;
  // Id 999 was never added. The lookup finds no sessions to pause, and that counts as success, not
  // as a failure.
  unknown.conn_id = 999;
  EXPECT_EQ(0, handler.pauseConnection(unknown, 16));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(Reactions, RemovingADisabledSessionWritesNoRow) {
  // Added before the trigger exists, so the update made inside AddSession is not counted.
  SessionInfo off = AddSession(conn_.conn_id, false);
  // An "UPDATE OF" trigger fires whenever the statement sets that column, even to its old value.
  // It therefore catches a needless rewrite that comparing the row before and after would miss.
  // Updates of other columns, such as the error code, pass uncounted.
  Exec("CREATE TABLE writes (id INTEGER);"
       "CREATE TRIGGER count_writes AFTER UPDATE OF is_daemon_enable ON session_table "
       "BEGIN INSERT INTO writes VALUES (NEW.id); END;");
  PCClientErrorHandler handler;
  ConnectionInfo conn;
  EXPECT_EQ(0, handler.removeSession(off, 1));
  EXPECT_EQ(std::vector<std::string>{"remove_session{session_id=" + std::to_string(off.session_id) + "}"},
            Requests());
  EXPECT_EQ("0", One("SELECT count(*) FROM writes;"));
  // The codes are stored even though the flags were not rewritten, so they are written by a
  // statement that leaves is_daemon_enable out.
  EXPECT_EQ("0|-1", SessionRow(off.session_id));

  // An enabled one is written once, disabled.
  EXPECT_EQ(0, handler.removeSession(s1_, 1));
  // One() returns a value only for exactly one row, so this also proves that there was a single
  // write.
  EXPECT_EQ(std::to_string(s1_.session_id), One("SELECT id FROM writes;"));
  EXPECT_EQ("0|0", SessionFlags(s1_.session_id));
}

TEST_F(Reactions, AFailedWriteOfTheSessionEndsTheReactionWithItsLine) {
  // The abort hits only statements that set one of the two flag columns; status and error can
  // still be stored.
  Exec("CREATE TRIGGER refuse AFTER UPDATE OF is_daemon_enable, is_read_only ON session_table "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  PCClientErrorHandler handler;
  const std::string line = "failed to update session (" + std::string(s1_.share_name.c_str_utf8()) +
                           ", " + std::to_string(s1_.session_id) + ", 0)";

  // The removal is sent before the write; the registry's codes stay set.
  EXPECT_EQ(-1, handler.removeSession(s1_, 9));
  EXPECT_TRUE(HasLine("[ERROR]", line, true));
  EXPECT_EQ("0|-6", RegSession(s1_.session_id));
  // The count is 1 although the call failed, because the request had already gone out. It must
  // still be 1 after the read-only attempt below, which stores first and sends afterwards.
  EXPECT_EQ(1u, dravik_->Count());

  // The read-only switch is not sent when it cannot be stored.
  EXPECT_EQ(-1, handler.handleSessionReadOnly(s2_));
  EXPECT_EQ(1u, dravik_->Count());
  EXPECT_EQ(2u, CountText("failed to update session ("));
}

TEST_F(Reactions, UnlinkingAConnectionOnlyAsksTheDaemonManager) {
  PCClientErrorHandler handler;
  Spies spies(handler);
  // The type passed, 20, leaves no trace: no code is stored and no session paused, unlike handle()
  // with the same type, which stores "2|-1".
  EXPECT_EQ(0, handler.unlinkConnection(conn_, 20));
  EXPECT_EQ("reload=[] unlink=[" + std::to_string(conn_.conn_id) + "] version=0", spies.Text());
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(kUnchangedConn, ConnRow(conn_.conn_id));
}

// The two code tables, each type from -1 to 23.
TEST_F(Reactions, TheCodeOfEachErrorType) {
  // A type left out here must give -8. Type 2 is one, which is why its removal in Table() stores
  // -8 and logs the unmapped line. Type 4 has a code, -7, though its reaction stores none.
  const std::map<int, int> session = {{1, -1}, {3, -2}, {4, -7},  {6, -3},   {7, -4},
                                      {8, -5}, {9, -6}, {12, -9}, {14, -10}, {15, -11}};
  const std::map<int, int> connection = {{16, -2}, {17, -3}, {18, -4}, {19, -5},
                                         {20, -1}, {21, -6}, {22, -7}};
  for (int type = -1; type <= 23; ++type) {
    SCOPED_TRACE(type);
    auto s = session.find(type);
    EXPECT_EQ(s == session.end() ? -8 : s->second, PCClientErrorHandler::daemonErrToSessionErr(type));
    // The line must appear exactly when the fallback was used. The brackets around the number keep
    // type 1 from matching the line for -1.
    EXPECT_EQ(s == session.end(),
              HasLine("[INFO]", "daemonErrToSessionErr: umapped daemon error:[" + std::to_string(type) + "]", true));
    auto c = connection.find(type);
    EXPECT_EQ(c == connection.end() ? -8 : c->second,
              PCClientErrorHandler::daemonErrToConnectionErr(type));
    EXPECT_EQ(c == connection.end(),
              HasLine("[INFO]",
                      "daemonErrToConnectionErr: umapped daemon error:[" + std::to_string(type) + "]", true));
  }
}

}  // namespace
