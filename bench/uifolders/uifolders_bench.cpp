// uifolders_bench [runs]: a folder of 1 000 and one of 5 000 sub-folders on a drive of its own,
// sys.sqlite with 64 sessions elsewhere; each run builds a fresh pair widget and times the
// first expansion of the folder (every sub-folder listed, made a real path and validated),
// and, in the same run, the listing of that folder through the layer alone (FindFirstFileW).
// Prints each run, the ratio widget/layer per size (median, min..max) and the growth of the
// widget's time from 1 000 to 5 000. Everything it makes is removed.
#include <sys/stat.h>

#include <QApplication>
#include <QDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "folder-tree-widgets.h"
#include "local-fs.h"
#include "logger.h"
#include "set-sync-folder.h"
#include "system-db.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"
#include "win32.h"

namespace {

QTreeWidgetItem* Find(QTreeWidgetItem* parent, const QString& text) {
  for (int i = 0; i < parent->childCount(); ++i)
    if (parent->child(i)->text(0) == text) return parent->child(i);
  return nullptr;
}

struct Sample {
  double widget = 0, layer = 0;
  int listed = 0;
};

Sample Expand(const QString& name) {
  Sample s;
  auto widget = std::make_unique<SetSyncFolder>(true, nullptr);
  ConnectionEntry entry;
  widget->initialize(ShareListInfo(), entry);
  QTreeWidgetItem* d = nullptr;
  for (int i = 0; i < widget->localTree()->topLevelItemCount(); ++i)
    if (widget->localTree()->topLevelItem(i)->text(0) == "D:\\") d = widget->localTree()->topLevelItem(i);
  if (!d) return s;
  d->setExpanded(true);
  QTreeWidgetItem* big = Find(d, name);
  if (!big) return s;
  double t0 = Now();
  big->setExpanded(true);
  s.widget = Now() - t0;
  s.listed = big->childCount();
  t0 = Now();
  const int n = localfs::entryList("D:\\" + name, QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot).size();
  s.layer = Now() - t0;
  if (n != s.listed) s.listed = -1;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/tessary-uifolders-bench-XXXXXX";
  const std::string root = MakeBenchDrives(tmpl);
  if (root.empty()) return 1;
  for (int size : {1000, 5000})
    for (int i = 0; i < size; ++i)
      std::filesystem::create_directories(root + "/d/big" + std::to_string(size) + "/folder" + std::to_string(i));

  int rc = 0;
  {
    QApplication app(argc, argv);
    initUiStringTable();
    setPerUserRootForTest("C:/Tessary");
    UiTheme::getInstance();
    if (SystemDB::initialize("C:\\db\\sys.sqlite") != 0) return 1;
    for (int i = 0; i < 64; ++i) {
      SessionInfo s;
      s.conn_id = 1 + i % 2;
      s.share_name = ("share" + std::to_string(i)).c_str();
      s.sync_folder = ("C:\\sessions\\s" + std::to_string(i)).c_str();
      s.view_id = i + 1;
      SystemDB::addNewSessionInfo(s);
    }
    std::vector<double> ratio1k, ratio5k, widget1k, widget5k;
    for (int r = 0; r < runs; ++r) {
      const Sample a = Expand("big1000");
      const Sample b = Expand("big5000");
      if (a.listed != 1000 || b.listed != 5000) {
        fprintf(stderr, "run %d: listed %d and %d folders\n", r + 1, a.listed, b.listed);
        rc = 1;
        break;
      }
      printf("run %d: 1000: widget %.3f s, layer %.4f s (x%.0f); 5000: widget %.3f s, layer %.4f s (x%.0f)\n", r + 1,
             a.widget, a.layer, a.widget / a.layer, b.widget, b.layer, b.widget / b.layer);
      ratio1k.push_back(a.widget / a.layer);
      ratio5k.push_back(b.widget / b.layer);
      widget1k.push_back(a.widget);
      widget5k.push_back(b.widget);
    }
    if (rc == 0) {
      auto range = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
      };
      printf("widget/layer 1000: median %.0f (%.0f..%.0f)\n", Median(ratio1k), range(ratio1k).first,
             range(ratio1k).second);
      printf("widget/layer 5000: median %.0f (%.0f..%.0f)\n", Median(ratio5k), range(ratio5k).first,
             range(ratio5k).second);
      std::vector<double> growth;
      for (size_t i = 0; i < widget1k.size(); ++i) growth.push_back(widget5k[i] / widget1k[i]);
      printf("widget 5000/1000: median %.2f (%.2f..%.2f), linear would be 5\n", Median(growth), range(growth).first,
             range(growth).second);
    }
    SystemDB::destroy();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
