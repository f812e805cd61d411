/*
 * Builds a flat, fixed-size button whose scaled style sheet comes from the theme singleton.
 */
#include "kvel-button.h"

#include "ui-theme.h"

KvelButton::KvelButton(const QString& text, int type) : QPushButton(nullptr) {
  setText(text);
  setFlat(true);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  int style = -1;
  switch (type) {
    case Primary: style = 6; break;
    case Secondary: style = 7; break;
    case Link: style = 5; break;
    case Plain: style = 9; break;
    // Leaves before any sheet is set, so getStyleSheet never receives the initial -1.
    default: return;
  }
  const UiTheme& theme = UiTheme::getInstance();
  setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(style, 0)));
}

KvelButton::~KvelButton() = default;
