// The proxy tab of the general settings: no proxy, the system's proxy or a manual HTTP proxy
// with optional authentication. Apply checks the input, stores a changed record through the
// settings cache and, when the owner asked for it, announces the change.
#pragma once
#include <QString>
#include <QWidget>

#include "connection-info.h"

class KvelButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QShowEvent;

class ProxySettingPage : public QWidget {
  Q_OBJECT

 public:
  // `owner` is the panel the page sits in (not owned; may be null): Cancel closes it, and it
  // is asked whether the page may load.
  ProxySettingPage(bool show_cancel, QWidget* owner);
  ~ProxySettingPage() override;

  // Set by the owner right after construction: emit sigIssueConnectionSettingChange on a
  // stored change.
  void setAnnounceChanges(bool on) { announce_changes = on; }
  bool announceChanges() const { return announce_changes; }

  QRadioButton* noProxyButton() const { return no_proxy_; }
  QRadioButton* autoDetectButton() const { return auto_detect_; }
  QRadioButton* manualButton() const { return manual_; }
  QCheckBox* authCheckBox() const { return auth_; }
  QLabel* serverLabel() const { return server_label_; }
  QLabel* portLabel() const { return port_label_; }
  QLabel* userLabel() const { return user_label_; }
  QLabel* passwordLabel() const { return password_label_; }
  QLineEdit* serverEdit() const { return server_; }
  QLineEdit* portEdit() const { return port_; }
  QLineEdit* userEdit() const { return user_; }
  QLineEdit* passwordEdit() const { return password_; }
  KvelButton* applyButton() const { return apply_; }
  KvelButton* cancelButton() const { return cancel_; }

 signals:
  void sigIssueConnectionSettingChange();

 public slots:
  void setToggledNoUseProxy(bool op);
  void setToggledUseSysProxy(bool op);
  void setToggledManualProxy(bool op);
  void setToggledPasswd(bool op);
  void okButtonnClicked();
  void enableOkBtn();
  void enableOkBtn(QString);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void setManualEnabled(bool on);
  void setSysProxyEnabled(bool on);
  void setAuthEnabled(bool on);
  void load();
  void apply();
  // The record the widgets describe; false after the refusal box was shown.
  bool collect(ProxyInfo& out);
  void refuse(const QString& text);

  QWidget* owner_;
  bool show_cancel;
  bool announce_changes = false;
  QRadioButton* no_proxy_ = nullptr;
  QRadioButton* auto_detect_ = nullptr;
  QRadioButton* manual_ = nullptr;
  QCheckBox* auth_ = nullptr;
  QLabel* server_label_ = nullptr;
  QLabel* port_label_ = nullptr;
  QLabel* user_label_ = nullptr;
  QLabel* password_label_ = nullptr;
  QLineEdit* server_ = nullptr;
  QLineEdit* port_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  KvelButton* apply_ = nullptr;
  KvelButton* cancel_ = nullptr;
};
