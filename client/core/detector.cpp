#include "detector.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "event-builder.h"
#include "eventdb.h"
#include "eventmgr.h"
#include "file-op-win.h"
#include "log.h"
#include "own-writes.h"
#include "registry.h"

namespace {

const char* const kLog = "detector_debug";

const char16_t kWorkingDirectory[] = u".KestrovaWorkingDirectory";
const size_t kWorkingDirectoryUnits = 25;
const char kRecycleBinPath[] = "/.KestrovaWorkingDirectory/#KvelRecycle";
// Units of the buffers the short and long forms of a path are written into.
const DWORD kLongPathUnits = 8192;

const DWORD kIgnoredAttributes =
    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_OFFLINE;

const char* ActionName(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
      return "FILE_ACTION_ADDED";
    case FILE_ACTION_REMOVED:
      return "FILE_ACTION_REMOVED";
    case FILE_ACTION_MODIFIED:
      return "FILE_ACTION_MODIFIED";
    case FILE_ACTION_RENAMED_OLD_NAME:
      return "FILE_ACTION_RENAMED_OLD_NAME";
    case FILE_ACTION_RENAMED_NEW_NAME:
      return "FILE_ACTION_RENAMED_NEW_NAME";
    default:
      return "FILE_ACTION_UNKNOWN";
  }
}

// The record's name up to its length or its first NUL.
std::u16string RecordName(const FILE_NOTIFY_INFORMATION* rec) {
  std::u16string name(reinterpret_cast<const char16_t*>(rec->FileName), rec->FileNameLength / sizeof(WCHAR));
  size_t nul = name.find(u'\0');
  if (nul != std::u16string::npos) name.resize(nul);
  return name;
}

// The folder that full paths are built on: the session folder without trailing separators,
// so that a drive's root ("E:\") gives "E:/name" and not "E:\/name".
ustring Base(const ustring& root) {
  ustring base = root;
  while (base.size() > 0 && (base[base.size() - 1] == '\\' || base[base.size() - 1] == '/'))
    base = base.substr(0, base.size() - 1);
  return base;
}

size_t Units(const ustring& s) { return std::char_traits<char16_t>::length(s.c_str()); }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// A folder held as emptied is walked again at least this many retry intervals apart when
// nothing changes in it.
const uint64_t kEmptyProbeFactor = 12;

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t ConnectionOf(uint64_t sess_id) {
  Registry::Entry entry;
  return Registry::getInstance().Find(sess_id, entry) == 1 ? entry.conn_id : 0;
}

}  // namespace

Detector::Detector(TaskManager* owner) : Task(owner, nullptr), m_wake(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  WCHAR buf[MAX_PATH] = {0};
  ustring local;
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf) == S_OK)
    local = ustring(reinterpret_cast<const uchar16_t*>(buf));
  else
    TLOG(ERR, kLog, "SHGetFolderPath: Error Code: %d\n", static_cast<int>(GetLastError()));
  ustring product = local + "/Tessary";
  ustring temp = local + "/Temp";
  product.replace('\\', '/');
  temp.replace('\\', '/');
  private_dirs.push_back(product);
  private_dirs.push_back(temp);
}

Detector::~Detector() {
  Clear();
  std::lock_guard<std::mutex> g(lock);
  for (HANDLE ev : m_retired_events) CloseHandle(ev);
  m_retired_events.clear();
  if (m_wake) CloseHandle(m_wake);
}

// --- watches ---------------------------------------------------------------------------

int Detector::AddWatch(const ustring& path, uint64_t sess_id) { return Watch(path, sess_id, true); }

