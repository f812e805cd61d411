// The delta library against rdiff on the same files in the same run (warm cache): a 256 MiB
// file of random bytes and a copy with every fourth 64 KiB region replaced. Signature of the
// basis, delta of the copy against that signature, patch of the basis with that delta; each
// side writes only its own output (the patch writes the new file only, no MD4 or signature).
// rdiff uses the same signature format: -H md4 -R rollsum -b 2048 -S 8.
//   build/bench/rsapi/rsapi_bench --benchmark_repetitions=3
// Peak memory: the peak resident set of the run (ours: this process, reset before each run;
// rdiff: the child process).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "delta_file_reader.h"
#include "rsapi.h"

namespace {

constexpr size_t kSize = 256u << 20;
constexpr size_t kRegion = 64u << 10;

std::string g_root;

std::string Host(const char* name) { return g_root + "/" + name; }
ustring Win(const char* name) { return ustring((std::string("R:\\") + name).c_str()); }

void WriteRandom(const std::string& path, std::mt19937_64& rng, bool changed_copy_of_basis) {
  std::vector<uint64_t> buf(kRegion / 8);
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 other(99);
  for (size_t r = 0; r < kSize / kRegion; ++r) {
    for (auto& w : buf) w = rng();
    if (changed_copy_of_basis && r % 4 == 3)
      for (auto& w : buf) w = other();
    out.write(reinterpret_cast<const char*>(buf.data()), kRegion);
  }
}

void ResetPeak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    if (write(fd, "5", 1) != 1) {
    }
    close(fd);
  }
}

long PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Runs rdiff; returns its peak resident set in KiB, or -1 on failure.
long RunRdiff(std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("rdiff"));
  argv.push_back(const_cast<char*>("--force"));
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp("rdiff", argv.data());
    _exit(127);
  }
  int st = 0;
  struct rusage ru{};
  if (pid < 0 || wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return ru.ru_maxrss;
}

void Report(benchmark::State& state, long peak_kib) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}

void BM_Signature_Ours(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    ResetPeak();
    SimpleFileReader r;
    r.setFile(Win("basis"));
    r.setSignature(Win("ours.sig"), 2048, 8);
    if (r.readFile() != 0) state.SkipWithError("signature failed");
    peak = PeakKiB();
  }
  Report(state, peak);
}

void BM_Signature_Rdiff(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    peak = RunRdiff({"signature", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", Host("basis"),
                     Host("rdiff.sig")});
    if (peak < 0) state.SkipWithError("rdiff signature failed");
  }
  Report(state, peak);
}

void BM_Delta_Ours(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    ResetPeak();
    SimpleFileReader r;
    r.setFile(Win("changed"));
    r.setDelta(Win("ours.delta"), Win("rdiff.sig"));
    if (r.readFile() != 0) state.SkipWithError("delta failed");
    peak = PeakKiB();
  }
  Report(state, peak);
}

void BM_Delta_Rdiff(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    peak = RunRdiff({"delta", Host("rdiff.sig"), Host("changed"), Host("rdiff.delta")});
    if (peak < 0) state.SkipWithError("rdiff delta failed");
  }
  Report(state, peak);
}

void BM_Patch_Ours(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    ResetPeak();
    DeltaFileReader r;
    r.setFile(Win("ours.delta"), Win("basis"));
    r.setNewFile(Win("ours.new"));
    if (r.readFile() != 0) state.SkipWithError("patch failed");
    peak = PeakKiB();
  }
  Report(state, peak);
}

void BM_Patch_Rdiff(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    peak = RunRdiff({"patch", Host("basis"), Host("ours.delta"), Host("rdiff.new")});
    if (peak < 0) state.SkipWithError("rdiff patch failed");
  }
  Report(state, peak);
}

// Pairs run next to each other so that both sides see the same machine state. The delta
// reads rdiff's signature (byte-equal to ours) and both patches apply our delta.
BENCHMARK(BM_Signature_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Signature_Rdiff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Delta_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Delta_Rdiff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Patch_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Patch_Rdiff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/rsapi-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_root = tmpl;
  setenv("WIN32_DRIVE_R", g_root.c_str(), 1);
  {
    std::mt19937_64 a(2026), b(2026);
    WriteRandom(Host("basis"), a, false);
    WriteRandom(Host("changed"), b, true);
  }
  // The delta benchmarks read rdiff's signature and the patches our delta: make both first.
  SimpleFileReader sig;
  sig.setFile(Win("basis"));
  sig.setSignature(Win("ours.sig"), 2048, 8);
  SimpleFileReader delta;
  delta.setFile(Win("changed"));
  delta.setDelta(Win("ours.delta"), Win("ours.sig"));
  int rc = 0;
  if (sig.readFile() != 0 || delta.readFile() != 0 ||
      RunRdiff({"signature", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", Host("basis"),
                Host("rdiff.sig")}) < 0) {
    fprintf(stderr, "set-up failed (is rdiff installed?)\n");
    rc = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return rc;
}
