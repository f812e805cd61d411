/*
 * Shows the stored proxy record in a set of widgets and turns the widgets back into a record. A
 * show runs load, which fills the fields, sets which of them are enabled and turns Apply off; a
 * toggle or a typed edit turns it on again. Apply goes through collect, which validates the input
 * and may refuse it with a message box, then compares the result with the stored record and stores
 * it only if something differs. The radio buttons decide which group of fields is live, and the
 * authentication box narrows that further.
 */
#include "proxy-setting-page.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpacerItem>

#include <string>

#include "general-setting.h"
#include "kvel-button.h"
#include "log.h"
#include "settings-page-kit.h"
#include "system-setting.h"
#include "ui-global-status.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "utility.h"

namespace {

using settingspage::Scaled;

constexpr int kTextNoProxy = 110;
constexpr int kTextAutoDetect = 254;
constexpr int kTextManual = 115;
constexpr int kTextAuth = 97;
constexpr int kTextServer = 273;
constexpr int kTextPort = 0;
constexpr int kTextUser = 341;
constexpr int kTextPassword = 182;
constexpr int kTextEmptyServer = 58;
constexpr int kTextBadPort = 18;
constexpr int kTextNoUser = 337;

const ustring& Component() {
  // Built on first use and deliberately not deleted, so logging still has its component name while
  // static objects are being destroyed.
  static const ustring* c = new ustring("preference_debug");
  return *c;
}

// The rules have equal weight, so the later one wins: a focused field under the mouse keeps the
// focus border, and a disabled one gets its own colours last.
const char kLineEditStyle[] =
    "QLineEdit { border: 1px solid #C8D2DC; font-size: 12px; color: #505A64; background: white; }\n"
    "QLineEdit:hover { border: 1px solid #B4BEC8; }\n"
    "QLineEdit:focus { border: 1px solid #0086E6; }\n"
    "QLineEdit:disabled { color: #96A0AA; background: #F6F8FA; }\n";

QLabel* MakeLabel(int text, int x, int y, QWidget* parent) {
  const UiTheme& theme = UiTheme::getInstance();
  auto* label = new QLabel(uiString(text), parent);
  label->setGeometry(Scaled(x), Scaled(y), Scaled(120), Scaled(32));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setStyleSheet(theme.scaleStyleSheet(settingspage::LabelStyle()));
  return label;
}

QLineEdit* MakeField(int x, int y, int width, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setGeometry(Scaled(x), Scaled(y), Scaled(width), Scaled(28));
  field->setStyleSheet(UiTheme::getInstance().scaleStyleSheet(QString::fromLatin1(kLineEditStyle)));
  return field;
}

QRadioButton* MakeRadio(int text, int y, QWidget* parent) {
  const UiTheme& theme = UiTheme::getInstance();
  auto* radio = new QRadioButton(uiString(text), parent);
  radio->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(2)));
  // Taken after the style sheet is set, because the style changes the size hint. No layout sizes
  // these buttons.
  radio->setMinimumSize(radio->sizeHint());
  radio->setFocusPolicy(Qt::NoFocus);
  radio->move(Scaled(20), Scaled(y));
  return radio;
}

}  // namespace

ProxySettingPage::ProxySettingPage(bool show_cancel, QWidget* owner)
    : QWidget(nullptr), owner_(owner), show_cancel(show_cancel) {
  const UiTheme& theme = UiTheme::getInstance();
  no_proxy_ = MakeRadio(kTextNoProxy, 0, this);
  auto_detect_ = MakeRadio(kTextAutoDetect, 32, this);
  manual_ = MakeRadio(kTextManual, 64, this);

  server_label_ = MakeLabel(kTextServer, 50, 96, this);
  server_ = MakeField(160, 96, 150, this);
  port_label_ = MakeLabel(kTextPort, 50, 128, this);
  port_ = MakeField(160, 128, 50, this);

  auth_ = new QCheckBox(uiString(kTextAuth), this);
  auth_->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(0)));
  auth_->setFocusPolicy(Qt::NoFocus);
  auth_->move(Scaled(160), Scaled(160));
  auth_->resize(Scaled(500), auth_->sizeHint().height());

  user_label_ = MakeLabel(kTextUser, 50, 192, this);
  user_ = MakeField(160, 192, 150, this);
  password_label_ = MakeLabel(kTextPassword, 50, 224, this);
  password_ = MakeField(160, 224, 150, this);
  password_->setEchoMode(QLineEdit::Password);

  // Has to run before the connects below, which use the buttons it creates.
  settingspage::AddButtonRow(this, show_cancel, apply_, cancel_);

  // The three radio buttons share this page as parent, so Qt makes them exclusive. On a switch the
  // old button reports toggled(false) before the new one reports toggled(true), so the slot of the
  // newly chosen mode runs last and settles the enabled state.
  connect(no_proxy_, &QRadioButton::toggled, this, &ProxySettingPage::setToggledNoUseProxy);
  connect(auto_detect_, &QRadioButton::toggled, this, &ProxySettingPage::setToggledUseSysProxy);
  connect(manual_, &QRadioButton::toggled, this, &ProxySettingPage::setToggledManualProxy);
  connect(auth_, &QCheckBox::toggled, this, &ProxySettingPage::setToggledPasswd);
  // The string-based form picks between the two enableOkBtn overloads by signature.
  for (QAbstractButton* b : {static_cast<QAbstractButton*>(no_proxy_), static_cast<QAbstractButton*>(auto_detect_),
                             static_cast<QAbstractButton*>(manual_), static_cast<QAbstractButton*>(auth_)})
    connect(b, SIGNAL(toggled(bool)), this, SLOT(enableOkBtn()));
  // textEdited fires for typing only, not for setText or clear, so load can fill the fields
  // without enabling Apply through them.
  for (QLineEdit* e : {server_, port_, user_, password_})
    connect(e, SIGNAL(textEdited(QString)), this, SLOT(enableOkBtn(QString)));
  if (cancel_ && owner_) connect(cancel_, SIGNAL(clicked()), owner_, SLOT(close()));
  connect(apply_, SIGNAL(clicked()), this, SLOT(okButtonnClicked()));
}

