// Relayed throughput against plain UDT on loopback, and the cost of idle tunnels.
//
//   relay_bench [--repeat N] [--mb M] [--idle-seconds S]
//
// Every scenario runs in two child processes of its own: the near side (what is measured:
// a UDT sender, or UdtRelayDaemon with its local TCP clients) and the far side (a UDT
// receiver that discards, or a peer that decodes the relay frames and discards their
// payload). CPU seconds and peak resident memory are the near process's own, so the
// figures of one scenario never include another's. Scenarios:
//   plain      two UDT sockets with the tunnel's options, M MB one way
//   relay-1    one local TCP client through the daemon, M MB
//   relay-8    8 sessions of one tunnel, M MB in all
//   relay-64   64 sessions, 10 MB each
//   idle       16 tunnels open and idle: CPU per second and resident memory per tunnel
//   stalled    one tunnel whose far end stopped reading, its sender held back: CPU per
//              second (must be near the idle figure: nothing spins)
// Nothing is left behind: the children end with their sockets.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <udt/udt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "punch-socket.h"
#include "relay-daemon.h"
#include "relay-frame.h"

using namespace LibPunch;

namespace {

constexpr uint16_t kCheckConstant = 0x6C21;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

long PeakRssKb() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long RssKb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
  }
  fclose(f);
  return kb;
}

// ---- pipes between the two sides

bool WriteInt(int fd, long v) { return write(fd, &v, sizeof(v)) == sizeof(v); }
bool ReadInt(int fd, long& v, int timeout_ms = 60000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  return read(fd, &v, sizeof(v)) == sizeof(v);
}

struct Channel {
  int to_far[2];
  int to_near[2];
};

// ---- the far side

int MakeUdt(bool blocking) {
  int u = Socket::create_udt_channel_socket(0);
  bool b = blocking;
  UDT::setsockopt(u, 0, UDT_SNDSYN, &b, sizeof(b));
  UDT::setsockopt(u, 0, UDT_RCVSYN, &b, sizeof(b));
  return u;
}

