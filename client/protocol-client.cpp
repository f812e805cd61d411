#include "protocol-client.h"

#include <cctype>
#include <utility>

#include "log.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "stream.h"

namespace {

const ustring& Component() {
  static const ustring* c = new ustring("proto_client");
  return *c;
}

const int kConnectTimeout = 90;
const uint32_t kIdleTimeout = 60;

bool DebugOn() { return TLOG_ENABLED(DEBUG, Component()); }

bool FlagSet(const int* flag) {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}

// The members of a map that are binary values naming a file, with the maps that lead to
// them; a null value when there are none.
PObject BinaryTargets(const PObject& o) {
  PObject out;
  for (const auto& member : o.asMap()) {
    const PObject& v = member.second;
    if (v.isBinary()) {
      if (!v.asBinary().path.empty()) out[member.first] = v;
    } else if (v.isMap()) {
      PObject inner = BinaryTargets(v);
      if (!inner.asMap().empty()) out[member.first] = inner;
    }
  }
  return out;
}

bool IsKeepAlive(const PObject& reply) {
  const PObject& type = reply["type"];
  return type.isString() && type.asString() == ustring("keep_alive");
}

}  // namespace

// ---------------------------------------------------------------- certificates

// ---------------------------------------------------------------- the client

ProtocolClient::ProtocolClient(PStream* s, Connection& c)
    : stream(s), connection(c), send_abort_flag(nullptr), recv_abort_flag(nullptr) {}

void ProtocolClient::SetAbortFlag(const int* flag) {
  send_abort_flag = flag;
  recv_abort_flag = flag;
}

void ProtocolClient::SetSendAbortFlag(const int* flag) { send_abort_flag = flag; }

void ProtocolClient::SetReceiveLocation(const ustring& folder) { default_receive_location = folder; }

int ProtocolClient::Request(uint8_t command, const PObject& request, PObject& response,
                            int timeout) {
  Connection::ChannelStat stat = connection.pop();
  Channel& ch = stat.getChannel();
  // The channel only reads the flag word; its interface takes it writable.
  ch.SetFlag(const_cast<int*>(send_abort_flag));

  if (stat.isExpired()) {
    int r = ReopenChannel(ch);
    if (r < 0) {
      TLOG(ERR, Component(), "Fail to establish communication channel.\n");
      stat.setExpired();
      // The flag word is the caller's: no pooled channel keeps pointing at it.
      ch.SetFlag(nullptr);
      connection.push(stat);
      return r;
    }
    stat.setConnected();
    connection.update(stat);
  }

  int r = Send(ch, command, request, response, timeout);
  if (r < 0) {
    TLOG(ERR, Component(), "Fail to send protocol. (code: %d)\n", r);
    // Closing flushes what is still buffered; with the flag word back in place an aborted
    // request is dropped instead of reaching the server after all.
    ch.SetFlag(const_cast<int*>(send_abort_flag));
    stat.setExpired();
    ch.SetFlag(nullptr);
  } else {
    stat.setAliveInterval(response["alive"].asUInt32());
  }
  connection.push(stat);
  return r < 0 ? r : 0;
}

int ProtocolClient::ReopenChannel(Channel& ch) {
  const ConnectionInfo& info = connection.getConnectionInfo();
  ch.Close();
  TLOG(DEBUG, Component(), "Reopen channel to server (%s:%d).\n", info.server_ip.c_str_utf8(),
       info.server_port);
  int r = ch.Open(info.server_ip.c_str_utf8(), info.server_port);
  if (r < 0) {
    TLOG(ERR, Component(), "Failed to connect to server.\n");
    return r;
  }
  return Connect(ch);
}

