/*
 * Checks what replacing a session's filter rules does: it releases held-back events the new rules
 * let through, rescans folders that are no longer filtered and records the new rules for the next
 * comparison. A test loads rule files into a session, puts the old rules into the filter database
 * and held events into the event database, then calls ReplaceFilter. The queue is drained into
 * short sorted texts, and the recorded rules are read back separately. Later tests break one table
 * or database at a time, and the closing ones show that replacements of one session take turns
 * while another session goes on.
 */
#include "filter-replace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../builders/engine_fixture.h"
#include "event-builder.h"
#include "filterdb.h"
#include "log_lines.h"
#include "logger.h"

namespace enginetest {
namespace {

typedef std::vector<std::string> Texts;

// One held-back event as the handlers store it.
struct Held {
  // Chooses the table the event is held in, and with it whether it is released as a server or a
  // local event.
  bool server;
  const char* path;
  // False stands for a held deletion, which is released differently depending on merge.
  bool exist = true;
  // 0 is a file and 1 a folder, as the "dir" in the expected texts shows.
  int file_type = 0;
  FilteredEvent::FilterType type = FilteredEvent::FILTERED_SELECTIVE_SYNC;
  uint64_t size = 0;
};

// What the manager hands out, in words: "rescan /p" (with " merge"), "root" for the sync
// folder's own change of a rescan of "/", else side, kind, folder, forced mark and path.
std::string Describe(const Event& e) {
  const std::string path = U(e.m_path);
  // Tested first, because a rescan is described by its path and merge flag alone.
  if (e.isRescan()) return "rescan " + path + (e.isMerge() ? " merge" : "");
  // Has to come before the general wording below, which would otherwise describe it by side and
  // kind as a change of the folder "/".
  if (e.m_type == Event::EV_MODIFY && e.m_mode == Event::F_DIR && path == "/") return "root";
  std::string out = e.isServerEvent() ? "server " : "local ";
  // Whatever is neither a removal nor a modification reads as "add".
  out += e.m_type == Event::EV_REMOVE ? "remove" : e.m_type == Event::EV_MODIFY ? "modify" : "add";
  if (e.isDir()) out += " dir";
  // The mark is carried in the sync id: this special value takes the place of a real one.
  if (e.m_sync_id == kForceDownloadSyncId) out += " forced";
  return out + " " + path;
}

Texts Of(const FilterInfoSet& set) {
  Texts out;
  for (const FilterInfo& f : set) out.push_back(f.filter_desc.c_str_utf8());
  return out;
}

// Adds an open filter database to the engine fixture, with helpers to prepare a session, its held
// events and its earlier rules. The filter database is one file shared by the sessions, while
// lists and event database belong to the entry.
class ReplaceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(0, FilterDB::getInstance().initialize(ustring(dir.win("filter.sqlite").c_str())));
  }
  void TearDown() override {
    // Closed before the base fixture is torn down, since the file lies in that fixture's folder. A
    // test that has already closed it loses nothing.
    FilterDB::getInstance().destroy();
    EngineTest::TearDown();
  }

