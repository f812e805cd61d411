/*
 * Pulls the server's change records for one sync session at a time, on a background task, and
 * hands them on as events for the workers to apply. Jobs are session ids in a queue without
 * duplicates; DoTask takes one, fills the context with its registry entry and connection, and runs
 * PullEvent, which refreshes rights, then filter profiles, then pushes the records. The session's
 * stored sync id moves on only after its workers are done, so an interrupted pull is repeated from
 * the old position. Requests borrow a pooled channel, and two flags under one lock let a pause, a
 * stop or a connection abort end a request under way. Error codes go through a table that decides
 * on retry and user report.
 */
#include "syncer.h"

#include <algorithm>
#include <string>
#include <vector>

#include "event-builder.h"
#include "eventmgr.h"
#include "filter-replace.h"
#include "filtered-event.h"
#include "log.h"
#include "long-poll-manager.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "protocol-client.h"
#include "stream.h"
#include "ui-ipc.h"

namespace {

// Allocated once and not deleted, so the name is still valid for log calls made while static
// objects are destroyed at exit.
const ustring& Component() {
  static const ustring* c = new ustring("syncer_debug");
  return *c;
}

// Asked before Text renders a whole request or reply in Exchange, so that this work is not done
// when debug logging is off.
bool DebugOn() { return TLOG_ENABLED(DEBUG, Component()); }

typedef unsigned long long ull;

// Set once the request is sent; Exchange puts kIdleTimeout back when it ends, whether or not a
// reply came.
const uint32_t kReplyTimeout = 90;
const uint32_t kIdleTimeout = 60;

bool IsKeepAlive(const PObject& reply) {
  const PObject& type = reply["type"];
  return type.isString() && type.asString() == ustring("keep_alive");
}

// Returns a copy: the ustring that toString gives is a temporary and is gone when this returns,
// while the std::string lives to the end of the caller's log statement.
std::string Text(const PObject& v) { return v.toString().c_str_utf8(); }

// The class of a server result code (bits 12 to 15) for the classes 0 to 10; the others
// are taken as the -3 entries are.
const int error_map[11] = {ERR_SYS, ERR_AUTH, ERR_AUTH,    ERR_VIEW, ERR_SYS, ERR_VERSION,
                           ERR_SYS, ERR_SYS,  ERR_SYS,     ERR_SYS,  ERR_SYS};

}  // namespace

const ustring Syncer::WORKING_DIR(".KestrovaWorkingDirectory");

// Indexed by the negated error code, so the order of the rows is part of their meaning. The first
// value is the action DoTask follows: 0 nothing more, 1 retry, -1 the same retry but logged as
// unexpected. The second says which report the user interface gets, if any. For example -24 picks
// handler[24], {1, ERR_CONNECTION}: a connection error is reported and the session is pulled again
// after a wait. A code added after -33 needs both a row here and a wider range check in
// HandleError.
const Syncer::_error_handler Syncer::handler[34] = {
    {0, ERR_NONE},         // 0 ERR_OK
    {1, ERR_NONE},         // -1 ERR_INT
    {1, ERR_NONE},         // -2 ERR_IO
    {1, ERR_NONE},         // -3 ERR_SYS
    {-1, ERR_NONE},        // -4 ERR_INVAL
    {-1, ERR_NONE},        // -5 ERR_PROTO
    {1, ERR_CONNECTION},   // -6 ERR_AUTH
    {1, ERR_NONE},         // -7 ERR_SERVER
    {-1, ERR_NONE},        // -8 ERR_CONFLICT
    {1, ERR_NONE},         // -9 ERR_TIMEOUT
    {1, ERR_CONNECTION},   // -10 ERR_VERSION
    {-1, ERR_NONE},        // -11 ERR_NOENT
    {-1, ERR_NONE},        // -12 ERR_USER
    {-1, ERR_NONE},        // -13 ERR_PASSWORD
    {1, ERR_SESSION},      // -14 ERR_JXMDISABLE
    {-1, ERR_NONE},        // -15 ERR_QUOTA
    {-1, ERR_NONE},        // -16 ERR_DISKFULL
    {-1, ERR_NONE},        // -17 ERR_SYNCFOLDER_MISS
    {1, ERR_SESSION},      // -18 ERR_VIEW
    {1, ERR_SESSION},      // -19 ERR_PERMISS
    {1, ERR_SESSION},      // -20 ERR_VIEW_PATH
    {-1, ERR_NONE},        // -21 ERR_CH_CONNECTION_ABORT
    {-1, ERR_NONE},        // -22 ERR_LOCAL_DISKFULL
    {-1, ERR_NONE},        // -23 ERR_LOCKED_FILE
    {1, ERR_CONNECTION},   // -24 ERR_SSL_VERIFY_FAIL
    {-1, ERR_NONE},        // -25 ERR_PERMISS_READ_ONLY
    {-1, ERR_NONE},        // -26 ERR_NO_UPLOAD_PERM
    {-1, ERR_NONE},        // -27 ERR_CONFLICT_DOWNLOAD
    {1, ERR_SESSION},      // -28 ERR_NOT_MOUNTED
    {-1, ERR_NONE},        // -29 ERR_WATCH_VOL_UMOUNT
    {-1, ERR_NONE},        // -30 ERR_SESSION_INITIAL
    {-1, ERR_NONE},        // -31 ERR_NO_ACCESS_PERM
    {1, ERR_CONNECTION},   // -32 ERR_BUILD_NUM_CHANGED
    {-1, ERR_NONE},        // -33 ERR_FILE_TOO_BIG
};

// ---------------------------------------------------------------- context and jobs

Syncer::Pipeline Syncer::DefaultPipeline() {
  // The lambdas fix which form of each function the pipeline calls: PushEvent here takes a server
  // record, while ReloadLocalFilteredEvent calls it with a FilteredEvent.
  Pipeline p;
  p.push_event = [](const Registry::Entry& entry, const PObject& record) {
    return PushEvent(entry, record);
  };
  p.replace_filter = [](const Registry::Entry& entry, bool merge) {
    return ReplaceFilter(entry, merge);
  };
  p.issue_rescan = [](uint64_t sess_id, const ustring& path, bool merge) {
    IssueRescan(sess_id, path, merge);
  };
  return p;
}

// Entry, position and connection go together, so that a job that could not be set up leaves
// nothing of the former session to act on.
void Syncer::Context::clear() {
  entry.clear();
  sync_id = 0;
  connection.clear();
}

Syncer::Syncer(TaskManager* owner)
    : Task(owner, nullptr),
      abort_flag(0),
      request_flag(0),
      in_request(false),
      request_conn(0),
      pipeline(DefaultPipeline()),
      max_pull_records(kMaxPullRecords),
      max_pull_bytes(kMaxPullBytes),
      reply_limits(PROTO_REPLY_LIMITS),
      reply_refused(false) {
  context.clear();
}

