// The "File filter" tab of the selective-sync dialog: the largest file size in MB and the
// file-name patterns ("name", "*ending", "beginning*"). It edits the values only; the dialog
// turns them into rules when Apply is pressed.
#pragma once
#include <QString>
#include <QWidget>

#include <set>

class KvelButton;
class QLabel;
class QLineEdit;
class QSignalMapper;
class QTableWidget;
class SelectiveSyncDialog;

// The delete button at the right end of a pattern row.
class BlackNameDelBtn : public QWidget {
  Q_OBJECT

 public:
  BlackNameDelBtn();
  KvelButton* button() const { return button_; }

 signals:
  void clickedRemove();

 private:
  KvelButton* button_;
};

class FileBasedPanel : public QWidget {
  Q_OBJECT

 public:
  // The patterns in QString order (UTF-16 units, case-sensitive).
  using Patterns = std::set<QString>;

  explicit FileBasedPanel(SelectiveSyncDialog* dialog);

  // Size and patterns from the dialog (once, after it read the session's rules).
  void loadFromDialog();
  // MB; an empty field or "0" is 10240, text that is no number 0.
  quint64 getMaxSize() const;
  const Patterns& patterns() const { return patterns_; }

  QLineEdit* sizeField() const { return size_edit_; }
  QLineEdit* patternField() const { return pattern_edit_; }
  KvelButton* addButton() const { return add_button_; }
  QTableWidget* table() const { return table_; }

 public slots:
  void addNewFilter();
  void delFilter(int index);
  void handleFilterChanged();

 private:
  void rebuildTable();

  SelectiveSyncDialog* dialog_;
  Patterns patterns_;
  QLineEdit* size_edit_ = nullptr;
  QLineEdit* pattern_edit_ = nullptr;
  KvelButton* add_button_ = nullptr;
  QTableWidget* table_ = nullptr;
  QSignalMapper* mapper_ = nullptr;
};
