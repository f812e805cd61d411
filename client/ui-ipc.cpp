#include "ui-ipc.h"

#include <string>

#include "ipc.h"
#include "log.h"
#include "settings.h"
#include "stream.h"

namespace {

const char kLog[] = "channel_ui_debug";

// The members every file notice shares.
PObject FileNotice(const char* kind, const Event& e) {
  PObject msg;
  msg["notify"] = kind;
  msg["session_id"] = static_cast<PObject::integer_type>(e.m_sess_id);
  msg["path"] = e.m_path;
  msg["is_dir"] = static_cast<uint32_t>(e.isDir() ? 1 : 0);
  return msg;
}

PObject FileEventNotice(const char* kind, const Event& e) {
  PObject msg = FileNotice(kind, e);
  msg["event_type"] = static_cast<int32_t>(e.m_type);
  return msg;
}

}  // namespace

UI_IPC::UI_IPC() : m_channel(81920) {}

UI_IPC::~UI_IPC() { m_channel.Close(); }

int UI_IPC::Open(int fd) { return m_channel.Open(static_cast<CH_SOCK_T>(fd), true); }

int UI_IPC::Recv(PObject& msg) {
  // Whoever holds the UI's port answers here: an answer gets no more room than a request.
  PStream stream;
  return stream.Recv(m_channel, msg, IPCListener::kRequestLimits);
}

void UI_IPC::Destroy() { m_channel.Close(); }

int UI_IPC::ReportFileSyncingEventToUI(const Event& e) {
  return SendMessageW(FileEventNotice("syncing_file", e));
}

int UI_IPC::ReportFileEventToUI(const Event& e) {
  return SendMessageW(FileEventNotice("recent_file", e));
}

int UI_IPC::ReportFileROToUI(const Event& e) {
  return SendMessageW(FileEventNotice("readonly_file", e));
}

int UI_IPC::ReportFileNoPermToUI(const Event& e) {
  return SendMessageW(FileEventNotice("no_perm_file", e));
}

int UI_IPC::ReportFileLockedEventToUI(const Event& e, int err) {
  PObject msg = FileNotice("locked_file", e);
  PObject& error = msg["error"];
  error["reason"] = "file locked";
  error["code"] = static_cast<int32_t>(err);
  return SendMessageW(msg);
}

int UI_IPC::ReportFileErrorToUI(const Event& e, int err, const char* reason) {
  PObject msg = FileNotice("error", e);
  msg["error_type"] = static_cast<int32_t>(err);
  PObject& error = msg["error"];
  error["reason"] = reason;
  error["code"] = static_cast<int32_t>(err);
  return SendMessageW(msg);
}

int UI_IPC::ReportSessionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error) {
  PObject msg;
  msg["notify"] = "error";
  msg["session_id"] = static_cast<PObject::integer_type>(sess_id);
  msg["error_type"] = static_cast<int32_t>(error);
  msg["sess_id"] = static_cast<PObject::integer_type>(sess_id);
  msg["conn_id"] = static_cast<PObject::integer_type>(conn_id);
  return SendMessageW(msg);
}

int UI_IPC::ReportConnectionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error) {
  PObject msg;
  msg["notify"] = "error";
  msg["connection_id"] = static_cast<PObject::integer_type>(conn_id);
  msg["error_type"] = static_cast<int32_t>(error);
  msg["sess_id"] = static_cast<PObject::integer_type>(sess_id);
  msg["conn_id"] = static_cast<PObject::integer_type>(conn_id);
  return SendMessageW(msg);
}

int UI_IPC::LastBreath() {
  PObject msg;
  msg["action"] = "connection_terminate";
  return SendMessageW(msg);
}

int UI_IPC::SendMessageW(const PObject& msg) {
  Settings& settings = Settings::getInstance();
  IPCSender sender;
  // The UI takes a message only with the notice token of this run.
  sender.setToken(settings.getNoticeToken().c_str_utf8(), IPCListener::kNoticeTokenKey);
  ustring socket_path = settings.getUISocketPath();
  if (socket_path.empty()) {
    int port = settings.getUIPort();
    if (sender.connect(port) != 0) {
      TLOG(ERR, kLog, "failed to connect to local port %d\n", port);
      TLOG(ERR, kLog, "message (%s) is not sent\n", msg.toString().c_str_utf8());
      return -1;
    }
  } else if (sender.connect(std::string(socket_path.c_str_utf8())) != 0) {
    TLOG(ERR, kLog, "failed to connect to domain socket %s\n", socket_path.c_str_utf8());
    TLOG(ERR, kLog, "message (%s) is not sent\n", msg.toString().c_str_utf8());
    return -1;
  }
  if (sender.send(msg) != 0) {
    TLOG(ERR, kLog, "failed to send message to IPC\n");
    TLOG(ERR, kLog, "message (%s) is not sent\n", msg.toString().c_str_utf8());
    return -1;
  }
  return 0;
}
