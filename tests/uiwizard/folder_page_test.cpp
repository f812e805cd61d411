// The wizard's folder page: the candidates made of a share list, the shares of mode 2 with the
// NAS simulator stopped and running, the button state, the rules of a changed local folder
// (and a reload that fails, which keeps the rules), the listing hand-over, the commit of a
// chosen folder, and pictures of the page. Drive D: holds the local folders; the per-user root
// on C: holds the default rules file.
#include <QAbstractButton>
#include <QPushButton>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>
#include <set>

#include "blackwhitelist.h"
#include "filter.h"
#include "folder-tree-widgets.h"
#include "host_files.h"
#include "nas_sim.h"
#include "channel.h"
#include "logger.h"
#include "refused_port.h"
#include "set-sync-folder-page.h"
#include "set-sync-folder.h"
#include "uiwizard_support.h"
#include "wizard.h"

namespace {

using testsupport::BoxAnswer;
using uiapp::PollUntil;
using uiapp::U;

// "/default-rule" is a marker: a candidate whose folder rules are exactly this one still has the
// rules of the default file, while "/edited" or "/chosen" shows rules set by a test.
const char* const kDefaultRules =
    "[Version]\nmajor = 1\nminor = 1\n\n[Common]\nblack_prefix = \".\"\nblack_dir_prefix = \"/default-rule\"\n"
    "max_length = 0\nmax_path = 0\n\n[File]\nblack_suffix = \".tmp\"\nmax_size = 10737418240\n";

// The defaults describe an ordinary share: accessible, writable, not encrypted and mounted. A test
// names only what differs.
ListViewItem Share(uint64_t id, const char* name, bool no_access = false, bool read_only = false,
                   bool encrypted = false, bool mounted = true) {
  ListViewItem v;
  v.view_id = id;
  v.name = U(name);
  v.no_access = no_access;
  v.read_only = read_only;
  v.is_encryption = encrypted;
  v.is_mounted = mounted;
  return v;
}

std::set<std::string> DirRules(BlackList2& filter) {
  std::set<std::string> out;
  // GetFilter and ReturnFilter belong together, and the rules are copied into the set between
  // them. The parameter is not const, which is why callers holding a const candidate copy its
  // filter first.
  const Filter* f = filter.GetFilter();
  for (size_t i = 0; i < f->Common.black_dir_prefix.used; ++i) out.insert(f->Common.black_dir_prefix.set[i]);
  filter.ReturnFilter();
  return out;
}

class FolderPageTest : public uiwizard::WizardHubTest {
 protected:
  void SetUp() override {
    WizardHubTest::SetUp();
    // The page's own lines at every level.
    Logger::Destroy();
    testsupport::WriteHostFile(temp / "levels.conf", "default_component=7\nset_sync_folder=7\n");
    // The logger that was running is destroyed first, then started anew with its output in
    // temp/log.txt at the levels just written, so that tests can look for the page's own lines.
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                    ustring((temp / "levels.conf").c_str()), 50));
    std::filesystem::create_directories(temp / "d");
    setenv("WIN32_DRIVE_D", (temp / "d").c_str(), 1);
    std::filesystem::create_directories(root_host + "/app/conf");
    // Written before any wizard exists, because the page reads this file when it prepares its
    // shares. Tests that need it missing or broken change it afterwards.
    WriteDefaults(kDefaultRules);
    testsupport::WriteHostFile(root_host + "/app/conf/filter",
                               "[Version]\nmajor = 1\nminor = 1\n\n[Directory]\nblack_name = \"#KvelRecycle\"\n");
    for (const char* d : {"work", "photos", "deep/inner"}) std::filesystem::create_directories(temp / (std::string("d/") + d));
  }
  void TearDown() override {
    // The wizard goes first, while the hub it points to and drive D: are still there.
    wizard.reset();
    unsetenv("WIN32_DRIVE_D");
    WizardHubTest::TearDown();
  }
  void WriteDefaults(const std::string& text) {
    testsupport::WriteHostFile(root_host + "/app/conf/blacklist.filter", text);
  }
  // A session row, so that provisional ids count on from its id.
  uint64_t StoreSession(uint64_t conn_id, const char* share, const char* folder) {
    SessionInfo s;
    s.conn_id = conn_id;
    s.share_name = U(share);
    s.sync_folder = U(folder);
    // No share in these tests has the view id 99, so this row cannot be mistaken for one that a
    // commit wrote.
    s.view_id = 99;
    EXPECT_EQ(0, SystemDB::addNewSessionInfo(s));
    // The id is read back from the structure after the insert, which fills it in.
    return s.session_id;
  }
  // A wizard in `mode` showing the folder page with `views`; mode 2 works for `conn_id`.
  void Open(int mode, const std::list<ListViewItem>& views, uint64_t conn_id = 0) {
    wizard.reset(new Wizard(mode, hub.get()));
    // Mode 2 works on a connection already in the database, so conn_id must name a stored one. The
    // other modes get a connection that exists only in memory.
    if (mode == 2) {
      ConnectionInfo info;
      ASSERT_EQ(0, SystemDB::getConnectionInfoById(conn_id, info));
      wizard->setConnectionInfo(info);
    } else {
      ConnectionInfo info;
      info.server_name = U("nas.example");
      info.computer_name = U("DESK-PC");
      wizard->setNewConnection(info, ProxyInfo(), TunnelInfo());
    }
    // The share list and the start page are set before show(), because QWizard enters its start
    // page when it is first shown and the page then takes what it finds.
    wizard->viewList() = views;
    wizard->setStartId(Wizard::FOLDER_PAGE);
    wizard->show();
    // This waits for the tree, not for its rows, as an empty list is a valid result. Tests wait
    // for the number of shares themselves. A failed assertion leaves only this helper, not the
    // test that called it.
    ASSERT_TRUE(PollUntil([&] { return Widget() && Widget()->serverTree() && !Widget()->serverListPending(); }));
  }
  SetSyncFolderPage* Page() const { return wizard->folderPage(); }
  SetSyncFolder* Widget() const { return Page()->folderWidget(); }
  QStringList ShareTexts() const {
    QStringList out;
    // These are the texts as shown, in tree order, so a read-only share has its suffix and "home"
    // appears as "Tessary (home)".
    for (int i = 0; i < Widget()->serverTree()->topLevelItemCount(); ++i)
      out << Widget()->serverTree()->topLevelItem(i)->text(0);
    return out;
  }
  bool ChooseShare(const QString& text) {
    KvelTreeWidget* tree = Widget()->serverTree();
    // Takes the first row with this text. With two shares of the same name that is the upper one,
    // which has the smaller view id.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (tree->topLevelItem(i)->text(0) == text) {
        tree->setCurrentItem(tree->topLevelItem(i));
        return true;
      }
    return false;
  }
  // Chooses the local folder `path` ("D:\\work"; a drive root "D:\\").
  bool ChooseLocal(const QString& path) {
    KvelTreeWidget* tree = Widget()->localTree();
    QTreeWidgetItem* item = nullptr;
    for (int i = 0; i < tree->topLevelItemCount() && !item; ++i)
      if (path.startsWith(tree->topLevelItem(i)->text(0))) item = tree->topLevelItem(i);
    if (!item) return false;
    // For "D:\deep\inner" the drive row is "D:\" and the rest "deep\inner", so the loop goes down
    // through "deep" to "inner". For "D:\" the rest is empty, the loop does not run and the drive
    // itself is chosen.
    const QString rest = path.mid(item->text(0).size());
    for (const QString& part : rest.split('\\', Qt::SkipEmptyParts)) {
      // Expanded before its children are searched, so that a level filled on expansion is there to
      // be found.
      item->setExpanded(true);
      QTreeWidgetItem* next = nullptr;
      for (int i = 0; i < item->childCount(); ++i)
        if (item->child(i)->text(0) == part) next = item->child(i);
      // A part that is not in the tree gives false and leaves the earlier choice as it was.
      if (!next) return false;
      item = next;
    }
    tree->setCurrentItem(item);
    return true;
  }
  // A stored connection to 127.0.0.1:`port` whose cached share list is `cached`.
  uint64_t StoredConnectionTo(int port, const std::list<ServerView>& cached, const char* jx = "jx-sim") {
    ConnectionInfo info;
    info.server_name = U("127.0.0.1");
    info.server_ip = U("127.0.0.1");
    info.server_port = port;
    info.c_mode = 0x1;
    info.zephrel_mode = U("LAN");
    info.username = U("alice");
    info.password = U("Alice-Secret-Pass-91");
    // The running-NAS test gives the simulator this same session, so the stored connection is
    // accepted there without a new login.
    info.session = U("Granted-Session-7c1f");
    info.protocol_version = 70;
    info.jx_id = U(jx);
    // With SSL on, a test that talks to the simulator has to name its CA file first.
    info.use_ssl = true;
    info.computer_name = U("DESK-PC");
    EXPECT_EQ(0, SystemDB::setConnectionEntry(info, ProxyInfo(), TunnelInfo()));
    std::list<ServerView> rows = cached;
    // The connection gets its id from the insert above, so the cached rows can be tied to it only
    // now; whatever conn_id the caller had put in them is replaced.
    for (ServerView& r : rows) r.conn_id = info.conn_id;
    EXPECT_EQ(0, SystemDB::setServerViewList(info.conn_id, rows));
    return info.conn_id;
  }
  // A stored connection whose NAS does not answer, with `views` cached.
  uint64_t OfflineConnection(const std::list<ListViewItem>& views, const char* jx = "jx-offline") {
    std::list<ServerView> rows;
    for (const ListViewItem& v : views) {
      ServerView s;
      s.view_id = v.view_id;
      s.name = v.name.c_str_utf8();
      // No access wins over read-only: a share with both flags is cached as PRIV_NA and is not
      // offered.
      s.privilege = v.no_access ? ServerView::PRIV_NA : v.read_only ? ServerView::PRIV_RO : ServerView::PRIV_RW;
      s.is_encryption = v.is_encryption;
      s.is_mounted = v.is_mounted;
      rows.push_back(s);
    }
    // The port refuses connections, so the page cannot get a list from the NAS and has to fall
    // back on the rows cached here.
    return StoredConnectionTo(refused_.port(), rows, jx);
  }
  static ServerView Cached(uint64_t id, const char* name, ServerView::Privilege privilege) {
    ServerView s;
    s.view_id = id;
    s.name = name;
    s.privilege = privilege;
    // A recognisable version: the stopped-NAS test reads the 5 back to show that the cached rows
    // were not written again.
    s.version = 5;
    return s;
  }
  // Mode 2 on a connection whose NAS does not answer, with D:\\work and the share "docs" chosen.
  void OpenOnDocs() {
    const std::list<ListViewItem> views{Share(2, "docs")};
    Open(2, views, OfflineConnection(views));
    // The share is awaited first, since ChooseShare looks at the rows once and does not wait.
    ASSERT_TRUE(PollUntil([&] { return ShareTexts().size() == 1; }));
    ASSERT_TRUE(ChooseLocal("D:\\work"));
    ASSERT_TRUE(ChooseShare("docs"));
  }
  // Rules as the selective-sync dialog hands them over: version 1.1 and one folder rule.
  static void DialogRules(BlackList2& rules, const char* folder) {
    // GetFilter hands out a const pointer. The cast lets the rules be written in place, and this
    // has to happen before ReturnFilter.
    Filter* f = const_cast<Filter*>(rules.GetFilter());
    ustring rule(folder);
    BlackList2::InsertFilter(&f->Version, 1, 1);
    BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_PATH, rule);
    rules.ReturnFilter();
  }
  // Finish of a mode 2 wizard: the sessions it hands to the hub (none when it does not finish).
  QVector<SessionInfo> FinishMode2() {
    // The spy is connected before the click, or a signal sent during the click would be missed.
    QSignalSpy added(wizard.get(), &Wizard::sigAddNewSessionDone_StartToClientManager);
    wizard->button(QWizard::FinishButton)->click();
    // When the wizard does not finish in time the result is an empty list, so callers check the
    // size before they use an element.
    if (!PollUntil([&] { return added.size() == 1; })) return {};
    return added[0][0].value<QVector<SessionInfo>>();
  }
  QAbstractButton* CommitButton() const {
    // In mode 0 another page follows, so Next commits the choice; in the other modes this page is
    // the last and Finish does it.
    return wizard->button(wizard->mode() == 0 ? QWizard::NextButton : QWizard::FinishButton);
  }
  // Ready and Blocked are not opposites: with one button enabled and the other disabled both are
  // false. Tests therefore ask for the one they mean instead of negating the other.
  bool Ready() const { return Page()->syncRulesButton()->isEnabled() && CommitButton()->isEnabled(); }
  bool Blocked() const { return !Page()->syncRulesButton()->isEnabled() && !CommitButton()->isEnabled(); }

  testsupport::RefusedPort refused_;
  std::unique_ptr<Wizard> wizard;
};

