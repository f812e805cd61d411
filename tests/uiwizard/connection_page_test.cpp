// The wizard's connection page offscreen against the NAS simulator, the lookup simulator,
// tinyproxy and a scripted kintrel control server, all on 127.0.0.1: what the page lets the
// user type, each way a validation ends (text, Settings button, what is handed to the wizard
// and stored), the certificate the user accepts with "Proceed anyway" and no other, the
// registry lookup off the GUI thread, and no secret in the log. Pictures (not compared) go to
// <build>/tests/uiwizard/pictures/connection-<dpi>/.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cert-pins.h"
#include "cert_fingerprint.h"
#include "channel.h"
#include "connection-setting-page.h"
#include "jx-manager.h"
#include "kvel-msgbox.h"
#include "lookup-service-client.h"
#include "loopback.h"
#include "loopback_listener.h"
#include "nas_sim.h"
#include "nas_user.h"
#include "pellora-start.h"
#include "punchd_script.h"
#include "relay_sims.h"
#include "route_sims.h"
#include "system-setting.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "uiwizard_support.h"
#include "wizard.h"

namespace {

using testsupport::BoxAnswer;
using testsupport::ClickRole;
using testsupport::GuiScript;
using uiapp::PollUntil;
using uiapp::Spin;
using uiapp::U;

// The user name, password and session that SetUp() gives the NAS simulator, and the password of
// the proxy. The secrets are long, unusual strings because some tests search the log for them: a
// short or common word could turn up there by chance and fail the search.
const char kUser[] = "alice";
const char kPassword[] = "Alice-Account-Pass-73";
const char kSession[] = "Granted-Session-5d2e";
const char kProxyPassword[] = "Proxy-Secret-Pass-19";
// The NAS id the wizard stores (jx_id) is what the test connection reports as the serial.
const char kSerial[] = "DB-7301";
const char kServerId[] = "srv-7301";
// An address with neither a dot nor a port. The route tests type it as a relay ID, which sends the
// page to the lookup simulator instead of straight to a host.
const char kRelayId[] = "nas-7301";

// Request numbers by which a test addresses the NAS simulator: to script the reply to one kind of
// request, to release a held one or to list those that arrived.
enum Cmd { QUERY_USER_INFO = 17, AUTH = 18, QUERY_SERVER_INFO = 25 };

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const ustring& s) { return s.c_str_utf8(); }

// A visible busy box, or null.
QWidget* BusyBox() {
  // Hidden top-level widgets are in this list too, hence the visibility check. inherits() compares
  // the class name as text, so renaming the box's class makes this return null without any compile
  // error.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->inherits("KvelProcessingMsgBox")) return w;
  return nullptr;
}

