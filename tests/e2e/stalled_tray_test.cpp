// dravik.exe with a tray that keeps its port but stops accepting: after the daemon's port
// report the tray never calls accept again and its accept queue is full, so every connect
// to it hangs in the handshake. The sync must go on at its own pace, and the stop sequence
// the tray would send next ("pause", then "stop") must be answered.
#include "e2e_fixture.h"

namespace {

using namespace e2e;

class StalledTrayE2ETest : public SyncE2ETest {
 protected:
  // StartDaemon with this tray's port in place of the collector's; the tray takes the
  // daemon's port report, and nothing after it.
  void StartDaemonFor(fake_ui::Listener& tray) {
    dir.write("client.conf", fake_ui::ClientConf(tray.port()) + "ipc_token=" + kToken +
                                 "\nnotice_token=" + kNoticeToken + "\nworker_count=2\n");
    chmod(dir.file("client.conf").c_str(), 0600);
    dir.write("filter", "");
    daemon.reset(new fake_ui::Process(DRAVIK_EXE, {dir.win("client.conf"), std::to_string(tray.port())},
                                      {{"HOME", dir.host()}, {"WIN32_DRIVE_T", dir.host()}}));
    Value report;
    while (port == 0 && tray.receive(report))
      if (report.kind == Value::MAP && report.has("daemon_port")) port = static_cast<int>(report.at("daemon_port").i);
    ASSERT_NE(0, port);
    tray.stall();
  }
};

TEST_F(StalledTrayE2ETest, FirstSyncOfManyFilesAndTheStopSequenceGoOn) {
  const int kFiles = 300;
  for (int i = 0; i < kFiles; ++i)
    Write(share + "/d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".txt",
          "content " + std::to_string(i));
  StartView();
  fake_ui::Listener tray(0);
  StartDaemonFor(tray);
  Link();

  // Each of the 300 notices meets a hung connect; the engine must not wait for any of them.
  ASSERT_TRUE(SidesEqual(180)) << Failures();

  // Answered at all: each exchange has the helper's bounded wait.
  EXPECT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "pause"}, {"session_id", 1}}));
  std::string raw;
  EXPECT_TRUE(fake_ui::Exchange(port, Request({{"action", "stop"}}), raw));
  EXPECT_EQ(0, daemon->wait());
}

}  // namespace
