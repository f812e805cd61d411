// The tray's live object for one linked NAS: its stored records, its status and error, the
// time it was last known connected, and its share and auto-connect monitors.
//
// The records are copied by the monitors at the start of their cycles and by the registry's
// readers while the auto-connect monitor may replace them on its own thread, so they sit
// behind a lock of the object's own. That lock is held only for the copy or the change, never
// while a monitor is waited for.
#pragma once
#include <QObject>
#include <QVector>

#include <cstdint>
#include <list>
#include <mutex>

#include "connection-info.h"
#include "monitor-thread.h"
#include "system-db.h"

class ConnectionObj : public QObject {
  Q_OBJECT

 public:
  explicit ConnectionObj(const ConnectionEntry& entry);
  ~ConnectionObj() override;
  ConnectionObj(const ConnectionObj&) = delete;
  ConnectionObj& operator=(const ConnectionObj&) = delete;

  // A copy of the records, taken under the object's lock.
  ConnectionEntry connEntry() const;
  // Replaces the records (the registry's update of a connection).
  void setConnEntry(const ConnectionEntry& entry);
  uint64_t connId() const;

  // A stop waits for the monitor's thread, or, given `later`, leaves that wait to it.
  void startShareMonitor();
  void stopShareMonitor(MonitorStops* later = nullptr);
  void cancelShareMonitor();
  // 300 s for a route found through the relay service that is not on the LAN, else 1800 s.
  void startAutoConnMonitor();
  void stopAutoConnMonitor(MonitorStops* later = nullptr);
  void wakeupAutoConnMonitor();

  // The auto-connect monitor's outcome, on the monitor's thread. A changed route is stored in
  // memory and in sys.sqlite; every result is reported.
  void handleAutoConnResult(int result, const ConnectionInfo& info, const ProxyInfo& proxy,
                            const TunnelInfo& tunnel);

  // The auto-connect interval a method word gets at a start.
  static int autoConnInterval(int c_mode);

  ShareMonitorThread* shareMonitor() const { return m_share_monitor; }
  AutoConnMonitorThread* autoConnMonitor() const { return m_autoconn_monitor; }

  // Read and written by the registry under its connection lock.
  int m_status;
  int m_error;
  // UiMonotonicMs() when the connection was last known connected.
  int64_t m_last_connected_time;

 signals:
  void sigListShareDone_StartToJXManager();
  void sigReportAutoConnResult_StartToJXManager(qulonglong conn_id, int result);
  void sigPermChangeSessions_StartToJXManager(QVector<SessionInfo> sessions);
  void sigResumeSessionForMounted_StartToJXManager(qulonglong session_id);
  void sigPackageVersionCheck_StartToJXManager();
  void sigRemoveSessions_StartToJXManager(std::list<uint64_t> session_ids);

 private:
  mutable std::mutex m_entry_mutex;
  ConnectionEntry m_conn_entry;
  ShareMonitorThread* m_share_monitor;
  AutoConnMonitorThread* m_autoconn_monitor;
};
