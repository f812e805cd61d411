// The folder trees of the sync folder pair widget: the item, the tree that paints its own
// selection and reports key presses, the delegate with the folder-name editor, and the
// framed block with its header (icon, title, optional action button).
#pragma once
#include <QItemDelegate>
#include <QPixmap>
#include <QString>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QWidget>

class QKeyEvent;
class QLabel;
class QPushButton;
class QShowEvent;

// A tree row with the state of its folder. KvelTreeWidget::drawRow recognises this class by a
// dynamic cast.
class FileSystemTreeWidgetItem : public QTreeWidgetItem {
 public:
  FileSystemTreeWidgetItem() = default;
  ~FileSystemTreeWidgetItem() override = default;

  QString path;
  bool read_only = false;
  // When set, the tree leaves out its own highlight even while the row is selected.
  bool synced = false;
  bool placeholder = false;
  bool blocked = false;
};

class KvelTreeWidget : public QTreeWidget {
  Q_OBJECT

 public:
  explicit KvelTreeWidget(QWidget* parent);

 signals:
  // Sent before the tree handles the key; the event is valid only during the emit, so connect
  // directly.
  void sigKeyPressEvent(QKeyEvent* event);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ItemDelegate : public QItemDelegate {
  Q_OBJECT

 public:
  ItemDelegate();

 signals:
  // Sent for Escape only, while the editor is still open.
  void sigKeyPressed(QKeyEvent* event);

 protected:
  bool eventFilter(QObject* object, QEvent* event) override;

 public:
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
};

// Call order: construct with a tree that is not null, use the setters, call buildUi, then show.
class KvelFolderChooser : public QWidget {
  Q_OBJECT

 public:
  explicit KvelFolderChooser(KvelTreeWidget* tree);
  ~KvelFolderChooser() override;

  // Set before buildUi.
  void setIcon(const QPixmap& icon) { icon_ = icon; }
  // After buildUi a new title reaches the label at the next show; a new icon does not reach it.
  void setTitle(const QString& title) { title_ = title; }
  void setActionIcon(const QPixmap& icon) { action_icon_ = icon; }
  void setShowTitle(bool show) { show_title_ = show; }
  // Has an effect only together with setShowTitle(true), as the button sits in the header.
  void setHasActionButton(bool has) { has_action_button_ = has; }

  void buildUi();

  KvelTreeWidget* tree() const { return tree_; }
  // Null before buildUi, and afterwards too if no title is shown.
  QLabel* titleLabel() const { return title_label_; }
  QPushButton* actionButton() const { return action_button_; }
  // Null until buildUi has run.
  ItemDelegate* delegate() const { return delegate_; }
  const QString& title() const { return title_; }

 signals:
  void sigActionBtnClicked();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  KvelTreeWidget* tree_;
  QPixmap icon_;
  // The full title; the label may hold a shortened form.
  QString title_;
  QPixmap action_icon_;
  bool show_title_ = false;
  bool has_action_button_ = false;
  QLabel* title_label_ = nullptr;
  QPushButton* action_button_ = nullptr;
  ItemDelegate* delegate_ = nullptr;
};
