/*
 * Follows selective-sync rules from filter files to the SQL conditions that decide which held-back
 * files are released. Black lists, white lists and server profiles are first gathered into one
 * SelectiveSyncInfo, which MakeResumeCondition then turns into a list of SQL texts. The conversion
 * tests write real filter files on drive C: and compare the gathered sets; the condition tests
 * fill the record in memory, check the exact texts, and then run them in SQLite to see which rows
 * pass. Tests that look at the log destroy the logger before they read its file.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "blackwhitelist.h"
#include "filter-utils.h"
#include "log_lines.h"
#include "logger.h"

namespace {

typedef std::vector<std::string> Texts;

// Lists the texts in the set's own order and drops sync_id, so a test that cares about ids has to
// check them separately.
Texts Of(const FilterInfoSet& set) {
  Texts out;
  for (const FilterInfo& f : set) out.push_back(f.filter_desc.c_str_utf8());
  return out;
}

Texts Of(const ResumeConditions& list) { return Texts(list.begin(), list.end()); }

// Besides the rules that are converted, this holds ones that must not turn up in the result: the
// [Common] name and suffix, the length limits, and the [Directory] and [EA] sections. Their texts
// differ from the converted ones, so a rule put in the wrong set shows at once.
const char kEveryRule[] =
    "[Version]\nmajor = 1\nminor = 0\n"
    "[Common]\n"
    "black_name = \"common-name\"\n"
    "black_suffix = \".csuf\"\n"
    "black_prefix = \"~\"\n"
    "black_path_prefix_selective_sync = \"/photos\"\n"
    "black_dir_prefix = \"/music\"\n"
    "max_length = 200\n"
    "max_path = 1000\n"
    "[File]\n"
    "black_name = \"Thumbs.db\"\n"
    "black_ext = \"txt\", \"TMP\"\n"
    "black_prefix = \"~$\"\n"
    "black_suffix = \".part\", \".txt\"\n"
    "black_glob = \"*.bak\"\n"
    "max_size = 1048576\n"
    "[Directory]\n"
    "black_name = \"cache\"\n"
    "black_prefix = \"dprefix\"\n"
    "black_suffix = \"dsuffix\"\n"
    "[EA]\n"
    "black_ea_name = \"ea\"\n";

class FilterUtilsTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("conf");
    MakeDir("s/db/profiles");
  }
  // Windows path of a file written on drive C:.
  ustring Write(const std::string& rel, const std::string& content) {
    MakeFile(rel, content);
    return ustring(("C:/" + rel).c_str());
  }
  const ustring kProfiles{"C:/s/db/profiles"};
};

// --- conversion of filter files ------------------------------------------------------------

TEST_F(FilterUtilsTest, AFilterFilesSelectiveRulesGoToTheirKinds) {
  // Two keys feed black_path, the [Common] prefix gets a set of its own, and the remaining sets
  // are filled from [File] alone.
  BlackList2 black;
  ASSERT_EQ(0, black.Load(Write("conf/black.filter", kEveryRule)));
  SelectiveSyncInfo info;
  info.black_path.insert(FilterInfo(5, "/photos"));  // already there: kept as it is
  // The filter is borrowed: each GetFilter needs its ReturnFilter, and f is not used after that.
  const Filter* f = black.GetFilter();
  EXPECT_EQ(0, ConvertFilterFileToSelectiveSyncInfo(*f, info));
  black.ReturnFilter();
  EXPECT_EQ((Texts{"/music", "/photos"}), Of(info.black_path));
  // The set compares by text alone, so a search with id 0 finds the entry with id 5. The file's
  // own "/photos" counted as a duplicate and did not replace it.
  EXPECT_EQ(5u, info.black_path.find(FilterInfo(0, "/photos"))->sync_id);
  EXPECT_EQ((Texts{"~"}), Of(info.black_common_prefix));
  EXPECT_EQ((Texts{"Thumbs.db"}), Of(info.black_name));
  // Extensions become suffixes with a dot in front and keep their case. The file's two extensions
  // and two suffixes give three entries, because "txt" turns into the ".txt" already listed.
  // Capital letters sort before small ones, which puts ".TMP" ahead of ".part".
  EXPECT_EQ((Texts{".TMP", ".part", ".txt"}), Of(info.black_suffix));
  EXPECT_EQ((Texts{"~$"}), Of(info.black_prefix));
  EXPECT_EQ((Texts{"*.bak"}), Of(info.black_glob));
  EXPECT_TRUE(info.white_ext.empty());
  EXPECT_EQ(ustring("1048576"), info.black_size.filter_desc);
  // Rules taken from a file carry the id 0.
  for (const FilterInfoSet* set : {&info.black_name, &info.black_suffix, &info.black_glob})
    for (const FilterInfo& r : *set) EXPECT_EQ(0u, r.sync_id) << r.filter_desc.c_str_utf8();
}

// The file names no max_size, which reads as 0, and the conversion stores that over the 300
// already there. A later file without a limit therefore lifts an earlier one, as the text "0"
// gives no size condition.
TEST_F(FilterUtilsTest, ASizeOfZeroIsTheTextZeroAndReplacesTheLimit) {
  BlackList2 black;
  ASSERT_EQ(0, black.Load(Write("conf/black.filter", "[File]\nblack_name = \"a\"\n")));
  SelectiveSyncInfo info;
  info.black_size.set(0, uint64_t(300));
  ConvertFilterFileToSelectiveSyncInfo(*black.GetFilter(), info);
  black.ReturnFilter();
  EXPECT_EQ(ustring("0"), info.black_size.filter_desc);
}

TEST_F(FilterUtilsTest, AWhiteListsExtensionsAreAdded) {
  WhiteListCpp white;
  ASSERT_EQ(0, white.Load(Write("conf/white.filter", "[File]\nwhite_ext = \"txt\", \"doc\", \"txt\"\n")));
  SelectiveSyncInfo info;
  EXPECT_EQ(0, ConvertWhiteFilterFileToSelectiveSyncInfo(*white.GetWhiteList(), info));
  // White extensions are kept without a dot, unlike black ones; the dot is added when the
  // condition is built. The repeated "txt" is stored once.
  EXPECT_EQ((Texts{"doc", "txt"}), Of(info.white_ext));
}

TEST_F(FilterUtilsTest, EveryReadableProfileOfTheFolderIsAdded) {
  MakeFile("levels.conf", "filter_utils_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/utils.log", "C:/levels.conf", 50));
  // Both good profiles give the same max_size: each profile replaces the limit, so different
  // values would make the result depend on the order in which the folder is listed.
  MakeFile("s/db/profiles/p1", "[Common]\nblack_dir_prefix = \"/a\"\n[File]\nmax_size = 10\n");
  MakeFile("s/db/profiles/p2", "[File]\nblack_name = \"desktop.ini\"\nmax_size = 10\n");
  // The value lacks its quotes and doesn't parse. Such a profile is skipped, as is the subfolder
  // below, and the call still returns 0.
  MakeFile("s/db/profiles/broken", "[File]\nblack_name = oops\n");
  MakeDir("s/db/profiles/folder");
  SelectiveSyncInfo info;
  EXPECT_EQ(0, traverse_convert(kProfiles, info));
  EXPECT_EQ((Texts{"/a"}), Of(info.black_path));
  EXPECT_EQ((Texts{"desktop.ini"}), Of(info.black_name));
  EXPECT_TRUE(info.black_suffix.empty());
  EXPECT_EQ(ustring("10"), info.black_size.filter_desc);

  SelectiveSyncInfo none;
  none.black_size.set(0, uint64_t(4));
  // A folder that can't be listed is a failure, and the record keeps what it held before.
  EXPECT_EQ(-1, traverse_convert("C:/s/db/missing", none));
  EXPECT_TRUE(none.black_path.empty());
  EXPECT_EQ(ustring("4"), none.black_size.filter_desc);
  Logger::Destroy();
  const std::string log = ReadHost("utils.log");
  // The broken profile and the subfolder are logged as well, so the line says that a read was
  // tried, not that it worked.
  for (const char* name : {"p1", "p2", "broken", "folder"})
    EXPECT_TRUE(testsupport::HasLogLine(
        log, {"client/core/filter-utils.cpp", "[DEBUG]",
              std::string("reading server profile 'C:/s/db/profiles/") + name + "'\r\n", "reading server profile"},
        true));
}

TEST_F(FilterUtilsTest, AllThreeSourcesAreGatheredAndTheBlackListIsGivenBack) {
  BlackList2 black;
  ASSERT_EQ(0, black.Load(Write("conf/black.filter",
                                "[Common]\nblack_dir_prefix = \"/photos\"\n[File]\nmax_size = 100\n")));
  WhiteListCpp white;
  ASSERT_EQ(0, white.Load(Write("conf/white.filter", "[File]\nwhite_ext = \"txt\"\n")));
  SelectiveSyncInfo info;
  // The profile folder is still empty here, so the limit of 100 can only come from the black list.
  GetSelectiveSyncInfo(black, white, kProfiles, info);
  EXPECT_EQ((Texts{"/photos"}), Of(info.black_path));
  EXPECT_EQ((Texts{"txt"}), Of(info.white_ext));
  EXPECT_EQ(ustring("100"), info.black_size.filter_desc);

  // A profile read after the black list: its limit wins.
  MakeFile("s/db/profiles/p", "[File]\nblack_name = \"Thumbs.db\"\nmax_size = 500\n");
  SelectiveSyncInfo with_profile;
  GetSelectiveSyncInfo(black, white, kProfiles, with_profile);
  EXPECT_EQ((Texts{"Thumbs.db"}), Of(with_profile.black_name));
  EXPECT_EQ(ustring("500"), with_profile.black_size.filter_desc);

  // The list is unlocked again: a test from another thread goes through.
  auto test = std::async(std::launch::async, [&] { return black.TestDirectoryPath("/photos"); });
  ASSERT_EQ(std::future_status::ready, test.wait_for(std::chrono::seconds(30)));
  // A result other than 0 means that the rule for /photos still matches: giving the filter back
  // did not empty the list.
  EXPECT_NE(0, test.get());
}

// --- resume conditions: the texts --------------------------------------------------------

struct ConditionCase {
  const char* what;
  SelectiveSyncInfo info;
  Texts want;
};

// The member pointer picks the set to fill, so one helper serves each kind of rule that is kept as
// a set.
SelectiveSyncInfo With(FilterInfoSet SelectiveSyncInfo::*member, std::vector<const char*> texts) {
  SelectiveSyncInfo info;
  for (const char* t : texts) (info.*member).insert(FilterInfo(0, t));
  return info;
}

// Takes text and not a number, because the cases need limits that no integer can hold, such as
// "007" or "1 OR 1=1".
SelectiveSyncInfo Size(const char* text) {
  SelectiveSyncInfo info;
  info.black_size.set(0, ustring(text));
  return info;
}

TEST(ResumeConditionTest, EachRuleKindGivesItsCondition) {
  // In a glob only * becomes a wildcard; ? passes through as an ordinary character. A size is
  // parsed and printed again, so 007 gives 7; zero, no text, text that is no number, and the
  // twenty nines, which exceed 2^64 - 1, give no condition. White extensions are alternatives and
  // share a single condition joined by OR, and a * among them removes it altogether.
  const ConditionCase cases[] = {
      {"empty record", SelectiveSyncInfo(), {}},
      {"name", With(&SelectiveSyncInfo::black_name, {"Thumbs.db"}), {"name != 'Thumbs.db' COLLATE NOCASE"}},
      {"quote", With(&SelectiveSyncInfo::black_name, {"it's"}), {"name != 'it''s' COLLATE NOCASE"}},
      {"path", With(&SelectiveSyncInfo::black_path, {"/photos"}),
       {"path NOT LIKE '/photos/%' ESCAPE '\\' AND path != '/photos'"}},
      {"path with % and _", With(&SelectiveSyncInfo::black_path, {"/50%_x"}),
       {"path NOT LIKE '/50\\%\\_x/%' ESCAPE '\\' AND path != '/50%_x'"}},
      {"suffix", With(&SelectiveSyncInfo::black_suffix, {".tmp"}), {"name NOT LIKE '%.tmp' ESCAPE '\\'"}},
      {"suffix with _", With(&SelectiveSyncInfo::black_suffix, {"a_b"}), {"name NOT LIKE '%a\\_b' ESCAPE '\\'"}},
      {"prefix", With(&SelectiveSyncInfo::black_prefix, {"~$"}), {"name NOT LIKE '~$%' ESCAPE '\\'"}},
      {"glob", With(&SelectiveSyncInfo::black_glob, {"*.tmp"}), {"name NOT LIKE '%.tmp' ESCAPE '\\'"}},
      {"glob with ? _ % \\", With(&SelectiveSyncInfo::black_glob, {"a?_*%\\"}),
       {"name NOT LIKE 'a?\\_%\\%\\\\' ESCAPE '\\'"}},
      {"common prefix", With(&SelectiveSyncInfo::black_common_prefix, {"~"}), {"path NOT LIKE '%/~%' ESCAPE '\\'"}},
      {"size", Size("1048576"), {"fileSize <= 1048576"}},
      {"size with leading zeros", Size("007"), {"fileSize <= 7"}},
      {"size 0", Size("0"), {}},
      {"size 00", Size("00"), {}},
      {"no size", Size(""), {}},
      {"size that is no number", Size("1 OR 1=1"), {}},
      {"size over 64 bits", Size("99999999999999999999"), {}},
      {"white list", With(&SelectiveSyncInfo::white_ext, {"txt", "doc"}),
       {"name LIKE '%.doc' ESCAPE '\\' OR name LIKE '%.txt' ESCAPE '\\'"}},
      {"white list with *", With(&SelectiveSyncInfo::white_ext, {"txt", "*"}), {}},
      {"white extension with _ and quote", With(&SelectiveSyncInfo::white_ext, {"t_'"}),
       {"name LIKE '%.t\\_''' ESCAPE '\\'"}},
  };
  for (const ConditionCase& c : cases) EXPECT_EQ(c.want, Of(MakeResumeCondition(c.info))) << c.what;
}

// The kinds are filled in the reverse of the expected order, and /b before /a, so the result can't
// simply follow the order of insertion. Kinds come in a fixed order, entries within a kind sorted,
// each with a condition of its own.
TEST(ResumeConditionTest, ConditionsComeInTheOrderOfTheirKinds) {
  SelectiveSyncInfo info;
  info.white_ext.insert(FilterInfo(0, "txt"));
  info.black_size.set(0, uint64_t(10));
  info.black_common_prefix.insert(FilterInfo(0, "c"));
  info.black_glob.insert(FilterInfo(0, "g*"));
  info.black_prefix.insert(FilterInfo(0, "p"));
  info.black_suffix.insert(FilterInfo(0, "s"));
  info.black_path.insert(FilterInfo(0, "/b"));
  info.black_path.insert(FilterInfo(0, "/a"));
  info.black_name.insert(FilterInfo(0, "n"));
  EXPECT_EQ((Texts{"name != 'n' COLLATE NOCASE", "path NOT LIKE '/a/%' ESCAPE '\\' AND path != '/a'",
                   "path NOT LIKE '/b/%' ESCAPE '\\' AND path != '/b'", "name NOT LIKE '%s' ESCAPE '\\'",
                   "name NOT LIKE 'p%' ESCAPE '\\'", "name NOT LIKE 'g%' ESCAPE '\\'",
                   "path NOT LIKE '%/c%' ESCAPE '\\'", "fileSize <= 10", "name LIKE '%.txt' ESCAPE '\\'"}),
            Of(MakeResumeCondition(info)));
}

TEST_F(FilterUtilsTest, BuildingConditionsIsLogged) {
  MakeFile("levels.conf", "filter_utils_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/utils.log", "C:/levels.conf", 50));
  // The underscore would be escaped in the SQL pattern; the log has to show the rule as it was
  // given.
  SelectiveSyncInfo info = With(&SelectiveSyncInfo::black_glob, {"*_x"});
  info.black_size.set(0, ustring("1 OR 1=1"));
  info.white_ext.insert(FilterInfo(0, "doc"));
  // The conditions are dropped, as this test is about the log lines alone.
  MakeResumeCondition(info);
  Logger::Destroy();
  const std::string log = ReadHost("utils.log");
  const char* src = "client/core/filter-utils.cpp";
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[DEBUG]", "converting selective sync info to resume condition\r\n", "converting selective sync"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[DEBUG]", "add glob: '*_x'\r\n", "add glob"}, true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[DEBUG]", "add white extension: 'doc'\r\n", "add white extension"},
                                      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[WARNING]", "file size '1 OR 1=1' is not a number: no size condition\r\n", "is not a number"}, true));
}

// --- resume conditions: what they release --------------------------------------------------

struct Row {
  const char* path;
  long long size;
};

struct ReleaseCase {
  const char* what;
  SelectiveSyncInfo info;
  std::vector<Row> rows;
  Texts released;  // in path order
};

// The paths of the rows that satisfy every condition, joined as the filtered-event store
// joins them.
Texts Released(const ResumeConditions& conditions, const std::vector<Row>& rows) {
  // A new in-memory database for each call, so no rows carry over from one case to the next.
  sqlite3* db = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t (path TEXT, name TEXT, fileSize INTEGER);", nullptr,
                                    nullptr, nullptr));
  for (const Row& r : rows) {
    std::string path = r.path;
    // The name is what follows the last slash: "/b/c.tmp" gives "c.tmp". Without a slash, npos + 1
    // is 0 and the whole path is the name.
    std::string name = path.substr(path.rfind('/') + 1);
    // %Q adds the quotes and doubles those inside the text. The string comes from SQLite's
    // allocator and has to go back through sqlite3_free.
    char* sql = sqlite3_mprintf("INSERT INTO t VALUES (%Q, %Q, %lld);", path.c_str(), name.c_str(), r.size);
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
    sqlite3_free(sql);
  }
  // The constant 1 lets each condition start with AND and keeps the query valid when there are
  // none.
  std::string query = "SELECT path FROM t WHERE 1 ";
  // The brackets are needed for the white list: AND binds tighter than OR, so without them a row
  // matching a later extension would get past all the other rules.
  for (const std::string& c : conditions) query += " AND (" + c + ") ";
  query += "ORDER BY path;";
  Texts out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr)) << query;
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  // If the query didn't compile, stmt is null: the loop above is skipped and finalizing null does
  // nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

TEST(ResumeConditionTest, RowsAreReleasedExactlyWhenTheRulesLetThemThrough) {
  SelectiveSyncInfo white_star = With(&SelectiveSyncInfo::white_ext, {"*"});
  // The size limit is inclusive: with 100, a row of 100 passes and 101 does not. A file named just
  // "txt" fails the white list, since the pattern wants the dot. Released paths are listed in byte
  // order, which puts /50%x/f before /500/f.
  const ReleaseCase cases[] = {
      {"no rules", SelectiveSyncInfo(), {{"/a", 1}, {"/b/c.tmp", 5}}, {"/a", "/b/c.tmp"}},
      {"folder rule", With(&SelectiveSyncInfo::black_path, {"/photos"}),
       {{"/photos", 0}, {"/photos/a.txt", 1}, {"/PHOTOS/b.txt", 1}, {"/photosx/a.txt", 1}},
       {"/photosx/a.txt"}},
      {"folder rule with %", With(&SelectiveSyncInfo::black_path, {"/50%"}),
       {{"/50%", 0}, {"/50%/f", 1}, {"/500/f", 1}, {"/50%x/f", 1}},
       {"/50%x/f", "/500/f"}},
      {"suffix with _", With(&SelectiveSyncInfo::black_suffix, {"_x"}),
       {{"/a_x", 1}, {"/A_X", 1}, {"/abx", 1}},
       {"/abx"}},
      {"glob", With(&SelectiveSyncInfo::black_glob, {"*.tmp"}),
       {{"/a.tmp", 1}, {"/x.TMP", 1}, {"/a.tmp.txt", 1}},
       {"/a.tmp.txt"}},
      {"glob with _", With(&SelectiveSyncInfo::black_glob, {"a_*"}), {{"/a_b", 1}, {"/ab", 1}}, {"/ab"}},
      {"prefix with %", With(&SelectiveSyncInfo::black_prefix, {"100%"}),
       {{"/100% done", 1}, {"/1000", 1}},
       {"/1000"}},
      {"name", With(&SelectiveSyncInfo::black_name, {"Thumbs.db"}),
       {{"/d/thumbs.db", 1}, {"/Thumbs.dbx", 1}},
       {"/Thumbs.dbx"}},
      {"common prefix", With(&SelectiveSyncInfo::black_common_prefix, {"~"}),
       {{"/~a", 1}, {"/a/~b/c", 1}, {"/a~b", 1}},
       {"/a~b"}},
      {"size limit", Size("100"), {{"/a", 100}, {"/b", 101}, {"/c", 0}}, {"/a", "/c"}},
      {"white list", With(&SelectiveSyncInfo::white_ext, {"txt", "doc"}),
       {{"/a.txt", 1}, {"/b.DOC", 1}, {"/c.pdf", 1}, {"/txt", 1}},
       {"/a.txt", "/b.DOC"}},
      {"white list with *", white_star, {{"/a.txt", 1}, {"/c.pdf", 1}}, {"/a.txt", "/c.pdf"}},
  };
  for (const ReleaseCase& c : cases) EXPECT_EQ(c.released, Released(MakeResumeCondition(c.info), c.rows)) << c.what;
}

}  // namespace
