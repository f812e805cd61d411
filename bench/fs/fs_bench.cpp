// FSStat and TraverseDir through the Win32 layer against plain lstat and nftw on the same
// 100 000-entry tree; creating a folder's files one by one, and lookups in a folder that has
// just changed (a missing name, a name in another case), against open and lstat.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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


// Creating n files one by one in a new folder, through the layer and through open; each
// iteration starts from an empty folder and removes it afterwards (not timed). The counter
// "per_file" is the time of one file.
struct CreateRoot {
  std::string root;
  CreateRoot() {
    char tmpl[] = "/tmp/tessary-bench-create-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("WIN32_DRIVE_U", root.c_str(), 1);
  }
  ~CreateRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

CreateRoot& CR() {
  static CreateRoot r;
  return r;
}

template <bool kLayer>
void BM_CreateFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string folder = CR().root + "/f";
  std::vector<std::u16string> wide;
  std::vector<std::string> host;
  char name[32];
  for (int i = 0; i < n; ++i) {
    snprintf(name, sizeof name, "File%05d.dat", i);
    wide.push_back(w32::Utf8ToUtf16(std::string("U:\\f\\") + name));
    host.push_back(folder + "/" + name);
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::create_directory(folder);
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      if (kLayer) {
        HANDLE h = CreateFileW(wide[i].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
          state.SkipWithError("CreateFileW failed");
          break;
        }
        CloseHandle(h);
      } else {
        int fd = open(host[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
          state.SkipWithError("open failed");
          break;
        }
        close(fd);
      }
    }
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    state.ResumeTiming();
  }
  state.counters["per_file"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE(BM_CreateFiles, true)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_CreateFiles, false)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A folder of 10 000 files on a drive, for lookups while it changes: on V: (a folder of its
// own) or on C: at its default place under the home folder.
const int kLookFiles = 10000;
const int kNames = 64;  // names taken in turn

struct LookFolder {
  std::string top;     // what the bench made, removed at the end
  std::string folder;  // host folder of the files
  std::vector<std::u16string> missing, other;  // Windows paths
  std::vector<std::string> host_missing, host_stored;
  int touch = 0;

  explicit LookFolder(char drive) {
    std::string base;
    if (drive == 'C') {
      unsetenv("WIN32_DRIVE_C");
      base = w32::DriveHostFolder('C');
    } else {
      char tmpl[] = "/tmp/tessary-bench-look-XXXXXX";
      base = mkdtemp(tmpl);
      setenv("WIN32_DRIVE_V", base.c_str(), 1);
    }
    std::string tmpl = base + "/tessary-bench-XXXXXX";
    top = mkdtemp(&tmpl[0]);
    std::string rel = top.substr(base.size() + 1);
    folder = top + "/look";
    std::filesystem::create_directory(folder);
    char name[32];
    for (int i = 0; i < kLookFiles; ++i) {
      snprintf(name, sizeof name, "/file%05d.dat", i);
      int fd = open((folder + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    std::string win = std::string(1, drive) + ":\\" + rel + "\\look\\";
    for (int i = 0; i < kNames; ++i) {
      int k = (i * 157) % kLookFiles;
      snprintf(name, sizeof name, "missing%05d.dat", k);
      missing.push_back(w32::Utf8ToUtf16(win + name));
      host_missing.push_back(folder + "/" + name);
      snprintf(name, sizeof name, "FILE%05d.DAT", k);
      other.push_back(w32::Utf8ToUtf16(win + name));
      snprintf(name, sizeof name, "file%05d.dat", k);
      host_stored.push_back(folder + "/" + name);
    }
  }
  ~LookFolder() {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
    if (top.find("/tmp/tessary-bench-look-") == 0) std::filesystem::remove(top.substr(0, top.find_last_of('/')), ec);
  }
  // Writes to the folder from outside the layer, so that it has changed this very moment.
  void Touch() {
    std::string p = folder + "/touched" + std::to_string(touch++);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
};

LookFolder& Look(char drive) {
  static LookFolder v('V');
  static LookFolder c('C');
  return drive == 'C' ? c : v;
}

template <char kDrive>
void BM_LookupMissing_Layer(benchmark::State& state) {
  LookFolder& f = Look(kDrive);
  f.Touch();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetFileAttributesW(f.missing[i].c_str()));
    i = (i + 1) % kNames;
  }
  if (GetFileAttributesW(f.missing[0].c_str()) != INVALID_FILE_ATTRIBUTES) state.SkipWithError("found");
}

template <char kDrive>
void BM_LookupMissing_Lstat(benchmark::State& state) {
  LookFolder& f = Look(kDrive);
  f.Touch();
  struct stat st;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lstat(f.host_missing[i].c_str(), &st));
    i = (i + 1) % kNames;
  }
}

// The least a checked miss costs: the exact name, then the folder's change time.
template <char kDrive>
void BM_LookupMissing_LstatAndFolder(benchmark::State& state) {
  LookFolder& f = Look(kDrive);
  struct stat st;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lstat(f.host_missing[i].c_str(), &st));
    benchmark::DoNotOptimize(stat(f.folder.c_str(), &st));
    i = (i + 1) % kNames;
  }
}

template <char kDrive>
void BM_LookupOtherCase_Layer(benchmark::State& state) {
  LookFolder& f = Look(kDrive);
  f.Touch();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetFileAttributesW(f.other[i].c_str()));
    i = (i + 1) % kNames;
  }
  if (GetFileAttributesW(f.other[0].c_str()) == INVALID_FILE_ATTRIBUTES) state.SkipWithError("not found");
}

template <char kDrive>
void BM_LookupOtherCase_Lstat(benchmark::State& state) {
  LookFolder& f = Look(kDrive);
  f.Touch();
  struct stat st;
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lstat(f.host_stored[i].c_str(), &st));
    i = (i + 1) % kNames;
  }
}

BENCHMARK_TEMPLATE(BM_LookupMissing_Layer, 'V');
BENCHMARK_TEMPLATE(BM_LookupMissing_Lstat, 'V');
BENCHMARK_TEMPLATE(BM_LookupMissing_LstatAndFolder, 'V');
BENCHMARK_TEMPLATE(BM_LookupOtherCase_Layer, 'V');
BENCHMARK_TEMPLATE(BM_LookupOtherCase_Lstat, 'V');
BENCHMARK_TEMPLATE(BM_LookupMissing_Layer, 'C');
BENCHMARK_TEMPLATE(BM_LookupMissing_Lstat, 'C');
BENCHMARK_TEMPLATE(BM_LookupOtherCase_Layer, 'C');
BENCHMARK_TEMPLATE(BM_LookupOtherCase_Lstat, 'C');

}  // namespace

BENCHMARK_MAIN();
