/*
 * Runs one request to the NAS, a file download or a share link, and reports the outcome through
 * signals. The start slot fixes the sequence: open the channel, build the request, exchange it,
 * handle the response; the subclasses supply the last three steps. The channel, the stream and the
 * abort flag are shared between the steps, and the abort and progress slots touch only the flag
 * and the stream while a job is under way. A negative code means the connection or the exchange
 * failed, and it reaches the response handler like any other result.
 */
#include "protocol-runner.h"

#include <QDir>

#include "channel-factory.h"
#include "channel.h"
#include "file-op-win.h"
#include "io/net.h"
#include "log.h"
#include "nas-request.h"
#include "proto-client.h"
#include "proto-error.h"
#include "stream.h"
#include "user-root.h"

namespace {

const char kLog[] = "ui_mgr_debug";
constexpr uint32_t kChannelTimeoutSeconds = 60;
constexpr size_t kChannelBuffer = 65536;

// Goes through UTF-8, as ToQString does on the way back, so names outside ASCII survive both
// conversions.
ustring ToUstring(const QString& s) { return ustring(s.toUtf8().constData()); }
QString ToQString(const ustring& s) { return QString::fromUtf8(s.c_str_utf8()); }

// data\tmp under the per-user root, each step cleaned.
ustring ReceiveFolder() {
  QString folder = QDir::cleanPath(perUserRoot());
  folder = QDir::cleanPath(folder + QStringLiteral("/data"));
  folder = QDir::cleanPath(folder + QStringLiteral("/tmp"));
  return ToUstring(folder);
}

}  // namespace

ProtocolRunner::ProtocolRunner(const PathInfo& path_info)
    : QObject(nullptr),
      m_entry(path_info.connection_entry),
      m_view_id(path_info.view_id),
      m_relative_path(path_info.relative_path),
      m_stream(nullptr),
      m_channel(nullptr),
      m_abort_flag(0) {}

ProtocolRunner::~ProtocolRunner() {
  delete m_stream.exchange(nullptr);
  delete m_channel;
}

// Codes from 0 down to -33 are looked up; 1 or -34, for example, gives the fixed text.
const char* ProtocolRunner::errorText(int code) {
  if (code > 0 || code < -33) return "Unknown error";
  return GetErrorString(code);
}

// handleResponse runs on failure too, with an empty response if no connection was made, so the
// download task still gets its job-done signal. The request is emptied first so that no member of
// an earlier run is sent again.
void ProtocolRunner::slotStartTask_StartFromDownloadTask() {
  PObject response;
  m_request = PObject();
  __atomic_store_n(&m_abort_flag, 0, __ATOMIC_RELEASE);
  int rc = buildConnection();
  if (rc < 0) {
    TLOG(ERR, kLog, "buildConnection failed.\n");
  } else {
    makeRequest();
    rc = runProtocol(response);
    if (rc < 0) TLOG(ERR, kLog, "runProtocol failed.\n");
  }
  handleResponse(rc, response);
}

// The start slot does not return until its job is over, so a stop can reach it only through this
// flag, which the channel was given in buildConnection().
void ProtocolRunner::slotAbortTask_StartFromDownloadTask() {
  TLOG(DEBUG, kLog, "Setting Abort Flag.\n");
  __atomic_store_n(&m_abort_flag, 1, __ATOMIC_RELEASE);
}

void ProtocolRunner::slotUpdateProgress_StartFromTimer() {
  // Null until exchange() has made the first stream, and then no progress is sent. The acquire
  // load pairs with the exchange there, so a stream seen here already has its receive folder set.
  PStream* stream = m_stream.load(std::memory_order_acquire);
  if (!stream) return;
  ustring item;
  uint64_t transferred = 0, expected = 0;
  stream->GetStatus(item, transferred, expected);
  emit sigUpdateProgress_StartToDownloadTask(transferred, expected);
}