Syncer::~Syncer() {}

// A step left empty falls back to its default, so the three steps can be called without a check.
// No lock is taken, so this belongs before the task runs.
void Syncer::SetPipeline(const Pipeline& p) {
  Pipeline d = DefaultPipeline();
  pipeline.push_event = p.push_event ? p.push_event : d.push_event;
  pipeline.replace_filter = p.replace_filter ? p.replace_filter : d.replace_filter;
  pipeline.issue_rescan = p.issue_rescan ? p.issue_rescan : d.issue_rescan;
}

// A bound of 0 records still lets a pull move on: the sink in ProtoPullEvent keeps the first
// record whatever the bounds are, and the next pull starts from it.
void Syncer::SetPullBounds(size_t records, uint64_t bytes) {
  max_pull_records = records;
  max_pull_bytes = bytes;
}

void Syncer::SetReplyLimits(const PStream::Limits& limits) { reply_limits = limits; }

void Syncer::AddPullEventJob(uint64_t sess_id) {
  {
    std::lock_guard<std::mutex> guard(queue_lock);
    // job_index mirrors the queue. A second job for a waiting session is dropped without a wake,
    // since the first one has already given it.
    if (!job_index.insert(sess_id).second) return;
    job_queue.push(sess_id);
  }
  // Called after the queue lock is released, so the woken task does not run straight into it.
  Wake();
}

// The id leaves job_index together with the queue, that is, before the pull starts. A change
// announced while the session is being pulled can therefore queue it once more instead of being
// taken for a duplicate.
bool Syncer::PopPullEventJob(uint64_t& sess_id) {
  std::lock_guard<std::mutex> guard(queue_lock);
  if (job_queue.empty()) return false;
  sess_id = job_queue.front();
  job_queue.pop();
  job_index.erase(sess_id);
  return true;
}

size_t Syncer::JobCount() {
  std::lock_guard<std::mutex> guard(queue_lock);
  return job_queue.size();
}

// Answers for waiting jobs only: the session DoTask is working on is no longer in the index unless
// it was queued again.
bool Syncer::HasJob(uint64_t sess_id) {
  std::lock_guard<std::mutex> guard(queue_lock);
  return job_index.count(sess_id) != 0;
}

// Takes the next job and looks up its session and connection. The context is filled only when both
// are found; otherwise it is cleared, -1 is returned and the job is used up, since a session or
// connection that is gone has nothing to pull.
int Syncer::UpdateContext() {
  TLOG(DEBUG, Component(), "update context.\n");
  uint64_t sess_id = 0;
  if (!PopPullEventJob(sess_id)) {
    TLOG(DEBUG, Component(), "empty job queue.\n");
    context.clear();
    return -1;
  }
  TLOG(DEBUG, Component(), "get next job from queue. session id: %llu\n",
       static_cast<ull>(sess_id));
  // A copy of the registry's entry. A pause or removal that comes later does not show in it, which
  // is why WaitForWorkers looks the session up again on each round.
  Registry::Entry entry;
  if (Registry::GetInstance().Find(sess_id, entry) != 1) {
    TLOG(DEBUG, Component(), "invalid session id %llu\n", static_cast<ull>(sess_id));
    context.clear();
    return -1;
  }
  Connection connection;
  if (ConnectionManager::getInstance().get(entry.conn_id, connection) != 0) {
    TLOG(ERR, Component(), "invalid connection id %llu\n", static_cast<ull>(entry.conn_id));
    context.clear();
    return -1;
  }
  context.sync_id = 0;
  context.entry = entry;
  context.connection = connection;
  return 0;
}

// Events still pending from an earlier, interrupted pull hold the session back: their sync id is
// not stored yet, so a pull now would bring the same records a second time.
bool Syncer::IsSessionReady() {
  if (context.entry.pause) return false;
  const size_t pending = EventManager::getInstance().GetPendingServerEvent(context.entry.sess_id);
  if (pending == 0) return true;
  TLOG(DEBUG, Component(), "session '%llu' still has server events in event queue.\n",
       static_cast<ull>(context.entry.sess_id));
  return false;
}

// Returns 0 only when no server event of the session is pending and the session is still
// registered, which is what allows ProcessEvents to store the new position. Stop, removal and a
// paused session end the wait with -1.
int Syncer::WaitForWorkers() {
  const uint64_t sess_id = context.entry.sess_id;
  // Watched before the first look, so the last event's end cannot fall between look and wait.
  struct Watching {
    Task* task;
    Watching(Task* t, uint64_t id) : task(t) { EventManager::getInstance().Watch(t, id); }
    // Ends the watch on each way out of the loop, the early returns included.
    ~Watching() { EventManager::getInstance().Unwatch(task); }
  } watching(this, sess_id);
  for (;;) {
    const size_t pending = EventManager::getInstance().GetPendingServerEvent(sess_id);
    Registry::Entry entry;
    if (pending == 0) {
      // No pending events is not enough: when a session is removed its events may have been
      // dropped rather than applied, so the session must still be there for the wait to count as a
      // success.
      if (Registry::GetInstance().Find(sess_id, entry) == 1) return 0;
      TLOG(WARNING, Component(), "session %llu is removed, events might be dropped\n",
           static_cast<ull>(sess_id));
      return -1;
    }
    const State state = GetState();
    if (state == STOP) {
      TLOG(WARNING, Component(), "Program stopped while syncing files ...\n");
      return -1;
    }
    // A pause of the whole task only holds the loop, which goes on after the resume. A pause of
    // this one session, checked below, gives up the wait.
    if (state == PAUSE) SleepWhilePaused(1000);
    if (Registry::GetInstance().Find(sess_id, entry) != 1) {
      TLOG(WARNING, Component(), "session %llu is removed while there are events\n",
           static_cast<ull>(sess_id));
      return -1;
    }
    if (entry.pause) {
      TLOG(NOTICE, Component(), "session %llu is paused while there are events\n",
           static_cast<ull>(sess_id));
      return -1;
    }
    TLOG(DEBUG, Component(), "Wait for workers (still %d pending server events).\n",
         static_cast<int>(pending));
    WaitForWork(1);
  }
}

// ---------------------------------------------------------------- the task

int Syncer::Pause() {
  {
    // The lock keeps this from falling inside BeginRequest or EndRequest, which copy abort_flag to
    // request_flag. Without it BeginRequest could read 0, both flags be raised here, and
    // BeginRequest then write its 0 back, so that the request would run on through the pause.
    std::lock_guard<std::mutex> guard(request_lock);
    // abort_flag lasts until Resume; request_flag is the one whose address the channel holds. The
    // channel does not know request_lock, hence the atomic stores.
    __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&request_flag, 1, __ATOMIC_RELEASE);
  }
  return Task::Pause();
}

