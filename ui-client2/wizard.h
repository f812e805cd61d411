// The setup wizard: links the PC to a NAS (mode 0 first run, 1 a further NAS), adds sync
// folders to a stored connection (2) or relinks one (3). It owns what its pages gather,
// commits it to sys.sqlite and the per-session folders, and then tells the hub.
#pragma once
#include <QVector>
#include <QWizard>

#include <list>

#include "blackwhitelist.h"
#include "connection-info.h"
#include "nas-request.h"
#include "system-db.h"
#include "ui-metatypes.h"

class ClientManager;
class WelcomePage;
class ConnectionSettingPage;
class SetSyncFolderPage;
class FinishPage;
class WizardManager;

// One session chosen in the wizard.
struct WizardSession {
  SessionInfo session_info;
  BlackList2 filter;
  bool check_default_filter = false;

  // Reads the filter file into `filter`; -1, with the earlier rules kept, when it fails.
  int loadFilter(const QString& path);
};

class Wizard : public QWizard {
  Q_OBJECT

 public:
  enum PageId { WELCOME_PAGE = 0, CONNECTION_PAGE = 1, FOLDER_PAGE = 2, FINISH_PAGE = 3 };

  Wizard(int mode, ClientManager* manager);
  ~Wizard() override;

  void accept() override;
  void reject() override;

  void setConnectionInfo(const ConnectionInfo& info);
  void getConnectionEntry(ConnectionEntry* out);
  void setNewConnection(const ConnectionInfo& info, const ProxyInfo& proxy, const TunnelInfo& tunnel);
  std::list<ListViewItem>& viewList() { return view_list; }
  void clearSessions();
  void addSession(const WizardSession& session);
  void sessionInfoList(QVector<SessionInfo>* out);

  // The commit: 0, or -1 on any failure (nothing is signalled then).
  int finalize();
  // The shares the user may open, fetched behind a busy box; the request's result.
  int fetchViewList(ConnectionInfo* info, TunnelInfo* tunnel, ProxyInfo* proxy, std::list<ListViewItem>* out);

  // Absolute placement in design units times the display scale.
  static void placeWizardWidget(QWidget* widget, int x, int y, const QString& styleSheet, int width, int height);
  // The window's background: the theme's image at its own size over the device pixel ratio.
  static void setWizardBackground(QWizard* wizard, int image_id);

  int mode() const { return m_mode; }
  ClientManager* hub() const { return client_manager; }
  bool hasConnectionInfo() const { return m_has_connection_info; }
  const ConnectionInfo& connectionInfo() const { return existing_entry.connection_info; }
  const ConnectionEntry& newEntry() const { return new_entry; }
  WelcomePage* welcomePage() const { return welcome_page; }
  ConnectionSettingPage* connectionPage() const { return connection_page; }
  SetSyncFolderPage* folderPage() const { return folder_page; }
  FinishPage* finishPage() const { return finish_page; }
  WizardManager* wizardManager() const { return wizard_manager; }

 signals:
  void sigLinkJX_StartToClientManager(ConnectionEntry conn_entry, QVector<SessionInfo> sess_list);
  void sigAddNewSessionDone_StartToClientManager(QVector<SessionInfo> sess_list);
  void sigRelinkJX(ConnectionEntry conn_entry);

 private:
  void buildPages();
  int commitSystemDB(GeneralOptions* options);
  int insertConnection();
  int insertSessions(ustring* open_folder);
  int saveGeneralOptions(ustring open_folder, GeneralOptions* options);
  int prepareFilter(QStringList* made_session_folders);

  std::list<ListViewItem> view_list;
  ClientManager* client_manager;
  ConnectionEntry new_entry;
  ConnectionEntry existing_entry;
  QVector<WizardSession> sessions;
  WelcomePage* welcome_page = nullptr;
  ConnectionSettingPage* connection_page = nullptr;
  SetSyncFolderPage* folder_page = nullptr;
  FinishPage* finish_page = nullptr;
  WizardManager* wizard_manager = nullptr;
  int m_mode;
  bool m_has_connection_info = false;
};
