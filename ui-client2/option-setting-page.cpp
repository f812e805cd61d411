/*
 * Shows the stored general options in a column of controls and writes them back on Apply. The
 * constructor creates and connects the controls, layoutRows places them later, and showEvent
 * reloads them through load unless the owning panel says the page is not available, which drops
 * edits that were not applied. Changes to the controls enable Apply; load causes such changes
 * itself, so it disables the button again as its last step. okButtonnClicked reads the old options
 * before it stores the new ones, because comparing the two decides which follow-up actions run.
 */
#include "option-setting-page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QRadioButton>
#include <QShowEvent>

#include <algorithm>
#include <list>

#include "general-setting.h"
#include "kvel-button.h"
#include "kvel-msgbox.h"
#include "settings-page-kit.h"
#include "shell-functions.h"
#include "system-db.h"
#include "system-setting.h"
#include "ui-language.h"
#include "ui-string-table.h"
#include "ui-theme.h"

namespace {

using settingspage::Scaled;

// Indexes for uiString.
constexpr int kTextAppName = 13;
constexpr int kTextRestart = 298;
constexpr int kTextSystemDefault = 325;

struct Language {
  const char* code;
  const char* name;  // UTF-8; null for the system default's table text
};
// `code` is what gets stored, and it becomes the user data of the box entry. A hex escape takes in
// each hex digit that follows it, so a letter from a to f right after one must be escaped too:
// \x8c followed by a plain e would be read as \x8ce.
const Language kLanguages[] = {
    {"def", nullptr},
    {"chs", "\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87"},
    {"cht", "\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87"},
    {"csy", "\xc4\x8c\x65sk\xc3\xbd"},
    {"dan", "Dansk"},
    {"deu", "Deutsch"},
    {"enu", "English"},
    {"esn", "Espa\xc3\xb1ol"},
    {"fra", "Fran\xc3\xa7\x61is"},
    {"hun", "Magyar"},
    {"ita", "Italiano"},
    {"jpn", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
    {"krn", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4"},
    {"nld", "Nederlands"},
    {"nor", "Norsk"},
    {"plk", "Polski"},
    {"ptb", "Portugu\xc3\xaas do Brasil"},
    {"ptg", "Portugu\xc3\xaas Europeu"},
    {"rus", "\xd0\xa0\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9"},
    {"sve", "Svenska"},
    {"trk", "T\xc3\xbcrk\xc3\xa7\x65"},
};

QString Text(const ustring& s) { return QString::fromUtf8(s.c_str_utf8()); }

// The last component of a Windows path; both separators count there.
QString LastComponent(const QString& path) {
  // The later separator wins, so D:\sync/photos gives "photos". Without a separator both searches
  // return -1 and mid(0) gives the whole text; a path that ends in a separator gives an empty one.
  const int at = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
  return path.mid(at + 1);
}

}  // namespace

// The page is created without a Qt parent and keeps `owner` only as a pointer. The controls are
// children of the page and are deleted with it.
OptionSettingPage::OptionSettingPage(bool show_cancel, QWidget* owner)
    : QWidget(nullptr), owner_(owner), show_cancel(show_cancel) {
  notification_ = new QCheckBox(uiString(41), this);
  overlay_ = new QCheckBox(uiString(178), this);
  unsynced_ = new QCheckBox(uiString(315), this);
  startup_ = new QCheckBox(uiString(87), this);
  black_white_ = new QCheckBox(uiString(131), this);
  relink_label_ = new QLabel(uiString(63), this);
  merge_ = new QRadioButton(uiString(141), this);
  sync_ = new QRadioButton(uiString(19), this);
  open_folder_label_ = new QLabel(uiString(225), this);
  open_folder_ = new QComboBox(this);
  language_label_ = new QLabel(uiString(144), this);
  language_ = new QComboBox(this);
  for (const Language& l : kLanguages)
    language_->addItem(QIcon(), l.name ? QString::fromUtf8(l.name) : uiString(kTextSystemDefault),
                       QString::fromLatin1(l.code));

  // Sets both button pointers. cancel_ may stay null, which is why it is tested before it is
  // connected.
  settingspage::AddButtonRow(this, show_cancel, apply_, cancel_);

  // clicked() does not fire on setChecked(), so load can set these boxes silently. The toggled and
  // currentIndexChanged signals below also fire on changes made by code.
  for (QCheckBox* c : {notification_, overlay_, unsynced_, startup_, black_white_})
    connect(c, SIGNAL(clicked()), this, SLOT(enableOkBtn()));
  for (QRadioButton* r : {merge_, sync_}) connect(r, SIGNAL(toggled(bool)), this, SLOT(enableOkBtn()));
  for (QComboBox* b : {open_folder_, language_}) connect(b, SIGNAL(currentIndexChanged(int)), this, SLOT(enableOkBtn()));
  if (cancel_ && owner_) connect(cancel_, SIGNAL(clicked()), owner_, SLOT(close()));
  connect(apply_, SIGNAL(clicked()), this, SLOT(okButtonnClicked()));
}

OptionSettingPage::~OptionSettingPage() = default;

void OptionSettingPage::layoutRows() {
  const UiTheme& theme = UiTheme::getInstance();
  const int x = Scaled(20), height = Scaled(32);
  QWidget* rows[] = {notification_, overlay_, unsynced_, startup_, black_white_, relink_label_,
                     merge_, sync_, open_folder_label_, open_folder_, language_label_, language_};
  // The count must match the array. Row i starts at 32 * i before scaling, so the fourth row is at
  // 96.
  for (int i = 0; i < 12; ++i) rows[i]->setGeometry(x, Scaled(32 * i), width(), height);
  // The fixed sizes narrow the two boxes, which the loop above made as wide as the page.
  open_folder_->setFixedSize(Scaled(200), height);
  language_->setFixedHeight(height);
  language_->setFixedWidth(Scaled(200));
  for (QComboBox* b : {open_folder_, language_}) {
    QFont font = b->font();
    font.setFamily(QStringLiteral("Arial"));
    b->setFont(font);
    b->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(4)));
  }
  for (QCheckBox* c : {notification_, overlay_, unsynced_, startup_, black_white_})
    c->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(0)));
  for (QRadioButton* r : {merge_, sync_}) r->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(2)));
  for (QLabel* l : {relink_label_, open_folder_label_, language_label_})
    l->setStyleSheet(theme.scaleStyleSheet(settingspage::LabelStyle()));
}

