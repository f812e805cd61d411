#include "upload-local-handler.h"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "blackwhitelist.h"
#include "conflict-rename.h"
#include "daemon-clock.h"
#include "error-callbacks.h"
#include "event-builder.h"
#include "file-helper.h"
#include "file-op-win.h"
#include "filter-helper.h"
#include "handler-helper.h"
#include "log.h"
#include "pobject-helper.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "resume-mgr.h"
#include "rsapi.h"
#include "utility.h"

namespace {

const char* const kLog = "worker_debug";
const char* const kResumeKind = "Upload";
const char* const kLocalStatusKey = "local_status";

bool IsDirEvent(const Event& e) { return (e.m_mode & Event::F_DIR) != 0; }

// Paths whose file changed while it was read or sent, shared by every worker: the state last
// seen and when, by the daemon's clock. A path leaves when an upload of it commits a state
// that held still from the read to the commit.
struct Unsettled {
  UploadLocalHandler::HostStatus status;
  uint32_t seen_at = 0;
};
const size_t kMaxUnsettled = 4096;
std::mutex unsettled_lock;
std::map<std::string, Unsettled> unsettled;

std::string UnsettledKey(uint64_t sess_id, const ustring& path) {
  return std::to_string(sess_id) + "|" + path.c_str_utf8();
}

void NoteUnsettled(const std::string& key, const UploadLocalHandler::HostStatus& status) {
  std::lock_guard<std::mutex> lock(unsettled_lock);
  // A bound for paths whose sessions went away before they settled: their wait is lost, not
  // their upload.
  if (unsettled.size() >= kMaxUnsettled && unsettled.count(key) == 0) unsettled.clear();
  Unsettled& u = unsettled[key];
  u.status = status;
  u.seen_at = DaemonNow();
}

void Settle(const std::string& key) {
  std::lock_guard<std::mutex> lock(unsettled_lock);
  unsettled.erase(key);
}

// Files recorded as in sync while the second of their write time (two on a FAT volume) was
// not over: a later write within it leaves size and whole-second time as recorded, so for
// them the full status at the record is kept, and the check that skips reading compares it.
struct RecentlyInSync {
  UploadLocalHandler::HostStatus status;
  uint32_t over_at = 0;  // from this daemon second on, any later write shows in the time
};
const size_t kMaxRecentlyInSync = 4096;
std::mutex in_sync_lock;
std::map<std::string, RecentlyInSync> recently_in_sync;

void NoteInSync(const std::string& key, const UploadLocalHandler::HostStatus& status, uint32_t recorded_mtime,
                bool fat_volume) {
  const uint32_t now = DaemonNow();
  // One second more for the file system's clock, which may lag the daemon's by a tick.
  const uint32_t over_at = recorded_mtime + (fat_volume ? 2u : 1u) + 1u;
  std::lock_guard<std::mutex> lock(in_sync_lock);
  if (now >= over_at) {
    recently_in_sync.erase(key);
    return;
  }
  if (recently_in_sync.size() >= kMaxRecentlyInSync) {
    for (auto it = recently_in_sync.begin(); it != recently_in_sync.end();)
      it = it->second.over_at <= now ? recently_in_sync.erase(it) : std::next(it);
    if (recently_in_sync.size() >= kMaxRecentlyInSync) recently_in_sync.clear();
  }
  recently_in_sync[key] = RecentlyInSync{status, over_at};
}

// True when the file is not the state recorded as in sync within its second.
bool ChangedSinceInSync(const std::string& key, const UploadLocalHandler::HostStatus& now_status) {
  std::lock_guard<std::mutex> lock(in_sync_lock);
  auto it = recently_in_sync.find(key);
  if (it == recently_in_sync.end()) return false;
  if (it->second.status != now_status) return true;
  if (DaemonNow() >= it->second.over_at) recently_in_sync.erase(it);
  return false;
}

// Looks at the file while its data is being sent: a change raises the flag that the send
// polls, and so does the worker's own abort flag, which the send then no longer sees itself.
class TransferWatch {
 public:
  TransferWatch(const ustring& path, const UploadLocalHandler::HostStatus& sent, const int* worker_flag)
      : path_(path), sent_(sent), worker_flag_(worker_flag), thread_([this] { Run(); }) {}
  ~TransferWatch() { Stop(); }
  const int* Flag() const { return &flag_; }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool Changed() const { return changed_; }
  const UploadLocalHandler::HostStatus& Seen() const { return seen_; }

 private:
  static constexpr int kLookMs = 20;
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (worker_flag_ != nullptr && __atomic_load_n(worker_flag_, __ATOMIC_ACQUIRE) != 0)
        __atomic_store_n(&flag_, 1, __ATOMIC_RELEASE);
      if (!changed_) {
        lock.unlock();
        UploadLocalHandler::HostStatus now;
        const bool read = UploadLocalHandler::TakeHostStatus(path_, now);
        lock.lock();
        if (read && now != sent_) {
          seen_ = now;
          changed_ = true;
          __atomic_store_n(&flag_, 1, __ATOMIC_RELEASE);
        }
      }
      wake_.wait_for(lock, std::chrono::milliseconds(kLookMs));
    }
  }

  const ustring path_;
  const UploadLocalHandler::HostStatus sent_;
  const int* const worker_flag_;
  int flag_ = 0;
  bool changed_ = false;  // written by the watch, read after Stop
  UploadLocalHandler::HostStatus seen_;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace

bool UploadLocalHandler::TakeHostStatus(const ustring& full_path, HostStatus& out) {
  return ReadItemStatus(full_path, out);
}

void UploadLocalHandler::ForgetUnsettled() {
  {
    std::lock_guard<std::mutex> lock(unsettled_lock);
    unsettled.clear();
  }
  std::lock_guard<std::mutex> lock(in_sync_lock);
  recently_in_sync.clear();
}

