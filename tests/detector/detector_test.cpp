// The change detector on real folders of a temporary drive T:, with sessions registered in the
// real registry (each with its event database), the real event manager, and its own drive C:
// (so the local application-data folder is the test's own).
//
// A step is over when the detector has translated a marker file made after it: changes of one
// folder are read in the order they were made, and the detector's lock is held while a pass
// translates and pushes, so a call that takes it (RemoveWatch of a session nobody watches)
// returns only after that pass.
#include "detector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../builders/engine_fixture.h"
#include "logger.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

const uint32_t D = Event::F_DIR;
const uint32_t kExpand = Event::F_DIR | Event::F_EXPAND;
const uint32_t kRescan = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
const uint64_t kNobody = 987654321;

struct Want {
  Event::Type type;
  const char* path;
  uint32_t mode;
};

std::string Text(const Want& w, uint64_t sess) {
  Event e;
  e.m_type = w.type;
  e.m_path = w.path;
  e.m_mode = w.mode;
  e.m_sess_id = sess;
  return U(e.toString());
}

bool Timed(const std::function<bool()>& done, int seconds = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

void MakeEmptyFile(const std::string& host) {
  int fd = ::open(host.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << host;
  ::close(fd);
}

// One write, so one change record.
void AppendTo(const std::string& host, const std::string& data) {
  int fd = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << host;
  ASSERT_EQ(static_cast<ssize_t>(data.size()), ::write(fd, data.data(), data.size()));
  ::close(fd);
}

// `text` ends a line of the log.
bool HasLine(const std::string& log, const std::string& text) {
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    char next = at + text.size() < log.size() ? log[at + text.size()] : '\0';
    if (next == '\n' || next == '\r') return true;
  }
  return false;
}

DWORD Attributes(const std::string& win) { return GetFileAttributesW(ustring(win.c_str()).c_str()); }

class DetectorTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    dir.write("levels.conf", "detector_debug=7\nevent_mgr_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win("d.log").c_str()),
                                    ustring(dir.win("levels.conf").c_str()), 50));
    det.reset(new Detector(nullptr));
  }
  void TearDown() override {
    if (det) {
      det->Stop();
      det->Join();
      det.reset();
    }
    Logger::Destroy();
    EngineTest::TearDown();
  }

  void Watch(uint64_t sess, const std::string& name) {
    ASSERT_EQ(0, det->AddWatch(ustring(dir.win(name).c_str()), sess));
  }
  void Start() { ASSERT_EQ(0, det->Run()); }

  std::string Log() const { return dir.read("d.log"); }

  // Waits until a record naming `name` with `action` has been translated and its pass is over.
  bool Translated(const std::string& action, const std::string& name) {
    const std::string needle = ", " + action + ", " + name;
    size_t size = 0;
    bool found = Timed([&] {
      struct stat st;
      if (stat(dir.file("d.log").c_str(), &st) != 0 || static_cast<size_t>(st.st_size) == size) return false;
      size = static_cast<size_t>(st.st_size);
      return HasLine(Log(), needle);
    });
    det->RemoveWatch(kNobody);  // the barrier: the pass that logged it has ended
    return found;
  }

  // Makes a marker file in the folder `name` and waits until the detector has translated
  // it; everything done in that folder before has been handled then.
  void Settle(const std::string& name = "s1") {
    char mark[32];
    snprintf(mark, sizeof mark, "~mark-%04d", ++marks);
    MakeEmptyFile(dir.file(name + "/" + mark));
    ASSERT_TRUE(Translated("FILE_ACTION_ADDED", mark)) << "marker " << mark << " never came\n" << Log();
  }

  // The local events pushed since the last call, as the manager logged them (markers left
  // out); the pool is drained too.
  std::vector<std::string> Pushes() {
    std::string log = Log();
    std::vector<std::string> out;
    const std::string key = "EventManager::PushLocalEvent = [";
    if (seen > log.size()) seen = 0;  // the log was rotated
    for (size_t at = log.find(key, seen); at != std::string::npos; at = log.find(key, at + 1)) {
      size_t end = log.find("].", at);
      std::string text = log.substr(at + key.size(), end - at - key.size());
      if (text.find("/~mark-") == std::string::npos) out.push_back(text);
    }
    seen = log.size();
    drained = Drain();
    drained.erase(std::remove_if(drained.begin(), drained.end(),
                                 [](const Event& e) { return U(e.m_path).find("/~mark-") == 0; }),
                  drained.end());
    return out;
  }

  // Settles folder `name`, then checks the pushes since the last call.
  void Expect(const std::vector<Want>& want, uint64_t sess = 1, const std::string& name = "s1") {
    Settle(name);
    std::vector<std::string> expected;
    for (const Want& w : want) expected.push_back(Text(w, sess));
    EXPECT_EQ(expected, Pushes());
  }

  // Pauses the task and waits until a pass of its loop has seen the pause.
  void PauseAndWait() {
    uint64_t passes = det->PausedPasses();
    det->Pause();
    ASSERT_TRUE(Timed([&] { return det->PausedPasses() > passes; }));
  }

  std::unique_ptr<Detector> det;
  std::vector<Event> drained;  // what the last Pushes took from the pool
  size_t seen = 0;
  int marks = 0;
  fake_ui::TempDir cdrive{'C'};  // before the detector: its private folders lie here
};

