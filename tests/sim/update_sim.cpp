/*
 * Starts the update server script as a child process and steers it with JSON operations, each sent
 * as one HTTP POST over loopback. The setters build an operation object and hand it to Control,
 * which posts it to the control port and accepts the reply only if it parses and carries a true
 * "ok". Failures come back as false or a null value, with the reason left in error_. Start has to
 * succeed first, because both ports are read from what the child reported.
 */
#include "update_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace {

std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from sign-extending over their neighbours. "Man" packs to
    // 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 give "TWFu".
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  // One byte left over: "M" (0x4D) gives groups 19 and 16, so "TQ==". Empty input matches neither
  // branch and yields "".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// One HTTP/1.0 POST to 127.0.0.1:port; the reply's body, or false.
bool PostLoopback(int port, const std::string& body, std::string& reply_body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return false;
  }
  std::string req = "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  // send may accept only part of the request, so the loop resumes from the first unsent byte.
  while (sent < req.size()) {
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  std::string all;
  char chunk[8192];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    // The 30 s limit covers each wait, not the whole reply. Timeout, error and end of stream all
    // leave the loop alike, and what has arrived is then judged by its content.
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  size_t at = all.find("\r\n\r\n");
  if (at == std::string::npos) return false;
  reply_body = all.substr(at + 4);
  return true;
}

}  // namespace

bool UpdateServerSim::Start() {
  if (!proc_.Start({RelaySimPython(), RelaySimScript("update_server.py")})) {
    error_ = proc_.error();
    return false;
  }
  // A port missing from the child's report reads as 0 and is rejected here.
  if (port() <= 0 || control_port() <= 0) {
    error_ = "bad start line";
    return false;
  }
  return true;
}

std::string UpdateServerSim::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

Json::Value UpdateServerSim::Control(const Json::Value& op) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  std::string reply;
  if (!PostLoopback(control_port(), Json::writeString(w, op), reply)) {
    error_ = "control request failed";
    return Json::Value();
  }
  Json::Value v;
  std::istringstream in(reply);
  std::string errs;
  // The HTTP status is not looked at; the body's "ok" decides, and its absence counts as refusal.
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errs) || !v.get("ok", false).asBool()) {
    error_ = "control refused: " + reply;
    return Json::Value();
  }
  return v;
}

bool UpdateServerSim::Answer(const std::string& body, int status) {
  Json::Value op;
  op["op"] = "answer";
  op["body"] = body;
  op["status"] = status;
  // An accepted reply holds at least "ok", so null can only mean failure.
  return !Control(op).isNull();
}

bool UpdateServerSim::StallAnswer() {
  Json::Value op;
  op["op"] = "answer";
  op["stall"] = true;
  return !Control(op).isNull();
}

bool UpdateServerSim::SetQueryPath(const std::string& path) {
  Json::Value op;
  op["op"] = "query_path";
  op["path"] = path;
  return !Control(op).isNull();
}

bool UpdateServerSim::ServeFile(const std::string& name, const std::string& bytes,
                                const std::string& mode, long long after) {
  Json::Value op;
  op["op"] = "file";
  op["name"] = name;
  // Base64 lets arbitrary bytes travel inside a JSON string.
  op["data_b64"] = Base64(bytes);
  op["mode"] = mode;
  // Where Json::Int64 is long, a plain long long would be ambiguous among Json::Value's
  // constructors.
  op["after"] = static_cast<Json::Int64>(after);
  return !Control(op).isNull();
}

bool UpdateServerSim::ServeDiskFile(const std::string& name, const std::string& path) {
  Json::Value op;
  op["op"] = "file";
  op["name"] = name;
  op["path"] = path;
  return !Control(op).isNull();
}

bool UpdateServerSim::Release() {
  Json::Value op;
  op["op"] = "release";
  return !Control(op).isNull();
}

std::string UpdateServerSim::Header(const Json::Value& request, const std::string& name) {
  for (const Json::Value& h : request["headers"])
    if (strcasecmp(h[0].asCString(), name.c_str()) == 0) return h[1].asString();
  return "";
}
