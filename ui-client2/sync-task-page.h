// Page 0 of the control centre: a tool bar (Create, Pause, Resume, Sync rules, Delete) over a
// list with one block per linked NAS (JXWidget), each with a title bar, a menu (resume, pause,
// edit, unlink) and a table of its session rows. The page keeps no data of its own: blocks and
// rows come and go with the control centre's relays of the daemon manager's signals, and every
// action leaves as a signal to the control centre.
//
// Invariant: row i of the connection list and action i of the Create menu belong to the same
// connection; "Add a new NAS" is the menu's last action.
#pragma once
#include <QList>
#include <QWidget>

#include "system-db.h"
#include "ui-metatypes.h"

class KvelButton;
class QAction;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QTableWidget;
class QVBoxLayout;
class SessionWidget;

class JXWidget : public QWidget {
  Q_OBJECT

 public:
  JXWidget(QWidget* control_centre, qulonglong conn_id);
  ~JXWidget() override;

  qulonglong connectionId() const { return m_conn_entry.connection_info.conn_id; }
  ConnectionEntry* connectionEntry() { return &m_conn_entry; }
  // -1 when the session has no row in this block (a row waiting for its dialog counts as gone).
  int findSessionRow(qulonglong sess_id) const;
  int sessionRowCount() const;
  SessionWidget* sessionWidget(int row) const;
  // A row whose selective-sync dialog is still open outlives its session until the dialog ends.
  bool settingDialogRunning() const;

  QLabel* titleLabel() const { return m_title_label; }
  QPushButton* menuButton() const { return m_menu_button; }
  QMenu* menu() const { return m_menu; }
  QWidget* titleBar() const { return m_title_bar; }
  QTableWidget* sessionTable() const { return m_table; }

 signals:
  void sigResize();
  void sigSessionWidgetClicked_StartToControlCenter(SessionInfo* sess_info);
  void sigUnlinkJX_StartToControlCenter(qulonglong conn_id);
  void sigPauseByConnection_StartToControlCenter(qulonglong conn_id);
  void sigResumeByConnection_StartToControlCenter(qulonglong conn_id);
  void sigLaunchRelinkConnection_StartToControlCenter(ConnectionEntry conn_entry);
  void sigResumeConnection();
  void sigPauseConnection();
  void sigEditConnection();
  void sigUpdateAddButtonStatus_StartToControlCenter();
  // Every selective-sync dialog of the block's rows has ended.
  void sigSettingDialogsFinished();

 public slots:
  void slotSessionWidgetClicked();
  void slotUnselectSession_StartFromControlCenter(qulonglong sess_id);
  void slotAddSession_StartFromControlCenter(SessionInfo sess_info);
  void slotDeleteSession_StartFromControlCenter(qulonglong sess_id);
  void slotUpdateConnectionInfo_StartToFromControlCenter(ConnectionEntry entry);
  void slotResumeConnection();
  void slotPauseConnection();
  void slotEditConnection();
  void slotUnlinkJX();

 private:
  void resizeBlock();
  void removeSessionRow(int row);
  void slotRowDialogFinished();

  QWidget* m_control_centre;
  ConnectionEntry m_conn_entry;
  QVBoxLayout* m_layout = nullptr;
  QWidget* m_title_bar = nullptr;
  QHBoxLayout* m_title_layout = nullptr;
  QLabel* m_title_label = nullptr;
  QPushButton* m_menu_button = nullptr;
  QMenu* m_menu = nullptr;
  QTableWidget* m_table = nullptr;
};

class SyncTaskPage : public QWidget {
  Q_OBJECT

 public:
  explicit SyncTaskPage(QWidget* control_centre);
  ~SyncTaskPage() override;

  // -1 when the connection has no block (a block waiting for a dialog counts as gone).
  int findConnectionRow(qulonglong conn_id) const;
  JXWidget* block(int row) const;

  KvelButton* createButton() const { return m_create_button; }
  KvelButton* pauseButton() const { return m_pause_button; }
  KvelButton* resumeButton() const { return m_resume_button; }
  KvelButton* settingButton() const { return m_setting_button; }
  KvelButton* deleteButton() const { return m_delete_button; }
  QMenu* createMenu() const { return m_create_menu; }
  QAction* addNasAction() const { return m_add_nas_action; }
  QListWidget* connectionList() const { return m_list; }

 signals:
  void sigLinkJX_StartToControlCenter();
  void sigAddNewSession_StartToControlCenter(ConnectionEntry* conn_entry);

 public slots:
  void slotDeleteJX_StartFromControlCenter(qulonglong conn_id);
  void slotAddJX_StartFromControlCenter(ConnectionEntry conn_entry);
  void slotUpdateConnectionInfo_StartFromControlCenter(ConnectionEntry conn_entry);
  void slotUpdateButtonStatus_StartFromControlCenter(bool can_pause);
  void slotUpdateAddButtonStatus_StartFromControlCenter();
  void slotItemResize();
  void slotMenuTriggered(QAction* action);

 private:
  void removeBlockRow(int row);

  QWidget* m_control_centre;
  QVBoxLayout* m_layout = nullptr;
  QHBoxLayout* m_toolbar = nullptr;
  KvelButton* m_create_button = nullptr;
  KvelButton* m_pause_button = nullptr;
  KvelButton* m_resume_button = nullptr;
  KvelButton* m_setting_button = nullptr;
  KvelButton* m_delete_button = nullptr;
  QMenu* m_create_menu = nullptr;
  QAction* m_add_nas_action = nullptr;
  QListWidget* m_list = nullptr;
  // Blocks removed while a dialog of theirs ran: out of sight, removed when it ends.
  QList<JXWidget*> m_retired;
};
