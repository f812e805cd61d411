// Push, pop and done of many files through the event tree, beside the same inserts and
// removals of the paths in a hash map: the cost per event must not grow with the folder.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "eventlist2.h"

namespace {

std::vector<std::string> FlatPaths(int n) {
  std::vector<std::string> p;
  p.reserve(n);
  for (int i = 0; i < n; ++i) p.push_back("/folder/file-" + std::to_string(i) + ".txt");
  return p;
}

// Eight levels: seven folders, then the file.
std::vector<std::string> DeepPaths(int n) {
  std::vector<std::string> p;
  p.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string s;
    int v = i;
    // Each level takes one base-4 digit of i, lowest first, so neighbouring files land in
    // different top folders. For i = 6 the path starts /d0-2/d1-1/d2-0. Seven digits give 16 384
    // leaf folders, about six files in each at 100 000.
    for (int level = 0; level < 7; ++level, v /= 4) s += "/d" + std::to_string(level) + "-" + std::to_string(v % 4);
    p.push_back(s + "/file-" + std::to_string(i));
  }
  return p;
}

// Events are prepared once, outside the timed loop; building and destroying the tree is timed in
// every iteration.
void RunTree(benchmark::State& state, const std::vector<std::string>& paths) {
  std::vector<Event> events(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    events[i].m_type = Event::EV_MODIFY;
    events[i].m_path = ustring(paths[i]);
  }
  for (auto _ : state) {
    EventList2 tree;
    Event old;
    for (const Event& e : events) tree.Push(e, old);
    Event e;
    while (tree.Pop(e) == 0) tree.DoneEvent(e);
    // Pop also ends the loop above when it fails, so this check tells a drained tree from one that
    // stopped early.
    if (!tree.IsEmpty()) state.SkipWithError("events left in the tree");
  }
  // Counting paths gives a rate per event, comparable between the 1000 and 100 000 runs; a steady
  // rate means the cost doesn't grow.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

void RunMap(benchmark::State& state, const std::vector<std::string>& paths) {
  std::vector<Event> events(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    events[i].m_type = Event::EV_MODIFY;
    events[i].m_path = ustring(paths[i]);
  }
  for (auto _ : state) {
    std::unordered_map<std::string, Event> map;
    for (size_t i = 0; i < paths.size(); ++i) map.emplace(paths[i], events[i]);
    for (const std::string& p : paths) {
      auto it = map.find(p);
      // Copies the event out before erasing it, as a consumer would need; DoNotOptimize keeps the
      // compiler from dropping the copy. The find can't miss, since every path was inserted just
      // above.
      Event e = it->second;
      benchmark::DoNotOptimize(e);
      map.erase(it);
    }
    if (!map.empty()) state.SkipWithError("paths left in the map");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

void BM_TreeFlat(benchmark::State& state) { RunTree(state, FlatPaths(static_cast<int>(state.range(0)))); }
void BM_MapFlat(benchmark::State& state) { RunMap(state, FlatPaths(static_cast<int>(state.range(0)))); }
void BM_TreeDeep(benchmark::State& state) { RunTree(state, DeepPaths(static_cast<int>(state.range(0)))); }
void BM_MapDeep(benchmark::State& state) { RunMap(state, DeepPaths(static_cast<int>(state.range(0)))); }

BENCHMARK(BM_TreeFlat)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapFlat)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeDeep)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapDeep)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
