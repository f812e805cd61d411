/*
 * Lays out the page by fixed positions: title and subtitle on top, below them two captions side by
 * side, each with its picture. Positions are given in unscaled units, so a height read back from a
 * placed label is divided by the scale before it enters the next position.
 */
#include "finish-page.h"

#include <algorithm>

#include "ui-string-table.h"
#include "ui-theme.h"
#include "wizard.h"

namespace {
const char kCaptionStyle[] = "QLabel { font-size : 14px;\n color : #282828 }";
const char kWhite13[] = "QLabel { font-size : 13px;\n color : #FFFFFF }";
}  // namespace

FinishPage::FinishPage(QWidget* parent) : QWizardPage(parent) {
  const UiTheme& theme = UiTheme::getInstance();
  const double scale = theme.getScale();
  m_title = new QLabel(uiString(151), this);
  m_title->setWordWrap(true);
  Wizard::placeWizardWidget(m_title, 8, 18, "QLabel { font-size : 18px;\n color : #FFFFFF;\n font-weight : bold }",
                            580, 32);
  m_subtitle = new QLabel(uiString(308), this);
  m_subtitle->setWordWrap(true);
  Wizard::placeWizardWidget(m_subtitle, 8, static_cast<int>(m_title->height() / scale + 18), kWhite13, 580, 0);
  // Placed below the page's 420 units, where it is never seen.
  m_congratulation = new QLabel(uiString(67), this);
  Wizard::placeWizardWidget(m_congratulation, 8, 580, kWhite13, 0, 0);
  m_folder_caption = new QLabel(uiString(191), this);
  m_folder_caption->setWordWrap(true);
  Wizard::placeWizardWidget(m_folder_caption, 70, 163, kCaptionStyle, 220, 0);
  m_tray_caption = new QLabel(uiString(305), this);
  m_tray_caption->setWordWrap(true);
  Wizard::placeWizardWidget(m_tray_caption, 325, 163, kCaptionStyle, 220, 0);
  // Both pictures start below the taller caption: at scale 1.5, captions 30 and 45 pixels high
  // give 170 + 45 / 1.5 = 200. The captions must be placed before this line, since their heights
  // are read here.
  const int y = static_cast<int>(170 + std::max(m_folder_caption->height(), m_tray_caption->height()) / scale);
  m_folder_picture = new QLabel(this);
  m_folder_picture->setPixmap(theme.getPixmap(34));
  Wizard::placeWizardWidget(m_folder_picture, 70, y, QString(), 0, 0);
  m_tray_picture = new QLabel(this);
  m_tray_picture->setPixmap(theme.getPixmap(35));
  Wizard::placeWizardWidget(m_tray_picture, 325, y, QString(), 0, 0);
}