int Detector::Watch(const ustring& path, uint64_t sess_id, bool fresh) {
  TLOG(DEBUG, kLog, "Detector add watch: %s\n", path.c_str_utf8());
  session_info info;
  info.path = path;
  info.system_buffer = static_cast<char*>(malloc(kBufferSize));
  info.read_buffer = static_cast<char*>(malloc(kBufferSize));
  info.overlap = static_cast<OVERLAPPED*>(calloc(1, sizeof(OVERLAPPED)));
  auto discard = [&info]() {
    if (info.handle != INVALID_HANDLE_VALUE) CloseHandle(info.handle);
    if (info.event) CloseHandle(info.event);
    free(info.system_buffer);
    free(info.read_buffer);
    free(info.overlap);
  };
  if (!info.system_buffer || !info.read_buffer || !info.overlap) {
    TLOG(ERR, kLog, "malloc: Error Code: %d\n", static_cast<int>(GetLastError()));
    discard();
    return -1;
  }
  info.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!info.event) {
    TLOG(ERR, kLog, "CreateEvent: Error Code: %d\n", static_cast<int>(GetLastError()));
    discard();
    return -1;
  }
  info.handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (info.handle == INVALID_HANDLE_VALUE) {
    TLOG(ERR, kLog, "CreateFile(%s): Error code: %d\n", path.c_str_utf8(), static_cast<int>(GetLastError()));
    discard();
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION held;
  if (!GetFileInformationByHandle(info.handle, &held)) {
    TLOG(ERR, kLog, "GetFileInformationByHandle(%s): Error code: %d\n", path.c_str_utf8(),
         static_cast<int>(GetLastError()));
    discard();
    return -1;
  }
  info.id.volume = held.dwVolumeSerialNumber;
  info.id.index = (static_cast<uint64_t>(held.nFileIndexHigh) << 32) | held.nFileIndexLow;
  CreateWorkingDirectory(path);
  if (IssueReadRequest(info) != 0) {
    discard();
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = index.find(sess_id);
    if (it != index.end()) {
      Release(it->second);
      index.erase(it);
    }
    // An old name of the released watch never meets a new name of this one.
    cache.erase(sess_id);
    index[sess_id] = info;
    if (fresh)
      SyncRoots::Get().Arm(sess_id, info.id);
    else
      SyncRoots::Get().Rearm(sess_id, info.id);
  }
  Wake();
  return 0;
}

void Detector::RemoveWatch(uint64_t sess_id) {
  std::lock_guard<std::mutex> g(lock);
  auto it = index.find(sess_id);
  if (it == index.end()) return;
  Release(it->second);
  index.erase(it);
  cache.erase(sess_id);
  SyncRoots::Get().Forget(sess_id);
}

void Detector::Clear() {
  std::lock_guard<std::mutex> g(lock);
  for (auto& kv : index) {
    TLOG(DEBUG, kLog, "session #%llu (%s) down\n", static_cast<unsigned long long>(kv.first),
         kv.second.path.c_str_utf8());
    Release(kv.second);
  }
  index.clear();
}

void Detector::EndPendingRead(session_info& info) {
  // The system may write into the buffers until the read has ended: cancel it and wait.
  if (CancelIoEx(info.handle, info.overlap)) {
    DWORD n = 0;
    GetOverlappedResult(info.handle, info.overlap, &n, TRUE);
  }
}

void Detector::Release(session_info& info) {
  EndPendingRead(info);
  CloseHandle(info.handle);
  info.handle = INVALID_HANDLE_VALUE;
  CloseEventLocked(info.event);
  info.event = nullptr;
  free(info.system_buffer);
  free(info.read_buffer);
  free(info.overlap);
  info.system_buffer = info.read_buffer = nullptr;
  info.overlap = nullptr;
  info.buffer_size = 0;
}

void Detector::CloseEventLocked(HANDLE event) {
  if (!event) return;
  // A wait on the last snapshot may hold this event: it is closed when that wait is over.
  if (m_waiting)
    m_retired_events.push_back(event);
  else
    CloseHandle(event);
}

int Detector::IssueReadRequest(session_info& info) {
  ResetEvent(info.event);
  memset(info.overlap, 0, sizeof(OVERLAPPED));
  info.overlap->hEvent = info.event;
  if (!ReadDirectoryChangesW(info.handle, info.system_buffer, kBufferSize, TRUE,
                             FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                 FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION,
                             nullptr, info.overlap, nullptr)) {
    TLOG(ERR, kLog, "ReadDirectoryChangesW: Error Code: %d\n", static_cast<int>(GetLastError()));
    return -1;
  }
  return 0;
}

