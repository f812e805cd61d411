/*
 * Repeats a check on its own thread until told to stop: run() alternates doMonitor() with
 * sleepInterval(), and two subclasses supply the check. Other threads steer it through
 * startMonitor() and requestStop(), which change the flags under state_mutex_; the thread notices
 * at its next look at them. The share check compares the server's list with the sessions in
 * SystemDB and reports by signals, while the auto-connect check calls its owner directly. A
 * monitor must have ended before it is deleted.
 */
#include "monitor-thread.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

#include "connection-obj.h"
#include "connection-test.h"
#include "log.h"
#include "nas-request.h"
#include "proto-common.h"
#include "system-setting.h"

namespace {

// Allocated once and not deleted, like the statics below, so a thread that still logs or sleeps
// while the process exits does not touch a destroyed object.
const ustring& Component() {
  static const ustring* c = new ustring("proto_ui_debug");
  return *c;
}

const int kAuthFailure = -6;
const int kIncompatibleVersion = -10;
const int kCertificateRefused = -24;

std::mutex& TestMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

ConnectionTestFunction& TestOverride() {
  static ConnectionTestFunction* f = new ConnectionTestFunction;
  return *f;
}

std::function<void(unsigned long)>& SleepOverride() {
  static std::function<void(unsigned long)>* f = new std::function<void(unsigned long)>;
  return *f;
}

ConnectionTestFunction CurrentConnectionTest() {
  std::lock_guard<std::mutex> lock(TestMutex());
  if (TestOverride()) return TestOverride();
  return ProCommonTestConnectWithFallback;
}

const char* Utf8(const ustring& s) { return s.c_str_utf8(); }

}  // namespace

void SetAutoConnTestForTest(ConnectionTestFunction test) {
  std::lock_guard<std::mutex> lock(TestMutex());
  TestOverride() = std::move(test);
}

void SetMonitorSleepForTest(std::function<void(unsigned long)> sleep) {
  std::lock_guard<std::mutex> lock(TestMutex());
  SleepOverride() = std::move(sleep);
}

// --- MonitorThread -----------------------------------------------------------------------------

MonitorThread::MonitorThread(ConnectionObj* owner_obj)
    : QThread(nullptr),
      owner(owner_obj),
      interval(0),
      running(false),
      sleeping(false),
      result(AC_NONE),
      abort(0),
      name("Monitor"),
      ends_(0) {}

// Does not end the thread. The owner must have waited for it first, since Qt aborts the program
// when a QThread is destroyed while running.
MonitorThread::~MonitorThread() = default;

void MonitorThread::setSleepForTest(std::function<void(unsigned long)> sleep) {
  sleep_ = std::move(sleep);
}

void MonitorThread::sleepOneSecond() {
  if (sleep_) {
    sleep_(1000);
    return;
  }
  // Copied under the lock and called outside it, so one monitor's pause does not hold up the
  // others or SetMonitorSleepForTest().
  std::function<void(unsigned long)> shared;
  {
    std::lock_guard<std::mutex> lock(TestMutex());
    shared = SleepOverride();
  }
  if (shared) {
    shared(1000);
  } else {
    QThread::msleep(1000);
  }
}

void MonitorThread::startMonitor() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Makes earlier tickets out of date: a stop asked for at starts_ = 1 holds ticket 1, and once
  // this start makes it 2, waitStopped(1) gives up instead of waiting for a thread that runs on.
  ++starts_;
  abort = 0;
  sleeping = false;
  // Set here, not on the new thread: a stop that comes before the thread's first step must not
  // be undone by it (the stop would wait for ever).
  running = true;
  if (live_) return;  // still in its loop: it sees `running` and goes on
  // Needed because QThread::start() does nothing while the thread still runs, which would lose
  // this start. Waiting with state_mutex_ held cannot deadlock, as run() does not take it again
  // once live_ is false.
  if (isRunning()) wait();  // past its decision to end: only its last lines are left
  live_ = true;
  start(QThread::InheritPriority);
}

unsigned MonitorThread::requestStop() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  running = false;
  abort = 1;
  return starts_;
}

void MonitorThread::stopMonitor() { waitStopped(requestStop()); }