bool UploadLocalHandler::ChangedSinceRead(const char* when) {
  EventContext& ctx = GetContext();
  HostStatus now;
  const bool read = TakeHostStatus(ctx.GetFullPath(), now);
  if (read && now == hashed_status) return false;
  TLOG(INFO, kLog, "File '%s' changed since it was read for upload (%s), upload it again once it is quiet.\n",
       ctx.GetFullPath().c_str_utf8(), when);
  NoteUnsettled(UnsettledKey(ctx.GetEntry().sess_id, ctx.GetPath()), now);
  return true;
}

bool UploadLocalHandler::WaitsForQuiet(const HostStatus& now) {
  EventContext& ctx = GetContext();
  const std::string key = UnsettledKey(ctx.GetEntry().sess_id, ctx.GetPath());
  const uint32_t t = DaemonNow();
  std::lock_guard<std::mutex> lock(unsettled_lock);
  auto it = unsettled.find(key);
  if (it == unsettled.end()) return false;
  Unsettled& u = it->second;
  // Another state than the last one seen, or a clock put back: the quiet time starts now.
  if (u.status != now || t < u.seen_at) {
    u.status = now;
    u.seen_at = t;
    return true;
  }
  return t - u.seen_at < kQuietSeconds;
}

bool UploadLocalHandler::FilterEvent() { return (GetContext().GetEvent().m_mode & Event::F_SERVER) == 0; }

int UploadLocalHandler::Handle() {
  EventContext& ctx = GetContext();
  have_hashed_stat = false;
  hashed_size = 0;
  hashed_mtime = 0;
  hashed_status = HostStatus();
  job_saved = false;

  File local_file(ctx.GetFullPath(), true);
  SetAbortable(true);
  if (!IsEventTypeMatched(local_file)) return 0;

  int filter_type = 0;
  if (TestUploadLocalFilter(local_file, filter_type) != 1) return HandleFilteredEvent(filter_type);

  Registry::Entry& entry = ctx.GetEntry();
  if (entry.read_only && (ctx.GetEvent().m_mode & Event::F_SERVER) == 0) {
    TLOG(INFO, kLog, "Worker (%d): File '%s' in registry entry (with session id %llu) is read-only, ignore event.\n",
         GetWorkerId(), ctx.GetFullPath().c_str_utf8(), static_cast<unsigned long long>(entry.sess_id));
    return 0;
  }
  if (!local_file.CanRead()) {
    TLOG(ERR, kLog, "Worker (%d): unable to handle locked/no permission file '%s'.\n", GetWorkerId(),
         ctx.GetFullPath().c_str_utf8());
    return ERR_LOCKED_FILE;
  }

  SetWorkingType(W_TYPE_UPLOAD);
  DBFileInfo base = ctx.GetDatabaseInfo();
  int r = HandleUpload(local_file, base);
  if (r < 0) return r;
  CheckAndHandleFileRemovedDuringUpload(local_file);
  SetUINotification(UI_NOTIFY_CLIENT_MODIFY);
  return 0;
}

bool UploadLocalHandler::IsEventTypeMatched(const File& file) {
  const Event& e = GetContext().GetEvent();
  if (!file.Exists()) {
    TLOG(INFO, kLog, "Path '%s' cannot be uploaded. (vanish)\n", file.GetPath().c_str_utf8());
    // The worker finishes the event, then the callback queues the item's removal.
    CreateEventCallback* callback = new CreateEventCallback();
    callback->SetLocalRemoveEvent(e.m_path, IsDirEvent(e));
    SetErrorAction(ACTION_DONE, callback);
    return false;
  }
  if (!file.IsFile() && !file.IsDirectory()) {
    TLOG(INFO, kLog, "Path '%s' cannot be uploaded. (unsupported file type)\n", file.GetPath().c_str_utf8());
    return false;
  }
  return true;
}

int UploadLocalHandler::TestUploadLocalFilter(const File& local_file, int& filter_type) {
  EventContext& ctx = GetContext();
  const ustring event_path = ctx.GetPath();
  const char* path = event_path.c_str_utf8();
  int code = FilterHelper::TestSystemFilter(ctx);
  if (code != 0) {
    TLOG(WARNING, kLog, "Filtered Event (system): '%s' (blocked: %d)\n", path, code);
    SetSystemFilterType(code);
    filter_type = code;
    return 0;
  }
  code = FilterHelper::TestCommonFilter(ctx);
  if (code != 0) {
    TLOG(WARNING, kLog, "Filtered Event (session): '%s' (blocked: %d).\n", path, code);
    filter_type = code;
    return 0;
  }
  if (local_file.IsDirectory()) return 1;

  code = BlackList2::getInstance().TestFileSize(local_file.GetSize());
  if (code != 0) {
    TLOG(WARNING, kLog, "Filtered Event (system): '%s' (blocked: %d).\n", path, code);
    SetSystemFilterType(code);
    filter_type = code;
    return 0;
  }
  code = ctx.GetBlackList().TestFileSize(local_file.GetSize());
  if (code == 0) code = ctx.ServerBlackLists().TestFileSize(local_file.GetSize());
  if (code != 0) {
    TLOG(WARNING, kLog, "Filtered Event (session): '%s' (blocked: %d).\n", path, code);
    filter_type = code;
    return 0;
  }
  return 1;
}

