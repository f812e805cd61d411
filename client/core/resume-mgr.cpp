/*
 * Caches jobs, each with its request, reply and temporary files, until they are taken up again or
 * dropped. `queue` holds the jobs in order of arrival and `cache_map` leads from a token to the
 * job's place there, so both must change together under `m_lock`. The cache owns a job's files
 * from a Push that returns 0 until Take hands them to the caller. Erase, EraseSession, Clear and
 * eviction delete them instead.
 */
#include "resume-mgr.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "file-op-win.h"
#include "log.h"

namespace {

const char* const kLog = "resume_mgr";

std::mutex clock_lock;
// Returns a reference to shared state, so callers must hold `clock_lock` for as long as they use
// it.
ResumeTransMgr::Clock& ClockSlot() {
  static ResumeTransMgr::Clock clock;
  return clock;
}

// Below the folder, not merely sharing its first letters: "C:/w/.Kestrova" does not own
// "C:/w/.KestrovaOther/x".
bool IsBelow(const ustring& path, const ustring& folder) {
  size_t n = folder.size();
  // An empty folder owns nothing, so a job without a working directory has no data file deleted
  // through this test.
  if (n == 0 || path.size() <= n) return false;
  if (memcmp(path.c_str_utf8(), folder.c_str_utf8(), n) != 0) return false;
  char last = folder[n - 1];
  char next = path[n];
  return last == '/' || last == '\\' || next == '/' || next == '\\';
}

// Unlocks on every return path of the method that declares it.
class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }

 private:
  pthread_mutex_t* m_;
};

}  // namespace

// This deletes files as well as emptying the fields; a job whose files are still needed must not
// be cleared.
void ResumeTransMgr::CachedJob::Clear() { ReleaseFiles(*this); }

ResumeTransMgr& ResumeTransMgr::GetInstance() {
  static ResumeTransMgr instance(kDefaultMaxSize);
  return instance;
}

// The default mutex is not recursive: a method that holds it must not call another that locks it.
ResumeTransMgr::ResumeTransMgr(size_t size) : max_size(size) { pthread_mutex_init(&m_lock, nullptr); }

ResumeTransMgr::~ResumeTransMgr() {
  // Must come before the destroy, since Clear locks the mutex.
  Clear();
  pthread_mutex_destroy(&m_lock);
}

ustring ResumeTransMgr::GenToken(uint64_t sess_id, const ustring& full_path, const ustring& type) {
  char id[32];
  // The session number comes first because EraseSession finds its jobs by that prefix. Session 7,
  // type "t" and "C:/w/a" give "7|t|C:/w/a".
  snprintf(id, sizeof id, "%" PRIu64, sess_id);
  ustring token(id);
  token += "|";
  token += type;
  token += "|";
  token += full_path;
  return token;
}

void ResumeTransMgr::InitialCachedJob(const ustring& token, const ustring& upload_sign_file,
                                      const ustring& working_dir, const PObject& cached_req,
                                      const PObject& cached_resp, CachedJob& cached_job) {
  cached_job.token = token;
  cached_job.working_dir = working_dir;
  cached_job.upload_sign_file = upload_sign_file;
  // Push judges by this time whether the job is old enough to be evicted.
  cached_job.create_time = Now();
  cached_job.cached_req = cached_req;
  cached_job.cached_resp = cached_resp;
}

void ResumeTransMgr::SetClock(Clock clock) {
  std::lock_guard<std::mutex> hold(clock_lock);
  ClockSlot() = std::move(clock);
}

time_t ResumeTransMgr::Now() {
  std::lock_guard<std::mutex> hold(clock_lock);
  // The clock runs with `clock_lock` held, and within Push with `m_lock` too, so it must not call
  // back into this class.
  if (ClockSlot()) return ClockSlot()();
  return time(nullptr);
}

bool ResumeTransMgr::HasToken(const ustring& token) {
  Locked hold(&m_lock);
  auto it = cache_map.find(token);
  if (it == cache_map.end()) return false;
  // An entry at queue.end() has no job behind it; it counts as absent and is removed on sight.
  if (it->second == queue.end()) {
    cache_map.erase(it);
    return false;
  }
  return true;
}

int ResumeTransMgr::Push(const CachedJob& job) {
  Locked hold(&m_lock);
  auto found = cache_map.find(job.token);
  if (found != cache_map.end()) {
    if (found->second != queue.end()) {
      TLOG(CRIT, kLog, "collision of token %s", job.token.c_str_utf8());
      // The cached job stays as it is, and the caller still owns the files of the refused one.
      return -1;
    }
    cache_map.erase(found);
  }
  if (queue.size() >= max_size) {
    if (queue.empty()) return -1;  // a capacity of 0 caches nothing
    CachedJob& oldest = queue.front();
    // A young oldest job keeps its place; the new one is not cached, and the caller, told
    // so, keeps (and must release) its files.
    if (Now() - oldest.create_time <= kEvictAge) return -1;
    // The map entry goes first, because ReleaseFiles clears the token that serves as its key.
    cache_map.erase(oldest.token);
    ReleaseFiles(oldest);
    queue.pop_front();
  }
  queue.push_back(job);
  cache_map[job.token] = std::prev(queue.end());
  return 0;
}

