// What the link's tests share: one QCoreApplication per process, PObject registered as a
// meta-type, an event loop run until a condition holds, a log captured in a temporary folder,
// objects built from member lists, and a free port on 127.0.0.1 to start the listener's
// search from.
#pragma once
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaType>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "host_files.h"
#include "log_lines.h"
#include "logger.h"
#include "loopback.h"
#include "pobject.h"
#include "ui-metatypes.h"

namespace uilink {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "uilink_test";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QCoreApplication> app(new QCoreApplication(argc, argv));
  static const int registered = qRegisterMetaType<PObject>("PObject");
  (void)registered;
  return *app;
}

// Runs the event loop until `done` holds (false when `timeout_ms` passed first); a timer
// wakes the loop every 10 ms so that `done` is checked even when no event comes.
inline bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  QTimer tick;
  tick.start(10);
  const int64_t end = testsupport::NowMs() + timeout_ms;
  while (!done()) {
    if (testsupport::NowMs() > end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(temp.ok());
    Logger::Destroy();
    testsupport::WriteHostFile(temp / "levels.conf",
                               "msg_mgr_debug=7\nproto_ui_debug=7\nipc=7\nstream=4\n"
                               "channel_debug=4\ndefault_component=4\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                 ustring((temp / "levels.conf").c_str()), 50),
              0);
  }
  void TearDown() override { Logger::Destroy(); }

  // The log so far, with LF line ends.
  std::string Log() const {
    std::string text = testsupport::ReadHostFile(temp / "log.txt"), out;
    for (size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
  }
  // The log holds the line "[tag] ../ui-client2/<file>(N): text" of that call.
  ::testing::AssertionResult Logged(const char* file, const char* tag, const std::string& text,
                                    const char* near) const {
    return testsupport::HasLogLine(Log(), {file, tag, text, near, "../ui-client2/"}, true);
  }

  testsupport::TempDir temp{"uilink"};
};

// {"k": v, ...} as a PObject; strings and integers.
struct Member {
  const char* key;
  PObject value;
  Member(const char* k, const char* v) : key(k), value(v) {}
  Member(const char* k, int v) : key(k), value(static_cast<PObject::integer_type>(v)) {}
};
inline PObject Obj(std::initializer_list<Member> members) {
  PObject o;
  o.asMap();
  for (const Member& m : members) o[ustring(m.key)] = m.value;
  return o;
}

// A port nothing listens on at the moment, with the one above it free as well.
inline int FreePortPair() {
  for (int tries = 0; tries < 50; ++tries) {
    int p = testsupport::FreeLoopbackPort();
    if (p <= 0 || p >= 65535) continue;
    int next = testsupport::BindLoopback(p + 1);
    if (next < 0) continue;
    ::close(next);
    return p;
  }
  return -1;
}

}  // namespace uilink
