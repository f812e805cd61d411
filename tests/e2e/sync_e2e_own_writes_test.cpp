// What dravik.exe writes into the sync folder itself is not a change to sync back: a first
// sync hands each file to a worker once (the download), not again as a local event the echo
// check then drops. A user's edit right after a download is still uploaded, in the unlucky
// timing: the same size and the same whole-second write time as the downloaded version.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "e2e_fixture.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

class OwnWritesE2ETest : public SyncE2ETest {
 protected:
  // How often each path was handed to a worker, and of which side ("server" or "local").
  std::map<std::string, std::map<std::string, int>> HandedToWorkers() {
    std::map<std::string, std::map<std::string, int>> out;
    // The log's older parts are daemon.log_0 (the newest) to daemon.log_49.
    std::string log;
    for (int i = 49; i >= 0; --i) {
      const std::string part = "daemon.log_" + std::to_string(i);
      if (dir.exists(part)) log += dir.read(part);
    }
    if (dir.exists("daemon.log")) log += dir.read("daemon.log");
    const std::string mark = "Pull next event: 'Event<";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
      const size_t p = line.find("] "), f = line.find(" (", p == std::string::npos ? 0 : p);
      if (p == std::string::npos || f == std::string::npos) continue;
      const std::string path = line.substr(p + 2, f - p - 2);
      const std::string side = line.compare(f + 2, 6, "server") == 0 ? "server" : "local";
      ++out[path][side];
    }
    return out;
  }

  // Whatever the detector had to report before this is handled once a file written now has
  // reached the share: its records are read in order.
  void DetectorCaughtUp() {
    PutWhole(local, "/zz-caught-up.txt", "last");
    ASSERT_TRUE(Eventually([&] { return Read(share).count("/zz-caught-up.txt") != 0; }, 120)) << Failures();
    ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
  }

  static void SetWriteTime(const std::string& path, const struct timespec& t) {
    struct timespec both[2] = {t, t};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), both, 0));
  }

  // Writes `content` over the file in place (the same file), then sets its write time.
  static void EditInPlace(const std::string& path, const std::string& content, const struct timespec& t) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    ASSERT_EQ(0, close(fd));
    SetWriteTime(path, t);
  }
};

TEST_F(OwnWritesE2ETest, AFirstSyncOf1000FilesHandsEachFileToAWorkerOnce) {
  std::set<std::string> files;
  for (int i = 0; i < 1000; ++i) {
    char rel[64];
    snprintf(rel, sizeof rel, "/d%02d/f%04d.txt", i % 20, i);
    Write(share + rel, BigContent(4096, static_cast<uint32_t>(i)));
    files.insert(rel);
  }
  StartView();
  StartDaemon();
  Link();
  ASSERT_TRUE(SidesEqual(600)) << Failures();
  DetectorCaughtUp();
  const auto handed = HandedToWorkers();
  int twice = 0, local_echoes = 0;
  std::string first;
  for (const std::string& f : files) {
    auto it = handed.find(f);
    const int server = it == handed.end() ? 0 : (it->second.count("server") ? it->second.at("server") : 0);
    const int local_side = it == handed.end() ? 0 : (it->second.count("local") ? it->second.at("local") : 0);
    if (server + local_side != 1) {
      ++twice;
      if (first.empty()) first = f + ": server " + std::to_string(server) + ", local " + std::to_string(local_side);
    }
    local_echoes += local_side;
  }
  EXPECT_EQ(0, twice) << "first: " << first;
  EXPECT_EQ(0, local_echoes);
  // Each folder too: made by its download, never expanded as a new local folder.
  for (int d = 0; d < 20; ++d) {
    char rel[16];
    snprintf(rel, sizeof rel, "/d%02d", d);
    auto it = handed.find(rel);
    EXPECT_TRUE(it == handed.end() || it->second.count("local") == 0) << rel;
  }
}

// The NAS's file has a write time of a whole second; the user's edit, right after the
// download is committed, has the same size and a write time within that second, or exactly
// that time (an editor that puts the time back).
TEST_F(OwnWritesE2ETest, AnEditRightAfterTheDownloadIsUploadedAtTheSameSizeAndSecond) {
  struct Case {
    const char* name;
    long nsec;
  } cases[] = {{"within the same second", 500000000}, {"the time put back", 0}};
  StartView();
  StartDaemon();
  Link();
  ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/fresh" + std::to_string(++n) + ".txt";
    const int64_t second = 1700000000 + n;
    ASSERT_NE(0u, sim.CreateFile(kView, rel, "0123456789", second)) << sim.error();
    ASSERT_TRUE(Eventually([&] { return Read(local)[rel] == "F:0123456789"; })) << Failures();
    ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
    struct stat st;
    ASSERT_EQ(0, stat((local + rel).c_str(), &st));
    ASSERT_EQ(second, st.st_mtim.tv_sec);
    EditInPlace(local + rel, "abcdefghij", timespec{static_cast<time_t>(second), c.nsec});
    EXPECT_TRUE(Eventually([&] { return Read(share)[rel] == "F:abcdefghij"; })) << Failures();
    EXPECT_TRUE(SidesEqual()) << Failures();
  }
}

}  // namespace
