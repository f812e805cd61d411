// The wizard's connection page (page id 1, modes 0, 1 and 3): the NAS's address or relay ID,
// the account, the computer name and the SSL choice. Next runs the validation: a route to the
// NAS, its protocol and package versions, the mode's rule, the share listing (with the question
// about an untrusted certificate) and the login; the result goes to the wizard.
#pragma once
#include <QCheckBox>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWizardPage>

#include <functional>

class Wizard;

// The text shown for a negative code of the NAS requests.
QString wizardErrorText(int code);

class ConnectionSettingPage : public QWizardPage {
  Q_OBJECT

 public:
  explicit ConnectionSettingPage(Wizard* wizard);
  ~ConnectionSettingPage() override;

  void initializePage() override;
  void cleanupPage() override;
  bool validatePage() override;

  void showError(const QString& text);
  void updateSettingsButton();

  QLabel* titleLabel() const { return m_title; }
  QLabel* errorLabel() const { return m_error; }
  QLineEdit* computerNameEdit() const { return m_computer; }
  QLineEdit* addressEdit() const { return m_address; }
  QLineEdit* userEdit() const { return m_user; }
  QLineEdit* passwordEdit() const { return m_password; }
  QPushButton* settingsButton() const { return m_settings; }
  QCheckBox* sslCheckBox() const { return m_ssl; }

 signals:
  void sigShowGeneralPreference(bool from_wizard);

 public slots:
  void hideButton();
  void showPreference();
  void adjustFocusPolicy();
  void hideBackButton();

 private:
  // Runs `job` on the global thread pool behind a busy box over the page; its result.
  int runBehindBusyBox(const std::function<int()>& job);
  bool fail(const QString& text);

  QLabel* m_title;
  QLabel* m_description;
  QLabel* m_error;
  QLineEdit* m_computer;
  QLineEdit* m_address;
  QLineEdit* m_user;
  QLineEdit* m_password;
  QPushButton* m_settings;
  QFutureWatcher<int> m_watcher;
  Wizard* m_wizard;
  QCheckBox* m_ssl;
};
