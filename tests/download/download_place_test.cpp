// What a download leaves on disk and in the row: the conflict verdicts and their moves, delta
// patches (rebuilt, refused, repeated, taken from the local file, against a changed basis),
// placing (a held target, FAT times, parents, a drive root, a file changed meanwhile) and
// the rows written.
#include <fcntl.h>
#include <sys/wait.h>

#include <thread>

#include "download_fixture.h"
#include "w32_files.h"

namespace dltest {
namespace {

const size_t kBig = 300000;  // beyond the stream's first chunk, so that a cut leaves data

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Runs `rdiff` (no shell); its exit status, or -1.
int Rdiff(const std::vector<std::string>& args) {
  std::vector<std::string> all{"rdiff", "--force"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execvp("rdiff", argv.data());
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A second process that holds a file open for reading, sharing reading and writing but not
// deletion, until it is let go.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& win_path) {
    if (pipe(to_child_) != 0 || pipe(to_parent_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      std::u16string w16(win_path.begin(), win_path.end());
      HANDLE h = CreateFileW(reinterpret_cast<const WCHAR*>(w16.c_str()), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      char ok = h == INVALID_HANDLE_VALUE ? 'n' : 'y';
      (void)!write(to_parent_[1], &ok, 1);
      char done;
      (void)!read(to_child_[0], &done, 1);
      _exit(0);
    }
    char ok = 0;
    held_ = read(to_parent_[0], &ok, 1) == 1 && ok == 'y';
  }
  ~HeldOpen() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (pid_ <= 0) return;
    char done = 'x';
    (void)!write(to_child_[1], &done, 1);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]}) close(fd);
  }