int Syncer::Resume() {
  {
    // Both flags are lowered before the task goes on, or its first request would start out
    // aborted.
    std::lock_guard<std::mutex> guard(request_lock);
    __atomic_store_n(&abort_flag, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&request_flag, 0, __ATOMIC_RELEASE);
  }
  return Task::Resume();
}

int Syncer::Stop() {
  {
    // Only Resume lowers abort_flag, so a request begun after this also starts with its flag
    // raised.
    std::lock_guard<std::mutex> guard(request_lock);
    __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&request_flag, 1, __ATOMIC_RELEASE);
  }
  return Task::Stop();
}

// Ends only the request under way on this connection. It raises request_flag and leaves abort_flag
// alone, so the task itself goes on and the next request starts clean unless a pause or stop came
// as well.
void Syncer::AbortConnection(uint64_t conn_id) {
  std::lock_guard<std::mutex> guard(request_lock);
  if (!in_request || request_conn != conn_id) return;
  TLOG(INFO, Component(), "Syncer: request on connection %llu is aborted\n",
       static_cast<ull>(conn_id));
  __atomic_store_n(&request_flag, 1, __ATOMIC_RELEASE);
}

// Names the connection in use, so that AbortConnection can tell whether it is meant. The flag
// starts as a copy of abort_flag: a request begun after a pause or stop is aborted from the start,
// while the trace of an earlier connection abort is wiped.
void Syncer::BeginRequest() {
  std::lock_guard<std::mutex> guard(request_lock);
  in_request = true;
  request_conn = context.connection.getConnectionInfo().conn_id;
  __atomic_store_n(&request_flag, __atomic_load_n(&abort_flag, __ATOMIC_ACQUIRE),
                   __ATOMIC_RELEASE);
}

// After a connection abort request_flag is 1 and abort_flag 0, so the copy lowers it; after a
// pause both are 1 and it stays raised.
void Syncer::EndRequest() {
  std::lock_guard<std::mutex> guard(request_lock);
  in_request = false;
  // A connection abort ends with its request.
  __atomic_store_n(&request_flag, __atomic_load_n(&abort_flag, __ATOMIC_ACQUIRE),
                   __ATOMIC_RELEASE);
}

// Handles one job per round. UpdateContext uses the job up, so whatever needs another pull must
// queue the session again: ProcessEvents does so after it stored a new position, the code below
// after an error or while events are pending. An up-to-date session is not queued here; it is left
// to the long poll subscription.
void Syncer::DoTask() {
  for (;;) {
    const State state = GetState();
    if (state == STOP) {
      TLOG(DEBUG, Component(), "Syncer: stop working, now on view_id %llu, sync_id %llu.\n",
           static_cast<ull>(context.entry.view_id), static_cast<ull>(context.sync_id));
      return;
    }
    if (state == PAUSE) {
      SleepWhilePaused(1000);
      continue;
    }
    // Covers an empty queue as well as a job whose session or connection is gone; in both cases
    // there is no context to work with.
    if (UpdateContext() < 0) {
      WaitForWork(1);
      continue;
    }
    if (!IsSessionReady()) {
      // A paused session's job is dropped: its resume queues a new one. A session whose
      // server events are still being applied is pulled again later, since the job may
      // be its long poller's only word of a change on the NAS.
      const bool pending = !context.entry.pause;
      // A new job (the resume of this session, or another session's) ends the wait.
      WaitForWork(1);
      if (pending) AddPullEventJob(context.entry.sess_id);
      continue;
    }
    const int result = PullEvent();
    // A refused reply reaches here as ERR_IO, which the table retries without telling the user.
    // This call is what makes it known, while HandleError sees to the retry.
    ReportRefusedReply(result);
    const int action = HandleError(result);
    // The two branches queue and wait alike; a negative action is logged as critical besides.
    // Action 0 means PullEvent has already arranged what comes next.
    if (action < 0) {
      TLOG(CRIT, Component(), "retry\n");
      AddPullEventJob(context.entry.sess_id);
      Wait(3);
    } else if (action == 1) {
      AddPullEventJob(context.entry.sess_id);
      Wait(3);
    }
  }
}

const ConnectionInfo& Syncer::GetConnectionInfo() const {
  return context.connection.getConnectionInfo();
}

// ---------------------------------------------------------------- rescans

void Syncer::AddRescanEvent(uint64_t sess_id, bool merge_mode) {
  std::lock_guard<std::mutex> guard(rescan_events_lock);
  // One request per session: a later one replaces the merge mode of an earlier one that has not
  // been carried out. It is held until a pull finds the session up to date.
  rescan_events[sess_id] = merge_mode;
}

bool Syncer::HasRescanEvent(uint64_t sess_id) {
  std::lock_guard<std::mutex> guard(rescan_events_lock);
  return rescan_events.count(sess_id) != 0;
}

// The request is taken out of the map under the lock and carried out after the lock is released.
// One added in the meantime is kept for the next time, and the slow steps do not block
// AddRescanEvent. The session must be the one in the context, since the filter step gets
// context.entry.
void Syncer::SendRescanEvent(uint64_t sess_id) {
  bool merge_mode = false;
  {
    std::lock_guard<std::mutex> guard(rescan_events_lock);
    std::map<uint64_t, bool>::iterator it = rescan_events.find(sess_id);
    if (it == rescan_events.end()) return;
    merge_mode = it->second;
    rescan_events.erase(it);
  }
  TLOG(INFO, Component(), "session #%llu is up-to-date, issue rescan\n",
       static_cast<ull>(sess_id));
  // The filters come first, so that the rescan starts with the current rules in place.
  pipeline.replace_filter(context.entry, merge_mode);
  pipeline.issue_rescan(sess_id, ustring("/"), merge_mode);
}

// ---------------------------------------------------------------- the NAS

int Syncer::RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& response) {
  // An empty sink reads as false in Exchange, so the elements of an event list stay in the
  // response instead of being handed out one by one.
  return Exchange(ch, cmd, request, response, RecordSink());
}

