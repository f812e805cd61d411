/*
 * Pairs a local folder with a NAS share and turns the pair into a session that the wizard commits.
 * On entry, a delayed slot gets the share list, builds one candidate session per usable share and
 * hands the offer to the folder widget. The widget's two chosen paths are the shared state: they
 * enable the buttons and, through the share name, select the current candidate. The selective-sync
 * dialog reads and writes that candidate's rules. Leaving forward completes untouched default
 * rules on a pool thread, then adds the session and finalizes; leaving backward drops the
 * candidates.
 */
#include "set-sync-folder-page.h"

#include <QAbstractButton>
#include <QDir>
#include <QFutureWatcher>
#include <QLabel>
#include <QPushButton>
#include <QRegExp>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "kvel-msgbox.h"
#include "log.h"
#include "selective-sync-utils.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"

namespace {

// Allocated once and never deleted, so logging during program shutdown still finds a live string.
const ustring& Component() {
  static const ustring* c = new ustring("default_component");
  return *c;
}

// U and Q convert through UTF-8 in both directions, so share names and folders with non-ASCII
// characters survive the round trip.
ustring U(const QString& s) { return ustring(s.toUtf8().constData()); }
QString Q(const ustring& s) { return QString::fromUtf8(s.c_str_utf8()); }

View ToView(const ListViewItem& item) {
  View v;
  v.view_id = item.view_id;
  v.name = item.name;
  v.is_denied = item.no_access;
  v.is_ro = item.read_only;
  v.is_encryption = item.is_encryption;
  v.is_mounted = item.is_mounted;
  return v;
}

// The privilege becomes two flags: PRIV_NA sets no_access, PRIV_RO sets read_only, and any other
// value leaves both false, which ToServerView writes back as PRIV_RW.
ListViewItem FromServerView(const ServerView& s) {
  ListViewItem v;
  v.view_id = s.view_id;
  v.name = ustring(s.name.c_str());
  v.no_access = s.privilege == ServerView::PRIV_NA;
  v.read_only = s.privilege == ServerView::PRIV_RO;
  v.is_encryption = s.is_encryption;
  v.is_mounted = s.is_mounted;
  return v;
}

ServerView ToServerView(const ListViewItem& v, uint64_t conn_id) {
  ServerView s;
  s.view_id = v.view_id;
  s.conn_id = conn_id;
  s.name = v.name.c_str_utf8();
  // no_access is tested first, so a row with both flags set is stored as PRIV_NA.
  s.privilege = v.no_access ? ServerView::PRIV_NA : v.read_only ? ServerView::PRIV_RO : ServerView::PRIV_RW;
  s.is_encryption = v.is_encryption;
  s.is_mounted = v.is_mounted;
  return s;
}

// The form the daemon takes for a sync folder: a drive letter, ':', a separator, and no ".",
// ".." or control character in any component.
bool IsCleanAbsolutePath(const QString& path) {
  // The size test comes first because the following tests index characters 0 to 2. The limit of
  // 128 keeps out non-ASCII letters, which isLetter() alone would accept as a drive.
  if (path.size() < 3 || path[0].unicode() >= 128 || !path[0].isLetter() || path[1] != QLatin1Char(':') ||
      (path[2] != QLatin1Char('\\') && path[2] != QLatin1Char('/')))
    return false;
  // The split starts after the "C:\" part and takes both separators. "C:\a/..\b" gives "a", "..",
  // "b" and is refused; "C:\" gives one empty part and passes, as do doubled or trailing
  // separators.
  const QStringList parts = path.mid(3).split(QRegExp(QStringLiteral("[\\\\/]")));
  for (const QString& part : parts) {
    if (part == QLatin1String(".") || part == QLatin1String("..")) return false;
    for (QChar c : part)
      if (c.unicode() < 0x20) return false;
  }
  return true;
}

}  // namespace

