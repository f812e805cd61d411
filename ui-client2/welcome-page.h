// The first run's opening page (page id 0): a greeting over the theme's background with one
// Start Now button in place of the wizard's own buttons.
#pragma once
#include <QLabel>
#include <QPushButton>
#include <QWizardPage>

class WelcomePage : public QWizardPage {
  Q_OBJECT

 public:
  WelcomePage();

  void initializePage() override;
  bool validatePage() override;

  QPushButton* startButton() const { return m_start; }

 public slots:
  void hideButton();
  void changeButton();

 private:
  QLabel* m_title;
  QLabel* m_subtitle;
  QLabel* m_logo;
  QPushButton* m_start;
};
