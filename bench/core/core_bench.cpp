// String building, text conversion and logging throughput.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "log.h"
#include "logger.h"
#include "ustring.h"
#include "win32.h"

namespace {

void BM_UstringAppendBytes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ustring s;
    for (int i = 0; i < n; ++i) s += 'a';
    benchmark::DoNotOptimize(s.c_str_utf8());
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_UstringAppendBytes)->Arg(4096)->Arg(65536);

void BM_StdStringAppendBytes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < n; ++i) s += 'a';
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdStringAppendBytes)->Arg(4096)->Arg(65536);

std::string MixedText(size_t bytes) {
  std::string unit = "path/to/file-\xC3\xA9\xE2\x82\xAC-";
  std::string s;
  while (s.size() + unit.size() <= bytes) s += unit;
  while (s.size() < bytes) s += 'x';
  return s;
}

void BM_UstringToUtf16(benchmark::State& state) {
  ustring src(MixedText(1 << 20));
  for (auto _ : state) {
    ustring s(src);  // a fresh copy has no UTF-16 form yet
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(state.iterations() * src.length());
}
BENCHMARK(BM_UstringToUtf16);

void BM_IcuFromUtf8(benchmark::State& state) {
  std::string src = MixedText(1 << 20);
  std::vector<UChar> buf(src.size() + 1);
  for (auto _ : state) {
    // The same work as the string: copy the text, measure, then convert.
    std::string copy = src;
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(nullptr, 0, &len, copy.c_str(), -1, &err);
    err = U_ZERO_ERROR;
    u_strFromUTF8(buf.data(), static_cast<int32_t>(buf.size()), &len, copy.c_str(), -1, &err);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * src.size());
}
BENCHMARK(BM_IcuFromUtf8);

// Lines at debug level into a log file, from one or eight threads.
template <typename Write>
void LoggerAtDebug(benchmark::State& state, Write write) {
  static std::string dir;
  if (state.thread_index() == 0) {
    char tmpl[] = "/tmp/tessary-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("WIN32_DRIVE_B", dir.c_str(), 1);
    std::string levels = dir + "/levels";
    FILE* f = fopen(levels.c_str(), "w");
    fputs("bench=7\n", f);
    fclose(f);
    Logger::Initialize(Logger::FILE_LOGGER, "B:\\bench.log", "B:\\levels", 50);
  }
  for (auto _ : state) write();
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Logger::Destroy();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void BM_LoggerDebug(benchmark::State& state) {
  LoggerAtDebug(state, [] {
    Logger::LogMsg(Logger::L_DEBUG, "bench", "[DEBUG] core_bench(%d): message %d of %s\n",
                   __LINE__, 42, "some text");
  });
}
BENCHMARK(BM_LoggerDebug)->Threads(1)->Threads(8)->UseRealTime();

// The same line through TLOG, which hands the source name over as a "%.*s" argument.
void BM_LoggerDebugFamily(benchmark::State& state) {
  LoggerAtDebug(state, [] { TLOG(DEBUG, "bench", "message %d of %s\n", 42, "some text"); });
}
BENCHMARK(BM_LoggerDebugFamily)->Threads(1)->Threads(8)->UseRealTime();

// A debug line of a component left at the default threshold, as the channel writes one per
// read and write: dropped before any lock.
void BM_LoggerDroppedDebug(benchmark::State& state) {
  static const ustring component("channel_debug");
  for (auto _ : state) TLOG(DEBUG, component, "Read %d bytes \n", 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerDroppedDebug)->Threads(1)->Threads(8)->UseRealTime();

// The same decision taken the way it was before: the logger's mutex and a look-up per call.
void BM_LockedLevelCheck(benchmark::State& state) {
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  static const std::map<ustring, int> levels{{ustring("default_component"), 4}};
  static const ustring component("channel_debug");
  for (auto _ : state) {
    pthread_mutex_lock(&lock);
    auto it = levels.find(component);
    bool on = (it == levels.end() ? 4 : it->second) >= Logger::L_DEBUG;
    pthread_mutex_unlock(&lock);
    benchmark::DoNotOptimize(on);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedLevelCheck)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