// Gives each test its own NAS simulator, control server and log file on top of the base fixture. A
// test usually calls Open() for a wizard on the connection page, Fill() for the edits, then runs
// the validation and checks it with ExpectFailure() or ExpectSuccess().
class ConnectionPage : public uiwizard::WizardHubTest {
 protected:
  void SetUp() override {
    WizardHubTest::SetUp();
    // Ends a logger that is still running, so that Initialize() below starts one with this test's
    // own file and levels.
    Logger::Destroy();
    // Tests look for log lines that must be there, such as "ver: 70", and for secrets that must
    // not. Lowering a level can fail the first kind and lets the second kind pass without having
    // searched much.
    testsupport::WriteHostFile(temp / "levels.conf",
                               "wizard_debug=7\nproto_ui_debug=7\ndefault_component=7\nui_mgr_debug=7\n"
                               "system_db_debug=7\nchannel_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                    ustring((temp / "levels.conf").c_str()), 50));
    std::filesystem::create_directories(root_host + "/data/config");
    std::filesystem::create_directories(root_host + "/app/conf");
    std::filesystem::create_directories(drive_c + "/Users/u");
    // Two lines: the port of the scripted control server, then its token.
    testsupport::WriteHostFile(root_host + "/data/config/kintrel.port",
                               std::to_string(control.port()) + "\n" + punchd_script::kToken + "\n");
    ASSERT_TRUE(testsupport::StartNasForUser(nas, kUser, kPassword, kSession));
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", kSerial}, {"server_id", kServerId}})));
    // With this CA the simulator's "main" certificate verifies, so the page asks no question about
    // it. Tests that need the question switch the simulator to "foreign".
    Channel::SetVerifyCAPath(ustring(nas.ca_file().c_str()));
    // Has to be set before a wizard is opened, because the page starts with this name in its
    // computer name edit.
    setenv("WIN32_COMPUTERNAME", "PC-OF-ALICE", 1);
  }
  void TearDown() override {
    // The registry is a singleton: a connection left in it would still be held in the next test of
    // the process, where a first link to the same NAS would then be refused with text 108. The
    // lookup hosts set through UseLookup() are reset for a similar reason.
    JXManager::getInstance()->clear();
    SetLookupHosts("", "");
    unsetenv("WIN32_COMPUTERNAME");
    WizardHubTest::TearDown();
  }

  // The wizard of `mode` on its connection page (mode 3 relinks `stored`).
  std::unique_ptr<Wizard> Open(int mode, const ConnectionInfo* stored = nullptr) {
    // In mode 0 another page comes before the connection page, so next() is needed to get there;
    // modes 1 and 3 start on it. The stored connection is handed over before show(), so that the
    // page finds it when it fills its edits.
    std::unique_ptr<Wizard> w(new Wizard(mode, hub.get()));
    if (stored) w->setConnectionInfo(*stored);
    w->show();
    Spin();
    if (mode == 0) w->next();
    Spin();
    EXPECT_EQ(Wizard::CONNECTION_PAGE, w->currentId());
    return w;
  }
  // setText() also works on a disabled edit, so this can fill in the user name in mode 3, where a
  // person could not type one. The final Spin() lets the events that follow the changes run before
  // a button is looked at.
  static void Fill(Wizard& w, const std::string& address, const std::string& user = kUser,
                   const std::string& password = kPassword, const std::string& computer = "PC-7") {
    ConnectionSettingPage* p = w.connectionPage();
    p->addressEdit()->setText(Q(address));
    p->userEdit()->setText(Q(user));
    p->passwordEdit()->setText(Q(password));
    p->computerNameEdit()->setText(Q(computer));
    Spin();
  }
  std::string Direct() const { return "127.0.0.1:" + std::to_string(nas.port()); }
  // An address where nothing listens: the port was free a moment ago and the test does not bind
  // it, so a connection attempt is refused instead of timing out.
  static std::string Gone() { return "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()); }

  // The lookup simulator as the program finds it: its address in services.conf.
  void UseLookup(LookupSim& lookup) {
    // Both lookup hosts lead to the same simulator. The file alone changes nothing until
    // loadServiceSettings() reads it, and the simulator has to be started first so that Host() can
    // name it.
    testsupport::WriteHostFile(root_host + "/app/conf/services.conf",
                               "lookup_host=" + lookup.Host() + "\nlookup_global_host=" + lookup.Host() + "\n");
    loadServiceSettings();
  }

  // A stored connection to the simulator, as the relink wizard gets it.
  ConnectionInfo StoreConnection(const std::string& fingerprint = "") {
    // Writes the connection to the database and returns the same object, whose conn_id is then
    // that of the new row. Tests use that id to find the connection in the registry or to compare
    // it with the row after a relink.
    ConnectionInfo c = StoredInfo(fingerprint);
    EXPECT_EQ(0, SystemDB::setConnectionEntry(c, ProxyInfo(), TunnelInfo()));
    return c;
  }
  // The same connection without a database row, for tests that expect the table to stay empty. A
  // fingerprint also switches on ssl_allow_untrust, so the two fields agree: both set or both
  // unset.
  ConnectionInfo StoredInfo(const std::string& fingerprint = "") const {
    ConnectionInfo c;
    c.server_name = U(Direct());
    c.server_ip = U("127.0.0.1");
    c.server_port = nas.port();
    c.c_mode = 0x2;
    c.zephrel_mode = U("WAN");
    c.username = U(kUser);
    c.jx_id = U(kSerial);
    c.computer_name = U("PC-STORED");
    c.protocol_version = 70;
    c.linked = 1;
    c.use_ssl = true;
    c.ssl_allow_untrust = !fingerprint.empty();
    c.ssl_cert_fingerprint = fingerprint;
    return c;
  }

  // What a failed run leaves: the text in red, Next and Back usable, nothing handed over.
  void ExpectFailure(Wizard& w, const QString& text, const std::string& what, size_t rows = 0) {
    // `rows` is the number of connections the table should hold after the failure: 0 when nothing
    // was stored before, 1 when the test itself called StoreConnection(). Other tests would
    // otherwise mistake their own row for one written by the failed run.
    ConnectionSettingPage* p = w.connectionPage();
    EXPECT_EQ(text, p->errorLabel()->text()) << what;
    EXPECT_TRUE(p->errorLabel()->isVisible()) << what;
    EXPECT_TRUE(p->errorLabel()->styleSheet().contains("#C00000")) << what;
    EXPECT_TRUE(w.button(QWizard::NextButton)->isEnabled()) << what;
    EXPECT_TRUE(w.button(QWizard::BackButton)->isEnabled()) << what;
    EXPECT_TRUE(w.newEntry().connection_info.jx_id.empty()) << what;
    EXPECT_TRUE(w.newEntry().connection_info.session.empty()) << what;
    EXPECT_EQ(rows, Rows("SELECT id FROM connection_table").size()) << what;
  }
  // What a successful run hands to the wizard.
  void ExpectSuccess(Wizard& w, const std::string& what) {
    // Checks only what the page put into the wizard. The database is not looked at, because a
    // first link is written later, by finalize(); see CommitLink().
    const ConnectionInfo& c = w.newEntry().connection_info;
    EXPECT_EQ(kSerial, S(c.jx_id)) << what;
    EXPECT_EQ(1, c.linked) << what;
    EXPECT_EQ(70, c.protocol_version) << what;
    EXPECT_FALSE(c.session.empty()) << what;
    EXPECT_EQ(kUser, S(c.username)) << what;
    EXPECT_EQ(1u, w.viewList().size()) << what;
    EXPECT_FALSE(w.connectionPage()->errorLabel()->isVisible()) << what;
  }
  // Commits a first link (mode 1) of what the page handed over with one session.
  void CommitLink(Wizard& w) {
    // validatePage() leaves the result in memory; finalize() is what writes the row, so tests that
    // read connection_table after a first link call this before. The ASSERT ends only this helper,
    // and the caller goes on after a failure.
    WizardSession s;
    s.session_info.share_name = U("Sync");
    s.session_info.view_id = 7;
    s.session_info.sync_folder = U("C:/Users/u/Sync");
    w.addSession(s);
    ASSERT_EQ(0, w.finalize());
  }
  void Picture(QWidget* w, const QString& name) {
    // The folder is named by the dpi that the scale stands for: 1.0 gives connection-dpi96 and 1.5
    // gives connection-dpi144, so runs at different scales do not overwrite each other's pictures.
    const QString dir = QString(UIWIZARD_PICTURE_DIR) + "/connection-dpi" +
                        QString::number(static_cast<int>(96 * UiTheme::getInstance().getScale()));
    QDir().mkpath(dir);
    EXPECT_TRUE(w->grab().save(dir + "/" + name + ".png")) << name.toStdString();
  }
  // Fingerprints computed from the simulator's certificate files, so the expected values follow
  // the certificates and are not fixed in the tests.
  std::string Foreign() const { return testcert::Fingerprint(nas.foreign_cert_file()); }
  std::string Main() const { return testcert::Fingerprint(nas.cert_file()); }

  punchd_script::ControlServer control;
  NasSim nas;
};

// Adds nothing but a suite name of its own, by which its test can be chosen for a process that
// runs at scale 1.5. The scale belongs to the process, so a test cannot switch it for itself.
class Dpi144ConnectionPage : public ConnectionPage {};

// --- The page itself --------------------------------------------------------------------------

TEST_F(ConnectionPage, NextWaitsForTheMandatoryFieldsAndTheComputerNameStopsAt32) {
  auto w = Open(0);
  ConnectionSettingPage* p = w->connectionPage();
  EXPECT_EQ("PC-OF-ALICE", p->computerNameEdit()->text().toStdString()) << "the Windows name";
  EXPECT_TRUE(p->sslCheckBox()->isChecked());
  EXPECT_FALSE(p->errorLabel()->isVisible());
  EXPECT_FALSE(p->settingsButton()->isVisible());
  EXPECT_EQ(QLineEdit::Password, p->passwordEdit()->echoMode());
  // Each row after the second leaves out one mandatory field, so a failure names the field at
  // fault. The password is not mandatory: Next is enabled without it.
  const struct {
    const char* what;
    std::string address, user, password, computer;
    bool next;
  } rows[] = {
      {"all four", "nas.test", "bob", "pw", "PC", true},
      {"no password", "nas.test", "bob", "", "PC", true},
      {"no address", "", "bob", "pw", "PC", false},
      {"no user", "nas.test", "", "pw", "PC", false},
      {"no computer name", "nas.test", "bob", "pw", "", false},
  };
  for (const auto& r : rows) {
    Fill(*w, r.address, r.user, r.password, r.computer);
    EXPECT_EQ(r.next, w->button(QWizard::NextButton)->isEnabled()) << r.what;
    EXPECT_FALSE(w->button(QWizard::BackButton)->isVisible()) << r.what;
  }
  p->computerNameEdit()->clear();
  p->computerNameEdit()->setFocus();
  // One key press more than the limit: the 33rd has no effect and 32 characters stay.
  QTest::keyClicks(p->computerNameEdit(), QString(33, 'n'));
  EXPECT_EQ(QString(32, 'n'), p->computerNameEdit()->text());
  Spin();
  // WheelFocus is not the default of a QLineEdit, which is StrongFocus, so this holds only as long
  // as the page sets it on all four edits.
  for (QLineEdit* e : {p->computerNameEdit(), p->addressEdit(), p->userEdit(), p->passwordEdit()})
    EXPECT_EQ(Qt::WheelFocus, e->focusPolicy());

  QSignalSpy preference(p, &ConnectionSettingPage::sigShowGeneralPreference);
  p->settingsButton()->click();
  ASSERT_EQ(1, preference.size());
  EXPECT_FALSE(preference[0][0].toBool());
}

TEST_F(ConnectionPage, AComputerNameWindowsCannotGiveLeavesTheEditEmpty) {
  setenv("WIN32_COMPUTERNAME", "A-NAME-OF-TWENTY-CHR", 1);  // longer than Windows' buffer of 16
  auto w = Open(0);
  // A buffer of 16 has room for 15 characters and the terminating null. The 20 characters do not
  // fit, and the page shows an empty edit, not a shortened name. Next then stays disabled until
  // the user types one.
  EXPECT_TRUE(w->connectionPage()->computerNameEdit()->text().isEmpty());
}

TEST_F(ConnectionPage, RelinkStartsWithTheStoredConnection) {
  ConnectionInfo stored = StoreConnection();
  // Changed after the row was stored, where it is still true. The box below can therefore be
  // unticked only because of the object handed to the wizard: both the database and the page's own
  // default would tick it.
  stored.use_ssl = false;
  auto w = Open(3, &stored);
  ConnectionSettingPage* p = w->connectionPage();
  EXPECT_EQ(Q(Direct()), p->addressEdit()->text());
  EXPECT_EQ(QString(kUser), p->userEdit()->text());
  EXPECT_FALSE(p->userEdit()->isEnabled());
  EXPECT_EQ(QString("PC-STORED"), p->computerNameEdit()->text());
  EXPECT_FALSE(p->sslCheckBox()->isChecked());
  EXPECT_TRUE(p->passwordEdit()->text().isEmpty());
  Picture(w.get(), "mode3");
}

// --- Versions, server information, routes ----------------------------------------------------

TEST_F(ConnectionPage, TheNasVersionsDecide) {
  // Protocols 70 and 75 pass, 69 is too old (text 61) and 80 too new (text 66). A refused server
  // information request gives text 66 for 0x5003; for 0x3001 it gives text 57, with -1 in place of
  // the NAS's own code.
  const struct {
    const char* what;
    int proto;
    Json::Value server_info_error;  // null: the simulator's reply
    int text;                       // 0: success
    int code;                       // for UI 57
  } rows[] = {
      {"protocol 70", 70, Json::Value(), 0, 0},
      {"protocol 75", 75, Json::Value(), 0, 0},
      {"protocol 69", 69, Json::Value(), 61, 0},
      {"protocol 80", 80, Json::Value(), 66, 0},
      {"server info refused as incompatible", 70, 0x5003, 66, 0},
      {"server info refused otherwise", 70, 0x3001, 57, -1},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"proto_version", r.proto}})));
    if (!r.server_info_error.isNull()) {
      ASSERT_TRUE(nas.Script(QUERY_SERVER_INFO, NasSim::Obj({{"error", r.server_info_error}})));
    }
    auto w = Open(1);
    Fill(*w, Direct());
    // Called directly and not through next(), so the test can read the result itself and the
    // wizard stays on the page whose label is checked next.
    const bool ok = w->connectionPage()->validatePage();
    EXPECT_EQ(r.text == 0, ok) << r.what;
    if (r.text == 0)
      ExpectSuccess(*w, r.what);
    else
      ExpectFailure(*w, r.text == 57 ? uiString(57).arg(r.code) : uiString(r.text), r.what);
  }
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"proto_version", 70}})));
}

