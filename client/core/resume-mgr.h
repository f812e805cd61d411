// The process-wide cache of broken-off transfers. An upload or download that fails on a
// time-out, an I/O error or a pause leaves its request, the server's reply, its working
// directory and (for uploads) its signature file here, so that the next attempt for the
// same path continues where the server stopped instead of starting over.
//
// Threads: every member but GenToken and InitialCachedJob takes the manager's lock; files
// are deleted while it is held.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>

#include "pobject.h"
#include "ustring.h"

class ResumeTransMgr {
 public:
  struct CachedJob {
    ustring token;
    // Data files of the request and reply are the job's only when they lie below it.
    ustring working_dir;
    ustring upload_sign_file;
    time_t create_time = 0;
    PObject cached_req;
    PObject cached_resp;

    // Deletes the job's own files (see ReleaseFiles) and empties every field.
    void Clear();
  };

  // Seconds since 1970 as the manager reads them; tests put in their own.
  typedef std::function<time_t()> Clock;

  // The single instance, of capacity kDefaultMaxSize.
  static ResumeTransMgr& GetInstance();

  static constexpr size_t kDefaultMaxSize = 1024;
  // When the cache is full, only an oldest job older than this makes room.
  static constexpr time_t kEvictAge = 120;

  explicit ResumeTransMgr(size_t max_size);
  ~ResumeTransMgr();
  ResumeTransMgr(const ResumeTransMgr&) = delete;
  ResumeTransMgr& operator=(const ResumeTransMgr&) = delete;

  // "<session id>|<type>|<path>", e.g. 42|Upload|/docs/a.txt.
  static ustring GenToken(uint64_t sess_id, const ustring& full_path, const ustring& type);
  // Fills `cached_job`, stamped with the clock's time.
  static void InitialCachedJob(const ustring& token, const ustring& upload_sign_file,
                               const ustring& working_dir, const PObject& cached_req,
                               const PObject& cached_resp, CachedJob& cached_job);
  // An empty function brings back the system time.
  static void SetClock(Clock clock);
  static time_t Now();

  bool HasToken(const ustring& token);
  // 0 when the job is cached. -1 when it is not: its token is cached already (the first job
  // stays), or the cache is full and its oldest job is not older than kEvictAge. A caller
  // that gets -1 still owns the job's files.
  int Push(const CachedJob& job);
  // 0 with the job moved into `out` (its files stay: they are the caller's now), or -1.
  int Take(const ustring& token, CachedJob& out);
  // Removes the job and deletes its files; nothing when there is none.
  void Erase(const ustring& token);
  // Every job of the session removed with its files; how many there were.
  size_t EraseSession(uint64_t sess_id);
  // Every job's files deleted, the cache emptied.
  void Clear();
  bool IsEmpty();
  size_t Size();
  // The cache into the log, oldest first.
  void Print();

 private:
  typedef std::list<CachedJob> Queue;

  // Of the request and the reply: the "file"."data" and "mac_attribute"."data" files that
  // lie below `working_dir`; then the signature file. Fields are emptied.
  static void ReleaseFiles(CachedJob& job);
  static void ReleaseDataFiles(PObject& object, const ustring& working_dir);

  size_t max_size;
  std::map<ustring, Queue::iterator> cache_map;
  Queue queue;
  pthread_mutex_t m_lock;
};
