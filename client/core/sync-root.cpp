/*
 * Holds one table row per session under a single mutex: the identity of its sync folder, whether
 * that folder is missing, and a guard for the next rescan. Arm and Rearm store an identity, and
 * Intact reads the path again and compares the two. When MakeFolderInside finds a mismatch it
 * calls MarkMissing, which logs and reports only after the lock is released. MarkPresent or Arm
 * ends the hold.
 */
#include "sync-root.h"

#include <string>

#include "file-op-win.h"
#include "log.h"
#include "proto-error.h"
#include "ui-ipc.h"
#include "win32.h"

namespace {

const char* const kLog = "detector_debug";

bool IsSep(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace

SyncRoots& SyncRoots::Get() {
  static SyncRoots* roots = new SyncRoots;  // workers may ask during exit
  return *roots;
}

SyncRoots::Lookup SyncRoots::ReadId(const ustring& path, FolderId& out) {
  // Access 0 is enough to query attributes and the file index, and full sharing keeps this handle
  // from blocking a rename or delete. Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be
  // opened at all.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Only these two errors show that nothing is there. Others, such as denied access, give
    // kUnknown, which Intact accepts, so they alone do not hold a session.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kAbsent : kUnknown;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return kUnknown;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return kAbsent;
  out.volume = info.dwVolumeSerialNumber;
  // The cast must come before the shift, since a 32-bit value cannot be shifted by 32. High 1 and
  // low 2 give 0x100000002.
  out.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return kThere;
}

void SyncRoots::Arm(uint64_t sess_id, const FolderId& id) { Set(sess_id, id, true); }

void SyncRoots::Rearm(uint64_t sess_id, const FolderId& id) { Set(sess_id, id, false); }

void SyncRoots::Set(uint64_t sess_id, const FolderId& id, bool present) {
  std::lock_guard<std::mutex> g(lock);
  Root& r = roots[sess_id];
  r.armed = true;
  r.id = id;
  r.guard = true;
  // Rearm passes false, so a session held as kGone or kEmpty stays held under its new identity.
  if (present) r.missing = kPresent;
}

void SyncRoots::Forget(uint64_t sess_id) {
  std::lock_guard<std::mutex> g(lock);
  roots.erase(sess_id);
}

bool SyncRoots::ArmedId(uint64_t sess_id, FolderId& out) {
  std::lock_guard<std::mutex> g(lock);
  auto it = roots.find(sess_id);
  if (it == roots.end() || !it->second.armed) return false;
  out = it->second.id;
  return true;
}

bool SyncRoots::Intact(uint64_t sess_id, const ustring& path) {
  FolderId now;
  const Lookup found = ReadId(path, now);
  if (found != kThere) return found == kUnknown;
  FolderId armed;
  return !ArmedId(sess_id, armed) || armed == now;
}

void SyncRoots::MarkMissing(uint64_t sess_id, uint64_t conn_id, Missing why) {
  bool report = false;
  {
    std::lock_guard<std::mutex> g(lock);
    Root& r = roots[sess_id];
    // Read under the same lock as the change: of two threads marking at once, only the first sees
    // kPresent and reports.
    report = r.missing == kPresent;
    // An emptied folder is not trusted whichever folder is at the path: it stays so until a
    // rescan finds synced items there.
    if (r.missing != kEmpty) r.missing = why;
  }
  if (!report) return;
  TLOG(WARNING, kLog, "sync folder of session %llu is missing (%s): its events wait\n",
       static_cast<unsigned long long>(sess_id), why == kEmpty ? "nothing synced is in it" : "gone or replaced");
  UI_IPC::ReportSessionErrorToUI(conn_id, sess_id, ERR_SYNCFOLDER_MISS);
}

SyncRoots::Missing SyncRoots::State(uint64_t sess_id) {
  std::lock_guard<std::mutex> g(lock);
  auto it = roots.find(sess_id);
  return it == roots.end() ? kPresent : it->second.missing;
}

void SyncRoots::MarkPresent(uint64_t sess_id) {
  bool was = false;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = roots.find(sess_id);
    if (it == roots.end()) return;
    was = it->second.missing != kPresent;
    it->second.missing = kPresent;
  }
  if (was)
    TLOG(NOTICE, kLog, "sync folder of session %llu is back\n", static_cast<unsigned long long>(sess_id));
}

bool SyncRoots::GuardPending(uint64_t sess_id) {
  std::lock_guard<std::mutex> g(lock);
  auto it = roots.find(sess_id);
  return it != roots.end() && it->second.guard;
}

void SyncRoots::GuardPassed(uint64_t sess_id) {
  std::lock_guard<std::mutex> g(lock);
  auto it = roots.find(sess_id);
  if (it != roots.end()) it->second.guard = false;
}

int SyncRoots::MakeFolderInside(uint64_t sess_id, uint64_t conn_id, const ustring& root, const ustring& full_path) {
  if (!Intact(sess_id, root)) {
    MarkMissing(sess_id, conn_id, kGone);
    return ERR_SYNCFOLDER_MISS;
  }
  std::u16string base(root.c_str());
  while (!base.empty() && IsSep(base.back())) base.pop_back();
  const std::u16string full(full_path.c_str());
  // The prefix alone is not enough: with base C:\sync, C:\sync2\a is refused because '2' follows
  // it. The comparison is exact, so a difference in case is refused too.
  if (full.size() < base.size() || full.compare(0, base.size(), base) != 0 ||
      (full.size() > base.size() && !IsSep(full[base.size()]))) {
    TLOG(ERR, kLog, "'%s' is not inside the sync folder '%s'\n", full_path.c_str_utf8(), root.c_str_utf8());
    return ERR_SYS;
  }
  // Each level on its own: a sync folder that goes meanwhile fails the next level, it is
  // never made again.
  for (size_t end = base.size() + 1; end <= full.size(); ++end) {
    // A level ends at a separator or at the end of the path. With base C:\s and path C:\s\a\b, end
    // 6 makes C:\s\a and end 8 makes C:\s\a\b.
    if (end < full.size() && !IsSep(full[end])) continue;
    if (IsSep(full[end - 1])) continue;
    if (FSMKDir(ustring(full.substr(0, end).c_str()), false) == 0) continue;
    // Checked again to tell a vanished sync folder, which holds the session, from any other
    // failure. Levels made before the failure are left in place.
    if (!Intact(sess_id, root)) {
      MarkMissing(sess_id, conn_id, kGone);
      return ERR_SYNCFOLDER_MISS;
    }
    return ERR_SYS;
  }
  return 0;
}
