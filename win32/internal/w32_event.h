// Event objects, shared by the socket, file, change-notification and wait calls. Only win32/
// and the layer's own tests include this header.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "w32_handle_table.h"

namespace w32 {

// One thread waiting on several events at once; an event that is set wakes it.
struct EventWaiter {
  std::mutex lock;
  std::condition_variable cv;
  bool woken = false;
};

struct EventObject : HandleObject {
  std::mutex lock;
  std::condition_variable cv;
  bool manual = true;
  bool signalled = false;
  std::vector<EventWaiter*> waiters;  // guarded by `lock`; taken before a waiter's own lock
};

inline std::shared_ptr<EventObject> LookupEvent(HANDLE h) { return LookupHandleAs<EventObject>(h); }

}  // namespace w32
