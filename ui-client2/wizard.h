// The setup wizard (mode 0 first run, 1 link a further NAS, 2 add a sync folder, 3 relink).
// For now a stand-in: an empty dialog that keeps its mode and the connection it was given;
// a test emits its result signals.
#pragma once
#include <QDialog>

#include "connection-info.h"
#include "system-db.h"
#include "ui-metatypes.h"

class ClientManager;

class Wizard : public QDialog {
  Q_OBJECT

 public:
  Wizard(int mode, ClientManager* hub, QWidget* parent = nullptr);
  ~Wizard() override;

  void setConnectionInfo(const ConnectionInfo& info);

  int mode() const { return m_mode; }
  ClientManager* hub() const { return m_hub; }
  bool hasConnectionInfo() const { return m_has_info; }
  const ConnectionInfo& connectionInfo() const { return m_info; }

 signals:
  void sigLinkJX_StartToClientManager(ConnectionEntry conn_entry, QVector<SessionInfo> sess_list);
  void sigAddNewSessionDone_StartToClientManager(QVector<SessionInfo> sess_list);
  void sigRelinkJX(ConnectionEntry conn_entry);

 private:
  int m_mode;
  ClientManager* m_hub;
  ConnectionInfo m_info;
  bool m_has_info = false;
};
