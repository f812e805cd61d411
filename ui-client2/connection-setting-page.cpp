/*
 * Shows the wizard page that asks for a NAS's address, user, password and computer name, and
 * checks them against the NAS before the wizard may go on. validatePage runs the checks in a fixed
 * order: route, protocol version, server build, conflict with stored connections, view list,
 * login. Several of these run on a worker thread behind a busy box, with the results written into
 * validatePage's locals. A failed check ends in fail(), which shows a text and gives the buttons
 * back; success hands the collected records to the wizard. The wizard's mode decides which extra
 * checks apply, and mode 3 works on an already stored connection.
 */
#include "connection-setting-page.h"

#include <QAbstractButton>
#include <QTimer>
#include <QVariant>
#include <QtConcurrent/QtConcurrentRun>

#include <list>

#include "cert-pins.h"
#include "connection-test.h"
#include "jx-manager.h"
#include "kvel-msgbox.h"
#include "log.h"
#include "nas-request.h"
#include "proto-common.h"
#include "proto-ui.h"
#include "shell-functions.h"
#include "system-setting.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "wizard.h"

namespace {

const ustring& Component() {
  static const ustring* c = new ustring("wizard_debug");
  return *c;
}

// The protocol version this client speaks; a NAS that passes the check is stored with it.
const int kClientProtocolVersion = 70;

const char kLineEditStyle[] =
    "QLineEdit { border : 1px solid #C8D2DC;\n font-size : 12px;\n color : #505A64;\n"
    " background-color : #FFFFFF }\n"
    "QLineEdit:hover { border : 1px solid #B4BEC8 }\n"
    "QLineEdit:focus { border : 1px solid #0086E6 }\n"
    "QLineEdit:disabled { border : 1px solid #C8D2DC;\n color : #96A0AA;\n background-color : #F6F8FA }";

ustring U(const QString& s) { return ustring(s.toUtf8().constData()); }
QString Q(const ustring& s) { return QString::fromUtf8(s.c_str_utf8()); }

// The rows built with this are 28 high and 32 apart (140, 172, 204, 236), with the SSL box
// following at 268. Focus starts as click only and is widened by adjustFocusPolicy once the page
// is up.
QLineEdit* MakeEdit(QWidget* parent, int placeholder, int y) {
  QLineEdit* edit = new QLineEdit(parent);
  edit->setPlaceholderText(uiString(placeholder));
  edit->setFocusPolicy(Qt::ClickFocus);
  Wizard::placeWizardWidget(edit, 93, y, kLineEditStyle, 410, 28);
  return edit;
}

}  // namespace

QString wizardErrorText(int code) {
  switch (code) {
    case -24:
      return uiString(6);
    case -14:
    case -6:
      return uiString(145);
    case -13:
    case -12:
      return uiString(70);
    case -10:
      return uiString(299);
    case -2:
      return uiString(324);
    default:
      // The number goes into the text, so a caller that passes -1 for an unspecific failure shows
      // "-1" to the user.
      return uiString(57).arg(code);
  }
}

ConnectionSettingPage::ConnectionSettingPage(Wizard* wizard) : QWizardPage(nullptr), m_wizard(wizard) {
  const UiTheme& theme = UiTheme::getInstance();
  const double scale = theme.getScale();
  m_title = new QLabel(uiString(130), this);
  Wizard::placeWizardWidget(m_title, 8, 18, "QLabel { font-size : 18px;\n color : #FFFFFF;\n font-weight : bold }",
                            580, 32);
  m_description = new QLabel(uiString(300), this);
  m_description->setAlignment(Qt::AlignJustify);
  m_description->setWordWrap(true);
  // The title's height is in scaled pixels, so the scale is divided out before the design offset
  // is added: a title 64 high at scale 2 gives 32 + 18 = 50.
  Wizard::placeWizardWidget(m_description, 8, static_cast<int>(m_title->height() / scale + 18),
                            "QLabel { font-size : 13px;\n color : #FFFFFF }", 580, 0);
  m_error = new QLabel(this);
  m_error->setAlignment(Qt::AlignLeft | Qt::AlignTop | Qt::AlignJustify);
  m_error->setWordWrap(true);
  // At least the one line of its place; a longer text wraps downwards instead of being cut.
  Wizard::placeWizardWidget(m_error, 93, 300, QString(), 410, 0);
  m_error->setMinimumHeight(static_cast<int>(28 * scale));
  m_computer = MakeEdit(this, 121, 140);
  m_computer->setMaxLength(32);
  m_address = MakeEdit(this, 111, 172);
  m_user = MakeEdit(this, 291, 204);
  m_password = MakeEdit(this, 107, 236);
  m_password->setEchoMode(QLineEdit::Password);
  m_settings = new QPushButton(uiString(343), this);
  m_settings->setFocusPolicy(Qt::NoFocus);
  Wizard::placeWizardWidget(m_settings, 504, 140, theme.getStyleSheet(8), 0, 0);
  m_ssl = new QCheckBox(uiString(158), this);
  m_ssl->setFocusPolicy(Qt::NoFocus);
  Wizard::placeWizardWidget(m_ssl, 93, 268, theme.getStyleSheet(0), 410, 28);

  // The star makes a field mandatory: QWizard keeps Next disabled until it is filled. Password has
  // none, so an empty password can be submitted.
  registerField("UserName*", m_user);
  registerField("Password", m_password);
  registerField("JXIP*", m_address);
  registerField("ComputerName*", m_computer);
  connect(m_settings, &QPushButton::clicked, this, &ConnectionSettingPage::showPreference);
  connect(this, &QWizardPage::completeChanged, this, &ConnectionSettingPage::hideButton);
}

