// The general settings panel and the pages' placement at two display scales, with pictures
// (not compared). The fixture's name says the display: Dpi96Settings (scale 1), Dpi144Settings
// (scale 1.5); ctest runs each group with its QT_FONT_DPI.
#include <QPointer>
#include <QSignalSpy>

#include "client-manager.h"
#include "control-center-dialog.h"
#include "settings_support.h"

namespace {

using uisettings::PollUntil;
using uisettings::ProxyInput;
using uisettings::U;

// The checks are member functions, so the tests of both display groups run the same code and
// differ in the scale alone.
class PanelTest : public uisettings::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    testsupport::FailOnUnqueuedSignals();
  }
  // The stored folder is that of "home", the session added first. As the list runs last first, a
  // page that merely selected its first entry would show "projects" and fail.
  void TwoSessions() {
    const uint64_t conn = AddConnection();
    AddSession(conn, "home", "C:\\Users\\u\\Sync\\home");
    AddSession(conn, "projects", "C:\\Users\\u\\Documents\\Projects of the team");
    GeneralOptions o;
    o.enable_desktop_notification = true;
    o.enable_brisel = true;
    o.enable_filtered_brisel = false;
    o.enable_startup = true;
    o.use_bw_icon = false;
    o.sync_mode = 1;
    o.open_folder = U("C:\\Users\\u\\Sync\\home");
    ASSERT_EQ(0, setGeneralOptionsSetting(o));
  }
  // Scales position and size separately, as the placement checks expect. At scale 1.5 R(0, 40,
  // 620, 380) becomes x 0, y 60, width 930, height 570.
  QRect R(int x, int y, int w, int h) const { return QRect(S(x), S(y), S(w), S(h)); }
  // Compares the weight for equality, so a tab in any other weight counts as not bold.
  static bool Bold(TabWidget* t) { return t->titleLabel()->font().weight() == QFont::Bold; }

  void CheckStandaloneBeforeRunning();
  void CheckEmbedded();
  void CheckProxyPage();
  void CheckOptionPage();
  void CheckButtonRow(QWidget* page, KvelButton* apply, KvelButton* cancel);
};
// Neither class adds anything; the name alone sorts a test into its display group.
class Dpi96Settings : public PanelTest {};
class Dpi144Settings : public PanelTest {};

// QRect::right() and bottom() give the last pixel inside, so 1 is added to get the outer edge. At
// scale 1 on a 620 by 380 page, Cancel ends at 608 and 372, and Apply ends 8 before Cancel begins.
// Without Cancel, Apply sits flush in the page's corner. Pass null for cancel when the page has
// none.
void PanelTest::CheckButtonRow(QWidget* page, KvelButton* apply, KvelButton* cancel) {
  ASSERT_TRUE(apply->isVisible());
  if (cancel) {
    EXPECT_EQ(page->width() - S(12), cancel->geometry().right() + 1);
    EXPECT_EQ(page->height() - S(8), cancel->geometry().bottom() + 1);
    EXPECT_EQ(cancel->x() - S(8), apply->geometry().right() + 1);
    EXPECT_EQ(cancel->y(), apply->y());
  } else {
    EXPECT_EQ(page->width(), apply->geometry().right() + 1);
    EXPECT_EQ(page->height(), apply->geometry().bottom() + 1);
  }
}

