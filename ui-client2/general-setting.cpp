/*
 * Places a strip of two tabs above a stack of two pages and keeps them in step: a tab's row in the
 * list is also its page's index in the stack. The constructor builds and wires everything. Each
 * show then picks the starting tab and hides General while the system is not running. A change of
 * the current tab, by click or by code, ends in slotChangePage, which restyles the tabs and turns
 * the page.
 */
#include "general-setting.h"

#include <QListWidget>
#include <QPalette>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>

#include "option-setting-page.h"
#include "proxy-setting-page.h"
#include "settings-page-kit.h"
#include "tab-widget.h"
#include "ui-string-table.h"
#include "ui-theme.h"

namespace {

using settingspage::Scaled;

constexpr int kTextAppName = 13;
constexpr int kTextGeneral = 156;
constexpr int kTextProxy = 31;

// Unscaled pixels; the constructor passes them through Scaled().
struct Placement {
  int tabs_y, width, pages_y, pages_height;
};
// The strip is 40 high, so pages_y has to be tabs_y + 40: 0 + 40 here, 8 + 40 = 48 when embedded.
constexpr Placement kStandalone{0, 620, 40, 380};
constexpr Placement kEmbedded{8, 648, 48, 454};

// The item copies the tab's present size, so the tab must have its size by now. The list takes
// ownership when the item is inserted.
QListWidgetItem* MakeItem(TabWidget* tab) {
  auto* item = new QListWidgetItem();
  item->setTextAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  item->setSizeHint(tab->size());
  return item;
}

}  // namespace

GeneralSetting::GeneralSetting(bool running_mode, bool standalone)
    : QWidget(nullptr), running_mode(running_mode), m_standalone(standalone) {
  const UiTheme& theme = UiTheme::getInstance();
  QPalette palette = this->palette();
  palette.setBrush(backgroundRole(), QBrush(QColor(QStringLiteral("white"))));
  setPalette(palette);

  tab_list_ = new QListWidget(this);
  tab_list_->setViewMode(QListView::IconMode);
  tab_list_->setFlow(QListView::LeftToRight);
  // Icon mode lets the user drag items about; tabs stay where they are.
  tab_list_->setMovement(QListView::Static);
  tab_list_->setSpacing(0);
  tab_list_->setFocusPolicy(Qt::NoFocus);
  tab_list_->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(3)));

  stack_ = new QStackedWidget(this);
  proxy_page_ = new ProxySettingPage(standalone, this);
  option_page_ = new OptionSettingPage(standalone, this);
  proxy_page_->setAnnounceChanges(running_mode);

  const Placement& at = standalone ? kStandalone : kEmbedded;
  const QSize page_size(Scaled(at.width), Scaled(at.pages_height));
  tab_list_->move(0, Scaled(at.tabs_y));
  tab_list_->setFixedSize(Scaled(at.width), Scaled(40));
  stack_->move(0, Scaled(at.pages_y));
  stack_->setFixedSize(page_size);
  option_page_->setFixedSize(page_size);
  proxy_page_->setFixedSize(page_size);

  option_page_->layoutRows();
  // This order must match the rows of the tabs inserted below, since slotChangePage uses the row
  // as page index.
  stack_->insertWidget(0, option_page_);
  stack_->insertWidget(1, proxy_page_);

  proxy_tab_ = new TabWidget(uiString(kTextProxy), this, false);
  general_tab_ = new TabWidget(uiString(kTextGeneral), this, true);
  proxy_item_ = MakeItem(proxy_tab_);
  general_item_ = MakeItem(general_tab_);
  tab_list_->insertItem(0, general_item_);
  tab_list_->insertItem(1, proxy_item_);
  tab_list_->setItemWidget(general_item_, general_tab_);
  tab_list_->setItemWidget(proxy_item_, proxy_tab_);
  // Connected last, so no change of row during the set-up reaches the slot before the tabs and
  // pages exist.
  connect(tab_list_, &QListWidget::currentItemChanged, this, &GeneralSetting::slotChangePage);

  setWindowTitle(uiString(kTextAppName));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setWindowModality(Qt::ApplicationModal);

  connect(proxy_page_, &ProxySettingPage::sigIssueConnectionSettingChange, this,
          &GeneralSetting::sigIssueConnectionSettingChange);
}

GeneralSetting::~GeneralSetting() {
  // No tab looks to switch while the items go.
  tab_list_->blockSignals(true);
  tab_list_->clear();
}

// Any page number other than 0 and 1 gives false.
bool GeneralSetting::isPageAvailable(int page) const {
  if (page == 0) return running_mode;
  return page == 1;
}

void GeneralSetting::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  const int row = running_mode ? 0 : 1;
  tab_list_->setCurrentRow(row);
  tab_list_->setCurrentRow(row);
  proxy_item_->setHidden(false);
  general_item_->setHidden(!running_mode);
  // The delay lets the list lay out its items before the tab is moved. The timer is tied to this
  // object, so it does not fire once the panel is gone.
  if (!m_standalone) QTimer::singleShot(20, this, &GeneralSetting::slotMoveBackTabs);
}

// Puts the Proxy tab right behind General: with General 90 wide, it starts at x = 90.
void GeneralSetting::slotMoveBackTabs() {
  proxy_tab_->setFixedSize(proxy_tab_->sizeHint());
  proxy_tab_->move(general_tab_->width(), 0);
}

// Null for a null item or one that carries no TabWidget.
TabWidget* GeneralSetting::tabOf(QListWidgetItem* item) const {
  return item ? qobject_cast<TabWidget*>(tab_list_->itemWidget(item)) : nullptr;
}

// If the list loses its current item, `current` is null and the previous tab is switched off and
// straight on again, so one tab stays marked and its page stays up. With both null nothing
// changes.
void GeneralSetting::slotChangePage(QListWidgetItem* current, QListWidgetItem* previous) {
  if (TabWidget* before = tabOf(previous)) before->setInactive();
  QListWidgetItem* chosen = current ? current : previous;
  if (TabWidget* now = tabOf(chosen)) now->setActive();
  if (chosen) stack_->setCurrentIndex(tab_list_->row(chosen));
}
