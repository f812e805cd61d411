/*
 * Shows each copy of the download table as rows and turns clicks back into requests by task id. A
 * refresh rewrites the rows in place, gives each a new button mapped to its id and keeps the list;
 * a click then looks the id up in that list to choose between abort and delete. The rows change
 * only when the next copy arrives. A double click opens the destination folder on this machine.
 */
#include "version-download-page.h"

#include <QBrush>
#include <QColor>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QPushButton>
#include <QSignalMapper>
#include <QTableWidget>
#include <QUrl>

#include <string>

#include "custom-delegate.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "version-path-text.h"
#include "win32.h"

namespace {

struct StatusLook {
  QString text;
  int icon;
  const char* colour;
};

StatusLook LookOf(const DownloadTaskData& t) {
  if (t.finished == 0) {
    QString text = uiString(301);
    // Both must be nonzero: nothing is shown before the first progress, and an unknown total is
    // never divided by. Integer division rounds down, so 50 of 200 gives "(25%)" and 1 of 300
    // "(0%)".
    if (t.progress != 0 && t.total != 0) text += QStringLiteral("(%1%)").arg(t.progress * 100 / t.total);
    return {text, 10, "#0086E5"};
  }
  if (t.result == 0) return {uiString(240), 9, "#1CA600"};
  if (t.result == 1) return {uiString(74), 11, "#FA4B4B"};
  return {uiString(126), 11, "#FA4B4B"};
}

// A megabyte is 1048576 bytes here: 1572864 bytes show as "1.50MB", 5000 as "0.00MB".
QString SizeText(uint64_t bytes) { return QString::number(bytes / 1048576.0, 'f', 2) + QStringLiteral("MB"); }

// The local-file URL of a host folder with its closing '/'.
QUrl FolderUrl(QString host_folder) {
  if (!host_folder.endsWith(QLatin1Char('/'))) host_folder += QLatin1Char('/');
  return QUrl::fromLocalFile(host_folder);
}

}  // namespace

VersionDownloadPage::VersionDownloadPage()
    : QWidget(nullptr), m_table(new QTableWidget(0, 5, this)), m_mapper(new QSignalMapper) {
  const UiTheme& theme = UiTheme::getInstance();
  const double scale = theme.getScale();
  auto px = [scale](int n) { return static_cast<int>(n * scale); };

  connect(m_mapper.get(), &QSignalMapper::mappedInt, this, &VersionDownloadPage::slotHandleButtonPush);

  m_table->setHorizontalHeaderLabels({uiString(259), uiString(255), uiString(244), uiString(223), uiString(96)});
  m_table->verticalHeader()->hide();
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  QHeaderView* header = m_table->horizontalHeader();
  header->setFixedHeight(px(30));
  header->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(18)));
  m_table->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(19)));
  m_table->setFocusPolicy(Qt::NoFocus);
  header->setFocusPolicy(Qt::NoFocus);
  header->setHighlightSections(false);
  // The header items exist only once setHorizontalHeaderLabels has made them.
  for (int c = 0; c < 5; ++c) m_table->horizontalHeaderItem(c)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_table->verticalHeader()->setMinimumSectionSize(px(30));
  m_table->verticalHeader()->setDefaultSectionSize(px(30));
  // Unscaled widths: together 563 of the table's 632, which leaves about 69 for the stretched
  // button column.
  const int widths[] = {108, 147, 215, 93};
  for (int c = 0; c < 4; ++c) {
    header->setSectionResizeMode(c, QHeaderView::Interactive);
    m_table->setColumnWidth(c, px(widths[c]));
  }
  header->setSectionResizeMode(4, QHeaderView::Stretch);
  m_table->setFixedSize(px(632), px(494));
  m_table->move(px(16), px(8));
  m_table->setShowGrid(false);
  m_table->setItemDelegate(new CustomDelegate(m_table));
  connect(m_table, &QTableWidget::cellDoubleClicked, this, &VersionDownloadPage::slotRowDoubleClicked);

  setStyleSheet(theme.scaleStyleSheet(QStringLiteral("QWidget { border: none; }")));
}

