/*
 * Pairs each row of a list widget with the page of the same index in a stacked widget. addTab puts
 * a TabWidget into the list as the item's widget; a change of the current row arrives in
 * slotChangePage, which restyles the two tabs involved and switches the page. Sizes go through the
 * theme's scale when the widgets are built.
 */
#include "tab-widget.h"

#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui-string-table.h"
#include "ui-theme.h"

namespace {

// Cuts the fraction off: 28 at a scale of 1.3 is 36.4 and becomes 36.
int Scaled(int n) { return static_cast<int>(n * UiTheme::getInstance().getScale()); }

}  // namespace

TabWidget::TabWidget(const QString& title, QWidget* parent, bool first) : QWidget(parent), first_(first) {
  title_label_ = new QLabel(title, this);
  title_label_->setFixedHeight(Scaled(28));
  title_label_->setMinimumWidth(Scaled(76));
  title_label_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  title_label_->adjustSize();
  // adjustSize has just fitted the label to its text, but not below the minimum width, so the
  // width can be read here. At scale 1 a short title gives 76 + 24 = 100, the minimum width of the
  // band below it.
  title_label_->setFixedWidth(title_label_->width() + 24);
  setTextColor(QStringLiteral("#505A64"));

  under_label_ = new QLabel(this);
  under_label_->setMinimumWidth(Scaled(100));
  under_label_->setFixedHeight(Scaled(12));

  layout_ = new QVBoxLayout(this);
  layout_->setSpacing(0);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->addWidget(title_label_);
  layout_->addWidget(under_label_);
  setFixedHeight(Scaled(40));
  adjustSize();
}

TabWidget::~TabWidget() {
  delete title_label_;
  delete under_label_;
  delete layout_;
}

void TabWidget::setActive() {
  QFont font = title_label_->font();
  // The style sheet sets neither family nor weight, so both have to come from the font.
  font.setFamily(QStringLiteral("verdana"));
  font.setWeight(QFont::Bold);
  title_label_->setFont(font);
  setTextColor(QStringLiteral("#0086E5"));
}

void TabWidget::setInactive() {
  QFont font = title_label_->font();
  font.setFamily(QStringLiteral("verdana"));
  font.setWeight(QFont::Normal);
  title_label_->setFont(font);
  setTextColor(QStringLiteral("#505A64"));
}

void TabWidget::setTextColor(const QString& colour) {
  QString sheet = QStringLiteral("QLabel { border: 1px solid #D7E1EB; color: %1; border-top: none; border-bottom: none; ")
                      .arg(colour);
  // Has to stand between the two literals: the first opens the rule's brace and the next closes
  // it. It must also follow the "border" shorthand, since the later declaration wins.
  if (!first_) sheet += QLatin1String("border-left: none; ");
  sheet += QLatin1String("font-size: 12px; }\nQLabel:hover { color: #78828C; }\n");
  title_label_->setStyleSheet(UiTheme::getInstance().scaleStyleSheet(sheet));
}

KvelTabPanel::KvelTabPanel() : QWidget(nullptr) {
  const UiTheme& theme = UiTheme::getInstance();
  QPalette palette = this->palette();
  palette.setBrush(QPalette::All, backgroundRole(), Qt::white);
  setPalette(palette);

  tab_list_ = new QListWidget(this);
  tab_list_->setViewMode(QListView::IconMode);
  // Icon mode would let the user drag tabs about the row (free movement); tabs stay put.
  tab_list_->setMovement(QListView::Static);
  tab_list_->setSpacing(0);
  tab_list_->setFocusPolicy(Qt::NoFocus);
  tab_list_->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(3, 0)));
  tab_list_->move(0, 0);
  tab_list_->setFixedSize(Scaled(600), Scaled(40));

  pages_ = new QStackedWidget(this);
  pages_->move(0, Scaled(40));
  pages_->setFixedSize(Scaled(600), Scaled(360));

  setWindowTitle(uiString(13));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setWindowModality(Qt::ApplicationModal);

  connect(tab_list_, &QListWidget::currentItemChanged, this, &KvelTabPanel::slotChangePage);
}

KvelTabPanel::~KvelTabPanel() {
  // The tabs' looks do not matter any more while the items go.
  tab_list_->blockSignals(true);
  tab_list_->clear();
}

void KvelTabPanel::addTab(const QString& title, QWidget* page) {
  // Taken before the insertion, so the item and its page get the same index, on which
  // slotChangePage relies.
  const int n = tab_list_->count();
  TabWidget* tab = new TabWidget(title, this, n == 0);
  QListWidgetItem* item = new QListWidgetItem();
  item->setTextAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  // The list does not size an item by its widget, so the tab's size is handed over here.
  item->setSizeHint(tab->size());
  tab_list_->insertItem(n, item);
  // Works only after insertItem, as the item needs a place in the list before it can carry a
  // widget.
  tab_list_->setItemWidget(item, tab);
  pages_->insertWidget(n, page);
}

TabWidget* KvelTabPanel::tab(int row) const { return tabOf(tab_list_->item(row)); }

TabWidget* KvelTabPanel::tabOf(QListWidgetItem* item) const {
  return item ? qobject_cast<TabWidget*>(tab_list_->itemWidget(item)) : nullptr;
}

// Either item may be null: `previous` at the first selection, `current` when the list loses its
// current row. In the second case the previous tab is kept as the chosen one, which is why it is
// made inactive first and active again afterwards.
void KvelTabPanel::slotChangePage(QListWidgetItem* current, QListWidgetItem* previous) {
  if (TabWidget* before = tabOf(previous)) before->setInactive();
  QListWidgetItem* chosen = current ? current : previous;
  if (TabWidget* now = tabOf(chosen)) now->setActive();
  if (chosen) pages_->setCurrentIndex(tab_list_->row(chosen));
}

void KvelTabPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // On the first show this selects the first tab and so gives it the active look. If row 0 is
  // already current, no signal comes and nothing changes.
  tab_list_->setCurrentRow(0);
}