// --- the task ----------------------------------------------------------------------------

int Detector::Pause() {
  int r = Task::Pause();
  Wake();
  return r;
}

int Detector::Resume() {
  int r = Task::Resume();
  Wake();
  return r;
}

int Detector::Stop() {
  int r = Task::Stop();
  Wake();
  return r;
}

uint64_t Detector::PausedPasses() { return m_paused_passes.load(); }

void Detector::Wake() {
  if (m_wake) SetEvent(m_wake);
}

void Detector::Nap(DWORD ms) {
  if (m_wake)
    WaitForSingleObject(m_wake, ms);
  else
    SleepMs(ms);
}

void Detector::DoTask() {
  TLOG(DEBUG, kLog, "detector start\n");
  for (;;) {
    // Cleared before the state is read: a change made after this wakes the wait below.
    if (m_wake) ResetEvent(m_wake);
    State state = GetState();
    if (state == STOP) {
      TLOG(DEBUG, kLog, "detector stop\n");
      return;
    }
    if (state == PAUSE) {
      // Reads stay pending meanwhile; what changes waits in the system until the resume.
      ++m_paused_passes;
      Nap(kWaitMs);
      continue;
    }
    if (WaitHandle() > 0) {
      ReadFromHandle();
      ReadFromBuffer();
    }
    CheckRoots();
  }
}

int Detector::WaitHandle() {
  HANDLE* list = nullptr;
  DWORD count = 0;
  if (CreatePendingList(list, count) != 0) return -1;
  int r = WaitPendingList(list, count);
  DestroyPendingList(list);
  return r;
}

int Detector::CreatePendingList(HANDLE*& list, DWORD& count) {
  std::lock_guard<std::mutex> g(lock);
  // The sessions' events in session-id order, then the wake event.
  count = static_cast<DWORD>(index.size() + 1);
  list = static_cast<HANDLE*>(malloc(count * sizeof(HANDLE)));
  if (!list) {
    TLOG(ERR, kLog, "malloc:  Error Code: %d\n", static_cast<int>(GetLastError()));
    count = 0;
    return -1;
  }
  DWORD i = 0;
  for (const auto& kv : index) list[i++] = kv.second.event;
  list[i] = m_wake;
  m_waiting = true;
  return 0;
}

void Detector::DestroyPendingList(HANDLE* list) {
  free(list);
  std::lock_guard<std::mutex> g(lock);
  m_waiting = false;
  for (HANDLE ev : m_retired_events) CloseHandle(ev);
  m_retired_events.clear();
}

int Detector::WaitPendingList(HANDLE* list, DWORD count) {
  const DWORD sessions = count - 1;
  if (sessions == 0) {
    TLOG(DEBUG, kLog, "No watch folder.\n");
    Nap(kWaitMs);
    return 0;
  }
  DWORD r = WaitForMultipleObjects(count, list, FALSE, kWaitMs);
  if (r == WAIT_TIMEOUT) {
    TLOG(DEBUG, kLog, "No incoming events\n");
    return 0;
  }
  if (r < WAIT_OBJECT_0 + sessions) {
    TLOG(DEBUG, kLog, "Events at index %d\n", static_cast<int>(r - WAIT_OBJECT_0));
    return 1;
  }
  if (r == WAIT_OBJECT_0 + sessions) return 0;  // woken: the state or the watches changed
  if (r == WAIT_FAILED) {
    TLOG(ERR, kLog, "WaitForMultipleObjects: Error Code: %d\n", static_cast<int>(GetLastError()));
    return -1;
  }
  if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count) {
    TLOG(ERR, kLog, "WaitForMultipleObjects: Abandoned at %d\n", static_cast<int>(r - WAIT_ABANDONED_0));
    return -1;
  }
  TLOG(ERR, kLog, "WaitForMultipleObjects: Return Code %d, Error Code %d\n", static_cast<int>(r),
       static_cast<int>(GetLastError()));
  return -1;
}

