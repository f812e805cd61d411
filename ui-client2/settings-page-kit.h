// What the two pages of the general settings share: sizes times the display scale, the label
// look, and the row of Apply and Cancel at the bottom of a page.
#pragma once
#include <QString>

class KvelButton;
class QWidget;

namespace settingspage {

// int(n * display scale).
int Scaled(double n);

// Labels of both pages: #505A64, 12px (not yet scaled).
QString LabelStyle();

// Makes Apply (and Cancel, with `show_cancel`; else `cancel` is null) at the bottom right of
// `page`: with Cancel, Apply takes the row's stretch, 8 apart, margins right 12 and bottom 8;
// alone, Apply with no margins.
void AddButtonRow(QWidget* page, bool show_cancel, KvelButton*& apply, KvelButton*& cancel);

}  // namespace settingspage
