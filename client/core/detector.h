// The change detector: a task that keeps one directory-change notification per watched
// session on the session's whole folder and turns the records into local events. A rename
// becomes a removal and a creation, a new folder is also expanded, and lost notifications
// become one rescan of the session. Records are applied only while the folder at the
// session's path is the one the handle holds (SyncRoots): a folder renamed away, removed or
// replaced holds the session, and the watched folder back at its path is watched afresh and
// rescanned in merge mode; another folder at the path waits until the session is added again.
//
// Threads: the task's own thread runs DoTask and everything it calls; AddWatch, RemoveWatch
// and the destructor may come from any other thread at any time. `lock` guards `index`,
// `cache` and the events that wait for a wait to end; it is held while events are pushed,
// so it comes before every lock of the event manager, the registry and the event databases
// (none of which calls back in here) and before SyncRoots' own. `m_next_check_ms` and
// `m_retry_at_ms` are the task thread's alone. The wait itself runs outside it, on a snapshot of the
// sessions' events, and a removed session's event is closed only once no wait can use it.
#pragma once
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "event.h"
#include "sync-root.h"
#include "task.h"
#include "ustring.h"
#include "win32.h"

class Detector : public Task {
 public:
  // Bytes of each of a session's two record buffers.
  static const DWORD kBufferSize = 16384;
  // The longest the task sleeps or waits before it looks at its state again.
  static const DWORD kWaitMs = 1000;

  struct session_info {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ustring path;                  // as given to AddWatch
    char* system_buffer = nullptr;  // the pending read's records
    char* read_buffer = nullptr;    // records copied out, until translated
    size_t buffer_size = 0;
    OVERLAPPED* overlap = nullptr;
    HANDLE event = nullptr;  // manual reset, set when the pending read ends
    FolderId id;             // the folder the handle holds
  };

  explicit Detector(TaskManager* owner);
  // Releases every watch. The owner stops and joins the task first.
  ~Detector() override;

  // 0, or -1 when the folder cannot be watched (nothing is kept then). A session that is
  // watched already has its old watch released first.
  int AddWatch(const ustring& path, uint64_t sess_id);
  // Ends the session's pending read and waits for it before its buffers go; an id that is
  // not watched is ignored.
  void RemoveWatch(uint64_t sess_id);

  // State changes and new watches end the current wait or pause at once.
  int Pause() override;
  int Resume() override;
  int Stop() override;
  void DoTask() override;

  // Passes of the task loop that found the task paused (tests wait on it).
  uint64_t PausedPasses();

  // How often a session whose folder is missing is looked at again (5 s by default).
  void SetFolderRetryMs(uint32_t ms) { m_retry_ms.store(ms); }

 private:
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // AddWatch; `fresh` for a session being added, else a re-arm that keeps its hold.
  int Watch(const ustring& path, uint64_t sess_id, bool fresh);
  // Whether each session's folder still is the one watched; a held one is looked at again
  // now and then, re-armed and rescanned once it is back.
  void CheckRoots();
  // Under `lock`: whether `info`'s records may be applied to the session's path. Sessions
  // whose folder is gone or replaced are added to `missing`.
  bool RootHolds(uint64_t sess_id, const session_info& info, std::vector<uint64_t>& missing);
  void ReportMissing(const std::vector<uint64_t>& sessions);
  int IssueReadRequest(session_info& info);
  int CreatePendingList(HANDLE*& list, DWORD& count);
  void DestroyPendingList(HANDLE* list);
  int WaitPendingList(HANDLE* list, DWORD count);
  int WaitHandle();
  void ReadFromHandle();
  void ReadFromBuffer();
  void TranslateBuffers(std::vector<uint64_t>& missing);
  void Clear();
  int Translate(Event& e, uint64_t sess_id, const ustring& root, const FILE_NOTIFY_INFORMATION* rec);
  void PrintFileNotifyInformation(const FILE_NOTIFY_INFORMATION* rec);
  void CreateWorkingDirectory(const ustring& root);
  bool IsFromWorkingDirectory(const WCHAR* name);
  bool IsFromPrivateDirectory(const ustring& full_path);
  bool IsRecycleBin(const ustring& path);
  void PushEvent(Event& e);

  // Ends the pending read of `info`, if any, and waits for its end. Under `lock`.
  void EndPendingRead(session_info& info);
  // Ends the read, closes the folder, frees the buffers and closes the event (later, when a
  // wait may still use it). Under `lock`.
  void Release(session_info& info);
  void CloseEventLocked(HANDLE event);
  // Sleeps up to `ms`, ended early by a state change or a new watch.
  void Nap(DWORD ms);
  void Wake();

  std::vector<ustring> private_dirs;
  std::mutex lock;
  std::map<uint64_t, session_info> index;
  std::map<uint64_t, ustring> cache;
  std::u16string m_short_name, m_long_name;  // Translate's buffers (task thread only)

  HANDLE m_wake;                        // set on a state change or a new watch
  bool m_waiting = false;               // a wait on a snapshot runs (under `lock`)
  std::vector<HANDLE> m_retired_events;  // closed when that wait ends (under `lock`)
  std::atomic<uint64_t> m_paused_passes{0};
  std::atomic<uint32_t> m_retry_ms{5000};
  uint64_t m_next_check_ms = 0;                // task thread only
  std::map<uint64_t, uint64_t> m_retry_at_ms;  // task thread only
  std::map<uint64_t, uint64_t> m_probed_ms;    // task thread only: last walk of an emptied folder
  std::set<uint64_t> m_changed;                // task thread only: records came since that walk
};