// Sends one request and reads objects until one is not a keep-alive. The result is 0 or ERR_IO and
// speaks of the transport only: a reply with an "error" member counts as 0 here and is left to the
// caller. With a sink, each "event_list" element is handed over as it arrives, along with the
// bytes received so far.
int Syncer::Exchange(Channel& ch, uint8_t cmd, const PObject& request, PObject& response,
                     const RecordSink& sink) {
  PStream stream;
  if (sink) {
    // Capturing both by reference is sound because the stream that holds this function is a local
    // and ends before the sink of the caller does.
    stream.SetElementSink(ustring("event_list"), [&sink, &stream](PObject& record) {
      sink(record, stream.ReceivedBytes());
    });
  }
  // Files inside a reply, such as the profiles, are written to the working directory under the
  // sync folder: for a local path of "/data/sync" that is "/data/sync/.KestrovaWorkingDirectory".
  ustring receive_in(context.entry.local_path);
  receive_in += "/";
  receive_in += WORKING_DIR;
  stream.SetDefaultRecvLocation(receive_in);
  // The text form writes "session" and the other secrets as "***".
  if (DebugOn()) TLOG(DEBUG, Component(), "Syncer >>>: %s\n", Text(request).c_str());
  const std::string action = request["_action"].asString().c_str_utf8();

  ch.SetFlag(&request_flag);
  int result = 0;
  int r = ProtoWriteHeader(ch, 0, cmd);
  if (r != 0) {
    TLOG(ERR, Component(), "Syncer: RunProtocol(%s): failed to send header (%d)\n", action.c_str(),
         r);
    result = ERR_IO;
  } else if ((r = stream.Send(ch, request)) != 0) {
    TLOG(ERR, Component(), "Syncer: RunProtocol(%s): failed to send request (%d)\n",
         action.c_str(), r);
    result = ERR_IO;
  } else {
    ch.SetTimeout(kReplyTimeout);
    for (;;) {
      // The stream merges into the map it is given: each object into a cleared value, so
      // the reply never keeps a keep-alive's members.
      response.clear();
      r = stream.Recv(ch, response, reply_limits);
      // The result turns into ERR_IO for this case and for a lost connection alike, so the
      // difference is kept in reply_refused, where ReportRefusedReply looks for it.
      if (r == PStream::ERR_STREAM) reply_refused = true;
      if (r != 0) {
        TLOG(ERR, Component(), "Syncer: RunProtocol(%s): failed to recv response (%d)\n",
             action.c_str(), r);
        result = ERR_IO;
        break;
      }
      if (!IsKeepAlive(response)) break;
    }
  }
  ch.SetTimeout(kIdleTimeout);
  if (DebugOn()) TLOG(DEBUG, Component(), "Syncer <<<: %s\n", Text(response).c_str());
  return result;
}

// Opens the channel anew and signs it in: connect, switch to SSL if the connection asks for it,
// then the "connect" request with session and view. Returns 0 only when the server accepted and
// its build number is the one on record; any other end leaves the channel for RequestOnSlot to
// mark expired.
int Syncer::RequestChannel(Channel& ch) {
  const ConnectionInfo& info = context.connection.getConnectionInfo();
  ch.Close();
  TLOG(DEBUG, Component(), "Syncer: Connect to server (%s:%d).\n", info.server_ip.c_str_utf8(),
       info.server_port);
  int r = ch.Open(info.server_ip.c_str_utf8(), info.server_port);
  if (r < 0) {
    TLOG(ERR, Component(), "Syncer: failed to connect to server.\n");
    return r;
  }

  PObject reply;
  // The switch comes before the connect request because that one carries the session secret. Each
  // failure in this block returns, so with use_ssl set the secret does not go out on a plain
  // channel.
  if (info.use_ssl) {
    TLOG(INFO, Component(), "Syncer: request ssl channel\n");
    PObject secure;
    InitRequest(secure, "encrypt_channel");
    r = RunProtocol(ch, SCMD_REQUEST_SSL_2, secure, reply);
    if (r < 0) return r;
    if (reply.hasMember("error")) {
      TLOG(ERR, Component(), "Syncer: request SSL: %s\n", Text(reply).c_str());
      return ERR_IO;
    }
    TLOG(DEBUG, Component(), "Syncer: convert to SSL channel\n");
    // The chain and host name, or for a connection that accepts an unverified
    // certificate the one pinned for it, as every other channel of the connection.
    r = ConvertToVerifiedSSLChannel(ch, info);
    if (r < 0) {
      TLOG(ERR, Component(), "Syncer: Convert to SSL channel failed (%d)\n", r);
      // A refused certificate is the user's to judge: the tray hears of it.
      return r == ERR_SSL_VERIFY_FAIL ? ERR_SSL_VERIFY_FAIL : ERR_IO;
    }
    TLOG(INFO, Component(), "Syncer: channel is now encrypted using SSL\n");
  }

  PObject request;
  InitRequest(request, "connect");
  request["session"] = info.session;
  request["view_id"] = static_cast<PObject::integer_type>(context.entry.view_id);
  // The reply object is used a second time; Exchange clears it before it reads, so nothing of the
  // SSL answer is left in it when the checks below run.
  r = RunProtocol(ch, SCMD_REQUEST_CONNECT, request, reply);
  if (r < 0) return r;

  // Judged before the build number, so that the server's own error code is what gets returned and
  // not a change of build.
  if (reply.hasMember("error")) {
    TLOG(ERR, Component(), "Syncer: request channel: %s\n", Text(reply["error"]).c_str());
    return ProtoResp2ErrorCode(reply["error"]["code"].asUInt32());
  }
  const int32_t build = reply["server"]["package_version"]["build"].asInt32();
  // The table reports this as a connection error and retries, so the sign-in keeps ending here for
  // as long as the recorded number differs from the server's.
  if (build != info.version_info.build_number) {
    TLOG(WARNING, Component(), "Syncer: detect server build number changed from %d to %d\n",
         static_cast<int>(info.version_info.build_number), static_cast<int>(build));
    return ERR_BUILD_NUM_CHANGED;
  }
  if (reply.hasMember("server")) {
    TLOG(INFO, Component(), "Connect with Tessary server build %lu\n",
         static_cast<unsigned long>(static_cast<uint32_t>(build)));
  } else {
    TLOG(INFO, Component(), "Connect with Tessary server build 2402\n");
  }
  if (reply["alive"].asUInt32() == 0) {
    TLOG(INFO, Component(), "Syncer: connection refused by server.\n");
    return ERR_IO;
  }
  return 0;
}

// Runs one request on a slot of the connection's pool, signing the channel in first if the slot
// has expired. A sign-in error is returned as it is, with the request not sent. The texts caller
// and what serve only the log. There is a single way out, so the popped slot is given back and
// EndRequest is called whatever happened.
int Syncer::RequestOnSlot(uint8_t cmd, const char* caller, const char* what,
                          const PObject& request, PObject& response, const RecordSink& sink) {
  // Before the pop: a connection abort from here on reaches this request, and one that
  // came earlier waited for the pool's reset, which the pop waits for as well.
  BeginRequest();
  Connection::ChannelStat stat = context.connection.pop();
  Channel& ch = stat.getChannel();
  ch.SetFlag(&request_flag);

  int result = 0;
  if (stat.isExpired()) {
    result = RequestChannel(ch);
    if (result < 0) {
      TLOG(ERR, Component(), "%s: fail to establish communication channel\n", caller);
      stat.setExpired();
    } else {
      stat.setConnected();
      context.connection.update(stat);
    }
  }
  if (result == 0) {
    result = Exchange(ch, cmd, request, response, sink);
    if (result < 0) {
      TLOG(ERR, Component(), "%s: fail to %s. %d.\n", caller, what, result);
      // After a failed exchange part of a reply may still be on its way. A new request on this
      // channel could read it as its own answer, so the slot is marked to be opened afresh.
      stat.setExpired();
    } else {
      stat.setAliveInterval(response["alive"].asUInt32());
    }
  }
  // The pooled channel outlives this task: it keeps no pointer to the task's flag.
  ch.SetFlag(nullptr);
  context.connection.push(stat);
  // Comes after the push, so AbortConnection finds this request in progress until the slot is back
  // in the pool.
  EndRequest();
  return result;
}