SetSyncFolderPage::SetSyncFolderPage(Wizard* parent) : QWizardPage(parent), wizard_(parent) {
  // Provisional ids continue from the highest stored one: with a maximum of 7 the first candidate
  // gets 8. The page does not reset the counter, so candidates of a later display get new ids.
  next_session_id = SystemDB::getMaxSessionId();
  title_label = new QLabel(uiString(102), this);
  description_label = new QLabel(uiString(176), this);
  for (QLabel* label : {title_label, description_label}) {
    label->setAlignment(Qt::AlignJustify);
    label->setWordWrap(true);
  }
  // The flag is false in mode 0 and also when there is no wizard.
  folder_widget = new SetSyncFolder(wizard_ && wizard_->mode() != 0, this);
  sync_rules_button = new QPushButton(uiString(92));
  const int title_height = 32;
  Wizard::placeWizardWidget(title_label, 8, 18,
                            " QLabel { \n  color: white; \n  font: 18px; \n\tfont-weight: bold; \n }", 580,
                            title_height);
  Wizard::placeWizardWidget(description_label, 8, title_height + 18, " QLabel { \n  color: white; \n  font: 13px; \n }",
                            580, 0);
  Wizard::placeWizardWidget(folder_widget, 0, 104, QString(), 596, 253);

  // The page sits between the folder widget and the code that talks to the NAS: listing requests
  // come up from the widget and are completed here, and answers go back down through
  // sigReturnSvrFolderList.
  connect(folder_widget, &SetSyncFolder::sigGetSvrFolderList, this, &SetSyncFolderPage::slotHandleGetSvrList);
  connect(this, &SetSyncFolderPage::sigReturnSvrFolderList, folder_widget, &SetSyncFolder::sigReturnSvrFolderList);
  connect(folder_widget, &SetSyncFolder::sigFilterChanged_StartToWizard, this,
          &SetSyncFolderPage::slotFilterChanged_StartFromSetSyncFolder);
  connect(sync_rules_button, &QPushButton::clicked, this, &SetSyncFolderPage::slotShowSelectiveSyncDialog);
  connect(this, &SetSyncFolderPage::sigShowSelectiveSyncDialog_StartToSetSyncPage, folder_widget,
          &SetSyncFolder::slotShowSelectiveSyncDialog_StartFromWizard);
}

SetSyncFolderPage::~SetSyncFolderPage() {
  // Before addSelectiveSyncButton the button has no parent to delete it.
  if (sync_rules_button && !sync_rules_button->parent()) delete sync_rules_button;
}

QString SetSyncFolderPage::defaultFilterPath() {
  // The inner cleanPath removes a trailing separator of the root, so a root of "C:/x/" gives
  // "C:/x/app/conf/blacklist.filter" without a doubled slash.
  return QDir::cleanPath(QDir::cleanPath(perUserRoot()) + "/app") + "/conf/blacklist.filter";
}

ConnectionEntry SetSyncFolderPage::connectionEntry() {
  ConnectionEntry entry;
  // Without a wizard the caller gets a default-constructed entry.
  if (!wizard_) return entry;
  if (wizard_->mode() == 2)
    wizard_->getConnectionEntry(&entry);
  else
    entry = wizard_->newEntry();
  return entry;
}

// The choice is known only by share name, so candidates are matched on it. If two have the same
// name, the first in the list wins, which within one build is the one with the lower view id. The
// pointer goes into the vector: look it up again after anything that may append to or clear
// candidates.
WizardSession* SetSyncFolderPage::currentCandidate() {
  if (!folder_widget) return nullptr;
  for (WizardSession& c : candidates)
    if (Q(c.session_info.share_name) == folder_widget->server_path) return &c;
  return nullptr;
}

// --- showing the page ----------------------------------------------------------------------------

void SetSyncFolderPage::initializePage() {
  Wizard::setWizardBackground(wizard(), 31);
  // A choice of an earlier display names no candidate of this one: Next waits for the shares.
  folder_widget->local_path.clear();
  folder_widget->server_path.clear();
  // The page can be initialized more than once in its life. UniqueConnection keeps a repeated
  // connect from running the slot twice for each change.
  connect(folder_widget, &SetSyncFolder::sigLocalItemChanged_StartToWizard, this,
          &SetSyncFolderPage::slotLocalItemChanged_StartFromSetSyncPage, Qt::UniqueConnection);
  connect(folder_widget, &SetSyncFolder::sigServerItemChanged_StartToWizard, this,
          &SetSyncFolderPage::slotServerItemChanged_StartFromSetSyncPage, Qt::UniqueConnection);
  // The share list waits for a timer so that the page can be painted first; the fetch runs on the
  // GUI thread.
  QTimer::singleShot(200, this, &SetSyncFolderPage::slotInitializeFolders);
  // The zero timers fire once control is back in the event loop, after the wizard has finished its
  // own button update for the page change.
  QTimer::singleShot(0, this, &SetSyncFolderPage::addSelectiveSyncButton);
  QTimer::singleShot(0, this, &SetSyncFolderPage::slotUpdateButtonStatus);
}

