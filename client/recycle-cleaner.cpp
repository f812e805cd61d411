/*
 * Walks the registered sessions in a circle and deletes recycled items that have waited long
 * enough. Each round of DoTask() checks the task state, lets UpdateContext() copy the next session
 * into the context, has Rotate() work on that copy, then waits. Rotate() asks the session's event
 * database what is due, removes the files, then the records, and finally writes the new oldest
 * time back to the registry.
 */
#include "recycle-cleaner.h"

#include <set>
#include <string>

#include "daemon-clock.h"
#include "file-op-win.h"
#include "log.h"

namespace {

const char* const kLog = "recycle_cleaner_debug";

}  // namespace

RecycleCleaner::RecycleCleaner(TaskManager* owner) : Task(owner, nullptr) {}

RecycleCleaner::~RecycleCleaner() { context.clear(); }

int RecycleCleaner::Pause() { return Task::Pause(); }

int RecycleCleaner::Resume() { return Task::Resume(); }

int RecycleCleaner::Stop() { return Task::Stop(); }

void RecycleCleaner::DoTask() {
  TLOG(DEBUG, kLog, "RecycleCleaner START.\n");
  for (;;) {
    // The state is read once per round, so a stop or pause takes effect after the current visit
    // and its wait.
    State state = GetState();
    if (state == STOP) {
      TLOG(DEBUG, kLog, "RecycleCleaner : stop working\n");
      return;
    }
    if (state == PAUSE) {
      SleepMs(kPauseSleepMs);
      continue;
    }
    int rc = UpdateContext();
    if (rc == 0) rc = Rotate();
    Wait(rc < 0 ? kIdleWait : kVisitWait);
  }
}

int RecycleCleaner::UpdateContext() {
  Registry::Entry next;
  // The session visited last is the position in the walk. After a clear() its ID is 0, which
  // starts again at the lowest ID unless a session 0 is registered.
  if (Registry::GetInstance().FindNext(context.entry.sess_id, next) == 0) {
    // Lets go of the copied event database, which would otherwise stay referenced with no session
    // left.
    context.clear();
    return -1;
  }
  context.entry = next;
  return 0;
}

ustring RecycleCleaner::GetRecycleBinDir() const {
  return context.entry.local_path + "/" + ".KestrovaWorkingDirectory" + "/" + "#KvelRecycle";
}

bool RecycleCleaner::IsRecycleName(const ustring& path) {
  std::string p = path.c_str_utf8();
  if (p.size() < 2 || p[0] != '/') return false;
  std::string name = p.substr(1);
  if (name == "." || name == "..") return false;
  // Unsigned, because the bytes of non-ASCII UTF-8 characters would be negative in a signed char
  // and fail the control character test. "/a.txt" passes; "/a/b" and "/.." do not.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  return true;
}

int RecycleCleaner::Rotate() {
  const Registry::Entry& e = context.entry;
  uint32_t t0 = e.recycle_time;
  // 0 stands for no recycled item known, which spares the database query.
  if (t0 == 0) return 0;
  uint32_t now = DaemonNow();
  // With t0 = 3100 and now = 5000 the age is 1900, so the visit goes on with a cut-off of 3200; at
  // now = 4000 the age of 900 ends it here.
  if (static_cast<uint32_t>(now - t0) < kRotateAge) return 0;
  // A clock that reads less than the age itself (reset to the epoch) would wrap the cut-off
  // past every record and delete items that never waited.
  if (now < kRotateAge) return 0;
  uint32_t cutoff = now - kRotateAge;
  if (!e.event_db) return 0;

  std::set<ustring> rotate_list;
  if (e.event_db->getRotateList(cutoff, rotate_list) != 0) {
    TLOG(ERR, kLog, "Failed to getRotateList.\n");
    return -1;
  }
  ustring dir = GetRecycleBinDir();
  for (const ustring& path : rotate_list) {
    // A record names one item of the recycle folder; anything else could reach outside it.
    if (!IsRecycleName(path)) {
      TLOG(WARNING, kLog, "Skip invalid recycle path '%s'.\n", path.c_str_utf8());
      continue;
    }
    // The record's leading "/" is the separator; dir ends without one.
    ustring target = dir + path;
    TLOG(DEBUG, kLog, "Need rotate '%s'.\n", target.c_str_utf8());
    if (FSRemove(target, false) != 0) {
      TLOG(ERR, kLog, "Failed to remove file. at '%s'\n", target.c_str_utf8());
      // Leaves before any record is removed, so the item is still on record for a later visit.
      return -1;
    }
  }
  // Uses the cut-off of the listing; a fresh clock reading could cover records whose files were
  // never listed.
  if (e.event_db->rmRotateRecords(cutoff) != 0) {
    TLOG(ERR, kLog, "Failed to rmRotateRecords.\n");
    return -1;
  }
  uint32_t oldest = 0;
  if (e.event_db->getOldestRecyleTime(oldest) != 0) {
    TLOG(ERR, kLog, "Failed to getOldestRecyleTime.\n");
    return -1;
  }
  // Changes the stored entry, not the context's copy, which gets the new time when the session is
  // next visited.
  Registry::GetInstance().UpdateRecycleTime(e, oldest);
  return 0;
}
