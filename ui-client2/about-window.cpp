/*
 * Fills a message box once, in its constructor, from the shared theme and the string table; what
 * happens after that is plain QMessageBox behaviour.
 */
#include "about-window.h"

#include <QFont>
#include <QIcon>
#include <QPushButton>

#include "ui-string-table.h"
#include "ui-theme.h"

namespace {

constexpr int kAboutText = 86;
constexpr int kVersionText = 320;
constexpr int kNoticeText = 290;
constexpr int kProductIcon = 56;
constexpr int kPrimaryButtonStyle = 6;

}  // namespace

AboutWindow::AboutWindow() : QMessageBox(nullptr) {
  UiTheme& theme = UiTheme::getInstance();
  QFont font(QStringLiteral("Arial"));
  // Each arg() call replaces the lowest-numbered marker left, so the order of the calls matters:
  // the string-table text goes to %1, then major, minor and build form the "%2.%3-%4" part.
  const QString text = QStringLiteral("<font size = 4 ><b>Kestrova Tessary %1 %2.%3-%4 </b></font>")
                           .arg(uiString(kVersionText))
                           .arg(kMajor)
                           .arg(kMinor)
                           .arg(kBuild);
  const QPixmap icon = theme.getPixmap(kProductIcon);
  setWindowIcon(QIcon(icon));
  setIconPixmap(icon);
  setWindowModality(Qt::ApplicationModal);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setWindowTitle(uiString(kAboutText) + " Kestrova Tessary");
  setFont(font);
  setText(text);
  setInformativeText("<font size = 3 >" + uiString(kNoticeText) + "</font>");
  setStyleSheet(theme.scaleStyleSheet(QStringLiteral(" background-color: white; ")));
  setStandardButtons(QMessageBox::Ok);
  // button() returns null for a button the box does not have, so this has to come after
  // setStandardButtons has created OK.
  if (QAbstractButton* ok = button(QMessageBox::Ok)) {
    ok->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(kPrimaryButtonStyle, 0)));
    ok->setFocusPolicy(Qt::NoFocus);
  }
}

AboutWindow::~AboutWindow() = default;