void SetSyncFolderPage::slotInitializeFolders() {
  // The timer of a display the user has left again prepares nothing.
  if (wizard() && wizard()->currentPage() != this) return;
  ConnectionEntry entry = connectionEntry();
  const uint64_t conn_id = entry.connection_info.conn_id;
  if (wizard_ && wizard_->mode() == 2) {
    // A reference to the wizard's own list: fetched or cached rows land there, and the common code
    // below reads them back through viewList() in whichever mode.
    std::list<ListViewItem>& views = wizard_->viewList();
    bool from_cache = false;
    if (wizard_->fetchViewList(&entry.connection_info, &entry.tunnel_info, &entry.proxy_info, &views) != 0) {
      std::list<ServerView> cached;
      if (SystemDB::getServerViewList(conn_id, cached) != 0)
        TLOG(CRIT, Component(), "SystemDB::getServerViewList Failed, conn_id = (%llu)\n",
             static_cast<unsigned long long>(conn_id));
      // Whatever a failed fetch left in the list is dropped before the cached rows go in, so the
      // two cannot mix.
      views.clear();
      for (const ServerView& s : cached) views.push_back(FromServerView(s));
      from_cache = true;
    }
    // Rows just read back are not written again: the conversion would drop what the cache
    // holds beyond the listing (share versions).
    if (!from_cache) {
      std::list<ServerView> list;
      for (const ListViewItem& v : views) list.push_back(ToServerView(v, conn_id));
      if (SystemDB::setServerViewList(conn_id, list) != 0)
        TLOG(CRIT, Component(), "SystemDB::setServerViewList Failed, conn_id = (%llu)\n",
             static_cast<unsigned long long>(conn_id));
    }
  }
  const std::list<ListViewItem> views = wizard_ ? wizard_->viewList() : std::list<ListViewItem>();
  // Candidates are built before the widget gets its shares, since a choice made there resolves to
  // a session only through the candidates list.
  const ShareListInfo shares = buildCandidates(entry, views);
  folder_widget->initialize(shares, entry);
  slotUpdateButtonStatus();
}

// Appends to candidates without clearing them; cleanupPage empties the list. The views come by
// value, so sorting does not reorder the wizard's list.
ShareListInfo SetSyncFolderPage::buildCandidates(const ConnectionEntry& entry, std::list<ListViewItem> views) {
  ShareListInfo out;
  out.conn_id = entry.connection_info.conn_id;
  views.sort([](const ListViewItem& a, const ListViewItem& b) { return a.view_id < b.view_id; });
  const QString filter_path = defaultFilterPath();
  std::list<View> offered;
  for (const ListViewItem& v : views) {
    // Skipped shares use up no id. With a last id of 7 and views 5, 2 and 3, where 2 has no
    // access, view 3 gets id 8 and view 5 gets id 9. An encrypted share is kept while it is
    // mounted.
    if (v.no_access || (v.is_encryption && !v.is_mounted)) continue;
    WizardSession candidate;
    SessionInfo& info = candidate.session_info;
    info.session_id = ++next_session_id;
    info.share_name = v.name;
    info.view_id = v.view_id;
    info.conn_id = entry.connection_info.conn_id;
    info.is_read_only = v.read_only;
    info.is_daemon_enable = true;
    // True means the rules are still the defaults and have to be completed for the local folder
    // before the commit.
    candidate.check_default_filter = true;
    TLOG(DEBUG, Component(), "assign session_id [%llu] to '%s'\n", static_cast<unsigned long long>(info.session_id),
         info.share_name.c_str_utf8());
    // Each candidate loads the same file, so a failure is not specific to one share: the offer is
    // emptied and the loop ends.
    if (candidate.loadFilter(filter_path) != 0) {
      TLOG(CRIT, Component(), "Failed to Load Filter file '%s'.\n", filter_path.toUtf8().constData());
      offered.clear();
      break;
    }
    candidates.append(candidate);
    offered.push_back(ToView(v));
  }
  out.views = offered;
  return out;
}

// --- the choice ----------------------------------------------------------------------------------

void SetSyncFolderPage::slotUpdateButtonStatus() {
  const bool ok = folder_widget && !folder_widget->local_path.isEmpty() && !folder_widget->server_path.isEmpty();
  if (sync_rules_button) sync_rules_button->setEnabled(ok);
  if (QWizard* w = wizard()) {
    // Mode 0 goes on to a further page with Next; in the other modes this page ends the wizard
    // with Finish.
    const bool first_run = wizard_ && wizard_->mode() == 0;
    if (QAbstractButton* b = w->button(first_run ? QWizard::NextButton : QWizard::FinishButton)) b->setEnabled(ok);
  }
  // The wizard asks isComplete whenever it updates its buttons itself; that update shows its
  // Back button again, which this page keeps hidden.
  emit completeChanged();
  // The button has a parent once addSelectiveSyncButton has run. The current-page test keeps a
  // late call from hiding Back on another page.
  if (wizard() && wizard()->currentPage() == this && sync_rules_button && sync_rules_button->parent())
    hideBackButton();
}

