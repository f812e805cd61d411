/*
 * Checks the answers of FilterHelper's two tests, one over a session's own lists and one over the
 * process-wide BlackList2 instance. A test writes list files to the temporary T: drive, loads
 * them, describes one item with ctx_.Set and compares the returned code. ctx_ is new for each
 * test, while the BlackList2 instance keeps what it loaded for the rest of the process. The last
 * two tests look at the log lines left by refusals and at lists that are reloaded while two
 * threads read them.
 */
#include "filter-helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helpers_fixture.h"
#include "log_lines.h"
#include "logger.h"
#include "win32.h"

class FilterHelperTest : public HelperDrive {
 protected:
  // exts brings its own quotes, as in "\"docx\"". A failed ASSERT leaves only this helper, so the
  // calling test runs on with the failure recorded.
  void LoadWhite(const std::string& exts) {
    ASSERT_EQ(ctx_.white_list.Load(Write("white.filter", "[File]\nwhite_ext = " + exts + "\n")), 0);
  }
  FakeContext ctx_;
};

// Only the last extension counts and its case does not matter: /a.docx.tmp is tmp and is refused,
// Report.DOCX passes. The path "/" passes under a docx list even when it is not marked as a
// folder.
TEST_F(FilterHelperTest, WhiteListDecidesOnTheExtensionOfFilesOnly) {
  struct Case {
    const char* list;
    const char* path;
    bool is_dir;
    int code;
  } cases[] = {
      {"\"docx\"", "/Reports/Report.DOCX", false, 0},
      {"\"docx\"", "/README", false, -262},
      {"\"docx\"", "/a.docx.tmp", false, -262},
      {"\"profile\"", "/.profile", false, -262},  // a leading dot starts no extension
      {"\"profile\"", "/x.profile", false, 0},
      {"\"*\"", "/README", false, 0},
      {"\"*\"", "/.profile", false, 0},
      {"\"docx\"", "/README", true, 0},  // folders always pass
      {"\"docx\"", "/", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " " + c.path);
    // Loaded again for each case into the same ctx_, so a case does not rely on the list of the
    // one before.
    LoadWhite(c.list);
    ctx_.Set("T:/sync", c.path, c.is_dir);
    EXPECT_EQ(FilterHelper::TestCommonFilter(ctx_), c.code);
  }
}

// No list is loaded here, so ctx_ holds a white list as constructed: it refuses a file with -262
// and still lets a folder through.
TEST_F(FilterHelperTest, EmptyWhiteListAcceptsNoFile) {
  ctx_.Set("T:/sync", "/a.txt", false);
  EXPECT_EQ(FilterHelper::TestCommonFilter(ctx_), -262);
  ctx_.Set("T:/sync", "/d", true);
  EXPECT_EQ(FilterHelper::TestCommonFilter(ctx_), 0);
}

TEST_F(FilterHelperTest, SessionBlackListAfterTheWhiteList) {
  // With "*" the white list lets each file through, so a refusal below can come only from the
  // black list.
  LoadWhite("\"*\"");
  ASSERT_EQ(ctx_.black_list.Load(Write("black.filter",
                                        "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"tmp\"\n"
                                        "[Directory]\nblack_name = \"cache\"\n")),
            0);
  // The expected codes are asked of the black list itself, so the cases check that its answer is
  // handed on unchanged.
  const int tmp_code = ctx_.black_list.TestFilePath("/a.tmp");
  const int dir_code = ctx_.black_list.TestDirectoryPath("/x/cache");
  // Both rules must really match. If they gave 0, the cases below would compare 0 with 0 and prove
  // nothing.
  ASSERT_LT(tmp_code, 0);
  ASSERT_LT(dir_code, 0);
  struct Case {
    const char* path;
    bool is_dir;
    int code;
  } cases[] = {
      {"/a.tmp", false, tmp_code},
      {"/a.txt", false, 0},
      {"/x/cache", true, dir_code},
      {"/x/cache", false, 0},  // the folder rule is not a file rule
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ctx_.Set("T:/sync", c.path, c.is_dir);
    EXPECT_EQ(FilterHelper::TestCommonFilter(ctx_), c.code);
  }
}

// The full path's length is the system's: UTF-16 code units, not UTF-8 bytes.
TEST_F(FilterHelperTest, PathLengthInUtf16Units) {
  LoadWhite("\"*\"");
  // "T:/sync/\xc3\xa9t\xc3\xa9.txt" (T:/sync/été.txt) is 15 units but 17 bytes.
  ASSERT_EQ(ctx_.black_list.Load(Write("black.filter", "[Common]\nmax_path = 15\n")), 0);
  // "T:/sync" has 7 units and "/été.txt" has 8, together 15, which is just within max_path.
  // Counted as 17 bytes the path would be refused.
  ctx_.Set("T:/sync", "/\xc3\xa9t\xc3\xa9.txt", false);
  EXPECT_EQ(FilterHelper::TestCommonFilter(ctx_), 0);
  // One more letter makes 16 units, the first length over the limit.
  ctx_.Set("T:/sync", "/\xc3\xa9t\xc3\xa9s.txt", false);
  EXPECT_EQ(FilterHelper::TestCommonFilter(ctx_), ctx_.black_list.TestFullPathSize(16));
  // Keeps the comparison above from holding with 0 on both sides.
  EXPECT_LT(ctx_.black_list.TestFullPathSize(16), 0);
}

