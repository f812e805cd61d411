/*
 * Runs the static Logger against real files in a temporary folder that the code under test sees as
 * drive L. A test writes an optional levels file, calls Initialize, logs through LogMsg or the
 * TLOG macros, and reads the resulting files back as raw bytes. The logger is shared by the whole
 * process, so Destroy has to run before the next test or the next start. The cases cover
 * thresholds, line layout, rotation, file modes, and threads that log while files change under
 * them.
 */
#include "logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_files.h"
#include "log.h"
#include "log_lines.h"
#include "win32.h"

namespace {

using testsupport::TempDir;

class LoggerTest : public ::testing::Test {
 protected:
  // The variable must be set before Initialize, because the paths the tests pass start with L: and
  // resolve to this folder.
  void SetUp() override { setenv("WIN32_DRIVE_L", dir.path().c_str(), 1); }
  void TearDown() override {
    Logger::Destroy();
    unsetenv("WIN32_DRIVE_L");
  }
  // Binary mode keeps the \r\n endings that the tests compare. A missing file reads as an empty
  // string, which lets a caller ask for rotated files that may not exist.
  std::string Read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteLevels(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // Initialize reads it.
    std::ofstream(dir / "levels", std::ios::binary) << text;
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return stat((dir / name).c_str(), &st) == 0;
  }
  TempDir dir;
};

TEST_F(LoggerTest, ThresholdsPerComponent) {
  // Values that are not plain numbers count too: "6x" acts as 6, while "abc" leaves a threshold so
  // low that even level 2 is dropped. Components not listed keep the default of 4.
  WriteLevels("worker_debug=7\nstream=0\nodd=abc\nsix=6x\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\log.txt", "L:\\levels", 50));
  struct Case {
    const char* component;
    int level;
    bool written;
  } cases[] = {
      {"other", 2, true},         {"other", 3, true},        {"other", 4, true},
      {"other", 5, false},        {"other", 7, false},       {"default_component", 4, true},
      {"default_component", 5, false}, {"worker_debug", 7, true}, {"stream", 2, false},
      {"odd", 2, false},          {"six", 6, true},          {"six", 7, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    Logger::LogMsg(static_cast<Logger::Level>(c.level), c.component, "[NOTE] test(%d): case %d\n",
                   __LINE__, i++);
  }
  std::string log = Read("log.txt");
  i = 0;
  for (const auto& c : cases) {
    // The line ending is part of the needle, so that "case 1" does not match "case 10" or "case
    // 11".
    std::string needle = "case " + std::to_string(i++) + "\r\n";
    EXPECT_EQ(c.written, log.find(needle) != std::string::npos) << c.component << " " << c.level;
  }
}

TEST_F(LoggerTest, LineLayout) {
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\log.txt", "", 50));
  Logger::LogMsg(Logger::L_ERR, "ipc", "[ERROR] test(%d): accept fail.\n", 12);
  // Read while the logger is still open, so the line must have reached the file without waiting
  // for Destroy.
  std::string log = Read("log.txt");
  // "Dec 16 23:37:07 [ERROR] test(12): accept fail."
  ASSERT_GE(log.size(), 16u);
  EXPECT_EQ(' ', log[3]);
  EXPECT_EQ(':', log[9]);
  EXPECT_EQ(':', log[12]);
  // The time takes 15 characters and a space follows, so the message starts at offset 16.
  EXPECT_EQ("[ERROR] test(12): accept fail.\r\n", log.substr(16));
}

TEST_F(LoggerTest, RejectedLevelFileChangesNothing) {
  // The first line is valid by itself. The second spoils the whole file, so rejected_debug stays
  // at the default threshold and its level 7 line is dropped, yet Initialize still succeeds.
  WriteLevels("rejected_debug=7\nbroken line here\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\log.txt", "L:\\levels", 50));
  Logger::LogMsg(Logger::L_DEBUG, "rejected_debug", "dropped\n");
  Logger::LogMsg(Logger::L_WARNING, "default_component", "kept\n");
  // Level 5 is one above the default threshold of 4. The text contains "dropped" as well, so the
  // one search below covers both lines.
  Logger::LogMsg(Logger::L_NOTICE, "default_component", "dropped too\n");
  std::string log = Read("log.txt");
  EXPECT_EQ(std::string::npos, log.find("dropped"));
  EXPECT_NE(std::string::npos, log.find("kept"));
}