  // A fresh session whose lists are loaded from the given files ("" for no file) and
  // whose profile folder holds the given profiles.
  Registry::Entry Session(uint64_t sess, const std::string& black, const std::string& white,
                          const std::vector<std::pair<std::string, std::string>>& profiles = {}) {
    const std::string name = "s" + std::to_string(sess);
    // Session 1 is the entry the base fixture already made; other numbers get a session of their
    // own, with "s" and the number as name.
    Registry::Entry e = sess == 1 ? entry : MakeSession(sess, name);
    if (!black.empty()) {
      dir.write(name + "-conf/conf/blacklist.filter", black);
      EXPECT_EQ(0, e.black_list->Load(ustring(dir.win(name + "-conf\\conf\\blacklist.filter").c_str())));
    }
    if (!white.empty()) {
      dir.write(name + "-conf/conf/whitelist.filter", white);
      EXPECT_EQ(0, e.white_list->Load(ustring(dir.win(name + "-conf\\conf\\whitelist.filter").c_str())));
    }
    // Profiles are only written, not passed to Load, so their rules count only if the replacement
    // reads the folder itself.
    for (const auto& p : profiles) dir.write(name + "-conf/db/profiles/" + p.first, p.second);
    return e;
  }
  static void Hold(const Registry::Entry& e, const Held& h) {
    FilteredEvent fe;
    fe.is_server = h.server;
    fe.is_exist = h.exist;
    fe.filter_type = h.type;
    // The same ids serve for each held event; the tests tell events apart by path.
    fe.sync_id = 20;
    fe.max_sync_id = 21;
    fe.path = h.path;
    fe.name = FileEventDB::BaseName(fe.path);
    fe.file_type = h.file_type;
    fe.file_size = h.size;
    if (h.server)
      ASSERT_EQ(0, e.event_db->setServerFilteredEvent(fe)) << h.path;
    else
      ASSERT_EQ(0, e.event_db->setLocalFilteredEvent(fe)) << h.path;
  }
  static void Record(uint64_t sess, const Texts& paths, const Texts& common = {}) {
    // Rules that are not passed are recorded as absent. Even with both lists empty the store
    // writes its empty size row, so the session is not blank in the database.
    SelectiveSyncInfo old;
    for (const std::string& p : paths) old.black_path.insert(FilterInfo(0, p.c_str()));
    for (const std::string& c : common) old.black_common_prefix.insert(FilterInfo(0, c.c_str()));
    ASSERT_EQ(0, FilterDB::getInstance().setSelectiveSyncInfo(sess, old));
  }
  static SelectiveSyncInfo Recorded(uint64_t sess) {
    SelectiveSyncInfo info;
    // Reads into a fresh record, because a read adds to what the record already holds.
    EXPECT_EQ(0, FilterDB::getInstance().getSelectiveSyncInfo(sess, info));
    return info;
  }
  Texts Queued() {
    Texts out;
    // Draining empties the queue, so a second call reports only what was queued since.
    for (const Event& e : Drain()) out.push_back(Describe(e));
    // Sorted so that the expected lists do not depend on the order in which events and rescans are
    // pushed.
    std::sort(out.begin(), out.end());
    return out;
  }
  void StartLog() {
    dir.write("levels.conf", "filter_utils_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win("r.log").c_str()),
                                    ustring(dir.win("levels.conf").c_str()), 50));
  }
  std::string StopLog() {
    Logger::Destroy();
    return dir.read("r.log");
  }
};

// Empty text makes Session() write and load no file for that list.
const char kNoRules[] = "";

// --- scenarios -------------------------------------------------------------------------------

