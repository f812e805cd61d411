/*
 * Turns design sizes into pixels for the display scale and builds the button row that settings
 * pages carry at the bottom.
 */
#include "settings-page-kit.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWidget>

#include "kvel-button.h"
#include "ui-string-table.h"
#include "ui-theme.h"

namespace settingspage {

namespace {
constexpr int kTextApply = 212;
constexpr int kTextCancel = 279;
}  // namespace

// The fraction is cut off, not rounded: at scale 1.3, 8 becomes 10.4 and then 10.
int Scaled(double n) { return static_cast<int>(n * UiTheme::getInstance().getScale()); }

QString LabelStyle() { return QStringLiteral(" QLabel { \n\tcolor: #505A64; \n\tfont: 12px; \n }"); }

void AddButtonRow(QWidget* page, bool show_cancel, KvelButton*& apply, KvelButton*& cancel) {
  apply = new KvelButton(uiString(kTextApply), KvelButton::Primary);
  cancel = show_cancel ? new KvelButton(uiString(kTextCancel), KvelButton::Secondary) : nullptr;
  auto* buttons = new QHBoxLayout;
  // The layout installs itself on the page, so the page must not have one yet.
  auto* layout = new QVBoxLayout(page);
  if (cancel) {
    buttons->addWidget(apply, 1, Qt::AlignRight);
    buttons->addWidget(cancel, 0, Qt::AlignRight);
    buttons->setSpacing(Scaled(8));
    layout->setContentsMargins(0, 0, Scaled(12), Scaled(8));
  } else {
    buttons->addWidget(apply, 0, Qt::AlignRight);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  layout->setAlignment(Qt::AlignBottom);
  layout->addLayout(buttons);
}

}  // namespace settingspage