// --- the candidates --------------------------------------------------------------------------------

TEST_F(FolderPageTest, CandidatesFollowTheViewIdsAndLeaveOutUnusableShares) {
  const uint64_t conn = AddConnection();
  const uint64_t stored = StoreSession(conn, "old", "D:\\old");
  // 2^63 + 7 would be negative as a signed 64-bit number and would sort before 3. The first case
  // shows that ids are compared unsigned; 1u << 31 does the same for 32 bits.
  const uint64_t big = (uint64_t(1) << 63) + 7;
  const struct {
    const char* name;
    std::list<ListViewItem> views;
    std::vector<std::string> offered;
  } cases[] = {
      {"sorted, an id above 2^63 last",
       {Share(big, "huge"), Share(5, "five"), Share(3, "three"), Share(1u << 31, "mid")},
       {"three", "five", "mid", "huge"}},
      {"no permission dropped", {Share(2, "closed", true), Share(4, "open")}, {"open"}},
      {"encrypted: kept only when mounted",
       {Share(8, "locked", false, false, true, false), Share(9, "unlocked", false, true, true, true)},
       {"unlocked"}},
      {"nothing left", {Share(2, "closed", true)}, {}},
  };
  // Opened without shares, so that the candidates come from the direct calls to buildCandidates
  // below.
  Open(2, {}, conn);
  uint64_t next = stored;
  for (const auto& c : cases) {
    // One page serves all cases and its list grows, so each case looks at the entries from this
    // position on. The ids run on as well: stored + 1 to + 4 for the first case, + 5 and + 6 for
    // the next two, none for the last.
    const size_t before = Page()->candidateList().size();
    ConnectionEntry entry;
    wizard->getConnectionEntry(&entry);
    const ShareListInfo shares = Page()->buildCandidates(entry, c.views);
    EXPECT_EQ(shares.conn_id, conn) << c.name;
    std::vector<std::string> names;
    for (const View& v : shares.views) names.push_back(v.name.c_str_utf8());
    // The names are compared in order, so this checks the sorting by view id as well as the shares
    // left out.
    EXPECT_EQ(names, c.offered) << c.name;
    ASSERT_EQ(Page()->candidateList().size(), before + c.offered.size()) << c.name;
    for (size_t i = 0; i < c.offered.size(); ++i) {
      const WizardSession& s = Page()->candidateList()[int(before + i)];
      EXPECT_EQ(s.session_info.session_id, ++next) << c.name;  // counting on from the largest stored id
      EXPECT_EQ(s.session_info.share_name.c_str_utf8(), c.offered[i]) << c.name;
      EXPECT_EQ(s.session_info.conn_id, conn);
      EXPECT_TRUE(s.session_info.is_daemon_enable);
      EXPECT_TRUE(s.session_info.sync_folder.empty());
      EXPECT_TRUE(s.check_default_filter);
      BlackList2 copy = s.filter;
      EXPECT_EQ(DirRules(copy), std::set<std::string>{"/default-rule"}) << c.name;
    }
  }
  // The last case adds nothing, so the last entry is still "unlocked" of the case before: view id
  // 9, read-only, encrypted and mounted.
  const WizardSession& unlocked = Page()->candidateList().back();
  EXPECT_TRUE(unlocked.session_info.is_read_only);
  EXPECT_EQ(unlocked.session_info.view_id, 9u);
  EXPECT_NE(Log().find("assign session_id [" + std::to_string(next) + "] to 'unlocked'"), std::string::npos);
}

