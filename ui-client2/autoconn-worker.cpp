/*
 * Tests routes on one thread per worker and hands back a single result. Run sorts the workers,
 * starts them and sleeps on the manager's condition; each ending thread clears its running flag
 * and calls Notify, upon which IsComplete scans the workers again in priority order. Once the
 * outcome is settled, Run aborts the workers still busy, joins the threads and lets CollectResult
 * copy the winner and delete the workers. A worker reports success only by calling setResult;
 * returning from run without it counts as failure. Its mutex guards the result and the running
 * state, while the abort flag is atomic and has a mutex of its own.
 */
#include "autoconn-worker.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "autoconn-log.h"
#include "ipc.h"
#include "proto-ui.h"

namespace {

unsigned long ThreadNumber(pthread_t t) { return static_cast<unsigned long>(t); }

// A sender to kintrel whose connect and waits end when the worker is aborted.
class PunchdSender : public IPCSender {
 public:
  // Has to be called before connect, so that the flag covers the connecting phase too.
  void SetAbortFlag(int* flag) { c.SetFlag(flag); }
};

}  // namespace

// ---- AutoConnectWorker ---------------------------------------------------------------

AutoConnectWorker::AutoConnectWorker()
    : thread(),
      thread_created(false),
      started(false),
      running(false),
      priority(0),
      manager(nullptr),
      abort_flag(0) {}

AutoConnectWorker::~AutoConnectWorker() {}

void AutoConnectWorker::run() {
  unsigned seconds = 1 + static_cast<unsigned>(ThreadNumber(pthread_self()) % 5);
  TLOG(DEBUG, autoconn::LogComponent(), "thread sleep %u seconds\n", seconds);
}

// Called on the worker's own thread while the manager may be looking at the result from another,
// hence the lock.
void AutoConnectWorker::setResult(const ConnFinderResult& r) {
  std::lock_guard<std::mutex> g(mutex);
  result = r;
}

ConnFinderResult AutoConnectWorker::getResult() {
  std::lock_guard<std::mutex> g(mutex);
  return result;
}

bool AutoConnectWorker::hasResult() {
  std::lock_guard<std::mutex> g(mutex);
  return result.found();
}

bool AutoConnectWorker::isRunning() {
  std::lock_guard<std::mutex> g(mutex);
  return running;
}

void AutoConnectWorker::Abort() {
  {
    // The flag changes under the mutex so that WaitMs cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> g(abort_mutex);
    __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
  }
  abort_cond.notify_all();
}

// Reads atomically and without the mutex, so WaitMs can call it while holding abort_mutex.
bool AutoConnectWorker::isAborted() const { return __atomic_load_n(&abort_flag, __ATOMIC_ACQUIRE) != 0; }

bool AutoConnectWorker::WaitMs(int ms) {
  std::unique_lock<std::mutex> l(abort_mutex);
  // The predicate handles early wake-ups, and ends the wait at once when the abort came before the
  // call.
  abort_cond.wait_for(l, std::chrono::milliseconds(ms), [this] { return isAborted(); });
  return !isAborted();
}

void* AutoConnectWorker::ThreadEntry(void* self) {
  static_cast<AutoConnectWorker*>(self)->ThreadMain();
  return nullptr;
}

void AutoConnectWorker::ThreadMain() {
  {
    // StartAll holds this mutex while it creates the thread, so the thread stops here until
    // StartAll waits on the condition.
    std::lock_guard<std::mutex> g(mutex);
    running = true;
    started = true;
  }
  cond.notify_all();
  run();
  {
    // Cleared before Notify, so that the scan it wakes sees this worker as ended. The lock is
    // released first because Notify takes the manager's mutex, which must not be taken while a
    // worker's is held.
    std::lock_guard<std::mutex> g(mutex);
    running = false;
  }
  if (manager != nullptr) {
    TLOG(DEBUG, autoconn::LogComponent(), "thread notifying manager\n");
    manager->Notify();
  }
  // The worker still exists here, as the manager deletes it only after joining this thread.
  TLOG(DEBUG, autoconn::LogComponent(), "thread %p (%lu) exit\n", static_cast<void*>(this), ThreadNumber(pthread_self()));
}

// ---- AutoConnectManager --------------------------------------------------------------

AutoConnectManager::AutoConnectManager()
    : create_thread([](pthread_t* t, void* (*entry)(void*), void* arg) {
        // Default attributes make the thread joinable, which the pthread_join in Run relies on.
        return pthread_create(t, nullptr, entry, arg);
      }) {}

