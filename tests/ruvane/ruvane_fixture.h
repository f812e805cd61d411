// What the tests of the update attempt share: a QApplication (offscreen unless the test set
// a platform), drive C: in the test's folder with a private temp folder on it, the fake
// updater served by the update-server simulator, and the record of its runs.
#pragma once
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <string>
#include <vector>

#include "ruvane_env.h"

#ifndef RUVANE_TEST_DIR
#error RUVANE_TEST_DIR names the folder of the fake programs
#endif
#ifndef RUVANE_TEST_PYTHON
#error RUVANE_TEST_PYTHON names the interpreter of the fake programs
#endif

namespace ruvanetest {

inline QApplication& GuiApp() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "ruvane_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The fake updater: the interpreter's "#!" line, then the script.
inline QByteArray FakeUpdaterBytes() {
  return QByteArray("#!" RUVANE_TEST_PYTHON "\n") + ReadBytes(QStringLiteral(RUVANE_TEST_DIR "/fake_updater.py"));
}

// One run of the fake updater: its arguments and its working folder.
struct UpdaterRun {
  std::vector<std::string> argv;
  std::string cwd;
};

inline std::vector<UpdaterRun> ReadRuns(const QString& record) {
  std::vector<UpdaterRun> runs;
  // Whole lines only: the fake may be writing its line right now.
  QByteArray text = ReadBytes(record);
  text.truncate(text.lastIndexOf('\n') + 1);
  for (const QByteArray& line : text.split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    UpdaterRun r;
    for (const QJsonValue& a : o.value("argv").toArray()) r.argv.push_back(a.toString().toStdString());
    r.cwd = o.value("cwd").toString().toStdString();
    runs.push_back(r);
  }
  return runs;
}

// Drive C: in the test's folder, the fake updater's record, the simulator.
class RuvaneGuiTest : public RuvaneTest {
 public:
  using RuvaneTest::sim;  // the tables' rows build answers on the fixture

 protected:
  void SetUp() override {
    GuiApp();
    RuvaneTest::SetUp();
    c = dir.filePath("c");
    ASSERT_TRUE(QDir().mkpath(c));
    setenv("WIN32_DRIVE_C", c.toUtf8().constData(), 1);
    setenv("WIN32_RUNTIME_DIR", dir.filePath("run").toUtf8().constData(), 1);
    record = dir.filePath("updater-runs.jsonl");
    setenv("FAKE_UPDATER_RECORD", record.toUtf8().constData(), 1);
    updater = FakeUpdaterBytes();
    ASSERT_TRUE(sim.ServeFile("updater.exe", updater.toStdString())) << sim.error();
  }
  void TearDown() override {
    unsetenv("FAKE_UPDATER_RECORD");
    unsetenv("WIN32_DRIVE_C");
    RuvaneTest::TearDown();
  }

 public:
  // A folder on drive C: made with `mode`; its Windows path.
  QString MakeFolder(const QString& rel, mode_t mode = 0700) {
    const QString host = c + "/" + rel;
    EXPECT_TRUE(QDir().mkpath(host));
    chmod(QFile::encodeName(host).constData(), mode);
    return "C:\\" + QString(rel).replace('/', '\\');
  }

  // The "updater" object of an answer.
  QJsonObject Updater(const QString& name = "updater.exe", bool permit = false) {
    QJsonObject o{{"name", name},
                  {"url", QString::fromStdString(sim.Url("/files/updater.exe"))},
                  {"checksum", QString::fromLatin1(Md5Hex(updater))}};
    if (permit) o.insert("need_user_permit", true);
    return o;
  }

  // Every request so far, from the simulator's own record (taken before it answers, so a
  // reply the client has seen is always there).
  std::vector<Json::Value> AllRequests() {
    Json::Value op;
    op["op"] = "requests";
    const Json::Value reply = sim.Control(op);
    std::vector<Json::Value> out;
    for (const Json::Value& r : reply["requests"]) out.push_back(r);
    return out;
  }

  // Requests for files (not the query) so far.
  size_t FileRequests() {
    size_t n = 0;
    for (const Json::Value& r : AllRequests())
      if (r["path"].asString().rfind("/files/", 0) == 0) ++n;
    return n;
  }

  std::vector<UpdaterRun> WaitRuns(size_t count, int ms = 10000) {
    testsupport::PollEventsUntil([&] { return ReadRuns(record).size() >= count; }, ms);
    return ReadRuns(record);
  }

  QString c;
  QString record;
  QByteArray updater;
};

}  // namespace ruvanetest