TEST_F(FolderPageTest, WithoutTheDefaultRulesNoShareIsOffered) {
  // Removed before the wizard opens, since the page loads the file while it prepares the shares.
  std::filesystem::remove(root_host + "/app/conf/blacklist.filter");
  Open(1, {Share(1, "home"), Share(2, "docs")});
  // With no share ever listed there is no row to wait for, so the log line serves as the signal
  // that the page has tried.
  ASSERT_TRUE(PollUntil([&] { return Log().find("Failed to Load Filter file") != std::string::npos; }));
  EXPECT_TRUE(ShareTexts().isEmpty());
  EXPECT_NE(Log().find("[CRIT]"), std::string::npos);
  EXPECT_NE(Log().find("Failed to Load Filter file 'C:/" + std::string(kRoot) + "/app/conf/blacklist.filter'."),
            std::string::npos);
  EXPECT_TRUE(Blocked());
}

TEST_F(FolderPageTest, TheShippedDefaultRulesLoad) {
  // The fixture has already put its own rules at this path; without overwrite_existing the copy
  // would throw.
  std::filesystem::copy_file(std::string(TESSARY_SOURCE_DIR) + "/install/app/conf/blacklist.filter",
                             root_host + "/app/conf/blacklist.filter",
                             std::filesystem::copy_options::overwrite_existing);
  Open(1, {Share(1, "home")});
  ASSERT_TRUE(PollUntil([&] { return !ShareTexts().isEmpty(); }));
  EXPECT_EQ(ShareTexts(), QStringList{"Tessary (home)"});
  ASSERT_EQ(Page()->candidateList().size(), 1);
  BlackList2 copy = Page()->candidateList()[0].filter;
  // A result other than 0 means that a rule excludes the path. The shipped file thus keeps
  // desktop.ini, which the first run creates in the sync folder, from being synced.
  EXPECT_NE(copy.TestFilePath(ustring("/desktop.ini")), 0);
}