// --- translation ---------------------------------------------------------------------------

TEST_F(DetectorTest, EachKindOfChangeBecomesItsEvents) {
  fs::create_directories(dir.file("outside"));
  Touch("s1/a.txt");
  Touch("s1/c.txt");
  fs::create_directories(dir.file("s1/d/inner"));
  Touch("s1/d/inner/x.txt");
  Touch("s1/known.txt");
  fs::create_directories(dir.file("s1/kdir"));
  Touch("s1/gone.txt");
  Touch("s1/leaving.txt");
  Touch("s1/unknown-leaving.txt");
  SyncedRow("/known.txt", 5);
  SyncedRow("/kdir", 5, 1);
  SyncedRow("/leaving.txt", 5);
  Watch(1, "s1");
  Start();
  Expect({});

  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<Want> want;
  } cases[] = {
      {"a renamed file: its removal, then the creation of the new name",
       [&] { fs::rename(dir.file("s1/a.txt"), dir.file("s1/b.txt")); },
       {{Event::EV_REMOVE, "/a.txt", 0}, {Event::EV_CREATE, "/b.txt", 0}}},
      {"a renamed folder: the same pair as folders, then the new folder's expansion",
       [&] { fs::rename(dir.file("s1/d"), dir.file("s1/e")); },
       {{Event::EV_REMOVE, "/d", D}, {Event::EV_CREATE, "/e", D}, {Event::EV_CREATE, "/e", kExpand}}},
      {"a case-only rename",
       [&] { fs::rename(dir.file("s1/c.txt"), dir.file("s1/C.txt")); },
       {{Event::EV_REMOVE, "/c.txt", 0}, {Event::EV_CREATE, "/C.txt", 0}}},
      {"a new folder: its creation and expansion",
       [&] { fs::create_directory(dir.file("s1/newdir")); },
       {{Event::EV_CREATE, "/newdir", D}, {Event::EV_CREATE, "/newdir", kExpand}}},
      {"a new file, empty",
       [&] { MakeEmptyFile(dir.file("s1/e/inner/new.txt")); },
       {{Event::EV_CREATE, "/e/inner/new.txt", 0}}},
      {"a folder's time change: nothing",
       [&] { fs::last_write_time(dir.file("s1/e"), fs::file_time_type::clock::now() - std::chrono::hours(5)); },
       {}},
      {"a modified file",
       [&] { AppendTo(dir.file("s1/b.txt"), "more"); },
       {{Event::EV_MODIFY, "/b.txt", 0}}},
      {"a deleted file that the database knows",
       [&] { fs::remove(dir.file("s1/known.txt")); },
       {{Event::EV_REMOVE, "/known.txt", 0}}},
      {"a deleted folder that the database knows",
       [&] { fs::remove(dir.file("s1/kdir")); },
       {{Event::EV_REMOVE, "/kdir", D}}},
      {"a deleted item that the database does not know: nothing",
       [&] { fs::remove(dir.file("s1/gone.txt")); },
       {}},
      {"a known file moved out of the folder",
       [&] { fs::rename(dir.file("s1/leaving.txt"), dir.file("outside/leaving.txt")); },
       {{Event::EV_REMOVE, "/leaving.txt", 0}}},
      {"an unknown file moved out: nothing",
       [&] { fs::rename(dir.file("s1/unknown-leaving.txt"), dir.file("outside/unknown-leaving.txt")); },
       {}},
      {"a folder with content moved in: its creation and expansion",
       [&] {
         fs::create_directories(dir.file("outside/in/deep"));
         Touch("outside/in/deep/f.txt");
         fs::rename(dir.file("outside/in"), dir.file("s1/in"));
       },
       {{Event::EV_CREATE, "/in", D}, {Event::EV_CREATE, "/in", kExpand}}},
      {"a change inside the working directory: nothing",
       [&] { Touch("s1/.KestrovaWorkingDirectory/#KvelRecycle/r.bin"); },
       {}},
      {"a download placed from the working directory: the creation of its new name",
       [&] {
         Touch("s1/.KestrovaWorkingDirectory/dl.tmp", "downloaded");
         fs::rename(dir.file("s1/.KestrovaWorkingDirectory/dl.tmp"), dir.file("s1/dl.txt"));
       },
       {{Event::EV_CREATE, "/dl.txt", 0}}},
      {"a link (a reparse point): nothing",
       [&] { fs::create_symlink(dir.file("outside"), dir.file("s1/link")); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    Expect(c.want);
  }
  std::string log = Log();
  EXPECT_NE(log.find("can't find file type of deleted item /gone.txt"), std::string::npos);
  EXPECT_NE(log.find("can't find file type of deleted item /unknown-leaving.txt"), std::string::npos);
  EXPECT_NE(log.find("file type of deleted item /kdir is 1"), std::string::npos);
  EXPECT_NE(log.find("hide rename event (/a.txt)"), std::string::npos);
  EXPECT_NE(log.find("ignoring changes to /.KestrovaWorkingDirectory/#KvelRecycle/r.bin"), std::string::npos);
}

TEST_F(DetectorTest, AFolderMadeWithContentInOneGoIsCreatedThenExpanded) {
  Watch(1, "s1");
  Start();
  Expect({});
  fs::create_directories(dir.file("s1/tree/a/b"));
  Touch("s1/tree/a/b/f.txt");
  Settle();
  std::vector<std::string> pushes = Pushes();
  // The top folder and its expansion first; what the system also reports of the content
  // (it may come before the watch below is set, or after) lies below it.
  ASSERT_GE(pushes.size(), 2u);
  EXPECT_EQ(Text({Event::EV_CREATE, "/tree", D}, 1), pushes[0]);
  EXPECT_EQ(Text({Event::EV_CREATE, "/tree", kExpand}, 1), pushes[1]);
  for (size_t i = 2; i < pushes.size(); ++i) EXPECT_NE(std::string::npos, pushes[i].find("] /tree/")) << pushes[i];
}

TEST_F(DetectorTest, AModifiedFileCarriesOnlyItsTypePathAndSession) {
  Touch("s1/m.txt");
  Watch(1, "s1");
  Start();
  Expect({});
  AppendTo(dir.file("s1/m.txt"), "changed");
  Expect({{Event::EV_MODIFY, "/m.txt", 0}});
  ASSERT_EQ(1u, drained.size());
  const Event& e = drained[0];
  EXPECT_EQ(Event::EV_MODIFY, e.m_type);
  EXPECT_EQ("/m.txt", U(e.m_path));
  EXPECT_EQ(1u, e.m_sess_id);
  EXPECT_EQ(0u, e.m_mode);
  EXPECT_TRUE(e.m_opt.empty());
  EXPECT_EQ(0u, e.m_sync_id);
  EXPECT_EQ(0u, e.m_max_id);
  EXPECT_EQ(0u, e.m_data_size);
  EXPECT_EQ(0u, e.m_time);
  EXPECT_TRUE(e.m_data_hash.empty());
  EXPECT_EQ(0u, e.m_exec_bit);
}

TEST_F(DetectorTest, ItemsWithSystemTemporaryOrOfflineAttributesGiveNothing) {
  Watch(1, "s1");
  Start();
  Expect({});
  fs::create_directories(dir.file("outside"));
  const struct {
    const char* name;
    DWORD attribute;
  } cases[] = {{"system.txt", FILE_ATTRIBUTE_SYSTEM},
               {"temporary.txt", FILE_ATTRIBUTE_TEMPORARY},
               {"offline.txt", FILE_ATTRIBUTE_OFFLINE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The attribute is set before the item comes in, so the detector finds it there.
    Touch(std::string("outside/") + c.name);
    ASSERT_TRUE(SetFileAttributesW(ustring(dir.win(std::string("outside\\") + c.name).c_str()).c_str(), c.attribute));
    fs::rename(dir.file(std::string("outside/") + c.name), dir.file(std::string("s1/") + c.name));
    Expect({});
    AppendTo(dir.file(std::string("s1/") + c.name), "written");
    Expect({});
  }
  // A plain one, as a check that the moves are seen at all.
  Touch("outside/plain.txt");
  fs::rename(dir.file("outside/plain.txt"), dir.file("s1/plain.txt"));
  Expect({{Event::EV_CREATE, "/plain.txt", 0}});
}

TEST_F(DetectorTest, TheWorkingDirectoryIsMadeHiddenAndRecreatedWhenItGoes) {
  Watch(1, "s1");
  const std::string wd = "s1\\.KestrovaWorkingDirectory";
  const std::string rb = wd + "\\#KvelRecycle";
  auto hidden_pair = [&] {
    DWORD a = Attributes(dir.win(wd)), b = Attributes(dir.win(rb));
    return a != INVALID_FILE_ATTRIBUTES && b != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_HIDDEN) &&
           (b & FILE_ATTRIBUTE_HIDDEN) && (a & FILE_ATTRIBUTE_DIRECTORY) && (b & FILE_ATTRIBUTE_DIRECTORY);
  };
  EXPECT_TRUE(hidden_pair());  // made by AddWatch
  Start();
  Expect({});

  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<Want> want;
  } cases[] = {
      {"the recycle folder deleted", [&] { fs::remove_all(dir.file("s1/.KestrovaWorkingDirectory/#KvelRecycle")); }, {}},
      {"the working directory deleted", [&] { fs::remove_all(dir.file("s1/.KestrovaWorkingDirectory")); }, {}},
      {"the working directory renamed into the tree: a folder like any other, and a new working directory",
       [&] { fs::rename(dir.file("s1/.KestrovaWorkingDirectory"), dir.file("s1/was-working")); },
       {{Event::EV_CREATE, "/was-working", D}, {Event::EV_CREATE, "/was-working", kExpand}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Paused, so that the folders are not made again while they are being removed.
    PauseAndWait();
    c.change();
    det->Resume();
    Expect(c.want);
    EXPECT_TRUE(Timed(hidden_pair));
  }
  EXPECT_NE(Log().find("recreating working directory (2)"), std::string::npos);
  EXPECT_NE(Log().find("recreating working directory (4)"), std::string::npos);
}

TEST_F(DetectorTest, TheWorkingDirectoryInAnyLetterCaseGivesNothing) {
  Watch(1, "s1");
  Start();
  Expect({});
  // Renamed to another case: the old name goes (the new one is found as the same folder, so
  // nothing is made), the new name is the working directory still.
  fs::rename(dir.file("s1/.KestrovaWorkingDirectory"), dir.file("s1/.KESTROVAworkingdirectory"));
  Expect({});
  Touch("s1/.KESTROVAworkingdirectory/part.bin", "data");
  Expect({});
  fs::create_directories(dir.file("s1/.kestrovaworkingdirectoryX"));  // a mere prefix is not it
  Expect({{Event::EV_CREATE, "/.kestrovaworkingdirectoryX", D},
          {Event::EV_CREATE, "/.kestrovaworkingdirectoryX", kExpand}});
  EXPECT_NE(Log().find("ignoring changes to /.KESTROVAworkingdirectory/part.bin"), std::string::npos);
}

// --- lost changes, pauses ----------------------------------------------------------------

TEST_F(DetectorTest, ChangesMadeWhilePausedArriveAfterTheResume) {
  Watch(1, "s1");
  Start();
  Expect({});
  PauseAndWait();
  MakeEmptyFile(dir.file("s1/p1.txt"));
  fs::create_directory(dir.file("s1/pdir"));
  // A pass of the paused task after the changes: it produced nothing.
  PauseAndWait();
  EXPECT_TRUE(Drain().empty());
  det->Resume();
  Expect({{Event::EV_CREATE, "/p1.txt", 0}, {Event::EV_CREATE, "/pdir", D}, {Event::EV_CREATE, "/pdir", kExpand}});
}

TEST_F(DetectorTest, LostChangesQueueExactlyOneRescanWithoutMerge) {
  Watch(1, "s1");
  Start();
  Expect({});
  PauseAndWait();
  // Far more records than 16384 bytes hold.
  for (int i = 0; i < 600; ++i) MakeEmptyFile(dir.file("s1/file-with-a-longer-name-" + std::to_string(i)));
  det->Resume();
  // The marker must come after the read that follows the lost ones: until then the system
  // keeps no records.
  ASSERT_TRUE(Timed([&] { return Log().find("Event queue overflow, rescan watch") != std::string::npos; }));
  det->RemoveWatch(kNobody);
  Settle();
  Pushes();
  int rescans = 0;
  for (const Event& e : drained) {
    if (!e.isRescan()) continue;
    ++rescans;
    EXPECT_EQ("/", U(e.m_path));
    EXPECT_EQ(kRescan, e.m_mode);  // merge off
    EXPECT_EQ(Event::EV_CREATE, e.m_type);
  }
  EXPECT_EQ(1, rescans);
  std::string log = Log();
  size_t first = log.find("Event queue overflow, rescan watch");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(std::string::npos, log.find("Event queue overflow, rescan watch", first + 1));
  // Records start afresh afterwards.
  MakeEmptyFile(dir.file("s1/after.txt"));
  Expect({{Event::EV_CREATE, "/after.txt", 0}});
}

// --- sessions ------------------------------------------------------------------------------

TEST_F(DetectorTest, TwoSessionsEachGetTheirOwnEvents) {
  MakeSession(2, "s2");
  Watch(1, "s1");
  Watch(2, "s2");
  Start();
  Expect({});
  Expect({}, 2, "s2");
  MakeEmptyFile(dir.file("s1/one.txt"));
  MakeEmptyFile(dir.file("s2/two.txt"));
  fs::create_directory(dir.file("s2/twodir"));
  Settle("s1");
  Settle("s2");
  std::vector<std::string> pushes = Pushes();
  std::set<std::string> got(pushes.begin(), pushes.end());
  std::set<std::string> want = {Text({Event::EV_CREATE, "/one.txt", 0}, 1), Text({Event::EV_CREATE, "/two.txt", 0}, 2),
                                Text({Event::EV_CREATE, "/twodir", D}, 2),
                                Text({Event::EV_CREATE, "/twodir", kExpand}, 2)};
  EXPECT_EQ(want, got);
  std::set<std::pair<uint64_t, std::string>> sessions;
  for (const Event& e : drained) sessions.insert({e.m_sess_id, U(e.m_path)});
  EXPECT_EQ((std::set<std::pair<uint64_t, std::string>>{{1, "/one.txt"}, {2, "/two.txt"}, {2, "/twodir"}}), sessions);

  // Session 1 goes: session 2 goes on.
  det->RemoveWatch(1);
  MakeEmptyFile(dir.file("s2/more.txt"));
  Expect({{Event::EV_CREATE, "/more.txt", 0}}, 2, "s2");
}

TEST_F(DetectorTest, ARemovedAndAddedAgainSessionSeesOnlyLaterChangesOnce) {
  Watch(1, "s1");
  Start();
  Expect({});
  det->RemoveWatch(1);
  MakeEmptyFile(dir.file("s1/while-away.txt"));
  Watch(1, "s1");
  Watch(1, "s1");  // watched already: the old watch is released, not doubled
  MakeEmptyFile(dir.file("s1/back.txt"));
  Expect({{Event::EV_CREATE, "/back.txt", 0}});
}

TEST_F(DetectorTest, ASessionWithoutRegistryEntryPushesNothingForRemovals) {
  fs::create_directories(dir.file("s9"));
  Touch("s9/x.txt");
  Watch(9, "s9");  // not registered
  Start();
  MakeEmptyFile(dir.file("s9/y.txt"));
  fs::remove(dir.file("s9/x.txt"));
  Settle("s9");
  EXPECT_TRUE(Pushes().empty());
  EXPECT_TRUE(HasLine(Log(), "can not find registry entry for session 9 "));
  EXPECT_NE(Log().find("Can not find registry by session 9."), std::string::npos);
}

TEST_F(DetectorTest, AFolderThatCannotBeOpenedIsNotWatched) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    int error;
  } cases[] = {
      {"missing", [] {}, ERROR_FILE_NOT_FOUND},
      {"refused", [&] {
         fs::create_directories(dir.file("refused"));
         w32::SetPathFailure(ustring(dir.win("refused").c_str()).c_str(), ERROR_ACCESS_DENIED);
       },
       ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(-1, det->AddWatch(ustring(dir.win(c.name).c_str()), 4));
    std::string line = "CreateFile(" + dir.win(c.name) + "): Error code: ";
    size_t at = Log().find(line);
    ASSERT_NE(at, std::string::npos) << Log();
    EXPECT_EQ(std::to_string(c.error), Log().substr(at + line.size(), std::to_string(c.error).size()));
  }
  // Nothing was kept of them: a watched folder beside still works.
  Watch(1, "s1");
  Start();
  MakeEmptyFile(dir.file("s1/ok.txt"));
  Expect({{Event::EV_CREATE, "/ok.txt", 0}});
}

TEST_F(DetectorTest, ADriveRootSyncFolderGivesItsNamesWhole) {
  fake_ui::TempDir edrive{'E'};
  Registry::Entry e = entry;
  e.sess_id = 3;
  e.view_id = 3;
  e.local_path = ustring("E:\\");
  Registry::GetInstance().Set(e);
  ASSERT_EQ(0, det->AddWatch(ustring("E:\\"), 3));
  EXPECT_TRUE(fs::is_directory(edrive.host() + "/.KestrovaWorkingDirectory/#KvelRecycle"));
  Start();
  MakeEmptyFile(edrive.host() + "/r.txt");
  fs::create_directories(edrive.host() + "/sub");
  MakeEmptyFile(edrive.host() + "/~mark");
  ASSERT_TRUE(Translated("FILE_ACTION_ADDED", "~mark"));
  std::vector<std::string> pushes = Pushes();
  EXPECT_EQ((std::vector<std::string>{Text({Event::EV_CREATE, "/r.txt", 0}, 3), Text({Event::EV_CREATE, "/sub", D}, 3),
                                      Text({Event::EV_CREATE, "/sub", kExpand}, 3),
                                      Text({Event::EV_CREATE, "/~mark", 0}, 3)}),
            pushes);
  det->RemoveWatch(3);
}

TEST_F(DetectorTest, FoldersUnderTheProductAndTempFoldersGiveNothing) {
  WCHAR buf[MAX_PATH] = {0};
  ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf));
  const std::string local = U(ustring(reinterpret_cast<const uchar16_t*>(buf)));
  const std::string local_host = w32::ToHostPath(buf);
  ASSERT_FALSE(local_host.empty());
  const struct {
    const char* sub;
    bool ignored;
  } cases[] = {
      {"Tessary\\data\\sync", true},
      {"Temp\\sync", true},
      {"Temporary\\sync", true},  // a plain prefix of the full path
      {"Other\\sync", false},
  };
  uint64_t sess = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    std::string sub = c.sub;
    std::replace(sub.begin(), sub.end(), '\\', '/');
    fs::create_directories(local_host + "/" + sub);
    Registry::Entry e = entry;
    e.sess_id = ++sess;
    e.view_id = sess;
    e.local_path = ustring((local + "\\" + c.sub).c_str());
    Registry::GetInstance().Set(e);
    ASSERT_EQ(0, det->AddWatch(e.local_path, sess));
    if (sess == 11) Start();
    std::string mark = "~mark-private-" + std::to_string(sess);
    MakeEmptyFile(local_host + "/" + sub + "/" + mark);
    ASSERT_TRUE(Translated("FILE_ACTION_ADDED", mark));
    std::vector<std::string> want;
    if (!c.ignored) want.push_back(Text({Event::EV_CREATE, ("/" + mark).c_str(), 0}, sess));
    std::vector<std::string> got;
    std::string log = Log();
    const std::string key = "EventManager::PushLocalEvent = [";
    for (size_t at = log.find(key, seen); at != std::string::npos; at = log.find(key, at + 1))
      got.push_back(log.substr(at + key.size(), log.find("].", at) - at - key.size()));
    seen = log.size();
    EXPECT_EQ(want, got);
  }
}

