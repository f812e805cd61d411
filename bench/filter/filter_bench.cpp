// Path tests against a typical filter (50 rules, 20 of them globs), 100 000 paths per
// iteration, on 1 and 4 threads, beside the C library's fnmatch on the same globs.
//
// Each iteration tests all paths once, split among the threads; the wall_per_100k counter is
// the wall time of that pass, so it compares directly across thread counts and with the
// fnmatch runs.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <pthread.h>

#include <random>
#include <string>
#include <vector>

#include "blackwhitelist.h"
#include "filter.h"

namespace {

const size_t kPaths = 100000;

const char* const kGlobs[20] = {
    "*.tmp",     "~$*",       "*.part",   "*.crdownload", ".~lock.*#", "*.swp",   "*~",
    "*.bak",     "thumbs*.db", "*.partial", "._*",        "*.lnk",     "*.!ut",   "*.download",
    "*.sb-*",    "desktop*.ini", "*.icloud", "*.laccdb",  "*conflict*", "*.$$$",
};

void AddRules(Filter* f) {
  vt_string_assign(&f->Common.black_char, "\\/:*?\"<>|");
  for (const char* x : {"Thumbs.db", "desktop.ini", ".DS_Store", "Icon\r"})
    vt_string_set_insert(&f->Common.black_name, x);
  for (const char* x : {"~$", ".~", "._sync_", "#"}) vt_string_set_insert(&f->Common.black_prefix, x);
  for (const char* x : {".tmp", "~", ".lock", ".$$$"}) vt_string_set_insert(&f->Common.black_suffix, x);
  for (const char* x : {"/Private", "/Backups/old", "/Photos/raw", "/node_modules", "/.Trash"})
    vt_string_set_insert(&f->Common.black_dir_prefix, x);
  for (const char* x : {"iso", "vhd", "vmdk", "pst", "ost", "dmg"})
    vt_string_set_insert(&f->File.black_ext, x);
  for (const char* x : {"pagefile.sys", "hiberfil.sys", "swapfile.sys"})
    vt_string_set_insert(&f->File.black_name, x);
  for (const char* g : kGlobs) vt_string_set_insert(&f->File.black_glob, g);
  for (const char* x : {".git", ".svn", "__pycache__"}) vt_string_set_insert(&f->Directory.black_name, x);
}

// Extra rules of the kinds a long selective-sync list adds, to see how cost grows with them.
void AddMoreRules(Filter* f, int n) {
  for (int i = 0; i < n; ++i) {
    std::string v = std::to_string(i);
    switch (i % 5) {
      case 0: vt_string_set_insert(&f->Common.black_dir_prefix, ("/sel/folder" + v).c_str()); break;
      case 1: vt_string_set_insert(&f->File.black_ext, ("x" + v).c_str()); break;
      case 2: vt_string_set_insert(&f->Common.black_name, ("name" + v).c_str()); break;
      case 3: vt_string_set_insert(&f->File.black_glob, ("*pat" + v + "*").c_str()); break;
      case 4: vt_string_set_insert(&f->Directory.black_name, ("dir" + v).c_str()); break;
    }
  }
}

struct Data {
  std::vector<std::string> paths;
  std::vector<ustring> upaths;
  std::vector<size_t> name_at;  // where each path's name begins
  Filter filter;
  BlackList2 list;