TEST_F(LoggerTest, FileLoggerFailures) {
  EXPECT_EQ(-1, Logger::Initialize(Logger::FILE_LOGGER, "", "", 50));
  EXPECT_EQ(-1, Logger::Initialize(Logger::FILE_LOGGER, "L:\\no\\such\\dir\\log.txt", "", 50));
}

TEST_F(LoggerTest, LogFileIsNotInherited) {
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\log.txt", "", 50));
  int inherited = 0;
  // Walks the open descriptors above the standard three and resolves each through /proc to find
  // those that point at the log.
  for (int fd = 3; fd < 256; ++fd) {
    int fl = fcntl(fd, F_GETFD);
    if (fl < 0) continue;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink does not terminate the string; the size passed to it left room for this byte.
    target[n] = 0;
    // Without FD_CLOEXEC the descriptor would stay open in a program started by exec.
    if (std::string(target) == dir / "log.txt" && !(fl & FD_CLOEXEC)) ++inherited;
  }
  EXPECT_EQ(0, inherited);
}

TEST_F(LoggerTest, BeforeInitializeWarningsGoToStandardError) {
  testing::internal::CaptureStderr();
  Logger::LogMsg(Logger::L_WARNING, "x", "[WARNING] t(%d): early\n", 1);
  Logger::LogMsg(Logger::L_NOTICE, "x", "[NOTE] t(%d): quiet\n", 2);
  std::string err = testing::internal::GetCapturedStderr();
  // The leading space is the one that follows the time, so this also shows that early lines carry
  // a time.
  EXPECT_NE(std::string::npos, err.find(" [WARNING] t(1): early\n"));
  EXPECT_EQ(std::string::npos, err.find("quiet"));
}

TEST_F(LoggerTest, SyslogTypeWritesWithoutTime) {
  ASSERT_EQ(0, Logger::Initialize(Logger::SYSLOG_LOGGER, "", "", 50));
  testing::internal::CaptureStderr();
  Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] t(%d): plain\n", 3);
  // The whole captured text is compared, so neither a time nor a \r may be added for this type.
  EXPECT_EQ("[ERROR] t(3): plain\n", testing::internal::GetCapturedStderr());
}

// Each rotation needs a little over 1 MiB of characters.
void WriteOneRotation() {
  // 11 chunks of 102400 bytes make 1126400, just past 1 MiB (1048576); 10 would make 1024000 and
  // stay below it.
  static const std::string chunk(100 * 1024, 'x');
  for (int i = 0; i < 11; ++i) Logger::LogMsg(Logger::L_ERR, "x", "%s\n", chunk.c_str());
}

TEST_F(LoggerTest, RotationKeepsTheGivenCount) {
  struct Case {
    int count;
    int rotations;
  } cases[] = {{1, 3}, {5, 7}, {50, 51}};
  // Each case rotates more often than its count has room for, so the oldest files must have been
  // dropped by the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::filesystem::remove_all(dir / "logs");
    std::filesystem::create_directory(dir / "logs");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\logs\\log.txt", "", c.count));
    for (int r = 0; r < c.rotations; ++r) WriteOneRotation();
    // Written after the final rotation, so it must be in the fresh log.txt and not in log.txt_0.
    Logger::LogMsg(Logger::L_ERR, "x", "last line\n");
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "logs")) {
      (void)e;
      ++files;
    }
    // The count includes log.txt itself: 5 means log.txt plus log.txt_0 to log.txt_3. A count of 1
    // still keeps one rotated file, hence 2.
    EXPECT_EQ(c.count == 1 ? 2 : c.count, files);
    EXPECT_TRUE(Exists("logs/log.txt_0"));
    if (c.count > 1) {
      EXPECT_TRUE(Exists("logs/log.txt_" + std::to_string(c.count - 2)));
      EXPECT_FALSE(Exists("logs/log.txt_" + std::to_string(c.count - 1)));
    }
    EXPECT_NE(std::string::npos, Read("logs/log.txt").find("last line"));
    // Closes the log before the next case removes the folder.
    Logger::Destroy();
  }
}

