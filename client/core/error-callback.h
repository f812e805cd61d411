// Follow-up work that a handler leaves for its worker: it runs on the worker's thread once
// the worker has carried out the event's action. The worker's controller owns it.
#pragma once

class EventContext;

class ErrorCallback {
 public:
  ErrorCallback() = default;
  virtual ~ErrorCallback() = default;
  virtual void Exec(EventContext& context) = 0;

 private:
  ErrorCallback(const ErrorCallback&) = delete;
  ErrorCallback& operator=(const ErrorCallback&) = delete;
};