// Waits in slices of 20 ms, since a single unlimited wait() would not return if a start took the
// thread back. Call it from another thread than the monitor's own, which cannot wait for itself.
void MonitorThread::waitStopped(unsigned ticket) {
  for (;;) {
    if (wait(20)) break;
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (starts_ != ticket) return;  // started again: it is meant to run on
  }
  (void)ends_.load(std::memory_order_acquire);
}

// Asks for nothing itself: on a running monitor without an earlier requestStop(), the loop goes on
// and this does not return.
void MonitorThread::waitForEnd() {
  wait();
  (void)ends_.load(std::memory_order_acquire);
}

void MonitorThread::run() {
  onStart();
  for (;;) {
    while (running) {
      abort = 0;
      sleeping = false;
      doMonitor();
      sleeping = true;
      sleepInterval();
    }
    // `running` is read again under the lock because a start may come after the while test failed.
    // Either that start got the lock first and the loop goes on, or live_ turns false first and
    // the start launches a new run.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (running) continue;
    live_ = false;
    break;
  }
  onFinish();
  ends_.fetch_add(1, std::memory_order_release);
}

MonitorStops::~MonitorStops() {
  // The stops were all asked for before the first wait here, so the cycles wind down side by side
  // and the total wait is near the longest one, not their sum. The monitors must still exist at
  // this point.
  for (auto& w : waits_) w.first->waitStopped(w.second);
  for (auto& work : after_) work();
}

void MonitorStops::stop(MonitorThread* monitor) { waits_.emplace_back(monitor, monitor->requestStop()); }

// `running` was set by the start that began this thread.
void MonitorThread::onStart() { sleeping = false; }

void MonitorThread::onFinish() {}

// Reads `interval` again after each second, so a new value counts during the pause: if 60 is
// lowered to 5 during the 11th second, i = 11 is already past 5 and the pause ends. Zero or less
// means no pause.
void MonitorThread::sleepInterval() {
  int n = interval;
  if (n <= 0) return;
  const QByteArray label = name.toUtf8();
  int i = 0;
  while (running && sleeping) {
    TLOG(DEBUG, Component(), "%s %d sec (freq = %d)\n", label.constData(), i, n);
    ++i;
    sleepOneSecond();
    n = interval;
    if (i >= n) return;
  }
  TLOG(DEBUG, Component(), "%s wake up!! sleep %d sec\n", label.constData(), i);
}

// --- ShareMonitorThread ------------------------------------------------------------------------

ShareMonitorThread::ShareMonitorThread(ConnectionObj* owner_obj) : MonitorThread(owner_obj) {
  interval = 60;
  name = "ShareMonitor";
  result = 0;
}

void ShareMonitorThread::onStart() {
  TLOG(DEBUG, Component(), "ShareMonitorThread start\n");
  MonitorThread::onStart();
}

void ShareMonitorThread::onFinish() { TLOG(DEBUG, Component(), "ShareMonitorThread finish\n"); }

// Each way out emits sigListViewDone, failures included, so the receiver learns that the cycle is
// over; a new early return must do the same.
void ShareMonitorThread::doMonitor() {
  ConnectionEntry entry = owner->connEntry();
  std::list<ListViewItem> listed;
  if (ProJXGetListViewBySession(listed, entry.connection_info, entry.proxy_info,
                                entry.tunnel_info) != 0) {
    if (abort) TLOG(DEBUG, Component(), "abort share monitor\n");
    emit sigListViewDone_StartToConnectionObj();
    return;
  }
  // Sorted by view_id for the binary search below. The sort is stable, so if an id is listed twice
  // the entry listed first is the one found.
  std::vector<ListViewItem> shares(listed.begin(), listed.end());
  std::stable_sort(shares.begin(), shares.end(), [](const ListViewItem& a, const ListViewItem& b) {
    return a.view_id < b.view_id;
  });

  std::list<SessionInfo> sessions;
  const uint64_t conn_id = entry.connection_info.conn_id;
  if (SystemDB::getSessionListByConnectionID(sessions, conn_id) != 0) {
    TLOG(ERR, Component(), "get Session list for conn_id %llu failed \n",
            static_cast<unsigned long long>(conn_id));
    emit sigListViewDone_StartToConnectionObj();
    return;
  }

  TLOG(DEBUG, Component(), "run share monitor\n");
  QVector<SessionInfo> changed;
  for (SessionInfo& session : sessions) {
    auto it = std::lower_bound(
        shares.begin(), shares.end(), session.view_id,
        [](const ListViewItem& share, uint64_t id) { return share.view_id < id; });
    if (it == shares.end() || it->view_id != session.view_id || it->no_access) continue;
    // An encrypted share that is not mounted is passed over. A mounted one emits the resume signal
    // in each cycle, whether or not its permission changed, so the receiver must accept repeats.
    if (it->is_encryption) {
      if (!it->is_mounted) continue;
      emit sigResumeSessionForMounted_StartToConnectionObj(session.session_id);
    }
    if (it->read_only == session.is_read_only) continue;
    session.is_read_only = it->read_only;
    // A failed write is not retried; the change is still reported.
    SystemDB::updateSessionInfo(session);
    changed.append(session);
  }
  if (!changed.isEmpty()) emit sigPermChangeSessions_StartToConnectionObj(changed);
  emit sigListViewDone_StartToConnectionObj();
}

