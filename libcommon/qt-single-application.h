// A QApplication that knows whether another instance of the same program runs for the same
// user, and passes it a line of text. The identity is the user and the program's own path;
// the instances meet over a local socket in the user's runtime folder (WIN32_RUNTIME_DIR,
// else $XDG_RUNTIME_DIR/win32, else /tmp/.win32-<uid>, as the Win32 layer has it). A runtime
// folder that another user made first, that is a link or that cannot be a folder is not used:
// the lock and the socket go into the caller's fallback folder instead (owner-only).
#pragma once
#include <QApplication>
#include <QLockFile>
#include <QString>

#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

class QtSingleApplication : public QApplication {
  Q_OBJECT
 public:
  // `fallback_folder` gives the host path of the folder used when the runtime folder is
  // refused; it is asked once the application object exists.
  QtSingleApplication(int& argc, char** argv, bool gui_enabled = true,
                      const std::function<QString()>& fallback_folder = {});
  ~QtSingleApplication() override;

  // True when another instance was running when this one was made. The first instance holds
  // a lock for its whole life; a lock or socket left by a crashed one does not count.
  bool isRunning() const { return m_running; }
  // Hands `message` to the running instance; true once it confirmed receipt within
  // `timeout_ms`. False in the first instance itself.
  bool sendMessage(const QString& message, int timeout_ms = 5000);
  // False only for a first instance that found no folder it could trust for its lock: it
  // must not run, since it cannot tell whether it is the only one.
  bool isLocked() const { return m_running || m_lock != nullptr; }
  // The folders refused (for the log, which starts later).
  QStringList refusedFolders() const { return m_refused; }
  // The socket's path (for tests).
  QString serverPath() const { return m_socket_path; }

  // Messages longer than this are refused.
  static const int kMaxMessageBytes = 64 * 1024;

 signals:
  // A later instance's message, on the GUI thread.
  void messageReceived(const QString& message);

 private:
  void acceptConnection();
  void readMessage(QLocalSocket* socket);
  bool heldElsewhere(const QString& lock_path);

  QString m_socket_path;
  QStringList m_refused;
  std::unique_ptr<QLockFile> m_lock;
  QLocalServer* m_server = nullptr;
  bool m_running = false;
};
