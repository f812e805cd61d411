// FSStat and TraverseDir through the Win32 layer against plain lstat and nftw on the same
// 100 000-entry tree.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "file-op-win.h"
#include "win32.h"

namespace {

const int kTop = 10, kSub = 10, kFiles = 1000;  // 100 000 files in 100 folders

// The long form of a path on T: (\\?\T:\d3\s5\file0042.dat).
std::u16string LongForm(const std::string& rel) {
  std::string w = "\\\\?\\T:" + rel;
  for (auto& c : w) c = c == '/' ? '\\' : c;
  return w32::Utf8ToUtf16(w);
}

struct Tree {
  std::string root;  // host folder of drive T:
  std::vector<std::string> host;        // host paths of the files
  std::vector<ustring> exact;           // T:/d3/s5/file0042.dat
  std::vector<ustring> other;           // T:/D3/S5/FILE0042.DAT
  std::vector<std::u16string> wexact;   // \\?\T:\d3\s5\file0042.dat
  std::vector<std::u16string> wother;

  Tree() {
    char tmpl[] = "/tmp/tessary-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("WIN32_DRIVE_T", root.c_str(), 1);
    char name[64];
    for (int t = 0; t < kTop; ++t) {
      for (int s = 0; s < kSub; ++s) {
        snprintf(name, sizeof name, "/tree/d%d/s%d", t, s);
        std::string dir = root + name;
        std::filesystem::create_directories(dir);
        for (int f = 0; f < kFiles; ++f) {
          char file[32];
          snprintf(file, sizeof file, "/file%04d.dat", f);
          std::string h = dir + file;
          FILE* fp = fopen(h.c_str(), "w");
          if (fp) fclose(fp);
          std::string rel = std::string(name) + file;
          std::string up = rel;
          for (auto& c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
          host.push_back(h);
          exact.push_back(ustring(("T:" + rel).c_str()));
          other.push_back(ustring(("T:" + up).c_str()));
          wexact.push_back(LongForm(rel));
          wother.push_back(LongForm(up));
        }
      }
    }
    // Attribute values are cached only for items unchanged for a while (see the layer).
    sleep(3);
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Tree& T() {
  static Tree tree;
  return tree;
}

// Calls `visit(tree, i)` once an iteration, on files taken in a stride across the tree.
template <class Visit>
void Stride(benchmark::State& state, Visit visit) {
  Tree& t = T();
  size_t i = 0;
  for (auto _ : state) {
    visit(t, i);
    i = (i + 7919) % t.host.size();
  }
}

void BM_PlainLstat(benchmark::State& state) {
  struct stat st;
  Stride(state, [&st](Tree& t, size_t i) { benchmark::DoNotOptimize(lstat(t.host[i].c_str(), &st)); });
}
BENCHMARK(BM_PlainLstat);

// The least that FSStat's three lookups (find, open, information) can cost on the host.
void BM_PlainLstatThreeTimes(benchmark::State& state) {
  struct stat st;
  Stride(state, [&st](Tree& t, size_t i) {
    const char* p = t.host[i].c_str();
    benchmark::DoNotOptimize(lstat(p, &st));
    benchmark::DoNotOptimize(lstat(p, &st));
    benchmark::DoNotOptimize(stat(p, &st));
  });
}
BENCHMARK(BM_PlainLstatThreeTimes);

void BM_LayerAttributesExactCase(benchmark::State& state) {
  Stride(state, [](Tree& t, size_t i) { benchmark::DoNotOptimize(GetFileAttributesW(t.wexact[i].c_str())); });
}
BENCHMARK(BM_LayerAttributesExactCase);

void BM_LayerAttributesOtherCase(benchmark::State& state) {
  Stride(state, [](Tree& t, size_t i) { benchmark::DoNotOptimize(GetFileAttributesW(t.wother[i].c_str())); });
}
BENCHMARK(BM_LayerAttributesOtherCase);

void BM_FSStatExactCase(benchmark::State& state) {
  FILE_INFO info;
  Stride(state, [&info](Tree& t, size_t i) { benchmark::DoNotOptimize(FSStat(t.exact[i], info, true)); });
  if (!info.isExist) state.SkipWithError("not found");
}
BENCHMARK(BM_FSStatExactCase);

void BM_FSStatOtherCase(benchmark::State& state) {
  FILE_INFO info;
  Stride(state, [&info](Tree& t, size_t i) { benchmark::DoNotOptimize(FSStat(t.other[i], info, false)); });
  if (!info.isExist) state.SkipWithError("not found");
}
BENCHMARK(BM_FSStatOtherCase);

int CountEntry(const char*, const struct stat*, int, struct FTW*) { return 0; }

void BM_PlainNftw(benchmark::State& state) {
  Tree& t = T();
  for (auto _ : state) benchmark::DoNotOptimize(nftw((t.root + "/tree").c_str(), CountEntry, 64, FTW_PHYS));
  state.counters["entries"] = static_cast<double>(t.host.size() + kTop * kSub + kTop + 1);
}
BENCHMARK(BM_PlainNftw)->Unit(benchmark::kMillisecond);

int CountPath(const ustring&, void* n) {
  ++*static_cast<size_t*>(n);
  return 0;
}

void BM_TraverseDir(benchmark::State& state) {
  T();
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    benchmark::DoNotOptimize(TraverseDir("T:/tree", CountPath, &n));
  }
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_TraverseDir)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
