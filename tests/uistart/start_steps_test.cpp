// The start-up steps of pellora in the test's own process: the folders and their mode,
// ui.pid, the stale daemons, kintrel, the language, the services file, the OpenSSL callbacks,
// the migration's failure box and the set-aside of broken data.
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QTranslator>

#include <atomic>
#include <fstream>
#include <thread>

#include "kvel-locale.h"
#include "lookup-service-client.h"
#include "system-db.h"
#include "ui-language.h"
#include "ui-string-table.h"
#include "uistart_support.h"

namespace {

using uistart::BoxAnswer;
using uistart::ClickButton;
using uistart::PollUntil;
using uistart::StartTest;

// A copy of sleep under `name`, started; killed and reaped at the end unless ended before.
struct NamedSleeper {
  // -1 stands for no child. The destructor signals just a pid above 0, because kill(-1, SIGKILL)
  // would hit every process this user may signal, and a failed fork gives -1 too.
  pid_t pid = -1;
  NamedSleeper(const std::string& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/" + name;
    // Overwriting is needed because one folder can get the same name twice: StalePidFiles runs
    // dravik.exe in two of its cases. The earlier copy must have ended by then, since Linux
    // refuses to write to a program file that is being executed.
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
    chmod(program.c_str(), 0755);
    pid = fork();
    if (pid == 0) {
      // The file name and argv[0] both become `name`. If the exec fails, _exit leaves at once, so
      // the forked copy of the test process runs no exit handlers and flushes no inherited
      // buffers.
      execl(program.c_str(), name.c_str(), "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Its image is ours until the exec: wait for the copy's.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // Polls for about a second at most and then goes on without reporting a failure. A link that
    // cannot be read gives an empty path, which counts as not ready yet.
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink(link, ec).filename() == name) break;
      usleep(1000);
    }
  }
  ~NamedSleeper() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // True when it was ended by SIGKILL (reaps it).
  bool Killed() {
    // Polls for about five seconds, because the signal may take effect a little after the caller
    // sent it. A process that was left alone therefore costs the full five seconds before the
    // answer is false. An ordinary exit, such as 127 after a failed exec, also gives false.
    int status = 0;
    for (int i = 0; i < 5000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // The child is reaped, so its number may be given to another process. Forgetting it here
        // keeps the destructor from killing a stranger.
        pid = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      usleep(1000);
    }
    return false;
  }
  bool Alive() const {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
  }
};

}  // namespace

TEST_F(StartTest, FoldersAreMadeAndTheDataFolderIsClosedToOthers) {
  for (const char* f : {"data", "data/db", "log", "data/tmp", "data/config"})
    EXPECT_TRUE(std::filesystem::is_directory(R(f))) << f;
  EXPECT_EQ(Mode("data"), 0700u);
  EXPECT_EQ(Mode("log"), 0700u);
  EXPECT_EQ(Mode("log/ui.log"), 0600u);
  // An older data or log folder open to everyone is closed at the next start.
  chmod(R("data").c_str(), 0755);
  chmod(R("log").c_str(), 0755);
  // The folders exist already at this call, so it tests that the mode is corrected on existing
  // folders and not just set on new ones: 0755 has to become 0700.
  makeStartFolders();
  EXPECT_EQ(Mode("data"), 0700u);
  EXPECT_EQ(Mode("log"), 0700u);
  EXPECT_TRUE(LogHas("[INFO] ../ui-client2/main("));
  EXPECT_TRUE(LogHas("): Tessary UI startup, version:3320\r\n"));
}

TEST_F(StartTest, UiPidHoldsThePidForItsOwnerOnlyAndGoes) {
  writeUiPid();
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(testsupport::ReadHostFile(R("ui.pid")), "pid=\"" + pid + "\"\r\n");
  EXPECT_EQ(Mode("ui.pid"), 0600u);
  // An ordinary start is no error.
  EXPECT_TRUE(LogHas("[INFO] ../ui-client2/main(") && LogHas("): pid " + pid + "\r\n"));
  EXPECT_FALSE(LogHas("[ERROR]"));
  removeUiPid();
  EXPECT_FALSE(std::filesystem::exists(R("ui.pid")));
}