VersionDownloadPage::~VersionDownloadPage() = default;

void VersionDownloadPage::slotRefreshTable(QList<DownloadTaskData> list) {
  const UiTheme& theme = UiTheme::getInstance();
  const double ratio = theme.getDevicePixelRatio();
  const QString button_sheet = theme.scaleStyleSheet(theme.getStyleSheet(20));
  for (int i = 0; i < list.size(); ++i) {
    const DownloadTaskData& t = list[i];
    // Rows are added one at a time at the end, so i is never beyond rowCount; existing rows are
    // reused.
    if (m_table->rowCount() == i) {
      m_table->insertRow(i);
      for (int c = 0; c < 5; ++c) m_table->setItem(i, c, new QTableWidgetItem);
    }
    for (int c = 0; c < 4; ++c)
      if (!m_table->item(i, c)) m_table->setItem(i, c, new QTableWidgetItem);

    const StatusLook look = LookOf(t);
    QTableWidgetItem* status = m_table->item(i, 0);
    status->setText(look.text);
    status->setIcon(QIcon(theme.getPixmap(look.icon)));
    status->setForeground(QBrush(QColor(QLatin1String(look.colour))));
    m_table->item(i, 1)->setText(lastPathComponent(t.save_path));
    m_table->item(i, 2)->setText(windowsFolderOf(t.save_path));
    m_table->item(i, 3)->setText(SizeText(t.version.size));

    delete m_table->takeItem(i, 4);
    const QPixmap pixmap = theme.getPixmap(t.finished ? 21 : 30);
    // A new button per refresh, since icon and meaning follow the state; setCellWidget below
    // disposes of the one it replaces.
    auto* button = new QPushButton(this);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFlat(true);
    button->setIcon(QIcon(pixmap));
    button->setIconSize(QSize(qRound(pixmap.width() / ratio), qRound(pixmap.height() / ratio)));
    button->setStyleSheet(button_sheet);
    // The id, not the row, because later rows move up when an earlier one is deleted.
    m_mapper->setMapping(button, static_cast<int>(t.task_id));
    connect(button, &QPushButton::clicked, m_mapper.get(), QOverload<>::of(&QSignalMapper::map));
    m_table->setCellWidget(i, 4, button);
  }
  while (m_table->rowCount() > list.size()) m_table->removeRow(m_table->rowCount() - 1);
  m_table->setRowCount(list.size());
  // Kept for slotHandleButtonPush, so that a click is judged by the same state the button shows.
  m_tasks = list;
}

void VersionDownloadPage::slotHandleButtonPush(int task_id) {
  for (const DownloadTaskData& t : m_tasks) {
    if (t.task_id != task_id) continue;
    // The state is that of the last copy. If the download has ended since, an abort is sent, and
    // the manager leaves an ended row as it is.
    if (t.finished != 0)
      emit sigDeleteDownloadHistory(task_id);
    else
      emit sigAbortDownload(task_id);
    return;
  }
}

void VersionDownloadPage::slotRowDoubleClicked(int row, int /*column*/) {
  const QTableWidgetItem* item = m_table->item(row, 2);
  if (!item) return;
  // The text is a Windows folder; what it names on this machine is its host path.
  std::string host;
  if (!w32::WindowsToHost(item->text().toStdU16String(), host)) return;
  const QFileInfo target(QString::fromStdString(host));
  // The text normally names a folder, which is opened itself; for a file its folder is opened, and
  // when nothing exists there nothing happens.
  if (target.isDir())
    QDesktopServices::openUrl(FolderUrl(target.absoluteFilePath()));
  else if (target.isFile())
    QDesktopServices::openUrl(FolderUrl(target.absolutePath()));
}
