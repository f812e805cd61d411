// The builders of the events that are not seen on the disk: each fills a cleared Event for
// one session and hands it to the event manager. Server records of the NAS's event list come
// in here too, with the check that drops the NAS's echo of this client's own changes.
//
// Threads: every function may be called from any thread; the event manager and the
// session's event database guard themselves. The builders take no lock of their own.
#pragma once
#include <cstdint>
#include <vector>

#include "filtered-event.h"
#include "handler-choice.h"
#include "pobject.h"
#include "registry.h"
#include "ustring.h"


// Each of these returns 1: an event the manager drops (unregistered session, a path that
// breaks the path rule) is logged by the manager.
int PushServerRemoveEvent(const Registry::Entry& entry, const ustring& path, bool is_dir,
                          uint64_t sync_id, uint64_t max_id);
int PushLocalRemoveEvent(const Registry::Entry& entry, const ustring& path, bool is_dir);
int PushUploadEvent(const Registry::Entry& entry, const ustring& path, bool is_dir);
// A forced download carrying the server attributes of the path's server record (its
// held-back server event, else the server side of its synced row); without one it is still
// queued, with empty attributes, after a warning.
int PushDownloadEvent(const Registry::Entry& entry, const ustring& path, bool is_dir);
// Queued as a server event, marked for the expand-local-delete handler.
int PushExpandLocalDeleteEvent(const Registry::Entry& entry, const ustring& path, bool is_dir,
                               uint64_t sync_id, uint64_t max_id);
// Queued as a local event, marked for the expand-server-delete handler.
int PushExpandServerDeleteEvent(const Registry::Entry& entry, const ustring& path, bool is_dir,
                                uint64_t sync_id, uint64_t max_id);

// One record of the NAS's event list as a server event:
//   1  queued;
//   2  a removal of a path the event database does not know (the echo of a local removal);
//   0  the database holds this path at the record's sync id or a newer one and the item is
//      on the disk in exactly that letter case (the echo of a local change);
//  -1  the record's "path" breaks the path rule: nothing was queued or looked at.
int PushEvent(const Registry::Entry& entry, const PObject& record);
// A held-back change queued again: a local one as an upload while the item exists, else as
// a forced download (1); a server one as the server event it was (0).
int PushEvent(const Registry::Entry& entry, const FilteredEvent& fe);

// Requests of the event manager, queued as local events. An expansion walks a folder on disk
// and queues what it finds; a rescan compares the folder with its rows (merge: the merge
// switch of that comparison). A rescan of "/" first queues a folder change of "/".
void IssueExpand(uint64_t sess_id, const ustring& path);
void IssueRescan(uint64_t sess_id, const ustring& path, bool merge);

// A folder removed here whose removal the NAS refused because its tree changed after what
// the client knew of it (often only by this client's own removal of what was inside, which
// the client learns when the NAS's event list brings it back). Once the session is up to
// date its nearest folder still on the disk is rescanned, so that the removal is sent again
// with what the client knows then; a NAS change inside it comes down instead.
void RescanWhenUpToDate(uint64_t sess_id, const ustring& path);
// The folders to rescan now that the session is up to date (each once, nearest first), and
// forgets them.
std::vector<ustring> TakeRescansWhenUpToDate(const Registry::Entry& entry);
// Forgets a session's folders (the session goes).
void DropRescansWhenUpToDate(uint64_t sess_id);
