/*
 * Lists the versions of one file in a modal dialog and passes a chosen one on for download.
 * slotShowVersion() runs the listing on a QtConcurrent worker while a processing box spins a
 * nested event loop, then fills the table. Each row's button goes through m_mapper to
 * slotDownloadVersion(), which asks for a target path and emits sigDownloadVersion. m_versions and
 * m_path_info belong to the latest listing, and m_listing_serial lets an older one that returns
 * late see that it was replaced.
 */
#include "version-browse.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHeaderView>
#include <QIcon>
#include <QMutex>
#include <QMutexLocker>
#include <QPushButton>
#include <QSignalMapper>
#include <QTableWidget>
#include <QtConcurrent>

#include "custom-delegate.h"
#include "kvel-msgbox.h"
#include "log.h"
#include "nas-request.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "version-path-text.h"
#include "win32.h"

namespace {

const char kLog[] = "ui_mgr_debug";

QMutex& ListLock() {
  static QMutex m;
  return m;
}
VersionBrowse::ListVersions& TestList() {
  static VersionBrowse::ListVersions f;
  return f;
}

// Returns a copy, so the listing itself runs without the lock, and a later
// setListVersionsForTest() does not change one already under way.
VersionBrowse::ListVersions CurrentList() {
  QMutexLocker lock(&ListLock());
  if (TestList()) return TestList();
  return [](QList<VersionData>* out, const ConnectionEntry& entry, const ustring& path, uint64_t view_id) {
    return ProJXGetListVersionBySession(out, entry, path, view_id);
  };
}

QString TimeText(int unix_seconds) {
  // Shown in the machine's local time, the default of fromSecsSinceEpoch().
  return QDateTime::fromSecsSinceEpoch(unix_seconds).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// The cell must already hold an item, as item() gives null for an empty one; slotShowVersion()
// creates those of columns 0 to 3 first.
QTableWidgetItem* CentredItem(QTableWidget* table, int row, int column, const QString& text) {
  QTableWidgetItem* item = table->item(row, column);
  item->setText(text);
  item->setTextAlignment(Qt::AlignCenter);
  return item;
}

}  // namespace

void VersionBrowse::setListVersionsForTest(ListVersions list) {
  QMutexLocker lock(&ListLock());
  TestList() = std::move(list);
}

VersionBrowse::VersionBrowse(QWidget* parent)
    : QDialog(parent), m_table(new QTableWidget(0, 5, this)), m_mapper(new QSignalMapper) {
  const UiTheme& theme = UiTheme::getInstance();
  const double scale = theme.getScale();
  // Truncates like the rest of the windows: 30 at scale 1.25 is 37.5 and becomes 37.
  auto px = [scale](int n) { return static_cast<int>(n * scale); };

  setWindowTitle(uiString(13));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowModality(Qt::ApplicationModal);
  setFixedSize(px(600), px(400));

  connect(m_mapper.get(), &QSignalMapper::mappedInt, this, &VersionBrowse::slotDownloadVersion);

  m_table->setHorizontalHeaderLabels({QStringLiteral("#"), uiString(210), uiString(160), uiString(79), QString()});
  m_table->verticalHeader()->hide();
  m_table->setSelectionMode(QAbstractItemView::NoSelection);
  m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  QHeaderView* header = m_table->horizontalHeader();
  header->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(18)));
  header->setFixedHeight(px(30));
  for (int c = 0; c < 5; ++c) m_table->horizontalHeaderItem(c)->setTextAlignment(Qt::AlignCenter);
  m_table->verticalHeader()->setMinimumSectionSize(px(30));
  m_table->verticalHeader()->setDefaultSectionSize(px(30));
  // The 0 for column 3 is not used: that column stretches over what the others leave, at scale 1
  // about 600 - 420 = 180 px.
  const int widths[] = {50, 150, 150, 0, 70};
  for (int c = 0; c < 5; ++c) {
    if (c == 3) {
      header->setSectionResizeMode(c, QHeaderView::Stretch);
      continue;
    }
    header->setSectionResizeMode(c, QHeaderView::Fixed);
    m_table->setColumnWidth(c, px(widths[c]));
  }
  m_table->setFixedSize(px(600), px(400));
  m_table->move(0, 0);
  m_table->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(19)));
  m_table->setShowGrid(false);
  m_table->setItemDelegate(new CustomDelegate(m_table));
}

VersionBrowse::~VersionBrowse() = default;

