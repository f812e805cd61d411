/*
 * Turns a local remove event into one request to the NAS and then drops the path's rows. Handle
 * first makes sure the absence is real and the watched folder is the right one, then applies the
 * filters, the read-only setting and the database record before anything is sent. The request goes
 * out before the rows are dropped, so a failed request leaves the sync ids in place for another
 * attempt. Refusals from the NAS are sorted in HandleRemoveResponseError, whose result decides
 * whether Handle reaches the commit: 0 lets the rows go, a negative code keeps them.
 */
#include "remove-remote-handler.h"

#include "absence-helper.h"
#include "error-callbacks.h"
#include "event-builder.h"
#include "filter-helper.h"
#include "handler-helper.h"
#include "log.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "sync-root.h"

namespace {

const char* const kLog = "worker_debug";
const int kRemoveTimeout = 90;  // seconds

// The text of a code of the error table, whatever its sign.
const char* ErrorText(int code) {
  // Callers may hold a code with either sign, while GetErrorString is called with the negative
  // one: 5 and -5 both look up -5, and 40 lies past the last entry, 33, so it gives the fixed
  // text.
  const int magnitude = code < 0 ? -code : code;
  return magnitude <= 33 ? GetErrorString(-magnitude) : "Unknown error";
}

}  // namespace

bool RemoveRemoteHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.m_type == Event::EV_REMOVE && e.isLocalEvent();
}

int RemoveRemoteHandler::Handle() {
  EventContext& context = GetContext();
  File local(context.GetFullPath(), true);
  int filter_type = 0;
  SetAbortable(true);

  // A status query reports missing whatever made the lookup fail: an unplugged drive or a
  // folder that may not be searched must not make the NAS delete what still exists.
  if (AbsenceHelper::IsMissingUnconfirmed(local.Exists(), context.GetLocalWatch(), context.GetPath(), GetWorkerId()))
    return ERR_SYS;

  // The item is missing from the folder now at the path; only in the folder that was watched
  // does that make it a removal.
  const Registry::Entry& session = context.GetEntry();
  if (!SyncRoots::Get().Intact(session.sess_id, context.GetLocalWatch())) {
    TLOG(WARNING, kLog, "Worker (%d): '%s' is not the watched folder, the removal of '%s' waits.\n", GetWorkerId(),
         context.GetLocalWatch().c_str_utf8(), context.GetPath().c_str_utf8());
    SyncRoots::Get().MarkMissing(session.sess_id, session.conn_id, SyncRoots::kGone);
    return ERR_SYNCFOLDER_MISS;
  }

  // The filters come before the read-only test, so a filtered removal in a read-only session is
  // still recorded as held.
  if (TestRemoveRemoteFilter(filter_type) == 0) return HandleFilteredEvent(filter_type);

  const Registry::Entry& entry = context.GetEntry();
  if (entry.read_only) {
    TLOG(INFO, kLog, "Worker (%d): File '%s' in registry entry (with session id %llu) is read-only, ignore event.\n",
         GetWorkerId(), context.GetPath().c_str_utf8(), static_cast<unsigned long long>(entry.sess_id));
    // Returning 0 finishes the event with the rows untouched: the item stays on the NAS and stays
    // known here.
    return 0;
  }

  const DBFileInfo record = context.GetDatabaseInfo();
  // The record is tested first, so a path without one never reaches the type check and cannot
  // queue an expansion. Either way the event ends as done, without a request or a commit.
  if (IsFakeRemoveRemoteEvent(record) || !IsEventTypeMatched(local)) return 0;

  const int sent = SendRemoveRequest(record);
  if (sent < 0) {
    TLOG(ERR, kLog, "Worker (%d): Failed to send remove rquest.\n", GetWorkerId());
    return sent;
  }
  // If this fails the NAS has already removed the item. A further attempt would then be answered
  // with SPROTO_ERR_REMOVE_NOFILE, which counts as success and brings control back here to drop
  // the rows.
  const int committed = context.CommitRemoveDatabase();
  if (committed != 0) {
    TLOG(ERR, kLog, "Worker (%d): Failed to update local event database. (code: %d)\n", GetWorkerId(), committed);
    return ERR_SYS;
  }
  SetUINotification(UI_NOTIFY_CLIENT_REMOVE);
  return 0;
}

