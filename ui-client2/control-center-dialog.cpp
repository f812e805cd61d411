/*
 * Builds the main window from a row list and a page stack that share one index, and passes signals
 * between the pages and the core. Two pieces of state steer it: the session record last clicked,
 * which the button slots act on, and the busy flag, which outlives hiding the window. A click
 * stores the record, a button turns it into a signal, and a reported status change comes back as
 * new button states. The record is borrowed, so the delete signals must clear it before it goes
 * away.
 */
#include "control-center-dialog.h"

#include <QCloseEvent>
#include <QHideEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>

#include "general-setting.h"
#include "jx-manager.h"
#include "kvel-msgbox.h"
#include "log.h"
#include "sync-task-page.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "version-download-page.h"

namespace {

const char kLog[] = "controlcenter_debug";

// The product is cut, not rounded: at a scale of 1.5 a width of 241 gives 361.
int Px(int n) { return static_cast<int>(n * UiTheme::getInstance().getScale()); }

QString Scaled(const QString& sheet) { return UiTheme::getInstance().scaleStyleSheet(sheet); }

struct PageRow {
  int text;
  int selected_pixmap;
  int pixmap;
};
// A row's position here is also its page's index in StackedSettingPage. A new row needs its page
// inserted at the same place, and the bounds in rowPixmapId() and highlight() must follow.
const PageRow kRows[] = {{262, 51, 50}, {75, 55, 54}, {171, 53, 52}};

}  // namespace

// --- ControlListItem -----------------------------------------------------------------------------

ControlListItem::ControlListItem(QWidget* parent)
    : QWidget(parent), m_icon(new QLabel), m_text(new QLabel), m_layout(new QHBoxLayout) {
  m_icon->setFixedSize(Px(24), Px(24));
  m_layout->setContentsMargins(0, 0, 0, 0);
  m_layout->setSpacing(0);
  m_layout->setAlignment(Qt::AlignLeft);
  m_layout->addSpacing(Px(8));
  m_layout->addWidget(m_icon);
  m_layout->addSpacing(Px(6));
  m_layout->addWidget(m_text, 0, Qt::AlignLeft);
  m_text->setContentsMargins(0, 0, 0, 0);
  setLayout(m_layout);
  setFixedHeight(Px(50));
}

// setLayout() made both labels children of this widget. Deleting a child takes it off its parent's
// list, so QWidget's destructor does not delete it a second time.
ControlListItem::~ControlListItem() {
  delete m_icon;
  delete m_text;
  delete m_layout;
}

void ControlListItem::setIcon(const QPixmap& pixmap) { m_icon->setPixmap(pixmap); }

void ControlListItem::setText(const QString& text) { m_text->setText(text); }

// --- ControlListWidget ---------------------------------------------------------------------------

ControlListWidget::ControlListWidget(QWidget* parent) : QListWidget(parent) {
  setFlow(QListView::TopToBottom);
  setFixedHeight(Px(510));
  setFixedWidth(Px(241));
  setStyleSheet(Scaled(UiTheme::getInstance().getStyleSheet(13)));
  setFocusPolicy(Qt::NoFocus);
  for (const PageRow& row : kRows) {
    // Made without a parent because setItemWidget() hands it to the list. The item must already be
    // in the list by then, hence addItem() first.
    auto* widget = new ControlListItem;
    widget->setText(uiString(row.text));
    // As wide as the list shows, so that no row needs a horizontal scroll bar.
    widget->resize(width() - 2 * frameWidth(), widget->height());
    auto* item = new QListWidgetItem;
    item->setSizeHint(widget->size());
    addItem(item);
    setItemWidget(item, widget);
  }
  highlight(0);
}

ControlListWidget::~ControlListWidget() = default;

ControlListItem* ControlListWidget::rowWidget(int r) const {
  QListWidgetItem* it = item(r);
  return it ? qobject_cast<ControlListItem*>(itemWidget(it)) : nullptr;
}

// Gives the picture highlight() chose: with row 1 highlighted, row 1 gives 55 and row 0 gives 50.
// A row outside 0 to 2 gives -1.
int ControlListWidget::rowPixmapId(int r) const {
  if (r < 0 || r > 2) return -1;
  return r == m_highlighted ? kRows[r].selected_pixmap : kRows[r].pixmap;
}

// An r outside 0 to 2, such as the -1 of a null item, draws every row as not selected.
void ControlListWidget::highlight(int r) {
  const UiTheme& theme = UiTheme::getInstance();
  m_highlighted = r;
  for (int i = 0; i < 3; ++i) {
    ControlListItem* w = rowWidget(i);
    if (!w) continue;
    w->setIcon(theme.getPixmap(i == r ? kRows[i].selected_pixmap : kRows[i].pixmap));
    w->setStyleSheet(Scaled(i == r ? QStringLiteral("QWidget { color: #FFFFFF; font: 14px; font-weight: bold; }")
                                   : QStringLiteral("QWidget { color: #505A64; font: 14px; }")));
  }
}