TEST_F(FolderPageTest, GoingBackAndForwardGivesNewIds) {
  Open(1, {Share(1, "home"), Share(2, "docs")});
  ASSERT_TRUE(PollUntil([&] { return Page()->candidateList().size() == 2; }));
  const uint64_t first = Page()->candidateList()[0].session_info.session_id;
  // The first two candidates take the ids 1 and 2.
  EXPECT_EQ(first, 1u);  // no session stored yet
  // What the wizard does at Back and at Next again.
  Page()->cleanupPage();
  EXPECT_TRUE(Page()->candidateList().isEmpty());
  Page()->initializePage();
  ASSERT_TRUE(PollUntil([&] { return Page()->candidateList().size() == 2; }));
  // The ids are not given out a second time: after Back and Next the same two shares have 3 and 4,
  // although no session was stored in between.
  EXPECT_EQ(Page()->candidateList()[0].session_info.session_id, first + 2);
  EXPECT_EQ(Page()->candidateList()[1].session_info.session_id, first + 3);
}

// --- mode 2: the NAS's list or the cached one --------------------------------------------------

using FolderPageNasTest = FolderPageTest;

TEST_F(FolderPageNasTest, AStoppedNasOffersTheCachedShares) {
  const uint64_t conn = StoredConnectionTo(
      refused_.port(), {Cached(4, "cached-docs", ServerView::PRIV_RW), Cached(2, "cached-ro", ServerView::PRIV_RO),
                        Cached(6, "cached-closed", ServerView::PRIV_NA)});
  Open(2, {}, conn);
  ASSERT_TRUE(PollUntil([&] { return ShareTexts().size() == 2; }));
  // The cache holds the ids 4, 2 and 6. They are shown sorted as 2 and 4, and 6 is missing because
  // its privilege is PRIV_NA.
  EXPECT_EQ(ShareTexts(), (QStringList{"cached-ro (" + uiString(52) + ")", "cached-docs"}));
  // The cache is left as it was, versions included.
  EXPECT_EQ(Rows("SELECT view_id, name, privilege, share_version FROM server_view_table ORDER BY view_id"),
            (std::vector<std::string>{"2|cached-ro|1|5", "4|cached-docs|2|5", "6|cached-closed|0|5"}));
}

