// The exchange with the NAS for the content no local copy gives, and its resume.
#include "callbacks/error-callbacks.h"
#include "download-patch-errors.h"
#include "download-remote-handler.h"
#include "file-op-win.h"
#include "handler-helper.h"
#include "log.h"
#include "pobject-helper.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "resume-mgr.h"

namespace {

const char* const kLog = "worker_debug";
const char* const kResumeKind = "Download";

// The shared table names the codes down to -33.
const char* ErrorText(int code) { return code < -33 ? "Unknown error" : GetErrorString(code); }

bool NamesFile(const PObject& response) {
  return !response["file"]["data"].asBinary().path.empty();
}

}  // namespace

ustring DownloadRemoteHandler::GetResumeToken() {
  EventContext& ctx = GetContext();
  return ResumeTransMgr::GenToken(ctx.GetEntry().sess_id, ctx.GetPath(), kResumeKind);
}

bool DownloadRemoteHandler::IsDownloadResumable() {
  return ResumeTransMgr::GetInstance().HasToken(GetResumeToken());
}

int DownloadRemoteHandler::StartNewDownload(const File& local_file, const DBFileInfo& /*db_info*/,
                                            PObject& request, PObject& response) {
  EventContext& ctx = GetContext();
  TLOG(DEBUG, kLog, "Worker (%d): Start new download for '%s'.\n", GetWorkerId(), ctx.GetPath().c_str_utf8());
  PObject prepared;
  PrepareDownloadResponseFromEvent(local_file, prepared);
  PrepareDownloadResponseFromLocal(local_file, prepared);
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Worker (%d): Prepare response from event and local: %s\n", GetWorkerId(),
         prepared.toString().c_str_utf8());

  PObject require;
  const int n = GetUnsatisfiedAttributes(prepared, require);
  if (n == 0) {
    TLOG(INFO, kLog, "Worker (%d): Prepare download from loacl successfully.\n", GetWorkerId());
    response = prepared;
    return 0;
  }
  TLOG(INFO, kLog, "Worker (%d): Ready to prepare download from remote. (%d unsatisfield information)\n",
       GetWorkerId(), n);
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Worker (%d): Unsatisfied information: %s\n", GetWorkerId(), require.toString().c_str_utf8());

  request = require;
  const bool resumable = !ctx.GetEvent().isDir();
  PrepareDownloadRequest(resumable, request);
  const int rc = Download(resumable, request, response);
  if (rc < 0) {
    TLOG(ERR, kLog, "Worker (%d): failed to download '%s'. (code: %d, reason: %s)\n", GetWorkerId(),
         ctx.GetFullPath().c_str_utf8(), rc, ErrorText(rc));
    // A copy made from local data is not part of a cached job: it goes now.
    PObjectHelper::ClearPObject(prepared, ctx.GetWorkingDirectory());
    return rc;
  }
  response = PObjectHelper::MergeIfNotExist(response, prepared);
  return 0;
}

void DownloadRemoteHandler::PrepareDownloadRequest(bool resumable, PObject& request) {
  EventContext& ctx = GetContext();
  const DBFileInfo record = ctx.GetDatabaseInfo();
  InitRequest(request, resumable ? "resume_download" : "download");
  request["session"] = ctx.GetConnectionInfo().session;
  request["view_id"] = static_cast<PObject::integer_type>(ctx.GetViewId());
  request["node_id"] = static_cast<PObject::integer_type>(ctx.GetNodeId());
  // After repeated patches that did not rebuild the file, the whole file is asked for; the
  // row stays, so the conflict test still knows the basis.
  const bool whole = DownloadPatchErrors::GetInstance().TakeWholeFileRequest(ctx.GetEntry().sess_id, ctx.GetPath());
  request["sync_id"] = static_cast<PObject::integer_type>(whole ? 0 : record.syncID);
  request["max_id"] = static_cast<PObject::integer_type>(whole ? 0 : record.maxSyncID);
  request["target_sync_id"] = static_cast<PObject::integer_type>(ctx.GetEvent().m_sync_id);
  const ustring remote = ctx.GetRemoteWatch();
  request["path"] = remote == "/" ? ctx.GetPath() : remote + ctx.GetPath();
  request["force_current_version"] = false;
}

