/*
 * Runs one tunnel and keeps its state readable from other threads. The status goes from waiting to
 * punching when the thread starts; the relay's callback then records the outcome, and Run finishes
 * it once the relay returns. After construction, status and port are touched only under the lock,
 * which is never held across a call into the relay.
 */
#include "punch-task.h"

#include "log.h"
#include "relay-frame.h"
#include "services.h"

namespace {
const char kLog[] = "punchd";
}  // namespace

PunchTask::PunchTask(const std::string& id)
    : server_id(id), status(PunchDaemon::SC_WaitToPunch), port(-1) {}

PunchTask::~PunchTask() {}

void PunchTask::Run() {
  TLOG(INFO, kLog, "Punch to id [%s]\n", server_id.c_str());
  {
    DedarApplication::LockGuard guard(lock);
    status = PunchDaemon::SC_Punching;
  }
  // Without the outside services' settings no relay can be reached: say which one is
  // missing rather than wait for the relay's own time-outs.
  const char* missing = nullptr;
  if (!LibPunch::HasRelayLookupHost())
    missing = kLookupHostKey;
  else if (!LibPunch::HasRelayCheckConstant())
    missing = kRelayCheckConstantKey;
  if (missing) {
    TLOG(ERR, kLog, "Punch to id [%s] failed: no %s in the settings file '%s'\n",
         server_id.c_str(), missing, ServicesFilePath().c_str());
    // The relay was not started, so no callback will report this failure.
    DedarApplication::LockGuard guard(lock);
    status = PunchDaemon::SC_PunchFailed;
    return;
  }
  urd.Start(server_id, LibPunch::ID_TESSARY, punch_callback, this);
  DedarApplication::LockGuard guard(lock);
  // Only a tunnel that was up becomes disconnected: a failed punch stays failed, and a stop before
  // any callback leaves SC_Punching.
  if (status == PunchDaemon::SC_Punched) status = PunchDaemon::SC_Disconnected;
}

int PunchTask::Stop() { return urd.Stop(); }

// Copies both under one lock, so a new status never comes with the old port.
void PunchTask::GetInfo(PunchDaemon::StatusCode& s, int& p) {
  DedarApplication::LockGuard guard(lock);
  s = status;
  p = port;
}

void PunchTask::punch_callback(LibPunch::RELAYDAEMON_INFO info, void* user) {
  PunchTask* task = static_cast<PunchTask*>(user);
  {
    DedarApplication::LockGuard guard(task->lock);
    if (info.errCode != LibPunch::ERR_SUCCESS) {
      task->status = PunchDaemon::SC_PunchFailed;
    } else {
      task->status = PunchDaemon::SC_Punched;
      task->port = info.tcpListenPort;
    }
  }
  TLOG(INFO, kLog, "Punch to id [%s] with result [code: %d] [port: %d]\n",
       task->server_id.c_str(), static_cast<int>(info.errCode), info.tcpListenPort);
}