TEST_F(FolderPageNasTest, ARunningNasReplacesTheCachedShares) {
  NasSim nas;
  ASSERT_TRUE(nas.Start()) << nas.error();
  // The stored connection uses SSL, so the simulator's certificate must be verifiable before the
  // page asks for the list.
  Channel::SetVerifyCAPath(ustring(nas.ca_file().c_str()));
  Json::Value model;
  model["users"]["alice"] = "Alice-Secret-Pass-91";
  // The session that StoredConnectionTo writes; the simulator has to know it for the request to
  // succeed.
  model["sessions"].append("Granted-Session-7c1f");
  Json::Value home;
  home["view_id"] = 11;
  home["node_id"] = 1;
  home["name"] = "home";
  home["remote_path"] = "/home";
  Json::Value team;
  team["view_id"] = 12;
  team["node_id"] = 2;
  team["name"] = "team";
  team["remote_path"] = "/team";
  team["privilege"] = "read-only";
  model["views"].append(home);
  model["views"].append(team);
  ASSERT_TRUE(nas.Model(model)) << nas.error();
  // The cached share has an id that the NAS does not list, so its absence below shows that the
  // list was replaced and not merged.
  const uint64_t conn = StoredConnectionTo(nas.port(), {Cached(4, "cached-docs", ServerView::PRIV_RW)});
  Open(2, {}, conn);
  ASSERT_TRUE(PollUntil([&] { return ShareTexts().size() == 2; }));
  EXPECT_EQ(ShareTexts(), (QStringList{"Tessary (home)", "team (" + uiString(52) + ")"}));
  // The third column is the privilege: 2 for a writable share and 1 for a read-only one, as in the
  // cached rows of the test before.
  EXPECT_EQ(Rows("SELECT view_id, name, privilege FROM server_view_table ORDER BY view_id"),
            (std::vector<std::string>{"11|home|2", "12|team|1"}));
}

// --- the choice ------------------------------------------------------------------------------------

TEST_F(FolderPageTest, NextOrFinishWaitsForAFreeFolderAndAShare) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    const std::list<ListViewItem> views{Share(1, "home"), Share(2, "docs")};
    // Mode 2 lists from a stored connection and so needs one; in the modes 0 and 1 the list given
    // to Open is used.
    const uint64_t conn = mode == 2 ? OfflineConnection(views) : 0;
    Open(mode, views, conn);
    ASSERT_TRUE(PollUntil([&] { return ShareTexts().size() == 2; }));
    // The page may have preselected something. Both trees and the remembered local path are
    // cleared, so that the test starts with nothing chosen.
    Widget()->serverTree()->setCurrentItem(nullptr);
    Widget()->serverTree()->clearSelection();
    Widget()->localTree()->setCurrentItem(nullptr);
    Widget()->local_path.clear();
    // Called by hand, because clearing the path member directly sends no signal that would update
    // the buttons.
    Page()->slotUpdateButtonStatus();
    EXPECT_TRUE(Blocked());
    ASSERT_TRUE(ChooseLocal("D:\\work"));
    EXPECT_TRUE(Blocked());  // no share yet
    ASSERT_TRUE(ChooseShare("docs"));
    EXPECT_TRUE(Ready());
    // The candidates are sorted by view id, so "docs" with id 2 is entry 1.
    EXPECT_EQ(Page()->getSessionId(), Page()->candidateList()[1].session_info.session_id);
    EXPECT_EQ(QString::fromUtf8(Page()->getLocalFolder().c_str_utf8()), QStringLiteral("D:\\work"));
    ASSERT_TRUE(ChooseLocal("C:\\"));  // the system drive's root may not be a sync folder
    EXPECT_TRUE(Blocked());
    ASSERT_TRUE(ChooseLocal("D:\\photos"));
    EXPECT_TRUE(Ready());
    // The wizard's own update of its buttons (at any change of completeness) keeps the state.
    ASSERT_TRUE(ChooseLocal("C:\\"));
    // QWizard sets its own buttons again on this signal, going by isComplete. The commit button
    // must stay disabled, so both ways of deciding have to agree.
    emit Page()->completeChanged();
    EXPECT_TRUE(Blocked());
    EXPECT_FALSE(wizard->button(QWizard::BackButton)->isVisible());
    // The old wizard is gone before the next mode opens one on the same hub.
    wizard.reset();
  }
}