TEST_F(ReplaceTest, Scenarios) {
  struct Scenario {
    const char* name;
    // The texts of the two rule files.
    std::string black, white;
    // File name and text of each profile. Its rules add to those of the lists: with "/photos"
    // named only in a profile, "/photos" stays filtered and is recorded.
    std::vector<std::pair<std::string, std::string>> profiles;
    bool recorded;        // rules of an earlier replacement are recorded
    // An old folder missing from the new rules is dropped and rescanned: from "/photos" and
    // "/video", with only "/photos" kept, comes "rescan /video". If a common prefix is dropped,
    // "/" is rescanned instead, and a folder dropped with it gets no rescan of its own.
    Texts old_paths, old_common;
    // Each event is tested against all the new rules, not just the dropped one: without "/photos",
    // a.jpg is released, but Thumbs.db stays held by its name rule. Extensions match without
    // regard to case, so "/z.DOC" passes a white list with "doc", while "/txt" has no extension
    // and does not. A limit of 100 releases 100 bytes and holds 101.
    std::vector<Held> held;
    // Decides what becomes of a held local deletion. With merge, "/gone.txt" is queued as a forced
    // server change, so the file comes back; without it, as a local removal. It is also passed on
    // to the rescans.
    bool merge;
    Texts queued;         // sorted
    Texts recorded_paths;  // the folder rules recorded afterwards
  } scenarios[] = {
      {"unchanged rules issue no rescan",
       "[Common]\nblack_dir_prefix = \"/photos\"\n", kNoRules, {}, true, {"/photos"}, {},
       {{true, "/photos/a.jpg"}}, false, {}, {"/photos"}},
      {"dropping /photos releases what it held and rescans it once",
       "[File]\nblack_name = \"Thumbs.db\"\n", kNoRules, {}, true, {"/photos"}, {},
       {{true, "/photos/a.jpg"},
        {true, "/photos/sub/b.jpg"},
        {false, "/photos/c.txt"},
        {true, "/photos/Thumbs.db"}},
       false,
       {"local modify /photos/c.txt", "rescan /photos", "server modify /photos/a.jpg",
        "server modify /photos/sub/b.jpg"},
       {}},
      {"a rule from a profile is a rule too",
       kNoRules, kNoRules, {{"0", "[Common]\nblack_dir_prefix = \"/photos\"\n"}}, true, {"/photos", "/video"}, {},
       {{true, "/photos/a.jpg"}, {true, "/video/v.mp4"}}, false,
       {"rescan /video", "server modify /video/v.mp4"}, {"/photos"}},
      {"a dropped common prefix rescans the root alone",
       "[Common]\nblack_dir_prefix = \"/b\"\n", kNoRules, {}, true, {"/a", "/b"}, {"~"},
       {}, false, {"rescan /", "root"}, {"/b"}},
      {"a new common prefix issues nothing",
       "[Common]\nblack_prefix = \"~\"\n", kNoRules, {}, true, {}, {}, {{true, "/~x"}, {true, "/y"}}, false,
       {"server modify /y"}, {}},
      {"a white list with * lets everything through",
       kNoRules, "[File]\nwhite_ext = \"*\", \"txt\"\n", {}, true, {}, {},
       {{true, "/x.pdf"}, {true, "/y.txt"}}, false, {"server modify /x.pdf", "server modify /y.txt"}, {}},
      {"a white list of txt and doc lets only those through",
       kNoRules, "[File]\nwhite_ext = \"txt\", \"doc\"\n", {}, true, {}, {},
       {{true, "/x.pdf"}, {true, "/y.txt"}, {true, "/z.DOC"}, {true, "/txt"}}, false,
       {"server modify /y.txt", "server modify /z.DOC"}, {}},
      {"with merge a held local deletion comes back from the NAS",
       kNoRules, kNoRules, {}, true, {}, {},
       {{false, "/gone.txt", false}, {false, "/gonedir", false, 1}, {false, "/here.txt"}}, true,
       {"local modify /here.txt", "server modify dir forced /gonedir", "server modify forced /gone.txt"}, {}},
      {"without merge a held local deletion is carried out on the NAS",
       kNoRules, kNoRules, {}, true, {}, {},
       {{false, "/gone.txt", false}, {false, "/gonedir", false, 1}}, false,
       {"local remove /gone.txt", "local remove dir /gonedir"}, {}},
      {"merge reaches the rescans",
       kNoRules, kNoRules, {}, true, {"/photos"}, {}, {}, true, {"rescan /photos merge"}, {}},
      {"*.tmp stays held",
       "[File]\nblack_glob = \"*.tmp\"\n", kNoRules, {}, true, {}, {},
       {{true, "/a.tmp"}, {true, "/d/B.TMP"}, {true, "/b.txt"}}, false, {"server modify /b.txt"}, {}},
      {"a size limit of 0 everywhere is no limit",
       "[File]\nmax_size = 0\n", kNoRules, {{"0", "[File]\nmax_size = 0\n"}}, true, {}, {},
       {{true, "/big", true, 0, FilteredEvent::FILTERED_SELECTIVE_SYNC, 5000000000ULL}}, false,
       {"server modify /big"}, {}},
      {"a profile's size limit holds what is above it",
       kNoRules, kNoRules, {{"0", "[File]\nmax_size = 100\n"}}, true, {}, {},
       {{true, "/at", true, 0, FilteredEvent::FILTERED_SELECTIVE_SYNC, 100},
        {true, "/above", true, 0, FilteredEvent::FILTERED_SELECTIVE_SYNC, 101}},
       false, {"server modify /at"}, {}},
      {"the first replacement issues no rescan",
       "[Common]\nblack_dir_prefix = \"/photos\"\n", kNoRules, {}, false, {}, {}, {}, false, {}, {"/photos"}},
      {"access-right held-back events are never released",
       kNoRules, kNoRules, {}, true, {}, {},
       {{true, "/acl.txt", true, 0, FilteredEvent::FILTERED_ACL},
        {false, "/acl-local.txt", true, 0, FilteredEvent::FILTERED_ACL},
        {false, "/acl-gone.txt", false, 0, FilteredEvent::FILTERED_ACL}},
       false, {}, {}},
      {"rule texts with _ and % match literally",
       "[Common]\nblack_dir_prefix = \"/a_b\", \"/50%\"\n", kNoRules, {}, true, {"/50%", "/500", "/a_b", "/axb"}, {},
       {{true, "/a_b/f"}, {true, "/axb/f"}, {true, "/50%/g"}, {true, "/500/g"}}, false,
       {"rescan /500", "rescan /axb", "server modify /500/g", "server modify /axb/f"}, {"/50%", "/a_b"}},
  };
  // Raised before use, so the scenarios run as sessions 11 and up. A session each keeps held
  // events and recorded rules of one scenario out of the next, and none of them is the shared
  // session 1.
  uint64_t sess = 10;
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    ++sess;
    Registry::Entry e = Session(sess, s.black, s.white, s.profiles);
    // Skipped for the first replacement, which then finds no rows at all for its session.
    if (s.recorded) Record(sess, s.old_paths, s.old_common);
    for (const Held& h : s.held) Hold(e, h);
    EXPECT_EQ(0, ReplaceFilter(e, s.merge));
    // Also empties the queue for the next scenario.
    EXPECT_EQ(s.queued, Queued());
    EXPECT_EQ(s.recorded_paths, Of(Recorded(sess).black_path));
    // Releasing leaves the rows: the handlers of the queued events remove them.
    std::vector<FilteredEvent> rows;
    // Both calls add to the same vector, so its size is compared with the held events of both
    // sides together.
    ASSERT_EQ(0, e.event_db->getServerFilteredEvent(FilteredEvent::FILTERED_ALL, "/", 1, rows));
    ASSERT_EQ(0, e.event_db->getLocalFilteredEvent(FilteredEvent::FILTERED_ALL, "/", 1, rows));
    EXPECT_EQ(s.held.size(), rows.size());
  }
}

