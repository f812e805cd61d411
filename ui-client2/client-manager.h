// The hub of the tray program: it owns the tray, the tray updater, the shell icon updater, the
// daemon manager, the local listener, the version downloads and browser, the update checker and
// the windows, and wires them to one another. Its slots run on the GUI thread; the workers that
// live on other threads reach it (and it them) through queued connections only.
#pragma once
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>

#include "sys-tray.h"
#include "ui-metatypes.h"
#include "ustring.h"

class AboutWindow;
class AutoUpdateChecker;
class CIconUpdater;
class ControlCenterDialog;
class DaemonManager;
class GeneralSetting;
class HelpWindow;
class MessageHandler;
class QTimer;
class SysTray;
class UITrayNotify;
class VersionBrowse;
class VersionDownloadManager;
class Wizard;
class WindowsEventFilter;

class ClientManager : public QObject {
  Q_OBJECT

 public:
  ClientManager();
  ~ClientManager() override;

  // Normal tray operation: recent files, start-up shortcut, the workers, the icon timer, the
  // "Running" balloon, then the daemon's start with the UI blocked until it is linked.
  void startService(bool by_wizard);
  // Mode 0 first run, 1 link a further NAS, 2 add a sync folder, 3 relink (2 and 3 need the
  // connection's id).
  void launchWizard(int mode, uint64_t conn_id = 0);
  // Start-up ends before the event loop runs.
  void postTerminate();
  // The start-up's data migration; the start-up fills it in.
  int updateClientData();
  void hideTrayIcon();
  // Called on the tray updater's thread; the icon updater locks its own list.
  void pushIconRefreshPath(const QString& path, const QString& sync_folder);

  // The first-run wizard's commit sets it again just before startService(true).
  bool isServiceStarted() const { return m_service_started; }
  void setServiceStarted(bool started) { m_service_started = started; }

  // Owned objects, for the start-up and the tests.
  SysTray* tray() const { return m_tray; }
  UITrayNotify* trayUpdater() const { return m_tray_updater; }
  CIconUpdater* iconUpdater() const { return m_icon_updater; }
  DaemonManager* daemonManager() const { return m_daemon_manager; }
  MessageHandler* messageHandler() const { return m_message_handler; }
  VersionDownloadManager* versionDownloadManager() const { return m_version_download_manager; }
  VersionBrowse* versionBrowse() const { return m_version_browse; }
  AutoUpdateChecker* autoUpdateChecker() const { return m_auto_update_checker; }
  ControlCenterDialog* controlCenter() const { return m_control_center; }
  Wizard* wizard() const { return m_wizard; }
  GeneralSetting* generalSetting() const { return m_general_setting; }
  HelpWindow* helpWindow() const { return m_help_window; }
  AboutWindow* aboutWindow() const { return m_about_window; }
  QTimer* iconRefreshTimer() const { return m_icon_refresh_timer; }

  // The process-wide terminating flag.
  static bool isTerminating();

  // Tests only: how the generic error box is shown (empty: the modal warning box), and how
  // the listener is started (empty: MessageHandler::listen; a negative result is a listener
  // that gave up).
  static void setErrorBoxForTest(std::function<void(const QString& title, const QString& text)> box);
  static void setListenForTest(std::function<int(MessageHandler*)> listen);

 signals:
  void sigStartService_StartToDaemonManager(bool by_wizard, int ui_port);
  void sigUnlinkConnection_StartToDaemonManager(qulonglong connection_id);
  void sigPauseConnection_StartToDaemonManager(qulonglong connection_id);
  void sigResumeConnection_StartToDaemonManager(qulonglong connection_id);
  void sigPauseSession_StartToDaemonManager(qulonglong session_id);
  void sigResumeSession_StartToDaemonManager(qulonglong session_id);
  void sigQuitDaemon_StartToDaemonManager();
  void sigLinkJX_StartToDaemonManager(ConnectionEntry conn_entry, QVector<SessionInfo> sess_list);
  void sigRelinkJX_StartToDaemonManager(ConnectionEntry conn_entry);
  void sigCancelShareMonitor_StartToDaemonManager(qulonglong connection_id);
  void sigSetSession_StartToDaemonManager(QVector<SessionInfo> enable_session_list,
                                          QVector<SessionInfo> disable_session_list);
  void sigAbortAllDownload_StartToDownloadManager();
  void sigUnblockUI_StartToControlCenterAndTray();
  void sigBlockUI_StartToControlCenterAndTray();
  void sigBlockSystemTrayMenu_StartToTray();
  void sigUnblockSystemTrayMenu_StartToTray();
  void sigRefreshSystrayFolderMenu_StartToTray();
  void sigReloadJXList_StartToControlCenter();
  void sigLinkJXDone_StartToControlCenter(ConnectionEntry conn_entry);
  void sigRelinkJX_FinishToControlCenter(ConnectionEntry conn_entry);
  void sigPackageUpdate_StartToAutoUpdateChecker();