void Detector::ReadFromHandle() {
  std::lock_guard<std::mutex> g(lock);
  for (auto& kv : index) {
    session_info& info = kv.second;
    DWORD r = WaitForSingleObject(info.event, 0);
    if (r == WAIT_TIMEOUT) continue;
    if (r != WAIT_OBJECT_0) {
      TLOG(ERR, kLog, "WaitForSingleObject: Return Code %d, Error Code %d\n", static_cast<int>(r),
           static_cast<int>(GetLastError()));
      // Armed afresh, so that the folder is neither left deaf nor woken for nothing.
      EndPendingRead(info);
      IssueReadRequest(info);
      continue;
    }
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(info.handle, info.overlap, &n, FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) {
      // Set before its read ended: cleared, and looked at once more, so that an end that
      // came in between is not missed.
      ResetEvent(info.event);
      ok = GetOverlappedResult(info.handle, info.overlap, &n, FALSE);
      if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) continue;
    }
    if (!ok) {
      TLOG(ERR, kLog, "GetOverlappedResult: Error Code %d\n", static_cast<int>(GetLastError()));
      // The read is over without records: a new one keeps the folder watched.
      IssueReadRequest(info);
      continue;
    }
    if (n > 0 && info.buffer_size + n <= kBufferSize) {
      memcpy(info.read_buffer + info.buffer_size, info.system_buffer, n);
      info.buffer_size += n;
    } else {
      // The changes were lost (or cannot be held): the whole session is compared again.
      TLOG(INFO, kLog, "Event queue overflow, rescan watch\n");
      IssueRescan(kv.first, ustring("/"), false);
      info.buffer_size = 0;
    }
    IssueReadRequest(info);
  }
}

void Detector::ReadFromBuffer() {
  std::vector<uint64_t> missing;
  TranslateBuffers(missing);
  // The notice of a missing folder goes out after the lock.
  ReportMissing(missing);
}

void Detector::TranslateBuffers(std::vector<uint64_t>& missing) {
  std::lock_guard<std::mutex> g(lock);
  const size_t head = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  for (auto& kv : index) {
    session_info& info = kv.second;
    if (info.buffer_size == 0) continue;
    if (!RootHolds(kv.first, info, missing)) {
      info.buffer_size = 0;
      continue;
    }
    m_changed.insert(kv.first);
    size_t off = 0;
    // The chain is followed only as far as it stays inside what was read.
    while (off + head <= info.buffer_size) {
      const auto* rec = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(info.read_buffer + off);
      if (off + head + rec->FileNameLength > info.buffer_size) break;
      Event e;
      if (Translate(e, kv.first, info.path, rec) == 0) PushEvent(e);
      if (rec->NextEntryOffset == 0) break;
      off += rec->NextEntryOffset;
    }
    info.buffer_size = 0;
  }
}

// --- the watched folder's identity -------------------------------------------------------

bool Detector::RootHolds(uint64_t sess_id, const session_info& info, std::vector<uint64_t>& missing) {
  FolderId now;
  const SyncRoots::Lookup found = SyncRoots::ReadId(info.path, now);
  if (found == SyncRoots::kUnknown) return true;
  if (found == SyncRoots::kAbsent) {
    // Nothing at the path: the records are what happened to the folder, and the removals
    // among them wait in the handlers until the folder is back.
    missing.push_back(sess_id);
    return true;
  }
  if (now == info.id) return true;
  // Another folder at the path: what the handle reports happened elsewhere.
  TLOG(WARNING, kLog, "session %llu: '%s' is another folder now, the watched folder's records are dropped\n",
       static_cast<unsigned long long>(sess_id), info.path.c_str_utf8());
  missing.push_back(sess_id);
  return false;
}