TEST_F(DetectorTest, ANameThatIsNoTextIsDropped) {
  Watch(1, "s1");
  Start();
  Expect({});
  MakeEmptyFile(dir.file("s1/bad-\xff\xfe.bin"));
  Expect({});
  EXPECT_NE(Log().find("invalid file name in notification"), std::string::npos);
}

// --- the task and its teardown -----------------------------------------------------------

TEST_F(DetectorTest, WithoutWatchesTheTaskIdlesUntilOneIsAdded) {
  Start();
  ASSERT_TRUE(Timed([&] { return Log().find("No watch folder.") != std::string::npos; }));
  Watch(1, "s1");
  MakeEmptyFile(dir.file("s1/first.txt"));
  Expect({{Event::EV_CREATE, "/first.txt", 0}});
  EXPECT_NE(Log().find("detector start"), std::string::npos);
}

TEST_F(DetectorTest, AStopWhileAReadIsPendingEndsTheTaskAndReleasesTheWatch) {
  Watch(1, "s1");
  Start();
  Expect({});
  ASSERT_EQ(0, det->Stop());
  ASSERT_EQ(0, det->Join());
  EXPECT_NE(Log().find("detector stop"), std::string::npos);
  det.reset();  // the pending read is ended before its buffers go
  EXPECT_NE(Log().find("session #1 (" + dir.win("s1") + ") down"), std::string::npos);
  // Changes after the release reach no buffer (AddressSanitizer watches this).
  for (int i = 0; i < 50; ++i) MakeEmptyFile(dir.file("s1/late-" + std::to_string(i)));
  fs::remove_all(dir.file("s1"));
}

