// The daemon request call and the tokens of the local IPC.
#include <openssl/rand.h>

#include <atomic>

#include "channel.h"
#include "daemon-request.h"
#include "ipc.h"
#include "log.h"
#include "stream.h"

namespace {

const ustring& Component() {
  static const ustring name("proto_ui_debug");
  return name;
}

std::atomic<int> g_daemon_port{0};

constexpr size_t kChannelBuffer = 81920;
constexpr size_t kTokenBytes = 16;

std::string MakeToken() {
  unsigned char raw[kTokenBytes];
  // RAND_bytes returns 1 only on success. The 16 bytes become 32 lowercase hex digits, the high
  // half of each byte first: 0xAF gives "af".
  if (RAND_bytes(raw, sizeof raw) != 1) {
    TLOG(ERR, Component(), "no random bytes for an ipc token\n");
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) {
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

}  // namespace

int setDaemonPort(int port) {
  g_daemon_port.store(port);
  return 0;
}

int getDaemonPort() { return g_daemon_port.load(); }

// Made on the first call and then kept for the life of the process; the initialisation of a local
// static is thread-safe. uiNoticeToken works the same way with a separate token.
const std::string& uiIpcToken() {
  static const std::string token = MakeToken();
  return token;
}

const std::string& uiNoticeToken() {
  static const std::string token = MakeToken();
  return token;
}

// Opens a new channel for each request. Returns 0 only for "stop" once sent or for an answer
// without "error" whose "ack" is "ok"; reply is not filled for "stop".
int sendDaemonRequest(const PObject& request, PObject& reply) {
  Channel channel(kChannelBuffer);
  PStream stream;
  const int port = g_daemon_port.load();
  if (channel.Open("127.0.0.1", port) != 0) {
    TLOG(ERR, Component(), "Open ui ipc channel failed %d\n", port);
    return -1;
  }
  // The tokens are changed in a copy, so the caller's request stays as it was.
  PObject sent(request);
  sent[ustring(IPCListener::kRequestTokenKey)] = ustring(uiIpcToken().c_str());
  // The notice token opens the tray's own port; it never goes to the daemon's.
  sent.asMap().erase(ustring(IPCListener::kNoticeTokenKey));
  if (stream.Send(channel, sent) != PStream::ERR_OK) {
    TLOG(ERR, Component(), "send ui ipc cmd failed\n");
    return -1;
  }
  // The daemon ends without answering "stop".
  if (request[ustring("action")].asString() == ustring("stop")) return 0;
  if (stream.Recv(channel, reply) != PStream::ERR_OK) {
    TLOG(ERR, Component(), "recv ipc rsp failed\n");
    return -1;
  }
  const PObject& answer = reply;
  if (answer.hasMember(ustring("error"))) {
    TLOG(ERR, Component(), "ipc response error: %s\n",
         answer[ustring("error")].toString().c_str_utf8());
    return -1;
  }
  return answer[ustring("ack")].asString() == ustring("ok") ? 0 : -1;
}
