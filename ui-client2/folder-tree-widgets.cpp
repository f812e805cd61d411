/*
 * Paints the selection of a folder tree by hand, limits what can be typed as a folder name, and
 * wraps a tree handed in from outside in a framed block with an optional header. The block is
 * filled in by its setters first; buildUi then reads those values once, creates the widgets and
 * takes the tree in. From then on each show fits the title to the header's width. Key presses
 * leave the tree and the name editor as signals, sent before Qt's own handling runs.
 */
#include "folder-tree-widgets.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegExp>
#include <QRegExpValidator>
#include <QShowEvent>
#include <QVBoxLayout>

#include <cmath>

#include "ui-theme.h"

namespace {

double Scale() { return UiTheme::getInstance().getScale(); }

}  // namespace

// --- KvelTreeWidget ------------------------------------------------------------------------------

KvelTreeWidget::KvelTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

// Listeners connected directly see the key before the tree acts on it. The event belongs to Qt and
// lives only for this call, so a slot must not keep the pointer.
void KvelTreeWidget::keyPressEvent(QKeyEvent* event) {
  emit sigKeyPressEvent(event);
  QTreeView::keyPressEvent(event);
}

// The highlight goes down first and the base class then draws the row's content over it. A
// selected row whose item is `synced` gets no highlight from here.
void KvelTreeWidget::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QItemSelectionModel* selection = selectionModel();
  if (selection && selection->isRowSelected(index.row(), index.parent())) {
    // The cast gives null for an item of another class; such a row is highlighted like an unsynced
    // one.
    auto* item = dynamic_cast<FileSystemTreeWidgetItem*>(itemFromIndex(index));
    if (!item || !item->synced) {
      const double scale = Scale();
      // Without the save and restore, this brush and pen would leak into the base class's drawing
      // of the row.
      painter->save();
      painter->setBrush(QBrush(QColor(0, 134, 229, 255)));
      painter->setPen(QColor(255, 255, 255, 255));
      // Leaves 3 scaled pixels free on both sides. At scale 1 a row from 0 to 199 gives left 3 and
      // width 199 - 3 + 1 - 3 = 194, so the bar covers 3 to 196. The + 1 is there because
      // QRect::right() is the last pixel inside.
      const int left = int(option.rect.left() + 3 * scale);
      const int width = int(option.rect.right() - left + 1 - 3 * scale);
      painter->drawRoundedRect(QRect(left, option.rect.top(), width, option.rect.height()), 0, 0,
                               Qt::AbsoluteSize);
      painter->restore();
    }
  }
  QTreeView::drawRow(painter, option, index);
}

// --- ItemDelegate --------------------------------------------------------------------------------

ItemDelegate::ItemDelegate() : QItemDelegate(nullptr) {}

// The view installs its delegate as event filter on the open editor. Escape is reported before the
// base class closes the editor and drops the typed text; other keys pass without a signal.
bool ItemDelegate::eventFilter(QObject* object, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) emit sigKeyPressed(key);
  }
  return QItemDelegate::eventFilter(object, event);
}

// Only the height is fixed, for example 42 pixels at scale 1.5. The width stays the content's own,
// which lets long names bring up the horizontal scroll bar.
QSize ItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize size = QItemDelegate::sizeHint(option, index);
  size.setHeight(int(28 * Scale()));
  return size;
}

void ItemDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  // The pattern must match the whole text: "a.b" passes, while ".a" and "a/b" are refused. The
  // validator is a child of the editor and goes with it.
  if (auto* line = qobject_cast<QLineEdit*>(editor)) {
    // No leading dot and no separator anywhere; other names Windows refuses fail at the create.
    line->setValidator(new QRegExpValidator(QRegExp(QStringLiteral(R"(^[^\.\\\/][^\\\/]*)"), Qt::CaseSensitive,
                                                    QRegExp::RegExp),
                                            line));
    line->setStyleSheet(QStringLiteral("QLineEdit { border: none; }"));
    line->selectAll();
    QItemDelegate::setEditorData(editor, index);
    // Setting the text drops the selection; the user types over the proposed name.
    line->selectAll();
    return;
  }
  QItemDelegate::setEditorData(editor, index);
}

// --- KvelFolderChooser ---------------------------------------------------------------------------

