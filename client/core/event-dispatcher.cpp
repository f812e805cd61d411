/*
 * Routes each event to the one handler that carries it out. The constructor fills the filter list
 * and the chains, by default for create, modify and remove events. Dispatch asks the filters in
 * the order they were added, then FindHandler walks the chain of the event's type and Dispatch
 * runs the handler it returns. FilterEvent has opposite senses in the two places: true from a
 * filter drops the event, true from a handler claims it.
 */
#include "event-dispatcher.h"

#include "download-remote-handler.h"
#include "expand-handler.h"
#include "expand-local-delete-handler.h"
#include "expand-server-delete-handler.h"
#include "log.h"
#include "preliminary-filter.h"
#include "remove-local-handler.h"
#include "remove-remote-handler.h"
#include "rescan-handler.h"
#include "stand-ins.h"
#include "upload-local-handler.h"

namespace {
const char* const kLog = "worker_debug";
}

EventDispatcher::EventDispatcher() { BuildDaemonChains(); }

EventDispatcher::EventDispatcher(const Builder& build) {
  if (build)
    build(*this);
  else
    BuildDaemonChains();
}

// Deletes chain by chain, so a handler pointer put in two chains would be deleted twice; that is
// why BuildDaemonChains makes a new instance for each type.
EventDispatcher::~EventDispatcher() {
  for (EventFilter* f : filters) delete f;
  for (auto& chain : handler_mapping)
    for (EventHandler* h : chain.second) delete h;
}

// The order makes one owner per event: the walks first, then a local event's upload, then
// a server event's forced, older-server and ordinary download.
void EventDispatcher::BuildDaemonChains() {
  AddFilter(new PreliminaryFilter);

  Add(Event::EV_CREATE, new RescanHandler);
  Add(Event::EV_CREATE, new ExpandHandler);
  Add(Event::EV_CREATE, new ExpandServerDeleteHandler);
  Add(Event::EV_CREATE, new ExpandLocalDeleteHandler);
  Add(Event::EV_CREATE, new UploadLocalHandler);
  Add(Event::EV_CREATE, new ForceDownloadHandler);
  Add(Event::EV_CREATE, new DownloadRemoteHandlerV0);
  Add(Event::EV_CREATE, new DownloadRemoteHandler);

  Add(Event::EV_MODIFY, new ExpandServerDeleteHandler);
  Add(Event::EV_MODIFY, new ExpandLocalDeleteHandler);
  Add(Event::EV_MODIFY, new UploadLocalHandler);
  Add(Event::EV_MODIFY, new ForceDownloadHandler);
  Add(Event::EV_MODIFY, new DownloadRemoteHandlerV0);
  Add(Event::EV_MODIFY, new DownloadRemoteHandler);

  // Removals get their own pair of final handlers. No chain is built for EV_RENAME or EV_EMPTY, so
  // by default such an event that passes the filters ends in Dispatch's -1.
  Add(Event::EV_REMOVE, new ExpandServerDeleteHandler);
  Add(Event::EV_REMOVE, new ExpandLocalDeleteHandler);
  Add(Event::EV_REMOVE, new RemoveLocalHandler);
  Add(Event::EV_REMOVE, new RemoveRemoteHandler);
}

void EventDispatcher::Add(Event::Type type, EventHandler* handler) {
  handler_mapping[type].push_back(handler);
}

void EventDispatcher::AddFilter(EventFilter* filter) { filters.push_back(filter); }

EventHandler* EventDispatcher::FindHandler(EventContext& context, WorkerController& controller) {
  auto found = handler_mapping.find(context.GetEvent().m_type);
  if (found == handler_mapping.end()) return nullptr;
  const std::vector<EventHandler*> chain = found->second;
  for (EventHandler* h : chain) {
    // Context and controller go in before the handler is asked, and they stay set on the one
    // returned, so Dispatch can call Handle straight away.
    h->SetContext(context);
    h->SetWorkerController(controller);
    if (h->FilterEvent()) return h;
  }
  return nullptr;
}

int EventDispatcher::Dispatch(EventContext& context, WorkerController& controller) {
  for (EventFilter* f : filters) {
    f->SetContext(context);
    f->SetWorkerController(controller);
    if (f->FilterEvent()) {
      if (TLOG_ENABLED(DEBUG, kLog))
        TLOG(DEBUG, kLog, "Global filter filter out event: %s\n",
             context.GetEvent().toString().c_str_utf8());
      return 0;
    }
  }
  EventHandler* owner = FindHandler(context, controller);
  if (owner != nullptr) return owner->Handle();
  TLOG(CRIT, kLog, "No handler found for event '%s'.\n", context.GetEvent().toString().c_str_utf8());
  return -1;
}