int Syncer::ProtoPullEvent(const PObject& request, PObject& response) {
  // The records are kept as they arrive, up to the bounds. The rest of the reply is still
  // read, since its other members (the user's rights among them) follow the records, but
  // its records are dropped: the next pull, from the last one kept, brings them again. That
  // holds only when every record dropped lies after every record kept; a reply that breaks
  // it is asked for once more and taken whole, within the reply limits.
  PObject::array_type kept;
  uint64_t kept_max = 0;
  // The largest value stands for "nothing dropped yet", so the first dropped id replaces it.
  uint64_t dropped_min = UINT64_MAX;
  size_t dropped = 0;
  const RecordSink sink = [&](PObject& record, uint64_t bytes) {
    const uint64_t id = record["sync_id"].asUInt64();
    // Once one record is dropped all later ones are, even if they would fit, so what is kept is an
    // unbroken first part of the reply. With a bound of 3 and the ids 5, 6, 7, 8, 9 it keeps 5 to
    // 7 and drops two: kept_max is 7, dropped_min 8, and the next pull starts from 7. The first
    // record is kept even if it alone exceeds the byte bound, or the pull would not get past it.
    if (dropped != 0 ||
        (!kept.empty() && (kept.size() >= max_pull_records || bytes > max_pull_bytes))) {
      ++dropped;
      dropped_min = std::min(dropped_min, id);
      return;
    }
    kept_max = std::max(kept_max, id);
    kept.push_back(std::move(record));
  };
  int r = RequestOnSlot(SCMD_EVT_PULL, "ProtoPullEvent", "pull events", request, response, sink);
  if (r != 0) return r;
  // The sink took the records out of the reply; the swap puts them back where ProcessEvents
  // expects them.
  if (dropped == 0) {
    response["event_list"].asArray().swap(kept);
    return 0;
  }
  // Two ways in which going on from kept_max would fail. With the position at 10 and only 9 and 10
  // kept, the next pull would start from 10 again and make no headway. With 5 and 9 kept and 7
  // dropped, a pull from 9 would pass over 7. Equal ids on both sides of the cut count as the
  // second case.
  if (kept_max <= context.sync_id || dropped_min <= kept_max) {
    TLOG(WARNING, Component(),
         "Syncer: pull reply of session %llu is not in the order of its sync ids; it is asked "
         "for again and read whole\n",
         static_cast<ull>(context.entry.sess_id));
    // Swapping with an empty array frees the storage now, which clear() need not do, before the
    // whole reply is read into memory.
    PObject::array_type().swap(kept);
    response.clear();
    return RequestOnSlot(SCMD_EVT_PULL, "ProtoPullEvent", "pull events", request, response);
  }
  TLOG(INFO, Component(),
       "Syncer: pull reply of session %llu holds more than %llu records or %llu bytes; %llu "
       "of its records come with the next pull, from %llu\n",
       static_cast<ull>(context.entry.sess_id), static_cast<ull>(max_pull_records),
       static_cast<ull>(max_pull_bytes), static_cast<ull>(dropped), static_cast<ull>(kept_max));
  response["event_list"].asArray().swap(kept);
  // The reply's own position lies after the records dropped.
  response["next_sync_id"] = static_cast<PObject::integer_type>(kept_max);
  return 0;
}

// Asks for the changes since the stored position. That position is read afresh for each pull and
// put in the context, where ProtoPullEvent and ProcessEvents compare the reply with it. An "error"
// member in the reply becomes a local error code here.
int Syncer::PullEventFromServer(PObject& response) {
  const Registry::Entry& entry = context.entry;
  uint64_t sync_id = 0;
  if (!entry.event_db || entry.event_db->getSyncId(sync_id) != 0) {
    TLOG(ERR, Component(), "Syncer: failed to get base sync id ... starts from 0\n");
    return ERR_SYS;
  }
  context.sync_id = sync_id;

  PObject request;
  InitRequest(request, "pull_event");
  request["sync_id"] = static_cast<PObject::integer_type>(sync_id);
  request["session"] = GetConnectionInfo().session;
  request["path"] = entry.remote_path;
  request["view_id"] = static_cast<PObject::integer_type>(entry.view_id);
  request["node_id"] = static_cast<PObject::integer_type>(entry.node_id);
  request["recursive"] = entry.recursive;
  request["file"]["offset"] = static_cast<PObject::integer_type>(0);
  request["mtime"]["offset"] = static_cast<PObject::integer_type>(0);
  TLOG(DEBUG, Component(), "Syncer: pull event by session %llu (%llu:%s) since %llu\n",
       static_cast<ull>(entry.sess_id), static_cast<ull>(entry.view_id),
       entry.remote_path.c_str_utf8(), static_cast<ull>(sync_id));

  const int r = ProtoPullEvent(request, response);
  if (r < 0) return r;
  if (response.hasMember("error")) {
    TLOG(ERR, Component(), "PullEvent: response: %s.\n", Text(response["error"]).c_str());
    return ProtoResp2ErrorCode(response["error"]["code"].asUInt32());
  }
  return 0;
}

// The order matters: the records are pushed with context.entry, which by then holds the profile
// set that came with this reply. A failure in an earlier step leaves the records unpushed and the
// position unmoved, so the next pull brings them again.
int Syncer::PullEvent() {
  PObject response;
  // Cleared once per pull, not per request, since the sign-in and the profile request can have a
  // reply refused as well.
  reply_refused = false;
  int r = PullEventFromServer(response);
  if (r < 0) return r;
  r = ReloadGroupSet(response);
  if (r < 0) return r;
  r = ReloadServerFilter(response);
  if (r < 0) return r;
  return ProcessEvents(response);
}