TEST_F(ConnectionPage, FailedRoutesAndTheSettingsButton) {
  LookupSim lookup;
  ASSERT_TRUE(lookup.StartWithHosts({})) << lookup.error();
  UseLookup(lookup);
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  // The lookup's two ends for an unknown relay ID: no site to ask (-515) and a site that fails (-257).
  auto relay = [&](bool failing_site) { return lookup.SetSites(failing_site ? std::vector<std::string>{closed}
                                                                            : std::vector<std::string>{}); };
  // What the rows show about the Settings button: in mode 0, -515 leaves it as it was, hidden or
  // shown, and every other failure here shows it. In mode 1 it ends hidden, even where it was
  // shown before.
  const struct {
    const char* what;
    int mode;
    bool shown_before;
    std::string address;
    int relay_sites;  // -1 no relay ID, 0 none, 1 a failing one
    int text;
    bool shown_after;
  } rows[] = {
      {"mode 0, -515 keeps it hidden", 0, false, kRelayId, 0, 114, false},
      {"mode 0, nothing listens", 0, false, Gone(), -1, 324, true},
      {"mode 0, -515 keeps it shown", 0, true, kRelayId, 0, 114, true},
      {"mode 0, -257", 0, false, kRelayId, 1, 88, true},
      {"mode 1, nothing listens", 1, false, Gone(), -1, 324, false},
      {"mode 1, -257 hides it", 1, true, kRelayId, 1, 88, false},
      {"mode 0, a 5000-character name that is no address", 0, false, std::string(5000, 'x') + ":port", -1, 122, true},
      {"mode 1, a name with a path in it", 1, true, "nas.test/../x?", -1, 122, false},
  };
  for (const auto& r : rows) {
    // Rows without a relay ID never reach the lookup, so the sites set by an earlier row can stay.
    if (r.relay_sites >= 0) {
      ASSERT_TRUE(relay(r.relay_sites == 1));
    }
    auto w = Open(r.mode);
    Fill(*w, r.address);
    ConnectionSettingPage* p = w->connectionPage();
    // Put into a known state before the run. Without this the third row could not tell "kept as it
    // was" from "hidden by the run", since the button is hidden on a fresh page.
    p->settingsButton()->setVisible(r.shown_before);
    EXPECT_FALSE(p->validatePage()) << r.what;
    ExpectFailure(*w, uiString(r.text), r.what);
    EXPECT_EQ(r.shown_after, p->settingsButton()->isVisible()) << r.what;
    if (r.mode == 0 && r.text == 324) Picture(w.get(), "error-with-settings");
  }
}

