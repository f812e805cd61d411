// The first run from end to end, in the test's own process: PelloraMain with this tree's
// dravik.exe and kintrel.exe in R/app/bin and the shipped filter files in R/app/conf, against
// the NAS simulator (its self-signed certificate, a "home" share holding a file and a second
// share). The test acts as the user from a thread of its own: Start Now, the connection page,
// the certificate question, the folder page, Finish; then the rows, the session folders, the
// daemon and the file that arrives, and the quit. Pictures of every page go to
// <build>/tests/uiwizard/pictures/first-run-<ssl|plain>/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "cert_fingerprint.h"
#include "client-manager.h"
#include "connection-setting-page.h"
#include "folder-tree-widgets.h"
#include "gui_script.h"
#include "host_files.h"
#include "nas_sim.h"
#include "pellora-main.h"
#include "set-sync-folder-page.h"
#include "set-sync-folder.h"
#include "sqlite_rows.h"
#include "user-root.h"
#include "welcome-page.h"
#include "win32.h"
#include "wizard.h"

namespace {

using testsupport::GuiScript;
using testsupport::VisibleBox;

const char kUser[] = "alice";
const char kPassword[] = "Alice-Secret-Pass-91";
const char kSerial[] = "DB-FIRST-RUN-1";
const char kServerId[] = "srv-first-run";

// Posted, so that a step never waits inside the modal loops the click opens.
void PostClick(QAbstractButton* b) {
  // The button is also the timer's context object, so a click still pending when the button is
  // destroyed is dropped instead of running on a dead pointer.
  QTimer::singleShot(0, b, [b] { b->click(); });
}

QWidget* BusyBox() {
  // The box is recognised by its class name through the Qt meta-object, and a hidden one does not
  // count, so null means that no busy box is on screen at this moment.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->inherits("KvelProcessingMsgBox")) return w;
  return nullptr;
}

// The parameter is the state of the SSL check box: true runs the certificate question and the
// fingerprint checks, false expects no message box at all.
class FirstRunTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    std::filesystem::create_directories(temp / "c");
    // D:\Tessary has to exist before the run, because the folder step picks it in the tree instead
    // of creating it.
    std::filesystem::create_directories(temp / "d/Tessary");
    setenv("WIN32_DRIVE_C", (temp / "c").c_str(), 1);
    setenv("WIN32_DRIVE_D", (temp / "d").c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (temp / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
    // Qt reads this variable when the application object is made, so it is set before PelloraMain
    // runs. Pages can then be grabbed without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("WIN32_PROCESS_SCOPE", "descendants", 1);
    setenv("WIN32_COMPUTERNAME", "DESK-PC", 1);
    WCHAR local[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, local), 0);
    // The same folder is kept in two forms: win_root, with forward slashes, goes to the program,
    // and root, the host path, is what R() builds on for the test's own file access.
    win_root = QString::fromUtf16(local) + QStringLiteral("\\Tessary");
    win_root.replace('\\', '/');
    setPerUserRootForTest(win_root);
    std::string host;
    ASSERT_TRUE(w32::WindowsToHost(win_root.toStdU16String(), host));
    root = host;
    // What the installation ships beside the program.
    for (const char* d : {"app/bin", "app/conf", "app/log_template"}) std::filesystem::create_directories(R(d));
    std::filesystem::copy_file(DRAVIK_EXE, R("app/bin/dravik.exe"));
    std::filesystem::copy_file(KINTREL_EXE, R("app/bin/kintrel.exe"));
    for (const char* f : {"blacklist.filter", "filter", "whitelist.filter", "force-hash-check-list.filter"})
      std::filesystem::copy_file(std::string(TESSARY_SOURCE_DIR) + "/install/app/conf/" + f, R(std::string("app/conf/") + f));
    testsupport::WriteHostFile(R("app/log_template/syncfolder_c.debug"),
                               "ui_mgr_debug=7\nclient_debug=7\ndefault_component=7\n");

    ASSERT_TRUE(nas.Start()) << nas.error();
    Json::Value model;
    // One user and an empty session list: the program has to log in with the password typed on the
    // connection page.
    model["users"][kUser] = kPassword;
    model["sessions"] = Json::Value(Json::arrayValue);
    ASSERT_TRUE(nas.Model(model)) << nas.error();
    ASSERT_TRUE(nas.SetUser(1000, {100}, true));
    // The serial comes back at the end as jx_id in connection_table, and the certificate chosen
    // here is the one whose fingerprint is compared there.
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", kSerial}, {"server_id", kServerId}, {"tls_cert", "foreign"}})));
    share = temp / "share-home";
    std::filesystem::create_directories(share);
    // The file lies in the share's folder before the program starts, so its arrival in D:\Tessary
    // shows that a download took place.
    testsupport::WriteHostFile(share + "/hello.txt", "from the NAS");
    // The id 5 is checked again in the session row. An empty return means that the simulator
    // refused the request, and a failed assertion here keeps the test body from running.
    ASSERT_FALSE(AddShare(5, "home", share).empty());
    ASSERT_FALSE(AddShare(9, "team", "").empty());
    picture_dir = std::string(UIWIZARD_PICTURE_DIR) + (GetParam() ? "/first-run-ssl" : "/first-run-plain");
    std::filesystem::create_directories(picture_dir);
  }
  void TearDown() override {
    release_pool = true;
    setPerUserRootForTest(QString());
  }
  std::string AddShare(uint64_t id, const char* name, const std::string& folder) {
    Json::Value req = NasSim::Obj({{"op", "add_view"}, {"view_id", Json::UInt64(id)}, {"node_id", Json::UInt64(id)},
                                   {"remote_path", "/"}, {"name", name}});
    // Without a folder the field is left out of the request, and the answer still has to name one,
    // since the caller takes an empty string as failure.
    if (!folder.empty()) req["folder"] = folder;
    Json::Value answer = nas.Call(req);
    return answer["ok"].asBool() ? answer["view"]["folder"].asString() : std::string();
  }
  std::string R(const std::string& rel) const { return root + "/" + rel; }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(R(rel)); }
  void Picture(QWidget* w, const char* name) {
    EXPECT_TRUE(w->grab().save(QString::fromStdString(picture_dir + "/" + name + ".png"))) << name;
  }
  std::vector<std::string> Rows(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    // Opened read-only, so that looking never creates the database. A failed open gives no rows,
    // and the close below is still needed because SQLite may hand out a handle even then.
    if (sqlite3_open_v2(R("data/db/sys.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
      rows = testsupport::SqliteRows(db, sql);
    sqlite3_close(db);
    return rows;
  }
  pid_t DaemonPid() const {
    if (!Exists("daemon.pid")) return 0;
    const std::string text = testsupport::ReadHostFile(R("daemon.pid"));
    // Skips to the first digit and lets atol stop at the first character after the number, so
    // "4312\n" gives 4312. A missing file or one without digits gives 0, which the step after
    // Finish takes as "not yet".
    const size_t at = text.find_first_of("0123456789");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str() + at));
  }

  // Members are destroyed in reverse order, so the simulator goes before the directory that holds
  // the folder of its "home" share.
  testsupport::TempDir temp{"first-run"};
  std::string root, share, picture_dir;
  QString win_root;
  NasSim nas;
  GuiScript script;
  // Atomic, because pool threads poll it while the script's step sets it.
  std::atomic<bool> release_pool{false};
};

