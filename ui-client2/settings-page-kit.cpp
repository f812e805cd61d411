#include "settings-page-kit.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWidget>

#include "kvel-button.h"
#include "ui-theme.h"

namespace settingspage {

int Scaled(double n) { return static_cast<int>(n * UiTheme::getInstance().getScale()); }

QString LabelStyle() { return QStringLiteral(" QLabel { \n\tcolor: #505A64; \n\tfont: 12px; \n }"); }

void AddButtonRow(QWidget* page, KvelButton* apply, KvelButton* cancel) {
  auto* buttons = new QHBoxLayout;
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
