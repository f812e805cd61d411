// Decides which handler carries out an event: the global filters first, then the chain of
// the event's type, whose first handler that takes the event handles it. Each worker owns
// one, with its own instance of every filter and handler, so handlers may keep per-event
// state without locks.
#pragma once
#include <functional>
#include <map>
#include <vector>

#include "event-context.h"
#include "event-filter.h"
#include "event-handler.h"
#include "event.h"
#include "worker-controller.h"

class EventDispatcher {
 public:
  // Fills an empty dispatcher with Add and AddFilter.
  typedef std::function<void(EventDispatcher&)> Builder;

  // The daemon's filters and chains.
  EventDispatcher();
  // Only what `build` adds (an empty builder gives the daemon's).
  explicit EventDispatcher(const Builder& build);
  // Deletes the filters, then every handler of every chain.
  ~EventDispatcher();

  // Ownership passes to the dispatcher; a handler belongs to one chain only.
  void Add(Event::Type type, EventHandler* handler);
  void AddFilter(EventFilter* filter);

  // 0 when a filter dropped the event (the filter set the action), -1 when no handler
  // takes it, else the owner's Handle result unchanged.
  int Dispatch(EventContext& context, WorkerController& controller);
  // The handler of the chain that takes the current event, without asking the filters or
  // running it; null when none does.
  EventHandler* FindHandler(EventContext& context, WorkerController& controller);

 private:
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  void BuildDaemonChains();

  std::map<Event::Type, std::vector<EventHandler*> > handler_mapping;
  std::vector<EventFilter*> filters;
};