// Runs the tests in order, system, session, then size, and stops at the first that blocks.
// `filter_type` is left with that test's code, or 0 when the event passes.
int RemoveRemoteHandler::TestRemoveRemoteFilter(int& filter_type) {
  EventContext& context = GetContext();
  const ustring event_path = context.GetPath();
  const char* path = event_path.c_str_utf8();
  filter_type = FilterHelper::TestSystemFilter(context);
  if (filter_type != 0) {
    TLOG(WARNING, kLog, "Worker(%d): Filtered Event (system): '%s' (blocked: %d).\n", GetWorkerId(), path,
         filter_type);
    // Marks the code as a system one; HandleFilteredEvent drops such events without storing them.
    SetSystemFilterType(filter_type);
    return 0;
  }
  filter_type = FilterHelper::TestCommonFilter(context);
  if (filter_type != 0) {
    TLOG(WARNING, kLog, "Worker(%d): Filtered Event (session): '%s' (blocked: %d).\n", GetWorkerId(), path,
         filter_type);
    return 0;
  }
  // A path with no record has no known size. It passes here and is ended later by
  // IsFakeRemoveRemoteEvent.
  const DBFileInfo record = context.GetDatabaseInfo();
  // The file is gone: its size is the one last synchronised.
  if (!context.GetEvent().isDir() && record.syncID != 0) {
    filter_type = context.GetBlackList().TestFileSize(record.fileSize);
    if (filter_type != 0) {
      TLOG(WARNING, kLog, "Worker(%d): Filtered Event (session): '%s' (blocked: %d).\n", GetWorkerId(), path,
           filter_type);
      return 0;
    }
    filter_type = context.ServerBlackLists().TestFileSize(record.fileSize);
    if (filter_type != 0) {
      TLOG(WARNING, kLog, "Worker(%d): Filtered Event (server): '%s' (blocked: %d).\n", GetWorkerId(), path,
           filter_type);
      return 0;
    }
  }
  return 1;
}

// Gives 0 for every outcome but a failed database write, so a filtered event normally counts as
// done.
int RemoveRemoteHandler::HandleFilteredEvent(int filter_type) {
  SetUINotification(UI_NOTIFY_FILTERED);
  if (IsSystemFilterType(filter_type)) return 0;
  if (!FileEventDB::IsValidFilterType(filter_type)) {
    TLOG(WARNING, kLog, "filter type %d is not accepted\n", filter_type);
    return 0;
  }
  EventContext& context = GetContext();
  // Stored as selective sync whichever session or server filter blocked it; FILTERED_ACL is kept
  // for refusals by the NAS.
  const FilteredEvent held = FileEventDB::ToFilteredEvent(context.GetEvent(), FilteredEvent::FILTERED_SELECTIVE_SYNC);
  if (context.GetEventDatabaseSafe().setLocalFilteredEvent(held) != 0) {
    TLOG(ERR, kLog, "Worker(%d): Failed to setFilteredEvent for session '%llu', path '%s' .\n", GetWorkerId(),
         static_cast<unsigned long long>(context.GetEvent().m_sess_id), context.GetPath().c_str_utf8());
    return ERR_SYS;
  }
  TLOG(INFO, kLog, "Worker (%d): File '%s' cannot pass filter testing.\n", GetWorkerId(),
       context.GetPath().c_str_utf8());
  return 0;
}

bool RemoveRemoteHandler::IsFakeRemoveRemoteEvent(const DBFileInfo& record) {
  // A sync id of 0 stands for a path that has no row.
  if (record.syncID != 0) return false;
  EventContext& context = GetContext();
  TLOG(INFO, kLog, "Worker (%d): Path '%llu:%s' can't be removed (event db has no record).\n", GetWorkerId(),
       static_cast<unsigned long long>(context.GetViewId()), context.GetPath().c_str_utf8());
  // Held events for the path and everything below it go too, since they concern items that are
  // neither recorded nor to be removed. A failure is only logged and does not change the answer.
  if (context.GetEventDatabaseSafe().rmLocalFilteredEvent(FilteredEvent::FILTERED_ALL, context.GetPath(),
                                                          FileEventDB::FILTER_FLAG_INCLUDE_CHILD) < 0)
    TLOG(ERR, kLog, "RemoveRemote: Failed to remove ACL filtered local event [%s]\n", context.GetPath().c_str_utf8());
  return true;
}

// False means that something exists at the path again. For a file the event simply ends; for a
// directory a callback is left to expand the removal, because items that were below the old folder
// may still be missing from the new one.
bool RemoveRemoteHandler::IsEventTypeMatched(const File& local) {
  if (!local.Exists()) return true;
  EventContext& context = GetContext();
  const Event& event = context.GetEvent();
  TLOG(WARNING, kLog, "Worker (%d): Path '%s' exists, but should be deleted.\n", GetWorkerId(),
       context.GetPath().c_str_utf8());
  if (!local.IsDirectory()) return false;
  TLOG(INFO, kLog, "Worker (%d): Expand local delete event for '%s'.\n", GetWorkerId(), context.GetPath().c_str_utf8());
  CreateEventCallback* callback = new CreateEventCallback();
  // The ids come from the event, not from the database record.
  callback->SetExpandLocalDeleteEvent(context.GetPath(), event.isDir(), event.m_sync_id, event.m_max_id);
  SetErrorAction(ACTION_DONE, callback);
  return false;
}