int UploadLocalHandler::HandleFilteredEvent(int filter_type) {
  EventContext& ctx = GetContext();
  SetUINotification(UI_NOTIFY_FILTERED);
  if (IsSystemFilterType(filter_type)) return 0;
  if (!FileEventDB::IsValidFilterType(filter_type)) {
    TLOG(WARNING, kLog, "filter type %d is not accepted\n", filter_type);
    return 0;
  }
  FilteredEvent fe = FileEventDB::ToFilteredEvent(ctx.GetEvent(), FilteredEvent::FILTERED_SELECTIVE_SYNC);
  if (ctx.GetEventDatabaseSafe().setLocalFilteredEvent(fe) < 0) {
    TLOG(ERR, kLog, "Failed to setLocalFilteredEvent for session '%llu', path '%s'.\n",
         static_cast<unsigned long long>(ctx.GetEntry().sess_id), ctx.GetPath().c_str_utf8());
    return ERR_SYS;
  }
  TLOG(INFO, kLog, "Worker (%d): File '%s' cannot pass filter testing.\n", GetWorkerId(),
       ctx.GetFullPath().c_str_utf8());
  return 0;
}

int UploadLocalHandler::HandleUpload(File& local_file, DBFileInfo& base_finfo) {
  if (local_file.IsFile()) {
    HostStatus now;
    if (!TakeHostStatus(local_file.GetPath(), now)) return ERR_SYS;
    if (WaitsForQuiet(now)) {
      // Given back: the worker's wait on a returned event spaces the looks.
      TLOG(INFO, kLog, "File '%s' is still being changed, upload it once it is quiet.\n",
           local_file.GetPath().c_str_utf8());
      return ERR_INT;
    }
  }
  int r = IsEventResumable() ? ResumeUpload(local_file, base_finfo) : StartNewUpload(local_file, base_finfo);
  return r > 0 ? 0 : r;
}

int UploadLocalHandler::StartNewUpload(File& local_file, DBFileInfo& base_finfo) {
  EventContext& ctx = GetContext();
  TLOG(DEBUG, kLog, "Start new upload for '%s'\n", local_file.GetPath().c_str_utf8());
  int r = CheckAndHandleBaseNameConflict();
  if (r != 1) return r;

  PObject request;
  PObject response;
  TempFile sign_file(ctx.GetSignatureDirectory());
  const bool resumable = local_file.IsFile() && local_file.GetSize() > kResumableThreshold;

  r = PrepareUploadRequest(resumable, local_file, base_finfo, request, sign_file);
  if (r < 0) return r;
  if (IsFakeUploadRequest(base_finfo, request)) {
    CheckAndHandleOnlyMtimeChange(local_file, base_finfo, request);
    return 0;
  }
  r = Upload(resumable, request, response, sign_file.getPath());
  const ustring& working_dir = ctx.GetWorkingDirectory();
  // A saved job continues with this signature and delta, so they outlive this attempt.
  // Without a job or a commit they have no use left: every retry would leave another delta
  // as large as the change, and the signature folder is never emptied as a whole.
  if (job_saved) {
    sign_file.convert_permanent();
  } else if (r < 0 || response.hasMember("error")) {
    const uint32_t code = static_cast<const PObject&>(response)["error"]["code"].asUInt32();
    const bool refused = r >= 0;
    if (refused) ForgetRefusedDeltaBase(request, base_finfo, code);
    PObjectHelper::ClearPObject(request, working_dir);
    PObjectHelper::ClearPObject(response, working_dir);
    return refused ? HandleUploadResponseError(code) : r;
  }
  if (r < 0) return r;
  if (response.hasMember("error")) return HandleUploadResponseError(response["error"]["code"].asUInt32());

  if (CommitDatabase(request, response, base_finfo, sign_file.getPath()) != 0) {
    TLOG(ERR, kLog, "Failed to update local event database.\n");
    PObjectHelper::ClearPObject(request, working_dir);
    PObjectHelper::ClearPObject(response, working_dir);
    return ERR_SYS;
  }
  if (local_file.IsFile()) sign_file.convert_permanent();
  PObjectHelper::ClearPObject(request, working_dir);
  PObjectHelper::ClearPObject(response, working_dir);
  return 0;
}

int UploadLocalHandler::CheckAndHandleBaseNameConflict() {
  EventContext& ctx = GetContext();
  const ustring base_name = FileHelper::GetBaseName(ctx.GetPath());
  if (base_name.empty()) return 1;
  const char last = base_name[base_name.size() - 1];
  const ustring full_path = ctx.GetFullPath();
  const ustring& computer = ctx.GetConnectionInfo().computer_name;
  int r;
  if (last == ' ') {
    TLOG(WARNING, kLog, "TestBaseNameConflict: WhiteSpaceConflict '%s'.\n", full_path.c_str_utf8());
    r = WhiteSpaceConflictRename(full_path, base_name, computer);
  } else if (last == '.') {
    TLOG(WARNING, kLog, "TestBaseNameConflict: TailCharacterConflict '%s'.\n", full_path.c_str_utf8());
    r = ConflictRename(full_path, computer, "TailCharacterConflict");
  } else {
    return 1;
  }
  return r < 0 ? ERR_SYS : 0;
}

int UploadLocalHandler::PrepareUploadRequest(bool do_resume_upload, const File& file, const DBFileInfo& record,
                                             PObject& request, TempFile& sign_file) {
  EventContext& ctx = GetContext();
  InitRequest(request, do_resume_upload ? "resume_upload" : "upload");
  request["session"] = ctx.GetConnectionInfo().session;
  request["view_id"] = static_cast<PObject::integer_type>(ctx.GetViewId());
  request["node_id"] = static_cast<PObject::integer_type>(ctx.GetNodeId());
  request["sync_id"] = static_cast<PObject::integer_type>(record.syncID);
  request["max_id"] = static_cast<PObject::integer_type>(record.maxSyncID);
  const ustring remote = ctx.GetRemoteWatch();
  request["path"] = remote == "/" ? ctx.GetPath() : remote + ctx.GetPath();
  if (file.IsDirectory()) {
    request["is_dir"] = true;
  } else {
    request["is_dir"] = false;
    int r = PrepareFileBlock(request, sign_file);
    if (r < 0) {
      TLOG(ERR, kLog, "Failed to prepare file block for '%s'. %s.\n", ctx.GetFullPath().c_str_utf8(), GetErrorString(r));
      return r;
    }
  }
  int r = PrepareMtime(file, record, request);
  if (r < 0) {
    TLOG(ERR, kLog, "Failed to PrepareMtime for '%s'.\n", ctx.GetFullPath().c_str_utf8());
    return r;
  }
  return 0;
}