 public slots:
  void slotHandleMessage_StartFromMainApp(QString qs);
  void slotTerminate_StartFromMainApp();
  void slotShowErrorDialog_StartFromDaemonManager();
  void slotPackageVersionCheck_StartFromDaemonManager();
  void slotUnlinkConnection_FinishFromDaemonManager(bool is_all_unlink);
  void slotLinkJX_FinishFromDaemonManager(ConnectionEntry entry);
  void slotRelinkJX_FinishFromDaemonManager(ConnectionEntry entry);
  void slotPauseConnection_FinishFromDaemonManager(qulonglong connection_id);
  void slotResumeConnection_FinishFromDaemonManager(qulonglong connection_id);
  void slotPauseSession_FinishFromDaemonManager(qulonglong session_id);
  void slotResumeSession_FinishFromDaemonManager(qulonglong session_id);
  void slotAddTrayRecentFile_StartFromTrayUpdater(ustring short_path, QString full_path, bool exist);
  void slotUpdateFileProgress_StartFromTrayUpdater(QList<SysTray::process_file_t> list);
  void slotSetTray_StartFromTrayUpdater(int TrayMode, int icon, QString statement, QString title,
                                        bool showMsg);
  void slotShowTrayMessage_StartFromTrayUpdater(QString title, QString message,
                                                int millisecondsTimeoutHint);
  void slotShowHelpPage_StartFromTray();
  void slotShowAbout_StartFromTray();
  void slotShowPreference_StartFromTray();
  void slotShowGeneralPreference_StartFromWizard(bool running_mode);
  void slotUnlinkConnection_StartFromControlCenter(qulonglong connection_id);
  void slotResumeConnection_StartFromControlCenter(qulonglong connection_id);
  void slotPauseConnection_StartFromControlCenter(qulonglong connection_id);
  void slotPauseSession_StartFromControlCenter(qulonglong session_id);
  void slotResumeSession_StartFromControlCenter(qulonglong session_id);
  void slotLaunchNewLinkJX_StartFromControlCenter();
  void slotLaunchNewSession_StartFromControlCenter(ConnectionEntry conn_entry);
  void slotLaunchRelinkJX_StartFromControlCenter(ConnectionEntry conn_entry);
  void slotRelinkJX_StartFromWizard(ConnectionEntry conn_entry);
  void slotLinkJX_StartFromWizard(ConnectionEntry conn_entry, QVector<SessionInfo> sess_list);
  void slotAddNewSessionDone_StartFromWizard(QVector<SessionInfo> sess_info);
  void slotShareLink_FinishFromDownloadManager(QString path, QString share_link);
  void slotShareLinkFail_StartFromDownloadManager(QString base_name);
  void slotShareLinkNoHost_StartFromDownloadManager(QString base_name);

 private:
  void setTray(int tray_mode, int icon, const QString& statement, const QString& title,
               bool show_msg);
  void showTrayMessage(const QString& title, const QString& message, int ms);
  void addTrayRecentFile(const ustring& short_path, const QString& full_path, bool exist);
  void loadRecentFiles();
  void openSyncFolder();
  void stopAll();
  void closeWindows();
  void resetToFirstRun();
  void resetAutoUpgradeError();

  Wizard* m_wizard;
  bool m_service_started;
  ControlCenterDialog* m_control_center;
  QTimer* m_icon_refresh_timer;
  CIconUpdater* m_icon_updater;
  HelpWindow* m_help_window;
  AboutWindow* m_about_window;
  DaemonManager* m_daemon_manager;
  UITrayNotify* m_tray_updater;
  SysTray* m_tray;
  QMutex* m_tray_lock;
  GeneralSetting* m_general_setting;
  VersionBrowse* m_version_browse;
  VersionDownloadManager* m_version_download_manager;
  MessageHandler* m_message_handler;
  AutoUpdateChecker* m_auto_update_checker;

  // The session-end filter installed on the application (kept for the destructor).
  WindowsEventFilter* m_event_filter;
};