int ProtocolClient::Connect(Channel& ch) {
  const ConnectionInfo& info = connection.getConnectionInfo();
  PObject reply;
  int r;

  // The session goes only over a secured channel: TLS first, then "connect".
  if (info.use_ssl) {
    TLOG(DEBUG, Component(), "Request ssl channel.\n");
    PObject secure;
    InitRequest(secure, "encrypt_channel");
    r = Send(ch, SCMD_REQUEST_SSL_2, secure, reply, kConnectTimeout);
    if (r < 0) return r;
    if (reply.hasMember("error")) {
      TLOG(ERR, Component(), "Fail to request ssl channel. (reason: %s)\n",
           reply["error"].toString().c_str_utf8());
      return ERR_IO;
    }
    TLOG(DEBUG, Component(), "Convert to SSL channel.\n");
    r = ConvertToVerifiedSSLChannel(ch, info);
    if (r < 0) {
      TLOG(ERR, Component(), "Convert to SSL channel failed. (code: %d)\n", r);
      // A refused certificate is the user's to judge, not a network failure.
      return r == ERR_SSL_VERIFY_FAIL ? ERR_SSL_VERIFY_FAIL : ERR_IO;
    }
    TLOG(DEBUG, Component(), "Channel is now encrypted using SSL.\n");
  }

  PObject request;
  InitRequest(request, "connect");
  request["session"] = info.session;
  r = Send(ch, SCMD_REQUEST_CONNECT, request, reply, kConnectTimeout);
  if (r < 0) return r;

  if (reply.hasMember("error")) {
    TLOG(ERR, Component(), "Fail to request channel. (reason: %s)\n",
         reply["error"].toString().c_str_utf8());
    return ProtoResp2ErrorCode(reply["error"]["code"].asInt32());
  }
  const int32_t build = reply["server"]["package_version"]["build"].asInt32();
  if (build != info.version_info.build_number) {
    TLOG(WARNING, Component(), "Worker: detect server build number changed from %d to %d\n",
         static_cast<int>(info.version_info.build_number), static_cast<int>(build));
    return ERR_BUILD_NUM_CHANGED;
  }
  if (reply["alive"].asUInt32() == 0) {
    TLOG(INFO, Component(), "Connection refused by server.\n");
    return ERR_IO;
  }
  return 0;
}

int ProtocolClient::Send(Channel& ch, uint8_t command, const PObject& request, PObject& response,
                         int timeout) {
  // The text form writes "session" and the other secrets as "***".
  if (DebugOn()) TLOG(DEBUG, Component(), "Send Request: %s\n", request.toString().c_str_utf8());
  if (!default_receive_location.empty()) stream->SetDefaultRecvLocation(default_receive_location);

  ch.SetFlag(const_cast<int*>(send_abort_flag));
  int result = 0;
  int r = ProtoWriteHeader(ch, 0, command);
  if (r != 0) {
    TLOG(ERR, Component(), "Failed to send protocol header. (code: %d)\n", r);
    result = ERR_IO;
  } else if ((r = stream->Send(ch, request)) != 0) {
    result = ConvertStreamErrorToErrorCode(r);
    if (result != ERR_INT) TLOG(ERR, Component(), "Failed to send protocol body. (code: %d)\n", r);
  } else {
    ch.SetTimeout(static_cast<uint32_t>(timeout < 0 ? 0 : timeout));
    ch.SetFlag(const_cast<int*>(recv_abort_flag));
    // Binary values the caller put in name the files the reply's bodies go to (from the
    // value's offset on). The stream merges into a map it is given: each message starts
    // from those targets alone, so the reply keeps nothing else of what the object held
    // before, nor a keep-alive's "type".
    const PObject targets = BinaryTargets(response);
    for (;;) {
      response = targets;
      r = stream->Recv(ch, response, PROTO_REPLY_LIMITS);
      if (r != 0) {
        result = ConvertStreamErrorToErrorCode(r);
        if (result != ERR_INT)
          TLOG(ERR, Component(), "Failed to receive response. (code: %d)\n", r);
        break;
      }
      if (!IsKeepAlive(response)) break;
      TLOG(DEBUG, Component(), "Get channel keepalive message.\n");
    }
  }
  ch.SetTimeout(kIdleTimeout);
  ch.SetFlag(nullptr);
  if (DebugOn())
    TLOG(DEBUG, Component(), "Receive response: %s\n", response.toString().c_str_utf8());
  return result;
}

int ProtocolClient::ConvertStreamErrorToErrorCode(int stream_code) {
  if (FlagSet(send_abort_flag) || FlagSet(recv_abort_flag)) return ERR_INT;
  switch (stream_code) {
    case PStream::ERR_IO:
    case PStream::ERR_TIMEOUT:
      return ERR_IO;
    case PStream::ERR_DISKFULL:
      return ERR_LOCAL_DISKFULL;
    case PStream::ERR_FBIG:
      return ERR_FILE_TOO_BIG;
    case PStream::ERR_SYS:
    case PStream::ERR_STREAM:
    case PStream::ERR_INPUT:
    default:
      return ERR_SYS;
  }
}
