/*
 * Turns objects sent by local programs over a loopback socket into Qt signals. listen() binds a
 * port, hands the socket to `reader` and starts a thread, where loop() draws one message at a time
 * and dispatch() picks the signal by the members the message carries. The threads share `stopped`:
 * listen() clears it, stop() sets it and joins, and both run under `control` so that they cannot
 * overlap. A later listen() begins its search at the port bound last.
 */
#include "message-handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "channel.h"
#include "daemon-request.h"
#include "log.h"
#include "win32.h"

namespace {

const ustring& Component() {
  static const ustring name("msg_mgr_debug");
  return name;
}

constexpr size_t kChannelBuffer = 81920;

void RealPause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// `stopped` starts out true so that a stop() without a prior listen(), as from the destructor,
// does not join a `thread` that was never created.
MessageHandler::MessageHandler(int base_port, QObject* parent)
    : QObject(parent),
      listen_socket(INVALID_SOCKET),
      m_port(base_port),
      stopped(true),
      thread(),
      retry_pause(RealPause) {
  pthread_mutex_init(&mutex, nullptr);
  reader.setToken(uiNoticeToken(), IPCListener::kNoticeTokenKey);
  // The loop looks at the stopped flag at least this often.
  struct timeval wait = {kWaitMs / 1000, (kWaitMs % 1000) * 1000};
  // kWaitMs is split because tv_usec must stay below one million: 1000 gives {1, 0}, and 1500
  // would give {1, 500000}.
  reader.setTimeout(wait);
  reader.setRefusalHook([](SOCKET s) {
    TLOG(ERR, Component(), "Failed to recieve message from channel for sock %d\n", static_cast<int>(s));
  });
}

MessageHandler::~MessageHandler() {
  stop();
  pthread_mutex_destroy(&mutex);
}

int MessageHandler::port() const { return m_port.load(); }

bool MessageHandler::isStopped() {
  pthread_mutex_lock(&mutex);
  bool s = stopped;
  pthread_mutex_unlock(&mutex);
  return s;
}

void MessageHandler::closeListener() {
  if (listen_socket != INVALID_SOCKET) {
    closesocket(listen_socket);
    listen_socket = INVALID_SOCKET;
  }
}

bool MessageHandler::openListener() {
  closeListener();
  SOCKET s = w32::Socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    int error = WSAGetLastError();
    TLOG(ERR, Component(), "sock error:");
    TLOG(ERR, Component(), "sock create error, %d\n", error);
    return false;
  }
  listen_socket = s;
  int candidate = m_port.load();
  TLOG(INFO, Component(), "Original listen port: %d\n", candidate);
  for (;; ++candidate) {
    TLOG(INFO, Component(), "Try to bind port: %d\n", candidate);
    // Checked before the cast to uint16_t, which would turn 65536 into 0, and binding port 0 lets
    // the system pick an arbitrary port.
    if (candidate > 65535) {
      TLOG(ERR, Component(), "Port number exceeds 65536\n");
      TLOG(ERR, Component(), "find available port failed, try again\n");
      return false;
    }
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(candidate));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    TLOG(ERR, Component(), "bind error, %d\n", WSAGetLastError());
    TLOG(INFO, Component(), "Bind port %d failed, try next one\n", candidate);
  }
  TLOG(INFO, Component(), "Bind port %d success\n", candidate);
  m_port.store(candidate);
  if (::listen(s, kBacklog) != 0) {
    TLOG(ERR, Component(), "listen error, %d\n", WSAGetLastError());
    return false;
  }
  return true;
}

int MessageHandler::listen() {
  std::lock_guard<std::mutex> serial(control);
  pthread_mutex_lock(&mutex);
  if (!stopped) {
    pthread_mutex_unlock(&mutex);
    TLOG(ERR, Component(), "Listen thread already running\n");
    return 0;
  }
  // Cleared before the thread exists, since loop() would end at once if it still read true. Each
  // failure path below sets it back so that stop() does not join a thread that was not made.
  stopped = false;
  pthread_mutex_unlock(&mutex);

  // Bounded, with a pause between attempts: the caller is the UI's main thread.
  for (int failed = 0; !openListener();) {
    if (++failed >= kListenAttempts) {
      TLOG(ERR, Component(), "no listening socket after %d attempts, giving up\n", failed);
      closeListener();
      pthread_mutex_lock(&mutex);
      stopped = true;
      pthread_mutex_unlock(&mutex);
      return -1;
    }
    // Ten failed attempts mean nine pauses, about 9 seconds with the real sleep, as the tenth
    // returns above.
    retry_pause(kRetryPauseMs);
  }
  // The reader accepts and reads every caller at once from now on, and closes the socket.
  reader.adopt(listen_socket);
  listen_socket = INVALID_SOCKET;

  if (pthread_create(&thread, nullptr, &MessageHandler::ListenThread, this) != 0) {
    TLOG(ERR, Component(), "create listen thread failed\n");
    pthread_mutex_lock(&mutex);
    stopped = true;
    pthread_mutex_unlock(&mutex);
    return -3;
  }
  return 0;
}

void* MessageHandler::ListenThread(void* self) {
  static_cast<MessageHandler*>(self)->loop();
  return nullptr;
}

void MessageHandler::loop() {
  while (!isStopped()) {
    // The channel owns the connection of a message handed out and closes it when it goes;
    // nothing is ever sent back.
    Channel channel(kChannelBuffer);
    PObject message;
    // Late, oversized, malformed and unauthenticated messages never come out of the reader
    // (it logs why, never the token); the token member is gone before anything below sees it.
    if (reader.nextRequest(channel, message) != 0) {
      TLOG(DEBUG, Component(), "select timeout\n");
      continue;
    }
    dispatch(message);
  }
}

// Order decides: a message with both daemon_port and action emits just the port signal, and one
// with neither, even an empty object, goes out as a notice.
void MessageHandler::dispatch(const PObject& message) {
  TLOG(DEBUG, Component(), "message: %s\n", message.toString().c_str_utf8());
  if (message.hasMember(ustring("daemon_port"))) {
    emit sigSetDaemonPort_StartToDaemonManager(message[ustring("daemon_port")].asInt32());
  } else if (message.hasMember(ustring("action"))) {
    emit sigCommandDownloadManager_StartToDownloadManager(message);
  } else {
    emit sigHandleDaemonNotify_StartToDaemonManager(message);
  }
}

void MessageHandler::stop() {
  TLOG(DEBUG, Component(), "Stop loop\n");
  std::lock_guard<std::mutex> serial(control);
  pthread_mutex_lock(&mutex);
  if (!stopped) {
    stopped = true;
    // Released before the join: the loop needs `mutex` in isStopped() to see the flag, so joining
    // with it held would never finish.
    pthread_mutex_unlock(&mutex);
    if (pthread_join(thread, nullptr) != 0) TLOG(ERR, Component(), "join thread failed\n");
  } else {
    pthread_mutex_unlock(&mutex);
  }
  if (listen_socket != INVALID_SOCKET) {
    TLOG(INFO, Component(), "Close main socket\n");
    if (closesocket(listen_socket) != 0)
      TLOG(ERR, Component(), "close error: %d\n", WSAGetLastError());
    listen_socket = INVALID_SOCKET;
  }
  // Closed after the join, so the loop is no longer inside nextRequest(). It is also reached with
  // `stopped` already true when listen() returned -3, because the reader had taken the socket by
  // then.
  if (reader.isOpen()) {
    TLOG(INFO, Component(), "Close main socket\n");
    reader.close();
  }
  TLOG(DEBUG, Component(), "Exit message mgr main loop\n");
}