void OptionSettingPage::enableOkBtn() { apply_->setEnabled(true); }

void OptionSettingPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  auto* panel = qobject_cast<GeneralSetting*>(owner_);
  // The cast gives null for a missing owner or one of another type; the page then loads without
  // asking.
  if (panel && !panel->isPageAvailable(0)) return;
  load();
}

void OptionSettingPage::addFolderEntry(const QString& path) {
  const QString shown = QFontMetrics(open_folder_->font()).elidedText(LastComponent(path), Qt::ElideRight, Scaled(165));
  // The visible text may be shortened, so the full path is kept in the tooltip role. Lookup and
  // saving both read it there; the visible text must not be used as a path.
  open_folder_->insertItem(0, shown);
  open_folder_->setItemData(0, path, Qt::ToolTipRole);
}

void OptionSettingPage::load() {
  apply_->setEnabled(false);
  const GeneralOptions o = getGeneralOptionsSetting();
  notification_->setChecked(o.enable_desktop_notification);
  overlay_->setChecked(o.enable_brisel);
  unsynced_->setChecked(o.enable_filtered_brisel);
  startup_->setChecked(o.enable_startup);
  black_white_->setChecked(o.use_bw_icon);

  // An unknown code gives index -1 and leaves the box without a selection, which okButtonnClicked
  // handles.
  language_->setCurrentIndex(language_->findData(getUILanguage(), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));

  // The two radio buttons exclude each other, so checking one clears the other. Setting the
  // checked one to false would have no effect.
  if (o.sync_mode == 1)
    sync_->setChecked(true);
  else
    merge_->setChecked(true);

  open_folder_->clear();
  std::list<SessionInfo> sessions;
  SystemDB::getEnabledSession(sessions);
  // Each folder is inserted at the front, so the box shows the sessions in reverse order.
  for (const SessionInfo& s : sessions) addFolderEntry(Text(s.sync_folder));
  const QString stored = Text(o.open_folder);
  int match = open_folder_->findData(stored, Qt::ToolTipRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
  // A stored folder that no enabled session uses is added as well, so that Apply does not lose it.
  // It lands at index 0.
  if (match < 0 && !stored.isEmpty()) {
    addFolderEntry(stored);
    match = 0;
  }
  // Also needed for -1: adding the first entry to an empty box selects it, and this clears that
  // selection.
  open_folder_->setCurrentIndex(match);
  // The radio buttons and boxes set above may have enabled the button through their signals.
  apply_->setEnabled(false);
}

void OptionSettingPage::okButtonnClicked() {
  GeneralOptions now;
  const GeneralOptions old = getGeneralOptionsSetting();
  const QString old_language = getUILanguage();

  now.enable_desktop_notification = notification_->isChecked();
  now.enable_brisel = overlay_->isChecked();
  now.enable_filtered_brisel = unsynced_->isChecked();
  now.enable_startup = startup_->isChecked();
  now.use_bw_icon = black_white_->isChecked();
  // With nothing selected, open_folder keeps the default of a fresh GeneralOptions.
  if (open_folder_->currentIndex() >= 0)
    now.open_folder = ustring(open_folder_->currentData(Qt::ToolTipRole).toString().toUtf8().constData());
  // A stored code the table does not hold selects nothing; the user did not choose another.
  const QString language =
      language_->currentIndex() >= 0 ? language_->currentData().toString() : old_language;
  // Matches load, where 1 selects sync and other values select merge.
  now.sync_mode = sync_->isChecked() ? 1 : 0;

  setGeneralOptionsSetting(now);
  setUILanguage(language);
  apply_->setEnabled(false);
  if (language != old_language)
    showInformationMsgBox(uiString(kTextAppName), uiString(kTextRestart).arg(uiString(kTextAppName)));
  // Compared with the options read before saving, so an Apply that leaves this box alone does not
  // touch the shortcut.
  if (now.enable_startup != old.enable_startup) {
    if (now.enable_startup)
      createStartupShortcut();
    else
      removeStartupShortcut();
  }
  if (now.enable_brisel != old.enable_brisel || now.enable_filtered_brisel != old.enable_filtered_brisel)
    refreshExplorerWindows();
}
