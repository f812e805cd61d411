// dravik.exe with a tray that keeps its port but stops accepting: after the daemon's port
// report the tray never calls accept again and its accept queue is full, so every connect
// to it hangs in the handshake. The sync must go on at its own pace, and the stop sequence
// the tray would send next ("pause", then "stop") must be answered.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "e2e_fixture.h"

namespace {

using namespace e2e;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class StalledTray {
 public:
  StalledTray() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Backlog 0: the queue holds one connection, every further handshake is dropped.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~StalledTray() {
    for (int f : fillers_) ::close(f);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

  // Accepts until the daemon's port report has come: that port, or 0 after the limit.
  int TakePortReport(int timeout_ms) {
    const int64_t end = NowMs() + timeout_ms;
    while (NowMs() < end) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string bytes;
      const bool ok = fake_ui::ReadAll(c, bytes, static_cast<int>(end - NowMs()));
      ::close(c);
      size_t pos = 0;
      Value v;
      if (ok && fake_ui::Decode(bytes, pos, v) && v.kind == Value::MAP && v.has("daemon_port"))
        return static_cast<int>(v.at("daemon_port").i);
    }
    return 0;
  }

  // From here on nothing is accepted: the queue is filled, so later connects hang.
  void Stall() {
    for (int i = 0; i < 4; ++i) {
      const int f = ::socket(AF_INET, SOCK_STREAM, 0);
      fcntl(f, F_SETFL, O_NONBLOCK);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers_.push_back(f);
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class StalledTrayE2ETest : public SyncE2ETest {
 protected:
  // StartDaemon with the stalled tray's port in place of the collector's.
  void StartDaemonFor(StalledTray& tray) {
    dir.write("client.conf", fake_ui::ClientConf(tray.port()) + "ipc_token=" + kToken +
                                 "\nnotice_token=" + kNoticeToken + "\nworker_count=2\n");
    chmod(dir.file("client.conf").c_str(), 0600);
    dir.write("filter", "");
    daemon.reset(new fake_ui::Process(DRAVIK_EXE, {dir.win("client.conf"), std::to_string(tray.port())},
                                      {{"HOME", dir.host()}, {"WIN32_DRIVE_T", dir.host()}}));
    port = tray.TakePortReport(fake_ui::kWaitMs);
    ASSERT_NE(0, port);
  }
};

TEST_F(StalledTrayE2ETest, FirstSyncOfManyFilesAndTheStopSequenceGoOn) {
  const int kFiles = 300;
  for (int i = 0; i < kFiles; ++i)
    Write(share + "/d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".txt",
          "content " + std::to_string(i));
  StartView();
  StalledTray tray;
  ASSERT_NE(0, tray.port());
  StartDaemonFor(tray);
  tray.Stall();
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