TEST_F(DetectorTest, WatchesComeAndGoWhileTheTaskWaitsAndFilesChange) {
  Start();
  // A bounded writer: each change costs the detector a push (a database row and a notice).
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      MakeEmptyFile(dir.file("s1/w-" + std::to_string(i % 40)));
      fs::remove(dir.file("s1/w-" + std::to_string((i + 20) % 40)));
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(0, det->AddWatch(ustring(dir.win("s1").c_str()), 1));
    if (i % 3 == 0) {
      ASSERT_EQ(0, det->AddWatch(ustring(dir.win("s1").c_str()), 1));
    }
    if (i % 2 == 0) std::this_thread::yield();
    det->RemoveWatch(1);
  }
  writer.join();
  // Still sound afterwards.
  Watch(1, "s1");
  Settle();
  Pushes();
  MakeEmptyFile(dir.file("s1/final.txt"));
  Expect({{Event::EV_CREATE, "/final.txt", 0}});
}

TEST_F(DetectorTest, ManyQuickChangesInTwoSessionsAllArrive) {
  MakeSession(2, "s2");
  Watch(1, "s1");
  Watch(2, "s2");
  Start();
  Expect({});
  Expect({}, 2, "s2");
  // Empty files: one record each, so even a read that waits for all of them holds them.
  auto burst = [&](const std::string& name) {
    for (int i = 0; i < 250; ++i) MakeEmptyFile(dir.file(name + "/q" + std::to_string(i)));
  };
  std::thread a(burst, "s1"), b(burst, "s2");
  a.join();
  b.join();
  Settle("s1");
  Settle("s2");
  Pushes();
  std::set<std::pair<uint64_t, std::string>> got;
  for (const Event& e : drained) {
    EXPECT_FALSE(e.isRescan());
    EXPECT_EQ(Event::EV_CREATE, e.m_type);
    got.insert({e.m_sess_id, U(e.m_path)});
  }
  EXPECT_EQ(500u, got.size());
  for (int i = 0; i < 250; ++i) {
    EXPECT_EQ(1u, got.count({1, "/q" + std::to_string(i)}));
    EXPECT_EQ(1u, got.count({2, "/q" + std::to_string(i)}));
  }
}