int UploadLocalHandler::PrepareFileBlock(PObject& request, TempFile& sign_file) {
  EventContext& ctx = GetContext();
  const ustring full_path = ctx.GetFullPath();
  const DBFileInfo base = ctx.GetDatabaseInfo();
  File file(full_path, true);
  TempFile delta_file(ctx.GetWorkingDirectory());
  // The content sent is the content of this moment: the commit records this time.
  have_hashed_stat = true;
  hashed_size = file.GetSize();
  hashed_mtime = file.GetLastModifiedTime();
  if (!TakeHostStatus(full_path, hashed_status)) return ERR_SYS;

  ustring hash;
  bool refer = false;
  bool with_delta = false;
  const std::string key = UnsettledKey(ctx.GetEntry().sess_id, ctx.GetPath());
  bool weak_unchanged = base.syncID != 0 && !FileHelper::LocallyModified(ctx, file, base);
  if (weak_unchanged && ChangedSinceInSync(key, hashed_status)) {
    TLOG(INFO, kLog, "PrepareFileBlock: File '%s' changed within the second it was recorded in, read it\n",
         full_path.c_str_utf8());
    weak_unchanged = false;
  }
  if (weak_unchanged && OwnWrites::Get().ChangedSinceWritten(ctx.GetEntry().sess_id, ctx.GetPath())) {
    TLOG(INFO, kLog, "PrepareFileBlock: File '%s' changed after it was downloaded, read it\n", full_path.c_str_utf8());
    weak_unchanged = false;
  }
  if (weak_unchanged) {
    TLOG(INFO, kLog, "PrepareFileBlock: File '%s' is not modified. (weak check)\n", full_path.c_str_utf8());
    hash = base.fileCheckSum;
    refer = true;
  } else {
    if (sign_file.create() != 0) {
      TLOG(ERR, kLog, "PrepareFileBlock: Failed to create signature.\n");
      return ERR_SYS;
    }
    // The file's hash and signature (the first read adds a delta against the last version's).
    auto hash_and_sign = [&](SimpleFileReader& r) {
      r.setAbortFlag(const_cast<int*>(GetAbortFlag()));
      r.setFile(full_path);
      r.setHashString(hash);
      r.setSignature(sign_file.getPath(), kSignatureBlockLength, kSignatureStrongLength);
    };
    SimpleFileReader reader;
    hash_and_sign(reader);

    FILE_INFO base_sign;
    if (base.syncID != 0 && base.fileType == 0 && !base.signaturePath.empty() &&
        FSStat(base.signaturePath, base_sign, true) == 0 && base_sign.isExist && base.fileSize != 0) {
      if (delta_file.create() != 0) {
        TLOG(ERR, kLog, "PrepareFileBlock: Failed to create temporary delta file, try it again\n");
        return ERR_SYS;
      }
      TLOG(DEBUG, kLog, "PrepareFileBlock: prepare delta file at '%s'\n", delta_file.getPath().c_str_utf8());
      reader.setDelta(delta_file.getPath(), base.signaturePath);
      with_delta = true;
    } else {
      TLOG(DEBUG, kLog, "PrepareFileBlock: Cannot retrieve base event info for file '%s'\n", full_path.c_str_utf8());
    }
    int read = reader.readFile();
    if (read < 0 && with_delta) {
      // A read that fails with the last version's signature and succeeds without it had an
      // unusable signature (the system lost its last write): the whole file goes instead.
      SimpleFileReader whole;
      hash_and_sign(whole);
      read = whole.readFile();
      if (read >= 0) {
        with_delta = false;
        ForgetBaseSignature(base, "cannot be read");
      }
    }
    if (read < 0) {
      TLOG(ERR, kLog, "PrepareFileBlock: Failed to read file for '%s', try it again\n", full_path.c_str_utf8());
      return ERR_SYS;
    }
    // A hash is of one version only when nothing changed from before the read to after it,
    // at full resolution: a change within the same second leaves size and time as they were.
    File now(full_path, true);
    if (now != file || ChangedSinceRead("read")) {
      TLOG(INFO, kLog, "PrepareFileBlock: File '%s' is modified while preparing upload (file system), try it again\n",
           full_path.c_str_utf8());
      return ERR_INT;
    }
    if (hash == base.fileCheckSum) {
      TLOG(INFO, kLog, "PrepareFileBlock: File content of '%s' is not changed, do refer\n", full_path.c_str_utf8());
      refer = true;
    }
  }

  PObject& block = request["file"];
  block["size"] = static_cast<PObject::integer_type>(file.GetSize());
  block["hash"] = hash;
  if (refer) {
    block["refer"] = true;
    return 0;
  }
  PObject::binary_type data;
  if (with_delta) {
    delta_file.convert_permanent();
    FILE_INFO info;
    int sr = FSStat(delta_file.getPath(), info, true);
    if (sr != 0) {
      TLOG(ERR, kLog, "PrepareFileBlock: FSStat(%s) returns %d\n", delta_file.getPath().c_str_utf8(), sr);
      // The request will never name it: nothing else would delete it.
      FSRemove(delta_file.getPath(), false);
      return ERR_SYS;
    }
    data.path = delta_file.getPath();
    data.length = info.size;
  } else {
    data.path = full_path;
    data.length = file.GetSize();
  }
  data.offset = 0;
  block["refer"] = false;
  block["is_delta"] = with_delta;
  block["data"] = data;
  return 0;
}