void Detector::ReportMissing(const std::vector<uint64_t>& sessions) {
  // A session held as emptied stays so: CheckRoots watches whatever folder comes to its path.
  for (uint64_t sess_id : sessions)
    if (SyncRoots::Get().State(sess_id) == SyncRoots::kPresent)
      SyncRoots::Get().MarkMissing(sess_id, ConnectionOf(sess_id), SyncRoots::kGone);
}

void Detector::CheckRoots() {
  const uint64_t now = SteadyMs();
  if (now < m_next_check_ms) return;
  m_next_check_ms = now + kWaitMs;
  struct Watched {
    uint64_t sess_id;
    ustring path;
    FolderId id;
  };
  std::vector<Watched> watched;
  {
    std::lock_guard<std::mutex> g(lock);
    for (const auto& kv : index) watched.push_back(Watched{kv.first, kv.second.path, kv.second.id});
  }
  std::vector<uint64_t> gone;
  SyncRoots& roots = SyncRoots::Get();
  for (const Watched& w : watched) {
    const SyncRoots::Missing state = roots.State(w.sess_id);
    FolderId at;
    const SyncRoots::Lookup found = SyncRoots::ReadId(w.path, at);
    if (found == SyncRoots::kUnknown) continue;
    const bool there = found == SyncRoots::kThere;
    if (state == SyncRoots::kPresent) {
      m_retry_at_ms.erase(w.sess_id);
      m_probed_ms.erase(w.sess_id);
      m_changed.erase(w.sess_id);
      if (!there || at != w.id) gone.push_back(w.sess_id);
      continue;
    }
    uint64_t& due = m_retry_at_ms[w.sess_id];
    if (now < due) continue;
    due = now + m_retry_ms.load();
    if (!there) continue;
    if (state == SyncRoots::kGone) {
      // Only the folder that was watched comes back on its own; another one at the path
      // waits until the session is added again.
      if (at != w.id) continue;
      if (Watch(w.path, w.sess_id, false) != 0) continue;
      roots.MarkPresent(w.sess_id);
      TLOG(NOTICE, kLog, "session %llu: the watched folder is back at '%s', rescanning\n",
           static_cast<unsigned long long>(w.sess_id), w.path.c_str_utf8());
      IssueRescan(w.sess_id, ustring("/"), true);
      continue;
    }
    // Emptied of what was synced: the folder now at the path (a drive mounted on its mount
    // point) is watched and rescanned, which ends the hold once it holds synced items. The
    // same folder is walked again only once something changed in it, or now and then.
    if (at != w.id) {
      if (Watch(w.path, w.sess_id, false) != 0) continue;
    } else if (!m_changed.count(w.sess_id) && now < m_probed_ms[w.sess_id] + kEmptyProbeFactor * m_retry_ms.load()) {
      continue;
    }
    m_changed.erase(w.sess_id);
    m_probed_ms[w.sess_id] = now;
    IssueRescan(w.sess_id, ustring("/"), true);
  }
  ReportMissing(gone);
}

// --- records to events -------------------------------------------------------------------

void Detector::PrintFileNotifyInformation(const FILE_NOTIFY_INFORMATION* rec) {
  if (!TLOG_ENABLED(DEBUG, kLog)) return;
  std::string name = w32::Utf16ToUtf8(RecordName(rec));
  TLOG(DEBUG, kLog, "Notification: NextEntryOffset: %d, FileNameLength: %d, %s, %s\n",
       static_cast<int>(rec->NextEntryOffset), static_cast<int>(rec->FileNameLength), ActionName(rec->Action),
       name.c_str());
}