// Returns 0 when Handle may drop the rows, and a negative code when the request failed or the
// refusal means they must stay.
int RemoveRemoteHandler::SendRemoveRequest(const DBFileInfo& record) {
  EventContext& context = GetContext();
  const ustring remote = context.GetRemoteWatch();
  PObject request;
  InitRequest(request, "remove");
  request["session"] = context.GetConnectionInfo().session;
  request["view_id"] = static_cast<PObject::integer_type>(context.GetViewId());
  request["node_id"] = static_cast<PObject::integer_type>(context.GetNodeId());
  // The ids of the version last synchronised tell the NAS which state this removal is based on, so
  // it can answer SPROTO_ERR_REMOVE_MODIFIED.
  request["sync_id"] = static_cast<PObject::integer_type>(record.syncID);
  request["max_id"] = static_cast<PObject::integer_type>(record.maxSyncID);
  // With the remote root "/" the path "/a/b.txt" is sent as it is, since joining would give
  // "//a/b.txt"; with "/docs" it becomes "/docs/a/b.txt".
  request["path"] = remote == "/" ? context.GetPath() : remote + context.GetPath();

  ProtocolClient client = context.GetProtocolClient();
  client.SetAbortFlag(GetAbortFlag());
  PObject response;
  // A negative result is a failure of the exchange itself. A refusal by the NAS arrives with a
  // result that is not negative and an "error" member in the response.
  const int result = client.Request(SCMD_EVT_REMOVE, request, response, kRemoveTimeout);
  if (result < 0) {
    TLOG(ERR, kLog, "Worker (%d): Failed to remove remote object (%s). %s.\n", GetWorkerId(),
         context.GetFullPath().c_str_utf8(), result >= -33 ? GetErrorString(result) : "Unknown error");
    return result;
  }
  if (response.hasMember("error")) {
    const int handled = HandleRemoveResponseError(response["error"]["code"].asUInt32(), record);
    return handled > 0 ? 0 : handled;
  }
  return 0;
}

int RemoveRemoteHandler::HandleRemoveResponseError(uint32_t error_code, const DBFileInfo& record) {
  EventContext& context = GetContext();
  const Event& event = context.GetEvent();
  const int mapped = HandlerHelper::ConvertResponseErrorToHandlerError(error_code);
  FileEventDB& db = context.GetEventDatabaseSafe();
  switch (error_code) {
    case SPROTO_ERR_REMOVE_FILTERED:
    case SPROTO_ERR_REMOVE_NO_ACCESS:
    case SPROTO_ERR_REMOVE_NO_PERM: {
      TLOG(INFO, kLog, "RemoveRemote: no permission to remove path '%s'\n", context.GetPath().c_str_utf8());
      if (db.setLocalFilteredEvent(FileEventDB::ToFilteredEvent(event, FilteredEvent::FILTERED_ACL)) != 0) {
        TLOG(ERR, kLog, "setLocalFilteredEvent failed for path '%s'\n", context.GetPath().c_str_utf8());
        return ERR_SYS;
      }
      // For a folder the held event is also expanded to what lies below it.
      if (event.isDir() && db.expandLocalFilteredEvent(context.GetPath()) != 0) {
        TLOG(ERR, kLog, "expandLocalAclFilteredEvent failed for path '%s'\n", context.GetPath().c_str_utf8());
        return ERR_SYS;
      }
      // ACTION_DONE ends the event although the result is negative; ERR_INT is needed so that
      // Handle returns before CommitRemoveDatabase and the rows survive.
      SetErrorAction(ACTION_DONE, nullptr);
      return ERR_INT;
    }
    case SPROTO_ERR_REMOVE_NOFILE:
      TLOG(ERR, kLog, "Worker (%d): Fake event on '%s' ... how did you do that? remove local entry anyway.\n",
           GetWorkerId(), context.GetPath().c_str_utf8());
      // The NAS has nothing at the path, so 0 lets Handle drop the stale rows.
      return 0;
    case SPROTO_ERR_REMOVE_MODIFIED:
      TLOG(WARNING, kLog, "Worker (%d): Object '%s' on the server is modified, abort anyway.\n", GetWorkerId(),
           context.GetPath().c_str_utf8());
      // Type 1 is a directory. For a file, 0 sends Handle on to drop the rows; a directory keeps
      // them, because the rescans compare against them.
      if (record.fileType != 1) return 0;
      TLOG(INFO, kLog, "Worker (%d): Fail to remove directory '%s', rescan directory it.\n", GetWorkerId(),
           context.GetPath().c_str_utf8());
      IssueRescan(event.m_sess_id, context.GetPath(), false);
      // That rescan finds nothing when the folder is gone here: its removal is tried again
      // once the NAS's changes up to now are in.
      RescanWhenUpToDate(event.m_sess_id, context.GetPath());
      SetErrorAction(ACTION_DONE, nullptr);
      return ERR_INT;
    default:
      break;
  }
  // A refusal the table has no client code for is still a refusal: the NAS kept the item,
  // so the rows stay and the worker counts the failure.
  const int result = mapped == 0 ? ERR_SERVER : mapped;
  TLOG(ERR, kLog, "Worker (%d): Failed to remove '%s'. %s\n", GetWorkerId(), context.GetFullPath().c_str_utf8(),
       ErrorText(result));
  return result;
}