TEST_F(ConnectionPage, AProxyThatFailsIsLeftOutWhenTheNasAnswersDirectly) {
  Tinyproxy proxy_server;
  ASSERT_TRUE(proxy_server.Start()) << proxy_server.error();
  ProxyInfo working;
  working.use_proxy = true;
  working.proxy_ip = "127.0.0.1";
  working.proxy_port = static_cast<uint16_t>(proxy_server.port());
  working.auth_type = ProxyInfo::AUTH_NONE;
  ProxyInfo closed = working;
  closed.proxy_port = static_cast<uint16_t>(testsupport::FreeLoopbackPort());
  // `want` is the proxy handed to the wizard. For the closed port that is an empty ProxyInfo: the
  // run succeeds over the direct route, and the proxy that failed must not be kept with the
  // connection.
  const struct {
    const char* what;
    ProxyInfo proxy;
    ProxyInfo want;
  } rows[] = {
      {"a closed port", closed, ProxyInfo()},
      {"tinyproxy", working, working},
  };
  for (const auto& r : rows) {
    setProxySetting(r.proxy);
    auto w = Open(1);
    Fill(*w, Direct());
    EXPECT_TRUE(w->connectionPage()->validatePage()) << r.what;
    ExpectSuccess(*w, r.what);
    EXPECT_EQ(r.want, w->newEntry().proxy_info) << r.what;
  }
  // The NAS can also be reached directly, so a successful run does not prove that the proxy was
  // used. The CONNECT in tinyproxy's log does: it is the request by which a client opens a tunnel
  // through an HTTP proxy.
  EXPECT_NE(std::string::npos, proxy_server.Log().find("CONNECT")) << "the second row went through the proxy";
}