ConnectionSettingPage::~ConnectionSettingPage() {
  // A step's job holds references into a validation that has returned only after it ended.
  m_watcher.waitForFinished();
}

void ConnectionSettingPage::initializePage() {
  Wizard::setWizardBackground(wizard(), 31);
  m_error->hide();
  m_settings->hide();
  m_ssl->setChecked(true);
  QString name;
  // Only a default; in mode 3 the stored computer name replaces it below.
  if (getComputerName(name)) m_computer->setText(name);
  if (m_wizard && m_wizard->mode() == 3) {
    ConnectionEntry stored;
    m_wizard->getConnectionEntry(&stored);
    const ConnectionInfo& c = stored.connection_info;
    m_address->setText(Q(c.server_name));
    m_user->setText(Q(c.username));
    m_computer->setText(Q(c.computer_name));
    // The user name cannot change in mode 3, and validatePage rejects a name that differs from the
    // stored one.
    m_user->setEnabled(false);
    m_ssl->setChecked(c.use_ssl);
  }
  // A zero timer runs on the next pass of the event loop, after the page change under way has
  // finished.
  QTimer::singleShot(0, this, &ConnectionSettingPage::adjustFocusPolicy);
}

void ConnectionSettingPage::cleanupPage() {
  // The typed values stay (no reset to the fields' first values).
  Wizard::setWizardBackground(wizard(), 33);
  QTimer::singleShot(0, this, &ConnectionSettingPage::hideButton);
}

// Hiding is put off to a later event loop pass, so that it comes after QWizard's own update of its
// buttons, which could show Back again.
void ConnectionSettingPage::hideButton() { QTimer::singleShot(0, this, &ConnectionSettingPage::hideBackButton); }

void ConnectionSettingPage::showPreference() { emit sigShowGeneralPreference(false); }

void ConnectionSettingPage::adjustFocusPolicy() {
  for (QLineEdit* edit : {m_computer, m_address, m_user, m_password}) edit->setFocusPolicy(Qt::WheelFocus);
}

void ConnectionSettingPage::hideBackButton() {
  if (QWizard* w = wizard()) w->button(QWizard::BackButton)->hide();
}

// Also undoes the disabling of Next and Back at the start of validatePage, so a failed check has
// to pass through here to let the user try again.
void ConnectionSettingPage::showError(const QString& text) {
  m_error->setText(text);
  m_error->adjustSize();
  m_error->setStyleSheet(UiTheme::getInstance().scaleStyleSheet("QLabel { color : #C00000 }"));
  if (QWizard* w = wizard()) {
    w->button(QWizard::NextButton)->setEnabled(true);
    w->button(QWizard::BackButton)->setEnabled(true);
  }
}

void ConnectionSettingPage::updateSettingsButton() {
  m_settings->setVisible(m_wizard && m_wizard->mode() == 0);
}

bool ConnectionSettingPage::fail(const QString& text) {
  showError(text);
  return false;
}

// Runs the job on a pool thread while the box's own event loop keeps the window painting, and
// returns the job's result. The jobs capture the caller's locals by reference, so this must not
// return before the job has ended.
int ConnectionSettingPage::runBehindBusyBox(const std::function<int()>& job) {
  KvelProcessingMsgBox* box = new KvelProcessingMsgBox(uiString(304), this);
  // Delivered through the event loop, so a job that ends before exec() still closes the box.
  connect(&m_watcher, &QFutureWatcher<int>::finished, box, &QWidget::hide);
  QFuture<int> future = QtConcurrent::run(job);
  m_watcher.setFuture(future);
  box->exec();
  disconnect(&m_watcher, nullptr, box, nullptr);
  delete box;
  // exec() can also return because the box was closed early; the wait then holds the caller until
  // the job is done with its references.
  m_watcher.waitForFinished();
  return future.result();
}

