// selective_sync_bench [runs]: one listing answer of the selective-sync dialog's folder tree,
// n NAS names merged with n local folders of which half are shared (1.5 n items), for n =
// 1 000 and 10 000, on drives of its own. Each run opens a fresh dialog, times the first
// answer for the root and then the same answer again into the listed level, and, in the same
// run, sorting and merging the same two name lists alone. Prints each run, the ratio
// tree/lists per size (median, min..max) and the growth from 1 000 to 10 000 (10 is linear).
// Everything it makes is removed.
#include <sys/stat.h>

#include <QApplication>
#include <QColor>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "folder-based-panel.h"
#include "selective-sync-dialog.h"
#include "selective-sync-utils.h"
#include "share-page-policy.h"
#include "ui-metatypes.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"

namespace {

class Policy : public SharePagePolicy {
 public:
  explicit Policy(const char* folder) : folder_(folder) {}
  quint64 getSessionId() override { return 1; }
  ustring getLocalFolder() override { return folder_; }
  int validate(const QString&) override { return 0; }

 private:
  ustring folder_;
};

std::string Name(const char* stem, int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s%06d", stem, (i * 7919) % 1000003);  // not in listing order
  return buf;
}

// The NAS's answer: the first half of the local names and as many of its own.
std::list<ustring> NasNames(int n) {
  std::list<ustring> names;
  for (int i = 0; i < n / 2; ++i) names.emplace_back(Name("shared", i));
  for (int i = 0; i < n - n / 2; ++i) names.emplace_back(Name("nas", i));
  return names;
}

std::vector<ustring> LocalNames(int n) {
  std::vector<ustring> names;
  for (int i = 0; i < n / 2; ++i) names.emplace_back(Name("shared", i));
  for (int i = 0; i < n - n / 2; ++i) names.emplace_back(Name("local", i));
  return names;
}

// What the tree's merge does beyond building items: both lists sorted and walked together.
size_t ListsAlone(const std::list<ustring>& nas_in, std::vector<ustring> local) {
  std::vector<ustring> nas(nas_in.begin(), nas_in.end());
  std::sort(nas.begin(), nas.end());
  std::sort(local.begin(), local.end());
  size_t i = 0, j = 0, merged = 0;
  while (i < nas.size() || j < local.size()) {
    if (j == local.size() || (i < nas.size() && nas[i] < local[j])) {
      ++i;
    } else if (i == nas.size() || local[j] < nas[i]) {
      ++j;
    } else {
      ++i;
      ++j;
    }
    ++merged;
  }
  return merged;
}

struct Sample {
  double first = 0, again = 0, lists = 0;
  int items = 0;
};

Sample Run(int n, const char* folder) {
  Sample s;
  Policy policy(folder);
  SelectiveSyncDialog dialog(&policy, false);
  if (dialog.init(false) != 0) return s;
  const std::list<ustring> nas = NasNames(n);
  double t0 = Now();
  dialog.renderFolderList(1, ustring("/"), 0, nas);
  s.first = Now() - t0;
  t0 = Now();
  dialog.renderFolderList(1, ustring("/"), 0, nas);
  s.again = Now() - t0;
  s.items = dialog.folderPanel()->rootItem()->childCount() - 1;  // less the fake child
  t0 = Now();
  const size_t merged = ListsAlone(nas, LocalNames(n));
  s.lists = Now() - t0;
  if (static_cast<int>(merged) != s.items) s.items = -1;
  return s;
}

void Report(const char* what, const std::vector<double>& v) {
  printf("%s: median %.1f (%.1f..%.1f)\n", what, Median(v), *std::min_element(v.begin(), v.end()),
         *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/tessary-selective-bench-XXXXXX";
  const std::string root = MakeBenchDrives(tmpl);
  if (root.empty()) return 1;
  const char version[] = "[Version]\nmajor = 1\nminor = 1\n\n";
  for (const char* f : {"filter", "blacklist.filter"}) {
    FILE* fp = fopen((root + "/c/Tessary/app/conf/" + f).c_str(), "w");
    if (!fp) return 1;
    fputs(version, fp);
    fclose(fp);
  }
  for (int n : {1000, 10000})
    for (const ustring& name : LocalNames(n))
      std::filesystem::create_directories(root + "/d/s" + std::to_string(n) + "/" + name.c_str_utf8());

  int rc = 0;
  {
    QApplication app(argc, argv);
    initUiStringTable();
    registerUiMetaTypes();
    setPerUserRootForTest("C:/Tessary");
    QImage icon(20, 20, QImage::Format_ARGB32);
    icon.fill(QColor(240, 190, 60));
    icon.save(QString::fromStdString(root + "/c/Tessary/app/images/bt_folder.png"), "PNG");
    UiTheme::getInstance();
    std::vector<double> first1k, first10k, again1k, again10k, growth_first, growth_again;
    for (int r = 0; r < runs && rc == 0; ++r) {
      const Sample a = Run(1000, "D:\\s1000");
      const Sample b = Run(10000, "D:\\s10000");
      if (a.items != 1500 || b.items != 15000) {
        fprintf(stderr, "run %d: %d and %d items\n", r + 1, a.items, b.items);
        rc = 1;
        break;
      }
      printf("run %d: 1000: first %.3f s, again %.3f s, lists %.5f s; 10000: first %.3f s, again %.3f s, lists %.5f s\n",
             r + 1, a.first, a.again, a.lists, b.first, b.again, b.lists);
      first1k.push_back(a.first / a.lists);
      first10k.push_back(b.first / b.lists);
      again1k.push_back(a.again / a.lists);
      again10k.push_back(b.again / b.lists);
      growth_first.push_back(b.first / a.first);
      growth_again.push_back(b.again / a.again);
    }
    if (rc == 0) {
      Report("first answer / lists alone, 1000", first1k);
      Report("first answer / lists alone, 10000", first10k);
      Report("answer again / lists alone, 1000", again1k);
      Report("answer again / lists alone, 10000", again10k);
      Report("first answer 10000/1000 (linear 10)", growth_first);
      Report("answer again 10000/1000 (linear 10)", growth_again);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
