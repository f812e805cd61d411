// The control centre, pellora's main window: a page list ("Sync tasks", "Download history",
// "Global settings") beside the selected page. It is the switchboard between the pages and the
// core: every user action leaves as one of its signals to the hub or the daemon manager, and
// every change the core reports reaches the pages through another. It owns the busy box that
// blocks the window while a change is applied.
//
// The hub makes one, without parent, and never destroys it while the program runs; closing
// hides it. Everything here runs on the GUI thread; the daemon manager's signals arrive queued.
#pragma once
#include <QDialog>
#include <QList>
#include <QListWidget>
#include <QStackedWidget>
#include <QVector>

#include <list>

#include "system-db.h"
#include "ui-metatypes.h"
#include "ustring.h"
#include "version-download-manager.h"

class GeneralSetting;
class KvelProcessingMsgBox;
class QCloseEvent;
class QHBoxLayout;
class QLabel;
class QHideEvent;
class QShowEvent;
class SyncTaskPage;
class VersionDownloadPage;

// One row of the page list: an icon and a text.
class ControlListItem : public QWidget {
  Q_OBJECT

 public:
  explicit ControlListItem(QWidget* parent = nullptr);
  ~ControlListItem() override;

  void setIcon(const QPixmap& pixmap);
  void setText(const QString& text);
  QLabel* iconLabel() const { return m_icon; }
  QLabel* textLabel() const { return m_text; }

 private:
  QLabel* m_icon;
  QLabel* m_text;
  QHBoxLayout* m_layout;
};

class ControlListWidget : public QListWidget {
  Q_OBJECT

 public:
  explicit ControlListWidget(QWidget* parent);
  ~ControlListWidget() override;

  // Row r drawn as selected, the others as not.
  void highlight(int r);
  ControlListItem* rowWidget(int r) const;
  // The theme pixmap a row shows now.
  int rowPixmapId(int r) const;

 private:
  int m_highlighted = -1;
};

class ControlCenterDialog;

class StackedSettingPage : public QStackedWidget {
  Q_OBJECT

 public:
  explicit StackedSettingPage(ControlCenterDialog* dialog);
  ~StackedSettingPage() override;

  SyncTaskPage* syncTaskPage() const { return m_sync_task_page; }
  VersionDownloadPage* downloadPage() const { return m_download_page; }
  GeneralSetting* generalSetting() const { return m_general_setting; }

 private:
  ControlCenterDialog* m_dialog;
  SyncTaskPage* m_sync_task_page;
  VersionDownloadPage* m_download_page;
  GeneralSetting* m_general_setting;
};

class ControlCenterDialog : public QDialog {
  Q_OBJECT

 public:
  ControlCenterDialog();
  ~ControlCenterDialog() override;

  // Whether the busy box is up (shown, or shown as soon as the window is), and how often the
  // block and unblock slots ran.
  bool uiBlocked() const;
  int blockCount() const { return m_block_count; }
  int unblockCount() const { return m_unblock_count; }

  ControlListWidget* controlList() const { return m_list; }
  StackedSettingPage* stackedPage() const { return m_stack; }
  SyncTaskPage* syncTaskPage() const;
  KvelProcessingMsgBox* busyBox() const { return m_busy; }
  // The record of the row the user last clicked, or null.
  SessionInfo* selectedSession() const { return m_selected; }

 signals:
  void sigLaunchLinkNewJXWizard();                                   // 0
  void sigLaunchLinkNewSessionWizard(ConnectionEntry conn_entry);    // 1
  void sigSetSession_StartToDaemonManager(QVector<SessionInfo> enable_session_list,
                                          QVector<SessionInfo> disable_session_list);
  void sigRemoveSessionEnv_StartToDaemonManager(qulonglong session_id);
  void sigUnlinkConnection_StartToClientManager(qulonglong conn_id);  // 4
  void sigPauseConnection_StartToClientManager(qulonglong conn_id);
  void sigResumeConnection_StartToClientManager(qulonglong conn_id);
  void sigLaunchRelinkConnection_StartToClientManager(ConnectionEntry conn_entry);
  void sigPauseSession_StartToClientManager(qulonglong session_id);  // 8
  void sigResumeSession_StartToClientManager(qulonglong session_id);
  void sigAbortDownload_StartToClientManager(int task_id);
  void sigDeleteDownloadHistory_StartToClientManager(int task_id);
  void sigUpdateDownloadProgress_StartToClientManager();  // 12
  void sigUnselectSession_StartToJXWidget(qulonglong sess_id);
  void sigSettingButtonClicked_StartToSessionWidget(SessionInfo* sess_info);
  void sigGetSvrFolderList(qulonglong session_id, ustring path);
  void sigReturnSvrFolderList(qulonglong session_id, ustring path, int result,
                              std::list<ustring> folder_names);  // 16
  void sigAddJX_StartToSyncTaskPage(ConnectionEntry conn_entry);
  void sigDeleteJX_StartToSyncTaskPage(qulonglong conn_id);
  void sigAddSession_StartToJXWidget(SessionInfo session_info);
  void sigDeleteSession_StartToJXWidget(qulonglong session_id);  // 20
  void sigUpdateSessionStatus_StartToSessionWidget(qulonglong session_id);
  void sigUpdateButtonStatus_StartToSyncTaskPage(bool can_pause);
  void sigUpdateAddButtonStatus_StartToSyncTaskPage();
  void sigUpdateConnectionInfo_StartToJXWidget(ConnectionEntry conn_entry);  // 24
  void sigUpdateConnectionInfo_StartToSyncTaskPage(ConnectionEntry conn_entry);
  void sigBlockSystemTrayMenu_StartToTray();
  void sigUnblockSystemTrayMenu_StartToTray();
  void sigReloadSession_StartToDaemonManager(qulonglong session_id);  // 28
  void sigIssueConnectionSettingChange_StartToDaemonManager();
  void sigRefreshDownloadTable_StartToDownloadPage(QList<DownloadTaskData> tasks);  // 30

 public slots:
  void slotBlockControlCenterUI();  // 31
  void unblockControlCenterUI();
  void slotChangePage(QListWidgetItem* to, QListWidgetItem* from);
  void slotSessionWidgetClicked_StartFromJXWidget(SessionInfo* sess_info);
  void slotLinkJX_StartFromSyncTaskPage();  // 35
  void slotAddNewSession_StartFromSyncTaskPage(ConnectionEntry* conn_entry);
  void slotPauseBtnClicked_StartFromSyncTaskPage();
  void slotResumeBtnClicked_StartFromSyncTaskPage();
  void slotSettingBtnClicked_StartFromSyncTaskPage();  // 39
  void slotUnlinkBtnClicked_StartFromSyncTaskPage();
  void slotUpdateSessionStatus_StartFromDaemonManager(qulonglong sess_id);
  void slotUpdateConnectionInfo_StartFromClientManager(ConnectionEntry entry);  // 42

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void emitButtonStatus(qulonglong sess_id);
  void forgetSelectedSession(qulonglong sess_id);
  void forgetSelectedConnection(qulonglong conn_id);

  QHBoxLayout* m_layout = nullptr;
  ControlListWidget* m_list = nullptr;
  StackedSettingPage* m_stack = nullptr;
  KvelProcessingMsgBox* m_busy = nullptr;
  SessionInfo* m_selected = nullptr;
  bool m_busy_active = false;
  int m_block_count = 0;
  int m_unblock_count = 0;
};