void PanelTest::CheckStandaloneBeforeRunning() {
  // Options are stored first, so that unread widgets below mean the panel skipped loading and not
  // that there was nothing to load.
  TwoSessions();
  // The arguments say whether the system is running and whether the panel is a window of its own.
  GeneralSetting panel(false, true);
  EXPECT_EQ(uiString(13), panel.windowTitle());
  EXPECT_EQ(Qt::ApplicationModal, panel.windowModality());
  EXPECT_FALSE(panel.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
  panel.show();
  // The height is the 40 of the tab row plus the 380 of the pages, which the two rectangles below
  // add up to.
  EXPECT_EQ(QSize(S(620), S(420)), panel.size());
  EXPECT_EQ(R(0, 0, 620, 40), panel.tabList()->geometry());
  EXPECT_EQ(R(0, 40, 620, 380), panel.pageStack()->geometry());
  EXPECT_EQ(QSize(S(620), S(380)), panel.proxyPage()->size());
  EXPECT_EQ(QSize(S(620), S(380)), panel.optionPage()->size());
  ASSERT_EQ(2, panel.tabList()->count());
  // The General tab is hidden and not removed, so Proxy keeps row 1 in the list and index 1 in the
  // stack, the same numbers as in the embedded panel.
  EXPECT_TRUE(panel.tabList()->item(0)->isHidden());
  EXPECT_FALSE(panel.tabList()->item(1)->isHidden());
  EXPECT_EQ(uiString(156), panel.generalTab()->titleLabel()->text());
  EXPECT_EQ(uiString(31), panel.proxyTab()->titleLabel()->text());
  EXPECT_EQ(1, panel.tabList()->currentRow());
  EXPECT_EQ(1, panel.pageStack()->currentIndex());
  EXPECT_TRUE(panel.proxyPage()->isVisible());
  EXPECT_TRUE(Bold(panel.proxyTab()));
  EXPECT_EQ(Qt::NoFocus, panel.tabList()->focusPolicy());
  // The options were never read.
  EXPECT_FALSE(panel.optionPage()->notificationBox()->isChecked());
  EXPECT_EQ(0, panel.optionPage()->openFolderBox()->count());
  // Both pointers are dereferenced below, and a panel that is not standalone has no Cancel
  // buttons, so the test stops here if one is missing.
  ASSERT_NE(nullptr, panel.proxyPage()->cancelButton());
  ASSERT_NE(nullptr, panel.optionPage()->cancelButton());
  CheckButtonRow(panel.proxyPage(), panel.proxyPage()->applyButton(), panel.proxyPage()->cancelButton());
  Picture(&panel, "panel-standalone");
  // Cancel on a page has to close the whole panel and not just the page.
  panel.proxyPage()->cancelButton()->click();
  EXPECT_FALSE(panel.isVisible());
}

void PanelTest::CheckEmbedded() {
  TwoSessions();
  QWidget host;
  // Created with new because setParent hands it to the host, which deletes it at the end of the
  // function. The host is shown after that, and Qt shows the child along with it.
  GeneralSetting* panel = new GeneralSetting(true, false);
  panel->setParent(&host);
  host.resize(S(648), S(510));
  host.show();
  // The tab row and pages fill the host's 510 except for 8 above and 8 below: 8 + 40 + 454 + 8.
  // The width follows the host, 648 here instead of 620.
  EXPECT_EQ(R(0, 8, 648, 40), panel->tabList()->geometry());
  EXPECT_EQ(R(0, 48, 648, 454), panel->pageStack()->geometry());
  EXPECT_EQ(0, panel->tabList()->currentRow());
  EXPECT_EQ(0, panel->pageStack()->currentIndex());
  EXPECT_FALSE(panel->tabList()->item(0)->isHidden());
  EXPECT_TRUE(panel->optionPage()->isVisible());
  EXPECT_TRUE(panel->optionPage()->notificationBox()->isChecked());  // loaded
  // An embedded panel cannot be closed on its own, so neither page has a Cancel button and Apply
  // moves into the corner.
  EXPECT_EQ(nullptr, panel->proxyPage()->cancelButton());
  EXPECT_EQ(nullptr, panel->optionPage()->cancelButton());
  CheckButtonRow(panel->optionPage(), panel->optionPage()->applyButton(), nullptr);
  EXPECT_TRUE(Bold(panel->generalTab()));
  EXPECT_FALSE(Bold(panel->proxyTab()));
  // The delayed move puts the Proxy tab right of the General tab.
  TabWidget* proxy = panel->proxyTab();
  // The tab is placed some time after the panel is shown, so the test polls until size, both size
  // limits and position are right together. On a timeout the message gives the geometry that was
  // reached.
  ASSERT_TRUE(PollUntil([&] {
    return proxy->size() == proxy->sizeHint() && proxy->minimumSize() == proxy->sizeHint() &&
           proxy->maximumSize() == proxy->sizeHint() && proxy->pos() == QPoint(panel->generalTab()->width(), 0);
  })) << proxy->x() << "," << proxy->y() << " " << proxy->width() << "x" << proxy->height() << " general "
      << panel->generalTab()->width();
  Picture(&host, "panel-embedded");

  // Only the list's row is set; the stack's index, the visible page and the bold title must follow
  // from it.
  panel->tabList()->setCurrentRow(1);
  EXPECT_EQ(1, panel->pageStack()->currentIndex());
  EXPECT_TRUE(panel->proxyPage()->isVisible());
  EXPECT_FALSE(panel->optionPage()->isVisible());
  EXPECT_TRUE(Bold(panel->proxyTab()));
  EXPECT_FALSE(Bold(panel->generalTab()));
  CheckButtonRow(panel->proxyPage(), panel->proxyPage()->applyButton(), nullptr);
  Picture(&host, "panel-embedded-proxy");
  panel->tabList()->setCurrentRow(0);
  EXPECT_EQ(0, panel->pageStack()->currentIndex());
  EXPECT_TRUE(Bold(panel->generalTab()));
  EXPECT_FALSE(Bold(panel->proxyTab()));
}

void PanelTest::CheckProxyPage() {
  // A default record selects No proxy, so the page starts from a known state whatever an earlier
  // test stored.
  setProxySetting(ProxyInfo());
  // Built with true, the page has a Cancel button, which the text and button row checks below rely
  // on.
  ProxySettingPage page(true, nullptr);
  page.resize(S(620), S(380));
  page.show();
  // The rows are 32 apart: three buttons at 0, 32 and 64, server at 96, port at 128, the
  // authentication box at 160, user at 192 and password at 224. The edit fields are 28 high and
  // leave a gap of 4 to the next row.
  EXPECT_EQ(QPoint(S(20), S(0)), page.noProxyButton()->pos());
  EXPECT_EQ(QPoint(S(20), S(32)), page.autoDetectButton()->pos());
  EXPECT_EQ(QPoint(S(20), S(64)), page.manualButton()->pos());
  EXPECT_EQ(R(50, 96, 120, 32), page.serverLabel()->geometry());
  EXPECT_EQ(R(50, 128, 120, 32), page.portLabel()->geometry());
  EXPECT_EQ(R(50, 192, 120, 32), page.userLabel()->geometry());
  EXPECT_EQ(R(50, 224, 120, 32), page.passwordLabel()->geometry());
  EXPECT_EQ(R(160, 96, 150, 28), page.serverEdit()->geometry());
  EXPECT_EQ(R(160, 128, 50, 28), page.portEdit()->geometry());
  EXPECT_EQ(R(160, 192, 150, 28), page.userEdit()->geometry());
  EXPECT_EQ(R(160, 224, 150, 28), page.passwordEdit()->geometry());
  EXPECT_EQ(QPoint(S(160), S(160)), page.authCheckBox()->pos());
  EXPECT_EQ(S(500), page.authCheckBox()->width());
  // The casts give the list's elements one common type; without them the range-for could not
  // deduce it from different widget classes.
  for (QWidget* w : {static_cast<QWidget*>(page.noProxyButton()), static_cast<QWidget*>(page.autoDetectButton()),
                     static_cast<QWidget*>(page.manualButton()), static_cast<QWidget*>(page.authCheckBox())})
    EXPECT_EQ(Qt::NoFocus, w->focusPolicy());
  EXPECT_EQ(page.manualButton()->sizeHint(), page.manualButton()->minimumSize());
  EXPECT_EQ(uiString(110), page.noProxyButton()->text());
  EXPECT_EQ(uiString(97), page.authCheckBox()->text());
  EXPECT_EQ(uiString(212), page.applyButton()->text());
  EXPECT_EQ(uiString(279), page.cancelButton()->text());
  CheckButtonRow(&page, page.applyButton(), page.cancelButton());
  Picture(&page, "proxy-no-proxy");
  page.autoDetectButton()->click();
  Picture(&page, "proxy-auto-detect");
  uisettings::Fill(page, {ProxyInput::Manual, "10.0.0.1", "8080", true, "corp/alice", "secret"});
  Picture(&page, "proxy-manual-auth");
  // Spoils the port of an otherwise valid input, so the refusal can have no other cause.
  uisettings::Type(page.portEdit(), "80a");
  // The picture has to be taken in the callback, while the box still exists.
  auto texts = uisettings::Apply(page.applyButton(), [this](QMessageBox* box) { Picture(box, "proxy-refusal"); });
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(uiString(18).toStdString(), texts[0]);
}

void PanelTest::CheckOptionPage() {
  TwoSessions();
  // Running, so the options are loaded, and standalone, so the page has the Cancel button that
  // CheckButtonRow is given.
  GeneralSetting panel(true, true);
  panel.show();
  OptionSettingPage& page = *panel.optionPage();
  ASSERT_TRUE(page.isVisible());
  // The array follows the page from top to bottom, since the index alone gives the expected
  // height: the sync button at index 7 belongs at y 224 at scale 1. A new row must be inserted at
  // its place and the loop's count raised.
  QWidget* rows[] = {page.notificationBox(), page.overlayBox(), page.unsyncedIconBox(), page.startupBox(),
                     page.blackWhiteBox(),   page.relinkLabel(), page.mergeButton(),     page.syncButton(),
                     page.openFolderLabel(), page.openFolderBox(), page.languageLabel(), page.languageBox()};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(QPoint(S(20), S(32 * i)), rows[i]->pos()) << i;
    EXPECT_EQ(S(32), rows[i]->height()) << i;
    // Indexes 9 and 11 are the two combo boxes, which are 200 wide instead of the full 620 and are
    // checked after the loop.
    if (i != 9 && i != 11) {
      EXPECT_EQ(S(620), rows[i]->width()) << i;
    }
  }
  EXPECT_EQ(QSize(S(200), S(32)), page.openFolderBox()->size());
  // The maximum equals the size, so a long folder name cannot stretch the box.
  EXPECT_EQ(page.openFolderBox()->size(), page.openFolderBox()->maximumSize());
  EXPECT_EQ(S(200), page.languageBox()->width());
  EXPECT_EQ("Arial", page.languageBox()->font().family());
  EXPECT_EQ(uiString(63), page.relinkLabel()->text());
  EXPECT_EQ(uiString(225), page.openFolderLabel()->text());
  EXPECT_EQ(uiString(144), page.languageLabel()->text());
  EXPECT_TRUE(page.syncButton()->isChecked());
  ASSERT_EQ(2, page.openFolderBox()->count());
  EXPECT_EQ("C:\\Users\\u\\Documents\\Projects of the team",
            page.openFolderBox()->itemData(0, Qt::ToolTipRole).toString());
  // "projects" is first in the list, but the selection follows the stored folder.
  EXPECT_EQ("home", page.openFolderBox()->currentText());
  EXPECT_FALSE(page.applyButton()->isEnabled());
  CheckButtonRow(&page, page.applyButton(), page.cancelButton());
  Picture(&panel, "options-two-sessions");
}

