// A worker's parts as the handler tests need them: a task for the id and state, the lock,
// status and abort flag a controller is bound to, and a callback that tells when it dies.
#pragma once
#include "task.h"
#include "worker-controller.h"

namespace handlertest {

struct FakeWorker {
  Task task{nullptr, nullptr};
  SyncLock obj_lock;
  WorkerStatus status;
  int abort_flag = 0;
  WorkerController controller{&task, &obj_lock, &status, &abort_flag};
};

// Counts its deaths in a counter the test owns.
class CountedCallback : public ErrorCallback {
 public:
  explicit CountedCallback(int* deaths) : deaths_(deaths) {}
  ~CountedCallback() override { ++*deaths_; }
  void Exec(EventContext&) override {}

 private:
  int* deaths_;
};

}  // namespace handlertest