bool Rendezvous(int u, int port) {
  sockaddr_in to;
  Socket::initial_sockaddr(&to, AF_INET, port, "127.0.0.1");
  return UDT::connect(u, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != UDT::ERROR;
}

// Receives `tunnels` connections; counts the bytes (raw, or frame payload) and reports
// "done" once `expect` bytes came over all of them. With stall, reads nothing.
void FarSide(const Channel& ch, int tunnels, bool frames, long expect, bool stall) {
  SetRelayCheckConstant(kCheckConstant);
  UDT::startup();
  std::vector<int> socks;
  for (int i = 0; i < tunnels; ++i) {
    int u = MakeUdt(true);
    socks.push_back(u);
    WriteInt(ch.to_near[1], Socket::get_udt_channel_port(u));
  }
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < tunnels; ++i) {
    long near_port = 0;
    if (!ReadInt(ch.to_far[0], near_port)) _exit(1);
    int u = socks[static_cast<size_t>(i)];
    threads.emplace_back([u, near_port, frames, stall, expect, &total, &ch] {
      if (!Rendezvous(u, static_cast<int>(near_port))) return;
      if (stall) {
        long dummy;
        ReadInt(ch.to_far[0], dummy, 600000);
        return;
      }
      std::vector<char> buf(1 << 16);
      std::string pending;
      for (;;) {
        int n = UDT::recv(u, buf.data(), static_cast<int>(buf.size()), 0);
        if (n <= 0) return;
        long got = n;
        if (frames) {
          pending.append(buf.data(), static_cast<size_t>(n));
          got = 0;
          size_t off = 0;
          while (pending.size() - off >= RELAY_HEADER_SIZE) {
            udp_relay_header_t h;
            if (!UdpRelayHeaderHandler::parse(pending.data() + off, h)) return;
            if (pending.size() - off < static_cast<size_t>(RELAY_HEADER_SIZE + h.payloadLength)) break;
            if (h.frameType == RELAY_DATA) got += h.payloadLength;
            if (h.frameType == RELAY_CLOSE) return;
            off += RELAY_HEADER_SIZE + h.payloadLength;
          }
          pending.erase(0, off);
        }
        if ((total += got) >= expect && expect > 0) {
          WriteInt(ch.to_near[1], 1);
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  long dummy;
  ReadInt(ch.to_far[0], dummy, 600000);  // the near side says when to end
  _exit(0);
}

// ---- the near side

struct Result {
  double seconds = 0;
  double cpu = 0;
  long peak_kb = 0;
  double extra = 0;  // scenario's own figure (idle: RSS per tunnel in KB)
  bool ok = false;
};

// A daemon whose peer is handed over directly: the far side learns the UDP port of the
// tunnel and answers with its own.
class BenchDaemon : public UdtRelayDaemon {
 public:
  BenchDaemon(const Channel& ch) : UdtRelayDaemon(Config()), ch_(ch) {}
  static RELAYDAEMON_CONFIG Config() {
    RELAYDAEMON_CONFIG c;
    c.prestartMsTimeout = 20000;
    return c;
  }

 protected:
  int GetRemoteServerAddress(sockaddr_in* peer, int, int local_udp_port, const std::string&,
                             const std::string&, bool) override {
    long far_port = 0;
    std::lock_guard<std::mutex> g(Lock());
    if (!ReadInt(ch_.to_near[0], far_port)) {
      SetErrCode(ERR_GETPUNCH_TIMEOUT);
      return -1;
    }
    WriteInt(ch_.to_far[1], local_udp_port);
    Socket::initial_sockaddr(peer, AF_INET, static_cast<int>(far_port), "127.0.0.1");
    return 0;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  const Channel& ch_;
};

struct Tunnel {
  std::unique_ptr<BenchDaemon> daemon;
  std::thread thread;
  std::atomic<int> port{0};
  static void Callback(RELAYDAEMON_INFO info, void* user) {
    static_cast<Tunnel*>(user)->port = info.errCode == ERR_SUCCESS ? info.tcpListenPort : -1;
  }
};

bool OpenTunnels(const Channel& ch, std::vector<std::unique_ptr<Tunnel>>& tunnels, int n) {
  for (int i = 0; i < n; ++i) {
    tunnels.emplace_back(new Tunnel());
    Tunnel* t = tunnels.back().get();
    t->daemon.reset(new BenchDaemon(ch));
    t->thread = std::thread([t] {
      t->daemon->Start("bench", ID_TESSARY, "http://127.0.0.1:9/Serv.php", &Tunnel::Callback, t);
    });
  }
  auto start = Clock::now();
  for (auto& t : tunnels) {
    while (t->port == 0 && Seconds(start, Clock::now()) < 30) usleep(1000);
    if (t->port <= 0) return false;
  }
  return true;
}

void CloseTunnels(std::vector<std::unique_ptr<Tunnel>>& tunnels) {
  for (auto& t : tunnels) t->daemon->Stop();
  for (auto& t : tunnels) t->thread.join();
}

int ConnectLocal(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to;
  Socket::initial_sockaddr(&to, AF_INET, port, "127.0.0.1");
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return -1;
  return fd;
}

void SendBytes(int fd, long bytes) {
  static const std::vector<char> chunk(1 << 16, 'x');
  long left = bytes;
  while (left > 0) {
    ssize_t n = send(fd, chunk.data(), std::min<long>(left, static_cast<long>(chunk.size())),
                     MSG_NOSIGNAL);
    if (n <= 0) return;
    left -= n;
  }
}

Result NearPlain(const Channel& ch, long bytes) {
  Result r;
  UDT::startup();
  int u = MakeUdt(true);
  long far_port = 0;
  if (!ReadInt(ch.to_near[0], far_port)) return r;
  WriteInt(ch.to_far[1], Socket::get_udt_channel_port(u));
  if (!Rendezvous(u, static_cast<int>(far_port))) return r;
  std::vector<char> chunk(1 << 16, 'x');
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  long left = bytes;
  while (left > 0) {
    int n = UDT::send(u, chunk.data(), static_cast<int>(std::min<long>(left, 1 << 16)), 0);
    if (n == UDT::ERROR) return r;
    left -= n;
  }
  long done = 0;
  r.ok = ReadInt(ch.to_near[0], done);
  r.seconds = Seconds(t0, Clock::now());
  r.cpu = CpuSeconds() - cpu0;
  r.peak_kb = PeakRssKb();
  WriteInt(ch.to_far[1], 0);
  UDT::close(u);
  return r;
}

Result NearRelay(const Channel& ch, int sessions, long per_session) {
  Result r;
  UDT::startup();
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  if (!OpenTunnels(ch, tunnels, 1)) return r;
  const int port = tunnels[0]->port;
  std::vector<int> fds;
  for (int i = 0; i < sessions; ++i) fds.push_back(ConnectLocal(port));
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> senders;
  for (int fd : fds) senders.emplace_back([fd, per_session] { SendBytes(fd, per_session); });
  long done = 0;
  r.ok = ReadInt(ch.to_near[0], done, 120000);
  r.seconds = Seconds(t0, Clock::now());
  r.cpu = CpuSeconds() - cpu0;
  r.peak_kb = PeakRssKb();
  if (!r.ok) {
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
  }
  for (auto& s : senders) s.join();
  for (int fd : fds) close(fd);
  CloseTunnels(tunnels);
  WriteInt(ch.to_far[1], 0);
  return r;
}

// CPU per second over `seconds` with `count` tunnels up and idle (or, with stall, one
// tunnel whose sender is held back by a far end that does not read).
Result NearIdle(const Channel& ch, int count, int seconds, bool stall) {
  Result r;
  UDT::startup();
  const long rss0 = RssKb();
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  if (!OpenTunnels(ch, tunnels, count)) return r;
  int fd = -1;
  std::thread sender;
  if (stall) {
    fd = ConnectLocal(tunnels[0]->port);
    sender = std::thread([fd] { SendBytes(fd, 1L << 40); });
    sleep(2);  // until the buffers on the way are full
  }
  const long rss1 = RssKb();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  sleep(static_cast<unsigned>(seconds));
  r.seconds = Seconds(t0, Clock::now());
  r.cpu = CpuSeconds() - cpu0;
  r.peak_kb = PeakRssKb();
  r.extra = static_cast<double>(rss1 - rss0) / count;
  r.ok = true;
  if (stall) {
    shutdown(fd, SHUT_RDWR);
    WriteInt(ch.to_far[1], 0);  // the stalled far thread ends
  }
  CloseTunnels(tunnels);
  if (sender.joinable()) sender.join();
  if (fd >= 0) close(fd);
  WriteInt(ch.to_far[1], 0);
  return r;
}

// Runs one scenario: the far side and the near side in children of their own.
template <typename Near>
Result RunScenario(int tunnels, bool frames, long expect, bool stall, Near near) {
  Channel ch;
  if (pipe(ch.to_far) != 0 || pipe(ch.to_near) != 0) return Result();
  pid_t far = fork();
  if (far == 0) FarSide(ch, tunnels, frames, expect, stall);
  int result_pipe[2];
  if (pipe(result_pipe) != 0) return Result();
  pid_t pid = fork();
  if (pid == 0) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SetRelayCheckConstant(kCheckConstant);
    Result r = near(ch);
    if (write(result_pipe[1], &r, sizeof(r)) != sizeof(r)) _exit(1);
    _exit(0);
  }
  Result r;
  pollfd p{result_pipe[0], POLLIN, 0};
  if (poll(&p, 1, 600000) == 1 && read(result_pipe[0], &r, sizeof(r)) != sizeof(r)) r = Result();
  int status;
  waitpid(pid, &status, 0);
  kill(far, SIGKILL);
  waitpid(far, &status, 0);
  for (int fd : {ch.to_far[0], ch.to_far[1], ch.to_near[0], ch.to_near[1], result_pipe[0],
                 result_pipe[1]})
    close(fd);
  return r;
}

struct Stat {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  double Min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double Max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
  double Median() const {
    if (v.empty()) return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int repeat = 3;
  long mb = 100;
  int idle_seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--repeat") == 0) repeat = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--mb") == 0) mb = atol(argv[i + 1]);
    if (strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = atoi(argv[i + 1]);
  }
  const long bytes = mb * 1000 * 1000;
  const long per64 = 10L * 1000 * 1000;
  std::map<std::string, std::map<std::string, Stat>> stats;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("load average before: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  printf("%-9s %3s %9s %9s %11s %10s\n", "scenario", "run", "MB/s", "cpu s", "cpu s/MB",
         "peak MB");
  for (int run = 1; run <= repeat; ++run) {
    struct Transfer {
      const char* name;
      int sessions;
      long per_session;
    };
    const Transfer transfers[] = {
        {"relay-1", 1, bytes}, {"relay-8", 8, bytes / 8}, {"relay-64", 64, per64}};
    Result plain = RunScenario(1, false, bytes, false,
                               [&](const Channel& ch) { return NearPlain(ch, bytes); });
    auto record = [&](const char* name, const Result& r, long total) {
      const double mbs = r.seconds > 0 ? total / 1e6 / r.seconds : 0;
      const double cpu_mb = total > 0 ? r.cpu / (total / 1e6) : 0;
      printf("%-9s %3d %9.1f %9.3f %11.5f %10.1f%s\n", name, run, mbs, r.cpu, cpu_mb,
             r.peak_kb / 1024.0, r.ok ? "" : "  FAILED");
      stats[name]["mbs"].Add(mbs);
      stats[name]["cpu_mb"].Add(cpu_mb);
      stats[name]["peak"].Add(r.peak_kb / 1024.0);
      return std::make_tuple(mbs, cpu_mb, r.peak_kb / 1024.0);
    };
    auto p = record("plain", plain, bytes);
    for (const Transfer& t : transfers) {
      const long total = t.sessions * t.per_session;
      Result r = RunScenario(1, true, total, false, [&](const Channel& ch) {
        return NearRelay(ch, t.sessions, t.per_session);
      });
      auto q = record(t.name, r, total);
      const std::string n = t.name;
      stats[n]["ratio_mbs"].Add(std::get<0>(p) > 0 ? std::get<0>(q) / std::get<0>(p) : 0);
      stats[n]["ratio_cpu"].Add(std::get<1>(p) > 0 ? std::get<1>(q) / std::get<1>(p) : 0);
      stats[n]["ratio_peak"].Add(std::get<2>(p) > 0 ? std::get<2>(q) / std::get<2>(p) : 0);
    }
    Result idle = RunScenario(16, true, 0, false, [&](const Channel& ch) {
      return NearIdle(ch, 16, idle_seconds, false);
    });
    printf("%-9s %3d  cpu %.4f s/s per tunnel, rss %.0f KB per tunnel, peak %.1f MB%s\n",
           "idle-16", run, idle.cpu / idle.seconds / 16, idle.extra, idle.peak_kb / 1024.0,
           idle.ok ? "" : "  FAILED");
    stats["idle"]["cpu_per_tunnel"].Add(idle.cpu / idle.seconds / 16);
    stats["idle"]["rss_kb_per_tunnel"].Add(idle.extra);
    Result stalled = RunScenario(1, true, 0, true, [&](const Channel& ch) {
      return NearIdle(ch, 1, std::max(3, idle_seconds / 2), true);
    });
    printf("%-9s %3d  cpu %.4f s/s with the buffer full%s\n", "stalled", run,
           stalled.cpu / stalled.seconds, stalled.ok ? "" : "  FAILED");
    stats["stalled"]["cpu"].Add(stalled.cpu / stalled.seconds);
    fflush(stdout);
  }
  getloadavg(load, 3);
  printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  printf("\nsummary over %d runs: median [min .. max]\n", repeat);
  for (const auto& s : stats) {
    for (const auto& m : s.second) {
      printf("  %-9s %-18s %10.4f [%.4f .. %.4f]\n", s.first.c_str(), m.first.c_str(),
             m.second.Median(), m.second.Min(), m.second.Max());
    }
  }
  return 0;
}