int Detector::Translate(Event& e, uint64_t sess_id, const ustring& root, const FILE_NOTIFY_INFORMATION* rec) {
  PrintFileNotifyInformation(rec);
  std::u16string wname = RecordName(rec);
  std::string utf8;
  // A name that is no text (a host name of stray bytes) would read as the session folder.
  if (wname.empty() || !w32::Utf16ToUtf8Strict(reinterpret_cast<const WCHAR*>(wname.data()), wname.size(), utf8)) {
    TLOG(ERR, kLog, "invalid file name in notification (%s)\n", w32::Utf16ToUtf8(wname).c_str());
    return -1;
  }
  const ustring base = Base(root);
  ustring path = ustring("/") + ustring(utf8);
  const DWORD action = rec->Action;
  const bool gone = action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME;
  // The engine's temporary files (two for every download) are dropped before their names
  // are looked up: a name that begins with the working folder's is in it in any form, as
  // that name is no short name.
  if (!gone && IsFromWorkingDirectory(reinterpret_cast<const WCHAR*>(wname.c_str()))) {
    path.replace('\\', '/');
    TLOG(DEBUG, kLog, "ignoring changes to %s\n", path.c_str_utf8());
    return -1;
  }
  ustring full = base + path;

  if (!gone) {
    TLOG(DEBUG, kLog, "original full path: '%s', path: '%s'\n", full.c_str_utf8(), path.c_str_utf8());
    // Made once: two buffers of the longest path for every report cost more than the rest.
    if (m_short_name.size() != kLongPathUnits) m_short_name.assign(kLongPathUnits, u'\0');
    if (m_long_name.size() != kLongPathUnits) m_long_name.assign(kLongPathUnits, u'\0');
    DWORD ns = GetShortPathNameW(full.c_str(), reinterpret_cast<LPWSTR>(&m_short_name[0]), kLongPathUnits);
    if (ns > 0 && ns < kLongPathUnits) {
      m_short_name[ns] = u'\0';
      DWORD nl = GetLongPathNameW(reinterpret_cast<LPCWSTR>(m_short_name.c_str()),
                                  reinterpret_cast<LPWSTR>(&m_long_name[0]), kLongPathUnits);
      const size_t skip = Units(base) + 1;
      if (nl > skip && nl < kLongPathUnits) {
        const std::u16string longp(m_long_name.data(), nl);
        full = ustring(longp.c_str());
        wname = longp.substr(skip);
        path = ustring("/") + ustring(wname.c_str());
      }
    }
    TLOG(DEBUG, kLog, "converted full path: '%s', path: '%s'\n", full.c_str_utf8(), path.c_str_utf8());
  }
  path.replace('\\', '/');
  full.replace('\\', '/');

  if (IsFromPrivateDirectory(full)) return -1;

  if (IsFromWorkingDirectory(reinterpret_cast<const WCHAR*>(wname.c_str()))) {
    if ((action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME) &&
        (rec->FileNameLength == kWorkingDirectoryUnits * sizeof(WCHAR) || IsRecycleBin(path))) {
      TLOG(DEBUG, kLog, "recreating working directory (%d)\n", static_cast<int>(action));
      CreateWorkingDirectory(root);
    }
    TLOG(DEBUG, kLog, "ignoring changes to %s\n", path.c_str_utf8());
    return -1;
  }

  switch (action) {
    case FILE_ACTION_ADDED:
      e.m_type = Event::EV_CREATE;
      break;
    case FILE_ACTION_REMOVED:
      e.m_type = Event::EV_REMOVE;
      break;
    case FILE_ACTION_MODIFIED:
      e.m_type = Event::EV_MODIFY;
      break;
    case FILE_ACTION_RENAMED_OLD_NAME:
      TLOG(DEBUG, kLog, "hide rename event (%s)\n", path.c_str_utf8());
      cache[sess_id] = path;
      return -1;
    case FILE_ACTION_RENAMED_NEW_NAME: {
      auto it = cache.find(sess_id);
      if (it != cache.end()) {
        e.m_type = Event::EV_RENAME;
        e.m_opt = path;
        e.m_path = it->second;
        cache.erase(it);
      } else {
        // No old name within the tree: the item came in from outside.
        e.m_type = Event::EV_CREATE;
      }
      break;
    }
    default:
      TLOG(ERR, kLog, "invalie file action (%d)\n", static_cast<int>(action));
      return -1;
  }
  if (e.m_type != Event::EV_RENAME) e.m_path = path;

  FILE_INFO st;
  if (FSStat(full, st, true) != 0 || !st.isExist) {
    // Gone already: what it was comes from the session's database.
    Registry::Entry entry;
    if (Registry::getInstance().Find(sess_id, entry) != 1) {
      TLOG(WARNING, kLog, "can not find registry entry for session %llu \n", static_cast<unsigned long long>(sess_id));
      return -1;
    }
    DBFileInfo row;
    if (!entry.event_db || entry.event_db->getEventInfo(e.m_path, row) != 1) {
      TLOG(ERR, kLog, "can't find file type of deleted item %s\n", path.c_str_utf8());
      return -1;
    }
    if (row.fileType != 0) e.setDir();
    TLOG(DEBUG, kLog, "file type of deleted item %s is %d\n", path.c_str_utf8(), static_cast<int>(row.fileType));
  } else {
    DWORD attrs = GetFileAttributesW(full.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & kIgnoredAttributes)) return -1;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      e.setDir();
      // A folder's own times never become events.
      if (action == FILE_ACTION_MODIFIED) return -1;
    }
    // What a download just put here, still as it was left.
    if (e.m_type != Event::EV_RENAME && OwnWrites::Get().IsOwn(sess_id, e.m_path, full, e.isDir())) {
      TLOG(DEBUG, kLog, "this client's own change of %s, dropped\n", path.c_str_utf8());
      return -1;
    }
  }
  e.m_sess_id = sess_id;
  return 0;
}

