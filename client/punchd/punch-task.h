// One tunnel to one relay ID: a thread that runs a relay daemon for the tunnel's whole life,
// and the status the control thread reports of it.
#pragma once
#include <string>

#include "punchd.h"
#include "relay-daemon.h"
#include "thread/mutex.h"
#include "thread/thread.h"

class PunchTask : public DedarApplication::Thread {
 public:
  explicit PunchTask(const std::string& server_id);
  // A task whose thread runs must be stopped first (the base joins it).
  ~PunchTask() override;

  // The thread body: the relay's start-up and relay loop; returns when the tunnel ends.
  void Run() override;
  // Asks the relay to stop and waits for it: the relay's own result.
  int Stop();
  void GetInfo(PunchDaemon::StatusCode& status, int& port);
  const std::string& GetServerId() const { return server_id; }

  // The relay's result, once its start-up has succeeded or failed (not after a stop).
  static void punch_callback(LibPunch::RELAYDAEMON_INFO info, void* task);

 private:
  DedarApplication::ThreadMutex lock;  // guards status and port
  const std::string server_id;
  PunchDaemon::StatusCode status;
  int port;  // -1 until punched; kept after the tunnel ends
  LibPunch::UdtRelayDaemon urd;
};