// The log names synced files: a new file, one an older version left open to everyone, and the
// file a rotation starts are their owner's only.
TEST_F(LoggerTest, LogFilesAreTheirOwnersOnly) {
  // A missing file gives 0, which can never equal 0600, so the checks below also prove that the
  // file exists.
  auto mode = [this](const std::string& name) {
    struct stat st;
    return stat((dir / name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  std::filesystem::create_directory(dir / "logs");
  std::ofstream(dir / "logs/old.txt", std::ios::binary) << "older\n";
  // Set explicitly, because the mode of a newly created file depends on the umask.
  ASSERT_EQ(0, chmod((dir / "logs/old.txt").c_str(), 0644));
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\logs\\old.txt", "", 5));
  EXPECT_EQ(0600u, mode("logs/old.txt"));
  Logger::Destroy();
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\logs\\log.txt", "", 5));
  EXPECT_EQ(0600u, mode("logs/log.txt"));
  WriteOneRotation();
  EXPECT_EQ(0600u, mode("logs/log.txt_0"));
  EXPECT_EQ(0600u, mode("logs/log.txt"));
}

// Writers on many threads while the file rotates under them: every line lands whole, in one
// of the files, exactly once (the stream was looked at outside the lock before).
TEST_F(LoggerTest, ThreadsLogAcrossRotations) {
  std::filesystem::create_directory(dir / "logs");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\logs\\log.txt", "", 50));
  const int kThreads = 8, kLines = 120;
  const std::string payload(4000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; payload can be a reference
    // since it outlives the join.
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] test(%d): t=%d i=%d %s|\n", __LINE__, t, i, payload.c_str());
        // Reads the thresholds while other threads are writing and rotating.
        EXPECT_FALSE(Logger::Enabled(Logger::L_DEBUG, "x"));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "logs")) {
    ++files;
    std::istringstream in(Read("logs/" + e.path().filename().string()));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      int t = -1, i = -1;
      size_t at = line.find("t=");
      ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
      ASSERT_EQ(sscanf(line.c_str() + at, "t=%d i=%d", &t, &i), 2);
      // The closing mark and the 4000 characters before it must be intact, so a line cut short or
      // mixed with another one fails.
      EXPECT_EQ(line.substr(line.size() - payload.size() - 1), payload + "|") << t << " " << i;
      // insert reports false for a pair already seen, which catches a line written twice. The size
      // check after the loop catches lost ones.
      EXPECT_TRUE(seen.insert({t, i}).second) << t << " " << i;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_GE(files, 4) << "about 3.8 MiB written: three rotations at least";
}

TEST_F(LoggerTest, ExistingSizeIsNotCounted) {
  // If these 900 KiB counted, the second chunk of 100 KiB would already pass 1 MiB (1100 KiB). The
  // test expects the count to start at zero when the file is opened, so the eleventh chunk is the
  // first to rotate.
  std::ofstream(dir / "log.txt", std::ios::binary) << std::string(900 * 1024, 'o');
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\log.txt", "", 50));
  static const std::string chunk(100 * 1024, 'x');
  for (int i = 0; i < 10; ++i) Logger::LogMsg(Logger::L_ERR, "x", "%s\n", chunk.c_str());
  EXPECT_FALSE(Exists("log.txt_0")) << "1000 KiB written: no rotation yet";
  Logger::LogMsg(Logger::L_ERR, "x", "%s\n", chunk.c_str());
  EXPECT_TRUE(Exists("log.txt_0"));
}

}  // namespace

namespace {
TEST_F(LoggerTest, DestroyAfterAFailedStartKeepsStandardStreams) {
  EXPECT_EQ(-1, Logger::Initialize(Logger::FILE_LOGGER, "L:\\no\\dir\\log", "", 50));
  Logger::Destroy();
  testing::internal::CaptureStdout();
  // Destroy must leave stdout usable after a start that never opened a file; the line is expected
  // there.
  Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] t(%d): still here\n", 1);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("still here"));
}
}  // namespace

