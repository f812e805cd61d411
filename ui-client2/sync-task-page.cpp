/*
 * Builds the sync task page and its per-connection blocks, and keeps both in step with the control
 * centre. Adds, updates and deletions arrive as control-centre signals; a block drops session adds
 * and connection updates meant for another connection, and the page looks up its row by connection
 * id. User actions go back as signals, so a block or row disappears only when the matching delete
 * signal arrives, not when the user asks for it. A row whose dialog is still open is hidden and
 * marked retired first, and removed when the dialog ends. Height changes travel outwards: the
 * table sizes the block, and the block tells the page to resize its list item.
 */
#include "sync-task-page.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "control-center-dialog.h"
#include "jx-manager.h"
#include "kvel-button.h"
#include "kvel-msgbox.h"
#include "log.h"
#include "session-widget.h"
#include "system-setting.h"
#include "ui-string-table.h"
#include "ui-theme.h"

namespace {

const char kLog[] = "default_component";

QString FromU(const ustring& s) { return QString::fromUtf8(s.c_str_utf8()); }

// A NAS's name as a menu entry: an '&' is shown, not taken as the entry's shortcut.
QString MenuText(const ustring& name) { return FromU(name).replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The cast drops the fraction: at a scale of 1.25, Px(28) is 35 and Px(2) is 2, not 2.5.
int Px(int n) { return static_cast<int>(n * UiTheme::getInstance().getScale()); }

QString Scaled(const QString& sheet) { return UiTheme::getInstance().scaleStyleSheet(sheet); }

}  // namespace

// --- JXWidget ------------------------------------------------------------------------------------

JXWidget::JXWidget(QWidget* control_centre, qulonglong conn_id)
    : QWidget(control_centre), m_control_centre(control_centre) {
  const UiTheme& theme = UiTheme::getInstance();

  // 1. A connection the registry does not know keeps the blank entry.
  m_conn_entry.connection_info.use_ssl = true;
  // connectionId() reads the id from this entry, not from the constructor's argument, so the
  // registry lookup has to come before anything that asks the block for its id.
  JXManager::getInstance()->getConnectionEntry(conn_id, &m_conn_entry);

  // 2.
  m_layout = new QVBoxLayout(this);
  m_layout->addStretch(0);
  m_layout->setAlignment(Qt::AlignTop);

  // 3. The title's size is not scaled.
  m_title_label = new QLabel(FromU(m_conn_entry.connection_info.server_name));
  // Plain text keeps a server name that contains markup from being rendered as rich text.
  m_title_label->setTextFormat(Qt::PlainText);
  m_title_label->setStyleSheet(QStringLiteral("QLabel { \n \tcolor: #0086E5; \n \tfont-size: 15px; \n }"));

  // 4.
  m_menu_button = new QPushButton;
  const QPixmap more = theme.getPixmap(44);
  const double ratio = theme.getDevicePixelRatio();
  m_menu_button->setIcon(QIcon(more));
  // A pixmap's width and height are in device pixels while the icon size is in logical ones: a
  // pixmap 48 pixels wide at a ratio of 2 gives an icon 24 wide.
  m_menu_button->setIconSize(QSize(qRound(more.width() / ratio), qRound(more.height() / ratio)));
  m_menu_button->setFocusPolicy(Qt::NoFocus);
  m_menu_button->setFixedSize(Px(32), Px(28));
  m_menu_button->setStyleSheet(
      Scaled(QStringLiteral("QPushButton::menu-indicator { \n\twidth: 0px; \n\theight: 0px; \n} \n")));
  m_menu = new QMenu(this);
  m_menu->setStyleSheet(Scaled(theme.getStyleSheet(15)));
  QAction* resume = m_menu->addAction(uiString(312));
  QAction* pause = m_menu->addAction(uiString(272));
  QAction* edit = m_menu->addAction(uiString(133));
  QAction* unlink = m_menu->addAction(uiString(140));
  m_menu_button->setMenu(m_menu);

  // 5.
  m_title_bar = new QWidget;
  m_title_layout = new QHBoxLayout(m_title_bar);
  m_title_layout->setContentsMargins(0, 0, 0, 0);
  m_title_layout->addWidget(m_title_label, 0, Qt::AlignLeft);
  m_title_layout->addWidget(m_menu_button, 0, Qt::AlignRight);
  // The style sheet below selects by this name, so the dashed background applies to the bar alone
  // and not to the label and button inside it.
  m_title_bar->setObjectName(QStringLiteral("JXTITLE"));
  m_title_bar->setFixedHeight(Px(28));
  m_title_bar->setStyleSheet(QStringLiteral("QWidget#JXTITLE { \n\tbackground: url(") +
                             UiTheme::copyUrl(QStringLiteral("tmp_bg_dashed.png")) +
                             QStringLiteral(") bottom repeat-x; \n}"));

  // 6.
  m_table = new QTableWidget(0, 1);
  m_table->setFocusPolicy(Qt::NoFocus);
  m_table->setShowGrid(false);
  m_table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  m_table->horizontalHeader()->hide();
  m_table->verticalHeader()->hide();
  m_table->horizontalHeader()->setStretchLastSection(true);
  m_table->setSelectionMode(QAbstractItemView::SingleSelection);
  // No scroll bar is needed because resizeBlock() makes the table as tall as its rows; the page's
  // list does the scrolling.
  m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_table->setStyleSheet(Scaled(theme.getStyleSheet(19)));

  // 7.
  m_layout->setSpacing(0);
  m_layout->addWidget(m_title_bar);
  m_layout->addWidget(m_table);
  m_layout->setContentsMargins(0, 0, 0, Px(8));

  // 8.
  connect(m_table, &QTableWidget::itemPressed, this, &JXWidget::slotSessionWidgetClicked);
  // Both signals are needed: pressing the row that is already current changes no current item, and
  // a change of current item can come without a press. One press on another row can therefore run
  // the slot twice.
  connect(m_table, &QTableWidget::currentItemChanged, this, &JXWidget::slotSessionWidgetClicked);
  connect(resume, &QAction::triggered, this, &JXWidget::slotResumeConnection);
  connect(pause, &QAction::triggered, this, &JXWidget::slotPauseConnection);
  connect(edit, &QAction::triggered, this, &JXWidget::slotEditConnection);
  connect(unlink, &QAction::triggered, this, &JXWidget::slotUnlinkJX);
  // With any other parent the block still works on its own, but its signals reach nobody and no
  // session rows arrive.
  if (auto* cc = qobject_cast<ControlCenterDialog*>(control_centre)) {
    connect(this, &JXWidget::sigSessionWidgetClicked_StartToControlCenter, cc,
            &ControlCenterDialog::slotSessionWidgetClicked_StartFromJXWidget);
    connect(cc, &ControlCenterDialog::sigUnselectSession_StartToJXWidget, this,
            &JXWidget::slotUnselectSession_StartFromControlCenter);
    connect(cc, &ControlCenterDialog::sigAddSession_StartToJXWidget, this,
            &JXWidget::slotAddSession_StartFromControlCenter);
    connect(cc, &ControlCenterDialog::sigDeleteSession_StartToJXWidget, this,
            &JXWidget::slotDeleteSession_StartFromControlCenter);
    connect(this, &JXWidget::sigPauseByConnection_StartToControlCenter, cc,
            &ControlCenterDialog::sigPauseConnection_StartToClientManager);
    connect(this, &JXWidget::sigResumeByConnection_StartToControlCenter, cc,
            &ControlCenterDialog::sigResumeConnection_StartToClientManager);
    connect(this, &JXWidget::sigUnlinkJX_StartToControlCenter, cc,
            &ControlCenterDialog::sigUnlinkConnection_StartToClientManager);
    connect(this, &JXWidget::sigLaunchRelinkConnection_StartToControlCenter, cc,
            &ControlCenterDialog::sigLaunchRelinkConnection_StartToClientManager);
    // This one comes back to the page: the control centre's signal is connected to the page's slot
    // that re-evaluates the Create button.
    connect(this, &JXWidget::sigUpdateAddButtonStatus_StartToControlCenter, cc,
            &ControlCenterDialog::sigUpdateAddButtonStatus_StartToSyncTaskPage);
    connect(cc, &ControlCenterDialog::sigUpdateConnectionInfo_StartToJXWidget, this,
            &JXWidget::slotUpdateConnectionInfo_StartToFromControlCenter);
  }
}

JXWidget::~JXWidget() = default;

// Null when the row does not exist or its cell holds no session widget, so callers that loop over
// rows test the result.
SessionWidget* JXWidget::sessionWidget(int row) const {
  return qobject_cast<SessionWidget*>(m_table->cellWidget(row, 0));
}

// Retired rows are skipped, so a session that is added again while its old row waits for a dialog
// gets a new row instead of being taken for a duplicate.
int JXWidget::findSessionRow(qulonglong sess_id) const {
  for (int r = 0; r < m_table->rowCount(); ++r) {
    SessionWidget* w = sessionWidget(r);
    if (w && !w->retired() && w->getSessionId() == sess_id) return r;
  }
  return -1;
}

int JXWidget::sessionRowCount() const {
  int n = 0;
  for (int r = 0; r < m_table->rowCount(); ++r)
    if (SessionWidget* w = sessionWidget(r); w && !w->retired()) ++n;
  return n;
}

// Unlike the lookup and the count, this includes retired rows: they are the ones kept only because
// their dialog is open.
bool JXWidget::settingDialogRunning() const {
  for (int r = 0; r < m_table->rowCount(); ++r)
    if (SessionWidget* w = sessionWidget(r); w && w->settingDialogRunning()) return true;
  return false;
}

// The order matters: row heights feed the header's length, that fixes the table's height, and the
// layout's hint then gives the block's height. Two rows of 40 at scale 1 make a table of 82; a
// hidden row adds nothing. The signal goes last because the page copies the finished size into the
// list item.
void JXWidget::resizeBlock() {
  m_table->resizeRowsToContents();
  m_table->setFixedHeight(m_table->verticalHeader()->length() + Px(2));
  setFixedHeight(m_layout->sizeHint().height());
  emit sigResize();
}

void JXWidget::slotSessionWidgetClicked() {
  const int row = m_table->currentRow();
  if (row < 0) return;
  if (SessionWidget* w = sessionWidget(row)) emit sigSessionWidgetClicked_StartToControlCenter(w->sessionInfo());
}

// Only the selection is cleared; the row stays the table's current one. Pressing it again is then
// reported by itemPressed, not by currentItemChanged.
void JXWidget::slotUnselectSession_StartFromControlCenter(qulonglong sess_id) {
  const int row = findSessionRow(sess_id);
  if (row < 0) return;
  if (QTableWidgetItem* item = m_table->item(row, 0)) item->setSelected(false);
}

void JXWidget::slotAddSession_StartFromControlCenter(SessionInfo sess_info) {
  // The control centre's signal reaches every block, so each takes only sessions of its own
  // connection, and a session that already has a row is ignored.
  if (sess_info.conn_id != connectionId() || findSessionRow(sess_info.session_id) >= 0) return;
  auto* row = new SessionWidget(m_control_centre, connectionId(), sess_info.session_id);
  auto* item = new QTableWidgetItem;
  // resizeRowsToContents() takes the row's height from this hint, so without it the row would not
  // be sized to the widget placed over the item.
  item->setSizeHint(row->size());
  const int at = m_table->rowCount();
  m_table->insertRow(at);
  m_table->setItem(at, 0, item);
  m_table->setCellWidget(at, 0, row);
  QPointer<SessionWidget> guard(row);
  connect(row, &SessionWidget::sigSettingDialogFinished, this, [this, guard] {
    if (!guard) return;
    // A live row simply stays. A retired one is searched for by its widget, since rows added or
    // removed while the dialog was open may have moved it.
    if (guard->retired()) {
      for (int r = 0; r < m_table->rowCount(); ++r)
        if (sessionWidget(r) == guard.data()) {
          removeSessionRow(r);
          break;
        }
      resizeBlock();
    }
    // Checked after the removal, so the row just dropped is not counted. With dialogs open in two
    // rows, the first to end emits nothing here and the second lets the page remove a retired
    // block.
    if (!settingDialogRunning()) emit sigSettingDialogsFinished();
  });
  emit sigUpdateAddButtonStatus_StartToControlCenter();
  resizeBlock();
}

// Leaves the block's height as it was; callers follow with resizeBlock().
void JXWidget::removeSessionRow(int row) {
  // The table deletes the row's widget once control is back in the event loop.
  m_table->removeRow(row);
}

void JXWidget::slotDeleteSession_StartFromControlCenter(qulonglong sess_id) {
  const int row = findSessionRow(sess_id);
  if (row < 0) return;
  SessionWidget* w = sessionWidget(row);
  if (w->settingDialogRunning()) {
    // The row's slot is still inside the dialog's exec(): the row goes when the dialog ends.
    w->retire();
    // Hiding takes the row out of the height that resizeBlock() computes below, so the block
    // shrinks at once in both cases.
    m_table->setRowHidden(row, true);
  } else {
    removeSessionRow(row);
  }
  resizeBlock();
  emit sigUpdateAddButtonStatus_StartToControlCenter();
  // Losing the last session also asks for the connection to be unlinked. Of two rows, deleting the
  // first leaves 1 and sends nothing; deleting the second leaves 0 and sends the request. A
  // retired row does not count, and a repeated delete for it returns at the top, so the request is
  // not sent twice.
  if (sessionRowCount() == 0) emit sigUnlinkJX_StartToControlCenter(connectionId());
}

// The entry is overwritten in place, so pointers handed out by connectionEntry() see the new
// values. The name in the Create menu is updated separately by the page.
void JXWidget::slotUpdateConnectionInfo_StartToFromControlCenter(ConnectionEntry entry) {
  if (entry.connection_info.conn_id != connectionId()) return;
  m_conn_entry = entry;
  m_title_label->setText(FromU(m_conn_entry.connection_info.server_name));
}

void JXWidget::slotResumeConnection() { emit sigResumeByConnection_StartToControlCenter(connectionId()); }

void JXWidget::slotPauseConnection() { emit sigPauseByConnection_StartToControlCenter(connectionId()); }

void JXWidget::slotEditConnection() { emit sigLaunchRelinkConnection_StartToControlCenter(m_conn_entry); }

// exec() waits for the answer, and anything but Ok leaves the connection alone.
void JXWidget::slotUnlinkJX() {
  KvelConfirmMsgBox box(nullptr);
  box.setText(uiString(189));
  if (box.exec() == QMessageBox::Ok) emit sigUnlinkJX_StartToControlCenter(connectionId());
}

// --- SyncTaskPage --------------------------------------------------------------------------------

SyncTaskPage::SyncTaskPage(QWidget* control_centre) : QWidget(control_centre), m_control_centre(control_centre) {
  const UiTheme& theme = UiTheme::getInstance();

  // 1-2.
  m_layout = new QVBoxLayout(this);
  m_toolbar = new QHBoxLayout;
  m_create_button = new KvelButton(uiString(167), 1);
  m_create_menu = new QMenu(this);
  // Added first, yet it stays last, because each connection's action is inserted in front of it.
  m_add_nas_action = m_create_menu->addAction(uiString(91));
  m_create_button->setMenu(m_create_menu);

  // 3.
  m_pause_button = new KvelButton(uiString(99), 1);
  m_resume_button = new KvelButton(uiString(42), 1);
  m_setting_button = new KvelButton(uiString(92), 1);
  m_delete_button = new KvelButton(uiString(46), 1);
  // They act on a selected session, so they wait for the control centre's first button status.
  for (KvelButton* b : {m_pause_button, m_resume_button, m_setting_button, m_delete_button}) b->setEnabled(false);

  // 4.
  m_create_button->setStyleSheet(Scaled(theme.getStyleSheet(14)));
  m_create_menu->setStyleSheet(Scaled(theme.getStyleSheet(15)));

  // 5.
  for (KvelButton* b : {m_create_button, m_pause_button, m_resume_button, m_setting_button, m_delete_button})
    m_toolbar->addWidget(b, 0);
  m_toolbar->setAlignment(Qt::AlignLeft);
  m_toolbar->setSpacing(Px(8));

  // 6.
  m_list = new QListWidget;
  m_list->setFocusPolicy(Qt::NoFocus);
  m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A block can be taller than the view; scrolling by item would jump over whole blocks.
  m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_list->setStyleSheet(Scaled(QStringLiteral("QWidget { \tborder: none; \n} \nQListWidget::item { \n\tborder: none; \n } \n") +
                               theme.getStyleSheet(21)));

  // 7.
  m_layout->setContentsMargins(Px(16), Px(8), Px(12), 0);
  m_layout->setSpacing(Px(8));
  m_layout->addLayout(m_toolbar);
  m_layout->addWidget(m_list);

  // 8.
  connect(m_create_menu, &QMenu::triggered, this, &SyncTaskPage::slotMenuTriggered);
  if (auto* cc = qobject_cast<ControlCenterDialog*>(control_centre)) {
    connect(this, &SyncTaskPage::sigLinkJX_StartToControlCenter, cc, &ControlCenterDialog::slotLinkJX_StartFromSyncTaskPage);
    connect(this, &SyncTaskPage::sigAddNewSession_StartToControlCenter, cc,
            &ControlCenterDialog::slotAddNewSession_StartFromSyncTaskPage);
    connect(m_pause_button, &QPushButton::clicked, cc, &ControlCenterDialog::slotPauseBtnClicked_StartFromSyncTaskPage);
    connect(m_resume_button, &QPushButton::clicked, cc, &ControlCenterDialog::slotResumeBtnClicked_StartFromSyncTaskPage);
    connect(m_setting_button, &QPushButton::clicked, cc, &ControlCenterDialog::slotSettingBtnClicked_StartFromSyncTaskPage);
    connect(m_delete_button, &QPushButton::clicked, cc, &ControlCenterDialog::slotUnlinkBtnClicked_StartFromSyncTaskPage);
    connect(cc, &ControlCenterDialog::sigAddJX_StartToSyncTaskPage, this, &SyncTaskPage::slotAddJX_StartFromControlCenter);
    connect(cc, &ControlCenterDialog::sigDeleteJX_StartToSyncTaskPage, this,
            &SyncTaskPage::slotDeleteJX_StartFromControlCenter);
    connect(cc, &ControlCenterDialog::sigUpdateConnectionInfo_StartToSyncTaskPage, this,
            &SyncTaskPage::slotUpdateConnectionInfo_StartFromControlCenter);
    connect(cc, &ControlCenterDialog::sigUpdateButtonStatus_StartToSyncTaskPage, this,
            &SyncTaskPage::slotUpdateButtonStatus_StartFromControlCenter);
    connect(cc, &ControlCenterDialog::sigUpdateAddButtonStatus_StartToSyncTaskPage, this,
            &SyncTaskPage::slotUpdateAddButtonStatus_StartFromControlCenter);
  }
}

SyncTaskPage::~SyncTaskPage() = default;

// item() gives null for a row out of range, -1 included, so a failed index lookup can be passed in
// directly.
JXWidget* SyncTaskPage::block(int row) const {
  QListWidgetItem* item = m_list->item(row);
  return item ? qobject_cast<JXWidget*>(m_list->itemWidget(item)) : nullptr;
}

int SyncTaskPage::findConnectionRow(qulonglong conn_id) const {
  for (int r = 0; r < m_list->count(); ++r) {
    JXWidget* b = block(r);
    if (b && !m_retired.contains(b) && b->connectionId() == conn_id) return r;
  }
  return -1;
}

void SyncTaskPage::slotAddJX_StartFromControlCenter(ConnectionEntry conn_entry) {
  if (findConnectionRow(conn_entry.connection_info.conn_id) >= 0) return;
  auto* b = new JXWidget(m_control_centre, conn_entry.connection_info.conn_id);
  auto* action = new QAction(MenuText(b->connectionEntry()->connection_info.server_name), m_create_menu);
  // Inserting before the last action matches appending to the list. With two blocks the new action
  // gets index 2, and the new item below gets row 2.
  m_create_menu->insertAction(m_add_nas_action, action);
  auto* item = new QListWidgetItem;
  // Selection belongs to the session tables inside the blocks, so the list item itself cannot be
  // selected.
  item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
  item->setSizeHint(QSize(b->width() - Px(20), b->height()));
  m_list->addItem(item);
  m_list->setItemWidget(item, b);
  connect(b, &JXWidget::sigResize, this, &SyncTaskPage::slotItemResize);
}

// Takes the action and the list item out together, which keeps later indexes equal: removing row 1
// of three moves both the third action and the third block to 1. The row must exist, as at() does
// not accept an index out of range.
void SyncTaskPage::removeBlockRow(int row) {
  QAction* action = m_create_menu->actions().at(row);
  m_create_menu->removeAction(action);
  delete action;
  // The list deletes the block once control is back in the event loop.
  delete m_list->takeItem(row);
}

void SyncTaskPage::slotDeleteJX_StartFromControlCenter(qulonglong conn_id) {
  const int row = findConnectionRow(conn_id);
  if (row < 0) {
    TLOG(ERR, kLog, "ERROR! remove jxwidget with conn_id %llu but widget doesn't exist!\n",
         static_cast<unsigned long long>(conn_id));
    return;
  }
  JXWidget* b = block(row);
  if (b->settingDialogRunning()) {
    // A row of the block is inside its dialog's exec(): out of sight now, gone when it ends.
    m_retired << b;
    m_list->setRowHidden(row, true);
    // The action is hidden, not removed: it still counts in actions(), just as the hidden row
    // still counts in the list, so the indexes of later connections stay matched.
    m_create_menu->actions().at(row)->setVisible(false);
    QPointer<JXWidget> guard(b);
    connect(b, &JXWidget::sigSettingDialogsFinished, this, [this, guard] {
      if (!guard) return;
      m_retired.removeAll(guard.data());
      // The row is looked up again by its widget, because other blocks may have gone while the
      // dialog was open.
      for (int r = 0; r < m_list->count(); ++r)
        if (block(r) == guard.data()) {
          removeBlockRow(r);
          break;
        }
      slotUpdateAddButtonStatus_StartFromControlCenter();
    });
  } else {
    removeBlockRow(row);
  }
  slotUpdateAddButtonStatus_StartFromControlCenter();
}

void SyncTaskPage::slotUpdateConnectionInfo_StartFromControlCenter(ConnectionEntry conn_entry) {
  const int row = findConnectionRow(conn_entry.connection_info.conn_id);
  if (row < 0) {
    TLOG(ERR, kLog, "Update jxwidget with conn_id %llu but widget doens't exist!\n",
         static_cast<unsigned long long>(conn_entry.connection_info.conn_id));
    return;
  }
  // Only the menu entry is changed here; the block receives the same update through its own
  // connection and sets its title.
  m_create_menu->actions().at(row)->setText(MenuText(conn_entry.connection_info.server_name));
}

void SyncTaskPage::slotUpdateButtonStatus_StartFromControlCenter(bool can_pause) {
  m_pause_button->setEnabled(can_pause);
  m_resume_button->setEnabled(!can_pause);
  m_setting_button->setEnabled(true);
  m_delete_button->setEnabled(true);
}

void SyncTaskPage::slotUpdateAddButtonStatus_StartFromControlCenter() {
  const int count = JXManager::getInstance()->getSessionCount();
  // A negative count disables the button, and the test comes before the cast to unsigned. With a
  // maximum of 10, a count of 9 enables it and 10 disables it.
  m_create_button->setEnabled(count >= 0 && static_cast<unsigned>(count) < getMaxSessionCount());
}

// The signal does not say which block changed, so the hints of all rows are refreshed.
void SyncTaskPage::slotItemResize() {
  for (int r = 0; r < m_list->count(); ++r)
    if (JXWidget* b = block(r)) m_list->item(r)->setSizeHint(b->size());
}

void SyncTaskPage::slotMenuTriggered(QAction* action) {
  if (action == m_add_nas_action) {
    emit sigLinkJX_StartToControlCenter();
    return;
  }
  // The action's index is the block's row. The signal carries a pointer to the block's own entry,
  // valid only while that block exists.
  const int i = m_create_menu->actions().indexOf(action);
  if (JXWidget* b = block(i)) emit sigAddNewSession_StartToControlCenter(b->connectionEntry());
}
