/*
 * Builds modal message boxes with the theme's scaled look. The two classes share their set-up
 * through BuildConfirm and BuildProcessing, called from each of their constructors, and both hold
 * their width by calling PinWidth on each resize. The one-call functions go through RunOneCallBox,
 * which runs a box on the stack and does not pin the width.
 */
#include "kvel-msgbox.h"

#include <QAbstractButton>
#include <QIcon>
#include <QPixmap>
#include <QResizeEvent>

#include "ui-string-table.h"
#include "ui-theme.h"

namespace {

constexpr int kBoxWidth = 400;
const char kWhiteBox[] = "QMessageBox { background-color: white; }";

// Replaces Qt's own caption and look on a standard button, while its role and its exec() result
// stay those of the standard button. A null button is skipped.
void StyleButton(QAbstractButton* button, int text_id, int style, double margin_right) {
  if (!button) return;
  const UiTheme& theme = UiTheme::getInstance();
  button->setText(uiString(text_id));
  button->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(style, margin_right)));
  button->setFocusPolicy(Qt::NoFocus);
}

// The cast drops the fraction: a scale of 1.25 gives 500 pixels.
void PinWidth(QMessageBox* box) {
  box->setFixedWidth(static_cast<int>(kBoxWidth * UiTheme::getInstance().getScale()));
}

void BuildConfirm(QMessageBox* box) {
  box->setIcon(QMessageBox::Question);
  box->setWindowTitle(uiString(13));
  box->setStandardButtons(QMessageBox::Ok | QMessageBox::Discard);
  box->setStyleSheet(UiTheme::getInstance().scaleStyleSheet(QLatin1String(kWhiteBox)));
  // button() finds only buttons that setStandardButtons has already created, so the styling has to
  // follow it.
  StyleButton(box->button(QMessageBox::Ok), 118, 6, 4);
  StyleButton(box->button(QMessageBox::Discard), 76, 7, 4);
}

void BuildProcessing(QMessageBox* box) {
  const UiTheme& theme = UiTheme::getInstance();
  box->setWindowTitle(uiString(13));
  const QPixmap icon = theme.getPixmap(56);
  box->setWindowIcon(QIcon(icon));
  box->setIconPixmap(icon);
  box->setModal(true);
  // Given no buttons at all, QMessageBox adds an OK button of its own when shown.
  box->setStandardButtons(QMessageBox::NoButton);
  box->setStyleSheet(theme.scaleStyleSheet(
      QStringLiteral(" QMessageBox { background-color: White; \n  vertical-align: middle; } ")));
}

void RunOneCallBox(QMessageBox::Icon icon, const QString& title, const QString& text, QWidget* parent) {
  QMessageBox box(parent);
  box.setIcon(icon);
  box.setWindowTitle(title);
  box.setText(text);
  box.setStandardButtons(QMessageBox::Ok);
  box.setStyleSheet(UiTheme::getInstance().scaleStyleSheet(QLatin1String(kWhiteBox)));
  StyleButton(box.button(QMessageBox::Ok), 118, 6, 0);
  box.exec();
}

}  // namespace

KvelConfirmMsgBox::KvelConfirmMsgBox(QWidget* parent) : QMessageBox(parent) { BuildConfirm(this); }

KvelConfirmMsgBox::KvelConfirmMsgBox(const QString& text, QWidget* parent) : QMessageBox(parent) {
  BuildConfirm(this);
  // This is the class's own setText, so the line feed is added here too.
  setText(text);
}

KvelConfirmMsgBox::~KvelConfirmMsgBox() = default;

void KvelConfirmMsgBox::setText(const QString& text) { QMessageBox::setText(text + QLatin1Char('\n')); }

void KvelConfirmMsgBox::resizeEvent(QResizeEvent* event) {
  QMessageBox::resizeEvent(event);
  // Runs after the base class because QMessageBox computes a size from its text. The resize this
  // causes comes back here with the same width and so ends there.
  PinWidth(this);
}

KvelProcessingMsgBox::KvelProcessingMsgBox(QWidget* parent) : QMessageBox(parent) { BuildProcessing(this); }

KvelProcessingMsgBox::KvelProcessingMsgBox(const QString& text, QWidget* parent) : QMessageBox(parent) {
  BuildProcessing(this);
  QMessageBox::setText(text);
}

KvelProcessingMsgBox::~KvelProcessingMsgBox() = default;

void KvelProcessingMsgBox::resizeEvent(QResizeEvent* event) {
  QMessageBox::resizeEvent(event);
  PinWidth(this);
}

void showInformationMsgBox(const QString& title, const QString& text) {
  RunOneCallBox(QMessageBox::Information, title, text, nullptr);
}

void showWarningMsgBox(const QString& title, const QString& text, QWidget* parent) {
  RunOneCallBox(QMessageBox::Warning, title, text, parent);
}