bool ConnectionSettingPage::validatePage() {
  if (!m_wizard) return false;
  QWizard* w = wizard();
  if (w) {
    w->button(QWizard::NextButton)->setEnabled(false);
    w->button(QWizard::BackButton)->setEnabled(false);
  }
  ConnectionInfo info;
  info.server_name = U(field("JXIP").toString());
  info.username = U(field("UserName").toString());
  info.password = U(field("Password").toString());
  info.computer_name = U(field("ComputerName").toString());
  info.use_ssl = m_ssl->isChecked();
  m_error->setText(QString());
  m_error->setStyleSheet(UiTheme::getInstance().scaleStyleSheet("QLabel { color : #0000C0 }"));
  m_error->show();

  ProxyInfo proxy = getProxySetting();
  TLOG(INFO, Component(),
       "proxy_ip = %s, proxy_port = %d, user_name = %s, use_proxy = %d, use_sys_proxy = %d, domain = %s, "
       "host = %s\n",
       proxy.proxy_ip.c_str(), static_cast<int>(proxy.proxy_port), proxy.user_name.c_str(), proxy.use_proxy ? 1 : 0,
       proxy.use_sys_proxy ? 1 : 0, proxy.domain.c_str(), proxy.host.c_str());
  TunnelInfo tunnel;
  VersionInfo version;
  std::list<ListViewItem> views;

  // The job fills info through the reference, including the protocol version checked below and the
  // jx_id compared later.
  int rc = runBehindBusyBox([&] { return ProCommonTestConnectWithFallback(info, proxy, tunnel); });
  TLOG(INFO, Component(), "ver: %d\n", info.protocol_version);
  if (rc < 0) {
    // The finder's codes choose the text: -257 (a lookup request failed) gives 88, -256 (no route)
    // gives 324, -515 gives 114, and other failures keep 122. Except for -515, the settings button
    // is offered as well, though updateSettingsButton shows it only in mode 0.
    int text = 122;
    if (rc == -257) text = 88;
    if (rc == -256) text = 324;
    if (rc == -515) text = 114;
    if (rc != -515) updateSettingsButton();
    return fail(uiString(text));
  }

  // Must come before protocol_version is overwritten with this client's own number, since the
  // NAS's number is lost from info after that.
  const int check = ProtoCheck(info.protocol_version);
  if (check == PV_UNSUPPORT_OLD_SERVER) return fail(uiString(61));
  if (check == PV_UNSUPPORT_OLD_CLIENT) return fail(uiString(66));
  info.protocol_version = kClientProtocolVersion;

  rc = runBehindBusyBox([&] { return ProJXGetServerVersion(info, false, proxy, tunnel, &version); });
  if (rc == -10) return fail(uiString(66));
  // The real code is dropped here, so the user sees the general text with -1.
  if (rc < 0) return fail(wizardErrorText(-1));
  if (isServerBuildTooOld(version.build_number)) return fail(uiString(61));
  info.version_info = version;

  const int mode = m_wizard->mode();
  if (mode == 3) {
    ConnectionEntry stored;
    m_wizard->getConnectionEntry(&stored);
    // The new address must lead to the same NAS and user as the stored record. An address that
    // reaches another NAS gives a different jx_id and stops here.
    if (stored.connection_info.username != info.username || stored.connection_info.jx_id != info.jx_id)
      return fail(uiString(122));
  } else if (mode == 1) {
    // The registry's lock can be held while another thread stops a monitor: never wait on it here.
    const ustring jx_id = info.jx_id;
    rc = runBehindBusyBox([jx_id] {
      ConnectionEntry held;
      return JXManager::getInstance()->getConnectionByJXId(jx_id, &held);
    });
    // 0 means that the registry already holds a connection to this NAS, which mode 1 refuses.
    if (rc == 0) return fail(uiString(108));
  }

  m_settings->hide();
  m_error->setText(QString());
  m_error->adjustSize();

  rc = m_wizard->fetchViewList(&info, &tunnel, &proxy, &views);
  // -24 leads to a question instead of an error. If the user declines, the page fails with the
  // text for -24; if the user agrees, the listing is fetched once more and its new result is
  // judged below.
  if (rc == -24) {
    KvelConfirmMsgBox question(this);
    question.setWindowTitle(uiString(27));
    question.setText(uiString(216));
    if (QAbstractButton* ok = question.button(QMessageBox::Ok)) ok->setText(uiString(306));
    if (question.exec() != QMessageBox::Ok) return fail(wizardErrorText(-24));
    // The user accepts the certificate met now, not any: the listing pins it under this run's
    // connection id (0, the record is new), and the login is checked against that pin. A pin
    // left under 0 by an earlier run must not stand in the way.
    info.ssl_allow_untrust = true;
    CertPins::Process().Forget(info.conn_id);
    rc = m_wizard->fetchViewList(&info, &tunnel, &proxy, &views);
  }
  if (rc < 0) return fail(wizardErrorText(rc));

  rc = runBehindBusyBox([&] { return ProJXGetSvrAuth(info, proxy, tunnel, info.use_ssl); });
  if (rc < 0) return fail(wizardErrorText(rc));

  info.linked = 1;
  // Reached only after the login succeeded, so a connection that failed a check above is not
  // handed to the wizard.
  m_wizard->viewList() = views;
  m_wizard->setNewConnection(info, proxy, tunnel);
  m_error->hide();

  // Mode 3 finishes the wizard's work from this page. If that fails, the wizard starts over, and
  // returning false keeps QWizard from also moving on to the next page.
  if (mode == 3 && m_wizard->finalize() != 0) {
    TLOG(ERR, Component(), "Failed to finalized\n");
    showWarningMsgBox(uiString(13), uiString(276), this);
    m_wizard->restart();
    return false;
  }
  return true;
}