// Deletes only workers that were never run, since Run leaves the list empty.
AutoConnectManager::~AutoConnectManager() {
  for (AutoConnectWorker* w : workers) delete w;
}

void AutoConnectManager::AddWorker(AutoConnectWorker* worker) {
  worker->manager = this;
  workers.push_back(worker);
}

void AutoConnectManager::Notify() {
  // Run holds this mutex from before StartAll until it waits. A worker that ends early therefore
  // blocks here, and its signal cannot fall between Run's check and its wait.
  std::lock_guard<std::mutex> g(mutex);
  TLOG(DEBUG, autoconn::LogComponent(), "signal\n");
  cond.notify_all();
}

// Called with the manager's mutex held. Returns once each thread that could be created has
// reported its start.
void AutoConnectManager::StartAll() {
  for (AutoConnectWorker* w : workers) {
    std::unique_lock<std::mutex> l(w->mutex);
    if (create_thread(&w->thread, &AutoConnectWorker::ThreadEntry, w) != 0) {
      TLOG(ERR, autoconn::LogComponent(), "failed to create the thread of worker %p\n", static_cast<void*>(w));
      continue;  // never runs; counts as ended without result
    }
    w->thread_created = true;
    TLOG(DEBUG, autoconn::LogComponent(), "waiting thread creation\n");
    // Waits for started, not running: a quick worker may have ended and cleared running before
    // this thread wakes, but started stays set.
    w->cond.wait(l, [w] { return w->started; });
  }
  TLOG(DEBUG, autoconn::LogComponent(), "all threads are running\n");
}

// The first worker that is still running or has a result decides. With priorities 1 (running) and
// 2 (found) the answer is false; when 1 ends without a result, the scan passes on to 2 and the
// answer is true. If none found a route, it is true as well.
bool AutoConnectManager::IsComplete() {
  for (AutoConnectWorker* w : workers) {
    std::lock_guard<std::mutex> g(w->mutex);
    if (w->running) {
      TLOG(DEBUG, autoconn::LogComponent(), "higher priority thread is still running, not yet complete\n");
      return false;
    }
    // Reads the field directly because hasResult would lock the mutex already held here, and
    // std::mutex is not recursive.
    if (w->result.found()) {
      TLOG(DEBUG, autoconn::LogComponent(), "higher priority thread is successfully stopped, test complete\n");
      return true;
    }
    TLOG(DEBUG, autoconn::LogComponent(), "higher priority thread is stopped, ignore this case\n");
  }
  TLOG(DEBUG, autoconn::LogComponent(), "all threads are stopped, test complete\n");
  return true;
}

// Takes the first result in priority order, so the list must still be sorted, and the threads must
// have been joined before their workers are deleted. Without a winner, the caller's result stays
// as it was.
void AutoConnectManager::CollectResult(ConnFinderResult& result) {
  bool taken = false;
  for (AutoConnectWorker* w : workers) {
    if (!taken && w->hasResult()) {
      result = w->getResult();
      taken = true;
    }
    delete w;
  }
  // Keeps the destructor from deleting the same workers again.
  workers.clear();
}

int AutoConnectManager::Run(ConnFinderResult& result) {
  if (workers.empty()) return -1;
  // A stable sort lets workers of equal priority keep the order in which they were added, so the
  // one added first wins between them.
  std::stable_sort(workers.begin(), workers.end(), [](AutoConnectWorker* a, AutoConnectWorker* b) {
    return a->priority < b->priority;
  });
  {
    std::unique_lock<std::mutex> l(mutex);
    StartAll();
    while (!IsComplete()) cond.wait(l);
  }
  // Raises the flags in a loop of its own, before the first join, so the busy workers wind down
  // together rather than one after another.
  for (AutoConnectWorker* w : workers) {
    TLOG(DEBUG, autoconn::LogComponent(), "thread %p\n", static_cast<void*>(w));
    if (w->thread_created && w->isRunning()) {
      TLOG(DEBUG, autoconn::LogComponent(), "abort thread %p (%lu)\n", static_cast<void*>(w), ThreadNumber(w->thread));
      w->Abort();
    }
  }
  for (AutoConnectWorker* w : workers) {
    // Without a created thread, the id is not valid for joining.
    if (!w->thread_created) continue;
    TLOG(DEBUG, autoconn::LogComponent(), "join thread %p (%lu)\n", static_cast<void*>(w), ThreadNumber(w->thread));
    pthread_join(w->thread, nullptr);
  }
  CollectResult(result);
  return result.found() ? 0 : -1;
}

