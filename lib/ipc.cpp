#include "ipc.h"

#include <openssl/crypto.h>

#include <cstring>

#include "logger.h"
#include "stream.h"

namespace {

const ustring& Component() {
  static const ustring name("ipc");
  return name;
}

const char kLoopback[] = "127.0.0.1";

void LogSocketError(int line, const char* call) {
  Logger::LogMsg(Logger::L_ERR, Component(), "[ERROR] ipc(%d): %s: Error Code: %d\n", line, call,
                 WSAGetLastError());
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// ---- IPCListener -----------------------------------------------------------------------

IPCListener::IPCListener() : fd(INVALID_SOCKET) {
  timeout.tv_sec = 3;
  timeout.tv_usec = 0;
}

IPCListener::~IPCListener() { close(); }

void IPCListener::setTimeout(struct timeval tv) { timeout = tv; }

int IPCListener::CloseSocket(socket_type s) {
  if (s == INVALID_SOCKET) return -1;
  shutdown(s, SD_BOTH);
  closesocket(s);
  return 0;
}

void IPCListener::close() {
  if (fd != INVALID_SOCKET) {
    CloseSocket(fd);
    fd = INVALID_SOCKET;
  }
  socket_path.clear();
}

int IPCListener::do_bind(socket_type s, int port) {
  if (port < 0) {
    Logger::LogMsg(Logger::L_ERR, Component(), "[ERROR] ipc(%d): invalid port %d\n", __LINE__,
                   port);
    return -1;
  }
  for (int p = port;; ++p) {
    Logger::LogMsg(Logger::L_INFO, Component(), "[INFO] ipc(%d): Try to bind port: %d\n", __LINE__,
                   p);
    if (p > 65535) {
      Logger::LogMsg(Logger::L_ERR, Component(), "[ERROR] ipc(%d): Port number exceeds 65536\n",
                     __LINE__);
      return -1;
    }
    sockaddr_in a = LoopbackAddress(p);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      Logger::LogMsg(Logger::L_INFO, Component(), "[INFO] ipc(%d): Bind port %d success\n",
                     __LINE__, p);
      if (p == 0) {
        // The kernel chose the port: report that one, not 0.
        socklen_t len = sizeof a;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
          LogSocketError(__LINE__, "getsockname");
          return -1;
        }
        return ntohs(a.sin_port);
      }
      return p;
    }
    LogSocketError(__LINE__, "bind");
    Logger::LogMsg(Logger::L_INFO, Component(),
                   "[INFO] ipc(%d): Bind port %d failed, try next one\n", __LINE__, p);
  }
}

int IPCListener::prepare(int port) {
  close();
  socket_type s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    LogSocketError(__LINE__, "socket");
    return -1;
  }
  int p = do_bind(s, port);
  if (p < 0) {
    Logger::LogMsg(Logger::L_ERR, Component(), "[ERROR] ipc(%d): find available port failed.\n",
                   __LINE__);
    CloseSocket(s);
    return -1;
  }
  if (listen(s, kBacklog) != 0) {
    LogSocketError(__LINE__, "listen");
    CloseSocket(s);
    return -1;
  }
  Logger::LogMsg(Logger::L_INFO, Component(), "[INFO] ipc(%d): listening on port %d\n", __LINE__,
                 p);
  fd = s;
  return p;
}

int IPCListener::prepare(const std::string&) { return -1; }

socket_type IPCListener::OpenSocket(int port) {
  if (port <= 0 || port > 65535) return INVALID_SOCKET;
  socket_type s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    LogSocketError(__LINE__, "socket");
    return INVALID_SOCKET;
  }
  sockaddr_in a = LoopbackAddress(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    LogSocketError(__LINE__, "bind");
    CloseSocket(s);
    return INVALID_SOCKET;
  }
  if (listen(s, kBacklog) != 0) {
    LogSocketError(__LINE__, "listen");
    CloseSocket(s);
    return INVALID_SOCKET;
  }
  Logger::LogMsg(Logger::L_DEBUG, Component(), "[DEBUG] ipc(%d): listening on port %d\n",
                 __LINE__, port);
  return s;
}

socket_type IPCListener::OpenDomainSocket(const std::string&) { return INVALID_SOCKET; }

int IPCListener::CloseDomainSocket(socket_type) { return -1; }

bool IPCListener::isReady() {
  if (fd == INVALID_SOCKET) return false;
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  int r = w32::select(fd + 1, &rd, nullptr, nullptr, &timeout);
  if (r < 0) {
    LogSocketError(__LINE__, "select");
    return false;
  }
  return r > 0 && FD_ISSET(fd, &rd);
}

int IPCListener::accept() {
  if (fd == INVALID_SOCKET) return -1;
  socket_type s = ::accept(fd, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    LogSocketError(__LINE__, "accept");
    return -1;
  }
  return s;
}

bool IPCListener::TokenMatches(const PObject& message, const std::string& expected,
                               const char* key) {
  if (expected.empty()) return false;
  const PObject& member = message[ustring(key)];
  if (!member.isString()) return false;
  ustring given = member.asString();
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.c_str_utf8(), expected.data(), expected.size()) == 0;
}

bool IPCListener::checkToken(PObject& message) {
  if (token.empty()) {
    Logger::LogMsg(Logger::L_ERR, Component(),
                   "[ERROR] ipc(%d): no %s configured, message refused\n", __LINE__,
                   token_key.c_str());
    return false;
  }
  if (!TokenMatches(message, token, token_key.c_str())) {
    Logger::LogMsg(Logger::L_WARNING, Component(),
                   "[WARNING] ipc(%d): message without the right %s refused\n", __LINE__,
                   token_key.c_str());
    return false;
  }
  message.asMap().erase(ustring(token_key));
  return true;
}

int IPCListener::receive(Channel& c, PObject& message) {
  PStream stream;
  message.clear();
  if (stream.Recv(c, message) != PStream::ERR_OK || !checkToken(message)) {
    message.clear();
    c.Close();
    return -1;
  }
  return 0;
}

// ---- IPCSender -------------------------------------------------------------------------

IPCSender::IPCSender() : c(kChannelBuffer) {}

IPCSender::~IPCSender() { c.Close(); }

int IPCSender::connect(int port) { return c.Open(kLoopback, port) == 0 ? 0 : -1; }

int IPCSender::connect(const std::string&) { return 0; }

int IPCSender::assign(int socket) { return c.Open(static_cast<CH_SOCK_T>(socket), true) == 0 ? 0 : -1; }

void IPCSender::close() { c.Close(); }

int IPCSender::send(const PObject& message) {
  PStream stream;
  if (token.empty()) return stream.Send(c, message) == PStream::ERR_OK ? 0 : -1;
  PObject with_token(message);
  with_token[ustring(token_key)] = ustring(token);
  return stream.Send(c, with_token) == PStream::ERR_OK ? 0 : -1;
}

int IPCSender::send(const PObject& message, bool need_response, PObject& response) {
  if (send(message) != 0) return -1;
  if (need_response && recv(response) != 0) return -1;
  return 0;
}

int IPCSender::recv(PObject& response) {
  PStream stream;
  return stream.Recv(c, response) == PStream::ERR_OK ? 0 : -1;
}