int ProtocolRunner::buildConnection() {
  // A channel serves one run; the one of an earlier run is dropped before a new one is chosen from
  // the proxy, tunnel and SSL settings.
  delete m_channel;
  m_channel = CreateChannelByConnectionType(m_entry.proxy_info, m_entry.tunnel_info,
                                            m_entry.connection_info.use_ssl);
  if (!m_channel) {
    TLOG(ERR, kLog, "Channel not determined, abort !!\n");
    return -3;
  }
  // The flag is watched from the first wait on, so an abort while connecting ends it too.
  m_channel->SetFlag(&m_abort_flag);
  m_channel->SetTimeout(kChannelTimeoutSeconds);
  const ConnectionInfo& info = m_entry.connection_info;
  int rc = m_channel->Open(info.server_ip.c_str_utf8(), info.server_port);
  if (rc < 0) {
    TLOG(ERR, kLog, "ProJXGetSvrAuth: Fail to open channel %s:%d %s\n", info.server_ip.c_str_utf8(),
         info.server_port, errorText(rc));
    return rc;
  }
  if (info.use_ssl) {
    // Pinned where the route accepts an unverified certificate; -24 for another one.
    rc = RequestSSLChannel(*m_channel, info);
    if (rc < 0) return rc;
  }
  TLOG(DEBUG, kLog, "buildConnection done\n");
  return rc;
}

void ProtocolRunner::handleResponse(int rc, PObject&) { emit sigJobDone_StartToDownloadTask(rc); }

// The returned code tells only whether the exchange itself worked. A reply with an "error" member
// is logged and still returns that code, so the handlers must check for what they need: the
// received file or "link_id".
int ProtocolRunner::exchange(PObject& response, bool is_download) {
  PStream* stream = new PStream;
  stream->SetDefaultRecvLocation(ReceiveFolder());
  // The new stream is set up before it is published, because the progress slot may pick it up from
  // here on. The one it replaces is deleted.
  delete m_stream.exchange(stream, std::memory_order_acq_rel);
  int rc = is_download ? ProtoDownload(*m_channel, *stream, m_request, response)
                       : ProtoShareLink(*m_channel, *stream, m_request, response);
  if (rc < 0) {
    if (is_download) TLOG(ERR, kLog, "ProtoDownload: Error code %d\n", rc);
    return rc;
  }
  TLOG(DEBUG, kLog, ">>> %s\n", response.toString().c_str_utf8());
  if (response.hasMember("error")) {
    // Read through a const reference: the non-const operator[] is the one that makeRequest() uses
    // to create members.
    const PObject& err = static_cast<const PObject&>(response)["error"];
    TLOG(ERR, kLog, "response with error (%d) reason [%s] \n", static_cast<int>(err["code"].asInt64()),
         err["reason"].asString().c_str_utf8());
  }
  return rc;
}

DownloadRunner::DownloadRunner(const VersionData& version, const PathInfo& path_info,
                               const QString& save_path)
    : ProtocolRunner(path_info), m_version(version), m_save_path(save_path) {}

void DownloadRunner::makeRequest() {
  InitRequest(m_request, "download");
  m_request["session"] = m_entry.connection_info.session;
  m_request["view_id"] = m_view_id;
  m_request["path"] = m_relative_path;
  m_request["sync_id"] = static_cast<uint64_t>(0);
  // The version the user picked is asked for here; "sync_id" stays 0 whichever version it is.
  m_request["target_sync_id"] = m_version.sync_id;
  m_request["file"]["offset"] = static_cast<uint64_t>(0);
  m_request["mtime"]["offset"] = static_cast<uint64_t>(0);
  m_request["allow_patch"] = true;
  TLOG(DEBUG, kLog, "makeRequest done\n");
}

int DownloadRunner::runProtocol(PObject& response) { return exchange(response, true); }

