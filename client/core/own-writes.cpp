/*
 * Tells the engine's own changes from others by comparing an item's status on disk with a record
 * kept under session and path. Begin stores the status before the item is put in place, Done
 * replaces it with the final one, and IsOwn reads the disk and compares. A file that does not
 * match loses its record and gets a mark instead, which ChangedSinceWritten reads. Records and
 * marks each pair a map with a queue in order of entry, which lets the oldest go first.
 */
#include "own-writes.h"

#include <chrono>

#include "file-op-win.h"
#include "log.h"
#include "win32.h"

namespace {
const char* const kLog = "event_debug";

uint64_t SteadyNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

bool ReadItemStatus(const ustring& full_path, ItemStatus& out) {
  out = ItemStatus();
  // Access 0 asks for attributes only, so a file another program holds open without sharing can
  // still be read. Backup semantics are needed to open a folder, and the reparse flag reads a link
  // itself rather than its target.
  HANDLE h = CreateFileW(get_extened_path(full_path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
    TLOG(ERR, kLog, "Cannot read the status of '%s' (error %d)\n", full_path.c_str_utf8(), static_cast<int>(err));
    return false;
  }
  BY_HANDLE_FILE_INFORMATION bi;
  FILE_BASIC_INFO basic;
  // Two queries are needed: the first gives size and identity but no change time, which only
  // FileBasicInfo carries.
  const bool ok =
      GetFileInformationByHandle(h, &bi) && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  // Taken before CloseHandle, which may overwrite the thread's last error.
  const DWORD err = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) {
    TLOG(ERR, kLog, "Cannot read the status of '%s' (error %d)\n", full_path.c_str_utf8(), static_cast<int>(err));
    return false;
  }
  out.exists = true;
  out.write_time = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  out.change_time = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
  out.size = (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  out.volume = bi.dwVolumeSerialNumber;
  out.file_id = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return true;
}

OwnWrites& OwnWrites::Get() {
  static OwnWrites instance;
  return instance;
}

std::string OwnWrites::Key(uint64_t sess_id, const ustring& path) {
  // Session 7 and "/a.txt" give "7|/a.txt"; the number holds no bar, so two different pairs cannot
  // share a key.
  return std::to_string(sess_id) + "|" + path.c_str_utf8();
}

// Call with `lock` held, since SetClockForTest may replace `clock` from another thread.
uint64_t OwnWrites::NowMs() const { return clock ? clock() : SteadyNowMs(); }

bool OwnWrites::Matches(const Record& r, const ItemStatus& now, bool is_dir) {
  if (!now.exists || is_dir != r.is_dir) return false;
  // A folder's size and times are left out because they move as items are created in it. Before
  // Done its identity is not known yet, so any folder at the path matches.
  if (r.is_dir) return !r.done || (now.file_id == r.status.file_id && now.volume == r.status.volume);
  // A rename keeps the file's identity, size and write time; the change time moves with it
  // and with the attributes set after it, so it counts only once the engine is done.
  return now.file_id == r.status.file_id && now.volume == r.status.volume && now.size == r.status.size &&
         now.write_time == r.status.write_time && (!r.done || now.change_time == r.status.change_time);
}

void OwnWrites::Expire(uint64_t now) {
  // Entries are queued by rising time, so the loop can stop at the first one still valid. One put
  // at 1000 goes once the clock reaches 31000. The size limit counts queue entries, including
  // those whose record has been replaced or erased.
  while (!order.empty() && (order.front().first + kHoldMs <= now || order.size() > kMaxRecords)) {
    auto it = records.find(order.front().second);
    // A key put again later has a newer entry further on.
    if (it != records.end() && it->second.at_ms == order.front().first) records.erase(it);
    order.pop_front();
  }
}

void OwnWrites::Put(const std::string& key, const Record& r) {
  Expire(r.at_ms);
  records[key] = r;
  order.emplace_back(r.at_ms, key);
}

void OwnWrites::Mark(const std::string& key) {
  // A fresh number on each mark protects it from its own older entry: a key marked as 5 and again
  // as 9 survives when entry 5 leaves the queue.
  marks[key] = ++next_mark;
  mark_order.emplace_back(next_mark, key);
  while (mark_order.size() > kMaxMarks) {
    auto old = marks.find(mark_order.front().second);
    if (old != marks.end() && old->second == mark_order.front().first) marks.erase(old);
    mark_order.pop_front();
  }
}

void OwnWrites::Begin(uint64_t sess_id, const ustring& path, const ItemStatus& item, bool is_dir) {
  // A file that does not exist has no identity to compare later, so nothing is recorded.
  if (!is_dir && !item.exists) return;
  Record r;
  r.status = item;
  r.is_dir = is_dir;
  std::lock_guard<std::mutex> g(lock);
  // Read under the lock, so that times enter the queue in order.
  r.at_ms = NowMs();
  Put(Key(sess_id, path), r);
}

void OwnWrites::Done(uint64_t sess_id, const ustring& path, const ItemStatus& now) {
  const std::string key = Key(sess_id, path);
  std::lock_guard<std::mutex> g(lock);
  auto it = records.find(key);
  if (it == records.end()) return;
  Record r = it->second;
  // `done` is still false here, so the change time, which the engine's own rename has moved, is
  // not compared.
  if (!Matches(r, now, r.is_dir)) {
    records.erase(it);
    if (!r.is_dir) {
      TLOG(DEBUG, kLog, "'%s' changed while this client put it in place\n", path.c_str_utf8());
      Mark(key);
    }
    return;
  }
  // From now on the change time counts for a file and the identity for a folder. The new time also
  // restarts the hold period.
  r.status = now;
  r.done = true;
  r.at_ms = NowMs();
  Put(key, r);
}

void OwnWrites::Abandon(uint64_t sess_id, const ustring& path) {
  std::lock_guard<std::mutex> g(lock);
  // The queue entry stays behind; Expire later finds no record with its time and just drops it.
  records.erase(Key(sess_id, path));
}

bool OwnWrites::IsOwn(uint64_t sess_id, const ustring& path, const ustring& full_path, bool is_dir) {
  const std::string key = Key(sess_id, path);
  for (int look = 0;; ++look) {
    Record seen;
    {
      std::lock_guard<std::mutex> g(lock);
      Expire(NowMs());
      auto it = records.find(key);
      if (it == records.end()) return false;
      seen = it->second;
    }
    ItemStatus now;
    // The disk is read without the lock so that a slow volume does not hold up other threads. The
    // record may change or vanish meanwhile, hence the second lookup below.
    const bool read = ReadItemStatus(full_path, now);
    std::lock_guard<std::mutex> g(lock);
    auto it = records.find(key);
    if (it == records.end()) return false;
    // The engine finished placing the item while it was read: what was read may be the state
    // before its last step, so read again (once is enough: a record is finished only once).
    if ((it->second.done != seen.done || it->second.at_ms != seen.at_ms) && look < 2) continue;
    // A failed read counts as a mismatch, so the report goes through. A matching file keeps its
    // record, as one write can be reported several times.
    if (read && Matches(it->second, now, is_dir)) {
      ++dropped;
      // A folder is reported made once; a folder made there later may have the same number.
      if (it->second.is_dir) records.erase(it);
      return true;
    }
    // Copied first, because the erase below invalidates `it`.
    const bool was_file = !it->second.is_dir;
    records.erase(it);
    if (was_file) {
      TLOG(DEBUG, kLog, "'%s' changed after this client wrote it\n", path.c_str_utf8());
      Mark(key);
    }
    return false;
  }
}

bool OwnWrites::ChangedSinceWritten(uint64_t sess_id, const ustring& path) {
  std::lock_guard<std::mutex> g(lock);
  return marks.count(Key(sess_id, path)) != 0;
}

void OwnWrites::ForgetChanged(uint64_t sess_id, const ustring& path) {
  std::lock_guard<std::mutex> g(lock);
  marks.erase(Key(sess_id, path));
}

uint64_t OwnWrites::Dropped() {
  std::lock_guard<std::mutex> g(lock);
  return dropped;
}

void OwnWrites::Clear() {
  std::lock_guard<std::mutex> g(lock);
  // `next_mark` is not reset, so mark numbers are never reused, and `dropped` keeps its total.
  records.clear();
  order.clear();
  marks.clear();
  mark_order.clear();
}

void OwnWrites::SetClockForTest(uint64_t (*now_ms)()) {
  std::lock_guard<std::mutex> g(lock);
  clock = now_ms;
}