TEST_F(StartTest, StalePidFiles) {
  // A null `runs` writes no pid file at all, and "-" writes a text that is not a number. Other
  // values name a copy of sleep whose pid goes into the file. A null `line` means that nothing may
  // be logged, which is the case when the process in daemon.pid is ended.
  struct Case {
    const char* what;
    const char* pid_file;
    const char* image;     // the program the pid file should name
    const char* runs;      // the name of the program that runs ("" none, "-" no number)
    bool ended;
    const char* line;
  } cases[] = {
      {"no file", "daemon.pid", "dravik.exe", nullptr, false, "[INFO] ../ui-client2/main(%): No pid file found, do nothing"},
      {"not a number", "daemon.pid", "dravik.exe", "-", false, "[ERROR] ../ui-client2/main(%): Open handle to daemon failed"},
      {"another program", "daemon.pid", "dravik.exe", "sleep", false, "[ERROR] ../ui-client2/main(%): Open handle to daemon failed"},
      {"the daemon", "daemon.pid", "dravik.exe", "dravik.exe", true, nullptr},
      {"the daemon, other case", "daemon.pid", "dravik.exe", "DRAVIK.EXE", true, nullptr},
      {"kintrel", "kintrel.pid", "kintrel.exe", "kintrel.exe", true, "[INFO] ../ui-client2/main(%): Killed old punch daemon"},
      {"the daemon named in kintrel.pid", "kintrel.pid", "kintrel.exe", "dravik.exe", false, "[ERROR] ../ui-client2/main(%): Open handle to daemon failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // endStaleProcess leaves the pid file in place, so the file of the previous case has to go
    // before the next one starts.
    std::filesystem::remove(R(c.pid_file));
    std::unique_ptr<NamedSleeper> proc;
    if (c.runs && std::string(c.runs) == "-") {
      testsupport::WriteHostFile(R(c.pid_file), "daemon\n");
    } else if (c.runs) {
      // The constructor returns after the exec has been seen. Without that wait endStaleProcess
      // could still find the test's own image behind the pid and take it for another program.
      proc.reset(new NamedSleeper(temp / "bin", c.runs));
      testsupport::WriteHostFile(R(c.pid_file), std::to_string(proc->pid) + "\n");
    }
    // The log grows through all the cases. Remembering its size here limits the checks below to
    // what this one call adds.
    const size_t before = Log().size();
    endStaleProcess(QString::fromLatin1(c.pid_file), c.image, std::string(c.pid_file) == "kintrel.pid");
    const std::string added = Log().substr(before);
    if (proc) { EXPECT_EQ(proc->Killed(), c.ended); }
    if (c.line) {
      std::string line = c.line;
      // The % stands for a source line number that the test does not fix. "[INFO]
      // ../ui-client2/main(%): Killed old punch daemon" is split into "[INFO] ../ui-client2/main("
      // and "): Killed old punch daemon", and each half is searched for separately, the second one
      // with its line end.
      const size_t pct = line.find('%');
      EXPECT_NE(added.find(line.substr(0, pct)), std::string::npos) << added;
      EXPECT_NE(added.find(line.substr(pct + 1) + "\r\n"), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
    if (c.runs) { EXPECT_TRUE(std::filesystem::exists(R(c.pid_file))); }  // left in place
  }
}

TEST_F(StartTest, APidFileThatCannotBeReadIsLeftAlone) {
  // A folder in the place of the pid file makes reading fail for root as well, which a file
  // without read permission would not do.
  std::filesystem::create_directories(R("daemon.pid"));
  endStaleProcess(QStringLiteral("daemon.pid"), "dravik.exe", false);
  EXPECT_TRUE(LogHas("): Open pid file failed, do nothing\r\n"));
}

TEST_F(StartTest, KintrelMissingIsLoggedAndSkipped) {
  EXPECT_EQ(startKintrel(), nullptr);
  const std::string log = Log();
  const size_t a = log.find("): punch-daemon does not exist\r\n");
  const size_t b = log.find("): punchd is not correctly initialized (ignore)\r\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
}

TEST_F(StartTest, KintrelRunsInTheRootWithItsFourArgumentsAndDiesWithItsObject) {
  std::filesystem::create_directories(R("app/bin"));
  const std::string record = temp / "kintrel.txt";
  // The script writes its record under a temporary name and renames it when complete, so a poll
  // for the record's existence cannot catch half of it. The final exec keeps the shell's pid, so
  // the process that QProcess knows is the sleep itself.
  testsupport::WriteHostFile(R("app/bin/kintrel.exe"),
                             "#!/bin/sh\n"
                             "{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; echo $$; } > '" + record + ".tmp'\n"
                             "mv '" + record + ".tmp' '" + record + "'\n"
                             "echo noise; echo noise >&2\n"
                             "exec sleep 300\n");
  chmod(R("app/bin/kintrel.exe").c_str(), 0755);
  std::unique_ptr<QProcess> kintrel = startKintrel();
  ASSERT_NE(kintrel, nullptr);
  EXPECT_TRUE(LogHas("): starting punch daemon at '" + win_root.toStdString() + "/app/bin/kintrel.exe'\r\n"));
  ASSERT_TRUE(PollUntil([&] { return std::filesystem::exists(record); }));
  const std::string got = testsupport::ReadHostFile(record);
  const std::string canonical = std::filesystem::canonical(root).string();
  // The record ends with the pid line, which differs from run to run. The last "]\n" is the end of
  // "[.]", and adding 2 keeps those two characters and cuts off the pid after them.
  EXPECT_EQ(got.substr(0, got.rfind("]\n") + 2), canonical + "\n[--log_folder]\n[log]\n[--info_folder]\n[.]\n");
  const pid_t pid = static_cast<pid_t>(kintrel->processId());
  ASSERT_TRUE(kintrel->waitForStarted(10000));
  EXPECT_EQ(kintrel->state(), QProcess::Running);
  kintrel.reset();
  // Signal 0 only asks whether the pid exists. A killed child that nobody has waited for still
  // exists as a zombie, so a failure here shows that it was reaped as well.
  EXPECT_NE(kill(pid, 0), 0);  // killed and reaped
}

TEST_F(StartTest, StoredLanguageChoosesTheCatalogue) {
  ASSERT_EQ(SystemDB::initialize(ustring(reinterpret_cast<const uchar16_t*>((win_root + "/data/db/sys.sqlite").utf16()))), 0);
  // "def" is replaced by the default language, while other codes come back unchanged, even "xyz".
  // When the chosen language is not installed, the translator has to be null.
  struct Case {
    const char* stored;
    QString chosen;
  } cases[] = {{"def", KvelLocale::getDefaultLanguage()}, {"xyz", "xyz"}, {"fra", "fra"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    setUILanguage(QString::fromLatin1(c.stored));
    QString chosen;
    std::unique_ptr<QTranslator> translator = installLanguage(uistart::App(), &chosen);
    EXPECT_EQ(chosen, c.chosen);
    if (!KvelLocale::isLanguageInstalled(chosen)) { EXPECT_EQ(translator, nullptr); }
    if (translator) QCoreApplication::removeTranslator(translator.get());
  }
  SystemDB::destroy();
}

TEST_F(StartTest, ServicesFileSetsTheLookupHostsAndItsAbsenceNothing) {
  // The case without a file comes first: once a file has been loaded the hosts are set, and an
  // untouched empty value could no longer be observed.
  loadServiceSettings();
  EXPECT_EQ(GetDefaultLookupHost(), "");
  std::filesystem::create_directories(R("app/conf"));
  testsupport::WriteHostFile(R("app/conf/services.conf"), "lookup_host=\"127.0.0.1:1\"\nlookup_global_host=\"127.0.0.1:2\"\n");
  loadServiceSettings();
  EXPECT_EQ(GetDefaultLookupHost(), "127.0.0.1:1");
  EXPECT_EQ(GetGlobalLookupHost(), "127.0.0.1:2");
}

TEST_F(StartTest, OpenSSLLockCallbackLocksAndUnlocksItsMutex) {
  setUpOpenSSL();
  ASSERT_GE(opensslLockCount(), 1);
  EXPECT_EQ(opensslThreadId(), static_cast<unsigned long>(pthread_self()));
  unsigned long other_id = 0;
  // The join comes before the comparison, so other_id is written by then and the two threads do
  // not race on it.
  std::thread([&] { other_id = opensslThreadId(); }).join();
  EXPECT_NE(other_id, opensslThreadId());

  // The highest valid lock number. The callback must accept it, while the count itself, one
  // higher, is used below as the first number out of range.
  const int n = opensslLockCount() - 1;
  opensslLockingCallback(CRYPTO_LOCK, n, __FILE__, __LINE__);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    opensslLockingCallback(CRYPTO_LOCK, n, __FILE__, __LINE__);
    got = true;
    opensslLockingCallback(0, n, __FILE__, __LINE__);
  });
  // The second thread blocks while we hold lock n.
  EXPECT_FALSE(PollUntil([&] { return got.load(); }, 200));
  opensslLockingCallback(0, n, __FILE__, __LINE__);  // no lock bit: unlock
  waiter.join();
  EXPECT_TRUE(got);
  // A number outside the array is ignored, not a crash.
  opensslLockingCallback(CRYPTO_LOCK, opensslLockCount(), __FILE__, __LINE__);
  opensslLockingCallback(CRYPTO_LOCK, -1, __FILE__, __LINE__);
  tearDownOpenSSL();
  EXPECT_EQ(opensslLockCount(), 0);
}

TEST_F(StartTest, CertificateFileIsWrittenAtEveryStart) {
  testsupport::WriteHostFile(R("data/certs.pem"), "old");
  exportCaCertificates();
  const std::string pem = testsupport::ReadHostFile(R("data/certs.pem"));
  EXPECT_NE(pem, "old");
  // An empty export is accepted. Otherwise the file has to start with the certificate header:
  // rfind with position 0 can match at the beginning only.
  if (!pem.empty()) { EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u); }
}

// --- the set-aside of broken data -------------------------------------------------------------

namespace {

// Lays out a database and a session folder to be set aside, with contents that tell new from old.
// Folder 1 exists only in the new session and folder 9 only in the old backup, so a merge of the
// two would show. Of the folders, data/db is not created here; it comes from the start folders.
void MakeBrokenData(const StartTest* t, const std::function<std::string(const std::string&)>& r, bool old_backups) {
  (void)t;
  std::filesystem::create_directories(r("data/session/1/db"));
  testsupport::WriteHostFile(r("data/db/sys.sqlite"), "new db");
  testsupport::WriteHostFile(r("data/session/1/db/event.sqlite"), "new session");
  if (old_backups) {
    testsupport::WriteHostFile(r("data/db/sys.sqlite.broken"), "old db");
    std::filesystem::create_directories(r("data/session.broken/9"));
    testsupport::WriteHostFile(r("data/session.broken/9/old.txt"), "old session");
  }
}

}  // namespace

TEST_F(StartTest, SetAsideReplacesOlderBackups) {
  // The second pass writes its old backups over those that the first pass left. Folder 9 exists
  // just in that pass, and its absence afterwards shows that the backup folder was replaced as a
  // whole.
  for (bool old : {false, true}) {
    SCOPED_TRACE(old);
    MakeBrokenData(this, [this](const std::string& s) { return R(s); }, old);
    EXPECT_EQ(backupBrokenData(), 0);
    EXPECT_FALSE(std::filesystem::exists(R("data/db/sys.sqlite")));
    EXPECT_FALSE(std::filesystem::exists(R("data/session")));
    EXPECT_EQ(testsupport::ReadHostFile(R("data/db/sys.sqlite.broken")), "new db");
    EXPECT_EQ(testsupport::ReadHostFile(R("data/session.broken/1/db/event.sqlite")), "new session");
    EXPECT_FALSE(std::filesystem::exists(R("data/session.broken/9")));
  }
}

TEST_F(StartTest, SetAsideOfNothingSucceeds) {
  // After a failed migration of an old layout neither item exists yet.
  EXPECT_EQ(backupBrokenData(), 0);
  EXPECT_FALSE(std::filesystem::exists(R("data/db/sys.sqlite.broken")));
  EXPECT_FALSE(std::filesystem::exists(R("data/session.broken")));
  testsupport::WriteHostFile(R("data/db/sys.sqlite"), "db only");
  EXPECT_EQ(backupBrokenData(), 0);
  EXPECT_EQ(testsupport::ReadHostFile(R("data/db/sys.sqlite.broken")), "db only");
}

// Each case blocks one of the two backups, the database file or the session folder. In both, the
// two originals must be gone afterwards, the call returns -1, and the user sees one box with code
// -3.
TEST_F(StartTest, AFailedSetAsideDeletesBothAndShowsCodeMinus3) {
  initUiStringTable();
  struct Case {
    const char* what;
    std::function<void()> fault;
  } cases[] = {
      {"read-only old backup",
       [this] {
         const std::u16string p = (win_root + "/data/db/sys.sqlite.broken").toStdU16String();
         SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY);
       }},
      {"session backup refused by the layer",
       [this] {
         w32::SetPathFailure((win_root + "/data/session.broken").toStdU16String().c_str(), ERROR_ACCESS_DENIED);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeBrokenData(this, [this](const std::string& s) { return R(s); }, true);
    // The fault comes after the files are laid out, because a read-only old backup could not be
    // written by MakeBrokenData.
    c.fault();
    // Must exist before the call below, which shows a modal box and does not return until
    // something answers it.
    BoxAnswer answer([](QMessageBox* box) { box->accept(); });
    EXPECT_EQ(backupBrokenData(), -1);
    ASSERT_EQ(answer.texts.size(), 1u);
    EXPECT_EQ(answer.texts[0],
              "An error occurred (error code: -3). Please contact Kestrova Online Support for help.");
    EXPECT_EQ(answer.titles[0], "Kestrova Tessary");
    EXPECT_FALSE(std::filesystem::exists(R("data/db/sys.sqlite")));
    EXPECT_FALSE(std::filesystem::exists(R("data/session")));
    EXPECT_TRUE(LogHas("): ###### Backup system DB and session folder failed. ######\r\n"));
    const std::u16string p = (win_root + "/data/db/sys.sqlite.broken").toStdU16String();
    // Both faults are lifted whichever one was set, so that the next case can write its old
    // backups again and meets its own fault only.
    SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
    w32::SetPathFailure((win_root + "/data/session.broken").toStdU16String().c_str(), 0);
  }
}

// --- the update-failed box --------------------------------------------------------------------

TEST_F(StartTest, UpdateFailedBoxChoices) {
  initUiStringTable();
  // `set_aside` tells whether sys.sqlite has moved to its .broken name or still lies in its place.
  // Closing by the title bar gives kContinue like the button, but moves nothing and logs no click.
  struct Case {
    const char* what;
    std::function<void(QMessageBox*)> act;
    UpdateFailedChoice choice;
    bool set_aside;
    const char* line;
  } cases[] = {
      {"Continue", ClickButton("Continue"), UpdateFailedChoice::kContinue, true,
       "): ###### User click continue btn bkp system DB and session folder. ######\r\n"},
      {"Exit", ClickButton("Exit"), UpdateFailedChoice::kEnd, false,
       "): ###### User click exit btn, terminate tessary process. ######\r\n"},
      {"title-bar close", [](QMessageBox* box) { box->close(); }, UpdateFailedChoice::kContinue, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The backup made by the Continue case would otherwise still be there when the later cases
    // check that none was made.
    std::filesystem::remove_all(R("data/db/sys.sqlite.broken"));
    std::filesystem::remove_all(R("data/session.broken"));
    MakeBrokenData(this, [this](const std::string& s) { return R(s); }, false);
    const size_t before = Log().size();
    BoxAnswer answer(c.act);
    EXPECT_EQ(runUpdateFailedDialog(), c.choice);
    ASSERT_EQ(answer.texts.size(), 1u);
    EXPECT_EQ(answer.texts[0],
              "Failed to update Tessary database. Please set up your Tessary and sync data again to resume the "
              "syncing service.");
    EXPECT_EQ(answer.titles[0], "Kestrova Tessary");
    EXPECT_EQ(std::filesystem::exists(R("data/db/sys.sqlite.broken")), c.set_aside);
    EXPECT_EQ(std::filesystem::exists(R("data/db/sys.sqlite")), !c.set_aside);
    const std::string added = Log().substr(before);
    EXPECT_NE(added.find("): ###### Update Failed. ######\r\n"), std::string::npos);
    if (c.line) { EXPECT_NE(added.find(c.line), std::string::npos) << added; }
  }
}

TEST_F(StartTest, UpdateFailedBoxContinueWithAFailedSetAsideEnds) {
  initUiStringTable();
  MakeBrokenData(this, [this](const std::string& s) { return R(s); }, true);
  const std::u16string p = (win_root + "/data/db/sys.sqlite.broken").toStdU16String();
  SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY);
  int boxes = 0;
  // First the update-failed box (Continue), then the error box (OK).
  BoxAnswer first([&](QMessageBox* box) {
    ++boxes;
    ClickButton("Continue")(box);
  });
  std::unique_ptr<BoxAnswer> second;
  // The second answerer is queued before the dialog starts, because runUpdateFailedDialog blocks
  // from then on. The timer fires inside the event loop of the first box, so the answerer is in
  // place before the error box appears.
  QTimer::singleShot(0, [&] {
    second.reset(new BoxAnswer([&](QMessageBox* box) {
      // The first box may still be open when this answerer looks. Only the error box carries the
      // code -3, so the test on the text keeps it from accepting the wrong one.
      if (box->text().contains("-3")) {
        ++boxes;
        box->accept();
      }
    }));
  });
  // The user chose Continue, yet the result is kEnd: with the set-aside failed, the start must not
  // go on.
  EXPECT_EQ(runUpdateFailedDialog(), UpdateFailedChoice::kEnd);
  EXPECT_TRUE(LogHas("): Failed to backup broken data.\r\n"));
  SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(StartTest, MigrationOfADatabaseThatIsNoneFails) {
  // A SQLite file begins with a fixed header text. 4096 times 'x' has the size of a plausible page
  // but not that header, so it cannot be opened as a database.
  testsupport::WriteHostFile(R("data/db/sys.sqlite"), std::string(4096, 'x'));
  EXPECT_EQ(runClientUpdate(), -1);
}