void Detector::PushEvent(Event& e) {
  TLOG(DEBUG, kLog, "PushEvent: %s at %llu\n", e.m_path.c_str_utf8(), static_cast<unsigned long long>(e.m_sess_id));
  EventManager& mgr = EventManager::getInstance();
  if (e.m_type == Event::EV_RENAME) {
    Event removal = e;
    removal.m_type = Event::EV_REMOVE;
    removal.m_opt.clear();
    e.m_type = Event::EV_CREATE;
    e.m_path = e.m_opt;
    e.m_opt.clear();
    mgr.PushLocalEvent(removal);
    mgr.PushLocalEvent(e);
  } else {
    mgr.PushLocalEvent(e);
  }
  if (e.isDir() && e.m_type == Event::EV_CREATE) IssueExpand(e.m_sess_id, e.m_path);
}

// --- private and working folders ---------------------------------------------------------

void Detector::CreateWorkingDirectory(const ustring& root) {
  TLOG(DEBUG, kLog, "creating working directory under %s\n", root.c_str_utf8());
  ustring working = Base(root) + "/.KestrovaWorkingDirectory";
  ustring recycle = working + "/#KvelRecycle";
  CreateDirectoryW(working.c_str(), nullptr);
  SetFileAttributesW(working.c_str(), FILE_ATTRIBUTE_HIDDEN);
  CreateDirectoryW(recycle.c_str(), nullptr);
  SetFileAttributesW(recycle.c_str(), FILE_ATTRIBUTE_HIDDEN);
}

bool Detector::IsFromWorkingDirectory(const WCHAR* name) {
  const char16_t* n = reinterpret_cast<const char16_t*>(name);
  for (size_t i = 0; i < kWorkingDirectoryUnits; ++i) {
    if (n[i] == 0 || Lower(n[i]) != Lower(kWorkingDirectory[i])) return false;
  }
  char16_t next = n[kWorkingDirectoryUnits];
  return next == 0 || next == u'/' || next == u'\\';
}

bool Detector::IsFromPrivateDirectory(const ustring& full_path) {
  // A plain prefix: a sibling whose name merely begins with one of them counts too.
  for (const ustring& dir : private_dirs) {
    if (dir.size() > 0 && full_path.size() >= dir.size() &&
        memcmp(full_path.c_str_utf8(), dir.c_str_utf8(), dir.size()) == 0)
      return true;
  }
  return false;
}

bool Detector::IsRecycleBin(const ustring& path) { return strcmp(path.c_str_utf8(), kRecycleBinPath) == 0; }