TEST_F(FolderPageTest, AChangedLocalFolderResetsTheRulesAndAFailedReloadKeepsThem) {
  Open(1, {Share(1, "home"), Share(2, "docs")});
  ASSERT_TRUE(PollUntil([&] { return ShareTexts().size() == 2; }));
  ASSERT_TRUE(ChooseLocal("D:\\work"));
  ASSERT_TRUE(ChooseShare("docs"));
  BlackList2 edited;
  DialogRules(edited, "/edited");
  // The order is that of the dialog: the rules are stored first, then the slot marks the candidate
  // as edited, which clears check_default_filter.
  Page()->setFilter(&edited);
  Page()->slotFilterChanged_StartFromSetSyncFolder();
  EXPECT_FALSE(Page()->currentCandidate()->check_default_filter);
  BlackList2 out;
  Page()->getFilter(&out);
  EXPECT_EQ(DirRules(out), std::set<std::string>{"/edited"});

  ASSERT_TRUE(ChooseLocal("D:\\photos"));
  // The change of folder resets each candidate, not just the chosen one, and sets
  // check_default_filter again.
  for (const WizardSession& c : Page()->candidateList()) {
    EXPECT_TRUE(c.check_default_filter);
    BlackList2 copy = c.filter;
    EXPECT_EQ(DirRules(copy), std::set<std::string>{"/default-rule"});
  }

  // The default file breaks: the next change keeps the rules each candidate has, whole.
  Page()->setFilter(&edited);
  Page()->slotFilterChanged_StartFromSetSyncFolder();
  // The string is not closed, so the file cannot be parsed and the reload at the next change of
  // folder fails.
  WriteDefaults("[Version]\nmajor = 1\nminor = 1\n[Common]\nblack_prefix = \"unterminated\n");
  ASSERT_TRUE(ChooseLocal("D:\\work"));
  EXPECT_NE(Log().find("Failed to Load Filter file"), std::string::npos);
  Page()->getFilter(&out);
  EXPECT_EQ(DirRules(out), std::set<std::string>{"/edited"});
  // The flag is set again although the reload failed. The commit below therefore completes the
  // kept rules for the folder, as it would complete the default ones.
  EXPECT_TRUE(Page()->currentCandidate()->check_default_filter);
  BlackList2 home = Page()->candidateList()[0].filter;
  EXPECT_EQ(DirRules(home), std::set<std::string>{"/default-rule"});

  // The commit writes the kept rules, completed for the folder.
  std::filesystem::create_directories(temp / "d/work/noread");
  // Makes this folder unreadable for the program. The commit walks the local folder, meets the
  // failure and adds "/noread" to the rules.
  w32::SetPathFailure(reinterpret_cast<const WCHAR*>(u"D:\\work\\noread"), ERROR_ACCESS_DENIED);
  QSignalSpy linked(wizard.get(), &Wizard::sigLinkJX_StartToClientManager);
  wizard->button(QWizard::FinishButton)->click();
  ASSERT_TRUE(PollUntil([&] { return linked.size() == 1; }));
  const std::vector<std::string> ids = Rows("SELECT id FROM session_table WHERE share_name = 'docs'");
  ASSERT_EQ(ids.size(), 1u);
  BlackList2 written;
  ASSERT_EQ(0, written.Load(U("C:/" + std::string(kRoot) + "/data/session/" + ids[0] + "/conf/blacklist.filter")))
     ;
  // Both are there: the kept rule and the one found by the walk. "/default-rule" is absent, as the
  // edited rules had replaced it.
  EXPECT_EQ(DirRules(written), (std::set<std::string>{"/edited", "/noread"}));
  EXPECT_NE(written.TestDirectoryPath(ustring("/.hidden")), 0);
}

