/*
 * Tests the start-up step that registers the icon overlay and folder menu libraries for the
 * current user and restarts Explorer when needed. Each test seeds the machine's registry as an
 * installer would, may add an earlier user registration or a stored flag, starts harmless
 * processes named explorer.exe and then calls setupIconOverlay. The outcome is read from the
 * user's registry, the flag in SystemDB, the fate of the processes and the log. Log checks come
 * after Logger::Destroy has closed the file. Some tests need root or a private mount namespace and
 * are skipped without them.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "icon-overlay.h"
#include "log_lines.h"
#include "logger.h"
#include "named_process.h"
#include "registry-key.h"
#include "shellreg_fixture.h"
#include "system-db.h"

namespace {

// Goes with kOverlayNames by index: entry i of both describes the same class. The loops below
// count to five, so a new entry needs both arrays and the loop limits changed.
const char* const kOverlayIds[] = {
    "{472CE1AD-5D53-4BCF-A1FB-3982A5F55138}", "{48AB5ADA-36B1-4137-99C9-2BD97F8788AB}",
    "{AEB16659-2125-4ADA-A4AB-45EE21E86469}", "{A433C3E0-8B24-40EB-93C3-4B10D9959F58}",
    "{C701AD67-3DF0-47C9-89CB-DFA6207BE229}"};
const char* const kOverlayNames[] = {"SyncedModule Class", "SyncingModule Class", "UnsuppModule Class",
                                     "ReadOnlyModule Class", "NoPermModule Class"};
const char kMenuId[] = "{2C4A5D61-009C-4561-9A33-6AFD542FD237}";
// The default value of this key is kMenuId, which links the handler to the class registered under
// CLSID.
const char kHandler[] = "SOFTWARE\\Classes\\*\\shellex\\tarvonHandlers\\Tessary.SyncFoldertarvon";
const char kSrc[] = "ui-client2/icon-overlay.cpp";

using testsupport::PollFor;
using FakeProcess = testsupport::NamedProcess;

class IconOverlayTest : public ShellRegTest {
 protected:
  void SetUp() override {
    ShellRegTest::SetUp();
    // The 32-bit test sets this variable; the x64 paths that the other tests expect depend on it
    // being unset.
    unsetenv("WIN32_WOW64");
    // Other users need to pass through this directory and bin_ to reach the program that runs
    // under uid 65534.
    chmod(temp_.path().c_str(), 0755);
    bin_ = temp_ / "bin";
    std::filesystem::create_directories(bin_);
    chmod(bin_.c_str(), 0755);
    std::filesystem::create_directories(c_ + "/log");
    std::ofstream(c_ + "/levels.conf") << "icon_overlay_debug=7\n";
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:\\log\\ui.log", "C:\\levels.conf", 50));
    std::filesystem::create_directories(c_ + "/db");
    // A derived fixture can switch this off in its constructor, which runs before SetUp.
    if (open_db_) {
      ASSERT_EQ(0, SystemDB::initialize("C:\\db\\sys.sqlite"));
    }
    // The expected library paths are built from the same shell folder that Windows code would ask
    // for, so no user name is written into the tests.
    WCHAR folder[MAX_PATH];
    ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder));
    local_ = ustring(folder).c_str_utf8();
  }
  void TearDown() override {
    SystemDB::destroy();
    Logger::Destroy();
  }
  std::string Log() const { return ReadHost("log/ui.log"); }
  ::testing::AssertionResult Logged(const char* tag, const std::string& text, const char* near) const {
    return testsupport::HasLogLine(Log(), {kSrc, tag, text + "\r\n", near, "../ui-client2/"}, true);
  }

  // The installer's keys: the service version and the identifiers, leaving out `missing`.
  void SeedInstaller(int missing = -1) const {
    // The default of -1 matches no index, so all five identifiers are written. A value of 2 leaves
    // out the third.
    std::string body =
        "[SOFTWARE\\Kestrova\\Tessary\\IconOverlay]\n\"major_version\"=dword:00000001\n"
        "\"minor_version\"=dword:00000002\n";
    for (int i = 0; i < 5; ++i) {
      if (i == missing) continue;
      body += "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\   Tessary" +
              std::to_string(i) + "]\n\"\"=sz:\"" + kOverlayIds[i] + "\\u0000\"\n";
    }
    SeedMachine(body);
  }
  std::string Library(const char* name, const char* arch = "x64") const {
    return local_ + "\\Tessary\\app\\icon-overlay\\10\\" + arch + "\\" + name;
  }
  // A key that cannot be opened gives "<no key>", which keeps it apart from a key that exists with
  // an empty value.
  static std::string Value(const std::string& path, const char* name = "") {
    RegistryKey k(RegistryKey::kCurrentUser, ustring(path), RegistryKey::kRead);
    return k.IsOpen() ? k.ReadString(name).c_str_utf8() : "<no key>";
  }
  // The user's registration as pellora writes it, in every key and value.
  void ExpectRegistered(const char* arch = "x64") const {
    // Every class needs its name, its library path and its threading model; the key is passed
    // along so that a failure names the class.
    for (int i = 0; i < 5; ++i) {
      const std::string key = std::string("SOFTWARE\\Classes\\CLSID\\") + kOverlayIds[i];
      EXPECT_EQ(kOverlayNames[i], Value(key)) << key;
      EXPECT_EQ(Library("brisel.dll", arch), Value(key + "\\InprocServer32")) << key;
      EXPECT_EQ("Apartment", Value(key + "\\InprocServer32", "ThreadingModel")) << key;
    }
    const std::string menu = std::string("SOFTWARE\\Classes\\CLSID\\") + kMenuId;
    EXPECT_EQ("KvelFoldertarvon Class", Value(menu));
    EXPECT_EQ(Library("tarvon.dll", arch), Value(menu + "\\InprocServer32"));
    EXPECT_EQ("Apartment", Value(menu + "\\InprocServer32", "ThreadingModel"));
    EXPECT_EQ(kMenuId, Value(kHandler));
  }
  // A registration in place before the start, with the given library path.
  static void PreRegister(const std::string& library) {
    // Writes only the library path of the first overlay class. The table below expects this alone,
    // together with a true flag, to count as a matching registration.
    RegistryKey k(RegistryKey::kCurrentUser,
                  ustring("SOFTWARE\\Classes\\CLSID\\") + kOverlayIds[0] + "\\InprocServer32", RegistryKey::kWrite);
    ASSERT_EQ(0, k.WriteString("", ustring(library)));
  }
  // Gives 1 or 0 for the stored flag and -1 when it cannot be read. A flag that was never stored
  // reads as 0 through the default passed here.
  static int Flag() {
    bool v = false;
    if (SystemDB::getWinRestartedExplorer(v, false) != 0) return -1;
    return v ? 1 : 0;
  }
  std::string UserHive() const { return ReadHost(".win32/registry/HKEY_CURRENT_USER.reg"); }

  // Set before SetUp runs; with false, SystemDB stays uninitialized and its calls for the flag are
  // expected to fail.
  bool open_db_ = true;
  // bin_ is a host directory, while local_ is a Windows path.
  std::string bin_, local_;
};

// One table: what is installed and registered before the start -> what the start does.
TEST_F(IconOverlayTest, RegistrationDecisions) {
  // A row reads from left to right as state before, then expected outcome. The row with another
  // library and flag 1 is rewritten and ends Explorer in spite of the flag; the row with the own
  // path and flag 1 is the only one returning 0 that leaves both alone.
  struct Case {
    const char* what;
    bool version_key;
    int missing_id;      // -1: all five identifiers installed
    const char* registered;  // "" none, "own" the library path pellora uses, else that path
    int flag;            // -1 absent, 0, 1
    int result;
    bool writes;         // the registration is (re)written
    bool explorer_ends;
  } cases[] = {
      {"version key missing", false, -1, "", -1, -1, false, false},
      {"third identifier missing", true, 2, "", -1, -1, false, false},
      {"all present, no registration", true, -1, "", -1, 0, true, true},
      {"registration of another library", true, -1, "C:\\old\\brisel.dll", 1, 0, true, true},
      {"matching registration, flag absent", true, -1, "own", -1, 0, true, true},
      {"matching registration, flag false", true, -1, "own", 0, 0, true, true},
      {"matching registration, flag true", true, -1, "own", 1, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the registration left by the previous case, which would otherwise decide this one.
    std::filesystem::remove(c_ + "/.win32/registry/HKEY_CURRENT_USER.reg");
    // Without the version key the identifiers' parent key is still created, with one unrelated
    // entry, so the missing version is seen apart from a missing parent.
    if (c.version_key)
      SeedInstaller(c.missing_id);
    else
      SeedMachine("[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\x]\n");
    // "own" cannot be a fixed path in the table, since the real one depends on the local
    // application data folder.
    if (*c.registered) PreRegister(std::string(c.registered) == "own" ? Library("brisel.dll") : c.registered);
    if (c.flag >= 0) {
      ASSERT_EQ(0, SystemDB::setWinRestartedExplorer(c.flag == 1));
    }
    // Taken after the case's own preparation, so that any difference later comes from
    // setupIconOverlay.
    const std::string hive_before = UserHive();
    const int flag_before = Flag();
    // A new process for each case: one ended by an earlier case could not show whether this one
    // ends Explorer.
    FakeProcess explorer(bin_, "explorer.exe");
    ASSERT_GT(explorer.pid(), 0);

    EXPECT_EQ(c.result, setupIconOverlay());
    if (c.writes) {
      ExpectRegistered();
      EXPECT_EQ(1, Flag());
    } else {
      EXPECT_EQ(hive_before, UserHive());
      EXPECT_EQ(flag_before, Flag());
    }
    if (c.explorer_ends)
      EXPECT_TRUE(explorer.EndsSoon());
    else
      EXPECT_FALSE(explorer.Ended());
    // Each start with a database that was reset begins without the flag.
    ASSERT_EQ(0, SystemDB::setWinRestartedExplorer(false));
    // The database is closed and its file deleted, because a stored false is not the same as an
    // absent flag, and the table tests both.
    SystemDB::destroy();
    std::filesystem::remove(c_ + "/db/sys.sqlite");
    ASSERT_EQ(0, SystemDB::initialize("C:\\db\\sys.sqlite"));
  }
  Logger::Destroy();
  // The log now holds the messages of all seven cases together, so these checks show that a
  // message appeared, not in which case. Error 2 is the Windows code for a file or key not found.
  EXPECT_TRUE(Logged("[ERROR]", "registry(HKLM, SOFTWARE\\Kestrova\\Tessary\\IconOverlay)::Read: RegOpenKeyExW (system error code = 2)",
                     "IconOverlay)::Read"));
  EXPECT_TRUE(Logged("[ERROR]", "failed to get icon overlay service", "failed to get icon overlay service"));
  EXPECT_TRUE(Logged("[WARNING]", "missing feature: filtered module", "missing feature"));
  // The pair (1, 2) is the major and minor version that SeedInstaller wrote.
  EXPECT_TRUE(Logged("[ERROR]", "icon overlay service is not compatible (1, 2)", "is not compatible"));
  EXPECT_TRUE(Logged("[ERROR]", "different version of icon overlay library (" + Library("brisel.dll") + ") is installed",
                     "different version"));
  EXPECT_TRUE(Logged("[ERROR]", "Not yet restarted explorer in this installation, restart explorer", "Not yet restarted"));
  EXPECT_TRUE(Logged("[ERROR]", "upgrading icon overlay ...", "upgrading icon overlay"));
  EXPECT_TRUE(Logged("[ERROR]", "icon overlay has been updated...", "has been updated"));
}

// An identifier is found by its exact text: one installed in other letter case is missing.
TEST_F(IconOverlayTest, IdentifiersCompareWithTheirCase) {
  std::string lower = kOverlayIds[0];
  for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  SeedMachine("[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\a]\n\"\"=sz:\"" +
              lower + "\\u0000\"\n");
  // The registry holds only the lower-case form, so the usual spelling is not found while the next
  // line finds the lower-case one. The last check asks for an identifier that is not there in any
  // spelling.
  EXPECT_EQ(-1, hasShellIconOverlay(kOverlayIds[0]));
  EXPECT_EQ(0, hasShellIconOverlay(ustring(lower)));
  EXPECT_EQ(-1, hasShellIconOverlay(kOverlayIds[1]));
}

// A second start after a registration leaves Explorer alone.
TEST_F(IconOverlayTest, TheSecondStartChangesNothing) {
  SeedInstaller();
  {
    // The block ends the first process before the second one starts, so the two never run side by
    // side.
    FakeProcess explorer(bin_, "explorer.exe");
    ASSERT_EQ(0, setupIconOverlay());
    EXPECT_TRUE(explorer.EndsSoon());
  }
  // The first start has registered the libraries and stored the flag, which is the state of the
  // last row in the table above.
  const std::string hive = UserHive();
  FakeProcess again(bin_, "explorer.exe");
  EXPECT_EQ(0, setupIconOverlay());
  EXPECT_EQ(hive, UserHive());
  EXPECT_FALSE(again.Ended());
}

TEST_F(IconOverlayTest, On32BitWindowsTheX86LibrariesAreRegistered) {
  SeedInstaller();
  // The variable present with "0" stands for 32-bit Windows; left unset, the libraries are
  // expected under x64.
  setenv("WIN32_WOW64", "0", 1);
  EXPECT_EQ(0, setupIconOverlay());
  ExpectRegistered("x86");
}

class IconOverlayWithoutDatabase : public IconOverlayTest {
 protected:
  IconOverlayWithoutDatabase() { open_db_ = false; }
};

// Neither reading nor storing the flag works: Explorer is restarted anyway, and the start
// goes on with 0.
TEST_F(IconOverlayWithoutDatabase, AFailingFlagRestartsExplorerAnyway) {
  SeedInstaller();
  // The registration already matches, so the unreadable flag is the only reason left to restart
  // Explorer.
  PreRegister(Library("brisel.dll"));
  FakeProcess explorer(bin_, "explorer.exe");
  EXPECT_EQ(0, setupIconOverlay());
  EXPECT_TRUE(explorer.EndsSoon());
  ExpectRegistered();
  Logger::Destroy();
  EXPECT_TRUE(Logged("[ERROR]", "Failed at 'SystemDB::getWinRestartExplorer', restart explorer anyway", "restart explorer anyway"));
  EXPECT_TRUE(Logged("[ERROR]", "Failed to set SystemDB::setWinRestartedExplorer to true (continuing)", "(continuing)"));
}

// The user's hive fills up after its first key: the start stops with -1, the key written
// stays, and Explorer is left alone.
TEST_F(IconOverlayTest, ARefusedWriteStopsTheRegistration) {
  SeedInstaller();
  const std::string hive_dir = c_ + "/.win32/registry";
  // Read before the mount, because the tmpfs hides the directory's files; the copy is written back
  // into the new drive afterwards.
  const std::string machine = ReadHost(".win32/registry/HKEY_LOCAL_MACHINE.reg");
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tessary-test", hive_dir.c_str(), "tmpfs", 0, "size=8k,mode=0700") != 0)
    GTEST_SKIP() << "no mount namespace for a small drive";
  // The machine's hive takes one page, the user's first one the other.
  std::ofstream(hive_dir + "/HKEY_LOCAL_MACHINE.reg", std::ios::binary) << machine;
  // Only the registry directory is on the small drive. The log and the database lie outside it and
  // keep working when it is full.
  FakeProcess explorer(bin_, "explorer.exe");
  EXPECT_EQ(-1, setupIconOverlay());
  // The empty string shows that the class key exists, while "<no key>" on the next line shows that
  // its subkey was never created. The failure therefore falls between the two.
  EXPECT_EQ("", Value(std::string("SOFTWARE\\Classes\\CLSID\\") + kOverlayIds[0]));
  EXPECT_EQ("<no key>", Value(std::string("SOFTWARE\\Classes\\CLSID\\") + kOverlayIds[0] + "\\InprocServer32"));
  EXPECT_FALSE(explorer.Ended());
  // The flag must stay false: if it were stored here, a later start could take the restart as
  // done.
  EXPECT_EQ(0, Flag());
  Logger::Destroy();
  umount2(hive_dir.c_str(), MNT_DETACH);
  // Code 112 is the Windows error for a full disk, which confirms that the write failed for the
  // intended reason.
  EXPECT_TRUE(Logged("[ERROR]", std::string("registry(2, SOFTWARE\\Classes\\CLSID\\") + kOverlayIds[0] +
                                    "\\InprocServer32)::OpenWrite: RegCreateKeyExW (system error code = 112)",
                     "::OpenWrite"));
  EXPECT_TRUE(Logged("[ERROR]", "failed to prepare icon overlay environment", "failed to prepare"));
}

// Only processes named exactly explorer.exe of pellora's own user are ended.
TEST_F(IconOverlayTest, OnlyTheUsersOwnExplorersAreEnded) {
  SeedInstaller();
  // Two matching processes show that the search does not stop at the first. The name explorer2.exe
  // would be caught by a comparison of the beginning only.
  FakeProcess first(bin_, "explorer.exe"), second(bin_, "explorer.exe"), other(bin_, "explorer2.exe");
  ASSERT_EQ(0, setupIconOverlay());
  EXPECT_TRUE(first.EndsSoon());
  EXPECT_TRUE(second.EndsSoon());
  EXPECT_FALSE(other.Ended());
  Logger::Destroy();
  for (FakeProcess* p : {&first, &second}) {
    EXPECT_TRUE(Logged("[ERROR]", "killing explorer with pid " + std::to_string(p->pid()), "killing explorer"));
    EXPECT_TRUE(Logged("[ERROR]", "terminating process with pid " + std::to_string(p->pid()), "terminating process"));
  }
  EXPECT_EQ(std::string::npos, Log().find("pid " + std::to_string(other.pid())));
}

TEST_F(IconOverlayTest, AnotherUsersExplorerIsLoggedAndLeftRunning) {
  if (getuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  SeedInstaller();
  FakeProcess nobody(bin_, "explorer.exe", 65534);
  ASSERT_GT(nobody.pid(), 0);
  // The process may still run as root just after its start. Waiting until /proc shows uid 65534
  // keeps setupIconOverlay from seeing it as the user's own.
  ASSERT_TRUE(PollFor([&] {
    std::ifstream st("/proc/" + std::to_string(nobody.pid()) + "/status");
    std::string line;
    while (std::getline(st, line))
      if (line.rfind("Uid:", 0) == 0) return line.find("65534") != std::string::npos;
    return false;
  }));
  ASSERT_EQ(0, setupIconOverlay());
  EXPECT_FALSE(nobody.Ended());
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(0, kill(nobody.pid(), 0));
  Logger::Destroy();
  // The first message is expected for this process too, as it is logged for a match by name. The
  // second must be missing, since it goes with processes that are really ended.
  EXPECT_TRUE(Logged("[ERROR]", "killing explorer with pid " + std::to_string(nobody.pid()), "killing explorer"));
  EXPECT_EQ(std::string::npos, Log().find("terminating process with pid " + std::to_string(nobody.pid())));
}

}  // namespace
