// The wizard's connection page (page id 1): address, account, computer name and SSL choice.
// For now an empty page with the signal the wizard connects.
#pragma once
#include <QWizardPage>

class ConnectionSettingPage : public QWizardPage {
  Q_OBJECT

 public:
  explicit ConnectionSettingPage(QWidget* parent = nullptr);

 signals:
  void sigShowGeneralPreference(bool from_wizard);
};