TEST_F(FolderPageTest, ADriveRootIsHandedOverWithoutItsBackslash) {
  const std::list<ListViewItem> views{Share(1, "home"), Share(2, "docs")};
  Open(2, views, OfflineConnection(views));
  ASSERT_TRUE(PollUntil([&] { return ShareTexts().size() == 2; }));
  ASSERT_TRUE(ChooseLocal("D:\\"));
  ASSERT_TRUE(ChooseShare("docs"));
  ASSERT_TRUE(Ready());
  const QVector<SessionInfo> sessions = FinishMode2();
  ASSERT_EQ(sessions.size(), 1);
  EXPECT_STREQ(sessions[0].share_name.c_str_utf8(), "docs");
  // The root is stored as "D:\" with a single backslash, although other folders get one added, as
  // in "D:\work\".
  EXPECT_EQ(Rows("SELECT sync_folder, share_name, view_id FROM session_table"),
            std::vector<std::string>{"D:\\|docs|2"});
  const std::string id = std::to_string(sessions[0].session_id);
  BlackList2 written;
  ASSERT_EQ(0, written.Load(U("C:/" + std::string(kRoot) + "/data/session/" + id + "/conf/blacklist.filter")));
  // The default rules exclude names that begin with a dot, so "/.git" gives a result other than 0,
  // while "/work" matches no rule and gives 0.
  EXPECT_NE(written.TestDirectoryPath(ustring("/.git")), 0);
  EXPECT_EQ(written.TestDirectoryPath(ustring("/work")), 0);
}

TEST_F(FolderPageTest, RulesFromTheDialogStandAsTheyAre) {
  // An assertion that fails in the helper ends only the helper; the macro ends the test as well.
  ASSERT_NO_FATAL_FAILURE(OpenOnDocs());
  std::filesystem::create_directories(temp / "d/work/noread");
  // The unreadable folder is there to catch a walk: had the commit searched the local folder,
  // "/noread" would be among the written rules.
  w32::SetPathFailure(reinterpret_cast<const WCHAR*>(u"D:\\work\\noread"), ERROR_ACCESS_DENIED);
  BlackList2 chosen;
  DialogRules(chosen, "/chosen");
  Page()->setFilter(&chosen);
  // This clears check_default_filter, and with it the completion that the commit does for default
  // rules.
  Page()->slotFilterChanged_StartFromSetSyncFolder();
  const QVector<SessionInfo> sessions = FinishMode2();
  ASSERT_EQ(sessions.size(), 1);
  const std::string id = std::to_string(sessions[0].session_id);
  BlackList2 written;
  ASSERT_EQ(0, written.Load(U("C:/" + std::string(kRoot) + "/data/session/" + id + "/conf/blacklist.filter")));
  EXPECT_EQ(DirRules(written), std::set<std::string>{"/chosen"});  // no walk, no dot rule
  EXPECT_EQ(written.TestDirectoryPath(ustring("/.hidden")), 0);
}

TEST_F(FolderPageTest, AShareNameListedTwiceGivesOneSession) {
  const std::list<ListViewItem> views{Share(3, "docs"), Share(2, "docs")};
  Open(2, views, OfflineConnection(views));
  ASSERT_TRUE(PollUntil([&] { return ShareTexts().size() == 2; }));
  ASSERT_TRUE(ChooseLocal("D:\\work"));
  ASSERT_TRUE(ChooseShare("docs"));
  // Two candidates carry the chosen name, yet one session may come of it. It belongs to view id 2,
  // the upper row, which ChooseShare picked.
  EXPECT_EQ(FinishMode2().size(), 1);
  EXPECT_EQ(Rows("SELECT view_id, sync_folder FROM session_table"), std::vector<std::string>{"2|D:\\work\\"});
}

TEST_F(FolderPageTest, AFailedCommitShowsTheBoxAndStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(OpenOnDocs());
  // Without the table the session cannot be stored, so the commit fails after the choice itself
  // was accepted.
  Exec("DROP TABLE session_table");
  QSignalSpy added(wizard.get(), &Wizard::sigAddNewSessionDone_StartToClientManager);
  // Set up before the call, because validatePage does not return until its message box has been
  // answered.
  BoxAnswer answer(testsupport::ClickRole(QMessageBox::AcceptRole));
  EXPECT_FALSE(Page()->validatePage());
  ASSERT_EQ(answer.texts.size(), 1u);
  EXPECT_EQ(answer.texts[0], uiString(276).toStdString());
  // The hub hears nothing of the failed attempt.
  EXPECT_EQ(added.size(), 0);
  EXPECT_NE(Log().find("Failed to finalized"), std::string::npos);
  // Until the shares are listed again, the choice of the failed attempt commits nothing.
  EXPECT_FALSE(Page()->isComplete());
  // The wizard is back at its start: the page prepares its shares anew.
  EXPECT_TRUE(PollUntil([&] { return Page()->candidateList().size() == 1 && ShareTexts().size() == 1; }));
}