 private:
  int to_child_[2] = {-1, -1};
  int to_parent_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

class PlaceTest : public DownloadTest {
 protected:
  // The host path of a path of drive T:.
  std::string HostOf(const ustring& win) {
    std::string s = U(win);
    if (s.rfind("T:\\", 0) == 0) s = dir.host() + "/" + s.substr(3);
    for (char& c : s)
      if (c == '\\') c = '/';
    return s;
  }
  // A file the NAS had as `first` (the local file and the row synced to it) and has as
  // `second` now; the event of the second version.
  Event TwoVersions(const std::string& path, const std::string& first, const std::string& second) {
    sim.CreateFile(kView, path, first, 1000000);
    Synced(path, first, Item(path)["sync_id"].asUInt64(), 1000000);
    sim.ModifyFile(kView, path, second, 1000900);
    return FromNas(path);
  }
  // The content with bytes inserted early on and a tail of its own: a delta of it against
  // `basis` copies blocks whose place moved, so it rebuilds nothing else.
  static std::string Edited(const std::string& basis, uint64_t seed) {
    return basis.substr(0, 50000) + "inserted" + basis.substr(50000) + Pattern(kBig, seed);
  }
  std::string SignatureOf(const std::string& host_file) {
    const std::string sig = dir.file("expected.sig");
    if (Rdiff({"signature", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", host_file, sig}) != 0) return "";
    return Read(sig);
  }
  std::vector<std::string> RecycleFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(WorkDir() + "/#KvelRecycle"))
      out.push_back(e.path().filename().string());
    return out;
  }
  bool Delta(const Json::Value& record) { return record.isMember("delta_base"); }
};

// ------------------------------------------------------------------ conflicts

TEST_F(PlaceTest, ConflictVerdictsAndWhatTheyLeave) {
  SetConflictClock([] { return static_cast<time_t>(1700000000); });
  {
    SCOPED_TRACE("no row, no local file: none, placed");
    sim.CreateFile(kView, "/none.txt", "server", 1000100);
    EXPECT_EQ(0, RunEvent(FromNas("/none.txt")));
    EXPECT_EQ("server", Content("/none.txt"));
    EXPECT_TRUE(ConflictCopies("/none.txt").empty());
  }
  {
    SCOPED_TRACE("no row, other content: retry, the local file to its conflict name");
    sim.CreateFile(kView, "/retry.txt", "server version", 1000100);
    Write("/retry.txt", "mine", 1000000);
    EXPECT_EQ(0, RunEvent(FromNas("/retry.txt")));
    EXPECT_EQ("server version", Content("/retry.txt"));
    const std::vector<std::string> copies = ConflictCopies("/retry.txt");
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("mine", Content("/" + copies[0]));
  }
  {
    SCOPED_TRACE("no row, a local file equal to the server's (saved while the transfer broke): ignore");
    const std::string content = Pattern(kBig, 21);
    sim.CreateFile(kView, "/same.bin", content, 1000100);
    ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_cut", 150000}, {"download_cut_times", 1}})));
    EXPECT_EQ(ERR_IO, RunEvent(FromNas("/same.bin")));
    Write("/same.bin", content, 1000000);
    LogTo("same.log");
    EXPECT_EQ(0, RunEvent(FromNas("/same.bin")));
    EXPECT_TRUE(Has(Log("same.log"), "CheckBasisFile: Basis file is the same as the remote file, we are done."));
    EXPECT_TRUE(Content("/same.bin") == content);
    EXPECT_TRUE(ConflictCopies("/same.bin").empty());
  }
  {
    SCOPED_TRACE("a file row, same size, other content, the server has the local content: ignore");
    const std::string base = Pattern(kBig, 22), local = Pattern(kBig, 23);
    sim.CreateFile(kView, "/first-row", "", 1000000);
    sim.CreateFile(kView, "/row.bin", local, 1000100);
    // The row's version is not one the NAS holds for the path: the whole file comes.
    Synced("/row.bin", base, Item("/first-row")["sync_id"].asUInt64(), 1000000);
    ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_cut", 150000}, {"download_cut_times", 1}})));
    EXPECT_EQ(ERR_IO, RunEvent(FromNas("/row.bin")));
    Write("/row.bin", local, 1000000);
    LogTo("row.log");
    EXPECT_EQ(0, RunEvent(FromNas("/row.bin")));
    EXPECT_TRUE(Has(Log("row.log"), "CheckBasisFile: Basis file is the same as the remote file, we are done."));
    EXPECT_TRUE(Content("/row.bin") == local);
    EXPECT_TRUE(ConflictCopies("/row.bin").empty());
  }
  {
    SCOPED_TRACE("a file row, a local folder, a server folder: ignore");
    Row("/dir1", 1, 3, Md4("old"), 1000000);
    std::filesystem::create_directories(Local("/dir1"));
    sim.CreateFolder(kView, "/dir1", 1000300);
    EXPECT_EQ(0, RunEvent(FromNas("/dir1")));
    EXPECT_TRUE(std::filesystem::is_directory(Local("/dir1")));
    EXPECT_TRUE(ConflictCopies("/dir1").empty());
    EXPECT_EQ(1, RowOf("/dir1").fileType);
  }
  {
    SCOPED_TRACE("a file row, a local folder, a server file: retry, the folder to its conflict name");
    Row("/dir2", 1, 3, Md4("old"), 1000000);
    Write("/dir2/inside.txt", "kept", 1000000);
    sim.CreateFile(kView, "/dir2", "now a file", 1000300);
    EXPECT_EQ(0, RunEvent(FromNas("/dir2")));
    EXPECT_EQ("now a file", Content("/dir2"));
    const std::vector<std::string> copies = ConflictCopies("/dir2");
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("kept", Content("/" + copies[0] + "/inside.txt"));
  }
  {
    SCOPED_TRACE("a file row, the local file unchanged, a server folder: none with a change of kind");
    Synced("/kind", "plain file", 1, 1000000);
    sim.CreateFolder(kView, "/kind", 1000300);
    EXPECT_EQ(0, RunEvent(FromNas("/kind")));
    EXPECT_TRUE(std::filesystem::is_directory(Local("/kind")));
    EXPECT_TRUE(ConflictCopies("/kind").empty());
    EXPECT_TRUE(WorkFiles().empty()) << "the file went through the working directory";
    EXPECT_EQ(1000300u, MtimeOf("/kind"));
  }
  {
    SCOPED_TRACE("a folder row, every item inside synced and unchanged, a server file: the folder goes");
    std::filesystem::create_directories(Local("/clean/sub"));
    Row("/clean", 1, 0, "", 1000000, true);
    Row("/clean/sub", 1, 0, "", 1000000, true);
    Synced("/clean/sub/a.txt", "synced", 1, 1000000);
    sim.CreateFile(kView, "/clean", "file in its place", 1000300);
    EXPECT_EQ(0, RunEvent(FromNas("/clean")));
    EXPECT_EQ("file in its place", Content("/clean"));
    EXPECT_TRUE(ConflictCopies("/clean").empty());
  }
  {
    // Deleting the folder would take with it the file that never reached the NAS.
    SCOPED_TRACE("the same with a file inside that has no row: the folder to its conflict name");
    std::filesystem::create_directories(Local("/dirty/sub"));
    Row("/dirty", 1, 0, "", 1000000, true);
    Row("/dirty/sub", 1, 0, "", 1000000, true);
    Synced("/dirty/sub/a.txt", "synced", 1, 1000000);
    Write("/dirty/sub/new.txt", "never uploaded", 1000000);
    sim.CreateFile(kView, "/dirty", "file in its place", 1000300);
    EXPECT_EQ(0, RunEvent(FromNas("/dirty")));
    EXPECT_EQ("file in its place", Content("/dirty"));
    const std::vector<std::string> copies = ConflictCopies("/dirty");
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("never uploaded", Content("/" + copies[0] + "/sub/new.txt"));
  }
  {
    SCOPED_TRACE("the same with a synced file changed since: the folder to its conflict name");
    std::filesystem::create_directories(Local("/changed"));
    Row("/changed", 1, 0, "", 1000000, true);
    Synced("/changed/a.txt", "synced", 1, 1000000);
    Write("/changed/a.txt", "edited, not uploaded", 1000050);
    sim.CreateFile(kView, "/changed", "file in its place", 1000300);
    EXPECT_EQ(0, RunEvent(FromNas("/changed")));
    const std::vector<std::string> copies = ConflictCopies("/changed");
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("edited, not uploaded", Content("/" + copies[0] + "/a.txt"));
  }
}

// ------------------------------------------------------------------ patches

TEST_F(PlaceTest, DeltaRebuildsTheFileAndItsSignatureBecomesTheRows) {
  const std::string first = Pattern(kBig, 31);
  const std::string second = Edited(first, 32);
  const Event e = TwoVersions("/p.bin", first, second);
  EXPECT_EQ(0, RunEvent(e));
  const Json::Value sent = sim.Requests(SCMD_RESUME_TRANSFER);
  ASSERT_EQ(2u, sent.size());
  EXPECT_TRUE(Delta(sent[1])) << "the simulator served a delta";
  EXPECT_TRUE(Content("/p.bin") == second);
  EXPECT_EQ(1000900u, MtimeOf("/p.bin"));
  const DBFileInfo row = RowOf("/p.bin");
  EXPECT_EQ(e.m_sync_id, row.syncID);
  EXPECT_EQ(Md4(second), U(row.fileCheckSum));
  ASSERT_FALSE(row.signaturePath.empty());
  const std::string expected = SignatureOf(Local("/p.bin"));
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(Read(HostOf(row.signaturePath)) == expected);
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(PlaceTest, IncorrectPatchesRetryThenTheWholeFileComesWhicheverWorkerTries) {
  const std::string first = Pattern(kBig, 41);
  const std::string second = Edited(first, 42);
  const Event e = TwoVersions("/w.bin", first, second);
  const uint64_t base = RowOf("/w.bin").syncID;
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_wrong_delta", true}, {"download_wrong_delta_times", 4}})));
  // Two workers' handlers take turns: a count kept per handler would never reach four.
  DownloadRemoteHandler other;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(ERR_SYS, RunEventWith(attempt % 2 ? handler : other, e));
    EXPECT_EQ(ACTION_DEFAULT, controller.GetErrorAction()) << "nothing finishes the event with the old file";
    EXPECT_TRUE(WorkFiles().empty()) << "the patch output is deleted";
    EXPECT_TRUE(Content("/w.bin") == first);
    EXPECT_EQ(Md4(first), U(RowOf("/w.bin").fileCheckSum));
  }
  EXPECT_EQ(0, RunEventWith(other, e));
  const std::vector<Json::Value> sent = Sent27();
  ASSERT_EQ(10u, sent.size());
  for (int i = 1; i < 8; i += 2) EXPECT_EQ(base, sent[i]["sync_id"].asUInt64()) << "a delta against the row's version";
  EXPECT_EQ(0u, sent[9]["sync_id"].asUInt64()) << "the fifth attempt asks for the whole file";
  EXPECT_EQ(0u, sent[9]["max_id"].asUInt64());
  EXPECT_TRUE(Content("/w.bin") == second);
  EXPECT_EQ(Md4(second), U(RowOf("/w.bin").fileCheckSum));
  EXPECT_TRUE(ConflictCopies("/w.bin").empty());

  // The count started again with the success: a later incorrect patch is retried.
  const std::string third = Edited(second, 43);
  sim.ModifyFile(kView, "/w.bin", third, 1001000);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_wrong_delta", true}, {"download_wrong_delta_times", 1}})));
  EXPECT_EQ(ERR_SYS, RunEvent(FromNas("/w.bin")));
  EXPECT_EQ(0, RunEvent(FromNas("/w.bin")));
  EXPECT_NE(0u, Sent27().back()["sync_id"].asUInt64()) << "a delta again";
  EXPECT_TRUE(Content("/w.bin") == third);
}

TEST_F(PlaceTest, WholeFileThatFailsItsChecksumTooEndsTheEventWithTheOldFile) {
  const std::string first = Pattern(kBig, 44);
  const std::string second = Edited(first, 45);
  const Event e = TwoVersions("/g.bin", first, second);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_wrong_delta", true}, {"download_wrong_delta_times", 4},
                                   {"download_wrong_body", true}, {"download_wrong_body_times", 1}})));
  for (int attempt = 1; attempt <= 4; ++attempt) EXPECT_EQ(ERR_SYS, RunEvent(e)) << attempt;
  EXPECT_EQ(ERR_SYS, RunEvent(e));
  EXPECT_EQ(0u, Sent27().back()["sync_id"].asUInt64());
  EXPECT_EQ(ACTION_DONE, controller.GetErrorAction());
  EXPECT_TRUE(Content("/g.bin") == first);
  EXPECT_EQ(Md4(first), U(RowOf("/g.bin").fileCheckSum));
  EXPECT_TRUE(WorkFiles().empty());
  // The record went with the event: the path's next attempt patches again, and succeeds.
  EXPECT_EQ(0, RunEvent(e));
  EXPECT_NE(0u, Sent27().back()["sync_id"].asUInt64());
  EXPECT_TRUE(Content("/g.bin") == second);
}