TEST_F(DetectorTest, ARemovedSyncFolderGivesTheRemovalsOfWhatWasKnownAndIsNotMadeAgain) {
  Touch("s1/known.txt");
  Touch("s1/stranger.txt");
  SyncedRow("/known.txt", 5);
  Watch(1, "s1");
  Start();
  Expect({});
  // Paused, so that the working directory is not made again while it is being removed.
  PauseAndWait();
  fs::remove_all(dir.file("s1"));
  det->Resume();
  // The removal of the folder itself is not reported (the watch holds it); its content's are.
  ASSERT_TRUE(Translated("FILE_ACTION_REMOVED", "known.txt"));
  ASSERT_TRUE(Translated("FILE_ACTION_REMOVED", ".KestrovaWorkingDirectory"));
  ASSERT_TRUE(Translated("FILE_ACTION_REMOVED", "stranger.txt"));
  EXPECT_EQ(std::vector<std::string>{Text({Event::EV_REMOVE, "/known.txt", 0}, 1)}, Pushes());
  // Making the working directory again does not bring back the folder the user removed.
  EXPECT_FALSE(fs::exists(dir.file("s1")));
  det->RemoveWatch(1);
}

// --- the watched folder's identity ------------------------------------------------------------

// The folder kept as a backup and a new one made at its path: what happens in the backup is
// never applied to the new folder, and the session is held as missing.
TEST_F(DetectorTest, ChangesInAReplacedFolderAreDroppedAndTheSessionIsHeld) {
  Touch("s1/known.txt");
  Touch("s1/kept.txt");
  SyncedRow("/known.txt", 5);
  SyncedRow("/kept.txt", 5);
  Watch(1, "s1");
  Start();
  Expect({});
  PauseAndWait();
  fs::rename(dir.file("s1"), dir.file("s1.backup"));
  fs::create_directories(dir.file("s1"));
  fs::remove(dir.file("s1.backup/known.txt"));
  AppendTo(dir.file("s1.backup/kept.txt"), "more");
  det->Resume();
  ASSERT_TRUE(Timed([&] { return Log().find("is another folder now, the watched folder's records are dropped") !=
                                 std::string::npos; }))
      << Log();
  det->RemoveWatch(kNobody);  // the pass that dropped them has ended
  EXPECT_EQ(std::vector<std::string>{}, Pushes());
  // The hold follows the pass, once its lock is released.
  EXPECT_TRUE(Timed([&] { return SyncRoots::Get().State(1) == SyncRoots::kGone; }));
  EXPECT_TRUE(fs::is_empty(dir.file("s1")));
}