namespace {

// Each level writes its own tag, at its own level: a component whose threshold is the level
// takes the line, one a step below drops it.
TEST_F(LoggerTest, FamilyWritesTheLevelsTagAtTheLevel) {
  // For each level N, atN has threshold N and belowN has N - 1, so the same macro is once kept and
  // once dropped.
  WriteLevels(
      "at2=2\nbelow2=1\nat3=3\nbelow3=2\nat4=4\nbelow4=3\n"
      "at5=5\nbelow5=4\nat6=6\nbelow6=5\nat7=7\nbelow7=6\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\log.txt", "L:\\levels", 50));
  TLOG(CRIT, "at2", "kept %d\n", 2);
  TLOG(CRIT, "below2", "dropped %d\n", 2);
  TLOG(ERR, "at3", "kept %s\n", "3");
  TLOG(ERR, "below3", "dropped 3\n");
  // The component may be a ustring as well as a literal; both forms are exercised, here and with
  // TLOG_ENABLED.
  TLOG(WARNING, ustring("at4"), "kept 4\n");
  TLOG(WARNING, ustring("below4"), "dropped 4\n");
  TLOG(NOTICE, "at5", "kept 5\n");
  TLOG(NOTICE, "below5", "dropped 5\n");
  TLOG(INFO, "at6", "kept %c\n", '6');
  TLOG(INFO, "below6", "dropped 6\n");
  TLOG(DEBUG, "at7", "kept %lu\n", 7ul);
  TLOG(DEBUG, "below7", "dropped 7\n");
  EXPECT_TRUE(TLOG_ENABLED(CRIT, "at2"));
  EXPECT_FALSE(TLOG_ENABLED(CRIT, "below2"));
  EXPECT_TRUE(TLOG_ENABLED(DEBUG, ustring("at7")));
  EXPECT_FALSE(TLOG_ENABLED(DEBUG, ustring("below7")));
  Logger::Destroy();
  const std::string log = Read("log.txt");
  EXPECT_EQ(std::string::npos, log.find("dropped")) << log;
  struct Case {
    const char* tag;
    const char* text;
  } cases[] = {{"[CRIT]", "kept 2\r\n"}, {"[ERROR]", "kept 3\r\n"}, {"[WARNING]", "kept 4\r\n"},
               {"[NOTE]", "kept 5\r\n"}, {"[INFO]", "kept 6\r\n"},  {"[DEBUG]", "kept 7\r\n"}};
  for (const auto& k : cases) {
    EXPECT_TRUE(testsupport::HasLogLine(
        log, {"tests/core/logger_test.cpp", k.tag, k.text, "\"kept "}, true));
  }
}

// The line is the call's, the source this file's; a tag of its own keeps a line's text
// whatever its level; an untagged line is the text alone.
TEST_F(LoggerTest, FamilyLineSourceAndOwnTags) {
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\log.txt", "", 50));
  // The calls below must stay on consecutive lines directly under this one, since their expected
  // line numbers are counted from here.
  const int line = __LINE__ + 1;
  TLOG(ERR, "x", "where %s\n", "here");
  TLOG_TAGGED(ERR, "[NOTE]", "x", "noted\n");
  TLOG_UNTAGGED(ERR, "x", "  bare %d\n", 1);
  // The level alone decides: DEBUG is 7, above the default of 4, so the line is dropped whatever
  // its tag says. That leaves three lines in the file.
  TLOG_TAGGED(DEBUG, "[ERROR]", "x", "below the threshold\n");
  Logger::Destroy();
  std::vector<std::string> lines = testsupport::SplitKeepingEnds(Read("log.txt"));
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("[ERROR] logger_test(" + std::to_string(line) + "): where here\r\n",
            lines[0].substr(16));
  EXPECT_EQ("[NOTE] logger_test(" + std::to_string(line + 1) + "): noted\r\n", lines[1].substr(16));
  EXPECT_EQ("  bare 1\r\n", lines[2].substr(16));
}

