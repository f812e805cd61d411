// The candidate routes of one search stage are tested side by side, one POSIX thread each;
// AutoConnectManager keeps the winner by priority (lower wins): a success counts only once
// every worker before it in priority order has ended without one.
//
// Workers that are still busy once the winner is known are not cancelled: each worker has an
// abort flag that its connections watch and that ends its waits, and the manager raises the
// flags and joins the threads. Locks: the manager's mutex before any worker's, never the
// other way round.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conn-finder-result.h"
#include "connection-info.h"
#include "pobject.h"

class AutoConnectManager;

class AutoConnectWorker {
 public:
  AutoConnectWorker();
  virtual ~AutoConnectWorker();
  AutoConnectWorker(const AutoConnectWorker&) = delete;
  AutoConnectWorker& operator=(const AutoConnectWorker&) = delete;

  // The work of the thread. This one finds nothing.
  virtual void run();

  void setPriority(int p) { priority = p; }
  int getPriority() const { return priority; }
  void setResult(const ConnFinderResult& r);
  ConnFinderResult getResult();
  bool hasResult();
  bool isRunning();

  // Asks the work to end: the connections that watch the flag give up, waits end early.
  void Abort();
  bool isAborted() const;

 protected:
  // The flag for Channel::SetFlag and Tessary::SetAbortFlag; set once the worker is aborted.
  int* abortFlag() { return &abort_flag; }
  // Waits `ms` milliseconds, less when aborted; false when the worker is aborted.
  bool WaitMs(int ms);

 private:
  friend class AutoConnectManager;
  static void* ThreadEntry(void* self);
  void ThreadMain();

  pthread_t thread;
  bool thread_created;
  std::mutex mutex;
  std::condition_variable cond;
  bool started;  // the start handshake
  bool running;
  int priority;
  ConnFinderResult result;
  AutoConnectManager* manager;

  int abort_flag;
  std::mutex abort_mutex;
  std::condition_variable abort_cond;
};

class AutoConnectManager {
 public:
  // Creates a thread as pthread_create does (0 or an error number); tests fail it.
  using ThreadCreator = std::function<int(pthread_t*, void* (*)(void*), void*)>;

  AutoConnectManager();
  ~AutoConnectManager();
  AutoConnectManager(const AutoConnectManager&) = delete;
  AutoConnectManager& operator=(const AutoConnectManager&) = delete;

  // Takes ownership.
  void AddWorker(AutoConnectWorker* worker);
  // 0 with the winner's result, -1 when no worker succeeded or there was none. Every
  // worker's thread has ended and every worker is deleted when it returns.
  int Run(ConnFinderResult& result);

  void setThreadCreator(ThreadCreator c) { create_thread = std::move(c); }

 private:
  friend class AutoConnectWorker;
  void StartAll();
  bool IsComplete();
  void CollectResult(ConnFinderResult& result);
  void Notify();

  std::mutex mutex;
  std::condition_variable cond;
  std::vector<AutoConnectWorker*> workers;
  ThreadCreator create_thread;
};

// One test connection to ip:port with the UI protocol client, optionally through a proxy,
// the tunnel service, or both.
class TestConnectionWorker : public AutoConnectWorker {
 public:
  // Copies all it is given; null proxy or tunnel: none.
  TestConnectionWorker(const std::string& ip, int port, const std::string& expected_server_id,
                       const ProxyInfo* proxy, const TunnelInfo* tunnel, int method);
  ~TestConnectionWorker() override;
  void run() override;
  // Seconds of each read and write of the test connection; 0 (the default) keeps the UI
  // protocol client's own (10 s).
  void setTimeout(int seconds) { timeout = seconds; }

 private:
  std::string ip;
  int port;
  std::string expected_server_id;  // empty: any server
  int method;
  std::unique_ptr<ProxyInfo> proxy;
  std::unique_ptr<TunnelInfo> tunnel;
  int timeout = 0;
};

// Asks kintrel to punch a path to the NAS `server_id`, polls until it is punched, and tests
// the local end of the path. Every request carries kintrel's control token.
class HolePunchingWorker : public AutoConnectWorker {
 public:
  static constexpr int kPolls = 10;
  static constexpr int kPollIntervalMs = 1000;

  // The control port and token as kintrel's port file gives them; port -1 when it could not
  // be read (every request then fails locally).
  HolePunchingWorker(const std::string& server_id, int punchd_port, int method,
                     const std::string& punchd_token);
  ~HolePunchingWorker() override;
  void run() override;

  // The daemon's "ret", or -4 for a local failure (no connection, no reply, no "ret").
  int Connect();
  int GetStatus(int64_t& status, int& port);
  int Disconnect();
  // A test connection to 127.0.0.1:port; true (and the result stored) when it reached the
  // expected NAS.
  bool TestLocalEnd(int port);

  // The wait between two polls: true to go on, false when the worker was aborted. Tests
  // give their own.
  void setSleep(std::function<bool(int ms)> s) { sleep_ms = std::move(s); }
  // Seconds of each read and write of the local-end test; 0 (the default) keeps the UI
  // protocol client's own (10 s).
  void setTimeout(int seconds) { timeout = seconds; }

 private:
  // One request and its reply. `status` and `port` only for GetStatus.
  int Request(const char* action, int64_t* status, int* port);

  std::string server_id;
  int method;
  int punchd_port;
  std::string punchd_token;
  std::function<bool(int)> sleep_ms;
  int timeout = 0;
};