bool SetSyncFolderPage::isComplete() const {
  return folder_widget && !folder_widget->local_path.isEmpty() && !folder_widget->server_path.isEmpty();
}

// Changing the share leaves the rules alone: each candidate holds its own, so edits are still
// there when the user switches back.
void SetSyncFolderPage::slotServerItemChanged_StartFromSetSyncPage() { slotUpdateButtonStatus(); }

void SetSyncFolderPage::slotLocalItemChanged_StartFromSetSyncPage() {
  // Rules prepared for another folder do not fit this one: back to the defaults, which are
  // completed again at Next/Finish. A reload that fails keeps the rules the candidate has.
  const QString filter_path = defaultFilterPath();
  // Resets all candidates, not just the current one, because the user may still switch to another
  // share for the new folder.
  for (WizardSession& c : candidates) {
    if (c.loadFilter(filter_path) != 0)
      TLOG(CRIT, Component(), "Failed to Load Filter file '%s'.\n", filter_path.toUtf8().constData());
    c.check_default_filter = true;
  }
  slotUpdateButtonStatus();
}

void SetSyncFolderPage::addSelectiveSyncButton() {
  QWizard* w = wizard();
  if (!w || !sync_rules_button) return;
  const UiTheme& theme = UiTheme::getInstance();
  const double scale = theme.getScale();
  // From here the wizard owns the button and deletes it. As a child of the wizard it does not
  // disappear with the page, so validatePage and cleanupPage hide it themselves. setParent also
  // hides a widget, hence the show() below.
  sync_rules_button->setParent(w);
  sync_rules_button->setFocusPolicy(Qt::NoFocus);
  sync_rules_button->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(10)));
  // Positions are given for scale 1 and truncated: at 1.5 the button sits at 30, 567.
  sync_rules_button->move(static_cast<int>(20 * scale), static_cast<int>(378 * scale));
  sync_rules_button->show();
  sync_rules_button->setEnabled(isComplete());
  hideBackButton();
}

void SetSyncFolderPage::hideBackButton() {
  if (QWizard* w = wizard())
    if (QAbstractButton* back = w->button(QWizard::BackButton)) back->hide();
}

// --- selective sync ------------------------------------------------------------------------------

void SetSyncFolderPage::slotShowSelectiveSyncDialog() {
  WizardSession* current = currentCandidate();
  emit sigShowSelectiveSyncDialog_StartToSetSyncPage(current ? current->check_default_filter : true);
}

void SetSyncFolderPage::slotFilterChanged_StartFromSetSyncFolder() {
  // Marks the rules as edited by the user, so validatePage commits them as they are. Choosing
  // another local folder sets the flag again and discards the edits.
  if (WizardSession* current = currentCandidate()) current->check_default_filter = false;
}

quint64 SetSyncFolderPage::getSessionId() {
  WizardSession* current = currentCandidate();
  return current ? current->session_info.session_id : 0;
}

ustring SetSyncFolderPage::getLocalFolder() { return folder_widget ? U(folder_widget->local_path) : ustring(); }

void SetSyncFolderPage::setFilter(BlackList2* rules) {
  WizardSession* current = currentCandidate();
  if (current && rules) current->filter = *rules;
}

// Without a current candidate the output is left untouched.
void SetSyncFolderPage::getFilter(BlackList2* out) {
  WizardSession* current = currentCandidate();
  if (current && out) *out = current->filter;
}

// Returns 0 for every path; the form of the local folder is checked in validatePage.
int SetSyncFolderPage::validate(const QString&) { return 0; }

// Looks the session up by id rather than by the current choice, and adds the connection and view
// id that the request needs. An unknown id is logged and gets no answer.
void SetSyncFolderPage::slotHandleGetSvrList(qulonglong sess_id, ustring path) {
  const ConnectionEntry entry = connectionEntry();
  for (const WizardSession& c : candidates) {
    if (c.session_info.session_id != sess_id) continue;
    emit sigGetSvrFolderList(entry, sess_id, c.session_info.view_id, path);
    return;
  }
  TLOG(ERR, Component(), "Invalid session_id %llu\n", static_cast<unsigned long long>(sess_id));
}

