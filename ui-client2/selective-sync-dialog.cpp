/*
 * Turns the rules of one session into two editable tabs, and the tabs back into a complete new
 * rule set. init() loads the rules into session_filter_ and fills the panels from it; edits in the
 * file panel come back through handleRulesChanged(), which copies them into max_file_size_ and
 * name_filters_. prepareFilter() builds an empty BlackList2 up from those members and from the
 * folder panel, whose state it reads directly. btnSaveClicked() writes that to filter_path_ and
 * asks for a reload, while btnWizardClicked() hands it to policy_. init() has to succeed first,
 * since prepareFilter() returns -1 without a folder panel.
 */
#include "selective-sync-dialog.h"

#include <QCloseEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QShowEvent>
#include <QVBoxLayout>

#include <new>

#include "blackwhitelist.h"
#include "file-based-panel.h"
#include "file-op-win.h"
#include "folder-based-panel.h"
#include "kvel-button.h"
#include "kvel-msgbox.h"
#include "local-fs.h"
#include "log.h"
#include "selective-sync-utils.h"
#include "set-sync-folder.h"
#include "share-page-policy.h"
#include "tab-widget.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"
#include "win32.h"

namespace {

const char kLog[] = "default_component";
constexpr quint64 kMb = 1048576;
// A limit of 0 is held as this many megabytes, both when rules are read and when the file panel
// reports a change.
constexpr quint64 kNoSizeLimitMb = 10240;

// The result is cut, not rounded: at a scale of 1.25, 470 gives 587.5 and so 587.
int Scaled(double n) { return static_cast<int>(n * UiTheme::getInstance().getScale()); }

ustring Utf8(const QString& s) { return ustring(s.toUtf8().toStdString()); }
QString Text(const char* s) { return QString::fromUtf8(s); }

QString SessionConfFolder(quint64 session_id) {
  return QDir::cleanPath(perUserRoot() + "/data") + "/session/" + QString::number(session_id) + "/conf";
}

bool IsFolder(const ustring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled out
  // first or a missing path would pass as a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A name pattern as the rule it stands for, by the count and the place of its "*".
struct PatternRule {
  BlackList2::FilterKey key;
  QString value;
};

// "a.txt" becomes a name rule, "tmp*" the prefix "tmp", "*.bak" the suffix ".bak", and "a*b" or
// "*a*" stays a glob. fillFilePanel() puts the stars back, so both functions have to agree on
// where they belong.
PatternRule RuleOf(const QString& pattern) {
  const int stars = pattern.count(QLatin1Char('*'));
  if (stars == 0) return {BlackList2::FILTER_KEY_NAME, pattern};
  // A lone "*" keeps every file out. An empty beginning is no rule the file language can
  // hold, and "*" as a pattern says the same and reads back as "*".
  if (stars >= 2 || pattern.size() == 1) return {BlackList2::FILTER_KEY_GLOB, pattern};
  if (pattern.endsWith(QLatin1Char('*'))) return {BlackList2::FILTER_KEY_PREFIX, pattern.left(pattern.size() - 1)};
  if (pattern.startsWith(QLatin1Char('*'))) return {BlackList2::FILTER_KEY_SUFFIX, pattern.mid(1)};
  return {BlackList2::FILTER_KEY_GLOB, pattern};
}

}  // namespace

// The path is worked out on the first call and kept for the life of the process.
ustring SelectiveSyncDialog::defaultFilterPath() {
  static const ustring path = Utf8(QDir::cleanPath(perUserRoot() + "/app") + "/conf/blacklist.filter");
  return path;
}

// Nothing is loaded here; init() must follow. Without a policy the session id stays 0 and the
// local folder stays empty.
SelectiveSyncDialog::SelectiveSyncDialog(SharePagePolicy* policy, bool wizard_mode, QWidget* parent)
    : QDialog(parent),
      policy_(policy),
      wizard_mode_(wizard_mode),
      tab_panel_(new KvelTabPanel),
      main_layout_(new QVBoxLayout(this)),
      button_row_(new QHBoxLayout),
      apply_button_(new KvelButton(uiString(212), KvelButton::Primary)),
      cancel_button_(new KvelButton(uiString(279), KvelButton::Secondary)) {
  if (policy_) {
    session_id_ = policy_->getSessionId();
    local_folder_ = policy_->getLocalFolder();
  }
  filter_path_ = Utf8(SessionConfFolder(session_id_) + "/blacklist.filter");
  main_layout_->setSpacing(0);
  main_layout_->setContentsMargins(0, 0, 0, 0);
  main_layout_->addWidget(tab_panel_);
  main_layout_->addLayout(button_row_);
  setStyleSheet(UiTheme::getInstance().scaleStyleSheet("QDialog { background-color: White;}"));
}

// Defined here because the header only declares BlackList2, and unique_ptr needs the complete type
// to delete it.
SelectiveSyncDialog::~SelectiveSyncDialog() = default;

int SelectiveSyncDialog::init(bool check_default_filter) {
  session_filter_.reset(new (std::nothrow) BlackList2);
  global_filter_.reset(new (std::nothrow) BlackList2);
  if (!session_filter_ || !global_filter_) {
    TLOG(ERR, kLog, "Failed to prepaer BlackList\n");
    return -1;
  }
  // The default file is used only while the session has none of its own. An own file that exists
  // but does not load makes init() fail; it does not fall back to the default.
  const ustring rules_file = IsFileExist(filter_path_, false) ? filter_path_ : defaultFilterPath();
  const ustring global_file = Utf8(QDir::cleanPath(perUserRoot() + "/app") + "/conf/filter");
  if (global_filter_->Load(global_file) < 0) {
    TLOG(ERR, kLog, "Failed to Load Global Filter.\n");
    return -1;
  }
  if (session_filter_->Load(rules_file) < 0) {
    TLOG(ERR, kLog, "Failed to Load Filter.\n");
    return -1;
  }
  if (wizard_mode_ && policy_) {
    // The pair widget keeps no rules of its own: the page that holds it does.
    auto* pair = dynamic_cast<SetSyncFolder*>(policy_);
    SharePagePolicy* page = pair ? pair->pagePolicy() : policy_;
    // This has to come after Load() and before the panels are made, because the folder panel and
    // fillFilePanel() both work from session_filter_.
    if (page) page->getFilter(session_filter_.get());
  }

  max_file_size_ = 0;
  // The panel receives plain pointers; the dialog keeps ownership of both filters.
  folder_panel_ = new FolderBasedPanel(this, check_default_filter, local_folder_, session_filter_.get(),
                                       global_filter_.get());
  file_panel_ = new FileBasedPanel(this);
  folder_panel_->rootItem()->setExpanded(true);
  fillFilePanel();

  folder_panel_->setFixedSize(Scaled(470), Scaled(340));
  file_panel_->setFixedSize(Scaled(470), Scaled(340));
  setFixedSize(Scaled(470), Scaled(434));
  tab_panel_->addTab(uiString(267), folder_panel_);
  tab_panel_->addTab(uiString(45), file_panel_);

  button_row_->setSpacing(Scaled(10));
  button_row_->setContentsMargins(0, 0, Scaled(10), Scaled(10));
  button_row_->addWidget(apply_button_, 1, Qt::AlignRight);
  button_row_->addWidget(cancel_button_, 0, Qt::AlignRight);
  if (wizard_mode_) {
    connect(apply_button_, &QPushButton::clicked, this, &SelectiveSyncDialog::btnWizardClicked);
  } else {
    connect(apply_button_, &QPushButton::clicked, this, &SelectiveSyncDialog::btnSaveClicked);
  }
  connect(cancel_button_, &QPushButton::clicked, this, &QWidget::close);
  // Apply waits for handleRulesChanged(). If filling the panels above already called it, the
  // button is disabled again here.
  apply_button_->setEnabled(false);

  setWindowTitle(uiString(230));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  // The page gets a rule set at once, even if the user never presses Apply. Whoever needs the
  // signal sent by this call must be connected before init().
  if (wizard_mode_) btnWizardClicked();
  return 0;
}

// Gathers five kinds of rules into one set of patterns. Equal patterns merge: the extension "tmp"
// and the suffix ".tmp" both read "*.tmp", which RuleOf() later saves as a suffix rule. The
// strings are copied into QStrings before ReturnFilter(), after which `f` is no longer used.
void SelectiveSyncDialog::fillFilePanel() {
  name_filters_.clear();
  const Filter* f = session_filter_->GetFilter();
  const FileSection& fs = f->File;
  // Whole megabytes, rounded down: 5767168 bytes are 5.5 MB and show as 5.
  max_file_size_ = fs.max_size / kMb;
  if (fs.max_size == 0) max_file_size_ = kNoSizeLimitMb;
  for (size_t i = 0; i < fs.black_name.used; ++i) name_filters_.insert(Text(fs.black_name.set[i]));
  for (size_t i = 0; i < fs.black_ext.used; ++i) name_filters_.insert("*." + Text(fs.black_ext.set[i]));
  for (size_t i = 0; i < fs.black_prefix.used; ++i) name_filters_.insert(Text(fs.black_prefix.set[i]) + "*");
  for (size_t i = 0; i < fs.black_suffix.used; ++i) name_filters_.insert("*" + Text(fs.black_suffix.set[i]));
  for (size_t i = 0; i < fs.black_glob.used; ++i) name_filters_.insert(Text(fs.black_glob.set[i]));
  session_filter_->ReturnFilter();
  file_panel_->loadFromDialog();
}

void SelectiveSyncDialog::handleRulesChanged() {
  // The folder panel is built first, so a change it reports during its construction finds no file
  // panel yet and is ignored.
  if (!file_panel_) return;
  max_file_size_ = file_panel_->getMaxSize();
  if (max_file_size_ == 0) max_file_size_ = kNoSizeLimitMb;
  name_filters_ = file_panel_->patterns();
  apply_button_->setEnabled(true);
}

// Rules are only inserted, never removed, so anything already in `filter` would stay beside the
// new ones. Folder and dot rules go to the Common section, the size limit and the patterns to
// File.
int SelectiveSyncDialog::prepareFilter(BlackList2* filter) {
  if (!filter) {
    TLOG(ERR, kLog, "Invalid BlackList\n");
    return -1;
  }
  if (!folder_panel_) {
    TLOG(ERR, kLog, "Invalide parameters.\n");
    return -1;
  }
  std::set<ustring> folders;
  folder_panel_->collectUncheckedPaths(folders);

  // The filter is filled in place between GetFilter() and ReturnFilter(); an early return added in
  // between would skip the second call.
  Filter* rules = const_cast<Filter*>(filter->GetFilter());
  BlackList2::InsertFilter(&rules->Version, 1, 1);
  for (const ustring& folder : folders) {
    ustring value = folder;
    BlackList2::InsertFilter(&rules->Common, BlackList2::FILTER_KEY_PATH, value);
  }
  if (!folder_panel_->isDotPrefixSynced()) {
    ustring dot(".");
    BlackList2::InsertFilter(&rules->Common, BlackList2::FILTER_KEY_PREFIX, dot);
  }
  // Both factors are 64-bit, which the product needs: 10240 MB are 10737418240 bytes, more than 32
  // bits hold.
  BlackList2::InsertFilter(&rules->File, BlackList2::FILTER_KEY_FILE_SIZE, max_file_size_ * kMb);
  for (const QString& pattern : name_filters_) {
    const PatternRule rule = RuleOf(pattern);
    ustring value = Utf8(rule.value);
    BlackList2::InsertFilter(&rules->File, rule.key, value);
  }
  filter->ReturnFilter();
  return 0;
}

// The file is written from a new filter, not by editing the old one, so a rule that neither panel
// holds is not carried over. If building the rules fails, Write() is not reached and the existing
// file stays as it was.
int SelectiveSyncDialog::prepareNewFilterFile() {
  std::unique_ptr<BlackList2> fresh(new (std::nothrow) BlackList2);
  if (!fresh) {
    TLOG(ERR, kLog, "Failed to init BlackList\n");
    return -1;
  }
  if (prepareFilter(fresh.get()) < 0) {
    TLOG(ERR, kLog, "Failed to prepare BlackList\n");
    return -1;
  }
  if (fresh->Write(filter_path_) < 0) {
    TLOG(ERR, kLog, "Failed to prepare new filter file '%s'\n", filter_path_.c_str_utf8());
    return -1;
  }
  return 0;
}

void SelectiveSyncDialog::btnSaveClicked() {
  bool saved = false;
  const ustring folder = Utf8(SessionConfFolder(session_id_));
  bool have_folder = IsFolder(folder);
  if (!have_folder) {
    TLOG(INFO, kLog, "filter folder path '%s' does not existed, create it\n", folder.c_str_utf8());
    // The folder is looked at again after creation, so success means that a directory is really
    // there.
    have_folder = FSMKDir(folder, true) == 0 && IsFolder(folder);
    if (!have_folder) TLOG(ERR, kLog, "create folder path '%s' failed\n", folder.c_str_utf8());
  }
  if (have_folder) {
    if (prepareNewFilterFile() < 0) {
      TLOG(ERR, kLog, "Failed to prepareNewFilterFile\n");
    } else {
      saved = true;
      // Sent only after the write succeeded, so that the reload finds the new rules in the file.
      emit sigReloadSession(session_id_);
    }
  }
  // A save that did not happen is never shown as one: the old rules stay in force.
  if (!saved) showWarningMsgBox(uiString(89), uiString(57).arg(-1), nullptr);
  if (isVisible()) close();
}

void SelectiveSyncDialog::btnWizardClicked() {
  std::unique_ptr<BlackList2> fresh(new (std::nothrow) BlackList2);
  if (!fresh) {
    TLOG(ERR, kLog, "Failed to init BlackList\n");
  } else if (prepareFilter(fresh.get()) < 0) {
    TLOG(ERR, kLog, "Failed to prepare BlackList\n");
  } else {
    // `fresh` is deleted when this function ends, so the policy must not hold on to the pointer.
    // The signal follows setFilter() so that its receivers find the new rules in place.
    if (policy_) policy_->setFilter(fresh.get());
    emit sigFilterChanged_StartToSetSyncFolder();
  }
  // During init the dialog is not shown yet and stays open for its creator.
  if (isVisible()) close();
}

void SelectiveSyncDialog::querySubFolder(ustring path) {
  emit sigGetSvrFolderList(session_id_, path);
  if (folder_panel_) folder_panel_->setListingDone(false);
}

void SelectiveSyncDialog::renderFolderList(qulonglong sess_id, ustring path, int result,
                                           std::list<ustring> folders) {
  // Answers arrive by signal and may belong to another session; rendering them would put foreign
  // folders into this tree.
  if (sess_id != session_id_) {
    TLOG(WARNING, kLog, "renderFolderList : session not match, orig '%llu' but current '%llu'\n",
         static_cast<unsigned long long>(sess_id), static_cast<unsigned long long>(session_id_));
  } else if (folder_panel_) {
    // An error is only logged; the list that came with it is rendered all the same.
    if (result != 0) TLOG(ERR, kLog, "Error occurs when query serevr folder list [%d]\n", result);
    folder_panel_->renderSubFolders(path, folders);
  }
  if (folder_panel_) folder_panel_->setListingDone(true);
}

void SelectiveSyncDialog::showEvent(QShowEvent* event) {
  // Paired with the unblock signal in closeEvent(): the tray menu is blocked from showing the
  // dialog until it closes.
  emit sigBlockSystemTrayMenu();
  QDialog::showEvent(event);
}

void SelectiveSyncDialog::closeEvent(QCloseEvent* event) {
  emit sigUnblockSystemTrayMenu();
  QDialog::closeEvent(event);
}