TEST_F(ReplaceTest, TheRecordedRulesAreTheNewOnesWhole) {
  // One rule of several kinds, because recording goes through a different list for each. black_ext
  // "tmp" is recorded as the suffix ".tmp", while white_ext "txt" keeps its form without a dot.
  Registry::Entry e = Session(1,
                              "[Common]\nblack_dir_prefix = \"/p\"\nblack_prefix = \"~\"\n"
                              "[File]\nblack_name = \"n\"\nblack_ext = \"tmp\"\nblack_glob = \"*.bak\"\nmax_size = 7\n",
                              "[File]\nwhite_ext = \"txt\"\n");
  // "/old" must be gone afterwards: the new rules replace the recorded ones and are not added to
  // them.
  Record(1, {"/old"}, {});
  ASSERT_EQ(0, ReplaceFilter(e, false));
  SelectiveSyncInfo got = Recorded(1);
  EXPECT_EQ((Texts{"/p"}), Of(got.black_path));
  EXPECT_EQ((Texts{"~"}), Of(got.black_common_prefix));
  EXPECT_EQ((Texts{"n"}), Of(got.black_name));
  EXPECT_EQ((Texts{".tmp"}), Of(got.black_suffix));
  EXPECT_EQ((Texts{"*.bak"}), Of(got.black_glob));
  EXPECT_EQ((Texts{"txt"}), Of(got.white_ext));
  EXPECT_EQ("7", U(got.black_size.filter_desc));
  // The second replacement compares against these: nothing was dropped.
  Drain();
  ASSERT_EQ(0, ReplaceFilter(e, false));
  // Old and new rules are now equal, so no folder counts as dropped, and no event is held that
  // could be released.
  EXPECT_TRUE(Queued().empty());
}

TEST_F(ReplaceTest, TheComparisonIsLogged) {
  Registry::Entry e = Session(1, "[Common]\nblack_dir_prefix = \"/b\", \"/d\"\n", kNoRules);
  // Both lists are walked in order: "/a" is only in the old one and is rescanned, "/b" is in both
  // and unchanged, "/c" is only in the old one again. There the old rules end, and "/d" is left
  // over.
  Record(1, {"/a", "/b", "/c"}, {});
  StartLog();
  ASSERT_EQ(0, ReplaceFilter(e, false));
  const std::string log = StopLog();
  const char* src = "client/core/filter-replace.cpp";
  for (const testsupport::LogLine& want : std::vector<testsupport::LogLine>{
           {src, "[INFO]", "resuming events of session id #1\r\n", "resuming events"},
           {src, "[INFO]", "path filter: '/a' (rescan old)\r\n", "(rescan old)"},
           {src, "[INFO]", "path filter '/b' (not changed)\r\n", "(not changed)"},
           {src, "[INFO]", "path filter: '/c' (rescan old)\r\n", "(rescan old)"},
       })
    EXPECT_TRUE(testsupport::HasLogLine(log, want, true)) << want.text;
  // "/d" comes after the last old rule: it is not compared, so not logged.
  EXPECT_EQ(std::string::npos, log.find("path filter '/d'"));
  // The message for a rescan has a colon after "filter" and the one for an unchanged rule has
  // none, so both forms are ruled out.
  EXPECT_EQ(std::string::npos, log.find("path filter: '/d'"));
  EXPECT_EQ((Texts{"rescan /a", "rescan /c"}), Queued());
}

