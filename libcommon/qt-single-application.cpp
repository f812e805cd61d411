/*
 * Decides at construction whether this process is the first of its user and program, by trying a
 * lock file in a folder the user owns. The first instance then listens on a local socket beside
 * the lock; a later one only keeps the socket's path, and sendMessage connects there. A message
 * travels as a 4-byte length and UTF-8 text. acceptConnection and readMessage take it in from the
 * event loop, and a one-byte reply goes back before messageReceived is emitted.
 */
#include "qt-single-application.h"

#include <unistd.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

namespace {

QString RuntimeFolder() {
  const QByteArray env = qgetenv("WIN32_RUNTIME_DIR");
  if (!env.isEmpty()) return QFile::decodeName(env);
  const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty()) return QFile::decodeName(xdg) + QLatin1String("/win32");
  return QStringLiteral("/tmp/.win32-%1").arg(getuid());
}

// A folder of our own: made 0700, refused when it is a link, another user's or no folder.
bool OwnFolder(const QString& dir) {
  const QByteArray host = QFile::encodeName(dir);
  // The result is ignored, since the folder may exist already; lstat decides, and it does not
  // follow a link.
  mkdir(host.constData(), 0700);
  struct stat st;
  return lstat(host.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
}

const char kAck = '\x06';

}  // namespace

QtSingleApplication::QtSingleApplication(int& argc, char** argv, bool gui_enabled,
                                         const std::function<QString()>& fallback_folder)
    : QApplication(argc, argv, gui_enabled) {
  QByteArray identity = QByteArray::number(static_cast<qulonglong>(getuid())) + '\n';
  // The canonical path gives a program started through a symbolic link the same identity.
  identity += QFile::encodeName(QFileInfo(applicationFilePath()).canonicalFilePath());
  const QString name = QLatin1String("/single-") +
      QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(24));
  const QString runtime = RuntimeFolder();
  const QString fallback = fallback_folder ? fallback_folder() : QString();
  QString dir;
  if (OwnFolder(runtime)) {
    dir = runtime;
    // An instance that started while the runtime folder was refused holds its lock in the
    // fallback folder: it is the running one.
    if (!fallback.isEmpty() && OwnFolder(fallback) && heldElsewhere(fallback + name + QLatin1String(".lock"))) {
      m_socket_path = fallback + name;
      m_running = true;
      return;
    }
  } else {
    m_refused << runtime;
    // With neither m_running nor m_lock set, isLocked() reports false.
    if (fallback.isEmpty()) return;
    if (!OwnFolder(fallback)) {
      m_refused << fallback;
      return;
    }
    dir = fallback;
  }
  m_socket_path = dir + name;
  m_lock.reset(new QLockFile(m_socket_path + QLatin1String(".lock")));
  m_lock->setStaleLockTime(0);  // only a dead holder makes a lock stale
  // The lock must be held before the socket is touched below, or a live instance's socket would be
  // removed.
  if (!m_lock->tryLock(0)) {
    m_running = true;
    m_lock.reset();
    return;
  }
  // We are the first: a socket left by a crashed instance goes.
  QLocalServer::removeServer(m_socket_path);
  m_server = new QLocalServer(this);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(m_server, &QLocalServer::newConnection, this, &QtSingleApplication::acceptConnection);
  m_server->listen(m_socket_path);
}

bool QtSingleApplication::heldElsewhere(const QString& lock_path) {
  QLockFile probe(lock_path);
  probe.setStaleLockTime(0);
  // Only a lock held by another process counts; a missing permission, for example, does not.
  if (!probe.tryLock(0)) return probe.error() == QLockFile::LockFailedError;
  probe.unlock();
  return false;
}

QtSingleApplication::~QtSingleApplication() {
  // Closed while m_lock is still held: once that is released, the next instance may have its own
  // socket at this path.
  if (m_server) m_server->close();
}

bool QtSingleApplication::sendMessage(const QString& message, int timeout_ms) {
  if (!m_running) return false;
  const QByteArray body = message.toUtf8();
  if (body.size() > kMaxMessageBytes) return false;
  QDeadlineTimer deadline(timeout_ms < 0 ? 0 : timeout_ms);
  QLocalSocket socket;
  // The first instance may not be listening yet: try again until the deadline.
  for (;;) {
    // The wait below is at least 1 ms, so a timeout of 0 still gets one attempt.
    socket.connectToServer(m_socket_path);
    if (socket.waitForConnected(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
      break;
    if (deadline.hasExpired()) return false;
    QThread::msleep(20);
    if (deadline.hasExpired()) return false;
  }
  char size[4];
  // For "hi" the bytes sent are 00 00 00 02 68 69.
  qToBigEndian<quint32>(static_cast<quint32>(body.size()), size);
  socket.write(size, 4);
  socket.write(body);
  while (socket.bytesToWrite() > 0) {
    if (!socket.waitForBytesWritten(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
      return false;
  }
  while (socket.bytesAvailable() < 1) {
    if (deadline.hasExpired() ||
        !socket.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime()))))
      return false;
  }
  char ack = 0;
  return socket.read(&ack, 1) == 1 && ack == kAck;
}

void QtSingleApplication::acceptConnection() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
    // A sender that stalls is dropped.
    QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
    // Data that came before readyRead was connected raises no new signal, so look once now.
    readMessage(socket);
  }
}

void QtSingleApplication::readMessage(QLocalSocket* socket) {
  if (socket->property("done").toBool() || socket->bytesAvailable() < 4) return;
  char size[4];
  // Peeked, not read: while the text is incomplete, the next call needs the length again. A length
  // of 10 waits for 14 bytes.
  socket->peek(size, 4);
  const quint32 length = qFromBigEndian<quint32>(size);
  if (length > static_cast<quint32>(kMaxMessageBytes)) {
    socket->abort();
    return;
  }
  if (socket->bytesAvailable() < 4 + static_cast<qint64>(length)) return;
  socket->read(size, 4);
  const QString message = QString::fromUtf8(socket->read(length));
  // Set before the signal below, whose slots may run an event loop and re-enter here.
  socket->setProperty("done", true);
  socket->write(&kAck, 1);
  socket->flush();
  // Emitted last: the sender has its reply already, and a slot's event loop may delete the socket.
  emit messageReceived(message);
}