// --- AutoConnMonitorThread ---------------------------------------------------------------------

AutoConnMonitorThread::AutoConnMonitorThread(ConnectionObj* owner_obj) : MonitorThread(owner_obj) {
  interval = 300;
  name = "AutoConnMonitor";
}

void AutoConnMonitorThread::onStart() {
  TLOG(DEBUG, Component(), "AutoConnMonitorThread start\n");
  MonitorThread::onStart();
}

void AutoConnMonitorThread::onFinish() { TLOG(DEBUG, Component(), "AutoConnMonitorThread end\n"); }

// An `outcome` of 0 means undecided, and each later step runs only while it is 0; every path has
// set an AC_ value before the report. The connection test takes its arguments by reference and can
// rewrite them, so `stored` keeps the old route for comparison.
void AutoConnMonitorThread::doMonitor() {
  result = 0;
  const ConnectionEntry stored = owner->connEntry();
  ConnectionInfo info = stored.connection_info;
  ProxyInfo proxy = getProxySetting();
  TunnelInfo tunnel;
  int outcome = 0;

  const int tested = CurrentConnectionTest()(info, proxy, tunnel);
  if (tested != 0) {
    if (abort) TLOG(DEBUG, Component(), "abort autoconn monitor\n");
    outcome = running ? AC_CONNECT_FAIL : AC_ABORTED;
  } else {
    TLOG(DEBUG, Component(),
            "AutoConnMonitorThread: proxy_ip = %s, proxy_port = %d, user_name = %s, use_proxy = "
            "%d, domain = %s, host = %s\n",
            proxy.proxy_ip.c_str(), proxy.proxy_port, proxy.user_name.c_str(), proxy.use_proxy,
            proxy.domain.c_str(), proxy.host.c_str());
    if (!running) outcome = AC_ABORTED;
  }

  if (outcome == 0) {
    const ConnectionInfo& old_info = stored.connection_info;
    const ProxyInfo& old_proxy = stored.proxy_info;
    const TunnelInfo& old_tunnel = stored.tunnel_info;
    TLOG(DEBUG, Component(), "AutoConnMonitorThread  connection %s:%s:%d -> %s:%s:%d\n",
            Utf8(old_info.jx_id), Utf8(old_info.server_ip), old_info.server_port, Utf8(info.jx_id),
            Utf8(info.server_ip), info.server_port);
    TLOG(DEBUG, Component(), "AutoConnMonitorThread  proxy %s:%d -> %s:%d\n",
            old_proxy.proxy_ip.c_str(), old_proxy.proxy_port, proxy.proxy_ip.c_str(),
            proxy.proxy_port);
    TLOG(DEBUG, Component(), "AutoConnMonitorThread  tunnel %s:%d -> %s:%d\n",
            old_tunnel.tunnel_ip.c_str(), old_tunnel.tunnel_port, tunnel.tunnel_ip.c_str(),
            tunnel.tunnel_port);
    TLOG(DEBUG, Component(), "AutoConnMonitorThread  use ssl %d -> %d\n", old_info.use_ssl,
            info.use_ssl);

    // Takes precedence over version and route: when the id differs, neither is looked at.
    if (info.jx_id != old_info.jx_id) {
      TLOG(INFO, Component(), "AutoConnMonitorThread get AC_JX_ID_CHANGE %s -> %s\n",
              Utf8(old_info.jx_id), Utf8(info.jx_id));
      outcome = AC_JX_ID_CHANGE;
    } else {
      TLOG(DEBUG, Component(), "AutoConnMonitorThread get protocol version %d\n",
              info.protocol_version);
      const int check = ProtoCheck(info.protocol_version);
      if (check == PV_UNSUPPORT_OLD_SERVER || check == PV_UNSUPPORT_OLD_CLIENT) {
        TLOG(ERR, Component(),
                "AutoConnMonitorThread: Server protocol version not support or degradation\n");
        outcome = check == PV_UNSUPPORT_OLD_SERVER ? AC_UNSUPPORT_OLD_SERVER : AC_UNSUPPORT_OLD_CLIENT;
      }
    }

    if (outcome == 0) {
      const bool changed = old_proxy.proxy_ip != proxy.proxy_ip ||
                           old_proxy.proxy_port != proxy.proxy_port ||
                           old_info.c_mode != info.c_mode || old_info.server_ip != info.server_ip ||
                           old_info.server_port != info.server_port ||
                           old_info.use_ssl != info.use_ssl ||
                           old_tunnel.use_tunnel != tunnel.use_tunnel ||
                           old_tunnel.tunnel_ip != tunnel.tunnel_ip ||
                           old_tunnel.tunnel_port != tunnel.tunnel_port;
      if (changed) {
        TLOG(DEBUG, Component(),
                "AutoConnMonitorThread get AC_CONNECTION_CHANGE connection %s:%d -> %s:%d\n",
                Utf8(old_info.server_ip), old_info.server_port, Utf8(info.server_ip),
                info.server_port);
        TLOG(DEBUG, Component(),
                "AutoConnMonitorThread get AC_CONNECTION_CHANGE proxy %s:%d -> %s:%d\n",
                old_proxy.proxy_ip.c_str(), old_proxy.proxy_port, proxy.proxy_ip.c_str(),
                proxy.proxy_port);
        TLOG(DEBUG, Component(),
                "AutoConnMonitorThread get AC_CONNECTION_CHANGE tunnel %s:%d -> %s:%d\n",
                old_tunnel.tunnel_ip.c_str(), old_tunnel.tunnel_port, tunnel.tunnel_ip.c_str(),
                tunnel.tunnel_port);
        TLOG(DEBUG, Component(),
                "AutoConnMonitorThread  get AC_CONNECTION_CHANGE use ssl %d -> %d\n",
                old_info.use_ssl, info.use_ssl);
        outcome = AC_CONNECTION_CHANGE;
      } else {
        // Reached only when the route is unchanged. `running` is read again afterwards, so a stop
        // during the call wins over its result. Codes other than the three named here, unlisted
        // errors included, count as AC_NO_CHANGE.
        const int checked = ProJXVerifySvrAuthBySession(info, proxy, tunnel);
        if (abort) TLOG(DEBUG, Component(), "abort autoconn monitor\n");
        if (!running) {
          outcome = AC_ABORTED;
        } else if (checked == kAuthFailure) {
          outcome = AC_AUTH_FAIL;
        } else if (checked == kCertificateRefused) {
          outcome = AC_SSL_VERIFY_FAIL;
        } else if (checked == kIncompatibleVersion) {
          outcome = AC_UNSUPPORT_OLD_CLIENT;
        } else {
          outcome = AC_NO_CHANGE;
        }
      }
    }
  }

  // Stored before the call so the owner can already read it. The handler runs on this thread, also
  // for AC_ABORTED: the pause starts when it returns, a stop waits for it, and it must not itself
  // wait for this monitor to end.
  result = outcome;
  TLOG(DEBUG, Component(), "AutoConnRptResult %d \n", outcome);
  owner->handleAutoConnResult(outcome, info, proxy, tunnel);
}
