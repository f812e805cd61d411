/*
 * Lets the user edit a size limit and a set of file-name patterns, and tells the dialog after each
 * change. patterns_ is the one source for the table: adding or deleting changes the set first,
 * then all rows are rebuilt from it. Each row's delete button reaches delFilter through a signal
 * mapper that holds its row number, so these numbers hold only until the next rebuild.
 * loadFromDialog brings the values in; getMaxSize and patterns give them out.
 */
#include "file-based-panel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QRegExpValidator>
#include <QSignalMapper>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

#include "kvel-button.h"
#include "selective-sync-dialog.h"
#include "ui-string-table.h"
#include "ui-theme.h"

namespace {

// Stands for "no limit" in the size field: the dialog's 0 is shown as 10240, which is also the
// validator's upper end.
constexpr quint64 kNoSizeLimitMb = 10240;

// Truncates: 15 units at scale 1.25 are 18 pixels, not 19.
int Scaled(double n) { return static_cast<int>(n * UiTheme::getInstance().getScale()); }

// A pixmap counts device pixels, an icon size logical ones. At ratio 2 a pixmap 33 pixels wide
// gives 16.5, rounded to 17.
QSize IconSize(const QPixmap& pixmap) {
  const double ratio = UiTheme::getInstance().getDevicePixelRatio();
  return QSize(static_cast<int>(std::lround(pixmap.width() / ratio)),
               static_cast<int>(std::lround(pixmap.height() / ratio)));
}

const char kLineEditStyle[] =
    "QLineEdit { border: 1px solid #C8D2DC; font-size: 12px; color: #505A64; background: white; }\n"
    "QLineEdit:hover { border: 1px solid #B4BEC8; }\n"
    "QLineEdit:focus { border: 1px solid #0086E6; }\n"
    "QLineEdit:disabled { color: #96A0AA; background: #F6F8FA; }\n";

const char kTableStyle[] =
    "QTableWidget { background-color: white; color: #505A64; padding: 0px; margin: 0px; "
    "border: 1px solid #D7E1EB; }\n"
    "QTableWidget::item { border-bottom: 1px solid #EBF0F5; }\n"
    "QTableWidget::item:selected { color: #505A64; background-color: #E6F5FF; }\n";

// An optional "*", one or more characters Windows allows in a name other than "*", an
// optional "*".
const char kPatternRule[] = "[\\*]?[^\\*:\\?\\\"<>\\|\\\\/]+[\\*]?";

}  // namespace

// The wrapper fills the table cell and keeps the button at its right end. It passes the click on
// as its own signal, because the mapper knows the wrapper, not the button inside, as the sender.
BlackNameDelBtn::BlackNameDelBtn() : button_(new KvelButton(QString(), KvelButton::Plain)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  const UiTheme& theme = UiTheme::getInstance();
  QIcon icon;
  const QPixmap normal = theme.getPixmap(21);
  icon.addPixmap(normal, QIcon::Normal);
  icon.addPixmap(theme.getPixmap(22), QIcon::Disabled);
  button_->setIcon(icon);
  if (!normal.isNull()) button_->setIconSize(IconSize(normal));
  button_->setFixedSize(Scaled(30), Scaled(22));
  layout->addWidget(button_, 0, Qt::AlignRight);
  connect(button_, &QPushButton::clicked, this, &BlackNameDelBtn::clickedRemove);
}

