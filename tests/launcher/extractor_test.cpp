// The package extractor on archives made apart from libarchive: progress per entry, files
// replaced, hostile entries refused before anything is written outside, unreadable and empty
// archives, missing arguments, and the formats besides tar.gz.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <utility>

#include "extractor.h"
#include "launcher_fixture.h"
#include "notify-adapter.h"
#include "ui-string-table.h"

namespace {

using namespace launchertest;

class ExtractorTest : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    initUiStringTable();
    outside_ = dir_ / "out";
    dest_host_ = outside_ + "/inner/app";
    fs::create_directories(dest_host_);
    dest_ = ustring(w32::HostToWindowsUtf8(dest_host_));
    archive_ = dir_ / "a.tgz";
    QObject::connect(&Notify_Adapter::instance(), &Notify_Adapter::sigUpdateProgress, &receiver_,
                     [this](int total, int current) { progress_.emplace_back(total, current); });
    QObject::connect(&Notify_Adapter::instance(), &Notify_Adapter::sigUpdateDialogText, &receiver_,
                     [this](const QString& text) { texts_ << text; });
  }

  int Extract(const std::string& archive) {
    Extractor e(dest_, ustring(w32::HostToWindowsUtf8(archive)));
    return e.Extract();
  }

  std::string outside_, dest_host_, archive_;
  ustring dest_;
  QObject receiver_;
  std::vector<std::pair<int, int>> progress_;
  QStringList texts_;
};

TEST_F(ExtractorTest, TwoHundredEntriesGiveTwoHundredProgressSignals) {
  MakeArchive("many", archive_, {"200"});
  ASSERT_EQ(0, Extract(archive_));
  ASSERT_EQ(200u, progress_.size());
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(200, progress_[i].first);
    EXPECT_EQ(i + 1, progress_[i].second);
  }
  EXPECT_EQ(QStringList{uiString(278)}, texts_);
  EXPECT_EQ("entry 199\n", ReadHostFile(dest_host_ + "/d019/f199"));
  EXPECT_TRUE(fs::is_directory(dest_host_ + "/d000"));
  EXPECT_NE(std::string::npos, Log().find("decompress from '"));
}

TEST_F(ExtractorTest, ExistingFileIsReplacedAndPermissionsAreNotRestoredBeyondTheUsual) {
  const std::string stage = dir_ / "stage";
  fs::create_directories(stage + "/bin");
  WriteHostFile(stage + "/bin/tool.exe", "new");
  WriteHostFile(stage + "/INFO", "[Version]\nbuild_version=2\n");
  MakeArchive("tree", archive_, {"tar.gz", stage});
  fs::create_directories(dest_host_ + "/bin");
  WriteHostFile(dest_host_ + "/bin/tool.exe", "old and longer");
  WriteHostFile(dest_host_ + "/INFO", "[Version]\nbuild_version=1\n");
  ASSERT_EQ(0, Extract(archive_));
  EXPECT_EQ("new", ReadHostFile(dest_host_ + "/bin/tool.exe"));
  EXPECT_EQ("[Version]\nbuild_version=2\n", ReadHostFile(dest_host_ + "/INFO"));
  EXPECT_EQ(3u, progress_.size()) << "bin/, bin/tool.exe and INFO";
}

// The launcher sets the locale from the environment first; names beyond ASCII need a UTF-8
// one, as libarchive converts a stored name to the locale's text.
TEST_F(ExtractorTest, NonAsciiNamesArriveAsTheyAreStored) {
  ASSERT_NE(nullptr, setlocale(LC_ALL, "C.UTF-8"));
  const std::string stage = dir_ / "stage";
  fs::create_directories(stage + "/d\xC3\xA9j\xC3\xA0");
  WriteHostFile(stage + "/d\xC3\xA9j\xC3\xA0/\xE6\x96\x87.txt", "x");
  MakeArchive("tree", archive_, {"tar.gz", stage});
  ASSERT_EQ(0, Extract(archive_)) << Log();
  EXPECT_EQ("x", ReadHostFile(dest_host_ + "/d\xC3\xA9j\xC3\xA0/\xE6\x96\x87.txt"));
}

