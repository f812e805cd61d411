// Notices from the daemon to the tray program: one map per fresh local connection to the
// UI port, best effort (a notice that cannot be delivered is logged and dropped).
#pragma once
#include <cstdint>

#include "channel.h"
#include "event.h"
#include "pobject.h"

class UI_IPC {
 public:
  UI_IPC();
  ~UI_IPC();

  // The instance side: a connection taken over from an accepted socket.
  int Open(int fd);
  int Recv(PObject& msg);
  void Destroy();

  // Each returns 0 when the notice was handed to the connection, -1 when it was not.
  static int ReportFileSyncingEventToUI(const Event& e);
  static int ReportFileEventToUI(const Event& e);
  static int ReportFileROToUI(const Event& e);
  static int ReportFileNoPermToUI(const Event& e);
  static int ReportFileLockedEventToUI(const Event& e, int err);
  // An item the engine gave up on and holds back: an "error" notice that names it.
  static int ReportFileErrorToUI(const Event& e, int err, const char* reason);
  static int ReportSessionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error);
  static int ReportConnectionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error);

  static int LastBreath();

 private:
  UI_IPC(const UI_IPC&) = delete;
  UI_IPC& operator=(const UI_IPC&) = delete;

  static int SendMessageW(const PObject& msg);

  Channel m_channel;
};
