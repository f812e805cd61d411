/*
 * Pins down how Settings turns a key=value file into values: the built-in defaults, the parsing of
 * each key, and what a rejected file leaves behind. A test changes the fields of a Defaults object
 * that its file should affect, and ExpectAll then compares all of them, so a key that spills into
 * another setting fails too. The loading tests use their own Settings objects instead of the
 * singleton, so nothing carries over between cases. The token and permission checks are static and
 * need no object.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "fake_ui.h"

namespace {

// The values expected of a Settings object before any file is loaded. A default changed in
// Settings has to change here as well, or nearly every loading test fails.
struct Defaults {
  std::string pid = "/var/run/dravik.pid";
  std::string log = "/var/log/dravik.log";
  std::string level = "/var/log/dravik.debug";
  std::string cert = "";
  std::string work_dir = ".KestrovaWorkingDirectory";
  std::string fstat = "/tmp/file-status.sqlite";
  std::string filter = "/tmp/filter.sqlite";
  std::string history = "/tmp/history.sqlite";
  std::string system_filter = "/tmp/filter";
  std::string socket = "";
  std::string ui_socket = "";
  std::string token = "";
  std::string notice_token = "";
  size_t workers = 3;
  int ui_port = 1024;
  bool foreground = false;
};

// Uses EXPECT throughout, so one run reports every setting that is off. A new setting needs a
// field in Defaults and a line here, or its changes go unnoticed.
void ExpectAll(Settings& s, const Defaults& d) {
  EXPECT_EQ(d.pid, s.getPidFilePath().c_str_utf8());
  EXPECT_EQ(d.log, s.getLogFilePath().c_str_utf8());
  EXPECT_EQ(d.level, s.getLogLevelFilePath().c_str_utf8());
  EXPECT_EQ(d.cert, s.getCertPath().c_str_utf8());
  EXPECT_EQ(d.work_dir, s.getWorkDirName().c_str_utf8());
  EXPECT_EQ(d.fstat, s.getFStatDbPath().c_str_utf8());
  EXPECT_EQ(d.filter, s.getFilterDbPath().c_str_utf8());
  EXPECT_EQ(d.history, s.getHistoryDbPath().c_str_utf8());
  EXPECT_EQ(d.system_filter, s.getSystemFilterPath().c_str_utf8());
  EXPECT_EQ(d.socket, s.getSocketPath().c_str_utf8());
  EXPECT_EQ(d.ui_socket, s.getUISocketPath().c_str_utf8());
  EXPECT_EQ(d.token, s.getIPCToken().c_str_utf8());
  EXPECT_EQ(d.notice_token, s.getNoticeToken().c_str_utf8());
  EXPECT_EQ(d.workers, s.getWorkerCount());
  EXPECT_EQ(d.ui_port, s.getUIPort());
  EXPECT_EQ(d.foreground, s.isForeground());
}

class SettingsFile : public ::testing::Test {
 protected:
  // Overwrites the same file on each call while the Settings object keeps its state, which lets a
  // test load several contents one after another into one object.
  int Load(Settings& s, const std::string& content) {
    dir.write("client.conf", content);
    return s.loadConfigSettings(ustring(dir.win("client.conf").c_str()));
  }
  fake_ui::TempDir dir;
};

TEST_F(SettingsFile, DefaultsWithoutAFile) {
  Settings s;
  ExpectAll(s, Defaults());
  // Only the singleton's identity is checked here, not its values, since other tests in the same
  // process may have loaded a file into it.
  EXPECT_EQ(&Settings::getInstance(), &Settings::getInstance());
}

TEST_F(SettingsFile, EachKeyAsTheFileGivesIt) {
  struct Case {
    const char* content;
    std::function<void(Defaults&)> expect;
  };
  // Numbers are read from their leading digits: "1025abc" gives 1025, "abc" gives 0, and leading
  // blanks inside quotes are skipped. The port is not clamped, so -5 stays -5, while the worker
  // count is held to 0..16 even for 99999999999, which does not fit in 32 bits. Only the exact
  // word "true" turns the foreground flag on. A quoted empty value is accepted and leaves the
  // setting as it was.
  const Case cases[] = {
      {"ui_port=1025\n", [](Defaults& d) { d.ui_port = 1025; }},
      {"ui_port=1025abc\n", [](Defaults& d) { d.ui_port = 1025; }},
      {"ui_port=abc\n", [](Defaults& d) { d.ui_port = 0; }},
      {"ui_port='  77'\n", [](Defaults& d) { d.ui_port = 77; }},
      {"ui_port=-5\n", [](Defaults& d) { d.ui_port = -5; }},
      {"ui_port=\"\"\n", [](Defaults&) {}},
      {"is_foreground=true\n", [](Defaults& d) { d.foreground = true; }},
      {"is_foreground=TRUE\n", [](Defaults&) {}},
      {"is_foreground=1\n", [](Defaults&) {}},
      {"is_foreground=''\n", [](Defaults&) {}},
      {"worker_count=0\n", [](Defaults& d) { d.workers = 0; }},
      {"worker_count=5\n", [](Defaults& d) { d.workers = 5; }},
      {"worker_count=5x\n", [](Defaults& d) { d.workers = 5; }},
      {"worker_count=abc\n", [](Defaults& d) { d.workers = 0; }},
      // Out of range: clamped to 0..16 instead of a huge unsigned count.
      {"worker_count=-1\n", [](Defaults& d) { d.workers = 0; }},
      {"worker_count=17\n", [](Defaults& d) { d.workers = 16; }},
      {"worker_count=16\n", [](Defaults& d) { d.workers = 16; }},
      {"worker_count=99999999999\n", [](Defaults& d) { d.workers = 16; }},
      {"pid_file_path=C:\\run\\dravik.pid\n", [](Defaults& d) { d.pid = "C:\\run\\dravik.pid"; }},
      {"log_file_path='C:\\a b\\d.log'\n", [](Defaults& d) { d.log = "C:\\a b\\d.log"; }},
      {"log_level_file_path=L\ncert_path=C\nwork_dir_name=W\nfstat_db_path=F\n"
       "filter_db_path=G\nhistory_db_path=H\nsystem_filter_path=S\nsocket_path=P\n"
       "ui_socket_path=U\n",
       [](Defaults& d) {
         // Each of the nine keys gets a letter of its own, so two keys stored in each other's
         // place would be noticed.
         d.level = "L";
         d.cert = "C";
         d.work_dir = "W";
         d.fstat = "F";
         d.filter = "G";
         d.history = "H";
         d.system_filter = "S";
         d.socket = "P";
         d.ui_socket = "U";
       }},
      {"pid_file_path=\"\"\ncert_path=''\n", [](Defaults&) {}},
      {"ipc_token=0123456789abcdef0123456789abcdef\n",
       [](Defaults& d) { d.token = "0123456789abcdef0123456789abcdef"; }},
      {"notice_token=fedcba9876543210fedcba9876543210\n",
       [](Defaults& d) { d.notice_token = "fedcba9876543210fedcba9876543210"; }},
      // Keys that only the tray program uses change nothing.
      {"db_path=X\nlog_path=Y\nconfig_path=Z\n", [](Defaults&) {}},
      {"# a comment\n\nui_port = 2000 # trailing comment\n", [](Defaults& d) { d.ui_port = 2000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // A fresh object for each case, because a load keeps the settings its file does not name.
    Settings s;
    EXPECT_EQ(0, Load(s, c.content));
    Defaults d;
    c.expect(d);
    ExpectAll(s, d);
  }
}

TEST_F(SettingsFile, RejectedFileKeepsEveryDefault) {
  struct Case {
    const char* name;
    const char* content;  // null: no file at all
  };
  // Loading is all or nothing: in the first case two good lines come before the malformed one, yet
  // neither takes effect. An empty value without quotes rejects the whole file, unlike the quoted
  // empty value, which loads with result 0.
  const Case cases[] = {
      {"one malformed line", "ui_port=1025\nworker_count=5\nthis is not a key value line\n"},
      {"empty unquoted value", "ui_port=1025\nworker_count=\n"},
      {"missing file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    if (c.content) {
      EXPECT_EQ(-1, Load(s, c.content));
    } else {
      EXPECT_EQ(-1, s.loadConfigSettings(ustring(dir.win("nothing-here.conf").c_str())));
    }
    ExpectAll(s, Defaults());
  }
  Settings s;
  // An empty path fails like a missing file and changes nothing.
  EXPECT_EQ(-1, s.loadConfigSettings(ustring("")));
  ExpectAll(s, Defaults());
}

TEST_F(SettingsFile, LaterLoadOverlaysOnlyItsOwnKeys) {
  Settings s;
  ASSERT_EQ(0, Load(s, "ui_port=3000\nis_foreground=true\nworker_count=2\n"));
  // The good port line comes first, so this shows that a failed load also leaves values from an
  // earlier successful load alone: the port stays 3000, not 4000.
  ASSERT_EQ(-1, Load(s, "ui_port=4000\nbroken line\n"));
  // Names only two keys, so the port must survive from the first load while the worker count goes
  // from 2 to 6.
  ASSERT_EQ(0, Load(s, "worker_count=6\nis_foreground=\"\"\n"));
  Defaults d;
  d.ui_port = 3000;
  d.foreground = true;  // the empty value keeps what was there
  d.workers = 6;
  ExpectAll(s, d);
}

TEST(SettingsToken, OnlyThirtyTwoLowerCaseHexDigits) {
  struct Case {
    const char* token;
    bool good;
  };
  // The rejected tokens include lengths of 31 and 33, an upper-case letter run, a "g" and a blank.
  // The last one is 30 hex digits and a two-byte UTF-8 character: 32 bytes in all, so a check of
  // the byte length alone would let it through.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"00000000000000000000000000000000", true},
      {"", false},
      {"a", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789ABCDEF0123456789abcdef", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef 123456789abcdef", false},
      {"0123456789abcdef0123456789abcd\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(c.good, Settings::IsWellFormedToken(ustring(c.token)));
  }
}

TEST_F(SettingsFile, ReadableByOthers) {
  dir.write("client.conf", "ui_port=1\n");
  // Two paths to the same file: chmod takes the host's form, Settings the form it is given when
  // loading.
  const std::string host = dir.file("client.conf");
  const ustring win(dir.win("client.conf").c_str());
  struct Case {
    mode_t mode;
    bool readable;
  };
  // Only the read bits of group and others count. Mode 0620 lets the group write but not read, so
  // the answer is false, while 0604 is true through the last digit alone.
  for (const Case& c : {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0644, true},
                        Case{0604, true}, Case{0620, false}}) {
    // The trace prints the mode in decimal, so a failure at 0640 shows as 416.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(0, chmod(host.c_str(), c.mode));
    EXPECT_EQ(c.readable, Settings::IsReadableByOthers(win));
  }
  // A missing file also gives false, so false does not tell a caller that the file exists.
  EXPECT_FALSE(Settings::IsReadableByOthers(ustring(dir.win("missing.conf").c_str())));
}

}  // namespace