TEST_F(PlaceTest, PatchThatFailsBecauseTheLocalFileIsNewAlreadyTakesTheLocalFile) {
  const std::string first = Pattern(kBig, 51);
  const std::string second = Edited(first, 52);
  const Event e = TwoVersions("/n.bin", first, second);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_cut", 150000}, {"download_cut_times", 1}})));
  EXPECT_EQ(ERR_IO, RunEvent(e));
  // The new version reached the folder by another way before the transfer went on.
  Write("/n.bin", second, 1000500);
  LogTo("new.log");
  EXPECT_EQ(0, RunEvent(e));
  EXPECT_TRUE(Has(Log("new.log"), "PrepareDownloadFile: Basis file is the same as the new file."));
  EXPECT_TRUE(Content("/n.bin") == second);
  EXPECT_EQ(1000900u, MtimeOf("/n.bin"));
  EXPECT_TRUE(WorkFiles().empty());
  EXPECT_TRUE(ConflictCopies("/n.bin").empty());
  // The row's signature describes the file, not what the failed patch wrote.
  const DBFileInfo row = RowOf("/n.bin");
  EXPECT_EQ(Md4(second), U(row.fileCheckSum));
  EXPECT_TRUE(Read(HostOf(row.signaturePath)) == SignatureOf(Local("/n.bin")));
}