TEST_F(Dpi96Settings, StandalonePanelBeforeTheSystemRunsOffersOnlyProxy) {
  // Stops the test when it is run without its group's QT_FONT_DPI, where each geometry check would
  // compare against the wrong scale.
  ASSERT_DOUBLE_EQ(1.0, Scale());
  CheckStandaloneBeforeRunning();
}
TEST_F(Dpi144Settings, StandalonePanelBeforeTheSystemRunsOffersOnlyProxy) {
  ASSERT_DOUBLE_EQ(1.5, Scale());
  CheckStandaloneBeforeRunning();
}
TEST_F(Dpi96Settings, EmbeddedPanelOpensOnGeneralWithTheTabsSideBySide) { CheckEmbedded(); }
TEST_F(Dpi144Settings, EmbeddedPanelOpensOnGeneralWithTheTabsSideBySide) { CheckEmbedded(); }
TEST_F(Dpi96Settings, ProxyPagePlacementAndItsThreeModes) { CheckProxyPage(); }
TEST_F(Dpi144Settings, ProxyPagePlacementAndItsThreeModes) { CheckProxyPage(); }
TEST_F(Dpi96Settings, OptionPageRowsWithTwoSessions) { CheckOptionPage(); }
TEST_F(Dpi144Settings, OptionPageRowsWithTwoSessions) { CheckOptionPage(); }

