// uiversions_bench [MiB] [runs]: a version of MiB (default 1024) served by the NAS simulator
// on loopback, downloaded (a) through VersionDownloadManager (task thread, 2000 ms sampling,
// rename into place) and (b) by ProtoDownload on one channel in this thread, same bytes; each
// run in a child process of its own so that its peak RSS is its own. Then the cross-drive
// FSCopy of that file against std::filesystem::copy_file. Prints each run, the ratio of the
// medians and the spread (min..max of the per-run ratios). Everything it makes is removed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "channel.h"
#include "file-op-win.h"
#include "nas_sim.h"
#include "proto-client.h"
#include "stream.h"
#include "ui-metatypes.h"
#include "user-root.h"
#include "version-download-manager.h"

namespace {

// Both download paths send this session name, and main puts the same one in the simulator's model,
// so the three uses must agree.
const char* kSession = "Bench-Session-1";

// The defaults describe a failed run, so a pipe that can't be made comes back as not ok.
struct Run {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Steady time, so a change of the wall clock can't bend a measured interval.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `body` in a child; its exit code 0 and the time it wrote to the pipe make the run.
Run InChild(const std::function<bool()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const double t0 = Now();
    const bool ok = body();
    const double dt = Now() - t0;
    // The time goes out even when the body failed; the exit code alone carries success or failure.
    if (write(fds[1], &dt, sizeof dt) != static_cast<ssize_t>(sizeof dt)) _exit(3);
    // _exit skips static destructors and stdio flushing, which belong to the parent: text still
    // buffered at the fork would otherwise be printed twice.
    _exit(ok ? 0 : 2);
  }
  // The parent must drop its write end before reading; otherwise a child that died without writing
  // would leave the read waiting forever instead of giving end of file.
  close(fds[1]);
  Run r;
  double dt = 0;
  const bool got = read(fds[0], &dt, sizeof dt) == static_cast<ssize_t>(sizeof dt);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  // wait4 rather than waitpid, because it returns the resource usage of this one child. On Linux
  // ru_maxrss is in KiB.
  wait4(pid, &status, 0, &ru);
  r.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.seconds = dt;
  r.peak_kib = ru.ru_maxrss;
  return r;
}

// Names the same session, view and path that Direct puts in its request by hand; view 7 is the one
// main adds to the simulator.
PathInfo Info(int port) {
  PathInfo p;
  ConnectionInfo& c = p.connection_entry.connection_info;
  c.server_ip = "127.0.0.1";
  c.server_port = port;
  c.session = kSession;
  c.use_ssl = false;  // plain, as the direct channel
  p.view_id = 7;
  p.relative_path = "/big.bin";
  return p;
}

// Runs in a forked child, so the application object and the manager's thread are new for each run.
// Their setup and shutdown count in the measured time.
bool ThroughManager(int port, uint64_t sync_id, uint64_t size) {
  int argc = 1;
  char name[] = "uiversions_bench";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  registerUiMetaTypes();
  qRegisterMetaType<VersionData>("VersionData");
  qRegisterMetaType<QList<DownloadTaskData>>("QList<DownloadTaskData>");
  qRegisterMetaType<uint64_t>("uint64_t");
  VersionDownloadManager vdm;
  // -1 means not finished yet; the loop below ends on a result of 0 or more, and only 0 counts as
  // success.
  std::atomic<int> result{-1};
  QObject::connect(&vdm, &VersionDownloadManager::sigRefreshDownloadTable, &vdm,
                   [&](QList<DownloadTaskData> t) {
                     // With a direct connection this runs in whichever thread emits the signal,
                     // hence the atomic.
                     if (!t.isEmpty() && t[0].finished) result = t[0].result;
                   }, Qt::DirectConnection);
  vdm.start();
  VersionData v;
  v.sync_id = sync_id;
  v.size = size;
  PathInfo p = Info(port);
  // Queued by reference: v, p and vdm must outlive the call, which holds because this function
  // stays until the task has finished.
  QMetaObject::invokeMethod(&vdm, [&] { vdm.slotHandlVersionDownload(v, p, QStringLiteral("C:\\out\\big.bin")); },
                            Qt::QueuedConnection);
  while (result < 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  // Queued before the wait, and the wait comes before vdm is destroyed, since a QThread must not
  // be destroyed while running.
  QMetaObject::invokeMethod(&vdm, "slotAbortAll", Qt::QueuedConnection);
  vdm.wait();
  return result == 0;
}

bool Direct(int port, uint64_t sync_id) {
  Channel ch(65536);
  if (ch.Open("127.0.0.1", port) != 0) return false;
  PStream stream;
  // Received data lands under the per-user root on drive C:, so the rename at the end stays within
  // one drive.
  stream.SetDefaultRecvLocation(perUserRoot().toStdString().c_str() + std::string("/data/tmp"));
  PObject req, rsp;
  InitRequest(req, "download");
  req["session"] = ustring(kSession);
  req["view_id"] = static_cast<uint64_t>(7);
  req["path"] = ustring("/big.bin");
  req["sync_id"] = static_cast<uint64_t>(0);
  req["target_sync_id"] = sync_id;
  req["file"]["offset"] = static_cast<uint64_t>(0);
  req["mtime"]["offset"] = static_cast<uint64_t>(0);
  req["allow_patch"] = true;
  if (ProtoDownload(ch, stream, req, rsp) != 0) return false;
  const PObject& r = rsp;
  const ustring got = r["data"]["file"].asBinary().path;
  // Puts the file where the manager's download goes too, so main checks both results at one path.
  return !got.empty() && FSRename(got, "C:\\out\\big.bin", false) == 0;
}

// Takes a copy, so the caller's run order survives the sort. The list must not be empty; an even
// count gives the upper middle value, as 3 for 1, 2, 3, 4.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824.
  const uint64_t size = mib << 20;
  char tmpl[] = "/tmp/uiversions_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::string c = root + "/c", d = root + "/d", share = root + "/share";
  const std::string user_root = "Users/u/AppData/Local/Tessary";
  for (const std::string& dir : {c + "/" + user_root + "/data/tmp", c + "/out", d, share})
    std::filesystem::create_directories(dir);
  // The drive mappings and the user root are set before any fork, so every child inherits them.
  setenv("WIN32_DRIVE_C", c.c_str(), 1);
  setenv("WIN32_DRIVE_D", d.c_str(), 1);
  setPerUserRootForTest(QString::fromStdString("C:/" + user_root));
  {
    std::ofstream f(share + "/big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (uint64_t i = 0; i < mib; ++i) {
      // Marks one byte in each 4096. As j is a multiple of 256, the low byte is that of i alone:
      // block 257 is marked with 1, like block 1.
      for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  int rc = 0;
  {
    NasSim nas;
    Json::Value model;
    model["sessions"].append(kSession);
    if (!nas.Start() || !nas.Model(model) || nas.AddView(7, 3, "/Sync", share).empty()) {
      std::fprintf(stderr, "simulator: %s\n", nas.error().c_str());
      std::filesystem::remove_all(root);
      return 1;
    }
    Json::Value versions = nas.Versions(7, "/big.bin");
    // Takes the last entry of the version list as the one both sides download.
    const uint64_t sync_id = versions[versions.size() - 1]["sync_id"].asUInt64();
    const std::string out = c + "/out/big.bin";
    std::vector<double> ratios, tm, td;
    long peak_m = 0, peak_d = 0;
    for (int i = 0; i < runs; ++i) {
      // Without this, a file left by the previous run could pass the size check for a download
      // that produced nothing.
      std::filesystem::remove(out);
      Run m = InChild([&] { return ThroughManager(nas.port(), sync_id, size); });
      const bool m_size = std::filesystem::exists(out) && std::filesystem::file_size(out) == size;
      std::filesystem::remove(out);
      Run dr = InChild([&] { return Direct(nas.port(), sync_id); });
      const bool d_size = std::filesystem::exists(out) && std::filesystem::file_size(out) == size;
      if (!m.ok || !dr.ok || !m_size || !d_size) {
        std::fprintf(stderr, "run %d failed: manager %d/%d direct %d/%d\n", i, m.ok, m_size, dr.ok, d_size);
        rc = 1;
        break;
      }
      std::printf("download run %d: manager %.3f s (peak %ld KiB), direct %.3f s (peak %ld KiB)\n", i,
                  m.seconds, m.peak_kib, dr.seconds, dr.peak_kib);
      tm.push_back(m.seconds);
      td.push_back(dr.seconds);
      // Each ratio pairs two neighbouring runs. The summary divides medians instead: manager 2, 3,
      // 4 s and direct 1, 2, 1 s give 3.000, with runs 1.500..4.000.
      ratios.push_back(m.seconds / dr.seconds);
      peak_m = std::max(peak_m, m.peak_kib);
      peak_d = std::max(peak_d, dr.peak_kib);
    }
    if (rc == 0) {
      std::printf("download %llu MiB: manager/direct = %.3f (runs %.3f..%.3f); peak RSS manager %ld KiB, direct %ld KiB\n",
                  static_cast<unsigned long long>(mib), Median(tm) / Median(td),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                  peak_m, peak_d);
      // The source of the copies is the file the last direct download left in place.
      std::vector<double> cr, tc, ts;
      for (int i = 0; i < runs; ++i) {
        std::filesystem::remove(d + "/copy.bin");
        double t0 = Now();
        const int copied = FSCopy("C:\\out\\big.bin", "D:\\copy.bin", false);
        const double fs_copy = Now() - t0;
        // copy_file without options fails on an existing target, so FSCopy's result has to go
        // first.
        std::filesystem::remove(d + "/copy.bin");
        t0 = Now();
        const bool std_ok = std::filesystem::copy_file(out, d + "/copy.bin");
        const double std_copy = Now() - t0;
        if (copied != 0 || !std_ok) {
          rc = 1;
          break;
        }
        std::printf("copy run %d: FSCopy %.3f s, copy_file %.3f s\n", i, fs_copy, std_copy);
        tc.push_back(fs_copy);
        ts.push_back(std_copy);
        cr.push_back(fs_copy / std_copy);
      }
      // After a failed copy the lists may be short or empty, so no medians are taken.
      if (rc == 0)
        std::printf("copy %llu MiB C: to D:: FSCopy/copy_file = %.3f (runs %.3f..%.3f)\n",
                    static_cast<unsigned long long>(mib), Median(tc) / Median(ts),
                    *std::min_element(cr.begin(), cr.end()), *std::max_element(cr.begin(), cr.end()));
    }
  }
  // Comes after the block that holds the simulator, so its share is deleted only once the
  // simulator is destroyed. Failed runs reach this too.
  std::filesystem::remove_all(root);
  return rc;
}