KvelFolderChooser::KvelFolderChooser(KvelTreeWidget* tree) : QWidget(nullptr), tree_(tree) {}

// Nothing is deleted by hand. Once buildUi has run, the tree is a descendant of this widget and Qt
// deletes it along; before that, the chooser merely holds a pointer to it.
KvelFolderChooser::~KvelFolderChooser() = default;

// Call it once, after the setters: a widget can hold only one top-level layout.
void KvelFolderChooser::buildUi() {
  UiTheme& theme = UiTheme::getInstance();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* block = new QWidget(this);
  block->setObjectName(QStringLiteral("WIZARDTREEBLOCK"));
  // Selecting by object name keeps the border on this widget alone; a plain border rule would be
  // inherited by the header and the tree too.
  block->setStyleSheet(theme.scaleStyleSheet(QStringLiteral("QObject#WIZARDTREEBLOCK { border: 1px solid #D7E1EB; \n }")));
  outer->addWidget(block);

  auto* column = new QVBoxLayout(block);
  column->setSpacing(0);
  column->setAlignment(Qt::AlignTop);
  // The margin keeps the children off the frame's border line.
  column->setContentsMargins(1, 1, 1, 1);

  // Without a title there is no header at all, so the label and the action button both stay null,
  // even if a button was asked for.
  if (show_title_) {
    const double scale = theme.getScale();
    auto* header = new QWidget(block);
    header->setFixedHeight(int(30 * scale));
    header->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(17)));
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->setContentsMargins(0, 0, 0, 0);
    row->addSpacing(int(18 * scale));
    auto* icon = new QLabel(header);
    icon->setPixmap(icon_);
    row->addWidget(icon);
    row->addSpacing(int(8 * scale));
    title_label_ = new QLabel(title_, header);
    title_label_->setStyleSheet(theme.scaleStyleSheet(QStringLiteral("QLabel { color: #505A64; }")));
    // The label takes the header's free width, so the title is elided to what the block has
    // room for at each show, also after the block grew; its text stays on the left.
    title_label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A label normally refuses to be narrower than its text. This lets a long title shrink, which
    // the eliding in showEvent depends on.
    title_label_->setMinimumWidth(1);
    title_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(title_label_);
    header_layout->addLayout(row);
    if (has_action_button_) {
      action_button_ = new QPushButton(header);
      // The pixmap is measured in device pixels, the button in logical ones: an icon 32 wide at
      // ratio 2 gives a button 16 wide. A ratio of zero or less counts as 1, which avoids dividing
      // by zero.
      const double ratio = theme.getDevicePixelRatio() > 0 ? theme.getDevicePixelRatio() : 1.0;
      const QSize size(int(std::lround(action_icon_.width() / ratio)), int(std::lround(action_icon_.height() / ratio)));
      action_button_->setIcon(QIcon(action_icon_));
      action_button_->setIconSize(size);
      action_button_->setFixedSize(size);
      action_button_->setStyleSheet(theme.scaleStyleSheet(
          theme.getStyleSheet(17) + QStringLiteral("QPushButton { \n\tborder: none; \n} \nQPushButton::hover {} \n")));
      // A click leaves the keyboard focus where it was, for instance in the tree.
      action_button_->setFocusPolicy(Qt::NoFocus);
      connect(action_button_, &QPushButton::clicked, this, &KvelFolderChooser::sigActionBtnClicked);
      header_layout->addWidget(action_button_);
    }
    column->addWidget(header);
  }

  // The view no longer scrolls to an item just because it became current; code that needs a row in
  // sight has to scroll to it.
  tree_->setAutoScroll(false);
  tree_->header()->hide();
  tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  tree_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  tree_->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(16) + theme.getStyleSheet(21)));
  delegate_ = new ItemDelegate();
  // Owned by the block and freed after the tree, whose container was made first.
  delegate_->setParent(this);
  // The view does not take ownership of a delegate, hence the parent set above.
  tree_->setItemDelegate(delegate_);
  column->addWidget(tree_);
}

// Elides from the stored full title, not from the label's text, so a title cut at one show can
// come back whole at a wider one.
void KvelFolderChooser::showEvent(QShowEvent* event) {
  if (title_label_)
    title_label_->setText(QFontMetrics(title_label_->font()).elidedText(title_, Qt::ElideRight, title_label_->width()));
  QWidget::showEvent(event);
}
