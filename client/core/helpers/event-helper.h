// Turning the difference between a folder's tree on the disk and its rows in the event
// database into events: uploads of what is new or changed, removals on the NAS of what is
// gone, or, merging, forced downloads of the NAS's version instead.
#pragma once
#include <string>

#include "event-context.h"
#include "flist.h"
#include "registry.h"
#include "ustring.h"

// One event to queue once the whole comparison is done.
class EventRecord {
 public:
  enum event_type {
    UPLOAD_LOCAL = 0,
    REMOVE_REMOTE = 1,
    DOWNLOAD_REMOTE = 2,
  };

  EventRecord(const Registry::Entry& entry, const ustring& path, bool is_dir, event_type type);
  EventRecord(const EventRecord& other);
  EventRecord& operator=(const EventRecord& other);
  ~EventRecord();

  Registry::Entry entry;
  ustring path;
  bool is_dir;
  event_type type;
};

class EventHelper {
 public:
  // Compares the disk's list with the database's list of the folder `root` (its path inside
  // the sync folder) and queues an event per difference: 0, or -1 when `*abort_flag` was
  // found set (then nothing is queued).
  static int GenerateEventByDiff(EventContext& context, const ustring& root, const FileList& fs_list,
                                 const FileList& db_list, bool do_merge, const int* abort_flag);
  // 1 when the session's black list blocks the path (a removal of it is kept as a filtered
  // event instead), else 0.
  static int TestFilteredDeleteEvent(EventContext& context, const ustring& path, bool isDir);

  // The order of both lists' reverse walks: name by name, so "/" ranks below every other
  // byte and a folder below its contents. Negative when `a` comes before `b` in ascending
  // order, 0 when equal, positive after.
  static int ComparePaths(const ustring& a, const ustring& b);
};