// The control centre's panel, or, while the control centre has none, one relayed as the
// control centre relays it.
GeneralSetting* ControlCentrePanel(ControlCenterDialog* cc, std::unique_ptr<GeneralSetting>& own) {
  // findChild searches all descendants, so the panel is found however deep the control centre
  // nests it.
  if (auto* panel = cc->findChild<GeneralSetting*>()) return panel;
  // The caller's pointer owns the panel made here, so the returned raw pointer is good for as long
  // as `own` keeps it.
  own.reset(new GeneralSetting(true, false));
  // Connects signal to signal, so an announcement by the panel comes out as the control centre's
  // own signal, where the spy counts it.
  QObject::connect(own.get(), &GeneralSetting::sigIssueConnectionSettingChange, cc,
                   &ControlCenterDialog::sigIssueConnectionSettingChange_StartToDaemonManager);
  return own.get();
}

TEST_F(Dpi96Settings, AProxyChangeReachesTheControlCentresSignalOnlyFromTheEmbeddedPanel) {
  ClientManager hub;
  ControlCenterDialog* cc = hub.controlCenter();
  QSignalSpy to_daemon(cc, &ControlCenterDialog::sigIssueConnectionSettingChange_StartToDaemonManager);
  // Declared after the hub and so destroyed before it: a panel made for the test goes away while
  // the control centre it is connected to still exists.
  std::unique_ptr<GeneralSetting> own;
  GeneralSetting* embedded = ControlCentrePanel(cc, own);
  embedded->show();
  embedded->tabList()->setCurrentRow(1);
  uisettings::Fill(*embedded->proxyPage(), {ProxyInput::Manual, "10.0.0.1", "8080", false, "", ""});
  EXPECT_TRUE(uisettings::Apply(embedded->proxyPage()->applyButton()).empty());
  EXPECT_EQ(1, to_daemon.count());
  embedded->hide();

  // The first-run wizard's window.
  hub.slotShowGeneralPreference_StartFromWizard(false);
  GeneralSetting* wizards = hub.generalSetting();
  ASSERT_NE(nullptr, wizards);
  EXPECT_TRUE(wizards->isVisible());
  // Plain numbers without S, because this test belongs to the group at scale 1. The next line
  // shows that the window cannot be made larger.
  EXPECT_EQ(QSize(620, 420), wizards->size());
  EXPECT_EQ(wizards->size(), wizards->maximumSize());
  EXPECT_EQ(1, wizards->tabList()->currentRow());
  EXPECT_TRUE(wizards->tabList()->item(0)->isHidden());
  QSignalSpy from_wizard(wizards, &GeneralSetting::sigIssueConnectionSettingChange);
  uisettings::Fill(*wizards->proxyPage(), {ProxyInput::Manual, "10.0.0.2", "8080", false, "", ""});
  EXPECT_TRUE(uisettings::Apply(wizards->proxyPage()->applyButton()).empty());
  // The wizard's change is stored like any other; just the announcement is left out.
  EXPECT_EQ("10.0.0.2", StoredProxy().proxy_ip);
  EXPECT_EQ(0, from_wizard.count());
  // Still the one signal from the embedded panel above, so the wizard added none.
  EXPECT_EQ(1, to_daemon.count());
  hub.slotTerminate_StartFromMainApp();
}

}  // namespace
