// A row of tabs above a stack of pages: TabWidget is one tab, KvelTabPanel a ready-made panel
// of 600 x 400 logical pixels (tab row 40 high, pages below).
#pragma once
#include <QString>
#include <QWidget>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QShowEvent;
class QStackedWidget;
class QVBoxLayout;

// One tab: a title of fixed size with a band below it. The first tab of a row keeps its left
// border, the others have none, so that neighbours share one separator line. A new tab has the
// unselected colour and the default font until setActive or setInactive.
class TabWidget : public QWidget {
  Q_OBJECT
 public:
  TabWidget(const QString& title, QWidget* parent, bool first);
  ~TabWidget() override;

  // Selected look: bold, #0086E5.
  void setActive();
  // Unselected look: normal weight, #505A64.
  void setInactive();
  // The title's style sheet with `colour` as its text colour.
  void setTextColor(const QString& colour);

  QLabel* titleLabel() const { return title_label_; }

 private:
  bool first_;
  QLabel* title_label_ = nullptr;
  QLabel* under_label_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
};

// Tabs over pages; choosing a tab shows its page, and every show brings back the first tab.
// Built as an application-modal top-level window; a window that puts it into its own layout
// makes it an ordinary child. Add all tabs before the panel is shown; tabs are never removed.
class KvelTabPanel : public QWidget {
  Q_OBJECT
 public:
  KvelTabPanel();
  ~KvelTabPanel() override;

  // Appends a tab titled `title` and its page (the panel takes the page).
  void addTab(const QString& title, QWidget* page);

  QListWidget* tabList() const { return tab_list_; }
  QStackedWidget* pages() const { return pages_; }
  // The tab of row `row`, or null.
  TabWidget* tab(int row) const;

 public slots:
  void slotChangePage(QListWidgetItem* current, QListWidgetItem* previous);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TabWidget* tabOf(QListWidgetItem* item) const;

  QListWidget* tab_list_ = nullptr;
  QStackedWidget* pages_ = nullptr;
};