// Renamed away, the folder is held; renamed back, it is watched again and rescanned in merge
// mode, so that what changed meanwhile is found.
TEST_F(DetectorTest, AFolderRenamedAwayAndBackIsWatchedAgainAndRescanned) {
  det->SetFolderRetryMs(10);
  Watch(1, "s1");
  Start();
  Expect({});
  fs::rename(dir.file("s1"), dir.file("s1.away"));
  ASSERT_TRUE(Timed([&] { return SyncRoots::Get().State(1) == SyncRoots::kGone; })) << Log();
  Touch("s1.away/made-away.txt");
  fs::rename(dir.file("s1.away"), dir.file("s1"));
  ASSERT_TRUE(Timed([&] { return SyncRoots::Get().State(1) == SyncRoots::kPresent; })) << Log();
  // The rescan comes with the new watch; changes made meanwhile may come before it.
  const std::string rescan = Text({Event::EV_CREATE, "/", kRescan}, 1);
  std::vector<std::string> got;
  bool merged = false;
  ASSERT_TRUE(Timed([&] {
    for (const std::string& p : Pushes()) got.push_back(p);
    for (const Event& e : drained) merged = merged || (e.isRescan() && e.isMerge() && U(e.m_path) == "/");
    return std::find(got.begin(), got.end(), rescan) != got.end();
  })) << Log();
  EXPECT_TRUE(merged);
  // The new watch reports changes again.
  MakeEmptyFile(dir.file("s1/after.txt"));
  Expect({{Event::EV_CREATE, "/after.txt", 0}});
}

}  // namespace
}  // namespace enginetest