int UploadLocalHandler::PrepareMtime(const File& local_file, const DBFileInfo& db_info, PObject& request) {
  const uint32_t t = AdjustMtime(local_file.GetLastModifiedTime());
  PObject& mtime = request["mtime"];
  if (db_info.syncID != 0 && t == db_info.fileModTime) {
    mtime["refer"] = true;
    TLOG(DEBUG, kLog, "PrepareMtime: same mtime as the base version.\n");
  } else {
    mtime["refer"] = false;
    mtime["mtime"] = t;
    TLOG(DEBUG, kLog, "PrepareMtime: new mtime: %u\n", t);
  }
  return 0;
}

uint32_t UploadLocalHandler::AdjustMtime(uint32_t orig_mtime) {
  return GetContext().GetEntry().isMSDOS ? (orig_mtime & ~1u) : orig_mtime;
}

bool UploadLocalHandler::IsFakeUploadRequest(const DBFileInfo& db_info, const PObject& request) {
  if (db_info.syncID == 0) return false;
  const bool is_dir = request["is_dir"].asBool();
  if (is_dir != (db_info.fileType != 0)) {
    TLOG(INFO, kLog, "local file type does not match db record: '%s'\n", GetContext().GetPath().c_str_utf8());
    return false;
  }
  if (!is_dir && !request["file"]["refer"].asBool()) return false;
  TLOG(INFO, kLog, "Fake upload request.\n");
  return true;
}

int UploadLocalHandler::CheckAndHandleOnlyMtimeChange(File& file, DBFileInfo& record, PObject& /*request*/) {
  // The time of the content that was compared, not of a later look at the file.
  const uint32_t t = AdjustMtime(have_hashed_stat ? hashed_mtime : file.GetLastModifiedTime());
  if (have_hashed_stat && file.IsFile()) {
    EventContext& ctx = GetContext();
    if (ChangedSinceRead("time only")) {
      // The time would say the changed file is the synchronised one.
      PushUploadEvent(ctx.GetEntry(), ctx.GetPath(), false);
      return 0;
    }
    const std::string key = UnsettledKey(ctx.GetEntry().sess_id, ctx.GetPath());
    Settle(key);
    NoteInSync(key, hashed_status, t, ctx.GetEntry().isMSDOS);
    OwnWrites::Get().ForgetChanged(ctx.GetEntry().sess_id, ctx.GetPath());
  }
  if (t != record.localFileModTime) {
    TLOG(INFO, kLog, "UploadLocal: Dir attr of '%s' is not changed, adjust db local mtime.(%u:%u)\n",
         GetContext().GetPath().c_str_utf8(), t, record.localFileModTime);
    GetContext().GetEventDatabaseSafe().updateEventRecordLocalMtime(record.path.empty() ? GetContext().GetPath()
                                                                                         : record.path,
                                                                    t);
  }
  return 0;
}

int UploadLocalHandler::Upload(bool resumable, PObject& request, PObject& response, const ustring& sign_file_path) {
  return resumable ? ResumableUpload(request, response, sign_file_path) : SimpleUpload(request, response);
}

int UploadLocalHandler::SimpleUpload(const PObject& request, PObject& response) {
  // The text of a request with its data costs more than the request: made only when logged.
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Simple Upload send request: %s\n", request.toString().c_str_utf8());
  int r = SendTransfer(SCMD_EVT_RECV_4, request, response);
  if (r < 0) return r;
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Simple Upload recv response: %s\n", response.toString().c_str_utf8());
  return 0;
}

void UploadLocalHandler::ForgetBaseSignature(const DBFileInfo& base, const char* why) {
  if (base.signaturePath.empty()) return;
  TLOG(WARNING, kLog, "The signature of the last version of '%s' %s; the whole file is sent.\n",
       GetContext().GetFullPath().c_str_utf8(), why);
  // Left in place, the next try meets it again and removes it then.
  if (FSRemove(base.signaturePath, false) != 0)
    TLOG(WARNING, kLog, "The signature '%s' could not be removed.\n", base.signaturePath.c_str_utf8());
}

void UploadLocalHandler::ForgetRefusedDeltaBase(const PObject& request, const DBFileInfo& base, uint32_t code) {
  if (!request["file"]["is_delta"].asBool()) return;
  // Access, space, conflicts, the session, the upload's own states (the base gone or changed
  // on the NAS, no access), removals and resuming say nothing of the delta; any other refusal
  // may be the NAS finding that it does not rebuild the file (a signature that is not of the
  // NAS's version): the next try must not build the same delta again.
  switch (code & 0xF000) {
    case 0x1000: case 0x2000: case 0x3000: case 0x4000: case 0x5000: case 0x6000:
    case 0x9000: case 0xA000: case 0xB000:
      return;
    default:
      ForgetBaseSignature(base, "does not give the NAS's version");
  }
}

