// The record of what the engine itself just put in a sync folder: which later looks at the
// path it takes for its own, which it takes for a real change (and marks), and for how long.
#include "own-writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fake_ui.h"

namespace {

namespace fs = std::filesystem;

uint64_t g_now_ms = 1000;
uint64_t TestClock() { return g_now_ms; }

class OwnWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OwnWrites::Get().Clear();
    OwnWrites::Get().SetClockForTest(TestClock);
    g_now_ms = 1000;
    fs::create_directories(dir.file("sync"));
  }
  void TearDown() override {
    OwnWrites::Get().Clear();
    OwnWrites::Get().SetClockForTest(nullptr);
  }

  ustring Win(const std::string& rel) const { return ustring(dir.win("sync" + rel).c_str()); }
  std::string Host(const std::string& rel) const { return dir.file("sync" + rel); }
  ItemStatus Status(const std::string& rel) const {
    ItemStatus s;
    EXPECT_TRUE(ReadItemStatus(Win(rel), s));
    return s;
  }
  bool IsOwn(const std::string& rel, bool is_dir = false) {
    return OwnWrites::Get().IsOwn(kSess, ustring(rel.c_str()), Win(rel), is_dir);
  }
  bool Marked(const std::string& rel) { return OwnWrites::Get().ChangedSinceWritten(kSess, ustring(rel.c_str())); }

  // A download's steps: the file made aside with its whole-second time, renamed into place,
  // its attributes set after the rename.
  void Download(const std::string& rel, const std::string& content, time_t second, bool done = true) {
    const std::string temp = "/temp-" + std::to_string(++temps);
    dir.write("sync" + temp, content);
    SetTime(Host(temp), second, 0);
    OwnWrites::Get().Begin(kSess, ustring(rel.c_str()), Status(temp), false);
    fs::rename(Host(temp), Host(rel));
    ASSERT_EQ(0, chmod(Host(rel).c_str(), 0640));
    if (done) OwnWrites::Get().Done(kSess, ustring(rel.c_str()), Status(rel));
  }
  static void SetTime(const std::string& host, time_t sec, long nsec) {
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, host.c_str(), t, 0));
  }
  // In place (the same file), then its time set.
  static void Edit(const std::string& host, const std::string& content, time_t sec, long nsec) {
    const int fd = open(host.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    close(fd);
    SetTime(host, sec, nsec);
  }

  static const uint64_t kSess = 7;
  fake_ui::TempDir dir;
  int temps = 0;
};

TEST_F(OwnWritesTest, TheDownloadedFileIsOwnUntilItChanges) {
  Download("/a.txt", "0123456789", 1700000000);
  EXPECT_TRUE(IsOwn("/a.txt")) << "the rename's report";
  EXPECT_TRUE(IsOwn("/a.txt")) << "the attributes' report";
  EXPECT_FALSE(IsOwn("/a.txt", true)) << "a folder at the path is no file written";
  // The record went with the mismatch above; a fresh one for the cases below.
  const std::string a = Host("/a.txt"), other = Host("/other");
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"same size, the time put back", [&] { Edit(a, "abcdefghij", 1700000000, 0); }},
      {"same size, within the second", [&] { Edit(a, "abcdefghij", 1700000000, 500000000); }},
      {"a time change only", [&] { SetTime(a, 1700000000, 1); }},
      {"replaced by another file", [&] {
         dir.write("sync/other", "0123456789");
         SetTime(other, 1700000000, 0);
         fs::rename(other, a);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnWrites::Get().ForgetChanged(kSess, ustring("/a.txt"));
    Download("/a.txt", "0123456789", 1700000000);
    ASSERT_TRUE(IsOwn("/a.txt"));
    EXPECT_FALSE(Marked("/a.txt"));
    c.change();
    EXPECT_FALSE(IsOwn("/a.txt"));
    EXPECT_TRUE(Marked("/a.txt")) << "the next upload reads the file";
    EXPECT_FALSE(IsOwn("/a.txt")) << "the record is gone";
    EXPECT_TRUE(Marked("/a.txt")) << "until an upload commits";
  }
  OwnWrites::Get().ForgetChanged(kSess, ustring("/a.txt"));
  EXPECT_FALSE(Marked("/a.txt"));
  EXPECT_FALSE(IsOwn("/never.txt"));
  EXPECT_FALSE(Marked("/never.txt"));
}