int DownloadRemoteHandler::Download(bool /*resumable*/, PObject& request, PObject& response) {
  return ResumableDownload(request, response);
}

int DownloadRemoteHandler::ContinueResumeDownload(const PObject& request, PObject& response) {
  ProtocolClient client = GetContext().GetProtocolClient();
  client.SetAbortFlag(GetAbortFlag());
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Resumable Download send request: %s\n", request.toString().c_str_utf8());
  const int r = client.Request(SCMD_RESUME_TRANSFER, request, response, kRequestTimeout);
  if (r < 0) return r;
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Resumable Download recv response: %s\n", response.toString().c_str_utf8());
  return 0;
}

int DownloadRemoteHandler::GetResumeDownloadToken(PObject& request, PObject& response) {
  EventContext& ctx = GetContext();
  PObject token_request;
  InitRequest(token_request, "resume_get_token");
  token_request["session"] = ctx.GetConnectionInfo().session;
  token_request["view_id"] = static_cast<PObject::integer_type>(ctx.GetViewId());
  ProtocolClient client = ctx.GetProtocolClient();
  client.SetAbortFlag(GetAbortFlag());
  PObject reply;
  const int r = client.Request(SCMD_RESUME_TRANSFER, token_request, reply, kRequestTimeout);
  if (r < 0) return r;
  if (reply.hasMember("error")) {
    response = reply;
    return 0;
  }
  // Whoever holds the token can continue this transfer: it stays out of the log.
  TLOG(DEBUG, kLog, "Get download resume token: '%s'.\n", "***");
  request["_resume_token"] = reply["resume_token"].asString();
  return 1;
}

int DownloadRemoteHandler::ResumableDownload(PObject& request, PObject& response) {
  EventContext& ctx = GetContext();
  const ustring working_dir = ctx.GetWorkingDirectory();
  if (!request.hasMember("_resume_token")) {
    const int t = GetResumeDownloadToken(request, response);
    if (t < 0) return t;
    if (t == 0) return 1;
  }
  // The body goes into a file the handler names: the stream keeps a named file when the
  // transfer breaks off, so what arrived can be continued.
  if (!NamesFile(response)) {
    ustring data;
    if (FSMktemp(working_dir, data) == 0) {
      PObject::binary_type target;
      target.path = data;
      response["file"]["data"] = target;
    }
  }
  const int rc = ContinueResumeDownload(request, response);
  if (rc >= 0) return 0;

  if (rc == ERR_TIMEOUT || rc == ERR_IO || IsPaused()) {
    const ustring token = GetResumeToken();
    ResumeTransMgr::CachedJob job;
    ResumeTransMgr::InitialCachedJob(token, ustring(), working_dir, request, response, job);
    if (ResumeTransMgr::GetInstance().Push(job) == 0) {
      TLOG(INFO, kLog, "Resumable download error, save request and response with local resume_token: %s.\n",
           token.c_str_utf8());
      // The job owns the received data now.
      response.clear();
      return rc;
    }
    TLOG(WARNING, kLog, "Resumable download error, the transfer of '%s' could not be kept for resuming.\n",
         ctx.GetPath().c_str_utf8());
  }
  // Nothing continues this transfer: what it received goes, or a full disk stays full.
  PObjectHelper::ClearPObject(response, working_dir);
  return rc;
}