// --- failures ------------------------------------------------------------------------------

TEST_F(ReplaceTest, AFailedReadPushesNothingAndKeepsTheOldRules) {
  struct Case {
    const char* name;
    const char* table;
    const char* line;
  } cases[] = {
      {"local table", "local_filter_table", "failed to resume local events for session #%d\r\n"},
      {"server table", "server_filter_table", "failed to resume server events for session #%d\r\n"},
  };
  uint64_t sess = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++sess;
    Registry::Entry e = Session(sess, kNoRules, kNoRules);
    Record(sess, {"/photos"});
    // An event is held on each side, so whichever table is dropped, the other one still has
    // something that could be released.
    Hold(e, {false, "/local.txt"});
    Hold(e, {true, "/server.txt"});
    Sql("s" + std::to_string(sess), std::string("DROP TABLE ") + c.table + ";");
    StartLog();
    EXPECT_EQ(-1, ReplaceFilter(e, false));
    const std::string log = StopLog();
    char line[128];
    // Puts the session number into the expected message; the table's text is a format string with
    // one %d.
    snprintf(line, sizeof line, c.line, static_cast<int>(sess));
    EXPECT_TRUE(testsupport::HasLogLine(log, {"client/core/filter-replace.cpp", "[ERROR]", line, "failed to resume"}, true));
    EXPECT_TRUE(testsupport::HasLogLine(
        log, {"client/core/filter-replace.cpp", "[ERROR]",
              "Failed to resume_events for session '" + std::to_string(sess) + "'.\r\n", "Failed to resume_events"},
        true));
    // With only the server table gone, the local event could be read. That it is not queued shows
    // that nothing is pushed until both reads have succeeded.
    EXPECT_TRUE(Queued().empty());
    // With the old rules kept, a later replacement still finds "/photos" dropped and can rescan
    // it.
    EXPECT_EQ((Texts{"/photos"}), Of(Recorded(sess).black_path));
  }
}

TEST_F(ReplaceTest, AClosedFilterDatabaseLeavesTheReleasedEventsQueued) {
  Registry::Entry e = Session(1, kNoRules, kNoRules);
  Hold(e, {true, "/server.txt"});
  // Closed only after the event is held. The event database still works, so the failure comes at
  // reading the old rules, not at reading the events.
  FilterDB::getInstance().destroy();
  StartLog();
  EXPECT_EQ(-1, ReplaceFilter(e, false));
  const std::string log = StopLog();
  EXPECT_TRUE(testsupport::HasLogLine(log,
                                      {"client/core/filter-replace.cpp", "[ERROR]",
                                       "failed to get selective sync info from filter database\r\n",
                                       "failed to get selective sync info"},
                                      true));
  // Events are released before the old rules are read, so a result of -1 does not mean that the
  // queue is untouched.
  EXPECT_EQ((Texts{"server modify /server.txt"}), Queued());
}

TEST_F(ReplaceTest, ARefusedRemovalOfTheOldRulesIsReported) {
  Registry::Entry e = Session(1, "[Common]\nblack_dir_prefix = \"/new\"\n", kNoRules);
  SelectiveSyncInfo old;
  old.black_path.insert(FilterInfo(0, "/photos"));
  old.white_ext.insert(FilterInfo(0, "txt"));  // a row for the refused delete to meet
  ASSERT_EQ(0, FilterDB::getInstance().setSelectiveSyncInfo(1, old));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.file("filter.sqlite").c_str(), &db));
    // A trigger is stored in the database file, so it also binds the connection FilterDB already
    // has open, even after this one is closed.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "CREATE TRIGGER refuse BEFORE DELETE ON white_list_table "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(db);
  }
  StartLog();
  EXPECT_EQ(-1, ReplaceFilter(e, false));
  const std::string log = StopLog();
  EXPECT_TRUE(testsupport::HasLogLine(
      log,
      {"client/core/filter-replace.cpp", "[ERROR]", "Failed to remove selective sync info for session '1'.\r\n",
       "Failed to remove selective sync info"},
      true));
  // The delete was undone whole: the old rules stay for the next comparison.
  EXPECT_EQ((Texts{"/photos"}), Of(Recorded(1).black_path));
  // The rescan is queued before the old rules are removed, so it stands although the call returns
  // -1. As "/photos" is still recorded, the next comparison finds it dropped again.
  EXPECT_EQ((Texts{"rescan /photos"}), Queued());
}