// Each hostile entry follows a harmless one, is refused with -1, and nothing lands in the
// test's own folder beside the destination.
TEST_F(ExtractorTest, HostileEntriesAreRefused) {
  struct Case {
    const char* kind;
    std::string arg;
    const char* refused;  // the entry named in the log
  };
  const std::vector<Case> cases = {
      {"dotdot", "", "../x"},
      {"nested", "", "a/../../x"},
      {"abs", outside_ + "/x", nullptr},
      {"drive", "", "C:/x"},
      {"symlink", outside_, "l"},
      {"symlink", "../..", "l"},
      {"hardlink", "", "h"},
      {"fifo", "", "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.arg);
    fs::remove_all(outside_);
    fs::create_directories(dest_host_);
    progress_.clear();
    const std::string before = Log();
    MakeArchive("hostile", archive_, {c.kind, c.arg});
    EXPECT_EQ(-1, Extract(archive_));
    std::vector<std::string> outside = TreeOf(outside_);
    EXPECT_EQ((std::vector<std::string>{"inner", "inner/app", "inner/app/ok"}), outside);
    EXPECT_EQ(1u, progress_.size()) << "only the harmless entry before it";
    const std::string added = Log().substr(before.size());
    const std::string name = c.refused ? c.refused : c.arg;
    EXPECT_NE(std::string::npos, added.find("[ERROR] extractor(")) << added;
    EXPECT_NE(std::string::npos, added.find("archive entry '")) << added;
    EXPECT_NE(std::string::npos, added.find(name + "' refused\n")) << added;
  }
}

TEST_F(ExtractorTest, UnreadableOrEmptyArchivesFailBeforeWriting) {
  struct Case {
    const char* name;
    std::string content;  // nullopt-like: "<missing>" for no file
    int count;
  };
  std::string garbage;
  for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 7919 + 13) % 251);
  const std::vector<Case> cases = {
      {"missing", "<missing>", -1},
      {"garbage", garbage, -1},
      {"zero bytes", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "input";
    fs::remove(path);
    if (c.content != "<missing>") WriteHostFile(path, c.content);
    const std::string before = Log();
    EXPECT_EQ(-1, Extract(path));
    Extractor e(dest_, ustring(w32::HostToWindowsUtf8(path)));
    EXPECT_EQ(c.count, e.CountEntries());
    EXPECT_NE(std::string::npos,
              Log().substr(before.size()).find("Failed to calculate total file numbers, ret: " + std::to_string(c.count) + "\n"));
  }
  MakeArchive("empty", archive_);
  const std::string before = Log();
  EXPECT_EQ(-1, Extract(archive_));
  EXPECT_NE(std::string::npos, Log().substr(before.size()).find("Failed to calculate total file numbers, ret: 0\n"));
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(fs::is_empty(dest_host_));
}

TEST_F(ExtractorTest, EmptyArgumentsFailEveryOperation) {
  MakeArchive("many", archive_, {"3"});
  const ustring package(w32::HostToWindowsUtf8(archive_));
  for (auto [dest, pkg] : {std::pair<ustring, ustring>{"", package}, {dest_, ""}, {"", ""}}) {
    Extractor e(dest, pkg);
    const std::string before = Log();
    EXPECT_EQ(-1, e.Extract());
    EXPECT_EQ(-1, e.CountEntries());
    EXPECT_EQ(-1, e.ListEntries());
    const std::string added = Log().substr(before.size());
    EXPECT_NE(std::string::npos, added.find("Invalid Argument\n"));
    EXPECT_NE(std::string::npos, added.find("Invalid argument\n"));
  }
  Extractor e(dest_, package);
  EXPECT_EQ(-1, e.CopyData(nullptr, nullptr));
  EXPECT_EQ(3, e.CountEntries());
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, e.ListEntries());
  EXPECT_EQ("d000/\nd000/f001\nd000/f002\n", testing::internal::GetCapturedStdout());
}