int UploadLocalHandler::HandleUploadResponseError(uint32_t error_code) {
  EventContext& ctx = GetContext();
  const int converted = HandlerHelper::ConvertResponseErrorToHandlerError(error_code);
  const ustring full_path_text = ctx.GetFullPath();
  const char* full_path = full_path_text.c_str_utf8();
  if (error_code == SPROTO_ERR_UPLOAD_NOBASE) {
    TLOG(INFO, kLog, "File is removed during transfer, try it again.\n");
    ctx.RemoveLocalDatabaseInfo();
    return ERR_INT;
  }
  if (error_code == SPROTO_ERR_UPLOAD_BASE_CHANGED) {
    TLOG(INFO, kLog, "'%s' is changed on the server side, wait.\n", full_path);
    return 0;
  }
  if (error_code == SPROTO_ERR_CONFLICT_MAC_ATTR) {
    TLOG(INFO, kLog, "Wait until '%s' is synced with server.\n", full_path);
    return 0;
  }
  if ((error_code & 0xF000) == 0x6000) {
    TLOG(INFO, kLog, "Pathname '%s' conflict.\n", full_path);
    if (ConflictRename(ctx.GetFullPath(), ctx.GetConnectionInfo().computer_name, "Conflict") < 0) return ERR_SYS;
    return ERR_INT;
  }
  if (error_code == SPROTO_ERR_INTERNAL) {
    TLOG(ERR, kLog, "Bad response: %s\n", GetErrorString(converted));
    ctx.RemoveLocalDatabaseInfo();
    return ERR_INT;
  }
  if ((error_code & 0xF000) == 0xB000) return ERR_INT;
  if (error_code == SPROTO_ERR_UPLOAD_NO_ACCESS || error_code == SPROTO_ERR_UPLOAD_NO_PERMISSION ||
      error_code == SPROTO_ERR_UPLOAD_FILTERED) {
    TLOG(ERR, kLog, "UploadFile: path [%s] has no access permission\n", full_path);
    FilteredEvent fe = FileEventDB::ToFilteredEvent(ctx.GetEvent(), FilteredEvent::FILTERED_ACL);
    if (ctx.GetEventDatabaseSafe().setLocalFilteredEvent(fe) < 0) {
      TLOG(ERR, kLog, "setLocalAclFilteredEvent failed for path '%s'\n", ctx.GetPath().c_str_utf8());
      return ERR_SYS;
    }
    return converted;
  }
  TLOG(ERR, kLog, "Bad response: %s\n", GetErrorString(converted));
  // A refusal that maps to no client code is still a refusal: nothing was committed, and
  // finishing the event as done would hide it from the worker's error count and report.
  return converted != 0 ? converted : ERR_SERVER;
}

void UploadLocalHandler::CheckAndHandleFileRemovedDuringUpload(const File& file) {
  EventContext& ctx = GetContext();
  File now(file.GetPath(), true);
  if (!now.Exists()) {
    TLOG(INFO, kLog, "File removed during upload progress, add event remove for '%s'.\n",
         file.GetPath().c_str_utf8());
    PushLocalRemoveEvent(ctx.GetEntry(), ctx.GetPath(), IsDirEvent(ctx.GetEvent()));
  }
}

int UploadLocalHandler::SendStep(uint8_t command, const PObject& request, PObject& reply, bool abort_waiting) {
  ProtocolClient client = GetContext().GetProtocolClient();
  if (abort_waiting)
    client.SetAbortFlag(GetAbortFlag());
  else
    client.SetSendAbortFlag(GetAbortFlag());
  return client.Request(command, request, reply, kRequestTimeout);
}

int UploadLocalHandler::SendTransfer(uint8_t command, const PObject& request, PObject& reply) {
  EventContext& ctx = GetContext();
  if (!have_hashed_stat || !request.hasMember("file")) return SendStep(command, request, reply, false);
  TransferWatch watch(ctx.GetFullPath(), hashed_status, GetAbortFlag());
  ProtocolClient client = ctx.GetProtocolClient();
  client.SetSendAbortFlag(watch.Flag());
  const int r = client.Request(command, request, reply, kRequestTimeout);
  watch.Stop();
  if (r < 0 && watch.Changed()) {
    // Cut before its last byte: the NAS never has the whole body, so it commits nothing.
    TLOG(INFO, kLog, "File '%s' changed while it was being sent, the transfer ends without its commit.\n",
         ctx.GetFullPath().c_str_utf8());
    NoteUnsettled(UnsettledKey(ctx.GetEntry().sess_id, ctx.GetPath()), watch.Seen());
    return ERR_INT;
  }
  return r;
}

// ---------------------------------------------------------------- resumable road

PObject UploadLocalHandler::ResumeStepRequest(const char* action) {
  EventContext& ctx = GetContext();
  PObject request;
  InitRequest(request, action);
  request["session"] = ctx.GetConnectionInfo().session;
  request["view_id"] = static_cast<PObject::integer_type>(ctx.GetViewId());
  return request;
}

ustring UploadLocalHandler::GetResumeToken() {
  EventContext& ctx = GetContext();
  return ResumeTransMgr::GenToken(ctx.GetEntry().sess_id, ctx.GetPath(), kResumeKind);
}

bool UploadLocalHandler::IsEventResumable() { return ResumeTransMgr::GetInstance().HasToken(GetResumeToken()); }

int UploadLocalHandler::ResumableUpload(PObject& request, PObject& response, const ustring& sign_file_path) {
  int r;
  if (request.hasMember("_resume_token")) {
    r = GetResumeUploadStatus(request, response);
    if (r == 1) {
      r = ContinueResumeUpload(request, response);
      if (r >= 0) return 0;
    }
  } else {
    r = GetResumeUploadToken(request, response);
    if (r <= 0) return r;
    r = DryRunResumeUpload(request, response);
    if (r <= 0) return r;
    r = ContinueResumeUpload(request, response);
    if (r >= 0) return 0;
  }
  if (r == ERR_TIMEOUT || r == ERR_IO || IsPaused()) SaveResumeInformation(request, response, sign_file_path);
  return r;
}

int UploadLocalHandler::GetResumeUploadToken(PObject& request, PObject& response) {
  PObject reply;
  int r = SendStep(SCMD_RESUME_TRANSFER, ResumeStepRequest("resume_get_token"), reply, true);
  if (r < 0) return r;
  if (reply.hasMember("error")) {
    response = reply;
    return 0;
  }
  // The NAS's token lets anyone holding it continue this transfer: it stays out of the log.
  TLOG(DEBUG, kLog, "Get upload resume token: %s\n", "***");
  request["_resume_token"] = reply["resume_token"].asString();
  return 1;
}