// The file arrives in the receive folder and is moved to the chosen path only when the exchange
// returned 0. A failed move or copy turns that 0 into an error, so job-done reports the saved file
// and not just the transfer.
void DownloadRunner::handleResponse(int rc, PObject& response) {
  const PObject& reply = response;
  const ustring received = reply["data"]["file"].asBinary().path;
  if (rc == 0) {
    const ustring save = ToUstring(m_save_path);
    // A reply with "error" carries no file: nothing to move, the download fails.
    if (received.empty()) {
      rc = -1;
    } else if (FSRename(received, save, false) != 0) {
      TLOG(INFO, kLog, "FSRename from %s to %s fail.\n", received.c_str_utf8(), save.c_str_utf8());
      // A rename can fail where a copy works, for example between two file systems. Only when the
      // copy fails as well does the job fail, with the copy's code.
      int copied = FSCopy(received, save, false);
      if (copied != 0) {
        TLOG(ERR, kLog, "FSCopy from %s to %s fail.\n", received.c_str_utf8(), save.c_str_utf8());
        rc = copied;
      }
    }
  }
  // Clears what the copy or a failed exchange left in the receive folder; after a successful
  // rename nothing is there under this name.
  if (!received.empty()) FSRemove(received, false);
  emit sigJobDone_StartToDownloadTask(rc);
}

ShareLinkRunner::ShareLinkRunner(const PathInfo& path_info) : ProtocolRunner(path_info) {}

void ShareLinkRunner::makeRequest() {
  InitRequest(m_request, "get_link");
  m_request["session"] = m_entry.connection_info.session;
  m_request["view_id"] = m_view_id;
  m_request["path"] = m_relative_path;
  TLOG(DEBUG, kLog, "makeRequest done\n");
}

int ShareLinkRunner::runProtocol(PObject& response) {
  // The dump masks the session.
  TLOG(DEBUG, kLog, "<<< %s\n", m_request.toString().c_str_utf8());
  return exchange(response, false);
}

// Each path sends one signal for the user, the link or a reason for having none, and then
// job-done. Job-done carries the exchange's code even when the link failed, so the failure is
// known from the first signal.
void ShareLinkRunner::handleResponse(int rc, PObject& response) {
  const PObject& reply = response;
  const QString path = ToQString(m_relative_path);
  // "docs/a.txt" gives "a.txt". Without a slash lastIndexOf returns -1, and -1 + 1 = 0 keeps the
  // whole path.
  const QString base_name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  if (rc < 0 || !reply.hasMember("link_id")) {
    emit sigShareLinkFail_StartToDownloadManager(base_name);
    emit sigJobDone_StartToDownloadTask(rc);
    return;
  }
  const QString link_id = ToQString(reply["link_id"].asString());
  QString server;
  if (reply.hasMember("zephrel")) {
    // The two values are joined as they come, with no scheme or separator added; only the slash
    // and the link id follow.
    server = ToQString(reply["zephrel"]["redirect_server"].asString()) +
             ToQString(reply["zephrel"]["host_id"].asString());
  } else {
    const PObject& host = reply["host"];
    QString ip = ToQString(host["external_ip"].asString());
    const QString port = ToQString(host["external_port"].asString());
    // Without an external address the link uses the one this client connects to. A loopback
    // address would lead other machines to themselves, so with "host" present no link is made.
    if (ip.isEmpty()) {
      ip = ToQString(m_entry.connection_info.server_ip);
      // A reply without "host" still makes a link (with an empty port: the default one).
      if (ip == QLatin1String("127.0.0.1") && reply.hasMember("host")) {
        emit sigShareLinkNoHost_StartToDownloadManager(base_name);
        emit sigJobDone_StartToDownloadTask(rc);
        return;
      }
    }
    const QString scheme = host["use_https"].asBool() ? QStringLiteral("https://") : QStringLiteral("http://");
    // The brackets keep an IPv6 address's own colons apart from the one before the port.
    if (DedarApplication::Net::IsIPv6(ip.toUtf8().constData())) ip = QLatin1Char('[') + ip + QLatin1Char(']');
    server = scheme + ip + QLatin1Char(':') + port + QStringLiteral("/fbsharing");
  }
  emit sigShowLink_StartToDownloadManager(base_name, server + QLatin1Char('/') + link_id);
  emit sigJobDone_StartToDownloadTask(rc);
}