// The dialog is kept as a plain pointer and is not the parent given here. It must not be null and
// must outlive the panel's use, since every edit calls into it.
FileBasedPanel::FileBasedPanel(SelectiveSyncDialog* dialog) : dialog_(dialog) {
  const UiTheme& theme = UiTheme::getInstance();
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(Scaled(10));
  layout->setContentsMargins(Scaled(10), Scaled(15), Scaled(10), Scaled(10));

  auto* description = new QLabel(uiString(238));
  description->setWordWrap(true);
  layout->addWidget(description);

  auto* size_row = new QHBoxLayout;
  size_row->addWidget(new QLabel(uiString(314)));
  size_edit_ = new QLineEdit;
  // The validator still lets unfinished text stand, such as an empty field or "0"; getMaxSize
  // gives both a meaning.
  size_edit_->setValidator(new QIntValidator(1, 10240, size_edit_));
  size_edit_->setToolTip(uiString(345));
  size_edit_->setFixedHeight(Scaled(28));
  size_edit_->setStyleSheet(theme.scaleStyleSheet(kLineEditStyle));
  size_row->addWidget(size_edit_);
  layout->addLayout(size_row);

  auto* box = new QVBoxLayout;
  box->setSpacing(Scaled(6));
  box->setContentsMargins(0, 0, 0, 0);
  auto* list_label = new QLabel(uiString(119));
  list_label->setWordWrap(true);
  box->addWidget(list_label);

  table_ = new QTableWidget(0, 1);
  table_->setHorizontalHeaderLabels(QStringList() << uiString(3));
  QHeaderView* header = table_->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::Stretch);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setHighlightSections(false);
  header->setFixedHeight(Scaled(28));
  header->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(18)));
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(Scaled(28));
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Rows must not be edited in place: delFilter finds the pattern to erase by the row's text, so
  // the text has to match the entry in patterns_.
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setShowGrid(false);
  table_->setFocusPolicy(Qt::NoFocus);
  table_->setStyleSheet(theme.scaleStyleSheet(kTableStyle));
  box->addWidget(table_);

  auto* add_row = new QHBoxLayout;
  pattern_edit_ = new QLineEdit;
  pattern_edit_->setPlaceholderText(uiString(237));
  pattern_edit_->setMaxLength(255);
  pattern_edit_->setValidator(
      new QRegExpValidator(QRegExp(QString::fromLatin1(kPatternRule), Qt::CaseSensitive), pattern_edit_));
  pattern_edit_->setFixedHeight(Scaled(28));
  pattern_edit_->setStyleSheet(theme.scaleStyleSheet(kLineEditStyle));
  add_row->addWidget(pattern_edit_);
  add_row->addSpacing(Scaled(10));
  add_button_ = new KvelButton(QString(), KvelButton::Plain);
  const QPixmap add_icon = theme.getPixmap(29);
  add_button_->setIcon(QIcon(add_icon));
  if (!add_icon.isNull()) add_button_->setIconSize(IconSize(add_icon));
  add_button_->setFixedSize(Scaled(36), Scaled(28));
  add_row->addWidget(add_button_);
  box->addLayout(add_row);
  layout->addLayout(box);

  setStyleSheet(theme.scaleStyleSheet("QDialog { background-color: White; }"));

  mapper_ = new QSignalMapper(this);
  // textEdited is sent for typing only, not for setText, so filling the field in loadFromDialog
  // does not count as a change of the rules.
  connect(size_edit_, &QLineEdit::textEdited, this, &FileBasedPanel::handleFilterChanged);
  connect(add_button_, &QPushButton::clicked, this, &FileBasedPanel::addNewFilter);
  connect(mapper_, &QSignalMapper::mappedInt, this, &FileBasedPanel::delFilter);
}

void FileBasedPanel::loadFromDialog() {
  const quint64 size = dialog_->maxFileSize();
  size_edit_->setText(QString::number(size == 0 ? kNoSizeLimitMb : size));
  patterns_ = dialog_->nameFilters();
  rebuildTable();
}

// A session without a limit reads back as 10240, not as 0: loadFromDialog has put that number into
// the field.
quint64 FileBasedPanel::getMaxSize() const {
  const QString text = size_edit_->text();
  if (text.isEmpty() || text == QLatin1String("0")) return kNoSizeLimitMb;
  bool ok = false;
  const quint64 size = text.toULongLong(&ok, 10);
  return ok ? size : 0;
}

void FileBasedPanel::handleFilterChanged() { dialog_->handleRulesChanged(); }

void FileBasedPanel::addNewFilter() {
  const QString pattern = pattern_edit_->text();
  // A duplicate leaves the typed text standing and reports no change. The comparison is
  // case-sensitive, so "*.tmp" and "*.TMP" are two patterns.
  if (pattern.isEmpty() || patterns_.count(pattern)) return;
  // kPatternRule accepts "*." (a star, then a dot as the name part), so it has to be dropped here.
  if (pattern == QLatin1String("*.")) {
    pattern_edit_->clear();
    return;
  }
  patterns_.insert(pattern);
  rebuildTable();
  pattern_edit_->clear();
  dialog_->handleRulesChanged();
}

void FileBasedPanel::delFilter(int index) {
  QTableWidgetItem* item = table_->item(index, 0);
  if (!item) return;
  // The text is used before the rebuild, which deletes the item.
  patterns_.erase(item->text());
  rebuildTable();
  dialog_->handleRulesChanged();
}

void FileBasedPanel::rebuildTable() {
  for (int row = table_->rowCount() - 1; row >= 0; --row) {
    // The view deletes the row's button later: it may be the sender of the click handled now.
    table_->removeCellWidget(row, 0);
    // takeItem hands the item over to the caller, so it must be deleted here.
    delete table_->takeItem(row, 0);
  }
  table_->setRowCount(0);
  int row = 0;
  for (const QString& pattern : patterns_) {
    table_->insertRow(row);
    auto* item = new QTableWidgetItem(pattern);
    item->setToolTip(pattern);
    table_->setItem(row, 0, item);
    auto* remove = new BlackNameDelBtn;
    table_->setCellWidget(row, 0, remove);
    // The number is the row in the set's order. With "*.bak", "*.tmp" and "a", deleting row 1
    // moves "a" from row 2 to row 1, and its new button is mapped to 1.
    mapper_->setMapping(remove, row);
    connect(remove, &BlackNameDelBtn::clickedRemove, mapper_, QOverload<>::of(&QSignalMapper::map));
    ++row;
  }
}
