/*
 * Runs a loop for one connection that copies the session table into `context`, asks the server in
 * a single request which views changed since each session's sync id, and queues a pull job for
 * each session reported. A reported session is left out of later polls until Subscribe is called
 * for it again. Other threads touch only `sessions`, under `mutex`, and the two atomic flags;
 * `context` belongs to the loop and has no lock. If the server is too old or the poll fails, the
 * sessions of that cycle are pulled without waiting for a report.
 */
#include "long-poller.h"

#include "log.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "protocol-client.h"
#include "stream.h"
#include "syncer.h"

namespace {

const ustring& Component() {
  static const ustring* c = new ustring("long_poller_debug");
  return *c;
}

typedef unsigned long long ull;

const int kLongPollTimeout = 600;

// The result owns its bytes, so c_str() on it stays valid until the end of the full expression it
// is used in.
std::string Text(const PObject& v) { return v.toString().c_str_utf8(); }

}  // namespace

void LongPoller::Context::Clear() {
  connection.clear();
  subscription_list.clear();
}

LongPoller::LongPoller(uint64_t id, Syncer* s)
    : Task(nullptr, nullptr), conn_id(id), syncer(s), abort_flag(0), run(1) {}

LongPoller::~LongPoller() {}

bool LongPoller::AbortRaised() const { return __atomic_load_n(&abort_flag, __ATOMIC_ACQUIRE) != 0; }

bool LongPoller::Running() const { return __atomic_load_n(&run, __ATOMIC_ACQUIRE) != 0; }

int LongPoller::Init() { return 0; }

int LongPoller::Pause() {
  TLOG(DEBUG, Component(), "Pause long poller for connection %llu\n.\n", static_cast<ull>(conn_id));
  // Raising the flag ends a poll in progress, so the loop gets back to its state check without
  // waiting for the timeout. Resume need not lower it, as the next UpdateContext does.
  __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
  return Task::Pause();
}

int LongPoller::Resume() {
  TLOG(DEBUG, Component(), "Resume long poller for connection %llu.\n", static_cast<ull>(conn_id));
  return Task::Resume();
}