int ResumeTransMgr::Take(const ustring& token, CachedJob& out) {
  Locked hold(&m_lock);
  auto it = cache_map.find(token);
  if (it == cache_map.end()) return -1;
  Queue::iterator pos = it->second;
  // Erasing the map entry leaves `pos` valid, as it points into `queue`.
  cache_map.erase(it);
  if (pos == queue.end()) return -1;
  // No file is deleted here: the copy carries the paths, and releasing them is now the caller's
  // task.
  out = *pos;
  queue.erase(pos);
  return 0;
}

void ResumeTransMgr::Erase(const ustring& token) {
  Locked hold(&m_lock);
  auto it = cache_map.find(token);
  if (it == cache_map.end()) return;
  Queue::iterator pos = it->second;
  cache_map.erase(it);
  if (pos == queue.end()) return;
  ReleaseFiles(*pos);
  queue.erase(pos);
}

size_t ResumeTransMgr::EraseSession(uint64_t sess_id) {
  // The bar belongs to the prefix: without it session 1 would also match the tokens of session 12.
  const std::string prefix = std::to_string(sess_id) + "|";
  Locked hold(&m_lock);
  size_t erased = 0;
  for (auto it = cache_map.begin(); it != cache_map.end();) {
    const ustring& token = it->first;
    // The size test guards the next line, which reads prefix.size() bytes from the token.
    if (token.size() < prefix.size() ||
        std::string(token.c_str_utf8(), prefix.size()) != prefix) {
      ++it;
      continue;
    }
    Queue::iterator pos = it->second;
    // `pos` is copied before this erase, which also ends the life of `token`, a reference into the
    // entry. The returned iterator carries the loop on.
    it = cache_map.erase(it);
    if (pos == queue.end()) continue;
    ReleaseFiles(*pos);
    queue.erase(pos);
    ++erased;
  }
  return erased;
}

void ResumeTransMgr::Clear() {
  Locked hold(&m_lock);
  // Files go before the lists are emptied, as the jobs hold the only paths used to find them.
  for (CachedJob& job : queue) ReleaseFiles(job);
  queue.clear();
  cache_map.clear();
}

bool ResumeTransMgr::IsEmpty() {
  Locked hold(&m_lock);
  return queue.empty();
}

size_t ResumeTransMgr::Size() {
  Locked hold(&m_lock);
  return queue.size();
}

void ResumeTransMgr::Print() {
  Locked hold(&m_lock);
  TLOG(ERR, kLog, "===== ResumeTransMgr print start =====");
  for (const CachedJob& job : queue) {
    TLOG(ERR, kLog, "Cached Job:");
    TLOG(ERR, kLog, "   - cached_req: %s", job.cached_req.toString().c_str_utf8());
    TLOG(ERR, kLog, "   - cached_resp: %s", job.cached_resp.toString().c_str_utf8());
    char when[64] = "";
    time_t t = job.create_time;
    struct tm local;
    // If the conversion fails, `when` stays empty and the line is logged without a time.
    if (localtime_r(&t, &local)) strftime(when, sizeof when, "%F %R.", &local);
    TLOG(ERR, kLog, "   - create time: %s", when);
  }
}

void ResumeTransMgr::ReleaseDataFiles(PObject& object, const ustring& working_dir) {
  // Only files below the working directory are the job's: an upload streams from the user's
  // own file, which must survive the job. The attribute file is held to the same rule, so a
  // reply can never make the daemon delete a file elsewhere.
  for (const char* section : {"file", "mac_attribute"}) {
    // The cast selects the const operator[], so looking up a section leaves the object unchanged.
    const PObject& data = static_cast<const PObject&>(object)[section]["data"];
    const ustring& path = data.asBinary().path;
    if (!path.empty() && IsBelow(path, working_dir)) FSRemove(path, false);
  }
  // `path` refers into the object, so this must follow the loop. The object is emptied even when
  // its file was kept.
  object.clear();
}

void ResumeTransMgr::ReleaseFiles(CachedJob& job) {
  // Both calls need `working_dir`, so it is cleared only at the end. Since every path is emptied,
  // releasing the same job twice deletes nothing more.
  ReleaseDataFiles(job.cached_req, job.working_dir);
  ReleaseDataFiles(job.cached_resp, job.working_dir);
  if (!job.upload_sign_file.empty()) FSRemove(job.upload_sign_file, false);
  job.upload_sign_file.clear();
  job.create_time = 0;
  job.token.clear();
  job.working_dir.clear();
}
