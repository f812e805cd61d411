// For the tests over the real registry: every connection it makes gets monitors whose second
// lasts 1 ms, and the auto-connect test fails at once, so no test waits on a real pause or a
// real search. Undo puts both back.
#pragma once
#include <chrono>
#include <thread>

#include "jx-manager.h"
#include "monitor-thread.h"

namespace testsupport {

inline void UseQuickMonitors() {
  SetAutoConnTestForTest([](ConnectionInfo&, ProxyInfo&, TunnelInfo&) { return -1; });
  JXManager::SetNewConnectionHookForTest([](ConnectionObj* obj) {
    auto short_second = [](unsigned long) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    obj->shareMonitor()->setSleepForTest(short_second);
    obj->autoConnMonitor()->setSleepForTest(short_second);
  });
}

inline void UndoQuickMonitors() {
  JXManager::SetNewConnectionHookForTest(nullptr);
  SetAutoConnTestForTest(nullptr);
}

}  // namespace testsupport
