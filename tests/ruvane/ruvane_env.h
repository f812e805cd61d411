// What the updater's tests share: one QCoreApplication per process, a temporary folder, the
// Logger writing the "ruvane" component at debug level into a file there, the update-server
// simulator, and signal recorders.
#pragma once
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <string>

#include "logger.h"
#include "qt_poll.h"
#include "update_sim.h"

namespace ruvanetest {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "ruvane_test";
  static char* argv[] = {name, nullptr};
  // A test of the tray makes its QApplication first; the others get a core application.
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(argc, argv);
  return *app;
}

inline QByteArray Md5Hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// Bytes that differ at every position, so that a shifted or doubled piece shows.
inline QByteArray Payload(int size, int seed = 0) {
  QByteArray out(size, '\0');
  for (int i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 8)) & 0xFF);
  return out;
}

inline bool WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray ReadBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What one query or download ended with: finished() or error(kind, text), and how often.
struct Outcome {
  int count = 0;
  bool finished = false;
  QJsonObject answer;
  int kind = 0;
  QString text;

  void Finished(const QJsonObject& a = QJsonObject()) {
    ++count;
    finished = true;
    answer = a;
  }
  void Error(int k, const QString& t) {
    ++count;
    kind = k;
    text = t;
  }
};

// Runs `start`, then the event loop until `out` holds an outcome (and a little longer, to
// see a second one).
template <typename Start>
void RunToOneOutcome(Outcome& out, Start start, int ms = 20000) {
  out = Outcome();
  start();
  ASSERT_TRUE(testsupport::PollEventsUntil([&out] { return out.count > 0; }, ms));
  testsupport::PollEventsUntil([] { return false; }, 50);
  EXPECT_EQ(1, out.count);
}

class RuvaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(dir.isValid());
    Logger::Destroy();
    ASSERT_TRUE(WriteBytes(dir.filePath("levels.conf"), "ruvane=7\n"));
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.filePath("log.txt").toUtf8().constData()),
                                    ustring(dir.filePath("levels.conf").toUtf8().constData()), 50));
    ASSERT_TRUE(sim.Start()) << sim.error();
  }
  void TearDown() override { Logger::Destroy(); }

  // The log with "\n" line ends (the file logger writes "\r\n").
  std::string Log() const {
    return ReadBytes(dir.filePath("log.txt")).replace("\r\n", "\n").toStdString();
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  QTemporaryDir dir;
  UpdateServerSim sim;
};

}  // namespace ruvanetest