TEST_F(FolderPageTest, AFolderWithDotsIsRefusedWithTheErrorBox) {
  Open(2, {}, OfflineConnection({Share(2, "docs")}));
  ASSERT_TRUE(PollUntil([&] { return ShareTexts().size() == 1; }));
  ASSERT_TRUE(ChooseShare("docs"));
  // Four kinds of bad path: a parent reference, a "." component, a path without a drive and a
  // network path.
  for (const char* bad : {"D:\\work\\..\\photos", "D:\\.\\work", "work", "\\\\server\\share"}) {
    // Set directly, past the tree, so that the check in validatePage is tested by itself.
    Widget()->local_path = QString::fromUtf8(bad);
    BoxAnswer answer(testsupport::ClickRole(QMessageBox::AcceptRole));
    EXPECT_FALSE(Page()->validatePage()) << bad;
    ASSERT_EQ(answer.texts.size(), 1u) << bad;
    EXPECT_EQ(answer.titles[0], uiString(13).toStdString());
    EXPECT_EQ(answer.texts[0], uiString(276).toStdString());
  }
  // The refusal comes before anything is stored, and the wizard stays on this page.
  EXPECT_TRUE(Rows("SELECT id FROM session_table").empty());
  EXPECT_EQ(wizard->currentId(), int(Wizard::FOLDER_PAGE));
}

TEST_F(FolderPageTest, ListingRequestsNameAKnownCandidate) {
  Open(1, {Share(1, "home"), Share(7, "docs")});
  ASSERT_TRUE(PollUntil([&] { return Page()->candidateList().size() == 2; }));
  QSignalSpy asked(Page(), &SetSyncFolderPage::sigGetSvrFolderList);
  const uint64_t docs = Page()->candidateList()[1].session_info.session_id;
  // The request names the share by its provisional session id, and the page looks up the view id
  // for it: the signal carries both, here with view id 7, followed by the path unchanged.
  Page()->slotHandleGetSvrList(docs, U("/sub"));
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0][1].value<uint64_t>(), docs);
  EXPECT_EQ(asked[0][2].value<uint64_t>(), 7u);
  EXPECT_STREQ(asked[0][3].value<ustring>().c_str_utf8(), "/sub");
  // An id that belongs to no candidate is logged and sends no signal, so the count stays at 1.
  Page()->slotHandleGetSvrList(docs + 100, U("/"));
  EXPECT_EQ(asked.size(), 1);
  EXPECT_NE(Log().find("Invalid session_id " + std::to_string(docs + 100)), std::string::npos);

  // Without a current candidate the page's questions answer nothing.
  Widget()->server_path = QStringLiteral("no-such-share");
  EXPECT_EQ(Page()->getSessionId(), 0u);
  BlackList2 out;
  Page()->getFilter(&out);
  EXPECT_TRUE(DirRules(out).empty());
  // With no current candidate there is nothing to change. The check below makes sure that the
  // empty rules did not end up in the first share instead.
  Page()->setFilter(&out);
  BlackList2 home = Page()->candidateList()[0].filter;
  EXPECT_EQ(DirRules(home), std::set<std::string>{"/default-rule"});
}

// --- pictures ----------------------------------------------------------------------------------------

TEST_F(FolderPageTest, Pictures) {
  const std::string dir = std::string(UIWIZARD_PICTURE_DIR) + "/folder-page";
  std::filesystem::create_directories(dir);
  const std::list<ListViewItem> views{Share(1, "home"), Share(2, "docs"), Share(3, "team", false, true)};
  const uint64_t conn = OfflineConnection(views);
  // One mode of each kind: mode 0 shows Next as its commit button and mode 2 shows Finish.
  for (int mode : {0, 2}) {
    Open(mode, views, conn);
    ASSERT_TRUE(PollUntil([&] { return ShareTexts().size() == 3; }));
    Widget()->serverTree()->clearSelection();
    Widget()->serverTree()->setCurrentItem(nullptr);
    // The page's preselection is taken back, so that the first picture shows no chosen share and
    // disabled buttons.
    Widget()->server_path.clear();
    Page()->slotUpdateButtonStatus();
    // Lets pending events run, so that the picture shows the state just set.
    uiapp::Spin();
    EXPECT_TRUE(wizard->grab().save(QString::fromStdString(dir + "/mode" + std::to_string(mode) + "-before.png")));
    ASSERT_TRUE(ChooseLocal("D:\\work"));
    ASSERT_TRUE(ChooseShare("docs"));
    uiapp::Spin();
    EXPECT_TRUE(Page()->syncRulesButton()->isVisible());
    EXPECT_TRUE(wizard->grab().save(QString::fromStdString(dir + "/mode" + std::to_string(mode) + "-chosen.png")));
    wizard.reset();
  }
}

}  // namespace