ProxySettingPage::~ProxySettingPage() = default;

// Also switches the user and password fields, whatever the authentication box says; callers that
// turn the group on follow up with setAuthEnabled when the box has to count.
void ProxySettingPage::setManualEnabled(bool on) {
  for (QWidget* w : {static_cast<QWidget*>(server_label_), static_cast<QWidget*>(server_),
                     static_cast<QWidget*>(port_label_), static_cast<QWidget*>(port_)})
    w->setEnabled(on);
  auth_->setEnabled(on);
  setAuthEnabled(on);
}

// The server and port get the opposite state, since the system supplies them in this mode. With
// false they come on for a moment even when no proxy was chosen; the slot of the new radio button
// then corrects that.
void ProxySettingPage::setSysProxyEnabled(bool on) {
  for (QWidget* w : {static_cast<QWidget*>(server_label_), static_cast<QWidget*>(server_),
                     static_cast<QWidget*>(port_label_), static_cast<QWidget*>(port_)})
    w->setEnabled(!on);
  auth_->setEnabled(on);
  setAuthEnabled(on);
}

void ProxySettingPage::setAuthEnabled(bool on) {
  for (QWidget* w : {static_cast<QWidget*>(user_label_), static_cast<QWidget*>(user_),
                     static_cast<QWidget*>(password_label_), static_cast<QWidget*>(password_)})
    w->setEnabled(on);
}

// On a switch away from "no proxy" this enables everything first, and the slot of the newly
// checked button then narrows it.
void ProxySettingPage::setToggledNoUseProxy(bool op) { setManualEnabled(!op); }

void ProxySettingPage::setToggledUseSysProxy(bool op) {
  setSysProxyEnabled(op);
  setAuthEnabled(auth_->isChecked());
}

void ProxySettingPage::setToggledManualProxy(bool op) {
  setManualEnabled(op);
  setAuthEnabled(auth_->isChecked());
}

void ProxySettingPage::setToggledPasswd(bool op) { setAuthEnabled(op); }

void ProxySettingPage::enableOkBtn() { apply_->setEnabled(true); }

void ProxySettingPage::enableOkBtn(QString) { apply_->setEnabled(true); }

void ProxySettingPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  auto* panel = qobject_cast<GeneralSetting*>(owner_);
  // A page whose owner is not a GeneralSetting, or is null, has nobody to ask and loads straight
  // away.
  if (panel && !panel->isPageAvailable(1)) return;
  load();
}

void ProxySettingPage::load() {
  // Starts from empty fields, because the branches below fill only what the stored mode uses.
  // Edits that were not applied are lost here.
  for (QLineEdit* e : {server_, port_, user_, password_}) e->clear();
  const ProxyInfo p = getProxySetting();
  if (p.use_proxy) {
    if (p.use_sys_proxy) {
      auto_detect_->setChecked(true);
    } else {
      manual_->setChecked(true);
      server_->setText(QString::fromStdString(p.proxy_ip));
      port_->setText(QString::number(p.proxy_port));
    }
    // A box the user ticked before the page was hidden is not a stored setting.
    auth_->setChecked(!p.user_name.empty());
    if (!p.user_name.empty()) {
      // Domain and user share one field: domain "CORP" with user "ann" shows as "CORP/ann", and no
      // domain shows just "ann". collect passes the whole text to ParseUsrName along with the
      // record's domain.
      const std::string shown = p.domain.empty() ? p.user_name : p.domain + "/" + p.user_name;
      user_->setText(QString::fromStdString(shown));
      password_->setText(QString::fromStdString(p.password));
    }
  } else {
    no_proxy_->setChecked(true);
    auth_->setChecked(false);
  }
  // Set explicitly, because setChecked emits toggled only on a change: if the right button was
  // already checked, no slot has run.
  if (no_proxy_->isChecked())
    setManualEnabled(false);
  else if (auto_detect_->isChecked())
    setSysProxyEnabled(true);
  else
    setManualEnabled(true);
  setAuthEnabled(auth_->isChecked());
  // Must stay last, since the setChecked calls above can enable Apply through toggled.
  apply_->setEnabled(false);
}