int DownloadRemoteHandler::ResumeDownload(const File& local_file, const DBFileInfo& /*db_info*/,
                                          PObject& request, PObject& response) {
  EventContext& ctx = GetContext();
  TLOG(DEBUG, kLog, "Worker (%d): Resume download for '%s'.\n", GetWorkerId(), local_file.GetPath().c_str_utf8());
  ResumeTransMgr::CachedJob job;
  if (ResumeTransMgr::GetInstance().Take(GetResumeToken(), job) != 0) return ERR_INT;

  request = job.cached_req;
  response.clear();
  const PObject& cached = job.cached_resp;
  const PObject::binary_type& data = cached["file"]["data"].asBinary();
  if (!data.path.empty()) {
    // The body continues at the end of what arrived. A data file that is gone or holds
    // another length (a session added again renews the working directory; the cache outlives
    // it) would give a file with a hole: the transfer starts over instead.
    FILE_INFO held;
    if (FSStat(data.path, held, true) != 0 || !held.isExist || held.size != data.length) {
      TLOG(WARNING, kLog, "Worker (%d): Data of the broken download of '%s' is gone, start again.\n",
           GetWorkerId(), ctx.GetPath().c_str_utf8());
      job.Clear();
      return ERR_INT;
    }
    request["file"]["offset"] = static_cast<PObject::integer_type>(data.length);
    response["file"]["data"] = data;
    TLOG(DEBUG, kLog, "Worker (%d): Continue download file to %s, offset %llu\n", GetWorkerId(),
         data.path.c_str_utf8(), static_cast<unsigned long long>(data.length));
  }
  // Nothing but the data file is carried over: the cached reply's other parts are those of
  // a broken message.
  {
    PObject rest = job.cached_resp;
    if (rest.hasMember("file")) rest["file"].asMap().erase("data");
    PObjectHelper::ClearPObject(rest, job.working_dir);
  }

  const int rc = ResumableDownload(request, response);
  if (rc < 0) {
    TLOG(ERR, kLog, "Worker (%d): Failed to download '%s'. (code: %d, reason: %s)\n", GetWorkerId(),
         ctx.GetFullPath().c_str_utf8(), rc, ErrorText(rc));
    return rc;
  }
  if (rc == 0 && !response.hasMember("error")) {
    // The NAS need not repeat the time and the attributes in a resumed reply: the event
    // has them, as on a first attempt. Only the event's parts: the reply has "file".
    PObject prepared;
    PrepareDownloadResponseFromEvent(local_file, prepared);
    prepared.asMap().erase("file");
    response = PObjectHelper::MergeIfNotExist(response, prepared);
  }
  return 0;
}

int DownloadRemoteHandler::HandleDownloadResponseError(uint32_t code) {
  EventContext& ctx = GetContext();
  const Event& e = ctx.GetEvent();
  const ustring full_path = ctx.GetFullPath();
  if (code == 0x8001) {
    TLOG(INFO, kLog, "DownloadRemote: Object %s is removed, fake event, abort anyway.\n", full_path.c_str_utf8());
    CreateEventCallback* callback = new CreateEventCallback();
    callback->SetServerRemoveEvent(ctx.GetPath(), e.isDir(), e.m_sync_id, e.m_max_id);
    SetErrorAction(ACTION_DONE, callback);
    return ERR_INT;
  }
  if (code == 0x8002 || code == 0x8003) {
    TLOG(ERR, kLog, "DownloadRemote: Object %s has no access permission, ignore event.\n", full_path.c_str_utf8());
    SetErrorAction(ACTION_DONE, nullptr);
    return ERR_INT;
  }
  if ((code & 0xF000) == 0xB000) return ERR_INT;
  const int converted = HandlerHelper::ConvertResponseErrorToHandlerError(code);
  TLOG(ERR, kLog, "DownloadRemote: Bad response: %s\n", ErrorText(converted));
  // A refusal that maps to no client code still wrote nothing: finishing the event as done
  // would hide it; as a server error the worker retries, then reports it.
  return converted != 0 ? converted : ERR_SERVER;
}