// --- StackedSettingPage --------------------------------------------------------------------------

StackedSettingPage::StackedSettingPage(ControlCenterDialog* dialog)
    : QStackedWidget(dialog),
      m_dialog(dialog),
      m_sync_task_page(new SyncTaskPage(dialog)),
      m_download_page(new VersionDownloadPage),
      m_general_setting(new GeneralSetting(true, false)) {
  // The indexes must match the rows of kRows, since slotChangePage() passes a row number straight
  // to setCurrentIndex(). The stack takes ownership of the pages.
  insertWidget(0, m_sync_task_page);
  insertWidget(1, m_download_page);
  insertWidget(2, m_general_setting);
  connect(m_general_setting, &GeneralSetting::sigIssueConnectionSettingChange, dialog,
          &ControlCenterDialog::sigIssueConnectionSettingChange_StartToDaemonManager);
  connect(m_download_page, &VersionDownloadPage::sigAbortDownload, dialog,
          &ControlCenterDialog::sigAbortDownload_StartToClientManager);
  connect(m_download_page, &VersionDownloadPage::sigDeleteDownloadHistory, dialog,
          &ControlCenterDialog::sigDeleteDownloadHistory_StartToClientManager);
  connect(m_download_page, &VersionDownloadPage::sigUpdateProgress, dialog,
          &ControlCenterDialog::sigUpdateDownloadProgress_StartToClientManager);
  connect(dialog, &ControlCenterDialog::sigRefreshDownloadTable_StartToDownloadPage, m_download_page,
          &VersionDownloadPage::slotRefreshTable);
}

StackedSettingPage::~StackedSettingPage() = default;

// --- ControlCenterDialog -------------------------------------------------------------------------

ControlCenterDialog::ControlCenterDialog() : QDialog(nullptr) {
  // 1. The busy box is made now and shown only by a block.
  m_busy = new KvelProcessingMsgBox(uiString(211), this);

  // 2.
  setContentsMargins(0, 0, 0, 0);
  setFixedSize(Px(900), Px(510));
  setStyleSheet(Scaled(QStringLiteral("QDialog { background-color: White;}")));
  setWindowTitle(uiString(13));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  // The selection never outlives its row: these run before the pages' own receivers.
  connect(this, &ControlCenterDialog::sigDeleteSession_StartToJXWidget, this,
          &ControlCenterDialog::forgetSelectedSession);
  connect(this, &ControlCenterDialog::sigDeleteJX_StartToSyncTaskPage, this,
          &ControlCenterDialog::forgetSelectedConnection);

  // 3.
  m_layout = new QHBoxLayout(this);
  m_list = new ControlListWidget(this);
  m_layout->addWidget(m_list, 1);
  m_stack = new StackedSettingPage(this);
  m_layout->addWidget(m_stack, 0);
  m_layout->setSpacing(0);
  m_layout->setContentsMargins(0, 0, 0, 0);

  // 4.
  connect(m_list, &QListWidget::currentItemChanged, this, &ControlCenterDialog::slotChangePage);
}

ControlCenterDialog::~ControlCenterDialog() = default;

bool ControlCenterDialog::uiBlocked() const { return m_busy && m_busy_active; }

SyncTaskPage* ControlCenterDialog::syncTaskPage() const { return m_stack->syncTaskPage(); }

// Each showing returns to the first page. On the first one this also gives the list its current
// row, which the constructor only drew.
void ControlCenterDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  m_list->setCurrentRow(0);
  if (uiBlocked()) {
    m_busy->show();
    m_busy->raise();
  }
}

// m_busy_active stays set, so a block that is still running gets its box back at the next
// showEvent().
void ControlCenterDialog::hideEvent(QHideEvent* event) {
  if (m_busy) m_busy->hide();
  QDialog::hideEvent(event);
}

// Closing ends the block, unlike a plain hide: the next showing brings no box back.
void ControlCenterDialog::closeEvent(QCloseEvent* event) {
  unblockControlCenterUI();
  event->accept();
}

// Blocks do not nest: after three blocks and one unblock the counters read 3 and 1, yet
// uiBlocked() is false. The box may have to be made again here because an unblock deletes it.
void ControlCenterDialog::slotBlockControlCenterUI() {
  ++m_block_count;
  if (!m_busy) m_busy = new KvelProcessingMsgBox(uiString(211), this);
  m_busy_active = true;
  // The box blocks the window: while the window is hidden (the tray's start blocks too) it
  // waits for the window to be shown instead of standing alone on the desktop.
  if (!isVisible()) return;
  m_busy->show();
  m_busy->raise();
}

