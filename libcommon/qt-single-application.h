// A QApplication that knows whether another instance of the same program runs for the same
// user, and passes it a line of text. The identity is the user and the program's own path;
// the instances meet over a local socket in the user's runtime folder (WIN32_RUNTIME_DIR,
// else $XDG_RUNTIME_DIR/win32, else /tmp/.win32-<uid>, as the Win32 layer has it).
#pragma once
#include <QApplication>
#include <QLockFile>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

class QtSingleApplication : public QApplication {
  Q_OBJECT
 public:
  QtSingleApplication(int& argc, char** argv, bool gui_enabled = true);
  ~QtSingleApplication() override;

  // True when another instance was running when this one was made. The first instance holds
  // a lock for its whole life; a lock or socket left by a crashed one does not count.
  bool isRunning() const { return m_running; }
  // Hands `message` to the running instance; true once it confirmed receipt within
  // `timeout_ms`. False in the first instance itself.
  bool sendMessage(const QString& message, int timeout_ms = 5000);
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

  QString m_socket_path;
  std::unique_ptr<QLockFile> m_lock;
  QLocalServer* m_server = nullptr;
  bool m_running = false;
};