// ---- TestConnectionWorker ------------------------------------------------------------

TestConnectionWorker::TestConnectionWorker(const std::string& ip_, int port_,
                                           const std::string& expected, const ProxyInfo* proxy_,
                                           const TunnelInfo* tunnel_, int method_)
    : ip(ip_),
      port(port_),
      expected_server_id(expected),
      method(method_),
      proxy(proxy_ != nullptr ? new ProxyInfo(*proxy_) : nullptr),
      tunnel(tunnel_ != nullptr ? new TunnelInfo(*tunnel_) : nullptr) {}

TestConnectionWorker::~TestConnectionWorker() {}

// Each early return leaves the result unset, which the manager reads as a failed route.
void TestConnectionWorker::run() {
  TLOG(DEBUG, autoconn::LogComponent(), "test connection to %s port:%u\n", ip.c_str(), static_cast<unsigned>(port));
  Tessary client;
  client.SetServer(ip, port);
  client.SetAbortFlag(abortFlag());
  if (timeout > 0) client.SetTimeout(timeout);
  if (proxy) {
    TLOG(DEBUG, autoconn::LogComponent(), "through proxy: %s@%s port:%u\n", proxy->user_name.c_str(), proxy->proxy_ip.c_str(),
          static_cast<unsigned>(proxy->proxy_port));
    client.SetProxy(*proxy);
  }
  if (tunnel) {
    TLOG(DEBUG, autoconn::LogComponent(), "through tunnel at %s port:%u\n", tunnel->tunnel_ip.c_str(),
          static_cast<unsigned>(tunnel->tunnel_port));
    client.SetTunnel(*tunnel);
  }
  int version = 0;
  std::string database_id, returned_id;
  if (client.TestConnection(version, database_id, returned_id) != 0) {
    TLOG(ERR, autoconn::LogComponent(), "TestConnect: error code %d, error message: '%s'\n", client.GetErrorCode(),
          client.GetErrorText().c_str());
    return;
  }
  // An address can answer and yet belong to another server, so a successful connection alone is
  // not enough when an id is expected.
  if (!expected_server_id.empty() && expected_server_id != returned_id) {
    TLOG(ERR, autoconn::LogComponent(), "TestConnect: connect to a different server: '%s' != '%s'\n", expected_server_id.c_str(),
          returned_id.c_str());
    return;
  }
  ConnFinderResult r;
  r.ip = ip;
  r.port = port;
  r.method = method;
  r.proto_version = version;
  r.database_id = database_id;
  r.server_id = returned_id;
  TLOG(DEBUG, autoconn::LogComponent(), "test connection to %s via port %u is successful\n", ip.c_str(), static_cast<unsigned>(port));
  // Stored in one step after the checks, so other threads never see a half-filled result.
  setResult(r);
}

// ---- HolePunchingWorker --------------------------------------------------------------

HolePunchingWorker::HolePunchingWorker(const std::string& id, int port, int method_,
                                       const std::string& token)
    : server_id(id), method(method_), punchd_port(port), punchd_token(token) {
  // The default wait ends early on Abort, so a worker sleeping between polls does not hold up the
  // join in Run.
  sleep_ms = [this](int ms) { return WaitMs(ms); };
}

HolePunchingWorker::~HolePunchingWorker() {}

// Opens a new connection for each request. Failures on this side give -4; otherwise the daemon's
// own "ret" is passed on, whatever its value.
int HolePunchingWorker::Request(const char* action, int64_t* status, int* port) {
  const bool is_connect = std::strcmp(action, "Connect") == 0;
  PunchdSender sender;
  sender.SetAbortFlag(abortFlag());
  sender.setToken(punchd_token);
  if (punchd_port < 0 || sender.connect(punchd_port) != 0) {
    if (is_connect) {
      TLOG(ERR, autoconn::LogComponent(), "Failed to connect to punchd via port '%d'\n", punchd_port);
    } else {
      TLOG(ERR, autoconn::LogComponent(), "Failed to connect to punchd via port %d\n", punchd_port);
    }
    return -4;
  }
  PObject request;
  request["action"] = action;
  request["server_id"] = ustring(server_id);
  const std::string text = request.toString().c_str_utf8();
  TLOG(DEBUG, autoconn::LogComponent(), "Sending '%s'\n", text.c_str());
  if (sender.send(request) != 0) {
    TLOG(ERR, autoconn::LogComponent(), "Failed to send message to punchd '%s' via port %d\n", text.c_str(), punchd_port);
    return -4;
  }
  PObject reply;
  if (sender.recv(reply) != 0) {
    TLOG(ERR, autoconn::LogComponent(), "Failed to receive message from punchd '%s'\n", text.c_str());
    return -4;
  }
  TLOG(DEBUG, autoconn::LogComponent(), "Received '%s'\n", reply.toString().c_str_utf8());
  if (!reply.isMap() || !reply.hasMember("ret")) {
    TLOG(ERR, autoconn::LogComponent(), "Failed to parse received message: missing field 'ret'\n");
    return -4;
  }
  // A field missing from the reply leaves the caller's variable untouched, so callers must set
  // both beforehand.
  if (status != nullptr && reply.hasMember("status_code")) *status = reply["status_code"].asInt64();
  if (port != nullptr && reply.hasMember("port")) *port = reply["port"].asInt32();
  return static_cast<int>(reply["ret"].asInt64());
}