void ProxySettingPage::okButtonnClicked() {
  // Disabled before the work, so after a refusal too it stays off until the next edit or toggle.
  apply_->setEnabled(false);
  apply();
}

void ProxySettingPage::refuse(const QString& text) {
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Kestrova Tessary"));
  box.setText(text);
  box.setStandardButtons(QMessageBox::Ok);
  // Keeps a short text from making a narrow box.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(Scaled(230), 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(),
                  0, 1, grid->columnCount());
  // Runs a nested event loop until the box is closed, so collect returns its refusal only after
  // that.
  box.exec();
}

bool ProxySettingPage::collect(ProxyInfo& out) {
  // Reset first and filled only after the checks have passed, so a refusal leaves a default
  // record. Choosing no proxy returns that default as well, without the server, user or password
  // still standing in the fields.
  out = ProxyInfo();
  const bool manual = manual_->isChecked();
  if (!manual && !auto_detect_->isChecked()) return true;
  const QString server = server_->text().trimmed();
  const QString port = port_->text().trimmed();
  int port_number = 0;
  if (manual) {
    if (server.isEmpty() || port.isEmpty()) {
      refuse(uiString(kTextEmptyServer));
      return false;
    }
    bool ok = false;
    // The range is checked on the wide number before it is narrowed: "8080" passes, while "0",
    // "70000" and "80a" are refused.
    const qlonglong n = port.toLongLong(&ok, 10);
    if (!ok || n <= 0 || n > 65535) {
      refuse(uiString(kTextBadPort));
      return false;
    }
    port_number = static_cast<int>(n);
  }
  if (auth_->isChecked()) {
    // Tested without trimming, unlike server and port, since blanks are kept as part of the user
    // name and password.
    if (user_->text().isEmpty()) {
      refuse(uiString(kTextNoUser));
      return false;
    }
    out.user_name = user_->text().toUtf8().toStdString();
    out.password = password_->text().toUtf8().toStdString();
  }
  out.use_proxy = true;
  out.use_sys_proxy = !manual;
  if (manual) {
    out.proxy_ip = server.toUtf8().toStdString();
    out.proxy_port = static_cast<uint16_t>(port_number);
  }
  std::string host;
  // A failed host lookup does not stop the apply; the record just carries an empty host.
  if (GetSysHostName(host) != 0) host.clear();
  out.host = host;
  ParseUsrName(out.user_name, out.domain);
  return true;
}

void ProxySettingPage::apply() {
  const ProxyInfo old = getProxySetting();
  ProxyInfo now;
  if (!collect(now)) return;

  // Stays true unless the chain reaches its final else, so a new compared field needs its branch
  // before that one. Only the first difference is logged: going from no proxy to a manual one
  // reports use_proxy and not the address. The host is not compared, so a new host name alone
  // stores nothing.
  bool dirty = true;
  if (old.use_proxy != now.use_proxy)
    TLOG(INFO, Component(), "DIRTY : use_proxy is not equal, old = %d, new = %d\n", old.use_proxy ? 1 : 0,
         now.use_proxy ? 1 : 0);
  else if (old.use_sys_proxy != now.use_sys_proxy)
    TLOG(INFO, Component(), "DIRTY : use_sys_proxy is not equal, old = %d, new = %d\n", old.use_sys_proxy ? 1 : 0,
         now.use_sys_proxy ? 1 : 0);
  else if (old.proxy_ip != now.proxy_ip)
    TLOG(INFO, Component(), "DIRTY : proxy ip is not equal, old = %s, new = %s\n", old.proxy_ip.c_str(),
         now.proxy_ip.c_str());
  else if (old.proxy_port != now.proxy_port)
    TLOG(INFO, Component(), "DIRTY : proxy port is not equal, old = %d, new = %d\n", static_cast<int>(old.proxy_port),
         static_cast<int>(now.proxy_port));
  else if (old.user_name != now.user_name)
    TLOG(INFO, Component(), "DIRTY : user name is not equal, old = %s, new = %s\n", old.user_name.c_str(),
         now.user_name.c_str());
  else if (old.domain != now.domain) {
    // A change of the domain alone counts without a line.
  } else if (old.password != now.password)
    TLOG(INFO, Component(), "DIRTY : password is not equal\n");
  else
    dirty = false;

  if (dirty) {
    setProxySetting(now);
    // Emitted after the store, so a directly connected slot runs with the new record already
    // handed over.
    if (announce_changes && UIGlobalStatus::getInstance()->getStatus() != 1) emit sigIssueConnectionSettingChange();
  }
  TLOG(INFO, Component(),
       "applyButtontnClicked: proxy_ip = '%s:%d', user_name = '%s', use_proxy = %d, domain = '%s', host = '%s'\n",
       now.proxy_ip.c_str(), static_cast<int>(now.proxy_port), now.user_name.c_str(), now.use_proxy ? 1 : 0,
       now.domain.c_str(), now.host.c_str());
}