void SetSyncFolderPage::slotReturnSvrFolderList(uint64_t sess_id, ustring path, int result,
                                                std::list<ustring> folders) {
  emit sigReturnSvrFolderList(sess_id, path, result, folders);
}

// --- leaving the page ----------------------------------------------------------------------------

bool SetSyncFolderPage::failCommit(bool restart) {
  // Always returns false, so validatePage can return its result directly. Without a restart it
  // undoes what validatePage did to the buttons: the rules button is shown again, and
  // slotUpdateButtonStatus enables Next or Finish if both folders are still chosen.
  showWarningMsgBox(uiString(13), uiString(276), nullptr);
  if (restart) {
    if (QWizard* w = wizard()) w->restart();
  } else {
    if (sync_rules_button) sync_rules_button->show();
    if (QWizard* w = wizard())
      if (QAbstractButton* back = w->button(QWizard::BackButton)) back->setEnabled(true);
    slotUpdateButtonStatus();
  }
  return false;
}

bool SetSyncFolderPage::validatePage() {
  // The processing box below runs an event loop, so Next and Back are disabled first to keep the
  // user from leaving the page while the rules are being completed.
  if (QWizard* w = wizard()) {
    if (QAbstractButton* next = w->button(QWizard::NextButton)) next->setEnabled(false);
    if (QAbstractButton* back = w->button(QWizard::BackButton)) back->setEnabled(false);
  }
  if (sync_rules_button) sync_rules_button->hide();
  if (!wizard_ || !folder_widget) return false;
  // A retry after a failed attempt starts with an empty list, so the earlier attempt's session is
  // not committed along with the new one.
  wizard_->clearSessions();
  const QString local = folder_widget->local_path;
  // The daemon takes only an absolute folder without "." or ".." as a sync folder.
  if (!IsCleanAbsolutePath(local)) {
    TLOG(ERR, Component(), "Refused sync folder '%s'\n", local.toUtf8().constData());
    return failCommit(false);
  }
  WizardSession* current = currentCandidate();
  if (current && current->check_default_filter) {
    // The job completes a copy: nothing the GUI thread does meanwhile (its events run in the
    // box's loop) can move or change what the pool thread writes.
    BlackList2 rules = current->filter;
    KvelProcessingMsgBox box(uiString(211) + ".....", this);
    QFutureWatcher<void> watcher;
    // Connected before setFuture so that the signal cannot be missed. The watcher delivers it
    // through the event loop, so even a job that ends before exec() starts still closes the box.
    connect(&watcher, &QFutureWatcher<void>::finished, &box, &QWidget::hide);
    const ustring folder = U(local);
    BlackList2* filter = &rules;
    // The job captures the folder by value but the rules by pointer to a local variable of this
    // method.
    watcher.setFuture(QtConcurrent::run([folder, filter] { buildDefaultFilter(folder, filter); }));
    box.exec();
    disconnect(&watcher, nullptr, &box, nullptr);
    // Needed even if the box closes early: the pool thread writes into the local rules, which must
    // outlive the job.
    watcher.waitForFinished();
    // The box's event loop may have changed the candidates, so the earlier pointer may no longer
    // be valid. If the choice now names no candidate, the completed rules are dropped.
    current = currentCandidate();
    if (current) current->filter = rules;
  }
  QString sync_folder = local;
  // Removes one closing backslash, "D:\Docs\" becoming "D:\Docs"; a closing '/' stays.
  if (sync_folder.endsWith(QLatin1Char('\\'))) sync_folder.chop(1);
  // One session, the current candidate's, also when the NAS lists the chosen name twice: two
  // sessions on one local folder would sync it against two shares.
  if (current) {
    // The folder is filled in only now; the id, share, connection and read-only flag were set in
    // buildCandidates.
    current->session_info.sync_folder = U(sync_folder);
    wizard_->addSession(*current);
  }
  // A negative result restarts the wizard, unlike a refused folder, which leaves the user on this
  // page to choose again.
  if (wizard_->finalize() < 0) {
    TLOG(ERR, Component(), "Failed to finalized\n");
    return failCommit(true);
  }
  return true;
}

void SetSyncFolderPage::cleanupPage() {
  // The next display builds its candidates by appending, so the old ones have to go here.
  candidates.clear();
  if (sync_rules_button) sync_rules_button->hide();
  // Deferred so that it runs after the wizard has updated its buttons for the page it returns to,
  // which could otherwise show Back again.
  QTimer::singleShot(0, this, &SetSyncFolderPage::hideBackButton);
}