// A next position equal to the current one means up to date; anything else means records to apply.
// With the position at 120, a reply naming 120 ends the round, while one naming 135 has its
// records pushed and waited for, stores 135 and queues the session again, until a reply brings no
// new position.
int Syncer::ProcessEvents(PObject& response) {
  const uint64_t sess_id = context.entry.sess_id;
  const uint64_t next = response["next_sync_id"].asUInt64();
  if (next == context.sync_id) {
    // Rescans wait for this point because the position shows that the changes pulled so far have
    // been applied.
    SendRescanEvent(sess_id);
    for (const ustring& folder : TakeRescansWhenUpToDate(context.entry)) {
      TLOG(INFO, Component(), "session #%llu is up-to-date, rescan '%s' for a refused removal\n",
           static_cast<ull>(sess_id), folder.c_str_utf8());
      pipeline.issue_rescan(sess_id, folder, false);
    }
    uptodate_set.insert(sess_id);
    TLOG(DEBUG, Component(), "session '%llu' is uptodate.\n", static_cast<ull>(sess_id));
    // No new job is queued on this path; from here the subscription is what brings the session
    // back when the server has a change.
    LongPollManager::GetInstance().Subscribe(context.entry.conn_id, sess_id);
    // With three sessions registered, the third one found up to date brings the rest of 5 seconds,
    // and the count starts over. The test is >= because the set may still hold the id of a session
    // that has been removed.
    if (uptodate_set.size() >= Registry::GetInstance().Size()) {
      TLOG(DEBUG, Component(), "all session is uptodate, wait for 5 seconds.\n");
      uptodate_set.clear();
      Wait(5);
    }
    return 0;
  }

  // The session has changes again, so it no longer counts towards the rest that is taken when
  // every session is up to date.
  uptodate_set.erase(sess_id);
  PObject::array_type& records = response["event_list"].asArray();
  for (size_t i = 0; i < records.size(); ++i) {
    PObject& record = records[i];
    const int r = pipeline.push_event(context.entry, record);
    // Read before the record is cleared, and only for the answers that may need it below.
    const ustring path = r == 1 ? ustring() : record["path"].asString();
    // The event holds what it needs; the record goes at once.
    record.clear();
    if (r == 1) continue;
    if (r == 2) {
      TLOG(INFO, Component(), "Fake server delete event [%s]\n", path.c_str_utf8());
      if (context.entry.event_db) {
        // A deletion takes the held-back records of everything below the path with it; the modify
        // case further down removes the record of the path alone.
        context.entry.event_db->rmServerFilteredEvent(FilteredEvent::FILTERED_ALL, path,
                                                      FileEventDB::FILTER_FLAG_INCLUDE_CHILD);
      }
    } else if (r == 0) {
      TLOG(INFO, Component(), "Fake server modify event [%s]\n", path.c_str_utf8());
      if (context.entry.event_db) {
        context.entry.event_db->rmServerFilteredEvent(FilteredEvent::FILTERED_ALL, path, 0);
      }
    }
    // Any other answer: the builder refused the record's path; it touches nothing here.
  }

  // Storing the position before the events are applied would lose them if the program ended in
  // between. Leaving here keeps the old position, and ERR_INT has the session pulled again after a
  // wait.
  if (WaitForWorkers() < 0) {
    TLOG(NOTICE, Component(), "ProcessEvents: interrupted while waiting events being done ...\n");
    return ERR_INT;
  }
  TLOG(INFO, Component(), "syncer set sync_id to %llu\n", static_cast<ull>(next));
  if (!context.entry.event_db || context.entry.event_db->setSyncId(next) != 0) {
    // Not stored: reported, so that the pull is tried again after the wait instead of
    // being repeated at once from the old position.
    TLOG(ERR, Component(), "Syncer: failed to store sync id %llu\n", static_cast<ull>(next));
    return ERR_SYS;
  }
  // There may be more to fetch, for instance records that the bounds put off; only a reply with an
  // unchanged position ends the series.
  AddPullEventJob(sess_id);
  return 0;
}

// ---------------------------------------------------------------- rights and profiles

int Syncer::ReloadGroupSet(PObject& response) {
  // Copies the user's rights from the reply to the session's database. Members the reply does not
  // have leave the stored values as they are. A failed update is logged but does not stop the
  // pull: the result is 0 on each path.
  if (!context.entry.event_db) return 0;
  FileEventDB& db = *context.entry.event_db;
  if (response.hasMember("is_admin")) {
    const bool admin = response["is_admin"].asBool();
    TLOG(DEBUG, Component(), "User is admin '%d'\n", admin ? 1 : 0);
    if (db.updateConfigStrByKey(ustring("is_admin"), ustring(admin ? "1" : "0")) != 0) {
      TLOG(ERR, Component(), "Failed to update is_admin attribute\n");
    }
  }
  if (response.hasMember("uid")) db.updateUid(response["uid"].asUInt32());
  if (response.hasMember("group")) {
    // A member that is not an array reads as no group.
    const PObject::array_type& groups = response["group"].asArray();
    // The set is compared as text, count first: the groups 100 and 2000 give "2 100 2000 ", no
    // group gives "0 ". An empty stored text can thus only mean that no set was recorded yet. The
    // same groups in another order count as a change.
    std::string text = std::to_string(groups.size()) + " ";
    for (size_t i = 0; i < groups.size(); ++i) text += std::to_string(groups[i].asUInt64()) + " ";
    const ustring server_group(text.c_str());
    ustring local_group;
    db.getConfigStrByKey(ustring("group"), local_group);
    TLOG(DEBUG, Component(), "local group = '%s', server_group = '%s'\n", local_group.c_str_utf8(),
         server_group.c_str_utf8());
    if (!(local_group == server_group)) {
      db.updateConfigStrByKey(ustring("group"), server_group);
      // The first report only records the set; a change has every item checked again.
      if (!local_group.empty()) {
        TLOG(INFO, Component(), "Group change from '%s' to '%s'\n", local_group.c_str_utf8(),
             server_group.c_str_utf8());
        RescanACLEventDB();
        ReloadLocalFilteredEvent(ustring("/"), FilteredEvent::FILTERED_ACL);
      }
    }
  }
  return 0;
}

// Queues a modify event for each server record already in the database, so that the workers look
// at every item again under the new groups without asking the server. The events carry the
// session's id, so they count as pending for it like pulled ones.
void Syncer::RescanACLEventDB() {
  TLOG(INFO, Component(), "RescanEventDB...\n");
  if (!context.entry.event_db) return;
  std::vector<DBFileInfo> records;
  if (context.entry.event_db->getServerEventByPrefix(ustring("/"), records) != 0) {
    TLOG(ERR, Component(), "RescanEventDB: failed to read the server records\n");
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const DBFileInfo& r = records[i];
    Event e;
    e.m_type = Event::EV_MODIFY;
    // A file type other than 0 marks a directory.
    e.m_mode = r.fileType != 0 ? Event::F_SERVER | Event::F_DIR : Event::F_SERVER;
    e.m_sess_id = context.entry.sess_id;
    // The view hands the server's values over in the record's local fields.
    e.m_path = r.path;
    e.m_sync_id = r.syncID;
    e.m_max_id = r.maxSyncID;
    e.m_data_size = r.fileSize;
    e.m_time = r.fileModTime;
    e.m_data_hash = r.fileCheckSum;
    e.m_mac_attr_hash = r.macHash;
    e.m_exec_bit = r.execBit;
    Event::PrivilegeAttr& p = e.m_privilege;
    p.unix_mode.uid = r.unixUid;
    p.unix_mode.gid = r.unixGid;
    p.unix_mode.mode = r.unixMode;
    p.kvel_acl.kvel_acl = r.aclAttribute;
    p.kvel_acl.kvel_acl_hash = r.aclHash;
    p.share_priv.share_priv_disabled = static_cast<int32_t>(r.sharePrivDisabled);
    p.share_priv.share_priv_deny_list = r.sharePrivDenyList;
    p.share_priv.share_priv_ro_list = r.sharePrivRoList;
    p.share_priv.share_priv_rw_list = r.sharePrivRwList;
    p.share_priv.share_priv_hash = r.sharePrivHash;
    EventManager::getInstance().PushServerEvent(e);
  }
}

