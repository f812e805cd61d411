// Extract of a package (default 5 000 entries, 200 MiB, tar.gz packed by tar) into an empty
// folder against `tar -xzf` of the same archive in the same run, and how many progress
// signals per second reach the main thread while the extraction runs on a worker thread, as
// in the launcher. Usage: extract_bench [entries] [MiB] [runs]. Cleans up what it makes.
#include <stdio.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "extractor.h"
#include "notify-adapter.h"
#include "win32.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int Shell(const std::string& cmd) { return system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? atoi(argv[1]) : 5000;
  const long long mib = argc > 2 ? atoll(argv[2]) : 200;
  const int runs = argc > 3 ? atoi(argv[3]) : 3;
  QCoreApplication app(argc, argv);
  Notify_Adapter::instance();  // on the main thread, as the launcher makes it

  std::string root = "/tmp/tessary-extract-bench-XXXXXX";
  if (!mkdtemp(&root[0])) return 1;
  const std::string stage = root + "/stage", archive = root + "/package.tgz";
  const long long per_file = mib * 1024 * 1024 / entries;
  std::mt19937_64 rng(42);
  std::vector<char> buf(static_cast<size_t>(per_file));
  for (int i = 0; i < entries; ++i) {
    const std::string folder = stage + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    // Half random bytes, half text: compresses about as a program folder does.
    for (size_t k = 0; k < buf.size(); k += 8) {
      uint64_t v = k < buf.size() / 2 ? rng() : 0x2020656c69662061ULL;
      memcpy(&buf[k], &v, std::min<size_t>(8, buf.size() - k));
    }
    std::ofstream(folder + "/f" + std::to_string(i), std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  if (Shell("tar -czf '" + archive + "' -C '" + stage + "' .") != 0) return 1;
  printf("archive: %d files, %lld MiB of data, %.1f MiB packed\n", entries, mib,
         static_cast<double>(fs::file_size(archive)) / (1024 * 1024));

  std::vector<double> ratios, rates;
  for (int run = 0; run < runs; ++run) {
    const std::string ours = root + "/ours", theirs = root + "/theirs";
    fs::remove_all(ours);
    fs::remove_all(theirs);
    fs::create_directories(ours);
    fs::create_directories(theirs);
    Shell("sync");

    std::atomic<int> delivered{0};
    Clock::time_point last_delivery;
    QObject receiver;
    QObject::connect(&Notify_Adapter::instance(), &Notify_Adapter::sigUpdateProgress, &receiver, [&](int, int) {
      ++delivered;
      last_delivery = Clock::now();
    });
    int result = -1;
    std::atomic<bool> done{false};
    QThread* worker = QThread::create([&] {
      Extractor e(ustring(w32::HostToWindowsUtf8(ours)), ustring(w32::HostToWindowsUtf8(archive)));
      result = e.Extract();
      done = true;
    });
    const auto t0 = Clock::now();
    worker->start();
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker->wait();
    delete worker;
    // The signals still queued for the main thread belong to the run.
    for (int before = -1; before != delivered.load();) {
      before = delivered.load();
      QCoreApplication::processEvents();
    }
    const auto t1 = Clock::now();
    const double ours_s = Seconds(t0, t1);

    const auto t2 = Clock::now();
    if (Shell("tar -xzf '" + archive + "' -C '" + theirs + "'") != 0) return 1;
    const double theirs_s = Seconds(t2, Clock::now());
    const double rate = delivered.load() / std::max(1e-9, Seconds(t0, last_delivery));
    ratios.push_back(ours_s / theirs_s);
    rates.push_back(rate);
    printf("run %d: Extract %d (result %d) %.2f s, tar -xzf %.2f s, ratio %.2f; %d progress signals, %.0f/s on the main thread\n",
           run + 1, entries, result, ours_s, theirs_s, ours_s / theirs_s, delivered.load(), rate);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(rates.begin(), rates.end());
  printf("ratio Extract / tar: median %.2f (%.2f to %.2f); signals per second: median %.0f (%.0f to %.0f)\n",
         ratios[ratios.size() / 2], ratios.front(), ratios.back(), rates[rates.size() / 2], rates.front(), rates.back());
  fs::remove_all(root);
  return 0;
}
