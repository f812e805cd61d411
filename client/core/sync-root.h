// Which folder each session's sync folder is: the identity (volume and file index) of the
// folder the detector watches, and whether the session's folder is missing. A folder renamed
// away, removed, replaced by another one at the same path, or emptied of everything synced
// (an unmounted drive's bare mount point) holds the session: its events wait, nothing is
// made, uploaded or removed in its name, and the tray hears ERR_SYNCFOLDER_MISS once.
//
// Threads: every operation may be called from any thread; one mutex guards the table, and
// the notice is sent after it is released.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>

#include "ustring.h"

struct FolderId {
  uint32_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FolderId& o) const { return volume == o.volume && index == o.index; }
  bool operator!=(const FolderId& o) const { return !(*this == o); }
};

class SyncRoots {
 public:
  enum Missing {
    kPresent = 0,
    kGone = 1,   // nothing, or another folder, at the session's path
    kEmpty = 2,  // the watched folder holds nothing of what was synced
  };

  static SyncRoots& Get();

  // The identity of the folder at `path`: kThere with `out`, kAbsent when no folder is there,
  // kUnknown when the look-up failed otherwise (a folder that may not be opened).
  enum Lookup { kThere, kAbsent, kUnknown };
  static Lookup ReadId(const ustring& path, FolderId& out);

  // The detector watches `id` for the session now: it counts as present, and its next
  // rescan of the whole folder is checked before it may remove anything.
  void Arm(uint64_t sess_id, const FolderId& id);
  // The same after the folder came back or another one took its place: its hold stays.
  void Rearm(uint64_t sess_id, const FolderId& id);
  void Forget(uint64_t sess_id);

  // False when no folder, or another one than armed for the session, is at `path`; a folder
  // that cannot be looked at counts as the armed one (the listings find out the rest).
  bool Intact(uint64_t sess_id, const ustring& path);
  // The armed identity; false when none.
  bool ArmedId(uint64_t sess_id, FolderId& out);

  // Holds the session; the first change from present sends the notice.
  void MarkMissing(uint64_t sess_id, uint64_t conn_id, Missing why);
  Missing State(uint64_t sess_id);
  bool IsMissing(uint64_t sess_id) { return State(sess_id) != kPresent; }
  // The folder is back (or holds its items again).
  void MarkPresent(uint64_t sess_id);

  // Whether the next whole-folder rescan must first find some synced item present.
  bool GuardPending(uint64_t sess_id);
  void GuardPassed(uint64_t sess_id);

  // Checks `root` and makes the folders of `full_path` below it one level at a time, so
  // that the sync folder and what lies above it are never made again: 0, ERR_SYNCFOLDER_MISS
  // (the session is held) or ERR_SYS.
  int MakeFolderInside(uint64_t sess_id, uint64_t conn_id, const ustring& root, const ustring& full_path);

 private:
  SyncRoots() = default;
  void Set(uint64_t sess_id, const FolderId& id, bool present);
  struct Root {
    bool armed = false;
    FolderId id;
    Missing missing = kPresent;
    bool guard = false;
  };
  std::mutex lock;
  std::map<uint64_t, Root> roots;
};