void VersionBrowse::slotShowVersion(PathInfo info) {
  TLOG(DEBUG, kLog, "slot show version.\n");
  // Raised before anything else, because box.exec() below lets another call of this slot run
  // inside this one.
  const int serial = ++m_listing_serial;
  m_path_info = info;
  setWindowTitle(lastPathComponent(QString::fromUtf8(info.relative_path.c_str_utf8())));
  // Old rows and versions go before the listing starts, so after a failure or an empty result the
  // table stays empty.
  m_table->setRowCount(0);
  m_versions.clear();

  // To the front: on this platform the stay-on-top flag set and cleared again stands for
  // the topmost/not-topmost pair; the geometry is kept across both.
  const QRect geometry_before = geometry();
  // Changing a window flag hides the window in Qt, so each change needs a show() after it.
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  show();
  setWindowFlag(Qt::WindowStaysOnTopHint, false);
  setGeometry(geometry_before);
  raise();
  show();
  activateWindow();

  KvelProcessingMsgBox box(uiString(164) + QStringLiteral("....."), this);
  box.setWindowModality(Qt::WindowModal);
  QFutureWatcher<int> watcher;
  // Hiding the box ends its exec(). The connection is made before setFuture(), so even a listing
  // that finishes at once is noticed.
  connect(&watcher, &QFutureWatcher<int>::finished, &box, &QWidget::hide);
  // The worker owns what it writes until it ends; a listing left behind (the box closed with
  // the program) finishes into its own list.
  auto list = std::make_shared<QList<VersionData>>();
  // The lambda holds copies and the shared list, nothing of the dialog, so the worker can outlast
  // this call. CurrentList() is evaluated here, before the worker starts.
  watcher.setFuture(QtConcurrent::run(
      [list, run = CurrentList(), entry = info.connection_entry, path = info.relative_path, view = info.view_id] {
        return run(list.get(), entry, path, view);
      }));
  box.exec();
  // The box can close before the listing ends; result() would then block the GUI thread until it
  // did.
  if (!watcher.isFinished()) return;
  // A listing shown meanwhile (from a command that came during this one) keeps the rows.
  if (serial != m_listing_serial) return;

  const int code = watcher.result();
  if (code != 0) {
    showWarningMsgBox(uiString(13), uiString(125), this);
    return;
  }
  if (list->isEmpty()) {
    showWarningMsgBox(uiString(13), uiString(150), this);
    return;
  }
  m_versions = *list;
  const UiTheme& theme = UiTheme::getInstance();
  const QIcon download_icon(theme.getPixmap(26));
  const QString button_sheet = theme.scaleStyleSheet(theme.getStyleSheet(20));
  for (int i = 0; i < m_versions.size(); ++i) {
    const VersionData& v = m_versions[i];
    m_table->insertRow(i);
    for (int c = 0; c < 4; ++c) m_table->setItem(i, c, new QTableWidgetItem);
    CentredItem(m_table, i, 3, v.client_id);
    CentredItem(m_table, i, 1, TimeText(v.ctime));
    CentredItem(m_table, i, 2, TimeText(v.mtime));
    CentredItem(m_table, i, 0, QString::number(v.number));
    // setCellWidget() hands the button to the table, so removing the row also deletes it, and the
    // mapper drops the mapping of a deleted button.
    auto* button = new QPushButton(this);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFlat(true);
    button->setIcon(download_icon);
    button->setStyleSheet(button_sheet);
    // The row number doubles as the index into m_versions, so rows must keep the order of the
    // list.
    m_mapper->setMapping(button, i);
    connect(button, &QPushButton::clicked, m_mapper.get(), QOverload<>::of(&QSignalMapper::map));
    m_table->setCellWidget(i, 4, button);
  }
  while (m_table->rowCount() > m_versions.size()) m_table->removeRow(m_table->rowCount() - 1);
  m_table->setRowCount(m_versions.size());
}

void VersionBrowse::slotDownloadVersion(int row_id) {
  // Guards against a row number that no longer fits the current list, which slotShowVersion()
  // empties when a new listing starts.
  if (row_id < 0 || row_id >= m_versions.size()) return;
  // Taken before the save dialog: a listing that arrives while it is open replaces both.
  const VersionData version = m_versions[row_id];
  const PathInfo info = m_path_info;

  // The dialog works on this machine's paths; the download manager takes the Windows form.
  const QString proposed = QDir::homePath() + QDir::separator() + lastPathComponent(version.path);
  const QString chosen = QFileDialog::getSaveFileName(nullptr, uiString(26), proposed, QStringLiteral("All Files (*)"));
  if (chosen.isEmpty()) return;
  // An existing file is left untouched here; the save dialog has already asked about replacing it.
  if (!QFileInfo::exists(chosen)) {
    // Takes the name at once; it stays when the download does not start.
    QFile file(chosen);
    if (file.open(QIODevice::WriteOnly))
      file.close();
    else
      TLOG(WARNING, kLog, "cannot create %s: %s\n", chosen.toUtf8().constData(),
           file.errorString().toUtf8().constData());
  }
  const QString windows_path = QString::fromStdU16String(w32::HostToWindows(chosen.toStdString()));
  emit sigDownloadVersion(version, info, windows_path);
}

void VersionBrowse::slotHandleAllDownloadTaskBusy() { showWarningMsgBox(uiString(13), uiString(202), this); }
