// The proxy page against sys.sqlite through the settings cache: what Apply refuses and what it
// stores, the change check with its log lines, the announcement, and that no log line holds a
// password.
#include <QLayout>
#include <QSignalSpy>
#include <QSpacerItem>

#include "settings_support.h"

namespace {

using uisettings::ProxyInput;
using uisettings::SettingsTest;

class ProxyPageTest : public SettingsTest {};

// A row expects either a refusal or a stored record. Rows with a refusal leave `want` empty,
// because the loop goes on to the next row before comparing it.
struct InputCase {
  const char* name;
  ProxyInput in;
  int refusal;  // UI text of the box, or -1 when Apply stores
  struct Stored {
    bool use_proxy, use_sys_proxy;
    const char* ip;
    int port;
    const char* user;
    const char* domain;
    const char* shown_user;  // the user field once the page is shown again
  } want;
};

TEST_F(ProxyPageTest, InputIsCheckedInTheOrderOfItsFieldsAndStoredApart) {
  using M = ProxyInput;
  // Empty server or port (text 58) is reported before a port outside 1 to 65535 (18), and that
  // before a missing user (337); rows with two mistakes fix this order. Either slash divides
  // domain and user, and the last one counts: "dom\\sub/alice" gives the domain "dom\\sub" and the
  // user "alice". Shown again, the two are joined with "/", so "CORP\\alice" comes back as
  // "CORP/alice".
  const InputCase cases[] = {
      {"port zero", {M::Manual, "10.0.0.1", "0", false, "", ""}, 18, {}},
      {"port above the range", {M::Manual, "10.0.0.1", "65536", false, "", ""}, 18, {}},
      {"port with a letter", {M::Manual, "10.0.0.1", "80a", false, "", ""}, 18, {}},
      {"negative port", {M::Manual, "10.0.0.1", "-1", false, "", ""}, 18, {}},
      {"huge port", {M::Manual, "10.0.0.1", "99999999999999999999", false, "", ""}, 18, {}},
      {"empty port", {M::Manual, "10.0.0.1", "", false, "", ""}, 58, {}},
      {"blank port", {M::Manual, "10.0.0.1", "  ", false, "", ""}, 58, {}},
      {"empty server", {M::Manual, "", "8080", false, "", ""}, 58, {}},
      {"blank server", {M::Manual, "   ", "8080", false, "", ""}, 58, {}},
      {"empty server before a bad port", {M::Manual, "", "0", false, "", ""}, 58, {}},
      {"bad port before a missing user", {M::Manual, "10.0.0.1", "0", true, "", "pw"}, 18, {}},
      {"manual, authentication without user", {M::Manual, "10.0.0.1", "8080", true, "", "pw"}, 337, {}},
      {"auto-detect, authentication without user", {M::AutoDetect, "", "", true, "", ""}, 337, {}},
      {"backslash domain", {M::Manual, "10.0.0.1", "8080", true, "CORP\\alice", "pw1"}, -1,
       {true, false, "10.0.0.1", 8080, "alice", "CORP", "CORP/alice"}},
      {"slash domain", {M::Manual, "10.0.0.1", "8080", true, "corp/alice", "pw2"}, -1,
       {true, false, "10.0.0.1", 8080, "alice", "corp", "corp/alice"}},
      {"no domain", {M::Manual, "10.0.0.1", "8080", true, "alice", "pw3"}, -1,
       {true, false, "10.0.0.1", 8080, "alice", "", "alice"}},
      {"the last slash splits", {M::Manual, "10.0.0.1", "8080", true, "dom\\sub/alice", "pw4"}, -1,
       {true, false, "10.0.0.1", 8080, "alice", "dom\\sub", "dom\\sub/alice"}},
      {"trimmed server and port, the highest port", {M::Manual, " proxy.lan ", " 65535 ", false, "", ""}, -1,
       {true, false, "proxy.lan", 65535, "", "", ""}},
      {"lowest port", {M::Manual, "10.0.0.9", "1", false, "", ""}, -1, {true, false, "10.0.0.9", 1, "", "", ""}},
      {"quotes and text beyond ASCII", {M::Manual, "proxy'; --", "8080", true, "dömäin\\üser", "pä'ss"}, -1,
       {true, false, "proxy'; --", 8080, "üser", "dömäin", "dömäin/üser"}},
      {"auto-detect with a user", {M::AutoDetect, "", "", true, "corp\\bob", "pw5"}, -1,
       {true, true, "", 0, "bob", "corp", "corp/bob"}},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    const InputCase::Stored& w = c.want;
    // Every row starts from the default record. Otherwise the proxy stored by the row before would
    // hide a refusal that stored something anyway.
    setProxySetting(ProxyInfo());
    ProxySettingPage page(false, nullptr);
    page.show();
    uisettings::Fill(page, c.in);
    // The starting values are wrong on purpose: if the callback never ran, the checks for one
    // button and a null parent below would fail instead of passing by chance.
    int buttons = -1;
    QWidget* box_parent = &page;
    std::string title;
    bool widened = false;
    auto texts = uisettings::Apply(page.applyButton(), [&](QMessageBox* box) {
      buttons = box->buttons().size();
      box_parent = box->parentWidget();
      title = box->windowTitle().toStdString();
      // Looks for a spacer 230 wide, before scaling, among the box's layout items. spacerItem() is
      // null for items that hold a widget, which the inner test skips.
      if (QLayout* l = box->layout())
        for (int i = 0; i < l->count(); ++i)
          if (QSpacerItem* s = l->itemAt(i)->spacerItem()) widened |= s->sizeHint().width() == S(230);
    });
    if (c.refusal >= 0) {
      ASSERT_EQ(1u, texts.size());
      EXPECT_EQ(uiString(c.refusal).toStdString(), texts[0]);
      EXPECT_EQ("Kestrova Tessary", title);
      EXPECT_EQ(1, buttons);
      EXPECT_EQ(nullptr, box_parent);
      EXPECT_TRUE(widened);
      // The record was reset above, so use_proxy would be true here if the refused input had been
      // stored.
      EXPECT_FALSE(StoredProxy().use_proxy);
      // A refusal disables Apply as well; the user has to change something before trying again.
      EXPECT_FALSE(page.applyButton()->isEnabled());
      continue;
    }
    // The message is evaluated only when the check fails, that is when texts has an element, so
    // front() is never called on an empty list.
    EXPECT_TRUE(texts.empty()) << texts.front();
    const ProxyInfo p = StoredProxy();
    EXPECT_EQ(w.use_proxy, p.use_proxy);
    EXPECT_EQ(w.use_sys_proxy, p.use_sys_proxy);
    // With auto-detect the row's address and port are mere fillers and are not compared.
    if (!w.use_sys_proxy) {
      EXPECT_EQ(w.ip, p.proxy_ip);
      EXPECT_EQ(w.port, p.proxy_port);
    }
    EXPECT_EQ(w.user, p.user_name);
    EXPECT_EQ(w.domain, p.domain);
    // Without authentication the password must be stored empty, whatever the field contains.
    EXPECT_EQ(c.in.auth ? c.in.password : "", p.password);
    // The input has no field for the host; Apply adds it to the record.
    EXPECT_EQ("DESK7", p.host);
    // Shown again from the store.
    page.hide();
    // Showing the page loads the record anew, so the checks below read stored values and not what
    // was typed.
    page.show();
    EXPECT_EQ(QString::fromUtf8(w.shown_user), page.userEdit()->text());
    EXPECT_EQ(c.in.auth, page.authCheckBox()->isChecked());
    EXPECT_EQ(QString::fromUtf8(c.in.auth ? c.in.password : ""), page.passwordEdit()->text());
    EXPECT_EQ(w.use_sys_proxy, page.autoDetectButton()->isChecked());
    EXPECT_FALSE(page.applyButton()->isEnabled());
  }
}

TEST_F(ProxyPageTest, NoProxyAfterManualStoresEmptyValues) {
  // The record starts with every value filled, so each empty value below was cleared by Apply and
  // not empty from the beginning.
  setProxySetting(Manual("10.0.0.1", 8080, "alice", "corp", "pw"));
  ProxySettingPage page(false, nullptr);
  page.show();
  EXPECT_TRUE(page.manualButton()->isChecked());
  EXPECT_EQ("10.0.0.1", page.serverEdit()->text());
  EXPECT_EQ("8080", page.portEdit()->text());
  page.noProxyButton()->click();
  EXPECT_FALSE(page.serverEdit()->isEnabled());
  EXPECT_FALSE(page.authCheckBox()->isEnabled());
  EXPECT_TRUE(uisettings::Apply(page.applyButton()).empty());
  const ProxyInfo p = StoredProxy();
  EXPECT_FALSE(p.use_proxy);
  EXPECT_FALSE(p.use_sys_proxy);
  EXPECT_EQ("", p.proxy_ip);
  EXPECT_EQ(0, p.proxy_port);
  EXPECT_EQ("", p.user_name);
  EXPECT_EQ("", p.domain);
  EXPECT_EQ("", p.password);
  // The raw row is read as well, to show that no scrambled remainder of the old password stays in
  // the database.
  EXPECT_EQ("", SysRow("user_proxy_pass"));
}

TEST_F(ProxyPageTest, ThePasswordIsStoredScrambledAndShownAsBullets) {
  ProxySettingPage page(false, nullptr);
  page.show();
  // The quote and the letter beyond ASCII check that scrambling and storing keep every byte of the
  // password.
  uisettings::Fill(page, {ProxyInput::Manual, "10.0.0.1", "8080", true, "alice", "Tr1cky-päss'"});
  EXPECT_EQ(QLineEdit::Password, page.passwordEdit()->echoMode());
  EXPECT_TRUE(uisettings::Apply(page.applyButton()).empty());
  const std::string stored = SysRow("user_proxy_pass");
  // A missing row would not contain the password either, so without this check the next one could
  // pass with nothing stored.
  EXPECT_NE("no row", stored);
  EXPECT_EQ(std::string::npos, stored.find("Tr1cky-päss'"));
  // Read back as a record, the password is plain again, so the scrambling can be undone.
  EXPECT_EQ("Tr1cky-päss'", StoredProxy().password);
}

// Each row starts from the stored record below, shown; the page is then changed to `in`.
struct ChangeCase {
  const char* name;
  ProxyInput in;
  const char* dirty;  // the one DIRTY line, "" for none
  bool stored;
};

TEST_F(ProxyPageTest, TheChangeCheckStopsAtTheFirstDifference) {
  using M = ProxyInput;
  // Many rows change several fields, but just the first difference is logged: "the port" also has
  // a new user and password and logs the port alone. A change of domain writes no DIRTY line, yet
  // it must still be stored.
  const ChangeCase cases[] = {
      {"nothing changed", {M::Manual, "10.0.0.1", "8080", true, "corp/alice", "Old-secret-1"}, "", false},
      {"only the domain", {M::Manual, "10.0.0.1", "8080", true, "other/alice", "Old-secret-1"}, "", true},
      {"only the password", {M::Manual, "10.0.0.1", "8080", true, "corp/alice", "New-secret-2"},
       "DIRTY : password is not equal\n", true},
      {"the user", {M::Manual, "10.0.0.1", "8080", true, "corp/bob", "New-secret-3"},
       "DIRTY : user name is not equal, old = alice, new = bob\n", true},
      {"the port", {M::Manual, "10.0.0.1", "3128", true, "corp/bob", "New-secret-4"},
       "DIRTY : proxy port is not equal, old = 8080, new = 3128\n", true},
      {"the address and the password", {M::Manual, "10.0.0.2", "8080", true, "corp/alice", "New-secret-5"},
       "DIRTY : proxy ip is not equal, old = 10.0.0.1, new = 10.0.0.2\n", true},
      {"the system's proxy", {M::AutoDetect, "", "", true, "corp/alice", "Old-secret-1"},
       "DIRTY : use_sys_proxy is not equal, old = 0, new = 1\n", true},
      {"no proxy", {M::NoProxy, "", "", false, "", ""}, "DIRTY : use_proxy is not equal, old = 1, new = 0\n", true},
  };
  // Each expected line contains exactly one of these phrases. The loop below picks it and hands it
  // to PageLogged along with the full line.
  const char* nears[] = {"password is not equal", "user name is not equal", "proxy port is not equal",
                         "proxy ip is not equal", "use_sys_proxy is not equal", "use_proxy is not equal"};
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    setProxySetting(Manual("10.0.0.1", 8080, "alice", "corp", "Old-secret-1"));
    // The database alone gets a mark that only a store replaces.
    ProxyInfo marked = StoredProxy();
    marked.host = "MARK";
    // Written directly to the database, past the cache, so the page compares against the unmarked
    // record and the mark causes no difference of its own.
    ASSERT_EQ(0, SystemDB::setUserProxyInfo(marked));
    // Running and embedded, the combination in which a stored change is announced.
    GeneralSetting panel(true, false);
    QSignalSpy announced(&panel, &GeneralSetting::sigIssueConnectionSettingChange);
    panel.show();
    // Row 0 is selected when the panel opens; the proxy page has to be brought up to load the
    // record.
    panel.tabList()->setCurrentRow(1);
    ProxySettingPage& page = *panel.proxyPage();
    ASSERT_TRUE(page.isVisible());
    uisettings::Fill(page, c.in);
    // Remembers the log's length just before Apply, so that the lines counted below come from this
    // press and not from loading or earlier rows.
    const size_t from = Log().size();
    EXPECT_TRUE(uisettings::Apply(page.applyButton()).empty());
    const std::string log = LogFrom(from);
    size_t dirty_lines = 0;
    // Counts all DIRTY lines and not just the expected one, which would catch a check that goes on
    // after the first difference.
    for (size_t at = log.find("DIRTY"); at != std::string::npos; at = log.find("DIRTY", at + 1)) ++dirty_lines;
    if (*c.dirty) {
      EXPECT_EQ(1u, dirty_lines) << log;
      bool found = false;
      for (const char* near : nears)
        if (std::string(c.dirty).find(near) != std::string::npos) found = PageLogged(log, c.dirty, near);
      EXPECT_TRUE(found) << log;
    } else {
      EXPECT_EQ(0u, dirty_lines) << log;
    }
    // "MARK" survives when Apply stored nothing. A stored record has the host "DESK7", or an empty
    // one when no proxy is used.
    EXPECT_EQ(!c.stored ? "MARK" : c.in.mode == M::NoProxy ? "" : "DESK7", StoredProxy().host);
    // The announcement goes with the store: an Apply without a difference stays silent.
    EXPECT_EQ(c.stored ? 1 : 0, announced.count());
    const ProxyInfo now = StoredProxy();
    // No log line tells of this change, so the record itself must show the new domain beside the
    // old user.
    if (std::string(c.name) == "only the domain") {
      EXPECT_EQ("other", now.domain);
      EXPECT_EQ("alice", now.user_name);
    }
    // With everything cleared the address is logged as ':0', an empty server, the colon and port
    // 0. For the other rows the summary stays empty and only the presence of the line is checked.
    const std::string summary = c.in.mode == M::NoProxy ? "applyButtontnClicked: proxy_ip = ':0', user_name = '', "
                                                          "use_proxy = 0, domain = '', host = ''\n"
                                                        : "";
    // The summary line is expected in every row, even when nothing changed and nothing was stored.
    EXPECT_NE(std::string::npos, log.find("applyButtontnClicked: proxy_ip = '")) << log;
    if (!summary.empty()) {
      EXPECT_TRUE(PageLogged(log, summary, "applyButtontnClicked"));
    }
  }
  // The whole log is searched, from the start of the test, so lines written while loading or
  // storing are covered too, for old passwords as well as new ones. A new password in the table
  // has to be added to this list.
  const std::string log = Log();
  for (const char* secret : {"Old-secret-1", "New-secret-2", "New-secret-3", "New-secret-4", "New-secret-5"})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

TEST_F(ProxyPageTest, TheSummaryLineNamesTheRecordButNotThePassword) {
  ProxySettingPage page(false, nullptr);
  page.show();
  // The password is a distinctive text, so finding it anywhere in the log could not be a
  // coincidence.
  uisettings::Fill(page, {ProxyInput::Manual, "10.0.0.1", "8080", true, "CORP\\alice", "Pa55-in-the-log?"});
  EXPECT_TRUE(uisettings::Apply(page.applyButton()).empty());
  const std::string log = Log();
  EXPECT_TRUE(PageLogged(log,
                         "applyButtontnClicked: proxy_ip = '10.0.0.1:8080', user_name = 'alice', use_proxy = 1, "
                         "domain = 'CORP', host = 'DESK7'\n",
                         "applyButtontnClicked"));
  // Switching the proxy on is the first difference, so the new address, port and user get no DIRTY
  // lines.
  EXPECT_TRUE(PageLogged(log, "DIRTY : use_proxy is not equal, old = 0, new = 1\n", "use_proxy is not equal"));
  EXPECT_EQ(std::string::npos, log.find("Pa55-in-the-log?")) << log;
}

struct AnnounceCase {
  const char* name;
  bool running, standalone;
  int ui_status;
  int announced;
};

TEST_F(ProxyPageTest, AChangeIsAnnouncedOnlyWhenAskedAndNotWhilePaused) {
  // Whether the system runs decides, not whether the panel is standalone: the wizard announces
  // nothing before the start but does while running. Of the status values tried, 1 holds the
  // announcement back, while 0 and 4 let it through.
  const AnnounceCase cases[] = {
      {"control centre", true, false, 0, 1},
      {"control centre, syncing", true, false, 4, 1},
      {"control centre, paused", true, false, 1, 0},
      {"first-run wizard", false, true, 0, 0},
      {"wizard while running", true, true, 0, 1},
  };
  int n = 0;
  for (const AnnounceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The status object is shared by the whole process and keeps its value, so every row sets its
    // own.
    UIGlobalStatus::getInstance()->setStatus(c.ui_status);
    GeneralSetting panel(c.running, c.standalone);
    EXPECT_EQ(c.running, panel.proxyPage()->announceChanges());
    QSignalSpy announced(&panel, &GeneralSetting::sigIssueConnectionSettingChange);
    // The page's signal and the panel's are counted separately, so a failure tells whether the
    // page did not announce or the panel did not pass it on.
    QSignalSpy from_page(panel.proxyPage(), &ProxySettingPage::sigIssueConnectionSettingChange);
    panel.show();
    panel.tabList()->setCurrentRow(1);
    const std::string ip = "10.0.1." + std::to_string(++n);
    uisettings::Fill(*panel.proxyPage(), {ProxyInput::Manual, ip.c_str(), "8080", false, "", ""});
    EXPECT_TRUE(uisettings::Apply(panel.proxyPage()->applyButton()).empty());
    // The change is stored in each case, so a paused or not yet running system merely hears
    // nothing of it.
    EXPECT_EQ(ip, StoredProxy().proxy_ip);
    EXPECT_EQ(c.announced, from_page.count());
    EXPECT_EQ(c.announced, announced.count());
  }
}

TEST_F(ProxyPageTest, TheSelectedButtonsRuleDecidesWhichFieldsAreOpen) {
  ProxySettingPage page(true, nullptr);
  page.show();
  EXPECT_TRUE(page.noProxyButton()->isChecked());
  // One digit per field: server, port, authentication box, user, password. "11100" means that the
  // address can be typed and the box ticked, but user and password are closed.
  auto state = [&] {
    std::string s;
    for (QWidget* w : {static_cast<QWidget*>(page.serverEdit()), static_cast<QWidget*>(page.portEdit()),
                       static_cast<QWidget*>(page.authCheckBox()), static_cast<QWidget*>(page.userEdit()),
                       static_cast<QWidget*>(page.passwordEdit())})
      s += w->isEnabled() ? '1' : '0';
    return s;
  };
  EXPECT_EQ("00000", state());
  EXPECT_FALSE(page.applyButton()->isEnabled());
  page.manualButton()->click();
  EXPECT_EQ("11100", state());
  EXPECT_TRUE(page.applyButton()->isEnabled());
  page.authCheckBox()->click();
  EXPECT_EQ("11111", state());
  page.autoDetectButton()->click();
  // The tick outlives the change of mode: server and port close, while user and password stay
  // open. No proxy, at the end, closes the authentication box too.
  EXPECT_EQ("00111", state());
  page.authCheckBox()->click();
  EXPECT_EQ("00100", state());
  page.manualButton()->click();
  EXPECT_EQ("11100", state());
  page.noProxyButton()->click();
  EXPECT_EQ("00000", state());

  // A typed field enables Apply; showing the page again drops the edit and the tick.
  page.hide();
  page.show();
  EXPECT_FALSE(page.applyButton()->isEnabled());
  page.manualButton()->click();
  page.authCheckBox()->click();
  uisettings::Type(page.userEdit(), "x");
  page.hide();
  // The record changes while the page is hidden. Shown again, the page must take the new record
  // and drop the typed user, and the tick goes because the record has no user.
  setProxySetting(Manual("10.0.0.3", 3128));
  page.show();
  EXPECT_TRUE(page.manualButton()->isChecked());
  EXPECT_FALSE(page.authCheckBox()->isChecked());
  EXPECT_EQ("", page.userEdit()->text());
  EXPECT_EQ("11100", state());
  // Loading fills the same fields that enable Apply when typed into, and must not count as typing;
  // the next two lines show that a typed port does.
  EXPECT_FALSE(page.applyButton()->isEnabled());
  uisettings::Type(page.portEdit(), "3129");
  EXPECT_TRUE(page.applyButton()->isEnabled());
}

}  // namespace
