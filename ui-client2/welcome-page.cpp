/*
 * Puts the page's own button where the wizard's Next would be. Entering the page schedules
 * changeButton, which hides the standard buttons and moves the start button onto the wizard;
 * leaving it schedules hideButton.
 */
#include "welcome-page.h"

#include <QAbstractButton>
#include <QTimer>
#include <QWizard>

#include "ui-string-table.h"
#include "ui-theme.h"
#include "wizard.h"

WelcomePage::WelcomePage() : QWizardPage(nullptr) {
  const UiTheme& theme = UiTheme::getInstance();
  const double scale = theme.getScale();
  m_title = new QLabel(uiString(104), this);
  m_title->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  Wizard::placeWizardWidget(m_title, 8, 18, "QLabel { font-size : 30px;\n color : #FFFFFF }", 580, 32);
  m_subtitle = new QLabel(uiString(98), this);
  m_subtitle->setAlignment(Qt::AlignHCenter);
  m_subtitle->setWordWrap(true);
  // Unscaled y from the title's height: 32 + 26 = 58, so the title must be placed first.
  Wizard::placeWizardWidget(m_subtitle, 8, static_cast<int>(m_title->height() / scale + 26),
                            "QLabel { font-size : 15px;\n color : #FFFFFF }", 580, 20);
  m_logo = new QLabel(this);
  m_logo->setPixmap(theme.getPixmap(32));
  Wizard::placeWizardWidget(m_logo, 8,
                            static_cast<int>(m_title->height() / scale + 26 + m_subtitle->height() / scale),
                            QString(), 580, 280);
  m_start = new QPushButton(this);
}

void WelcomePage::initializePage() {
  Wizard::setWizardBackground(wizard(), 33);
  // Deferred to the event loop because QWizard still updates its own buttons after this call and
  // could show them again.
  QTimer::singleShot(0, this, &WelcomePage::changeButton);
}

void WelcomePage::changeButton() {
  QWizard* w = wizard();
  if (!w) return;
  w->button(QWizard::BackButton)->hide();
  w->button(QWizard::NextButton)->hide();
  const UiTheme& theme = UiTheme::getInstance();
  const double scale = theme.getScale();
  // Reparenting hides a widget, hence the show() at the end.
  m_start->setParent(w);
  m_start->setText(uiString(172));
  m_start->setFocusPolicy(Qt::NoFocus);
  m_start->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(10)));
  m_start->adjustSize();
  m_start->move(static_cast<int>(310 * scale - m_start->width() / 2.0), static_cast<int>(370 * scale));
  // The page can be entered again; a second connection would press Next twice.
  connect(m_start, &QPushButton::clicked, w->button(QWizard::NextButton), &QAbstractButton::clicked,
          Qt::UniqueConnection);
  m_start->show();
}

bool WelcomePage::validatePage() {
  // The button now belongs to the wizard and would stay over the next page.
  QTimer::singleShot(0, this, &WelcomePage::hideButton);
  return true;
}

void WelcomePage::hideButton() { m_start->hide(); }
