// The base of every handler and of the global event filters. A handler keeps no state of
// its own: the dispatcher points it at the worker's context and controller before every
// FilterEvent and Handle, and everything it reports goes through the controller.
#pragma once

#include "error-callback.h"
#include "event-context.h"
#include "worker-controller.h"

class EventHandler {
 public:
  EventHandler() = default;
  virtual ~EventHandler();

  // 0, or a negative code of the daemon's error table.
  virtual int Handle() = 0;
  // True when this handler takes the event (for a filter: drops it).
  virtual bool FilterEvent();

  EventContext& GetContext() { return *context; }
  void SetContext(EventContext& c) { context = &c; }
  WorkerController& GetWorkerController() { return *controller; }
  void SetWorkerController(WorkerController& c) { controller = &c; }

  int GetWorkerId() const { return controller->GetId(); }
  const int* GetAbortFlag() const { return controller->GetAbortFlag(); }
  bool IsAbortable() const { return controller->IsAbortable(); }
  void SetAbortable(bool abortable) { controller->SetAbortable(abortable); }
  UINotificationType GetUINotification() const { return controller->GetUINotification(); }
  void SetUINotification(UINotificationType type) { controller->SetUINotification(type); }
  ErrorAction GetErrorAction() const { return controller->GetErrorAction(); }
  // Ownership of `callback` passes to the controller, which deletes the one it held.
  void SetErrorAction(ErrorAction action, ErrorCallback* callback) {
    controller->SetErrorAction(action, callback);
  }
  // Replaces the callback and keeps the current action.
  void SetCallback(ErrorCallback* callback) { controller->SetErrorAction(GetErrorAction(), callback); }
  WorkingType GetWorkingType() const { return controller->GetWorkingType(); }
  void SetWorkingType(WorkingType type) { controller->SetWorkingType(type); }
  bool IsPaused() const { return controller->IsPaused(); }

  // A filter code from the system filter (the one every session shares) is lowered by
  // 65536, so later steps can tell it from a session filter's code.
  static void SetSystemFilterType(int& filter_type) { filter_type -= 65536; }
  static bool IsSystemFilterType(int filter_type) { return filter_type < -65535; }
  // A system-filtered event that the download and local-removal handlers still record:
  // its unmarked code is -2560 or lower.
  static bool IsPreserveSystemFilterEvent(int filter_type) { return filter_type < -68095; }

 protected:
  EventContext* context = nullptr;
  WorkerController* controller = nullptr;

 private:
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;
};