// --- The mode's rule --------------------------------------------------------------------------

TEST_F(ConnectionPage, LinkingANasThatIsHeldAlreadyIsRefused) {
  ConnectionEntry held;
  held.connection_info = StoreConnection();
  held.connection_info.linked = 0;  // no auto-connect test of its own
  // The held entry has the serial and user of the simulator but a different port from the address
  // typed below, and the link is refused all the same.
  held.connection_info.server_port = testsupport::FreeLoopbackPort();
  JXManager::getInstance()->addConnection(held);
  auto w = Open(1);
  Fill(*w, Direct());
  EXPECT_FALSE(w->connectionPage()->validatePage());
  // The one row is the held connection that StoreConnection() wrote; the refused link must not add
  // a second.
  ExpectFailure(*w, uiString(108), "held", 1);
}

// The registry answers a lookup only when its lock is free, and another thread can hold it for
// as long as a NAS keeps a monitor's stop waiting. Here that thread holds it while it waits on a
// listener that accepts and never answers; the page asks from the thread pool behind its busy
// box, so the GUI goes on until the test closes the listener.
TEST_F(ConnectionPage, TheRegistryIsAskedOffTheGuiThread) {
  ConnectionEntry held;
  held.connection_info = StoreConnection();
  held.connection_info.linked = 0;
  held.connection_info.server_port = testsupport::FreeLoopbackPort();
  JXManager::getInstance()->addConnection(held);
  const quint64 id = held.connection_info.conn_id;

  std::mutex m;
  std::vector<int> accepted;
  // Keeps each accepted socket open and silent, which is what makes the holder's recv() wait. The
  // list is shared with the GUI thread, hence the mutex.
  testsupport::LoopbackListener silent([&](int fd) {
    std::lock_guard<std::mutex> lock(m);
    accepted.push_back(fd);
  });
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    JXManager::getInstance()->inspectConnectionForTest(id, [&](ConnectionObj&) {
      const int fd = testsupport::ConnectLoopback(silent.port());
      struct timeval tv = {40, 0};  // a GUI thread stuck on the lock gets it back in the end
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Set inside the callback, when the registry's lock is already taken. The test waits for it
      // before opening the wizard; otherwise the page's lookup could get the lock first and
      // nothing would be blocked.
      holding = true;
      char c;
      (void)recv(fd, &c, 1, 0);
      close(fd);
    });
  });
  ASSERT_TRUE(PollUntil([&] { return holding.load(); }));

  int ticks = 0;
  QTimer tick;
  // The timer fires only while the GUI thread runs its event loop, so a growing count shows that
  // the thread is not stuck on the registry's lock.
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(10);
  int ticks_then = 0;
  GuiScript script;
  // Once the NAS has been asked for its server information, the next thing that can take long is
  // the registry lookup, so the steps below watch that part of the run.
  script.Add([&] { return nas.Requests(QUERY_SERVER_INFO).size() == 1 && BusyBox() != nullptr; });
  script.Add([&] {
    ticks_then = ticks;
    return true;
  });
  // Only the lookup's box stays up this long; the timer fires meanwhile.
  script.Add([&] {
    // The count starts again whenever no box is up, so a box from an earlier part of the run does
    // not count. The step needs 30 ticks of 10 ms, about 300 ms, with a box on screen.
    if (BusyBox() == nullptr) ticks_then = ticks;
    return ticks >= ticks_then + 30 && BusyBox() != nullptr;
  });
  script.Add([&] {
    Picture(BusyBox(), "busy");
    std::lock_guard<std::mutex> lock(m);
    // shutdown() ends the connection, so the holder's recv() returns, the lock is released and the
    // lookup can answer. The descriptors stay valid until they are closed at the end of the test.
    for (int fd : accepted) shutdown(fd, SHUT_RDWR);
    return true;
  });
  auto w = Open(1);
  Fill(*w, Direct());
  script.Start();
  // Does not return until the run is over. The script's steps execute meanwhile, from the event
  // loop that runs behind the busy box, so the script has to be started first.
  const bool ok = w->connectionPage()->validatePage();
  script.Finish();
  holder.join();
  EXPECT_FALSE(script.failed());
  EXPECT_EQ(4, script.completed());
  EXPECT_FALSE(ok);
  ExpectFailure(*w, uiString(108), "held", 1);
  {
    std::lock_guard<std::mutex> lock(m);
    for (int fd : accepted) close(fd);
  }
}