int HolePunchingWorker::Connect() { return Request("Connect", nullptr, nullptr); }

int HolePunchingWorker::GetStatus(int64_t& status, int& port) { return Request("GetStatus", &status, &port); }

int HolePunchingWorker::Disconnect() { return Request("Disconnect", nullptr, nullptr); }

bool HolePunchingWorker::TestLocalEnd(int port) {
  const char* local = "127.0.0.1";
  TLOG(DEBUG, autoconn::LogComponent(), "test connection to %s:%u\n", local, static_cast<unsigned>(port));
  Tessary client;
  client.SetServer(local, port);
  client.SetAbortFlag(abortFlag());
  if (timeout > 0) client.SetTimeout(timeout);
  int version = 0;
  std::string database_id, returned_id;
  if (client.TestConnection(version, database_id, returned_id) != 0) {
    TLOG(ERR, autoconn::LogComponent(), "TestConnection: error code %d, error message: '%s'\n", client.GetErrorCode(),
          client.GetErrorText().c_str());
    return false;
  }
  // Some other server may be answering on the local port, so its id is compared before the result
  // is stored.
  if (!server_id.empty() && server_id != returned_id) {
    TLOG(ERR, autoconn::LogComponent(), "HolePunch TestConnect: connect to a different server: '%s' != '%s'\n", server_id.c_str(),
          returned_id.c_str());
    return false;
  }
  ConnFinderResult r;
  r.ip = local;
  r.port = port;
  r.method = kHolePunchMethod;
  r.proto_version = version;
  r.database_id = database_id;
  r.server_id = returned_id;
  TLOG(DEBUG, autoconn::LogComponent(), "test connection to %s:%u is successful\n", local, static_cast<unsigned>(port));
  setResult(r);
  return true;
}

void HolePunchingWorker::run() {
  int64_t status = 0;
  int port = -1;
  int ret = Connect();
  // The daemon already has a connection for this server. It is used if its local end answers
  // correctly; otherwise it is dropped and requested anew.
  if (ret == -2) {
    TLOG(DEBUG, autoconn::LogComponent(), "Connection exists in punch daemon, checking if it is good to use...\n");
    if (GetStatus(status, port) == 0 && status == 3 && TestLocalEnd(port)) return;
    // The test above may have failed only because of the abort, which says nothing about the old
    // connection, so that is left in place.
    if (isAborted()) return;
    TLOG(INFO, autoconn::LogComponent(), "Old hole punch connection seems to be broken, reconnect a new one...\n");
    ret = Disconnect();
    // Reconnects only after a successful Disconnect; otherwise the error stays in ret and ends the
    // run below.
    if (ret == 0) ret = Connect();
  }
  if (ret != 0) return;
  // The status of the last reply that carried one; nothing is punched until one says so.
  status = 0;
  // Both are reset because the check of the old connection may have left, say, status 3 and its
  // port here. A reply without those fields would then send TestLocalEnd to the old port.
  port = -1;
  // Ten polls, each followed by a wait of 1000 ms, give about 10 s plus the time of the requests
  // and tests before giving up.
  for (int i = 0; i < kPolls; ++i) {
    if (isAborted()) return;
    // A failed request or local test does not end the loop; the next poll tries again.
    if (GetStatus(status, port) == 0 && status == 3 && TestLocalEnd(port)) return;
    if (!sleep_ms(kPollIntervalMs)) return;
    TLOG(DEBUG, autoconn::LogComponent(), "Wait punched for '%d' secs with status [%d]\n", i, static_cast<int>(status));
  }
  TLOG(ERR, autoconn::LogComponent(), "Failed to punch hole (timed out)\n");
}