// Reports that come between the rename and the end of the engine's work: the file is its own
// while it is the file renamed there, with that size and time.
TEST_F(OwnWritesTest, WhileThePlacingGoesOn) {
  Download("/b.txt", "0123456789", 1700000000, false);
  EXPECT_TRUE(IsOwn("/b.txt"));
  Edit(Host("/b.txt"), "abcdefghij", 1700000000, 250000000);
  EXPECT_FALSE(IsOwn("/b.txt"));
  EXPECT_TRUE(Marked("/b.txt"));

  // A change before the engine is done: Done finds another file and keeps no record.
  OwnWrites::Get().ForgetChanged(kSess, ustring("/c.txt"));
  Download("/c.txt", "0123456789", 1700000000, false);
  Edit(Host("/c.txt"), "0123456789", 1700000001, 0);
  OwnWrites::Get().Done(kSess, ustring("/c.txt"), Status("/c.txt"));
  EXPECT_TRUE(Marked("/c.txt"));
  EXPECT_FALSE(IsOwn("/c.txt"));

  // The rename failed: nothing is the engine's.
  Download("/d.txt", "x", 1700000000, false);
  OwnWrites::Get().Abandon(kSess, ustring("/d.txt"));
  EXPECT_FALSE(IsOwn("/d.txt"));
  EXPECT_FALSE(Marked("/d.txt"));
}

// A folder's making is reported once: the record ends with that report. Another folder made
// at the path later is a change, even where it gets the same number.
TEST_F(OwnWritesTest, AFolderIsOwnOnceWhileItIsTheFolderMade) {
  OwnWrites::Get().Begin(kSess, ustring("/dir"), ItemStatus(), true);
  EXPECT_FALSE(IsOwn("/dir", true)) << "not made yet";
  OwnWrites::Get().Begin(kSess, ustring("/dir"), ItemStatus(), true);
  fs::create_directories(Host("/dir"));
  EXPECT_TRUE(IsOwn("/dir", true)) << "reported before the engine is done";
  OwnWrites::Get().Begin(kSess, ustring("/dir2"), ItemStatus(), true);
  fs::create_directories(Host("/dir2"));
  OwnWrites::Get().Done(kSess, ustring("/dir2"), Status("/dir2"));
  dir.write("sync/dir2/inside.txt", "the folder's times change, it stays the same folder");
  EXPECT_FALSE(IsOwn("/dir2")) << "a file at the path is no folder made";
  OwnWrites::Get().Begin(kSess, ustring("/dir3"), ItemStatus(), true);
  fs::create_directories(Host("/dir3"));
  OwnWrites::Get().Done(kSess, ustring("/dir3"), Status("/dir3"));
  dir.write("sync/dir3/inside.txt", "x");
  EXPECT_TRUE(IsOwn("/dir3", true));
  fs::remove_all(Host("/dir3"));
  fs::create_directories(Host("/dir3"));
  EXPECT_FALSE(IsOwn("/dir3", true)) << "made again";
  EXPECT_FALSE(Marked("/dir3"));
  EXPECT_FALSE(IsOwn("/dir", true));
}

TEST_F(OwnWritesTest, RecordsLastTheirTimeAndSessionsAreApart) {
  Download("/e.txt", "e", 1700000000);
  EXPECT_FALSE(OwnWrites::Get().IsOwn(kSess + 1, ustring("/e.txt"), Win("/e.txt"), false));
  g_now_ms += OwnWrites::kHoldMs - 1;
  EXPECT_TRUE(IsOwn("/e.txt"));
  g_now_ms += 1;
  EXPECT_FALSE(IsOwn("/e.txt"));
  EXPECT_FALSE(Marked("/e.txt")) << "an old record says nothing";

  // Beyond the bound the oldest go first.
  const uint64_t before = OwnWrites::Get().Dropped();
  ItemStatus any;
  any.exists = true;
  for (size_t i = 0; i <= OwnWrites::kMaxRecords; ++i)
    OwnWrites::Get().Begin(kSess, ustring(("/n" + std::to_string(i)).c_str()), any, false);
  Download("/last.txt", "l", 1700000000);
  EXPECT_TRUE(IsOwn("/last.txt"));
  EXPECT_EQ(before + 1, OwnWrites::Get().Dropped());
}

}  // namespace
