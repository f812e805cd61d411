/*
 * Holds the records of one linked NAS behind m_entry_mutex and drives the two monitor threads that
 * work for it. The constructor makes both monitors but starts neither, and the owner must have
 * stopped both before it deletes the object. The share monitor's signals are passed on as signals
 * of this object. The auto-connect monitor's outcome arrives through handleAutoConnResult, which
 * merges a changed route into the records, writes it to the database and then emits the result.
 */
#include "connection-obj.h"

#include "conn-finder-result.h"
#include "log.h"
#include "monotonic-clock.h"

namespace {

// Built on first use and never freed, so a thread that still logs while the program exits finds it
// intact.
const ustring& Component() {
  static const ustring* c = new ustring("proto_ui_debug");
  return *c;
}

const int kRelayWanInterval = 300;
const int kOtherInterval = 1800;

}  // namespace

ConnectionObj::ConnectionObj(const ConnectionEntry& entry)
    : QObject(nullptr),
      m_status(0),
      m_error(0),
      m_last_connected_time(0),
      m_conn_entry(entry),
      m_share_monitor(nullptr),
      m_autoconn_monitor(nullptr) {
  // The share monitor's signals cross threads queued.
  qRegisterMetaType<SessionInfo>("SessionInfo");
  qRegisterMetaType<QVector<SessionInfo>>("QVector<SessionInfo>");
  m_share_monitor = new ShareMonitorThread(this);
  m_autoconn_monitor = new AutoConnMonitorThread(this);
  connect(m_share_monitor, &ShareMonitorThread::sigPermChangeSessions_StartToConnectionObj, this,
          &ConnectionObj::sigPermChangeSessions_StartToJXManager);
  connect(m_share_monitor, &ShareMonitorThread::sigResumeSessionForMounted_StartToConnectionObj,
          this, &ConnectionObj::sigResumeSessionForMounted_StartToJXManager);
  m_last_connected_time = UiMonotonicMs();
}

// The owner has stopped both monitors.
ConnectionObj::~ConnectionObj() {
  delete m_share_monitor;
  delete m_autoconn_monitor;
}

// The return value is built before the lock is released, so a caller never gets half of one update
// and half of another.
ConnectionEntry ConnectionObj::connEntry() const {
  std::lock_guard<std::mutex> lock(m_entry_mutex);
  return m_conn_entry;
}

void ConnectionObj::setConnEntry(const ConnectionEntry& entry) {
  std::lock_guard<std::mutex> lock(m_entry_mutex);
  m_conn_entry = entry;
}

uint64_t ConnectionObj::connId() const {
  std::lock_guard<std::mutex> lock(m_entry_mutex);
  return m_conn_entry.connection_info.conn_id;
}

void ConnectionObj::startShareMonitor() {
  m_share_monitor->startMonitor();
  TLOG(DEBUG, Component(), "shareMonitor start\n");
}

void ConnectionObj::stopShareMonitor(MonitorStops* later) {
  if (later)
    later->stop(m_share_monitor);
  else if (m_share_monitor->isRunning())
    m_share_monitor->stopMonitor();
  TLOG(DEBUG, Component(), "shareMonitor stopped\n");
}

// Only announces the share listing as done; the monitor thread itself is not touched.
void ConnectionObj::cancelShareMonitor() {
  emit sigListShareDone_StartToJXManager();
  TLOG(DEBUG, Component(), "shareMonitor cancel\n");
}

int ConnectionObj::autoConnInterval(int c_mode) {
  const unsigned method = static_cast<unsigned>(c_mode);
  return isZephrel(method) && !isLANConnect(method) ? kRelayWanInterval : kOtherInterval;
}

void ConnectionObj::startAutoConnMonitor() {
  int c_mode;
  {
    std::lock_guard<std::mutex> lock(m_entry_mutex);
    c_mode = m_conn_entry.connection_info.c_mode;
  }
  // Set before the thread starts, so its first cycle already has it. A route stored later by
  // handleAutoConnResult does not recompute it here.
  m_autoconn_monitor->interval = autoConnInterval(c_mode);
  m_autoconn_monitor->startMonitor();
}

void ConnectionObj::stopAutoConnMonitor(MonitorStops* later) {
  if (later)
    later->stop(m_autoconn_monitor);
  else if (m_autoconn_monitor->isRunning())
    m_autoconn_monitor->stopMonitor();
  TLOG(DEBUG, Component(), "m_autoconn_monitor stopped\n");
}

void ConnectionObj::wakeupAutoConnMonitor() {
  m_autoconn_monitor->wakeupMonitor();
  TLOG(DEBUG, Component(), "m_autoconn_monitor wakeup\n");
}

void ConnectionObj::handleAutoConnResult(int result, const ConnectionInfo& info,
                                         const ProxyInfo& proxy, const TunnelInfo& tunnel) {
  TLOG(DEBUG, Component(), "handleAutoConnResult %d\n", result);
  uint64_t conn_id;
  ConnectionEntry stored;
  {
    std::lock_guard<std::mutex> lock(m_entry_mutex);
    // Read under the same lock as the change below, so the id reported belongs to the records that
    // were changed.
    conn_id = m_conn_entry.connection_info.conn_id;
    if (result == AC_CONNECTION_CHANGE) {
      // Only what the route search found: the cycle's copy is older than the records, and a
      // whole copy would undo what the registry changed while the search ran.
      ConnectionInfo& c = m_conn_entry.connection_info;
      c.server_ip = info.server_ip;
      c.server_port = info.server_port;
      c.c_mode = info.c_mode;
      c.zephrel_mode = info.zephrel_mode;
      c.protocol_version = info.protocol_version;
      c.jx_id = info.jx_id;
      m_conn_entry.proxy_info = proxy;
      m_conn_entry.tunnel_info = tunnel;
      stored = m_conn_entry;
    }
  }
  // Done after the lock is released: the write can take time, and m_entry_mutex is not recursive,
  // so a slot that the emit below runs directly can still call connEntry().
  if (result == AC_CONNECTION_CHANGE) {
    // The row is found by jx_id; a failed write is tried again at the next change.
    SystemDB::updateConnectionEntry(stored.connection_info, stored.proxy_info, stored.tunnel_info);
  }
  emit sigReportAutoConnResult_StartToJXManager(conn_id, result);
}