int UploadLocalHandler::DryRunResumeUpload(PObject& request, PObject& response) {
  PObject dry = request;
  InitRequest(dry, "upload");
  dry["dry_run"] = true;
  if (dry.hasMember("file")) dry["file"].asMap().erase("data");
  PObject reply;
  int r = SendStep(SCMD_EVT_RECV_4, dry, reply, true);
  if (r < 0) return r;
  if (reply.hasMember("error")) {
    TLOG(ERR, kLog, "DryRunResumeUpload: Fail to dry run upload, server response error. (reason: %s)\n",
         reply["error"].toString().c_str_utf8());
    response = reply;
    return 0;
  }
  const PObject& file = static_cast<const PObject&>(reply)["file"];
  const uint64_t file_id = file["file_id"].asUInt64();
  if (file_id != 0) {
    TLOG(INFO, kLog, "Server side has same file hash '%s' in file_id '%llu'.\n",
         request["file"]["hash"].asString().c_str_utf8(), static_cast<unsigned long long>(file_id));
    PObject& block = request["file"];
    block["refer"] = true;
    block["file_id"] = static_cast<PObject::integer_type>(file_id);
    // No longer sent: a delta made for it is deleted now, as nothing names it any more.
    PObject unsent;
    unsent["file"]["data"] = block["data"];
    block.asMap().erase("data");
    PObjectHelper::ClearPObject(unsent, GetContext().GetWorkingDirectory());
  }
  return 1;
}

int UploadLocalHandler::GetResumeUploadStatus(PObject& request, PObject& response) {
  PObject status_request = ResumeStepRequest("resume_get_status");
  status_request["_resume_token"] = request["_resume_token"].asString();
  PObject reply;
  int r = SendStep(SCMD_RESUME_TRANSFER, status_request, reply, true);
  if (r < 0) return r;
  if (reply.hasMember("error")) {
    TLOG(ERR, kLog, "GetResumeUploadStatus: Fail to get resume upload status, server response error. (reason: %s)\n",
         reply["error"].toString().c_str_utf8());
    response = reply;
    return 0;
  }
  if (reply.hasMember("file")) {
    const uint64_t offset = static_cast<const PObject&>(reply)["file"]["offset"].asUInt64();
    TLOG(DEBUG, kLog, "GetResumeUploadStatus: adjust upload file offset to %llu\n",
         static_cast<unsigned long long>(offset));
    PObject& block = request["file"];
    if (block.hasMember("data")) {
      // The NAS counts the bytes of the data being sent (for a delta, of the delta file),
      // so the rest is that data's own length less the offset, whatever the file's size.
      PObject::binary_type& data = block["data"].asBinary();
      const uint64_t total = data.offset + data.length;
      if (offset > total) {
        TLOG(ERR, kLog, "GetResumeUploadStatus: offset %llu beyond the %llu bytes of data\n",
             static_cast<unsigned long long>(offset), static_cast<unsigned long long>(total));
        return ERR_PROTO;
      }
      data.offset = offset;
      data.length = total - offset;
    }
  }
  return 1;
}

int UploadLocalHandler::ContinueResumeUpload(PObject& request, PObject& response) {
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Resumable Upload send request: %s\n", request.toString().c_str_utf8());
  int r = SendTransfer(SCMD_RESUME_TRANSFER, request, response);
  if (r < 0) return r;
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Resumable Upload recv response: %s\n", response.toString().c_str_utf8());
  return 0;
}

void UploadLocalHandler::SaveResumeInformation(const PObject& request, const PObject& response,
                                               const ustring& sign_file_path) {
  const ustring token = GetResumeToken();
  ResumeTransMgr::CachedJob job;
  // The job's own note of the state its data was read from, so that the attempt that
  // continues it can tell a change of the same second and size. The reply part of a job is
  // never sent and not read when the job goes on.
  PObject kept = response;
  if (have_hashed_stat) {
    PObject& st = kept[kLocalStatusKey];
    st["write_time"] = static_cast<PObject::integer_type>(hashed_status.write_time);
    st["change_time"] = static_cast<PObject::integer_type>(hashed_status.change_time);
    st["size"] = static_cast<PObject::integer_type>(hashed_status.size);
    st["volume"] = static_cast<PObject::integer_type>(hashed_status.volume);
    st["file_id"] = static_cast<PObject::integer_type>(hashed_status.file_id);
  }
  ResumeTransMgr::InitialCachedJob(token, sign_file_path, GetContext().GetWorkingDirectory(), request, kept, job);
  ResumeTransMgr::GetInstance().Push(job);
  job_saved = true;
  TLOG(INFO, kLog, "Resumable upload error, save reuqest with local resume_token: %s.\n", token.c_str_utf8());
}

