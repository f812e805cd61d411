// The updater's checksum and download against the usual tools, on one file of the given
// size (1024 MiB by default), each pair timed in the same run:
//   fileMatchesChecksum  vs  md5sum            (ratio ours / theirs; our peak RSS growth)
//   UpdateDownloader     vs  Python's urllib   (from the update-server simulator)
// Prints each run and the spread of the ratios. Removes its files at the end.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "update-downloader.h"
#include "update_sim.h"

namespace {

// ru_maxrss is a high-water mark, in KiB on Linux, and never falls. The difference of two calls
// therefore shows growth past the earlier peak, and memory that fits under that peak counts as 0.
long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs argv, its output dropped; the wall time in ms, or -1 when it failed.
double TimeProgram(const std::vector<std::string>& argv) {
  // The child inherits a copy of unflushed output, and its freopen would write that copy out, so
  // pending lines would appear twice.
  std::fflush(stdout);
  QElapsedTimer t;
  t.start();
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    // execvp needs a null-terminated array of mutable pointers. They borrow the strings in argv,
    // which stay alive until the program is replaced.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp fails. _exit skips the parent's exit handlers and stdio buffers, and the
    // code 127 makes the caller return -1.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal counts as failure too. The time of a success includes the fork and the
  // program's own start-up.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Takes a copy, so sorting leaves the caller's run order alone. The list must not be empty. With
// an even count the median is the upper middle value: index 2 of 4.
void Spread(const char* what, std::vector<double> r) {
  std::sort(r.begin(), r.end());
  std::printf("%s: median %.2f, min %.2f, max %.2f over %zu runs\n", what, r[r.size() / 2], r.front(), r.back(),
              r.size());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;
  const QString source = dir.filePath("pack.bin");
  {
    QFile f(source);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
    for (long long i = 0; i < mib; ++i) {
      // Makes neighbouring blocks differ; the value repeats after 256 blocks.
      block[0] = static_cast<char>(i);
      if (f.write(block) != block.size()) return 1;
    }
  }
  QString md5;
  {
    QFile f(source);
    f.open(QIODevice::ReadOnly);
    QCryptographicHash h(QCryptographicHash::Md5);
    h.addData(&f);
    // The expected digest comes from Qt, so a wrong result of the updater's own check ends the
    // benchmark.
    md5 = QString::fromLatin1(h.result().toHex());
  }

  std::vector<double> hash_ratio, download_ratio;
  long rss_growth = 0;
  UpdateServerSim sim;
  if (!sim.Start() || !sim.ServeDiskFile("pack.bin", source.toStdString())) {
    std::fprintf(stderr, "simulator: %s\n", sim.error().c_str());
    return 1;
  }
  for (int run = 0; run < runs; ++run) {
    const long rss_before = PeakRssKiB();
    QElapsedTimer t;
    t.start();
    const bool ok = fileMatchesChecksum(source, md5);
    const double ours = static_cast<double>(t.nsecsElapsed()) / 1e6;
    // The largest growth of all runs is kept, because later runs may fit under the peak the first
    // one set.
    rss_growth = std::max(rss_growth, PeakRssKiB() - rss_before);
    const double theirs = TimeProgram({"md5sum", source.toStdString()});
    // Also keeps a failed or zero time out of the division.
    if (!ok || theirs <= 0) return 1;
    hash_ratio.push_back(ours / theirs);
    std::printf("hash run %d: ours %.0f ms, md5sum %.0f ms, ratio %.2f\n", run, ours, theirs, ours / theirs);

    const QString save = dir.filePath("got.bin");
    UpdateDownloader d;
    d.setUrl(QString::fromStdString(sim.Url("/files/pack.bin")));
    d.setSavePath(save);
    d.setChecksum(md5);
    // Either signal ends the wait, but finished alone sets good. Both are connected before
    // download() so that an early signal is not missed.
    bool done = false, good = false;
    QObject::connect(&d, &UpdateDownloader::finished, [&] { done = good = true; });
    QObject::connect(&d, &UpdateDownloader::error, [&] { done = true; });
    t.restart();
    d.download();
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const double down = static_cast<double>(t.nsecsElapsed()) / 1e6;
    // Removed so that urllib, like our download, starts without an existing target file.
    QFile::remove(save);
    const std::string py = "import urllib.request,sys; urllib.request.urlretrieve(sys.argv[1], sys.argv[2])";
    const double urllib = TimeProgram({"python3", "-c", py, sim.Url("/files/pack.bin"), save.toStdString()});
    QFile::remove(save);
    if (!good || urllib <= 0) return 1;
    download_ratio.push_back(down / urllib);
    std::printf("download run %d: ours %.0f ms (with the MD5 check), urllib %.0f ms, ratio %.2f\n", run, down, urllib,
                down / urllib);
  }
  Spread("hash ratio (ours / md5sum)", hash_ratio);
  Spread("download ratio (ours / urllib)", download_ratio);
  std::printf("peak RSS growth while hashing %lld MiB: %ld KiB\n", mib, rss_growth);
  return 0;
}
