// The push button of every window, its look chosen by a type:
//   0 primary (style 6), 1 secondary (style 7), 2 text shown as a link (style 5),
//   3 plain push button (style 9); any other type keeps Qt's own look.
// Flat, never takes keyboard focus, and keeps its size hint (fixed size policy).
#pragma once
#include <QPushButton>
#include <QString>

class KvelButton : public QPushButton {
  Q_OBJECT
 public:
  enum Type { Primary = 0, Secondary = 1, Link = 2, Plain = 3 };

  // Without parent: the caller's layout adopts it.
  KvelButton(const QString& text, int type);
  ~KvelButton() override;
};