int LongPoller::Stop() {
  TLOG(DEBUG, Component(), "Stop long poller for connection %llu.\n", static_cast<ull>(conn_id));
  // UpdateContext may lower the abort flag again, but no method here sets `run` back to 1, so a
  // stop cannot be lost that way.
  __atomic_store_n(&run, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
  return Task::Stop();
}

int LongPoller::SetAbort(bool abort) {
  // Passing false lowers nothing; after an earlier raise, SetAbort(false) still returns 1.
  if (abort) __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
  return __atomic_load_n(&abort_flag, __ATOMIC_ACQUIRE);
}

// ---------------------------------------------------------------- sessions

int LongPoller::Register(uint64_t sess_id) {
  DedarApplication::LockGuard guard(mutex);
  TLOG(DEBUG, Component(), "Register session %llu.\n", static_cast<ull>(sess_id));
  // Registering a session again keeps its entry, so one that is already subscribed stays so.
  if (sessions.find(sess_id) == sessions.end()) sessions.emplace(sess_id, Session(sess_id));
  return 0;
}

int LongPoller::Subscribe(uint64_t sess_id) {
  DedarApplication::LockGuard guard(mutex);
  TLOG(DEBUG, Component(), "Subscribe session %llu.\n", static_cast<ull>(sess_id));
  std::map<uint64_t, Session>::iterator it = sessions.find(sess_id);
  if (it == sessions.end()) {
    TLOG(WARNING, Component(), "Can't find registered session %llu.\n", static_cast<ull>(sess_id));
    return -1;
  }
  // The status is set before the flag is raised: a cycle that starts after the raise
  // copies the new status, one that started before has its poll ended by the flag.
  it->second.status = Session::SUBSCRIBED;
  __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
  return 0;
}

// Raises no abort, unlike Remove: the loop calls this itself when no request is running. An
// unknown id is ignored, since the session may have been removed during the poll.
int LongPoller::Unsubscribe(uint64_t sess_id) {
  DedarApplication::LockGuard guard(mutex);
  TLOG(DEBUG, Component(), "Unsubscribe session %llu.\n", static_cast<ull>(sess_id));
  std::map<uint64_t, Session>::iterator it = sessions.find(sess_id);
  if (it != sessions.end()) it->second.status = Session::UNSUBSCRIBED;
  return 0;
}

int LongPoller::Remove(uint64_t sess_id) {
  DedarApplication::LockGuard guard(mutex);
  TLOG(DEBUG, Component(), "Remove session %llu.\n", static_cast<ull>(sess_id));
  // An unknown id must not interrupt the poll that serves the other sessions.
  if (sessions.erase(sess_id) != 0) __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
  return 0;
}

// Returns 1 when the session is known; otherwise 0, with `status` left untouched.
int LongPoller::GetStatus(uint64_t sess_id, Session::Status& status) {
  DedarApplication::LockGuard guard(mutex);
  std::map<uint64_t, Session>::const_iterator it = sessions.find(sess_id);
  if (it == sessions.end()) return 0;
  status = it->second.status;
  return 1;
}

size_t LongPoller::SessionCount() {
  DedarApplication::LockGuard guard(mutex);
  return sessions.size();
}

// ---------------------------------------------------------------- the loop

void LongPoller::DoTask() {
  TLOG(INFO, Component(), "Long poller for connection %llu is up.\n", static_cast<ull>(conn_id));
  for (;;) {
    const State state = GetState();
    if (!Running() || state == STOP) {
      TLOG(INFO, Component(), "Long poller for connection %llu is down.\n",
           static_cast<ull>(conn_id));
      return;
    }
    if (state == PAUSE) {
      SleepMs(1000);
      continue;
    }
    if (!UpdateContext()) {
      Wait(5);
      continue;
    }
    if (!IsSupportLongPoll()) {
      TLOG(DEBUG, Component(), "Connection %llu doesn't support long poll, fallback to pull event.\n",
           static_cast<ull>(conn_id));
      FallBackPullEvent();
      Wait(5);
      continue;
    }
    const int r = LongPollEvent();
    // Zero also stands for an interrupted poll and for having no subscriptions; neither calls for
    // a pull.
    if (r >= 0) {
      TLOG(DEBUG, Component(), "Long poll for connection %llu successed.\n",
           static_cast<ull>(conn_id));
    } else {
      TLOG(ERR, Component(),
           "Failed to long poll event for connection %llu, fallback to pull event. (code: %d)\n",
           static_cast<ull>(conn_id), r);
      FallBackPullEvent();
    }
    Wait(5);
  }
}

bool LongPoller::UpdateContext() {
  TLOG(DEBUG, Component(), "Update Context for connection %llu.\n", static_cast<ull>(conn_id));
  // The one place the flag is lowered. What is raised from here on belongs to this cycle:
  // the subscriptions and removals made before are in the copy below.
  __atomic_store_n(&abort_flag, 0, __ATOMIC_RELEASE);
  context.Clear();

  Connection connection;
  if (ConnectionManager::getInstance().get(conn_id, connection) != 0) {
    TLOG(ERR, Component(), "Invalid connection id: %llu\n", static_cast<ull>(conn_id));
    return false;
  }
  std::map<uint64_t, Session> copy;
  {
    DedarApplication::LockGuard guard(mutex);
    // The lock is held only for the copy, so the registry and database calls below do not hold up
    // Register or Subscribe.
    copy = sessions;
  }
  for (std::map<uint64_t, Session>::iterator it = copy.begin(); it != copy.end(); ++it) {
    Session& s = it->second;
    Registry::Entry entry;
    if (Registry::GetInstance().Find(s.sess_id, entry) != 1) {
      TLOG(DEBUG, Component(), "Invalid session id: %llu\n", static_cast<ull>(s.sess_id));
      // One session without a registry entry ends the cycle for all of them. If sessions 1 and 2
      // are already listed and 3 is not found, the list is emptied and the loop tries again after
      // its wait.
      context.Clear();
      return false;
    }
    if (entry.pause) {
      TLOG(DEBUG, Component(), "session %llu is paused.\n", static_cast<ull>(s.sess_id));
      // A paused session is only left out of this cycle; its status stays, so it is polled again
      // once the pause is over.
      continue;
    }
    if (s.status == Session::UNSUBSCRIBED) {
      TLOG(DEBUG, Component(), "session %llu is unsubscribed.\n", static_cast<ull>(s.sess_id));
      continue;
    }
    uint64_t sync_id = 0;
    if (!entry.event_db || entry.event_db->getSyncId(sync_id) != 0) {
      TLOG(ERR, Component(), "Failed to get current sync id of session %llu.\n",
           static_cast<ull>(s.sess_id));
      context.Clear();
      return false;
    }
    // The sync id and the entry go into the copy alone. They are read afresh in each cycle, so the
    // poll starts from what the database holds now.
    s.sync_id = sync_id;
    s.entry = entry;
    context.subscription_list.push_back(s);
  }
  context.connection = connection;
  return true;
}

bool LongPoller::IsSupportLongPoll() {
  return context.connection.getConnectionInfo().version_info.build_number >=
         MIN_LONG_POLL_SUPPORT_VERSION;
}

int LongPoller::LongPollEvent() {
  if (context.subscription_list.empty()) {
    TLOG(DEBUG, Component(), "Conecction %llu has no subscriptions.\n", static_cast<ull>(conn_id));
    return 0;
  }
  PObject response;
  const int r = LongPoll(response);
  if (r >= 0) return ProcessResponse(response);
  // An interruption is how a table change, a pause or a stop reaches the poll, so it is not
  // treated as a failure; the next cycle starts from a new copy.
  if (r == ERR_INT) return 0;
  return r;
}

int LongPoller::LongPoll(PObject& response) {
  PStream stream;
  ProtocolClient client(&stream, context.connection);

  PObject request;
  InitRequest(request, "long_poll");
  request["session"] = context.connection.getConnectionInfo().session;
  PObject::array_type subscribe;
  for (size_t i = 0; i < context.subscription_list.size(); ++i) {
    const Session& s = context.subscription_list[i];
    TLOG(DEBUG, Component(), "Long pull session %llu (view: %llu, path: %s) since sync id %llu.\n",
         static_cast<ull>(s.sess_id), static_cast<ull>(s.entry.view_id),
         s.entry.remote_path.c_str_utf8(), static_cast<ull>(s.sync_id));
    PObject item;
    item["sync_id"] = static_cast<PObject::integer_type>(s.sync_id);
    item["path"] = s.entry.remote_path;
    item["view_id"] = static_cast<PObject::integer_type>(s.entry.view_id);
    item["node_id"] = static_cast<PObject::integer_type>(s.entry.node_id);
    item["recursive"] = s.entry.recursive;
    subscribe.push_back(item);
  }
  request["subscribe"] = subscribe;

  // The flag is not lowered here: one raised since the cycle began ends this poll.
  client.SetAbortFlag(&abort_flag);
  // The text form writes "session" as "***".
  TLOG(DEBUG, Component(), "Long pull request: %s\n", Text(request).c_str());
  // The hook runs ahead of the check, so a flag raised inside it still prevents the request.
  if (before_send) before_send();
  if (AbortRaised() || !Running()) return ERR_INT;

  // `mutex` is not held during the request; otherwise Subscribe and Remove could not get in to
  // raise the flag that ends it.
  const int r = client.Request(SCMD_LONG_POLLING, request, response, kLongPollTimeout);
  if (r == 0) {
    TLOG(DEBUG, Component(), "Long pull response: %s\n", Text(response).c_str());
    // A request that went through can still carry an error from the server, which is turned into a
    // local code here.
    if (response.hasMember("error")) {
      TLOG(ERR, Component(), "Get error response: %s.\n", Text(response["error"]).c_str());
      return ProtoResp2ErrorCode(response["error"]["code"].asInt32());
    }
    return 0;
  }
  if (r != ERR_INT) {
    TLOG(ERR, Component(), "Failed to send/recv long poll request. (code: %d)\n", r);
  }
  return r;
}

int LongPoller::ProcessResponse(PObject& response) {
  // An empty array is valid: no job is queued, and the sessions stay subscribed for the next
  // cycle. A missing or non-array member gives -1, which makes DoTask fall back to pulling.
  if (!response.hasMember("changes") || !response["changes"].isArray()) {
    TLOG(ERR, Component(), "Invalid long poll response. (response: %s)\n", Text(response).c_str());
    return -1;
  }
  const PObject::array_type& changes = response["changes"].asArray();
  for (size_t i = 0; i < changes.size(); ++i) {
    const uint64_t view_id = changes[i].asUInt64();
    uint64_t sess_id = 0;
    // The server names views while the Syncer takes session ids. A view that has no session on
    // this connection is skipped, and the rest are still handled.
    if (Registry::GetInstance().GetSessionId(conn_id, view_id, sess_id) != 1) {
      TLOG(WARNING, Component(), "Can't find session id by view id %llu.\n",
           static_cast<ull>(view_id));
      continue;
    }
    TLOG(DEBUG, Component(), "Session %llu has events, asking syncer to pull them.\n",
         static_cast<ull>(sess_id));
    // Unsubscribing has to come before the job is queued. The Syncer's thread may finish the pull
    // and subscribe the session at once; a later Unsubscribe would undo that and leave the session
    // out of the polls.
    Unsubscribe(sess_id);
    if (syncer) syncer->AddPullEventJob(sess_id);
  }
  return 0;
}

void LongPoller::FallBackPullEvent() {
  // The list holds only sessions that were subscribed when the cycle began, so one still waiting
  // for an earlier pull gets no second job.
  for (size_t i = 0; i < context.subscription_list.size(); ++i) {
    const uint64_t sess_id = context.subscription_list[i].sess_id;
    Unsubscribe(sess_id);
    if (syncer) syncer->AddPullEventJob(sess_id);
  }
}