TEST_F(PlaceTest, PatchAgainstAChangedBasisMovesItAsideAndTheNextAttemptStartsFromNothing) {
  const std::string first = Pattern(kBig, 61);
  const std::string second = Edited(first, 62);
  const Event e = TwoVersions("/c.bin", first, second);
  SetConflictClock([] { return static_cast<time_t>(1700000000); });
  Write("/c.bin", "edited by the user", 1000600);
  EXPECT_EQ(ERR_INT, RunEvent(e));
  const std::vector<std::string> copies = ConflictCopies("/c.bin");
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ("edited by the user", Content("/" + copies[0]));
  EXPECT_FALSE(Exists("/c.bin"));
  EXPECT_TRUE(WorkFiles().empty());

  EXPECT_EQ(0, RunEvent(e));
  const std::vector<Json::Value> sent = Sent27();
  ASSERT_EQ(4u, sent.size());
  EXPECT_NE(0u, sent[1]["sync_id"].asUInt64());
  EXPECT_EQ(0u, sent[3]["sync_id"].asUInt64());
  EXPECT_TRUE(Content("/c.bin") == second);
}

// ------------------------------------------------------------------ placing

TEST_F(PlaceTest, TargetHeldByAnotherProgramSendsTheNewFileToTheRecycleFolderWhereTheRetryFindsIt) {
  const Event e = TwoVersions("/h.txt", "first version", "second version, held");
  HeldOpen other(U(entry.local_path) + "\\h.txt");
  ASSERT_TRUE(other.held());
  EXPECT_EQ(ERR_SYS, RunEvent(e));
  EXPECT_EQ("first version", Content("/h.txt"));
  const std::vector<std::string> recycled = RecycleFiles();
  ASSERT_EQ(1u, recycled.size());
  EXPECT_EQ("second version, held", Read(WorkDir() + "/#KvelRecycle/" + recycled[0]));
  ustring found;
  EXPECT_EQ(1, db->getFilePathByHashFromRecycle(ustring(Md4("second version, held").c_str()), found));
  EXPECT_EQ("/" + recycled[0], U(found));
  const size_t transfers = Sent27().size();

  other.Release();
  EXPECT_EQ(0, RunEvent(e));
  EXPECT_EQ(transfers, Sent27().size()) << "no second transfer";
  EXPECT_EQ("second version, held", Content("/h.txt"));
  EXPECT_EQ(1000900u, MtimeOf("/h.txt"));
}

