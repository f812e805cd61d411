// What the engine itself just changed in the sync folders, kept for a short while: the item
// put in place by a download (after its rename, time and attributes) and the folder a
// download made. A change the detector then reports on such a path, with the item still
// exactly as the engine left it (the same file id, size, write and change time; a folder, whose
// making is reported once: the same folder), is the engine's own and never enters the pipeline; the echo check of the
// handlers stays behind it for whatever gets past. An item found otherwise is a real change:
// its record goes, and the path is marked so that the next upload reads the file rather than
// trust size and whole-second time, which a write within the download's second, at the same
// size, leaves as they were.
//
// Threads: every member may be called from any thread; one mutex guards the records and is
// taken after the detector's lock, never before another lock.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ustring.h"

// An item's state at full resolution, as the file system keeps it.
struct ItemStatus {
  bool exists = false;
  uint64_t write_time = 0;   // FILETIME, 100 ns since 1601
  uint64_t change_time = 0;  // moves with every write, rename and change of times
  uint64_t size = 0;
  uint32_t volume = 0;
  uint64_t file_id = 0;
  bool operator==(const ItemStatus& o) const {
    return exists == o.exists && write_time == o.write_time && change_time == o.change_time && size == o.size &&
           volume == o.volume && file_id == o.file_id;
  }
  bool operator!=(const ItemStatus& o) const { return !(*this == o); }
};
// False when the status cannot be read (a missing item reads as one that does not exist).
bool ReadItemStatus(const ustring& full_path, ItemStatus& out);

class OwnWrites {
 public:
  // How long a record waits for the detector's reports of it.
  static constexpr uint64_t kHoldMs = 30000;
  // Records and marks kept at most; beyond, the oldest go (the echo check does their work).
  static constexpr size_t kMaxRecords = 16384;
  static constexpr size_t kMaxMarks = 4096;

  static OwnWrites& Get();

  // Before the engine puts an item at `path` (relative to the session's folder, "/" first):
  // for a file, `item` is the file that is renamed there; a folder is not there yet. Until
  // Done, a report of the path is the engine's when a file still has that file's identity,
  // size and write time, or when a folder is there.
  void Begin(uint64_t sess_id, const ustring& path, const ItemStatus& item, bool is_dir);
  // The engine has left the item in state `now`: from here on only exactly that state is
  // its own (a folder: that folder). A file that is no longer the one begun with was changed
  // meanwhile: its record goes and the path is marked changed.
  void Done(uint64_t sess_id, const ustring& path, const ItemStatus& now);
  // The engine did not put the item there after all.
  void Abandon(uint64_t sess_id, const ustring& path);
  // Called by the detector for a reported creation or change of `full_path`, which is a
  // folder or not: true when it is still as the engine left it (the report is dropped).
  // Otherwise false; when the path had a record, the record goes and a file's path is marked
  // changed.
  bool IsOwn(uint64_t sess_id, const ustring& path, const ustring& full_path, bool is_dir);
  // Whether the detector found the file changed since the engine wrote it; the mark stays
  // until ForgetChanged (an upload that commits).
  bool ChangedSinceWritten(uint64_t sess_id, const ustring& path);
  void ForgetChanged(uint64_t sess_id, const ustring& path);

  // Reports dropped as the engine's own since the start (tests and benchmarks read it).
  uint64_t Dropped();
  // Forgets every record and mark.
  void Clear();
  // The clock of the records (steady milliseconds); null for the steady clock.
  void SetClockForTest(uint64_t (*now_ms)());

 private:
  OwnWrites() = default;
  struct Record {
    ItemStatus status;
    bool is_dir = false;
    bool done = false;
    uint64_t at_ms = 0;
  };
  static std::string Key(uint64_t sess_id, const ustring& path);
  static bool Matches(const Record& r, const ItemStatus& now, bool is_dir);
  uint64_t NowMs() const;
  // Under `lock`.
  void Put(const std::string& key, const Record& r);
  void Mark(const std::string& key);
  void Expire(uint64_t now);

  std::mutex lock;
  std::unordered_map<std::string, Record> records;
  std::deque<std::pair<uint64_t, std::string>> order;  // (at_ms, key) as put
  std::unordered_map<std::string, uint64_t> marks;      // key -> its number in mark_order
  std::deque<std::pair<uint64_t, std::string>> mark_order;
  uint64_t next_mark = 0;
  uint64_t dropped = 0;
  uint64_t (*clock)() = nullptr;
};