  Data() {
    std::mt19937 rng(7);
    const char* folders[] = {"Documents", "Photos", "2014", "Projects", "src", "build", "Music",
                             "Private", "node_modules", ".git", "Backups", "old", "raw", "Reports",
                             "Team \xc3\xa9quipe", "archive"};
    const char* stems[] = {"report", "IMG_2041", "notes", "Thumbs", "~$budget", "main", "index",
                           "song", "draft (conflict copy)", "setup", "data", "README"};
    const char* exts[] = {"docx", "jpg", "txt", "tmp", "cpp", "h", "mp3", "iso", "pdf", "part", "", "xlsx"};
    for (size_t i = 0; i < kPaths; ++i) {
      std::string p;
      int depth = 1 + static_cast<int>(rng() % 6);
      for (int d = 0; d < depth; ++d) p += std::string("/") + folders[rng() % 16];
      p += "/";
      size_t at = p.size();
      p += stems[rng() % 12];
      const char* e = exts[rng() % 12];
      if (*e) p += std::string(".") + e;
      paths.push_back(p);
      upaths.push_back(ustring(p.c_str()));
      name_at.push_back(at);
    }
    filter_init(&filter);
    AddRules(&filter);
    Filter* f = const_cast<Filter*>(list.GetFilter());
    AddRules(f);
    list.ReturnFilter();
  }
};

Data& D() {
  static Data d;
  return d;
}

// Wall time of one pass over all paths, whatever the thread count (the "Time" column of a
// threaded run is that time divided by the threads).
void Report(benchmark::State& state, size_t begin, size_t end) {
  double share = static_cast<double>(end - begin) / kPaths;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (end - begin)));
  state.counters["wall_per_100k"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * share,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The share of the paths that thread `index` of `count` tests.
void Range(const benchmark::State& state, size_t* begin, size_t* end) {
  size_t n = kPaths, t = static_cast<size_t>(state.threads());
  size_t i = static_cast<size_t>(state.thread_index());
  *begin = n * i / t;
  *end = n * (i + 1) / t;
}

// Each iteration runs `test` (1 when it blocks or matches the path) on this thread's share.
template <typename Test>
void RunOnPaths(benchmark::State& state, Test test) {
  Data& d = D();
  size_t b, e;
  Range(state, &b, &e);
  int hits = 0;
  for (auto _ : state) {
    for (size_t i = b; i < e; ++i) hits += test(d, i);
  }
  benchmark::DoNotOptimize(hits);
  Report(state, b, e);
}

void BM_BlackList2_TestFilePath(benchmark::State& state) {
  RunOnPaths(state, [](Data& d, size_t i) { return d.list.TestFilePath(d.upaths[i]) != 0; });
}

// What one mutex held around every test gives: workers queue behind each other.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

void BM_MutexAroundEachTest(benchmark::State& state) {
  RunOnPaths(state, [](Data& d, size_t i) {
    pthread_mutex_lock(&g_lock);
    bool blocked = filter_test_path(&d.filter, 0, d.paths[i].c_str()) != 0;
    pthread_mutex_unlock(&g_lock);
    return blocked;
  });
}

// The glob rules alone, ours and the C library's, on each path's name.
template <typename Match>
void RunGlobs(benchmark::State& state, Match match) {
  RunOnPaths(state, [match](Data& d, size_t i) {
    const char* name = d.paths[i].c_str() + d.name_at[i];
    for (const char* g : kGlobs) {
      if (match(name, g)) return 1;
    }
    return 0;
  });
}

void BM_Globs_filter_glob(benchmark::State& state) {
  RunGlobs(state, [](const char* name, const char* g) { return filter_glob(name, g) == 0; });
}

void BM_Globs_fnmatch(benchmark::State& state) {
  RunGlobs(state,
           [](const char* name, const char* g) { return fnmatch(g, name, FNM_CASEFOLD) == 0; });
}

// Cost per path as the rule count grows (50 typical rules plus the argument).
void BM_RuleCount(benchmark::State& state) {
  Filter f;
  filter_init(&f);
  AddRules(&f);
  AddMoreRules(&f, static_cast<int>(state.range(0)));
  RunOnPaths(state,
             [&f](Data& d, size_t i) { return filter_test_path(&f, 0, d.paths[i].c_str()) != 0; });
  filter_destroy(&f);
  state.counters["rules"] = static_cast<double>(50 + state.range(0));
}

}  // namespace

BENCHMARK(BM_BlackList2_TestFilePath)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexAroundEachTest)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Globs_filter_glob)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Globs_fnmatch)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuleCount)->Arg(0)->Arg(50)->Arg(150)->Arg(350)->Arg(750)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