int UploadLocalHandler::ResumeUpload(File& local_file, DBFileInfo& base_finfo) {
  EventContext& ctx = GetContext();
  TLOG(DEBUG, kLog, "Continue resume upload for '%s'\n", local_file.GetPath().c_str_utf8());
  ResumeTransMgr::CachedJob job;
  if (ResumeTransMgr::GetInstance().Take(GetResumeToken(), job) != 0) return ERR_INT;

  const PObject& cached = job.cached_req;
  const PObject& mtime = cached["mtime"];
  HostStatus saved;
  const PObject& st = static_cast<const PObject&>(job.cached_resp)[kLocalStatusKey];
  saved.exists = job.cached_resp.hasMember(kLocalStatusKey);
  saved.write_time = st["write_time"].asUInt64();
  saved.change_time = st["change_time"].asUInt64();
  saved.size = st["size"].asUInt64();
  saved.volume = st["volume"].asUInt32();
  saved.file_id = st["file_id"].asUInt64();
  HostStatus now;
  const bool fits = cached.hasMember("mtime") && mtime.hasMember("mtime") &&
                    mtime["mtime"].asUInt32() == AdjustMtime(local_file.GetLastModifiedTime()) &&
                    cached["file"]["size"].asUInt64() == local_file.GetSize() &&
                    TakeHostStatus(local_file.GetPath(), now) && now == saved;
  if (!fits) {
    TLOG(ERR, kLog, "Cached_request is differ from local file system for file '%s'.\n",
         local_file.GetPath().c_str_utf8());
    job.Clear();
    return ERR_INT;
  }
  // The job was made to fit this very state: it is the state the commit records.
  have_hashed_stat = true;
  hashed_size = local_file.GetSize();
  hashed_mtime = local_file.GetLastModifiedTime();
  hashed_status = saved;

  PObject request = job.cached_req;
  PObject response;
  const ustring& working_dir = ctx.GetWorkingDirectory();
  // The taken job's files are this attempt's now: a job saved again takes them over, and
  // otherwise they go with the attempt (its delta below the working directory, its signature).
  auto release = [&]() {
    if (job_saved) return;
    PObjectHelper::ClearPObject(request, working_dir);
    PObjectHelper::ClearPObject(response, working_dir);
    if (!job.upload_sign_file.empty()) FSRemove(job.upload_sign_file, false);
  };
  int r = ResumableUpload(request, response, job.upload_sign_file);
  if (r < 0) {
    release();
    return r;
  }
  if (response.hasMember("error")) {
    const uint32_t code = response["error"]["code"].asUInt32();
    ForgetRefusedDeltaBase(request, base_finfo, code);
    release();
    return HandleUploadResponseError(code);
  }

  if (CommitDatabase(request, response, base_finfo, job.upload_sign_file) != 0) {
    TLOG(ERR, kLog, "Failed to update local event database.\n");
    release();
    return ERR_SYS;
  }
  PObjectHelper::ClearPObject(request, working_dir);
  PObjectHelper::ClearPObject(response, working_dir);
  return 0;
}

int UploadLocalHandler::CommitDatabase(const PObject& request, const PObject& response, const DBFileInfo& dbinfo,
                                       const ustring& sign_file) {
  EventContext& ctx = GetContext();
  DBFileInfo record = dbinfo;
  record.syncID = response["sync_id"].asUInt64();
  record.maxSyncID = response["max_id"].asUInt64();
  const bool is_dir = response["is_dir"].asBool();
  record.fileType = is_dir ? 1 : 0;
  record.isExist = 1;
  record.path = ctx.GetPath();
  const PObject& req_file = request["file"];
  const PObject& resp_file = response["file"];
  if (is_dir) {
    record.fileSize = 0;
    record.fileCheckSum = "";
  } else if (request.hasMember("file")) {
    if (resp_file["refer"].asBool() && resp_file["file_id"].asUInt64() == 0) {
      record.fileSize = dbinfo.fileSize;
      record.fileCheckSum = dbinfo.fileCheckSum;
    } else {
      record.fileSize = req_file["size"].asUInt64();
      record.fileCheckSum = req_file["hash"].asString();
    }
  }
  const PObject& mtime = request["mtime"];
  if (!mtime["refer"].asBool()) record.fileModTime = mtime["mtime"].asUInt32();

  // The state whose content was sent, not the one found now: a change written while the body
  // was on its way must still look changed to the next check. One that leaves size and
  // whole-second time as they were would not, so then the row keeps no local time that any
  // file has: the NAS's version is recorded (the next upload's base), the local file is not
  // in sync, and the next look reads it.
  const bool hashed_file = have_hashed_stat && !is_dir;
  const bool changed = hashed_file && ChangedSinceRead("commit");
  if (changed) {
    record.localFileModTime = 0;
  } else if (hashed_file) {
    record.localFileModTime = AdjustMtime(hashed_mtime);
  } else {
    record.localFileModTime = AdjustMtime(File(ctx.GetFullPath(), true).GetLastModifiedTime());
  }

  record.serverExecBit = response["exec_bit"]["exec_bit"].asUInt32();
  record.serverUnixUid = response["unix_perm"]["uid"].asUInt32();
  record.serverUnixGid = response["unix_perm"]["gid"].asUInt32();
  record.serverUnixMode = response["unix_perm"]["mode"].asUInt32();
  record.serverAclAttribute = response["kestrova_acl"]["acl"].asString();
  record.serverAclHash = response["kestrova_acl"]["hash"].asString();
  record.serverSharePrivDisabled = response["share_priv"]["disabled"].asUInt32();
  record.serverSharePrivDenyList = response["share_priv"]["deny_list"].asString();
  record.serverSharePrivRoList = response["share_priv"]["ro_list"].asString();
  record.serverSharePrivRwList = response["share_priv"]["rw_list"].asString();
  record.serverSharePrivHash = response["share_privilege"]["hash"].asString();
  // The row keeps its signature file unless a new one is moved in.
  record.signaturePath = sign_file;

  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Commit Database: %s\n", record.ToPObject().toString().c_str_utf8());
  int r = ctx.UpdateDatabaseInfo(record);
  if (r != 0) {
    TLOG(ERR, kLog, "CommitDatabase: Failed to update local event database. Error code = %d\n", r);
    return ERR_INT;
  }
  if (changed && File(ctx.GetFullPath(), true).Exists()) {
    TLOG(INFO, kLog, "File '%s' changed during upload, upload it again.\n", ctx.GetFullPath().c_str_utf8());
    PushUploadEvent(ctx.GetEntry(), ctx.GetPath(), false);
  } else if (hashed_file) {
    const std::string key = UnsettledKey(ctx.GetEntry().sess_id, ctx.GetPath());
    Settle(key);
    NoteInSync(key, hashed_status, record.localFileModTime, ctx.GetEntry().isMSDOS);
    OwnWrites::Get().ForgetChanged(ctx.GetEntry().sess_id, ctx.GetPath());
  }
  return 0;
}
