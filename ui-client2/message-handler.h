// The tray's local listener: other programs of the system (the daemon's port report and
// notices, the shell command's requests) connect to 127.0.0.1 at `port`, send one object
// and close. Each message must carry the notice token of this run; it is read within the
// local IPC's limits, and turned into one signal emitted on the listener's thread.
#pragma once
#include <pthread.h>

#include <QObject>
#include <atomic>
#include <functional>
#include <mutex>

#include "ipc.h"
#include "pobject.h"
#include "ui-metatypes.h"

class MessageHandler : public QObject {
  Q_OBJECT

 public:
  static constexpr int kBacklog = 32;
  // Failed attempts of listen() before it gives up, and the pause after each one.
  static constexpr int kListenAttempts = 10;
  static constexpr int kRetryPauseMs = 1000;
  static constexpr int kWaitMs = 1000;  // the loop looks at the stopped flag this often

  explicit MessageHandler(int base_port, QObject* parent = nullptr);
  ~MessageHandler() override;

  // Binds the first free port from port() upward on 127.0.0.1 and starts the listener
  // thread. 0 when started, 0 too when it already runs (nothing changes), -3 when the thread
  // cannot be made, -1 after kListenAttempts failed attempts (no socket, no free port up to
  // 65535, listen refused).
  int listen();
  // Ends and joins the listener thread, then closes the listening socket. Harmless twice.
  void stop();
  // The base port until listen() has bound one, then the port bound last.
  int port() const;

  // Tests only: the pause between failed listen attempts, and the total time a message may
  // take to arrive (IPCListener::kRequestDeadlineMs otherwise). Set before listen().
  void setRetryPause(std::function<void(int ms)> pause) { retry_pause = std::move(pause); }
  void setRequestDeadlineMs(int ms) { reader.setRequestDeadlineMs(ms); }

 signals:
  void sigSetDaemonPort_StartToDaemonManager(int daemon_port);
  void sigHandleDaemonNotify_StartToDaemonManager(PObject notify);
  void sigCommandDownloadManager_StartToDownloadManager(PObject command);

 private:
  static void* ListenThread(void* self);
  void loop();
  void dispatch(const PObject& message);
  bool isStopped();
  // One attempt: a socket bound and listening, or false (logged).
  bool openListener();
  void closeListener();

  SOCKET listen_socket;
  std::atomic<int> m_port;
  bool stopped;
  pthread_t thread;
  // Guards the stopped flag; the loop takes it once a pass.
  pthread_mutex_t mutex;
  // Keeps listen() and stop() apart (stop() joins without holding `mutex`).
  std::mutex control;
  std::function<void(int)> retry_pause;
  // Owns the listening socket once listen() has one: accepts and reads every caller at
  // once, within the local IPC's limits, and hands out the messages with the notice token.
  IPCListener reader;
};