TEST_F(PlaceTest, FatTimeMissingParentsAndAnExistingFolder) {
  SetFat(true);
  sim.CreateFile(kView, "/deep/er/f.txt", "odd time", 1000001);
  EXPECT_EQ(0, RunEvent(FromNas("/deep/er/f.txt")));
  EXPECT_EQ("odd time", Content("/deep/er/f.txt"));
  EXPECT_EQ(1000000u, MtimeOf("/deep/er/f.txt"));
  EXPECT_EQ(1000000u, RowOf("/deep/er/f.txt").fileModTime);

  SetFat(false);
  std::filesystem::create_directories(Local("/there"));
  sim.CreateFolder(kView, "/there", 1000301);
  EXPECT_EQ(0, RunEvent(FromNas("/there")));
  EXPECT_EQ(1000301u, MtimeOf("/there"));
  const DBFileInfo row = RowOf("/there");
  EXPECT_EQ(1, row.fileType);
  EXPECT_EQ(0u, row.fileSize);
  EXPECT_EQ("", U(row.fileCheckSum));
}

// The sync folder renamed away: neither a folder nor a file of the NAS makes it (or a parent
// of the item) again; the download waits with the missing-folder code.
TEST_F(PlaceTest, ADownloadNeverMakesTheSyncFolderAgain) {
  sim.CreateFolder(kView, "/newdir", 1000301);
  sim.CreateFile(kView, "/deep/er/f.txt", "content", 1000001);
  std::filesystem::rename(LocalRoot(), LocalRoot() + ".away");
  for (const char* path : {"/newdir", "/deep/er/f.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ERR_SYNCFOLDER_MISS, RunEvent(FromNas(path)));
    EXPECT_FALSE(std::filesystem::exists(LocalRoot()));
  }
  std::filesystem::rename(LocalRoot() + ".away", LocalRoot());
  EXPECT_EQ(0, RunEvent(FromNas("/deep/er/f.txt")));
  EXPECT_EQ("content", Content("/deep/er/f.txt"));
}

// The server says the content is the local file's; while its reply is held, the test changes
// the local file.
TEST_F(PlaceTest, LocalFileChangedOrGoneWhileTheEventRanLosesItsRow) {
  struct Case {
    const char* what;
    bool remove;
    int result;
  } cases[] = {
      {"saved again", false, ERR_CONFLICT_DOWNLOAD},
      {"removed", true, ERR_SYS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string("/r-") + (c.remove ? "gone" : "saved") + ".txt";
    sim.CreateFile(kView, path, "old", 1000000);
    Synced(path, "old", Item(path)["sync_id"].asUInt64(), 1000000);
    sim.ModifyFile(kView, path, "new!", 1000900);
    const Event e = FromNas(path);
    ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER));
    ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER,
                           NasSim::Obj({{"hang", true},
                                        {"merge", NasSim::Obj({{"file", NasSim::Obj({{"size", 4},
                                                                                     {"hash", Md4("new!")},
                                                                                     {"refer", 1}})}})}})));
    int result = 1;
    std::thread run([&] { result = RunEvent(e); });
    const bool hung = sim.WaitHangs(1);
    if (c.remove)
      std::filesystem::remove(Local(path));
    else
      Write(path, "saved", 1000700);
    sim.Release(SCMD_RESUME_TRANSFER);
    run.join();
    ASSERT_TRUE(hung);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(0u, RowOf(path).syncID) << "the retry starts from nothing";
    EXPECT_TRUE(WorkFiles().empty());
  }
}