// The steps are queued first and run in order while PelloraMain is busy: false means that the step
// is tried again, true passes on to the next. They share the locals below by reference, and what
// they record is checked after the program has ended.
TEST_P(FirstRunTest, FromTheWelcomePageToAFileThatArrives) {
  const bool ssl = GetParam();
  Wizard* wizard = nullptr;
  ClientManager* hub = nullptr;
  std::vector<std::string> boxes;
  bool service_started = false, kintrel_port = false, busy_seen = false;
  pid_t dravik = 0;
  std::atomic<int> blockers{0};

  // The welcome page, once the event loop runs.
  script.Add([&] {
    QDialog* d = testsupport::VisibleWizard();
    wizard = qobject_cast<Wizard*>(d);
    // The first call only leaves a mark on the application object and returns false, so the wizard
    // is touched on the second call at the earliest. A call that finds no wizard takes the same
    // way out.
    if (!wizard || !QCoreApplication::instance()->property("looping").isValid()) {
      QCoreApplication::instance()->setProperty("looping", true);
      return false;
    }
    if (wizard->currentId() != Wizard::WELCOME_PAGE) return false;
    EXPECT_EQ(wizard->mode(), 0);
    // Kept for the step after Finish, which asks the hub when the wizard is no longer visible.
    hub = wizard->hub();
    Picture(wizard, "1-welcome");
    PostClick(wizard->welcomePage()->startButton());
    return true;
  });
  script.Add([&] {
    if (wizard->currentId() != Wizard::CONNECTION_PAGE) return false;
    ConnectionSettingPage* p = wizard->connectionPage();
    p->addressEdit()->setText(QString::fromStdString("127.0.0.1:" + std::to_string(nas.port())));
    p->userEdit()->setText(kUser);
    p->passwordEdit()->setText(kPassword);
    p->computerNameEdit()->setText("DESK-PC");
    p->sslCheckBox()->setChecked(ssl);
    Picture(wizard, "2-connection");
    PostClick(wizard->button(QWizard::NextButton));
    return true;
  });
  if (ssl) {
    script.Add([&] {
      QMessageBox* box = VisibleBox();
      if (!box) return false;
      // The text is recorded so that the count at the end can tell this one expected question from
      // further boxes.
      boxes.push_back(box->text().toStdString());
      Picture(box, "3-certificate-question");
      // The button is found by its role, which holds whatever its caption or position is.
      for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == QMessageBox::AcceptRole) PostClick(b);
      return true;
    });
  }
  script.Add([&] {
    if (VisibleBox()) {  // any other question is an error here
      // The box is recorded and closed, and the step is tried again. The run can go on, and the
      // check on the number of boxes fails at the end.
      boxes.push_back(VisibleBox()->text().toStdString());
      VisibleBox()->done(0);
      return false;
    }
    if (wizard->currentId() != Wizard::FOLDER_PAGE) return false;
    SetSyncFolder* w = wizard->folderPage()->folderWidget();
    // Both shares must be listed before anything is chosen; a half-filled page is tried again.
    if (!w->serverTree() || w->serverListPending() || w->serverTree()->topLevelItemCount() != 2) return false;
    // D:\Tessary, the home share (preselected).
    KvelTreeWidget* tree = w->localTree();
    QTreeWidgetItem* d = nullptr;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (tree->topLevelItem(i)->text(0) == "D:\\") d = tree->topLevelItem(i);
    if (!d) return false;
    // The drive is expanded before its children are searched. Should Tessary not be among them,
    // nothing is chosen and the check of local_path below reports it.
    d->setExpanded(true);
    for (int i = 0; i < d->childCount(); ++i)
      if (d->child(i)->text(0) == "Tessary") tree->setCurrentItem(d->child(i));
    // No step clicked a share, so this checks the page's own preselection.
    EXPECT_EQ(w->server_path, QStringLiteral("home"));
    EXPECT_EQ(w->local_path, QStringLiteral("D:\\Tessary"));
    EXPECT_FALSE(wizard->button(QWizard::BackButton)->isVisible());
    EXPECT_TRUE(wizard->folderPage()->syncRulesButton()->isEnabled());
    EXPECT_TRUE(wizard->button(QWizard::NextButton)->isEnabled());
    Picture(wizard, "4-folders");
    // Every pool thread held, so the default rules wait and their busy box can be seen.
    const int n = QThreadPool::globalInstance()->maxThreadCount();
    // As many tasks as the pool has threads, each holding its thread until release_pool is set.
    // Work queued after them has to wait.
    for (int i = 0; i < n; ++i)
      QtConcurrent::run([&] {
        ++blockers;
        while (!release_pool) QThread::msleep(2);
      });
    return true;
  });
  script.Add([&] {
    // Next is clicked only when each blocker has really started. With a thread still free, the
    // rules could load at once and the busy box might never be seen.
    if (blockers < QThreadPool::globalInstance()->maxThreadCount()) return false;
    PostClick(wizard->button(QWizard::NextButton));
    return true;
  });
  script.Add([&] {
    QWidget* busy = BusyBox();
    if (!busy) return false;
    busy_seen = true;
    Picture(busy, "5-busy");
    // Set after the picture is taken; from here the waiting work can run and the wizard can reach
    // its last page.
    release_pool = true;
    return true;
  });
  script.Add([&] {
    if (VisibleBox()) {
      boxes.push_back(VisibleBox()->text().toStdString());
      VisibleBox()->done(0);
      return false;
    }
    if (wizard->currentId() != Wizard::FINISH_PAGE) return false;
    Picture(wizard, "6-finish");
    PostClick(wizard->button(QWizard::FinishButton));
    return true;
  });
  // The wizard closed, pellora goes on: the daemon started, linked and syncing.
  script.Add([&] {
    if (testsupport::VisibleWizard()) return false;
    // These values are read again at each try, so the ones that stay are from the moment the
    // daemon's pid was found. They must be taken during the run, as the daemon and its pid file
    // are gone after the quit.
    service_started = hub->isServiceStarted();
    kintrel_port = Exists("data/config/kintrel.port");
    dravik = DaemonPid();
    return dravik > 0;
  });
  // The whole content is compared, so a file that is only partly written keeps the step waiting.
  script.Add([&] { return testsupport::ReadHostFile(temp / "d/Tessary/hello.txt") == "from the NAS"; });
  script.Add([&] {
    // quit() ends the event loop with code 0, which is the result expected of PelloraMain below.
    QCoreApplication::quit();
    return true;
  });

  static char name[] = "pellora.exe";
  // QApplication keeps using the argument array for as long as it lives, hence static and writable
  // storage.
  static char* argv[] = {name, nullptr};
  // Started before PelloraMain, since that call returns only when the program has quit.
  script.Start();
  const int code = PelloraMain(1, argv);
  script.Finish();
  release_pool = true;
  // On failure the number of finished steps tells where the run stopped, and the start of the
  // program's log is printed with it.
  ASSERT_FALSE(script.failed()) << "steps done: " << script.completed() << "\n"
                                << testsupport::ReadHostFile(R("log/ui.log")).substr(0, 20000);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(busy_seen);
  EXPECT_TRUE(service_started);
  EXPECT_TRUE(kintrel_port);
  if (ssl) {
    ASSERT_EQ(boxes.size(), 1u);
  } else {
    EXPECT_TRUE(boxes.empty());
  }

  // The connection, with the certificate the user accepted.
  const std::string fingerprint = ssl ? testcert::Fingerprint(nas.foreign_cert_file()) : "";
  // With SSL the row reads "1|70|DB-FIRST-RUN-1|1|" followed by the fingerprint; without it,
  // "1|70|DB-FIRST-RUN-1|0|" with nothing after the last bar.
  EXPECT_EQ(Rows("SELECT linked, protocol_version, jx_id, use_ssl, ssl_cert_fingerprint FROM connection_table"),
            std::vector<std::string>{std::string("1|70|") + kSerial + "|" + (ssl ? "1" : "0") + "|" + fingerprint});
  const std::vector<std::string> sessions = Rows("SELECT id, share_name, view_id, sync_folder FROM session_table");
  ASSERT_EQ(sessions.size(), 1u);
  // The id is the text before the first bar: "1|home|5|D:\Tessary\" gives "1". It also names the
  // session's folder under data/session.
  const std::string id = sessions[0].substr(0, sessions[0].find('|'));
  EXPECT_EQ(sessions[0], id + "|home|5|D:\\Tessary\\");
  EXPECT_TRUE(std::filesystem::is_directory(R("data/session/" + id + "/db")));
  const std::string rules = testsupport::ReadHostFile(R("data/session/" + id + "/conf/blacklist.filter"));
  EXPECT_NE(rules.find("black_prefix = \".\""), std::string::npos) << rules;
  EXPECT_TRUE(std::filesystem::exists(temp / "d/Tessary/desktop.ini"));
  // open_folder is stored without the trailing backslash that sync_folder has in the session row.
  EXPECT_EQ(Rows("SELECT value FROM system_table WHERE key = 'open_folder'"), std::vector<std::string>{"D:\\Tessary"});
  // dravik linked the connection with the fingerprint, and stopped at the quit.
  const std::string daemon_log = testsupport::ReadHostFile(R("log/daemon.log"));
  if (ssl) {
    EXPECT_NE(daemon_log.find(fingerprint), std::string::npos);
  }
  EXPECT_NE(daemon_log.find("link_connection"), std::string::npos);
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has waited for still counts as existing, so this also needs the daemon to have been reaped.
  EXPECT_NE(kill(dravik, 0), 0);
  EXPECT_FALSE(Exists("daemon.pid"));
}

// The two runs are named Ssl/FirstRunTest.FromTheWelcomePageToAFileThatArrives/Ssl and the same
// with /Plain.
INSTANTIATE_TEST_SUITE_P(Ssl, FirstRunTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "Ssl" : "Plain"); });

}  // namespace