TEST_F(ConnectionPage, RelinkNeedsTheSameUserAndNas) {
  const struct {
    const char* what;
    std::string stored_user, stored_jx;
  } rows[] = {
      {"another user", "bob", kSerial},
      {"another NAS", kUser, "DB-OTHER"},
  };
  for (const auto& r : rows) {
    // Nothing is written to the database here, so ExpectFailure() can demand an empty table. The
    // stored user or NAS id is changed while the page logs in as the real user on the real NAS,
    // which makes one of the two differ.
    ConnectionInfo stored = StoredInfo();
    stored.username = U(r.stored_user);
    stored.jx_id = U(r.stored_jx);
    auto w = Open(3, &stored);
    Fill(*w, Direct());
    QSignalSpy relinked(w.get(), &Wizard::sigRelinkJX);
    EXPECT_FALSE(w->connectionPage()->validatePage()) << r.what;
    ExpectFailure(*w, uiString(122), r.what);
    EXPECT_EQ(0, relinked.size()) << r.what;
  }
  // The NAS itself changes its id behind the stored address.
  ConnectionInfo stored = StoredInfo();
  // The reverse case: the stored id is still DB-7301 and the address is unchanged, but the NAS now
  // reports DB-7302. The address alone must not be enough to relink.
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "DB-7302"}, {"server_id", "srv-7302"}})));
  auto w = Open(3, &stored);
  Fill(*w, Direct());
  EXPECT_FALSE(w->connectionPage()->validatePage());
  EXPECT_EQ(uiString(122), w->connectionPage()->errorLabel()->text());
}

TEST_F(ConnectionPage, AWrongPasswordStoresNothing) {
  auto w = Open(1);
  Fill(*w, Direct(), kUser, "not-the-password");
  EXPECT_FALSE(w->connectionPage()->validatePage());
  ExpectFailure(*w, uiString(70), "wrong password");
}

// --- Certificates -----------------------------------------------------------------------------

TEST_F(ConnectionPage, AVerifiedCertificateNeedsNoQuestionAndStoresNoFingerprint) {
  auto w = Open(1);
  Fill(*w, Direct());
  // No box is expected. The answer is armed all the same, so that an unexpected question is
  // recorded and fails the check below instead of leaving the test waiting for a click.
  BoxAnswer answer(ClickRole(QMessageBox::AcceptRole));
  EXPECT_TRUE(w->connectionPage()->validatePage());
  EXPECT_TRUE(answer.texts.empty());
  ExpectSuccess(*w, "main");
  EXPECT_FALSE(w->newEntry().connection_info.ssl_allow_untrust);
  EXPECT_EQ("", w->newEntry().connection_info.ssl_cert_fingerprint);
  CommitLink(*w);
  // Columns are joined by "|": ssl_allow_untrust is 0 and the fingerprint is empty.
  EXPECT_EQ(std::vector<std::string>{"0|"}, Rows("SELECT ssl_allow_untrust, ssl_cert_fingerprint FROM connection_table"));
}

struct ProceedCase {
  const char* name;
  bool earlier_pin_of_main;  // an earlier run of this process pinned "main" under connection 0
};
void PrintTo(const ProceedCase& c, std::ostream* os) { *os << c.name; }
class ProceedAnyway : public ConnectionPage, public ::testing::WithParamInterface<ProceedCase> {};