// Reads the local events that were held back for the given reason, at the path and below it
// without regard to case, and pushes them again. With "/" as the path that takes in the whole
// session.
void Syncer::ReloadLocalFilteredEvent(const ustring& path, FilteredEvent::FilterType filter_type) {
  if (!context.entry.event_db) return;
  TLOG(INFO, Component(), "reload local filtered events (type = %d) from database for path '%s'\n",
       static_cast<int>(filter_type), path.c_str_utf8());
  std::vector<FilteredEvent> held;
  const int flags = FileEventDB::FILTER_FLAG_INCLUDE_CHILD | FileEventDB::FILTER_FLAG_CASELESS;
  if (context.entry.event_db->getLocalFilteredEvent(filter_type, path, flags, held) != 0) {
    TLOG(WARNING, Component(), "failed to dump acl local filered records for prefix '%s' \n",
         path.c_str_utf8());
    return;
  }
  for (size_t i = 0; i < held.size(); ++i) PushEvent(context.entry, held[i]);
}

// Compares the server's profile hashes with the loaded set as one string. They are sorted before
// they are joined, so the order of the list does not matter: "b2", "a1" and "a1", "b2" both give
// "a1b2". The result must be built the same way as ProfileSet::GetHash, or every pull would fetch
// the profiles anew. A session without a set matches an empty list.
bool Syncer::IsProfileChanged(const PObject& response) {
  std::vector<std::string> hashes;
  const PObject::array_type& list = response["profile_list"].asArray();
  for (size_t i = 0; i < list.size(); ++i) {
    const ustring& h = list[i]["hash"].asString();
    hashes.push_back(std::string(h.c_str_utf8(), h.size()));
  }
  std::sort(hashes.begin(), hashes.end());
  std::string server_hash;
  for (size_t i = 0; i < hashes.size(); ++i) server_hash += hashes[i];
  const std::string client_hash =
      context.entry.server_black_lists ? context.entry.server_black_lists->GetHash() : std::string();
  TLOG(DEBUG, Component(), "client hash = '%s'; server hash = '%s'\n", client_hash.c_str(),
       server_hash.c_str());
  return client_hash != server_hash;
}

// The profiles themselves are requested only when the hashes differ. A failure ends the pull
// before its records are pushed, so they are not judged by outdated filters.
int Syncer::ReloadServerFilter(PObject& response) {
  if (!IsProfileChanged(response)) return 0;
  const int r = ReloadProfile();
  return r < 0 ? r : 0;
}

int Syncer::ProtoGetProfile(const PObject& request, PObject& response) {
  return RequestOnSlot(SCMD_GET_PROFILE, "ProtoGetProfile", "get profiles", request, response);
}

int Syncer::ReloadProfile() {
  PObject request;
  InitRequest(request, "get_profile");
  request["session"] = GetConnectionInfo().session;
  PObject response;
  int result = ProtoGetProfile(request, response);
  if (result != 0) {
    TLOG(ERR, Component(), "ProtoGetProfile:(%d)\n", result);
  } else if (response.hasMember("error")) {
    TLOG(ERR, Component(), "ReloadProfile: response: %s.\n", Text(response["error"]).c_str());
    result = ProtoResp2ErrorCode(response["error"]["code"].asUInt32());
  } else {
    // A filter replacement of the control thread must not read the folder while it is
    // renewed, nor run between the renewal and the replacement that goes with it.
    FilterReplaceGuard guard(context.entry.sess_id);
    if (UpdateProfile(response) != 0) {
      TLOG(ERR, Component(), "Update profile failed.\n");
      result = ERR_SYS;
    } else {
      // Follows UpdateProfile because that puts the new set into context.entry, which the step
      // receives. Its failure is only logged: the new profiles are in place by then.
      if (pipeline.replace_filter(context.entry, false) != 0) {
        // The old rules stay recorded, so the next replacement still releases what the
        // new profiles let through.
        TLOG(WARNING, Component(), "ReloadProfile: filters not re-applied\n");
      }
      result = 0;
    }
  }
  // Runs on every path. Profiles that were installed have been moved away by now; what is left
  // over from a failed update or an error reply is deleted.
  CleanProfilefile(response);
  return result;
}