TEST_F(ReplaceTest, AnEntryWithoutItsListsIsRefused) {
  // A copy, so clearing a pointer leaves the fixture's entry as it is. It is copied anew before
  // the second case, which leaves one pointer missing at a time.
  Registry::Entry e = entry;
  e.black_list = nullptr;
  EXPECT_EQ(-1, ReplaceFilter(e, false));
  e = entry;
  e.event_db = nullptr;
  EXPECT_EQ(-1, ReplaceFilter(e, false));
  // ResumeEvent is also called directly and has to check the event database itself.
  EXPECT_EQ(-1, ResumeEvent(e, SelectiveSyncInfo(), false));
  EXPECT_TRUE(Queued().empty());
}

// --- one replacement at a time -----------------------------------------------------------

// A replacement waits while the session's lock is held, and runs once it is given back.
TEST_F(ReplaceTest, AReplacementWaitsForTheOneInProgress) {
  Registry::Entry e = Session(1, kNoRules, kNoRules);
  Record(1, {"/photos"});
  // Declared outside the block on purpose. The destructor of a future from std::async waits for
  // its task; inside the block it would run before the guard's and wait for a replacement that is
  // itself waiting for the guard.
  std::future<int> second;
  {
    FilterReplaceGuard first(1);
    second = std::async(std::launch::async, [&] { return ReplaceFilter(e, false); });
    // Until it is seen waiting, or (wrongly) finished; bounded by a deadline however slow
    // the machine is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (FilterReplaceGuard::Waiting(1) == 0 &&
           second.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(1, FilterReplaceGuard::Waiting(1));
    EXPECT_NE(std::future_status::ready, second.wait_for(std::chrono::milliseconds(0)));
    // The waiting replacement has not touched the recorded rules: the lock is taken before they
    // are replaced.
    EXPECT_TRUE(Of(Recorded(1).black_path) == Texts{"/photos"});
  }
  // The guard ended with the block above, so the replacement can now run. Checking with a time
  // limit comes first, because get() would wait without one.
  ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(0, second.get());
  EXPECT_EQ(0, FilterReplaceGuard::Waiting(1));
  EXPECT_EQ((Texts{"rescan /photos"}), Queued());
}

TEST_F(ReplaceTest, TheHolderOfTheLockMayReplaceAndOtherSessionsGoOn) {
  Registry::Entry one = Session(1, kNoRules, kNoRules);
  Registry::Entry two = Session(2, kNoRules, kNoRules);
  Record(2, {"/x"});
  FilterReplaceGuard held(1);
  // The holder's own replacement (a reload followed by its replacement).
  EXPECT_EQ(0, ReplaceFilter(one, false));
  // Runs on another thread while session 1 is still locked, and finishes because the lock is per
  // session.
  std::future<int> other = std::async(std::launch::async, [&] { return ReplaceFilter(two, false); });
  ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(0, other.get());
  EXPECT_EQ((Texts{"rescan /x"}), Queued());
}

// Two replacements started together: the second compares against the rules the first
// recorded, so a dropped folder is rescanned once, not twice or never.
TEST_F(ReplaceTest, TwoReplacementsTogetherRescanADroppedFolderOnce) {
  // How the two threads interleave differs from run to run, so the race is repeated, with a new
  // session each round.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const uint64_t sess = 100 + round;
    Registry::Entry e = Session(sess, kNoRules, kNoRules);
    Record(sess, {"/photos"});
    Hold(e, {true, "/photos/a.jpg"});
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto run = [&] {
      // Both threads wait on the same shared future, so set_value() lets them go together and
      // neither gets a head start from being created first.
      start.wait();
      return ReplaceFilter(e, false);
    };
    std::future<int> a = std::async(std::launch::async, run);
    std::future<int> b = std::async(std::launch::async, run);
    go.set_value();
    EXPECT_EQ(0, a.get());
    EXPECT_EQ(0, b.get());
    std::vector<Event> q = Drain();
    int rescans = 0;
    // Only rescans are counted. Releasing leaves the held row in place, so both replacements may
    // queue a.jpg, and its count is not fixed.
    for (const Event& ev : q) rescans += ev.isRescan() ? 1 : 0;
    EXPECT_EQ(1, rescans);
    EXPECT_TRUE(Recorded(sess).black_path.empty());
  }
}

}  // namespace
}  // namespace enginetest
