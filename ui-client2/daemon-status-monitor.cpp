#include "daemon-status-monitor.h"

#include "daemon-request.h"

DaemonStatusMonitor::DaemonStatusMonitor()
    : QThread(nullptr), state(RUN), sleep_ms([](int ms) { QThread::msleep(ms); }) {}

DaemonStatusMonitor::~DaemonStatusMonitor() {
  stop();
  wait();
}

void DaemonStatusMonitor::setState(int s) { state.store(s); }

void DaemonStatusMonitor::start(QThread::Priority priority) {
  // Here, not in run(): a stop() between start and the thread's first step would be
  // overwritten there, and the owner's wait for the thread would never end.
  setState(RUN);
  QThread::start(priority);
}

void DaemonStatusMonitor::stop() { setState(STOP); }

void DaemonStatusMonitor::pause() { setState(PAUSE); }

void DaemonStatusMonitor::resume() { setState(RUN); }

int DaemonStatusMonitor::getState() { return state.load(); }

void DaemonStatusMonitor::run() {
  for (;;) {
    const int now = getState();
    if (now == STOP) return;
    if (now == RUN) {
      PObject request;
      request[ustring("action")] = "get_status";
      PObject reply;
      if (sendDaemonRequest(request, reply) < 0) emit sigCheckDaemonAlive_StartToDaemonManager();
      emit sigProcessDeamonStatusChange_StartToDaemonManager(reply);
    }
    sleep_ms(kPollPauseMs);
  }
}