// Builds the new folder beside the old one and swaps them by renames, so the profile folder is not
// seen half filled: for a folder "p", fill "p.tmp", move "p" to "p.bak", move "p.tmp" to "p",
// remove "p.bak". Only then is the set loaded and registered. Any -1 leaves the old set
// registered, whose hash still differs from the server's, so the next pull tries again.
int Syncer::UpdateProfile(PObject& response) {
  if (!context.entry.event_db || context.entry.event_db->getProfilePath().empty()) {
    TLOG(ERR, Component(), "UpdateProfile: session %llu has no profile folder\n",
         static_cast<ull>(context.entry.sess_id));
    return -1;
  }
  const ustring profile_folder = context.entry.event_db->getProfilePath();
  const ustring tmp_folder = profile_folder + ".tmp";
  const ustring bak_folder = profile_folder + ".bak";

  // What an earlier failed run left: a ".bak" would refuse the move of the folder for
  // good, and files in ".tmp" would be installed as profiles of their own.
  const ustring* stale[] = {&tmp_folder, &bak_folder};
  for (const ustring* folder : stale) {
    if (FSRemove(*folder, false) != 0) {
      TLOG(ERR, Component(), "Cannot remove stale folder '%s'\n", folder->c_str_utf8());
      return -1;
    }
  }

  if (FSMKDir(tmp_folder, true) != 0) {
    TLOG(ERR, Component(), "Cannot create tmp_folder on '%s'\n", tmp_folder.c_str_utf8());
    return -1;
  }
  const PObject::array_type& list = response["profile_list"].asArray();
  for (size_t i = 0; i < list.size(); ++i) {
    const ustring& received = list[i]["file"].asBinary().path;
    // Named by the place in the list, "0", "1" and so on, so two profiles cannot overwrite each
    // other.
    const ustring tmp_path = tmp_folder + "/" + std::to_string(i).c_str();
    // A rename cannot cross file systems, and the sync folder may lie on another one than the
    // profile folder; the copy covers that case.
    if (FSRename(received, tmp_path, true) == 0) continue;
    if (FSCopy(received, tmp_path, false) == 0) {
      FSRemove(received, false);
      continue;
    }
    TLOG(ERR, Component(), "Cannot neither move or copy from '%s' to '%s'\n", received.c_str_utf8(),
         tmp_path.c_str_utf8());
    return -1;
  }

  // A folder that is gone (its restore failed once) has nothing to set aside.
  FILE_INFO info;
  // A failed stat counts as a folder that exists: its move is then tried and reports the trouble,
  // instead of the old folder being passed over.
  const bool had_folder = FSStat(profile_folder, info, false) != 0 || info.isExist;
  if (had_folder && FSRename(profile_folder, bak_folder, true) != 0) {
    TLOG(ERR, Component(), "Cannot neither move or copy from '%s' to '%s'\n",
         profile_folder.c_str_utf8(), bak_folder.c_str_utf8());
    return -1;
  }
  if (FSRename(tmp_folder, profile_folder, true) != 0) {
    TLOG(ERR, Component(), "Cannot neither move or copy from '%s' to '%s'\n",
         tmp_folder.c_str_utf8(), profile_folder.c_str_utf8());
    // Puts the old folder back, so that a failed swap leaves the profiles as they were.
    if (had_folder && FSRename(bak_folder, profile_folder, true) != 0) {
      TLOG(ERR, Component(), "Cannot restore bak profile folder '%s' from bak folders '%s'.\n",
           profile_folder.c_str_utf8(), bak_folder.c_str_utf8());
    }
    return -1;
  }
  if (had_folder && FSRemove(bak_folder, false) != 0) {
    TLOG(ERR, Component(), "Cannot remove bak_folder '%s'...\n", bak_folder.c_str_utf8());
    return -1;
  }

  // Always a new set: a list that became empty leaves no old profile filtering.
  shared_pointer<ProfileSet> set(new ProfileSet());
  // A load failure matters only if there were profiles to load; for an empty list the new, empty
  // set is what is wanted.
  if (ProfileManager::GetInstance().LoadUserProfileSet(0, profile_folder, *set) != 0 &&
      !list.empty()) {
    TLOG(ERR, Component(), "UpdateProfile: cannot load the profiles of '%s'\n",
         profile_folder.c_str_utf8());
    return -1;
  }
  // The context's copy serves the rest of this pull, the replacement of the filters and the
  // records; the registry's serves the pulls after it.
  context.entry.server_black_lists = set;
  // Only the profile set: a pause or read-only switch made meanwhile stays.
  Registry::GetInstance().SetProfileSet(context.entry.sess_id, set);
  return 0;
}

// An empty path means that no file came with the entry. Removal is tried for the others even if
// UpdateProfile has moved them already, and its result does not matter.
void Syncer::CleanProfilefile(PObject& response) {
  const PObject::array_type& list = response["profile_list"].asArray();
  for (size_t i = 0; i < list.size(); ++i) {
    const ustring& received = list[i]["file"].asBinary().path;
    if (!received.empty()) FSRemove(received, false);
  }
}

// The root "/" stands for the sync folder itself, so nothing is appended. With "/data/sync" as the
// local path, "/a.txt" becomes "/data/sync/a.txt".
int Syncer::GetFilesystemInfo(const Event& e, FILE_INFO& info) {
  ustring path(context.entry.local_path);
  if (!(e.m_path == ustring("/"))) path += e.m_path;
  return FSStat(path, info, true) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- errors

void Syncer::ReportRefusedReply(int result) {
  // Tells the user once per run of refusals. The session stays in refused_reported until a pull
  // succeeds, so another kind of failure in between, such as a lost connection, does not cause a
  // second report. ERR_PROTO is reported although the pull itself returned ERR_IO.
  const uint64_t sess_id = context.entry.sess_id;
  if (!reply_refused) {
    if (result == 0) refused_reported.erase(sess_id);
    return;
  }
  // The NAS sends the same reply again at every retry: the tray hears of it once.
  if (!refused_reported.insert(sess_id).second) return;
  TLOG(ERR, Component(),
       "Syncer: reply to session %llu refused (beyond the reply limits or malformed); the pull "
       "is tried again after each wait\n",
       static_cast<ull>(sess_id));
  UI_IPC::ReportSessionErrorToUI(context.entry.conn_id, sess_id, ERR_PROTO);
}

// Codes with a meaning of their own are matched first, the rest by class. Nothing maps to 0, so a
// reply with an "error" member cannot pass for a success.
int Syncer::ProtoResp2ErrorCode(uint32_t perr) {
  switch (perr) {
    case 0x3002:
      return ERR_PERMISS;
    case 0x3003:
      TLOG(CRIT, Component(), "Server error(invalid path in view): %lu\n",
           static_cast<unsigned long>(perr));
      return ERR_VIEW_PATH;
    case 0x3004:
      return ERR_PERMISS_READ_ONLY;
    case 0x3005:
      return ERR_NOT_MOUNTED;
    case 0x4001:
      return ERR_QUOTA;
    case 0x4002:
      return ERR_DISKFULL;
    default:
      break;
  }
  // The class is the fourth hex digit from the right: 0x5001 gives 5 and so ERR_VERSION, 0x3001
  // gives 3 and ERR_VIEW. The code 0x4003 has class 4, whose entry is ERR_SYS, so it is also
  // logged as unhandled.
  const uint32_t cls = (perr & 0xF000u) >> 12;
  if (cls == 7) {
    TLOG(CRIT, Component(), "server error: %lu\n", static_cast<unsigned long>(perr));
    return ERR_SYS;
  }
  const int code = cls < 11 ? error_map[cls] : ERR_SYS;
  if (code == ERR_SYS) {
    TLOG(CRIT, Component(), "unhandled error code: %lu\n", static_cast<unsigned long>(perr));
  }
  return code;
}

int Syncer::HandleError(int err) {
  // Guards the index below: the table has rows 0 to 33, so only 0 down to -33 may pass. Any other
  // code is retried like an unexpected one, without a report to the user.
  if (err > 0 || err < -33) {
    TLOG(CRIT, Component(), "Syncer: unknown error code [%d].\n", err);
    return -1;
  }
  const _error_handler& row = handler[-err];
  TLOG(DEBUG, Component(), "Syncer: HandleError: %d.\n", err);
  // Session errors and connection errors go to the user interface by separate calls. The other
  // rows, plain I/O errors and timeouts among them, are retried without a report.
  switch (row.err_type) {
    case ERR_SESSION:
      UI_IPC::ReportSessionErrorToUI(context.entry.conn_id, context.entry.sess_id, err);
      break;
    case ERR_CONNECTION:
      UI_IPC::ReportConnectionErrorToUI(context.entry.conn_id, context.entry.sess_id, err);
      break;
    default:
      TLOG(DEBUG, Component(), "No type for error: %d\n", err);
      break;
  }
  if (row.action < 0) TLOG(CRIT, Component(), "Syncer: unexpected error code [%d].\n", err);
  return row.action;
}