TEST_P(ProceedAnyway, PinsTheCertificateMetAndStoresItsFingerprint) {
  ASSERT_FALSE(Foreign().empty());
  if (GetParam().earlier_pin_of_main) {
    // A first link has no id of its own yet, so its pins are under connection 0, shared by all
    // such runs of the process. A pin left there for the same host and port must not make the
    // newly accepted certificate fail.
    ASSERT_TRUE(CertPins::Process().PinOrMatch(0, "127.0.0.1", nas.port(), Main()));
  }
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"tls_cert", "foreign"}})));
  auto w = Open(1);
  Fill(*w, Direct());
  BoxAnswer answer([&](QMessageBox* box) {
    Picture(box, "certificate-question");
    ClickRole(QMessageBox::AcceptRole)(box);
  });
  EXPECT_TRUE(w->connectionPage()->validatePage()) << w->connectionPage()->errorLabel()->text().toStdString();
  ASSERT_EQ(1u, answer.texts.size());
  EXPECT_EQ(uiString(27).toStdString(), answer.titles[0]);
  EXPECT_EQ((uiString(216) + "\n").toStdString(), answer.texts[0]);
  ExpectSuccess(*w, "foreign");
  EXPECT_TRUE(w->newEntry().connection_info.ssl_allow_untrust);
  EXPECT_EQ(Foreign(), w->newEntry().connection_info.ssl_cert_fingerprint);
  CommitLink(*w);
  EXPECT_EQ(std::vector<std::string>{"1|" + Foreign()},
            Rows("SELECT ssl_allow_untrust, ssl_cert_fingerprint FROM connection_table"));
  // Read after the commit, so that what finalize() logs is searched too.
  const std::string log = Log();
  for (const std::string& secret : {Foreign(), std::string(kPassword), S(w->newEntry().connection_info.session)})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// The names become part of the test names, where GoogleTest accepts no spaces or dashes.
const ProceedCase kProceedCases[] = {{"Fresh", false}, {"AfterAnEarlierPinOfAnotherCertificate", true}};
INSTANTIATE_TEST_SUITE_P(Cases, ProceedAnyway, ::testing::ValuesIn(kProceedCases),
                         [](const ::testing::TestParamInfo<ProceedCase>& i) { return std::string(i.param.name); });

TEST_F(ConnectionPage, ACancelledQuestionStoresNothing) {
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"tls_cert", "foreign"}})));
  auto w = Open(1);
  Fill(*w, Direct());
  BoxAnswer answer(ClickRole(QMessageBox::DestructiveRole));
  EXPECT_FALSE(w->connectionPage()->validatePage());
  EXPECT_EQ(1u, answer.texts.size());
  ExpectFailure(*w, uiString(6), "cancelled");
  // The question comes before the login, so after a cancel the NAS must not have received the
  // password.
  EXPECT_TRUE(nas.Requests(AUTH).empty()) << "no login after a refused certificate";
}

// The certificate the user accepted is the one the login must meet: another one in between
// (the NAS's certificate replaced while the listing is held) fails the login.
TEST_F(ConnectionPage, ACertificateThatChangesBeforeTheLoginFailsIt) {
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"tls_cert", "foreign"}})));
  // Holding this reply stops the run after the user has accepted "foreign" and before the login,
  // which gives the other thread a fixed moment to change the certificate.
  ASSERT_TRUE(nas.Script(QUERY_USER_INFO, NasSim::Obj({{"hang", true}})));
  std::atomic<bool> changed{false};
  std::thread changer([&] {
    if (!nas.WaitHangs(1, 60)) return;
    // The order matters: the reply is released only after the certificate was replaced, so the
    // login is sure to meet the new one. If either step fails, `changed` stays false and the test
    // stops with that and not with a misleading result.
    changed = nas.Set(NasSim::Obj({{"tls_cert", "main"}})) && nas.Release(QUERY_USER_INFO);
  });
  auto w = Open(1);
  Fill(*w, Direct());
  BoxAnswer answer(ClickRole(QMessageBox::AcceptRole));
  const bool ok = w->connectionPage()->validatePage();
  changer.join();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(ok);
  // One question only: the new certificate fails the login without asking again, although "main"
  // would verify by itself.
  EXPECT_EQ(1u, answer.texts.size());
  ExpectFailure(*w, uiString(6), "changed");
}

TEST_F(ConnectionPage, ARelinkReplacesTheStoredFingerprintWithTheAcceptedOne) {
  ConnectionInfo stored = StoreConnection(Main());
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"tls_cert", "foreign"}})));
  auto w = Open(3, &stored);
  Fill(*w, Direct(), kUser, kPassword, "PC-STORED");
  QSignalSpy relinked(w.get(), &Wizard::sigRelinkJX);
  BoxAnswer answer(ClickRole(QMessageBox::AcceptRole));
  // In mode 3 the connection page is also the last one, so one click on Finish runs the validation
  // and, if it succeeds, the commit.
  w->button(QWizard::FinishButton)->click();
  EXPECT_EQ(QDialog::Accepted, w->result()) << w->connectionPage()->errorLabel()->text().toStdString();
  EXPECT_EQ(1u, answer.texts.size());
  // Still a single row with the old id: the relink updates the stored connection and does not add
  // another.
  EXPECT_EQ(std::vector<std::string>{std::to_string(stored.conn_id) + "|1|" + Foreign()},
            Rows("SELECT id, ssl_allow_untrust, ssl_cert_fingerprint FROM connection_table"));
  ASSERT_EQ(1, relinked.size());
  const ConnectionEntry sent = relinked[0][0].value<ConnectionEntry>();
  EXPECT_EQ(Foreign(), sent.connection_info.ssl_cert_fingerprint);
  EXPECT_EQ(stored.conn_id, sent.connection_info.conn_id);
}