// The last case matches neither listed rule, so its -2563 comes from the check that follows the
// list.
TEST_F(FilterHelperTest, SystemFilterListThenNodePolicy) {
  ASSERT_EQ(BlackList2::getInstance().Load(
                Write("system.filter", "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"lnk\"\n"
                                       "[Directory]\nblack_name = \"$RECYCLE.BIN\"\n")),
            0);
  const int lnk = BlackList2::getInstance().TestFilePath("/a.lnk");
  const int bin = BlackList2::getInstance().TestDirectoryPath("/$RECYCLE.BIN");
  ASSERT_LT(lnk, 0);
  ASSERT_LT(bin, 0);

  WCHAR buf[512] = {0};
  // The folder is asked for at run time, so the case does not depend on where the platform layer
  // puts it.
  SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
  const ustring app_data(buf);
  // With an empty folder name the last case would test a bare /Tessary path instead.
  ASSERT_FALSE(app_data.empty());

  struct Case {
    const char* what;
    ustring watch;
    ustring path;
    bool is_dir;
    int code;
  } cases[] = {
      {"plain file", "T:/sync", "/a.txt", false, 0},
      {"listed extension", "T:/sync", "/a.lnk", false, lnk},
      {"listed folder", "T:/sync", "/$RECYCLE.BIN", true, bin},
      {"the program's own folder", app_data, "/Tessary/data/x.txt", false, -2563},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx_.Set(c.watch, c.path, c.is_dir);
    EXPECT_EQ(FilterHelper::TestSystemFilter(ctx_), c.code);
  }
}

TEST_F(FilterHelperTest, MessagesOnWorkerDebug) {
  // The level file has to exist before Initialize is given its path.
  testsupport::WriteHostFile(Host("levels.conf"), "worker_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, Win("w.log"), Win("levels.conf"), 50));
  LoadWhite("\"*\"");
  ASSERT_EQ(ctx_.black_list.Load(Write("black.filter", "[File]\nblack_ext = \"tmp\"\n")), 0);
  const int code = ctx_.black_list.TestFilePath("/a.tmp");
  ctx_.Set("T:/sync", "/a.tmp", false);
  EXPECT_EQ(FilterHelper::TestCommonFilter(ctx_), code);
  WCHAR buf[512] = {0};
  SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
  ctx_.Set(ustring(buf), "/Tessary/x", false);
  EXPECT_EQ(FilterHelper::TestSystemFilter(ctx_), -2563);
  // The logger is shut down before its file is read.
  Logger::Destroy();
  const std::string log = testsupport::ReadHostFile(Host("w.log"));
  const char* src = "client/core/helpers/filter-helper.cpp";
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[DEBUG]", "TestBlackListPath: File '/a.tmp'. (blocked: " + std::to_string(code) + ")\r\n",
            "TestBlackListPath: File"},
      true));
  // ctx_.full_path is still that of the last Set, the item TestSystemFilter refused, so no other
  // Set may come in between.
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[INFO]", "'" + std::string(ctx_.full_path.c_str_utf8()) + "' is not a valid node\r\n",
            "is not a valid node"},
      true));
}

// Workers of one session share its lists while the control thread reloads them: every answer
// is one of the two lists' answers, never a torn one.
TEST_F(FilterHelperTest, SharedListsWhileTheyAreReloaded) {
  // Both list files are written before the threads start; the reloader only reads them.
  const ustring docx = Write("docx.filter", "[File]\nwhite_ext = \"docx\"\n");
  const ustring star = Write("star.filter", "[File]\nwhite_ext = \"*\"\n");
  ASSERT_EQ(ctx_.white_list.Load(docx), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  // Both workers read the session's lists through one context, which nothing changes.
  ctx_.Set("T:/sync", "/README", false);
  // /README gives 0 under star and -262 under docx. Any other code is counted, and the main thread
  // checks the count after the joins.
  auto worker = [&] {
    for (int i = 0; i < 2000; ++i) {
      const int code = FilterHelper::TestCommonFilter(ctx_);
      if (code != 0 && code != -262) ++wrong;
    }
  };
  std::thread reloader([&] {
    // Even rounds load star and odd rounds docx, so the list changes with each round.
    for (int i = 0; !stop; ++i) ctx_.white_list.Load(i % 2 ? docx : star);
  });
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  // Set only after both workers are done, so reloading goes on through their 4000 calls. Without
  // it the join below would never return.
  stop = true;
  reloader.join();
  EXPECT_EQ(wrong.load(), 0);
}