TEST_F(ExtractorTest, ZipAndTarXzExtractAsTarGzDoes) {
  const std::string stage = dir_ / "stage";
  fs::create_directories(stage + "/bin/plugins");
  WriteHostFile(stage + "/bin/pellora.exe", std::string(100000, 'p'));
  WriteHostFile(stage + "/bin/plugins/p.so", "plugin");
  WriteHostFile(stage + "/INFO", "[Version]\n");
  std::vector<std::string> reference;
  for (const char* format : {"tar.gz", "zip", "tar.xz"}) {
    SCOPED_TRACE(format);
    fs::remove_all(dest_host_);
    fs::create_directories(dest_host_);
    progress_.clear();
    MakeArchive("tree", archive_, {format, stage});
    ASSERT_EQ(0, Extract(archive_));
    std::vector<std::string> tree = TreeOf(dest_host_);
    if (reference.empty()) reference = tree;
    EXPECT_EQ(reference, tree);
    EXPECT_EQ(std::string(100000, 'p'), ReadHostFile(dest_host_ + "/bin/pellora.exe"));
    EXPECT_EQ(5u, progress_.size());
  }
}

// A symbolic link that stays inside the destination is kept, and nothing is written through
// it.
TEST_F(ExtractorTest, LinkInsideIsKeptButNotWrittenThrough) {
  const std::string stage = dir_ / "stage";
  fs::create_directories(stage + "/lib");
  WriteHostFile(stage + "/lib/libx.so.1", "x");
  fs::create_symlink("libx.so.1", stage + "/lib/libx.so");
  MakeArchive("tree", archive_, {"tar.gz", stage});
  ASSERT_EQ(0, Extract(archive_));
  EXPECT_TRUE(fs::is_symlink(dest_host_ + "/lib/libx.so"));
  EXPECT_EQ("libx.so.1", fs::read_symlink(dest_host_ + "/lib/libx.so").string());

  // A link to a folder inside, then an entry below the link: the writer removes the link
  // (an existing item is unlinked before it is replaced) and makes a folder in its place.
  fs::create_directories(dest_host_ + "/sub");
  MakeArchive("hostile", archive_, {"symlink", "sub"});
  EXPECT_EQ(0, Extract(archive_));
  EXPECT_FALSE(fs::exists(dest_host_ + "/sub/f"));
  EXPECT_FALSE(fs::is_symlink(dest_host_ + "/l"));
  EXPECT_EQ("data\n", ReadHostFile(dest_host_ + "/l/f"));
}

// The destination's host folder may lie below a link (a mapped drive, /tmp): the writer's
// link check applies below the destination only.
TEST_F(ExtractorTest, DestinationBelowALinkExtracts) {
  fs::create_symlink(outside_, dir_ / "via");
  dest_ = ustring(w32::HostToWindowsUtf8(dir_ / "via/inner/app"));
  MakeArchive("many", archive_, {"5"});
  ASSERT_EQ(0, Extract(archive_)) << Log();
  EXPECT_TRUE(fs::exists(dest_host_ + "/d000/f004"));
}

// A package on a drive letter that maps to nothing fails like a missing file (libarchive
// would read standard input for an empty name).
TEST_F(ExtractorTest, PackageOnAnUnmappedDriveFails) {
  unsetenv("WIN32_DRIVE_Q");
  Extractor e(dest_, "Q:\\package\\tessary.qab");
  EXPECT_EQ(-1, e.CountEntries());
  EXPECT_EQ(-1, e.Extract());
  EXPECT_EQ(-1, e.ListEntries());
  EXPECT_NE(std::string::npos, Log().find("Failed to calculate total file numbers, ret: -1\n"));
}

}  // namespace
