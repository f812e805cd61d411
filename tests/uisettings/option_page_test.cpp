// The options page against sys.sqlite through the settings cache: loading, the open-folder
// and language boxes, and what Apply stores and sets off (the restart box, the start-up
// shortcut, the Explorer refresh), seen in the shell functions' record.
#include "settings_support.h"

namespace {

using uisettings::SettingsTest;
using uisettings::U;

// Helpers turn a whole set of options into a short string, so one comparison covers every option
// and a failure shows at once which digit is off.
class OptionPageTest : public SettingsTest {
 protected:
  // Writes through setGeneralOptionsSetting, the same call that the settings cache offers, so a
  // page shown afterwards loads these values. A failed ASSERT_EQ leaves just this helper; the
  // calling test runs on.
  void Store(bool notify, bool overlay, bool unsynced, bool startup, bool bw, int sync_mode,
             const std::string& open_folder = "") {
    GeneralOptions o;
    o.enable_desktop_notification = notify;
    o.enable_brisel = overlay;
    o.enable_filtered_brisel = unsynced;
    o.enable_startup = startup;
    o.use_bw_icon = bw;
    o.sync_mode = sync_mode;
    o.open_folder = U(open_folder);
    ASSERT_EQ(0, setGeneralOptionsSetting(o));
  }
  // Five digits in the order notification, overlay, unsynced icons, startup, black and white, then
  // the sync mode and the folder. Options with all but startup set, mode 0 and no folder read
  // "11101:0:".
  static std::string Flags(const GeneralOptions& o) {
    std::string s;
    for (bool b : {o.enable_desktop_notification, o.enable_brisel, o.enable_filtered_brisel, o.enable_startup,
                   o.use_bw_icon})
      s += b ? '1' : '0';
    return s + ":" + std::to_string(o.sync_mode) + ":" + o.open_folder.c_str_utf8();
  }
  // Uses the same digit order as Flags, so what the page shows can be compared directly with what
  // is stored. A new check box has to go into both lists at the same place.
  static std::string Checks(const OptionSettingPage& p) {
    std::string s;
    for (QCheckBox* c : {p.notificationBox(), p.overlayBox(), p.unsyncedIconBox(), p.startupBox(), p.blackWhiteBox()})
      s += c->isChecked() ? '1' : '0';
    return s;
  }
  // Text form of the recorded shell calls. The counters add up over a test, so a test with several
  // cases has to reset them before each one.
  static std::string Calls() {
    ShellCalls c = shellCallsForTest();
    return "create " + std::to_string(c.create_startup_shortcut) + ", remove " +
           std::to_string(c.remove_startup_shortcut) + ", refresh " + std::to_string(c.refresh_explorer);
  }
};

// The stored options deliberately differ from one another, so a check box wired to the wrong
// option would show up as a swapped digit.
TEST_F(OptionPageTest, LoadingLeavesApplyDisabledAndEachKindOfWidgetEnablesIt) {
  const uint64_t conn = AddConnection();
  AddSession(conn, "home", "C:\\Users\\u\\Sync\\home");
  AddSession(conn, "docs", "C:\\Users\\u\\Sync\\docs");
  Store(true, false, true, false, true, 1, "C:\\Users\\u\\Sync\\docs");
  // Every row touches a single widget, so a missing connection is reported under that widget's
  // name. The two boxes are moved to index 1 and 5 because they load at index 0, and Qt signals no
  // index change when the index stays the same.
  const std::vector<std::pair<const char*, std::function<void(OptionSettingPage&)>>> changes = {
      {"notifications", [](OptionSettingPage& p) { p.notificationBox()->click(); }},
      {"overlay", [](OptionSettingPage& p) { p.overlayBox()->click(); }},
      {"unsynced icons", [](OptionSettingPage& p) { p.unsyncedIconBox()->click(); }},
      {"startup", [](OptionSettingPage& p) { p.startupBox()->click(); }},
      {"black and white", [](OptionSettingPage& p) { p.blackWhiteBox()->click(); }},
      {"merge", [](OptionSettingPage& p) { p.mergeButton()->click(); }},
      {"open folder", [](OptionSettingPage& p) { p.openFolderBox()->setCurrentIndex(1); }},
      {"language", [](OptionSettingPage& p) { p.languageBox()->setCurrentIndex(5); }},
  };
  // One page serves all rows. Each row ends with an unsaved change and a hide, so the checks at
  // the top of the next row also prove that showing the page again reloads the stored values.
  OptionSettingPage page(false, nullptr);
  for (const auto& change : changes) {
    SCOPED_TRACE(change.first);
    page.show();
    // Store was given true, false, true, false, true, which is "10101" in the order of Checks.
    EXPECT_EQ("10101", Checks(page));
    // Sync mode 1 stands for the sync button, 0 for the merge button.
    EXPECT_TRUE(page.syncButton()->isChecked());
    EXPECT_FALSE(page.mergeButton()->isChecked());
    EXPECT_EQ(0, page.languageBox()->currentIndex());
    EXPECT_EQ(2, page.openFolderBox()->count());
    // The "docs" session was added last and is listed first, so the stored folder sits at index 0.
    EXPECT_EQ(0, page.openFolderBox()->currentIndex());
    EXPECT_FALSE(page.applyButton()->isEnabled());
    change.second(page);
    EXPECT_TRUE(page.applyButton()->isEnabled());
    page.hide();
  }
  // No row pressed Apply, so neither loading nor changing a widget may have reached the shell
  // functions.
  EXPECT_EQ("create 0, remove 0, refresh 0", Calls());
}

TEST_F(OptionPageTest, TheOpenFolderBoxListsTheEnabledSessionsLastFirst) {
  const uint64_t conn = AddConnection();
  AddSession(conn, "home", "C:\\Users\\u\\Sync\\home");
  // The last argument switches this session off; it must not appear, which is why two entries are
  // expected below from three sessions.
  AddSession(conn, "off", "C:\\Users\\u\\Sync\\off", false);
  AddSession(conn, "long", "D:\\Data\\A folder name much longer than the box could ever show in full");
  // A stored folder that matches no session gets an entry of its own, which makes the count 3
  // instead of 2. The comparison is exact, so the lower-case spelling of the "home" path counts as
  // a foreign folder.
  struct Case {
    const char* stored;
    int count;
    const char* selected;  // tooltip of the selected entry, "" for none
  } cases[] = {
      {"C:\\Users\\u\\Sync\\home", 2, "C:\\Users\\u\\Sync\\home"},
      {"E:\\Elsewhere\\Place", 3, "E:\\Elsewhere\\Place"},
      {"c:\\users\\u\\sync\\home", 3, "c:\\users\\u\\sync\\home"},  // case counts
      {"", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(true, true, true, true, false, 0, c.stored);
    OptionSettingPage page(false, nullptr);
    // Without a panel around it nothing sizes the page, so the test gives it the size it has in
    // the standalone panel and lays out the rows itself.
    page.resize(S(620), S(380));
    page.layoutRows();
    page.show();
    QComboBox* box = page.openFolderBox();
    ASSERT_EQ(c.count, box->count());
    // The extra entry for a foreign folder goes to the front and moves the sessions down by one:
    // with count 3 the long path is at index 1 and "home" at index 2, with count 2 they are at 0
    // and 1.
    const int sessions_from = c.count == 3 ? 1 : 0;
    EXPECT_EQ("D:\\Data\\A folder name much longer than the box could ever show in full",
              box->itemData(sessions_from, Qt::ToolTipRole).toString());
    EXPECT_EQ("C:\\Users\\u\\Sync\\home", box->itemData(sessions_from + 1, Qt::ToolTipRole).toString());
    EXPECT_EQ("home", box->itemText(sessions_from + 1));
    // The visible text is the folder's last name, shortened to fit, while the tooltip keeps the
    // full path. That is why the checks above read the tooltip role.
    const QString elided = box->itemText(sessions_from);
    EXPECT_TRUE(elided.endsWith(QChar(0x2026))) << elided.toStdString();
    // Comparing six characters also demands that at least six real ones come before the ellipsis;
    // a shorter text would bring the ellipsis into the comparison and fail.
    EXPECT_TRUE(QString("A folder name much longer").startsWith(elided.left(6)));
    EXPECT_LE(QFontMetrics(box->font()).horizontalAdvance(elided), S(165));
    EXPECT_EQ("Arial", box->font().family());
    // An empty string means that no folder is stored; the box then has entries but no selection,
    // which Qt reports as index -1.
    if (*c.selected) {
      EXPECT_EQ(c.selected, box->currentData(Qt::ToolTipRole).toString());
      if (c.count == 3) {
        EXPECT_EQ(0, box->currentIndex());
      }
    } else {
      EXPECT_EQ(-1, box->currentIndex());
    }
    // Filling the box and selecting an entry while loading must not be taken for a change by the
    // user.
    EXPECT_FALSE(page.applyButton()->isEnabled());
  }
  // "Place" when it is added, and Apply stores the full path of the chosen entry.
  Store(true, true, true, true, false, 0, "E:\\Elsewhere\\Place");
  OptionSettingPage page(false, nullptr);
  page.show();
  EXPECT_EQ("Place", page.openFolderBox()->itemText(0));
  // The entries are now "Place", the long folder and "home", so index 2 is "home".
  page.openFolderBox()->setCurrentIndex(2);
  // The helper returns the texts of the message boxes that came up; an empty list means that there
  // was none.
  EXPECT_TRUE(uisettings::Apply(page.applyButton()).empty());
  EXPECT_EQ("C:\\Users\\u\\Sync\\home", std::string(StoredOptions().open_folder.c_str_utf8()));
}

// An empty box has no current entry to take a path from, and Apply must cope with that and store
// an empty folder.
TEST_F(OptionPageTest, WithoutSessionOrStoredFolderTheBoxIsEmptyAndApplyStoresNone) {
  Store(true, true, true, true, false, 0, "");
  OptionSettingPage page(false, nullptr);
  page.show();
  EXPECT_EQ(0, page.openFolderBox()->count());
  // Some change is needed before Apply can be pressed. It also turns the first digit from 1 to 0,
  // hence "01110" below.
  page.notificationBox()->click();
  EXPECT_TRUE(uisettings::Apply(page.applyButton()).empty());
  EXPECT_EQ("01110:0:", Flags(StoredOptions()));
  EXPECT_EQ("", SysRow("open_folder"));
  // A successful Apply disables its button again until the next change.
  EXPECT_FALSE(page.applyButton()->isEnabled());
}

TEST_F(OptionPageTest, TheLanguageBoxHoldsTheTableAndMatchesTheCodeExactly) {
  // The two arrays are parallel: the name at an index belongs to the code at the same index, for
  // example "deu" and "Deutsch" at 5. A new language needs an entry in both, the count 21 adjusted
  // here, and perhaps the index expected for "jpn" below.
  const char* codes[] = {"def", "chs", "cht", "csy", "dan", "deu", "enu", "esn", "fra", "hun", "ita",
                         "jpn", "krn", "nld", "nor", "plk", "ptb", "ptg", "rus", "sve", "trk"};
  const char* names[] = {"System default", "简体中文", "繁體中文", "Český", "Dansk", "Deutsch", "English",
                         "Español", "Français", "Magyar", "Italiano", "日本語", "한국어", "Nederlands", "Norsk",
                         "Polski", "Português do Brasil", "Português Europeu", "Русский", "Svenska", "Türkçe"};
  OptionSettingPage page(false, nullptr);
  QComboBox* box = page.languageBox();
  ASSERT_EQ(21, box->count());
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(codes[i], box->itemData(i).toString()) << i;
    EXPECT_EQ(QString::fromUtf8(names[i]), box->itemText(i)) << i;
    EXPECT_TRUE(box->itemIcon(i).isNull()) << i;
  }
  // "DEU" differs from an entry just in case and must select nothing, like the unknown and the
  // empty code. The page is hidden after each code because showing it again is what loads the next
  // one.
  for (const char* code : {"jpn", "DEU", "xyz", ""}) {
    SCOPED_TRACE(code);
    setUILanguage(code);
    page.show();
    const int want = std::string(code) == "jpn" ? 11 : -1;
    EXPECT_EQ(want, box->currentIndex());
    page.hide();
  }
}

// With an unknown code the box has no selection, so Apply has no language to take from it. Writing
// the box's empty value would lose the stored code.
TEST_F(OptionPageTest, AnUnknownStoredLanguageIsKeptByApply) {
  setUILanguage("xyz");
  Store(true, true, true, false, false, 0);
  OptionSettingPage page(false, nullptr);
  page.show();
  EXPECT_EQ(-1, page.languageBox()->currentIndex());
  // Any option but the language will do; this one makes Apply store while the language box is
  // untouched.
  page.blackWhiteBox()->click();
  EXPECT_TRUE(uisettings::Apply(page.applyButton()).empty());  // no restart box
  // Asked for once through the cache and once as the row in the database, since a wrong write
  // could reach one and not the other.
  EXPECT_EQ("xyz", getUILanguage().toStdString());
  EXPECT_EQ("xyz", SysRow("language"));
  EXPECT_EQ("11101:0:", Flags(StoredOptions()));
}

TEST_F(OptionPageTest, OnlyTheLanguageChangedShowsTheRestartBoxOnce) {
  // The starting language is fixed, so that choosing "deu" below is certain to be a change.
  setUILanguage("def");
  const uint64_t conn = AddConnection();
  AddSession(conn, "home", "C:\\Users\\u\\Sync\\home");
  Store(true, false, true, true, true, 1, "C:\\Users\\u\\Sync\\home");
  // Taken before the page exists. The later comparisons then show that changing the language left
  // every other option as it was.
  const std::string before = Flags(StoredOptions());
  OptionSettingPage page(false, nullptr);
  page.show();
  page.languageBox()->setCurrentIndex(page.languageBox()->findData("deu"));
  std::string title;
  // The callback runs while the box is up, which is the moment to read its title; the texts are
  // returned afterwards.
  auto texts = uisettings::Apply(page.applyButton(), [&](QMessageBox* box) { title = box->windowTitle().toStdString(); });
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("Please restart Kestrova Tessary to apply the new language settings.", texts[0]);
  EXPECT_EQ("Kestrova Tessary", title);
  EXPECT_EQ("deu", getUILanguage().toStdString());
  EXPECT_EQ("deu", SysRow("language"));
  EXPECT_EQ(before, Flags(StoredOptions()));
  EXPECT_EQ(before, Flags(getGeneralOptionsSetting()));
  EXPECT_EQ("create 0, remove 0, refresh 0", Calls());
  // Applying again keeps the language: no second box.
  page.notificationBox()->click();
  EXPECT_TRUE(uisettings::Apply(page.applyButton()).empty());
}

// The four flags are the state before the change, and the expected calls are spelled exactly as
// Calls() writes them.
struct EffectCase {
  const char* name;
  bool startup, overlay, unsynced, bw;  // stored before
  std::function<void(OptionSettingPage&)> change;
  const char* calls;
};

TEST_F(OptionPageTest, TheShortcutAndTheRefreshFollowOnlyTheirOwnOptions) {
  // The effects depend on the difference between the stored and the new value. Overlay and
  // unsynced icons lead to a refresh, startup to creating or removing the shortcut, and the other
  // options to nothing.
  const EffectCase cases[] = {
      {"startup set", false, true, true, false, [](OptionSettingPage& p) { p.startupBox()->click(); },
       "create 1, remove 0, refresh 0"},
      {"startup cleared", true, true, true, false, [](OptionSettingPage& p) { p.startupBox()->click(); },
       "create 0, remove 1, refresh 0"},
      {"startup unchanged", true, true, true, false, [](OptionSettingPage& p) { p.notificationBox()->click(); },
       "create 0, remove 0, refresh 0"},
      {"startup ticked twice", false, true, true, false,
       [](OptionSettingPage& p) {
         // Two clicks return the box to its stored value, so Apply finds no difference and must
         // not create a shortcut.
         p.startupBox()->click();
         p.startupBox()->click();
       },
       "create 0, remove 0, refresh 0"},
      {"black and white only", true, true, true, false, [](OptionSettingPage& p) { p.blackWhiteBox()->click(); },
       "create 0, remove 0, refresh 0"},
      {"overlay off", true, true, true, false, [](OptionSettingPage& p) { p.overlayBox()->click(); },
       "create 0, remove 0, refresh 1"},
      {"unsynced icons on", true, true, false, false, [](OptionSettingPage& p) { p.unsyncedIconBox()->click(); },
       "create 0, remove 0, refresh 1"},
      {"both overlay options", true, true, true, true,
       [](OptionSettingPage& p) {
         // Two options change here, yet one refresh is expected: it is done once per Apply, not
         // once per option.
         p.overlayBox()->click();
         p.unsyncedIconBox()->click();
       },
       "create 0, remove 0, refresh 1"},
      {"relink action only", true, true, true, false, [](OptionSettingPage& p) { p.syncButton()->click(); },
       "create 0, remove 0, refresh 0"},
  };
  for (const EffectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Store(true, c.overlay, c.unsynced, c.startup, c.bw, 0);
    // Comes after Store and before the page, so the record holds what this case's page did and
    // nothing from earlier cases.
    resetShellCallsForTest();
    OptionSettingPage page(false, nullptr);
    page.show();
    c.change(page);
    EXPECT_TRUE(uisettings::Apply(page.applyButton()).empty());
    EXPECT_EQ(c.calls, Calls());
    // What is stored must equal what the page shows. For "relink action only" both sides are
    // "11110:1:": four options set, black and white clear, the sync button chosen, and an empty
    // folder because Store was given none.
    EXPECT_EQ(Checks(page) + ":" + (page.syncButton()->isChecked() ? "1" : "0") + ":", Flags(StoredOptions()));
  }
}

// All options are stored as set, with mode 1, a language and a folder, so anything the page loaded
// would differ from the blank state expected below.
TEST_F(OptionPageTest, NotLoadedWhileTheSystemIsNotRunning) {
  const uint64_t conn = AddConnection();
  AddSession(conn, "home", "C:\\Users\\u\\Sync\\home");
  setUILanguage("deu");
  Store(true, true, true, true, true, 1, "C:\\Users\\u\\Sync\\home");
  GeneralSetting panel(false, true);
  panel.show();
  panel.pageStack()->setCurrentIndex(0);  // even when its page is brought up
  OptionSettingPage& page = *panel.optionPage();
  // Without this the empty widgets could simply mean that the page never came up.
  ASSERT_TRUE(page.isVisible());
  EXPECT_EQ("00000", Checks(page));
  EXPECT_FALSE(page.mergeButton()->isChecked());
  EXPECT_FALSE(page.syncButton()->isChecked());
  // The stored "deu" would be index 5; index 0 is the box's state before any loading.
  EXPECT_EQ(0, page.languageBox()->currentIndex());
  EXPECT_EQ(0, page.openFolderBox()->count());
}

}  // namespace
