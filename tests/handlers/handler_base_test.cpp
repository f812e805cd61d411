/*
 * Exercises the EventHandler base together with the WorkerController it forwards to, on a fake
 * worker whose parts the tests can inspect. A handler must be given a context and a controller
 * before use; its setters then land in the worker's status or in the controller's error state. The
 * controller owns the error callback, so the tests count destructor runs to see when one is
 * deleted. The last test changes the status from one thread while another copies it under the same
 * lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "event-context.h"
#include "event-handler.h"
#include "handler_test_support.h"

namespace {

using handlertest::CountedCallback;
using handlertest::FakeWorker;

// A handler that reports what it saw, through the base only.
class ProbeHandler : public EventHandler {
 public:
  // Returning the type of the current event lets a test see which event the handler found in its
  // context.
  int Handle() override { return static_cast<int>(GetContext().GetEvent().m_type); }
};

// Marking subtracts 65536, so -264 becomes -65800 and -2563 becomes -68099. Codes from -65536
// downward count as system codes, and those from -68096 downward are also preserved; the unmarked
// rows sit on both sides of each limit.
TEST(SystemFilterMarking, CodesAndTheirTests) {
  struct Case {
    int code;
    bool mark;  // run SetSystemFilterType first
    int marked;
    bool system;
    bool preserved;
  } cases[] = {
      {-264, true, -65800, true, false},   // a black_dir_prefix hit of the system list
      {-2563, true, -68099, true, true},   // the invalid-node code, the one the system keeps
      {-65535, false, -65535, false, false},
      {-65536, false, -65536, true, false},
      {-68095, false, -68095, true, false},
      {-68096, false, -68096, true, true},
      {-262, false, -262, false, false},   // the session's white list: never a system code
      {0, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // SetSystemFilterType() changes its argument in place, so the constant row is copied first.
    int code = c.code;
    if (c.mark) EventHandler::SetSystemFilterType(code);
    EXPECT_EQ(c.marked, code);
    EXPECT_EQ(c.system, EventHandler::IsSystemFilterType(code));
    EXPECT_EQ(c.preserved, EventHandler::IsPreserveSystemFilterEvent(code));
  }
}

class HandlerBase : public ::testing::Test {
 protected:
  // Both are set by reference to members of this fixture. The handler is declared last and
  // therefore destroyed first, before the context and controller it points at.
  void SetUp() override {
    handler.SetContext(context);
    handler.SetWorkerController(worker.controller);
  }
  FakeWorker worker;
  EventContext context;
  ProbeHandler handler;
};

TEST_F(HandlerBase, SetCallbackKeepsTheActionAndReplacesTheCallback) {
  int deaths_a = 0, deaths_b = 0;
  CountedCallback* a = new CountedCallback(&deaths_a);
  handler.SetErrorAction(ACTION_DONE, a);
  EXPECT_EQ(ACTION_DONE, handler.GetErrorAction());
  EXPECT_EQ(a, worker.controller.GetErrorCallback());

  CountedCallback* b = new CountedCallback(&deaths_b);
  handler.SetCallback(b);
  EXPECT_EQ(ACTION_DONE, handler.GetErrorAction());
  // Replacing the callback deletes the old one at once, so "a" must not be used from here on.
  EXPECT_EQ(1, deaths_a);
  EXPECT_EQ(0, deaths_b);
  EXPECT_EQ(b, worker.controller.GetErrorCallback());

  // Handing over the callback the controller holds already keeps it alive.
  handler.SetErrorAction(ACTION_RETRY, b);
  // The same pointer is set again: deleting the held callback before comparing would leave the
  // controller with a dead one.
  EXPECT_EQ(0, deaths_b);
  EXPECT_EQ(ACTION_RETRY, handler.GetErrorAction());
  handler.SetCallback(b);
  EXPECT_EQ(0, deaths_b);

  // A null callback drops the one held.
  handler.SetCallback(nullptr);
  EXPECT_EQ(1, deaths_b);
  EXPECT_EQ(nullptr, worker.controller.GetErrorCallback());
  EXPECT_EQ(ACTION_RETRY, handler.GetErrorAction());
}

TEST_F(HandlerBase, ASecondErrorActionDestroysTheFirstCallbackAndResetTheSecond) {
  int deaths_a = 0, deaths_b = 0;
  handler.SetErrorAction(ACTION_DONE, new CountedCallback(&deaths_a));
  handler.SetErrorAction(ACTION_RETURN_EVENT, new CountedCallback(&deaths_b));
  EXPECT_EQ(1, deaths_a);
  EXPECT_EQ(0, deaths_b);
  handler.SetUINotification(UI_NOTIFY_CLIENT_MODIFY);

  // Reset() clears everything the handler set for the event: callback, action and notification.
  worker.controller.Reset();
  EXPECT_EQ(1, deaths_b);
  EXPECT_EQ(ACTION_DEFAULT, handler.GetErrorAction());
  EXPECT_EQ(UI_NOTIFY_NONE, handler.GetUINotification());
  EXPECT_EQ(nullptr, worker.controller.GetErrorCallback());
}

TEST_F(HandlerBase, ResetErrorCallbackKeepsTheAction) {
  int deaths = 0;
  handler.SetErrorAction(ACTION_RETRY, new CountedCallback(&deaths));
  // In contrast to Reset(), only the callback goes and the action stays.
  worker.controller.ResetErrorCallback();
  EXPECT_EQ(1, deaths);
  EXPECT_EQ(ACTION_RETRY, handler.GetErrorAction());
}

TEST(WorkerControllerLife, TheDestructorDeletesAPendingCallback) {
  int deaths = 0;
  {
    // The inner scope ends the worker before the count is read, while the counter outlives the
    // callback that writes to it.
    FakeWorker worker;
    worker.controller.SetErrorAction(ACTION_DONE, new CountedCallback(&deaths));
  }
  EXPECT_EQ(1, deaths);
}

TEST_F(HandlerBase, ForwardsReachTheWorkersStatusFlagAndState) {
  EXPECT_EQ(worker.task.GetId(), handler.GetWorkerId());
  // The addresses are compared, so the handler must hand out the worker's own flag and not a copy
  // of its value.
  EXPECT_EQ(&worker.abort_flag, handler.GetAbortFlag());

  EXPECT_FALSE(handler.IsAbortable());
  handler.SetAbortable(true);
  EXPECT_TRUE(worker.status.IsAbortable());
  EXPECT_TRUE(handler.IsAbortable());

  EXPECT_EQ(W_TYPE_NONE, handler.GetWorkingType());
  handler.SetWorkingType(W_TYPE_DOWNLOAD);
  EXPECT_EQ(W_TYPE_DOWNLOAD, worker.status.GetWorkingType());
  EXPECT_EQ(W_TYPE_DOWNLOAD, handler.GetWorkingType());

  worker.task.SetState(Task::RUN);
  EXPECT_FALSE(handler.IsPaused());
  worker.task.SetState(Task::PAUSE);
  EXPECT_TRUE(handler.IsPaused());
  worker.task.SetState(Task::STOP);
  // Only PAUSE counts as paused; a stopped task does not.
  EXPECT_FALSE(handler.IsPaused());

  // The handler sees the context it was last pointed at.
  Event e;
  e.m_type = Event::EV_REMOVE;
  // The event is set after the handler was given the context, and the handler still sees it
  // because it refers to the context itself.
  context.SetEvent(e);
  EXPECT_EQ(static_cast<int>(Event::EV_REMOVE), handler.Handle());
  EXPECT_TRUE(handler.FilterEvent());
  EventContext other;
  handler.SetContext(other);
  EXPECT_EQ(&other, &handler.GetContext());
  EXPECT_EQ(&worker.controller, &handler.GetWorkerController());
}

// The control thread reads the status while the handler changes it; the controller holds
// the worker's lock for each access (run under a thread checker to see a missing lock).
TEST_F(HandlerBase, StatusChangesUnderTheWorkersLock) {
  std::atomic<bool> done{false};
  std::thread control([&] {
    while (!done.load()) {
      worker.obj_lock.Lock();
      // The copy is taken under the lock and examined after it is released, so the handler is held
      // up only briefly.
      WorkerStatus copy = worker.status;
      worker.obj_lock.Unlock();
      EXPECT_TRUE(copy.GetWorkingType() == W_TYPE_NONE || copy.GetWorkingType() == W_TYPE_UPLOAD);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // Even rounds set NONE and odd ones UPLOAD, the only two values the control thread may ever
    // see.
    handler.SetWorkingType(i % 2 ? W_TYPE_UPLOAD : W_TYPE_NONE);
    handler.SetAbortable(i % 2 == 0);
  }
  // The control thread loops until this is set, so it has to come before the join.
  done.store(true);
  control.join();
}

}  // namespace
