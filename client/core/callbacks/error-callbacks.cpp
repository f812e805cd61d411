/*
 * Turns what is left to do after a worker's action into new events. A callback carries its own
 * settings in fields that are filled before Exec runs, and takes the session's registry entry, the
 * current event or the event database from the context it is given. From these it calls the
 * builder function of the wanted event kind, or pushes an altered copy of the current event
 * straight to the event manager. Exec returns nothing, so a failed database query shows only in
 * the log.
 */
#include "error-callbacks.h"

#include <vector>

#include "event-builder.h"
#include "event-context.h"
#include "eventmgr.h"
#include "file.h"
#include "filtered-event.h"
#include "log.h"

namespace {

const char* const kLog = "worker_debug";

}  // namespace

// ---------------------------------------------------------------------------------------
// CreateEventCallback

void CreateEventCallback::Set(EventType t, const ustring& p, bool dir) {
  type = t;
  path = p;
  is_dir = dir;
}

// The ids are only stored here; Exec hands them to the builder when the worker gets to it.
void CreateEventCallback::SetServerRemoveEvent(const ustring& p, bool dir, uint64_t sync, uint64_t max) {
  Set(EV_SERVER_REMOVE, p, dir);
  sync_id = sync;
  max_id = max;
}

void CreateEventCallback::SetLocalRemoveEvent(const ustring& p, bool dir) { Set(EV_LOCAL_REMOVE, p, dir); }

void CreateEventCallback::SetUploadEvent(const ustring& p, bool dir) { Set(EV_UPLOAD, p, dir); }

void CreateEventCallback::SetDownloadEvent(const ustring& p, bool dir) { Set(EV_DOWNLOAD, p, dir); }

void CreateEventCallback::SetExpandLocalDeleteEvent(const ustring& p, bool dir, uint64_t sync, uint64_t max) {
  Set(EV_EXPAND_LOCAL_DELETE, p, dir);
  sync_id = sync;
  max_id = max;
}

void CreateEventCallback::SetExpandServerDeleteEvent(const ustring& p, bool dir, uint64_t sync, uint64_t max) {
  Set(EV_EXPAND_SERVER_DELETE, p, dir);
  sync_id = sync;
  max_id = max;
}

// Call one of the setters first: a callback fresh from its constructor has the type
// EV_SERVER_REMOVE, an empty path and ids of 0, and would queue exactly that. The ids reach the
// builders of the server removal and the two expansions; for the other three kinds they are
// ignored.
void CreateEventCallback::Exec(EventContext& context) {
  const Registry::Entry entry = context.GetEntry();
  switch (type) {
    case EV_SERVER_REMOVE:
      PushServerRemoveEvent(entry, path, is_dir, sync_id, max_id);
      break;
    case EV_LOCAL_REMOVE:
      PushLocalRemoveEvent(entry, path, is_dir);
      break;
    case EV_UPLOAD:
      PushUploadEvent(entry, path, is_dir);
      break;
    case EV_DOWNLOAD:
      PushDownloadEvent(entry, path, is_dir);
      break;
    case EV_EXPAND_LOCAL_DELETE:
      PushExpandLocalDeleteEvent(entry, path, is_dir, sync_id, max_id);
      break;
    case EV_EXPAND_SERVER_DELETE:
      PushExpandServerDeleteEvent(entry, path, is_dir, sync_id, max_id);
      break;
  }
}

// ---------------------------------------------------------------------------------------
// CreateDirSelfEventCallback

void CreateDirSelfEventCallback::Exec(EventContext& context) { CreateDirSelfEvent(context); }

void CreateDirSelfEventCallback::CreateDirSelfEvent(EventContext& context) {
  // The disk is examined when the worker runs this, not when the event was queued, so the folder's
  // present state decides between upload and download.
  File folder(context.GetFullPath(), true);
  folder.Stat();
  const Registry::Entry entry = context.GetEntry();
  const Event& current = context.GetEvent();
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "CreateDirSelfEvent event: %s\n", current.toString().c_str_utf8());

  if (current.isLocalSubDirRescanWithStat() || current.isServerSubDirRescanWithStat()) {
    if (folder.Exists()) {
      PushUploadEvent(entry, current.m_path, true);
      TLOG(INFO, kLog, "CreateDirSelfEvent: upload [%s].\n", current.m_path.c_str_utf8());
    } else {
      PushDownloadEvent(entry, current.m_path, true);
      TLOG(INFO, kLog, "CreateDirSelfEvent: download [%s].\n", current.m_path.c_str_utf8());
    }
    // The builder's event takes the place of the self event; going on would queue the folder
    // twice.
    return;
  }
  // The event in the context is const, so the change is made on a copy, which keeps all but the
  // mode.
  Event self(current);
  // Assigned, not or-ed in: any other mode flag of the original event is dropped with it.
  self.m_mode = Event::F_DIR;
  if (current.isServerEvent())
    EventManager::getInstance().PushServerEvent(self);
  else
    EventManager::getInstance().PushLocalEvent(self);
  TLOG(INFO, kLog, "CreateDirSelfEvent: create self event [%s].\n", self.toString().c_str_utf8());
}

// ---------------------------------------------------------------------------------------
// ReloadLocalACLFilteredEventCallback

void ReloadLocalACLFilteredEventCallback::Exec(EventContext& context) {
  const Registry::Entry entry = context.GetEntry();
  const unsigned long long sess = entry.sess_id;
  TLOG(INFO, kLog,
       "ReloadLocalACLFilteredEventCallback: reload local filtered events from database for session '%llu'. "
       "path [%s]\n",
       sess, reload_path.c_str_utf8());
  std::vector<FilteredEvent> held;
  // Only a negative result is a failure. A query that matches nothing leaves the list empty, and
  // the loop below then queues nothing.
  if (context.GetEventDatabaseSafe().getLocalFilteredEvent(FilteredEvent::FILTERED_ACL, reload_path, reload_flag,
                                                           held) < 0) {
    TLOG(WARNING, kLog, "failed to load local event for session '%llu'. path [%s]... \n", sess,
         reload_path.c_str_utf8());
    return;
  }
  for (const FilteredEvent& fe : held) {
    TLOG(INFO, kLog, "Push Local filtered event for path [%s]\n", fe.path.c_str_utf8());
    PushEvent(entry, fe);
  }
}
