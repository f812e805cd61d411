// default_filter_bench [runs]: trees of 10 000 and 100 000 folders, ten levels deep (chains of
// ten folders below the sync folder), on a drive of their own. Each run times buildDefaultFilter's
// walk against a plain walk of the same tree through the layer's FindFirstFileW, in the same
// run, and counts the builder's opens per folder; then one folder in ten (the fifth level of
// every chain) is made unreadable and the rules are counted. Prints each run and the ratio
// builder/plain per size (median, min..max). Everything it makes is removed.
#include <sys/stat.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "blackwhitelist.h"
#include "filter.h"
#include "selective-sync-utils.h"
#include "win32.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Folders below `folder` ("D:\\t"), through the layer alone, depth first.
size_t PlainWalk(const std::u16string& folder) {
  size_t n = 0;
  std::vector<std::u16string> stack{folder};
  while (!stack.empty()) {
    const std::u16string f = stack.back();
    stack.pop_back();
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(reinterpret_cast<const WCHAR*>((f + u"\\*").c_str()), &data);
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      const std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
      if (name == u"." || name == u".." || !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      ++n;
      stack.push_back(f + u"\\" + name);
    } while (FindNextFileW(h, &data));
    FindClose(h);
  }
  return n;
}

std::u16string Chain(int size, int chain, int level) {
  std::u16string p = u"D:\\t" + w32::Utf8ToUtf16(std::to_string(size));
  p += u"\\c" + w32::Utf8ToUtf16(std::to_string(chain));
  for (int l = 1; l <= level; ++l) p += u"\\l" + w32::Utf8ToUtf16(std::to_string(l));
  return p;
}

size_t Rules(BlackList2& filter) {
  const Filter* f = filter.GetFilter();
  const size_t n = f->Common.black_dir_prefix.used;
  filter.ReturnFilter();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  char tmpl[] = "/tmp/tessary-default-filter-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  for (const char* d : {"c", "d", "run"}) mkdir((root + "/" + d).c_str(), 0755);
  setenv("WIN32_DRIVE_C", (root + "/c").c_str(), 1);
  setenv("WIN32_DRIVE_D", (root + "/d").c_str(), 1);
  setenv("WIN32_RUNTIME_DIR", (root + "/run").c_str(), 1);
  const int sizes[] = {10000, 100000};
  for (int size : sizes) {
    for (int c = 0; c < size / 10; ++c) {
      std::string p = root + "/d/t" + std::to_string(size) + "/c" + std::to_string(c);
      for (int l = 1; l <= 9; ++l) p += "/l" + std::to_string(l);
      std::filesystem::create_directories(p);
    }
  }
  int rc = 0;
  {
    QCoreApplication app(argc, argv);
    for (int size : sizes) {
      const std::u16string top = u"D:\\t" + w32::Utf8ToUtf16(std::to_string(size));
      const QString qtop = QString::fromStdU16String(top);
      std::vector<double> ratios;
      for (int r = 0; r < runs; ++r) {
        double t0 = Now();
        const size_t plain = PlainWalk(top);
        const double plain_s = Now() - t0;
        BlackList2 filter;
        t0 = Now();
        DefaultFilterBuilder builder(qtop, &filter);
        builder.walk(builder.root());
        builder.finish();
        const double build_s = Now() - t0;
        if (plain != static_cast<size_t>(size) || Rules(filter) != 0) {
          fprintf(stderr, "%d: the plain walk saw %zu folders, the builder made %zu rules\n", size, plain,
                  Rules(filter));
          rc = 1;
          break;
        }
        ratios.push_back(build_s / plain_s);
        printf("%d folders, run %d: builder %.3f s, plain %.3f s (x%.2f), opens per folder %.2f\n", size, r + 1,
               build_s, plain_s, build_s / plain_s, double(builder.opens()) / plain);
      }
      if (rc != 0) break;
      printf("%d folders: builder/plain median %.2f (%.2f..%.2f)\n", size, Median(ratios),
             *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
      // One folder in ten unreadable: each chain's fifth level, whose five levels below go unseen.
      for (int c = 0; c < size / 10; ++c)
        w32::SetPathFailure(reinterpret_cast<const WCHAR*>(Chain(size, c, 4).c_str()), ERROR_ACCESS_DENIED);
      BlackList2 filter;
      const double t0 = Now();
      DefaultFilterBuilder builder(qtop, &filter);
      builder.walk(builder.root());
      builder.finish();
      printf("%d folders, one in ten unreadable: %zu rules, %llu opens, %.3f s\n", size, Rules(filter),
             static_cast<unsigned long long>(builder.opens()), Now() - t0);
      for (int c = 0; c < size / 10; ++c) w32::SetPathFailure(reinterpret_cast<const WCHAR*>(Chain(size, c, 4).c_str()), 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
