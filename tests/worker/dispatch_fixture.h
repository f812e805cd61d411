// A context and controller for one event, without a worker thread, and the log of the
// worker's component in a file on a fresh drive C:.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../handlers/handler_test_support.h"
#include "../win32_files/drive_fixture.h"
#include "event-context.h"
#include "log_lines.h"
#include "proto-error.h"
#include "logger.h"

namespace wtest {

const uint32_t D = Event::F_DIR;
const uint32_t S = Event::F_SERVER;

inline Event MakeEvent(Event::Type type, uint32_t mode, const char* path, uint64_t sync_id = 1) {
  Event e;
  e.m_type = type;
  e.m_mode = mode;
  e.m_path = path;
  e.m_sess_id = 5;
  e.m_sync_id = sync_id;
  return e;
}

class DispatchTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeFile("levels.conf", "worker_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/worker.log", "C:/levels.conf", 50));
    entry.sess_id = 5;
    entry.conn_id = 1;
    entry.recursive = true;
    entry.local_path = "C:/sync";
  }
  void TearDown() override {
    Logger::Destroy();
    DriveTest::TearDown();
  }
  // The context of `e` on a connection to a server of `build`; the controller reset.
  void Fill(const Event& e, int32_t build = 3400) {
    ConnectionInfo info;
    info.conn_id = 1;
    info.version_info.build_number = build;
    context.SetEvent(e);
    context.SetEntry(entry);
    context.SetConnection(Connection(info, nullptr, nullptr));
    worker.controller.Reset();
  }
  std::string Log() { return ReadHost("worker.log"); }
  ::testing::AssertionResult Logged(const char* file, const char* tag, const std::string& text,
                                    const char* near) {
    return testsupport::HasLogLine(Log(), {file, tag, text + "\r\n", near}, true);
  }

  Registry::Entry entry;
  EventContext context;
  handlertest::FakeWorker worker;
};

}  // namespace wtest
