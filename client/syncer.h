// The task that brings the NAS's changes into the client. It keeps a queue of sessions to
// pull (one job per session at most), takes them one at a time, sends "pull_event" on its
// own channels of the session's connection pool, hands every record to the event pipeline
// as a server event, waits until the workers have applied them, stores the new sync
// position and pulls again until the NAS reports nothing new. A session found up to date
// gets its pending rescan and goes to its connection's long poller.
//
// Threads: DoTask and everything it calls run on the Syncer's own thread, which alone
// touches `context` and `uptodate_set`. AddPullEventJob and AddRescanEvent may be called
// from any thread (queue_lock, rescan_events_lock; neither is held while the other is
// taken or while any request, registry or database call runs). Pause, Resume and Stop
// come from the control thread and reach a request in flight only through `abort_flag`.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <set>

#include "channel.h"
#include "connection-info.h"
#include "connection.h"
#include "event.h"
#include "file-op-win.h"
#include "filtered-event.h"
#include "pobject.h"
#include "registry.h"
#include "stream.h"
#include "task.h"
#include "ustring.h"

class Syncer : public Task {
 public:
  // The folder inside every sync folder where the Syncer's replies receive files.
  static const ustring WORKING_DIR;

  // What one pull reply may hold. The records beyond either bound are dropped as they are
  // read and come with the next pull, which starts after the last record kept; so a NAS
  // that answers with its whole change log never has it held at once.
  static constexpr size_t kMaxPullRecords = 5000;
  static constexpr uint64_t kMaxPullBytes = 8ull << 20;

  struct Context {
    Registry::Entry entry;
    Connection connection;
    uint64_t sync_id = 0;
    // As Registry::Entry::clear (the profile set stays referenced), no connection.
    void clear();
  };

  // How a failed pull is reported to the tray.
  enum ErrorType : int32_t { ERR_NONE = 0, ERR_SESSION = 1, ERR_CONNECTION = 2 };
  struct _error_handler {
    int action;  // 0 go on, 1 queue again and wait, -1 the same after "retry"
    ErrorType err_type;
  };
  // One row per error code 0 to -33, indexed by the code negated.
  static const _error_handler handler[34];

  // The event pipeline's calls that the pull makes; the tests watch them through this.
  struct Pipeline {
    // 1 queued, 2 unknown removal, 0 echo, -1 refused path.
    std::function<int(const Registry::Entry&, const PObject&)> push_event;
    std::function<int(const Registry::Entry&, bool merge)> replace_filter;
    std::function<void(uint64_t sess_id, const ustring& path, bool merge)> issue_rescan;
  };
  static Pipeline DefaultPipeline();

  explicit Syncer(TaskManager* owner);
  ~Syncer() override;

  void AddPullEventJob(uint64_t sess_id);
  bool PopPullEventJob(uint64_t& sess_id);
  // 0 when the context holds the next session to pull, -1 when there is none.
  int UpdateContext();
  bool IsSessionReady();
  // 0 when every server event of the context's session has been applied, -1 when the
  // wait was given up (stop, pause or removal of the session).
  int WaitForWorkers();

  int Pause() override;
  int Resume() override;
  int Stop() override;
  void DoTask() override;

  // Ends the request in flight when it runs on connection `conn_id`; it fails and is tried
  // again as after any failure. Requests on other connections, and the next request on this
  // one, are not touched: each request starts with its own flag, set from `abort_flag`.
  void AbortConnection(uint64_t conn_id);

  const ConnectionInfo& GetConnectionInfo() const;

  void AddRescanEvent(uint64_t sess_id, bool merge_mode);
  void SendRescanEvent(uint64_t sess_id);

  // One exchange on an open channel: 0, or -2 for any send or receive failure.
  int RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& response);
  // (Re)opens `ch` to the context's NAS: "encrypt_channel" and TLS when SSL is on, then
  // "connect" naming the view. 0 or an error code (-24 for a refused certificate).
  int RequestChannel(Channel& ch);
  int ProtoPullEvent(const PObject& request, PObject& response);
  int PullEventFromServer(PObject& response);
  int PullEvent();
  // 0, or -1 when the wait for the workers was given up. Each record is released once it
  // is queued.
  int ProcessEvents(PObject& response);

  // The user's rights of a pull reply ("is_admin", "uid", "group") into the session's event
  // database; a changed group set has every known item checked again. Always 0.
  int ReloadGroupSet(PObject& response);
  // Fetches and installs the session's filter profiles when the reply's hashes differ from
  // its profile set: 0 or a negative error code.
  int ReloadServerFilter(PObject& response);
  bool IsProfileChanged(const PObject& response);
  int ReloadProfile();
  int ProtoGetProfile(const PObject& request, PObject& response);
  // Renews the profile folder from the files of a "get_profile" reply and gives the session
  // a new profile set: 0 or -1.
  int UpdateProfile(PObject& response);
  // Removes the files received for the profiles of a reply.
  void CleanProfilefile(PObject& response);
  // Every known item of the session queued as a server change, for a new access check.
  void RescanACLEventDB();
  // The session's local events of `filter_type` held back at or below `path`, queued again.
  void ReloadLocalFilteredEvent(const ustring& path, FilteredEvent::FilterType filter_type);

  // The action for the result of a pull (-1, 0 or 1); reports to the tray as a side effect.
  int HandleError(int err);
  // The error code of a server result code of the Syncer's replies.
  int ProtoResp2ErrorCode(uint32_t perr);

  int GetFilesystemInfo(const Event& e, FILE_INFO& info);

  // --- For the tests and diagnostics.
  void SetPipeline(const Pipeline& p);
  size_t JobCount();
  bool HasJob(uint64_t sess_id);
  bool HasRescanEvent(uint64_t sess_id);
  const Context& GetContext() const { return context; }
  void SetPullBounds(size_t records, uint64_t bytes);
  void SetReplyLimits(const PStream::Limits& limits);

 private:
  // Takes one element of a reply's "event_list" as it is read, with the bytes of the reply
  // read so far.
  typedef std::function<void(PObject& record, uint64_t bytes)> RecordSink;

  // A request on a slot of the context's pool, reopening an expired slot first.
  int RequestOnSlot(uint8_t cmd, const char* caller, const char* what, const PObject& request,
                    PObject& response, const RecordSink& sink = RecordSink());
  int Exchange(Channel& ch, uint8_t cmd, const PObject& request, PObject& response,
               const RecordSink& sink);
  // One "error" notice for a session whose pull replies are refused, until a pull succeeds.
  void ReportRefusedReply(int result);

  // The request's flag from `abort_flag` at its start, and the connection it runs on.
  void BeginRequest();
  void EndRequest();

  Context context;
  // Raised by a pause or a stop only, lowered by a resume.
  int abort_flag;
  // What the channels of a request watch: `abort_flag`, or an abort of the request's
  // connection. Both change under `request_lock`, so a pause is never lost.
  int request_flag;
  std::mutex request_lock;
  bool in_request;
  uint64_t request_conn;
  std::mutex rescan_events_lock;
  std::map<uint64_t, bool> rescan_events;
  std::set<uint64_t> uptodate_set;
  std::mutex queue_lock;
  std::queue<uint64_t, std::deque<uint64_t> > job_queue;
  std::set<uint64_t> job_index;
  Pipeline pipeline;

  size_t max_pull_records;
  uint64_t max_pull_bytes;
  PStream::Limits reply_limits;
  // A reply of the running pull was refused by the stream (beyond the limits or malformed).
  bool reply_refused;
  std::set<uint64_t> refused_reported;
};