// Without a box only the counter and the flag change, so a close after an unblock does no harm to
// the window.
void ControlCenterDialog::unblockControlCenterUI() {
  ++m_unblock_count;
  m_busy_active = false;
  if (!m_busy) return;
  m_busy->hide();
  delete m_busy;
  m_busy = nullptr;
}

void ControlCenterDialog::slotChangePage(QListWidgetItem* to, QListWidgetItem* /*from*/) {
  const int r = m_list->row(to);
  m_list->highlight(r);
  m_stack->setCurrentIndex(r);
}

// Pausing is offered for status 1 or 2. If the lookup leaves status untouched it stays 0, which
// turns can_pause off.
void ControlCenterDialog::emitButtonStatus(qulonglong sess_id) {
  int status = 0;
  JXManager::getInstance()->getSessionStatus(sess_id, &status);
  emit sigUpdateButtonStatus_StartToSyncTaskPage(status == 1 || status == 2);
}

// Records are compared by pointer, so a second click on the same one sends nothing. The old row is
// told to unselect while m_selected still points to it. A null record clears the selection and
// asks for the buttons of id 0.
void ControlCenterDialog::slotSessionWidgetClicked_StartFromJXWidget(SessionInfo* sess_info) {
  if (sess_info == m_selected) return;
  emitButtonStatus(sess_info ? sess_info->session_id : 0);
  if (m_selected) emit sigUnselectSession_StartToJXWidget(m_selected->session_id);
  m_selected = sess_info;
}

// Each session's change is passed on to the rows, but the buttons follow only the selected
// session.
void ControlCenterDialog::slotUpdateSessionStatus_StartFromDaemonManager(qulonglong sess_id) {
  emit sigUpdateSessionStatus_StartToSessionWidget(sess_id);
  if (m_selected && m_selected->session_id == sess_id) emitButtonStatus(sess_id);
}

// Compares through the stored pointer, so the record must still exist when the delete signal is
// sent.
void ControlCenterDialog::forgetSelectedSession(qulonglong sess_id) {
  if (m_selected && m_selected->session_id == sess_id) m_selected = nullptr;
}

void ControlCenterDialog::forgetSelectedConnection(qulonglong conn_id) {
  if (m_selected && m_selected->conn_id == conn_id) m_selected = nullptr;
}

void ControlCenterDialog::slotLinkJX_StartFromSyncTaskPage() { emit sigLaunchLinkNewJXWizard(); }

void ControlCenterDialog::slotAddNewSession_StartFromSyncTaskPage(ConnectionEntry* conn_entry) {
  if (conn_entry) emit sigLaunchLinkNewSessionWizard(*conn_entry);
}

// Only asks for the pause; the buttons change once
// slotUpdateSessionStatus_StartFromDaemonManager() hears of the new status.
void ControlCenterDialog::slotPauseBtnClicked_StartFromSyncTaskPage() {
  if (!m_selected) {
    TLOG(ERR, kLog, "No session select but user click the pause button!\n");
    return;
  }
  emit sigPauseSession_StartToClientManager(m_selected->session_id);
}

void ControlCenterDialog::slotResumeBtnClicked_StartFromSyncTaskPage() {
  if (!m_selected) {
    TLOG(ERR, kLog, "No session select but user click the resume button!\n");
    return;
  }
  emit sigResumeSession_StartToClientManager(m_selected->session_id);
}

void ControlCenterDialog::slotSettingBtnClicked_StartFromSyncTaskPage() {
  if (!m_selected) {
    TLOG(ERR, kLog, "No session select but user click the setting button!\n");
    return;
  }
  emit sigSettingButtonClicked_StartToSessionWidget(m_selected);
}

void ControlCenterDialog::slotUnlinkBtnClicked_StartFromSyncTaskPage() {
  if (!m_selected) {
    TLOG(ERR, kLog, "No session select but user click the unlink button!\n");
    return;
  }
  KvelConfirmMsgBox box(nullptr);
  box.setText(uiString(55));
  if (box.exec() != QMessageBox::Ok) return;
  // The box ran its own loop: the row may have gone meanwhile, and the selection with it.
  if (!m_selected) return;
  // A copy, because a receiver of the first signal may drop the row and with it the record the
  // second signal still needs.
  const SessionInfo selected = *m_selected;
  emit sigSetSession_StartToDaemonManager(QVector<SessionInfo>(), QVector<SessionInfo>{selected});
  emit sigRemoveSessionEnv_StartToDaemonManager(selected.session_id);
  // The daemon manager unblocks when slotSetSessions_StartFromControlCenter() is done. Its signals
  // arrive queued, so the unblock cannot overtake this block.
  slotBlockControlCenterUI();
  m_selected = nullptr;
}

void ControlCenterDialog::slotUpdateConnectionInfo_StartFromClientManager(ConnectionEntry entry) {
  emit sigUpdateConnectionInfo_StartToSyncTaskPage(entry);
  emit sigUpdateConnectionInfo_StartToJXWidget(entry);
}
