// The control centre window. For now a stand-in: a hidden dialog with the signals and slots
// the hub connects; the slots record what reached them, a test emits the signals.
#pragma once
#include <QDialog>
#include <QList>

#include <list>

#include "system-db.h"
#include "ui-metatypes.h"
#include "ustring.h"
#include "version-download-manager.h"

class ControlCenterDialog : public QDialog {
  Q_OBJECT

 public:
  ControlCenterDialog();
  ~ControlCenterDialog() override;

  bool uiBlocked() const { return m_blocked; }
  int blockCount() const { return m_block_count; }
  int unblockCount() const { return m_unblock_count; }
  QList<ConnectionEntry> updatedConnections() const { return m_updated; }
  QList<qulonglong> updatedSessionStatus() const { return m_session_status; }

 public slots:
  void slotBlockControlCenterUI();
  void unblockControlCenterUI();
  void slotUpdateConnectionInfo_StartFromClientManager(ConnectionEntry conn_entry);
  void slotUpdateSessionStatus_StartFromDaemonManager(qulonglong session_id);

 signals:
  // Relayed down to the pages.
  void sigRefreshDownloadTable_StartToDownloadPage(QList<DownloadTaskData> tasks);
  void sigReturnSvrFolderList(qulonglong session_id, ustring path, int result,
                              std::list<ustring> folder_names);
  void sigAddJX_StartToSyncTaskPage(ConnectionEntry conn_entry);
  void sigDeleteJX_StartToSyncTaskPage(qulonglong connection_id);
  void sigAddSession_StartToJXWidget(SessionInfo sess_info);
  void sigDeleteSession_StartToJXWidget(qulonglong session_id);

  // Requests of the pages.
  void sigAbortDownload_StartToClientManager(int task_id);
  void sigDeleteDownloadHistory_StartToClientManager(int task_id);
  void sigUpdateDownloadProgress_StartToClientManager();
  void sigLaunchLinkNewJXWizard();
  void sigLaunchLinkNewSessionWizard(ConnectionEntry conn_entry);
  void sigLaunchRelinkConnection_StartToClientManager(ConnectionEntry conn_entry);
  void sigPauseConnection_StartToClientManager(qulonglong connection_id);
  void sigPauseSession_StartToClientManager(qulonglong session_id);
  void sigResumeConnection_StartToClientManager(qulonglong connection_id);
  void sigResumeSession_StartToClientManager(qulonglong session_id);
  void sigUnlinkConnection_StartToClientManager(qulonglong connection_id);
  void sigSetSession_StartToDaemonManager(QVector<SessionInfo> enable_session_list,
                                          QVector<SessionInfo> disable_session_list);
  void sigRemoveSessionEnv_StartToDaemonManager(qulonglong session_id);
  void sigIssueConnectionSettingChange_StartToDaemonManager();
  void sigGetSvrFolderList(qulonglong session_id, ustring path);
  void sigBlockSystemTrayMenu_StartToTray();
  void sigUnblockSystemTrayMenu_StartToTray();
  void sigReloadSession_StartToDaemonManager(qulonglong session_id);

 private:
  bool m_blocked = false;
  int m_block_count = 0;
  int m_unblock_count = 0;
  QList<ConnectionEntry> m_updated;
  QList<qulonglong> m_session_status;
};