// The sync folder is a whole drive: its files' parent is the drive root, which is not made.
class DriveRootTest : public PlaceTest {
 protected:
  std::string LocalRoot() override {
    local_win = "R:";
    return drive.host();
  }
  fake_ui::TempDir drive{'R'};
};

TEST_F(DriveRootTest, FileDirectlyUnderTheDriveRootIsPlaced) {
  sim.CreateFile(kView, "/top.txt", "on the root", 1000200);
  EXPECT_EQ(0, RunEvent(FromNas("/top.txt")));
  EXPECT_EQ("on the root", Content("/top.txt"));
  EXPECT_EQ(1000200u, MtimeOf("/top.txt"));
}

// ------------------------------------------------------------------ rows

TEST_F(PlaceTest, RowsOfDownloads) {
  {
    SCOPED_TRACE("\"refer\" true keeps the row's time");
    const Event e = TwoVersions("/refer.txt", "one", "two!");
    ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER));
    ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"merge", NasSim::Obj({{"mtime", NasSim::Obj({{"refer", 1}})}})}})));
    EXPECT_EQ(0, RunEvent(e));
    EXPECT_EQ("two!", Content("/refer.txt"));
    EXPECT_EQ(1000000u, MtimeOf("/refer.txt"));
    const DBFileInfo row = RowOf("/refer.txt");
    EXPECT_EQ(1000000u, row.fileModTime);
    EXPECT_EQ(1000000u, row.localFileModTime);
  }
  {
    SCOPED_TRACE("\"refer\" false writes the server's time; the local side's attributes stay");
    sim.CreateFile(kView, "/attrs.txt", "one", 1000000);
    DBFileInfo row;
    row.isExist = 1;
    row.syncID = row.maxSyncID = Item("/attrs.txt")["sync_id"].asUInt64();
    row.fileSize = 3;
    row.fileCheckSum = ustring(Md4("one").c_str());
    row.fileModTime = row.localFileModTime = 1000000;
    row.execBit = 1;
    row.unixUid = 5;
    row.unixMode = 384;
    row.aclAttribute = "local acl";
    row.sharePrivDisabled = 1;
    row.sharePrivRoList = "ro";
    row.path = "/attrs.txt";
    ASSERT_EQ(0, db->setEventInfo(row));
    Write("/attrs.txt", "one", 1000000);
    sim.ModifyFile(kView, "/attrs.txt", "two, longer", 1000800);
    EXPECT_EQ(0, RunEvent(FromNas("/attrs.txt")));
    const DBFileInfo now = RowOf("/attrs.txt");
    EXPECT_EQ(1000800u, now.fileModTime);
    EXPECT_EQ(1000800u, now.localFileModTime);
    EXPECT_EQ(1u, now.execBit);
    EXPECT_EQ(5u, now.unixUid);
    EXPECT_EQ(384u, now.unixMode);
    EXPECT_EQ("local acl", U(now.aclAttribute));
    EXPECT_EQ(1u, now.sharePrivDisabled);
    EXPECT_EQ("ro", U(now.sharePrivRoList));
    EXPECT_EQ(1000u, ServerSide("/attrs.txt").unixUid);
  }
  {
    SCOPED_TRACE("content taken from the local file keeps the row's signature");
    sim.CreateFile(kView, "/keep.txt", "kept", 1000000);
    Synced("/keep.txt", "kept", Item("/keep.txt")["sync_id"].asUInt64(), 1000000);
    const std::string sig_path = HostOf(RowOf("/keep.txt").signaturePath);
    std::filesystem::create_directories(std::filesystem::path(sig_path).parent_path());
    std::ofstream(sig_path, std::ios::binary) << "earlier signature";
    sim.Touch(kView, "/keep.txt", 1000500);
    sim.Requests(-1, true);
    EXPECT_EQ(0, RunEvent(FromNas("/keep.txt")));
    EXPECT_TRUE(Sent27().empty());
    EXPECT_EQ(1000500u, MtimeOf("/keep.txt"));
    EXPECT_EQ("earlier signature", Read(HostOf(RowOf("/keep.txt").signaturePath)));
  }
  {
    SCOPED_TRACE("the root's row: both sides from the event");
    Event e = Made("/", true, 40);
    e.m_privilege.unix_mode.uid = 9;
    e.m_privilege.kvel_acl.kvel_acl = "root acl";
    e.m_exec_bit = 1;
    EXPECT_EQ(0, RunEvent(e));
    const DBFileInfo row = RowOf("/");
    EXPECT_EQ("/", U(row.path));
    EXPECT_EQ(1, row.fileType);
    EXPECT_EQ(40u, row.syncID);
    EXPECT_EQ(9u, row.unixUid);
    EXPECT_EQ("root acl", U(row.aclAttribute));
    EXPECT_EQ(1u, row.execBit);
    EXPECT_EQ(0u, row.localFileModTime);
    const DBFileInfo server = ServerSide("/");
    EXPECT_EQ(9u, server.unixUid);
    EXPECT_EQ("root acl", U(server.aclAttribute));
  }
}

}  // namespace
// The look-ups of the Win32 layer that downloading a file costs, counted by the layer's test
// hook (w32::HostStatusCalls: its stat, lstat, fstat and fstatat calls) across the handling
// of each of 20 new files in a folder that exists, after one file that warms the caches.
// Today's count is 50-53 (the process's other threads add a little under load); 103 before
// a status took one look-up, the renames and creates reused what the look-up learnt of the
// folder and mount points were kept; 59 before the handler walked the path's folders once,
// took the size of the built file from its record and made its temporary files without a
// status query. The renames, the temporary files, the signature, the handler's checks just
// before the rename and the own-write records still resolve the path each; the bound leaves
// room for the spread, more is a regression.
TEST_F(DownloadTest, TheLookUpsOfADownloadedFileStayCounted) {
  const int kFiles = 20;
  for (int i = 0; i <= kFiles; ++i)
    ASSERT_NE(0u, sim.CreateFile(kView, "/many/f" + std::to_string(i) + ".txt", Pattern(4096, i), 1000000 + i));
  ASSERT_EQ(0, RunEvent(FromNas("/many")));
  ASSERT_EQ(0, RunEvent(FromNas("/many/f0.txt")));
  uint64_t calls = 0;
  for (int i = 1; i <= kFiles; ++i) {
    const Event e = FromNas("/many/f" + std::to_string(i) + ".txt");
    const uint64_t before = w32::HostStatusCalls();
    ASSERT_EQ(0, RunEvent(e)) << i;
    calls += w32::HostStatusCalls() - before;
    ASSERT_EQ(Pattern(4096, i), Content("/many/f" + std::to_string(i) + ".txt"));
  }
  const double per_file = static_cast<double>(calls) / kFiles;
  RecordProperty("status_calls_per_file", std::to_string(per_file));
  printf("host status calls a downloaded file: %.1f\n", per_file);
  EXPECT_LE(per_file, 60.0);
}

}  // namespace dltest