TEST(LogSourceName, FolderAndLastExtensionGo) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/work/client/ui-ipc.cpp", "ui-ipc"},
      {"lib/log.h", "log"},
      {"C:\\src\\lib\\file-op-win.cpp", "file-op-win"},
      {"../kvelproxy/lib/proxy_client.cpp", "proxy_client"},
      {"a.b/c.d.cpp", "c.d"},
      {"noext", "noext"},
      {"dir.x/noext", "noext"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // NameStart is an offset into the path and NameLength counts from there. For "a.b/c.d.cpp"
    // they are 4 and 3, giving "c.d": the dot in the folder is ignored and only the last extension
    // goes.
    EXPECT_EQ(c.name, std::string(c.path + tlog::NameStart(c.path),
                                  static_cast<size_t>(tlog::NameLength(c.path))))
        << c.path;
  }
  static_assert(tlog::NameLength("/a/b/stream.cpp") == 6, "fixed while compiling");
}

}  // namespace

namespace {

// Threads log while the logger is torn down and started again, with new thresholds each time:
// a stream is replaced or closed only between two lines, so every line lands whole, in the
// file or on standard output (run under ThreadSanitizer this showed the stream closed under a
// writer, and the thresholds changed under a reader).
TEST_F(LoggerTest, TornDownAndStartedAgainWhileThreadsLog) {
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\log.txt", "", 50));
  // Lines logged between a Destroy and the next Initialize land on stdout, so it has to be
  // captured before the first writer starts.
  testing::internal::CaptureStdout();
  std::atomic<bool> stop{false};
  std::atomic<long> lines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &stop, &lines] {
      for (int i = 0; !stop; ++i) {
        Logger::LogMsg(Logger::L_ERR, "x", "[ERROR] test(%d): t=%d i=%d|\n", __LINE__, t, i);
        Logger::Enabled(Logger::L_DEBUG, "x");
        // Counted after LogMsg returns. Once the threads are joined, this is the exact number of
        // lines to find.
        ++lines;
      }
    });
  }
  // Each change waits until the threads have written more lines since the last one.
  auto progress = [&lines] {
    const long from = lines.load();
    // The deadline makes a stuck writer fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines.load() < from + 20 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    return lines.load() >= from + 20;
  };
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(progress());
    Logger::Destroy();
    ASSERT_TRUE(progress());
    // Each round names a new component, so the thresholds change while the writers consult them.
    // "x" is never listed and keeps the default, which lets its errors through.
    WriteLevels("c" + std::to_string(round) + "=6\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "L:\\log.txt", "L:\\levels", 50));
  }
  stop = true;
  for (auto& th : threads) th.join();
  // Only after the join, so that no writer adds a line once the texts are collected.
  Logger::Destroy();
  const std::string out = testing::internal::GetCapturedStdout();
  long seen = 0;
  std::vector<std::string> texts{Read("log.txt"), out};
  // Restarts may have rotated the log, so all names a count of 50 can leave are read; absent ones
  // add an empty text.
  for (int k = 0; k < 50; ++k) texts.push_back(Read("log.txt_" + std::to_string(k)));
  for (const std::string& text : texts) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      int t = -1, i = -1;
      const size_t at = line.find("t=");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(2, sscanf(line.c_str() + at, "t=%d i=%d|", &t, &i)) << line;
      // sscanf returns 2 even when the closing mark is missing, so the mark needs its own check.
      EXPECT_EQ('|', line.back()) << line;
      ++seen;
    }
  }
  EXPECT_EQ(lines.load(), seen);
}

}  // namespace
