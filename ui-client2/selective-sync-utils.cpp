#include "selective-sync-utils.h"

#include <QBrush>
#include <QIcon>
#include <QVariant>

#include <string>
#include <utility>
#include <vector>

#include "blackwhitelist.h"
#include "filter.h"
#include "log.h"
#include "ui-theme.h"
#include "win32.h"

const char kKvelFakeNodePath[] = ":kvel_fake_node";

namespace {

const ustring& Component() {
  static const ustring* c = new ustring("selective_sync_debug");
  return *c;
}

ustring U(const QString& s) { return ustring(s.toUtf8().constData()); }

// '/' separators, no trailing one: "D:" for a drive root, "C:/Users/u" for a folder.
QString SlashForm(const QString& path) {
  QString p = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (p.endsWith(QLatin1Char('/'))) p.chop(1);
  return p;
}

QString KnownFolder(int csidl) {
  WCHAR buf[MAX_PATH + 1] = {0};
  if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK) return QString();
  return SlashForm(QString::fromUtf16(reinterpret_cast<const ushort*>(buf)));
}

}  // namespace

KvelTreeWidgetItem::~KvelTreeWidgetItem() = default;

void fillTreeItem(KvelTreeWidgetItem* item, const ustring& parent_path, const ustring& name, bool checked,
                  int presence) {
  if (!item) return;
  item->setData(0, Qt::DecorationRole, QIcon(UiTheme::getInstance().getPixmap(23)));
  item->setText(0, QString::fromUtf8(name.c_str_utf8()));
  item->setFlags(Qt::ItemFlags(0x71));
  // Every folder can be expanded before its children are known.
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  item->addPresence(presence);
  item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
  item->setPath(parent_path == ustring("/") ? parent_path + name : parent_path + ustring("/") + name);
}

void buildDefaultFilter(ustring local_folder, BlackList2* filter) {
  const QString root = QString::fromUtf8(local_folder.c_str_utf8());
  DefaultFilterBuilder builder(root, filter);
  builder.walk(builder.root());
  builder.finish();
}

DefaultFilterBuilder::DefaultFilterBuilder(QString root, BlackList2* filter)
    : root_(SlashForm(root)), filter_(filter), home_(SlashForm(localfs::homePath())) {
  if (filter_) {
    // The section is kept past the release: nobody else uses the filter during the walk.
    common_ = &const_cast<Filter*>(filter_->GetFilter())->Common;
    filter_->ReturnFilter();
  }
  for (int csidl : {CSIDL_PERSONAL, CSIDL_MYMUSIC, CSIDL_MYVIDEO, CSIDL_MYPICTURES}) {
    const QString folder = KnownFolder(csidl);
    if (!folder.isEmpty()) special_folders_ << folder;
  }
}

QString DefaultFilterBuilder::relativePath(const QString& path) const {
  // The root's length without its trailing separator: below a drive root ("D:\") the rule
  // still begins with "/" ("/docs"), as every rule of a sync folder does.
  return path.mid(root_.size());
}

void DefaultFilterBuilder::walk(QString folder) {
  const QDir::Filters filters =
      QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::System | QDir::NoDot | QDir::NoDotDot;
  // Depth first in listing order, on a stack of its own: a deep tree never exhausts the pool
  // thread's stack.
  std::vector<std::pair<QList<localfs::Entry>, int>> stack;
  stack.emplace_back(localfs::entryList(SlashForm(folder), filters), 0);
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.second >= top.first.size()) {
      stack.pop_back();
      continue;
    }
    const localfs::Entry entry = top.first.at(top.second++);
    if (shouldExclude(entry)) {
      ustring rule = U(relativePath(entry.file_path));
      if (common_ && BlackList2::InsertFilter(common_, BlackList2::FILTER_KEY_PATH, rule) < 0)
        TLOG(ERR, Component(), "Failed to insert rule '%s'\n", rule.c_str_utf8());
      continue;
    }
    stack.emplace_back(localfs::entryList(entry.file_path, filters), 0);
  }
}

bool DefaultFilterBuilder::shouldExclude(const localfs::Entry& entry) {
  // Readable, writable and not locked, through the layer in one open: with full sharing,
  // access denied to reading or to writing fails the open with ERROR_ACCESS_DENIED, a holder
  // that shares nothing with ERROR_SHARING_VIOLATION (or a lock violation).
  std::u16string native = localfs::nativePath(entry.file_path).toStdU16String();
  if (native.size() >= MAX_PATH) native = u"\\\\?\\" + native;
  ++opens_;
  HANDLE h = CreateFileW(reinterpret_cast<const WCHAR*>(native.c_str()), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED) {
      TLOG(DEBUG, Component(), "'%s' is not readable or writable\n", entry.file_path.toUtf8().constData());
      return true;
    }
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
      TLOG(DEBUG, Component(), "'%s' is locked\n", entry.file_path.toUtf8().constData());
      return true;
    }
  } else {
    CloseHandle(h);
  }
  const int slash = entry.file_path.lastIndexOf(QLatin1Char('/'));
  const QString parent = slash < 0 ? QString() : entry.file_path.left(slash);
  if (!home_.isEmpty() && parent == home_) return !special_folders_.contains(entry.file_path);
  return false;
}

void DefaultFilterBuilder::finish() {
  if (!common_) return;
  ustring dot(".");
  if (BlackList2::InsertFilter(common_, BlackList2::FILTER_KEY_PREFIX, dot) < 0)
    TLOG(ERR, Component(), "Failed to insert rule '.'\n");
  // Taken and given back once more, so the filter's own tests see the rules just added.
  filter_->GetFilter();
  filter_->ReturnFilter();
}