TEST_F(ConnectionPage, AFailedRelinkCommitWarnsAndStartsAgainWithThePasswordKept) {
  ConnectionInfo stored = StoreConnection();
  // Makes each UPDATE of the table fail. The validation is not affected, so the run gets as far as
  // the commit and fails there.
  Exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON connection_table BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Reopen();
  auto w = Open(3, &stored);
  Fill(*w, Direct(), kUser, kPassword, "PC-STORED");
  QSignalSpy relinked(w.get(), &Wizard::sigRelinkJX);
  // The NAS shows its verified certificate here, so the one box to answer is the warning about the
  // failed commit.
  BoxAnswer answer(ClickRole(QMessageBox::AcceptRole));
  w->button(QWizard::FinishButton)->click();
  EXPECT_TRUE(w->isVisible());
  EXPECT_NE(QDialog::Accepted, w->result());
  ASSERT_EQ(1u, answer.texts.size());
  EXPECT_EQ(uiString(276).toStdString(), answer.texts[0]);
  EXPECT_EQ(uiString(13).toStdString(), answer.titles[0]);
  EXPECT_EQ(Wizard::CONNECTION_PAGE, w->currentId());
  EXPECT_EQ(QString(kPassword), w->connectionPage()->passwordEdit()->text());
  EXPECT_FALSE(w->connectionPage()->userEdit()->isEnabled());
  EXPECT_EQ(0, relinked.size());
  // Spelled exactly as the log line has it; the search depends on that.
  EXPECT_NE(std::string::npos, Log().find("Failed to finalized"));
}

// --- While a run goes, and what it logs -------------------------------------------------------

TEST_F(ConnectionPage, TheErrorLabelIsBlueWhileARunGoesAndNoLogLineHoldsASecret) {
  Tinyproxy proxy_server;
  ASSERT_TRUE(proxy_server.Start("proxy-user", kProxyPassword)) << proxy_server.error();
  ProxyInfo proxy;
  proxy.use_proxy = true;
  proxy.proxy_ip = "127.0.0.1";
  proxy.proxy_port = static_cast<uint16_t>(proxy_server.port());
  proxy.user_name = "proxy-user";
  proxy.password = kProxyPassword;
  proxy.auth_type = ProxyInfo::AUTH_BASIC;
  setProxySetting(proxy);
  auto w = Open(0);
  Fill(*w, Direct());
  ConnectionSettingPage* p = w->connectionPage();
  bool blue = false;
  GuiScript script;
  script.Add([&] {
    if (!BusyBox()) return false;
    // Only recorded here and checked after the run, because the label and the buttons change again
    // when the run ends.
    blue = p->errorLabel()->isVisible() && p->errorLabel()->styleSheet().contains("#0000C0") &&
           !w->button(QWizard::NextButton)->isEnabled() && !w->button(QWizard::BackButton)->isEnabled();
    return true;
  });
  script.Start();
  // Goes through the wizard and not validatePage(), so the test also covers the move to the folder
  // page. The script is started before, since next() returns only after the run.
  w->next();
  script.Finish();
  EXPECT_EQ(Wizard::FOLDER_PAGE, w->currentId()) << p->errorLabel()->text().toStdString();
  EXPECT_TRUE(blue);
  ExpectSuccess(*w, "through the proxy");
  EXPECT_EQ(proxy, w->newEntry().proxy_info);
  const std::string session = S(w->newEntry().connection_info.session);
  const std::string log = Log();
  // The proxy's settings are logged with the user name but without the password. Finding this line
  // also shows that the search for secrets below runs over a log that covers the proxy.
  EXPECT_NE(std::string::npos, log.find("proxy_ip = 127.0.0.1, proxy_port = " + std::to_string(proxy.proxy_port) +
                                        ", user_name = proxy-user, use_proxy = 1, use_sys_proxy = 0, domain = , host = "))
      << log;
  EXPECT_NE(std::string::npos, log.find("ver: 70"));
  for (const std::string& secret : {std::string(kProxyPassword), std::string(kPassword), session})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// --- Pictures ---------------------------------------------------------------------------------

TEST_F(ConnectionPage, Pictures) {
  auto w = Open(0);
  // The edit starts with the computer's name, so it is cleared to get a picture of a page with
  // nothing filled in.
  w->connectionPage()->computerNameEdit()->clear();
  Spin();
  Picture(w.get(), "empty");
  Fill(*w, "nas.example", kUser, kPassword, "PC-OF-ALICE");
  Picture(w.get(), "filled");
}

TEST_F(Dpi144ConnectionPage, FilledPicture) {
  ASSERT_NEAR(1.5, UiTheme::getInstance().getScale(), 0.01);
  auto w = Open(0);
  Fill(*w, "nas.example", kUser, kPassword, "PC-OF-ALICE");
  ConnectionSettingPage* p = w->connectionPage();
  // Positions at scale 1.5, with fractions cut off: x is 139 (from 139.5), y is 258 and the width
  // is 615. A page that rounds up would be off by one in x.
  EXPECT_EQ(static_cast<int>(93 * 1.5), p->addressEdit()->x());
  EXPECT_EQ(static_cast<int>(172 * 1.5), p->addressEdit()->y());
  EXPECT_EQ(static_cast<int>(410 * 1.5), p->addressEdit()->width());
  Picture(w.get(), "filled");
}

}  // namespace
