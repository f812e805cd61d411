/*
 * Shows one session as a row with a status icon, the share's name and a link to its folder, and
 * opens the selective-sync dialog for it. The row draws from m_sess_info, a copy of JXManager's
 * record taken in the constructor and again with each status signal for this session. statusLook()
 * turns connection and session codes into icon and tooltip, and FolderLinkLabel fits the folder to
 * the width it is given. The control centre's signals are not addressed to a single row, so the
 * slots compare session ids first. While the dialog is open, the row serves as its policy object.
 */
#include "session-widget.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QUrl>
#include <QVBoxLayout>

#include <string>

#include "control-center-dialog.h"
#include "jx-manager.h"
#include "log.h"
#include "selective-sync-dialog.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "w32_paths.h"

namespace {

const char kLog[] = "default_component";

QString FromU(const ustring& s) { return QString::fromUtf8(s.c_str_utf8()); }

// The read-only note, broken after each run of 50 characters that ends in white space.
QString ReadOnlyTooltip() {
  return uiString(263).replace(QRegularExpression(QStringLiteral("(.{50}\\s)")), QStringLiteral("\\1\n"));
}

}  // namespace

FolderLinkLabel::FolderLinkLabel(QWidget* parent) : QLabel(parent) {
  // The label takes the width the row gives it, whatever the folder's length, so that a long
  // folder is shortened to it rather than widening the row.
  setMinimumWidth(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void FolderLinkLabel::setFolder(const QString& folder) {
  // The second test lets the first call through even for an empty folder, which would otherwise
  // equal the initial m_folder and never be measured.
  if (folder == m_folder && m_hint.isValid()) return;
  m_folder = folder;
  measure();
}

// The hint is that of the whole folder, not of the shortened text. Otherwise each shortening would
// ask for less room and the label could not grow back.
QSize FolderLinkLabel::sizeHint() const { return m_hint.isValid() ? m_hint : QLabel::sizeHint(); }

void FolderLinkLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  // A new width changes only how much of the folder fits; the measured hint stays valid.
  elide();
}

void FolderLinkLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // Another font or style changes the width of the text, so the stored hint has to be taken again.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) measure();
}

// The order matters: the hint must be read while the full text is set, before elide() replaces it
// with the shortened one.
void FolderLinkLabel::measure() {
  // The whole folder's size as the label itself lays the link out.
  setText(SessionWidget::folderLink(m_folder, m_folder));
  m_hint = QSize();
  m_hint = QLabel::sizeHint();
  updateGeometry();
  elide();
}

void FolderLinkLabel::elide() {
  QString shown = m_folder;
  // Only a label narrower than the full link is shortened. The cut is made in the middle, so the
  // drive and the last folder tend to stay readable, and the link's target remains the whole
  // folder.
  if (width() < m_hint.width()) {
    const int room = contentsRect().width() - 2 * margin();
    shown = fontMetrics().elidedText(m_folder, Qt::ElideMiddle, qMax(0, room));
  }
  setText(SessionWidget::folderLink(m_folder, shown));  // the same text again is not laid out anew
}

SessionWidget::SessionWidget(QWidget* control_centre, qulonglong conn_id, qulonglong session_id)
    : QWidget(control_centre), m_control_centre(control_centre), m_conn_id(conn_id) {
  const UiTheme& theme = UiTheme::getInstance();
  const double scale = theme.getScale();
  // Scaled sizes are cut to whole pixels: at a scale of 1.5, 7 gives 10.5 and so 10.
  auto px = [scale](int n) { return static_cast<int>(n * scale); };

  // 1. The blank record (SessionInfo's defaults: perm_mode 2, daemon enabled), then the
  // registry's copy; an unknown session keeps it blank.
  JXManager::getInstance()->getSessionInfo(session_id, &m_sess_info);

  // 2-4.
  m_name_label = new QLabel(this);
  m_name_label->setTextFormat(Qt::PlainText);  // a share's name is the NAS's text, never markup
  m_name_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_name_label->setStyleSheet(theme.scaleStyleSheet(
      QStringLiteral("QLabel { \n\tfont-size: 14px; \n\tfont-weight: bold; \n\tcolor: #505A64; \n}")));
  m_folder_label = new FolderLinkLabel(this);
  m_folder_label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  // The label must not open the link itself; linkActivated leads to this class's slot, which
  // checks first what the folder is on disk.
  m_folder_label->setOpenExternalLinks(false);
  m_folder_label->setStyleSheet(theme.scaleStyleSheet(QStringLiteral("QLabel { \n\tfont-size: 12px; \n}")));
  // Set after the style sheet, so that the folder is measured in the font it is shown in.
  m_folder_label->setFolder(FromU(m_sess_info.sync_folder));
  showName();

  // 5.
  m_text_layout = new QVBoxLayout;
  m_text_layout->setSpacing(0);
  m_text_layout->setContentsMargins(0, 0, 0, 0);
  m_text_layout->addWidget(m_name_label);
  m_text_layout->addWidget(m_folder_label);

  // 6.
  m_icon_label = new QLabel(this);
  // Stands until the first status signal for this session brings the real state.
  setIcon(45);

  // 7.
  m_layout = new QHBoxLayout(this);
  m_layout->setAlignment(Qt::AlignLeft);
  m_layout->addSpacing(px(12));
  m_layout->addWidget(m_icon_label);
  m_layout->addSpacing(px(12));
  m_layout->addLayout(m_text_layout);
  m_layout->setSpacing(0);
  m_layout->setContentsMargins(0, px(7), 0, px(7));
  setContentsMargins(0, 0, 0, 0);
  setFixedHeight(px(50));

  // 8.
  if (auto* cc = qobject_cast<ControlCenterDialog*>(control_centre)) {
    // Under a parent of another type these two signals are not connected, and the row keeps the
    // state it was built with.
    connect(cc, &ControlCenterDialog::sigSettingButtonClicked_StartToSessionWidget, this,
            &SessionWidget::slotSettingButtonClicked_StartFromControlCenter);
    connect(cc, &ControlCenterDialog::sigUpdateSessionStatus_StartToSessionWidget, this,
            &SessionWidget::slotUpdateSessionStatus_StartFromControlCenter);
  }
  connect(m_folder_label, &QLabel::linkActivated, this,
          &SessionWidget::slotLocalSyncFolderActivated_StartFromSessionWidget);
}

SessionWidget::~SessionWidget() = default;

quint64 SessionWidget::getSessionId() { return m_sess_info.session_id; }

ustring SessionWidget::getLocalFolder() { return m_sess_info.sync_folder; }

int SessionWidget::validate(const QString& /*path*/) { return 0; }

QString SessionWidget::displayName(const SessionInfo& info) {
  const QString name = FromU(info.share_name);
  // Only the exact lower-case name is replaced; "Home" is shown as it is.
  return name == QLatin1String("home") ? QStringLiteral("Tessary (home)") : name;
}

QString SessionWidget::folderLink(const QString& path, const QString& text) {
  // The label only shows the target, so it is formed as Windows forms a folder's URL.
  QString target = path;
  target.replace(QLatin1Char('\\'), QLatin1Char('/'));
  const QString href = QUrl(QStringLiteral("file:///") + target + QLatin1Char('/')).toDisplayString();
  return QStringLiteral("<a style=\"color:#0086E6; text-decoration:none; \" href=\"") + href.toHtmlEscaped() +
         QStringLiteral("\">") + text.toHtmlEscaped() + QStringLiteral("</a>");
}

// Icon and tooltip are chosen separately but rank the codes alike: connection error, session
// error, connection status, session status. With no connection error, session error -3 and
// connection status 1, the icon is 49 and the tooltip is text 39, so the connection status does
// not show.
SessionWidget::StatusLook SessionWidget::statusLook(int conn_err, int conn_status, int sess_err, int sess_status) {
  StatusLook look;
  if (conn_err == -1)
    look.pixmap = 48;
  else if (conn_err != 0 || sess_err != 0)
    look.pixmap = 49;
  else if (conn_status == 2)
    look.pixmap = 47;
  else if (conn_status == 1)
    look.pixmap = 48;
  else if (sess_status == 0 || sess_status == 3)
    look.pixmap = 47;
  else if (sess_status == 1)
    look.pixmap = 45;
  else if (sess_status == 2)
    look.pixmap = 46;
  else
    look.pixmap = 49;

  static const int kConnErrText[] = {77, 61, 66, 277, 296, 309, 6};  // errors -1 to -7
  if (conn_err != 0) {
    if (conn_err <= -1 && conn_err >= -7)
      look.tooltip = uiString(kConnErrText[-conn_err - 1]);
    else
      look.tooltip = QStringLiteral("un mappped error code: ") + QString::number(conn_err);
    return look;
  }
  if (sess_err != 0) {
    static const struct {
      int error, text;
    } kSessErrText[] = {{-1, 264}, {-2, 257}, {-3, 39}, {-4, 14}, {-5, 8}, {-6, 134}, {-9, 40}, {-10, 129}, {-11, 261}};
    // These codes have gaps (-7 and -8 are absent), hence a search through pairs instead of an
    // index. A code that is not listed is shown by its number.
    for (const auto& e : kSessErrText)
      if (e.error == sess_err) {
        look.tooltip = uiString(e.text);
        return look;
      }
    look.tooltip = QStringLiteral("un mappped error code: ") + QString::number(sess_err);
    return look;
  }
  if (conn_status == 2)
    look.tooltip = uiString(155);
  else if (conn_status == 1)
    look.tooltip = uiString(258);
  else if (sess_status == 0)
    look.tooltip = QString();
  else if (sess_status == 1)
    look.tooltip = uiString(286);
  else if (sess_status == 2)
    look.tooltip = uiString(37);
  else if (sess_status == 3)
    look.tooltip = uiString(155);
  else
    look.tooltip = QStringLiteral("un mappped status code: ") + QString::number(sess_status);
  return look;
}

// From here on the row refuses new settings requests, and a dialog still open gets no more folder
// listings and can no longer ask for a session reload. Its other connections stay, so closing it
// still unblocks the tray menu.
void SessionWidget::retire() {
  m_retired = true;
  for (const QMetaObject::Connection& c : m_dialog_answers) disconnect(c);
  m_dialog_answers.clear();
}

void SessionWidget::showName() {
  if (m_sess_info.is_read_only) {
    m_name_label->setText(displayName(m_sess_info) + QStringLiteral(" (") + uiString(184) + QStringLiteral(")"));
    m_name_label->setToolTip(ReadOnlyTooltip());
  } else {
    m_name_label->setText(displayName(m_sess_info));
    // The tip is cleared explicitly, because the same row may have been read-only at an earlier
    // update.
    m_name_label->setToolTip(QString());
  }
}

void SessionWidget::setIcon(int pixmap_id) {
  m_icon_id = pixmap_id;
  m_icon_label->setPixmap(UiTheme::getInstance().getPixmap(pixmap_id));
}

void SessionWidget::slotSettingButtonClicked_StartFromControlCenter(SessionInfo* sess_info) {
  if (!sess_info || sess_info->session_id != m_sess_info.session_id || m_retired) return;
  if (m_dialog) {  // the dialog is modal: only a re-entrant request could come here
    m_dialog->raise();
    return;
  }
  auto* dialog = new SelectiveSyncDialog(this, false);
  // Stored before exec(), whose nested event loop can deliver another request to this slot while
  // the dialog is open.
  m_dialog = dialog;
  auto* cc = qobject_cast<ControlCenterDialog*>(m_control_centre);
  if (cc) {
    // Connections are made before init(), since a signal sent while the panels are being built
    // would otherwise reach nobody.
    connect(dialog, &SelectiveSyncDialog::sigGetSvrFolderList, cc, &ControlCenterDialog::sigGetSvrFolderList);
    // The handles of this connection and the next are kept so that retire() can cut just these
    // two.
    m_dialog_answers << connect(cc, &ControlCenterDialog::sigReturnSvrFolderList, dialog,
                                &SelectiveSyncDialog::renderFolderList);
    m_dialog_answers << connect(dialog, &SelectiveSyncDialog::sigReloadSession, cc,
                                &ControlCenterDialog::sigReloadSession_StartToDaemonManager);
    connect(dialog, &SelectiveSyncDialog::sigBlockUI, cc, &ControlCenterDialog::slotBlockControlCenterUI);
    connect(dialog, &SelectiveSyncDialog::sigBlockSystemTrayMenu, cc,
            &ControlCenterDialog::sigBlockSystemTrayMenu_StartToTray);
    connect(dialog, &SelectiveSyncDialog::sigUnblockSystemTrayMenu, cc,
            &ControlCenterDialog::sigUnblockSystemTrayMenu_StartToTray);
    // A second way to the unblock signal, for a dialog that is rejected without a close event.
    // Closing a visible dialog can send it twice, so the receiver must bear repeats.
    connect(dialog, &QDialog::rejected, cc, &ControlCenterDialog::sigUnblockSystemTrayMenu_StartToTray);
  }
  if (dialog->init(false) < 0) {
    TLOG(ERR, kLog, "Failed to initialize selective sync dialog\n");
  } else {
    dialog->exec();
    dialog->raise();
  }
  delete dialog;
  // Deleting the dialog has already ended these connections; only the stale handles are dropped.
  m_dialog_answers.clear();
  // Also sent when init() failed and the dialog was never shown, so that a listener waiting for
  // the end is not left waiting.
  emit sigSettingDialogFinished();
}

void SessionWidget::slotUpdateSessionStatus_StartFromControlCenter(qulonglong sess_id) {
  if (sess_id != m_sess_info.session_id) return;
  JXManager* jx = JXManager::getInstance();
  jx->getSessionInfo(sess_id, &m_sess_info);
  showName();
  // An unchanged folder returns early in setFolder(), so frequent status signals do not lay the
  // link out again.
  m_folder_label->setFolder(FromU(m_sess_info.sync_folder));

  // A code that is not filled in below counts as 0. With all four at 0, statusLook() gives icon 47
  // and an empty tooltip.
  int conn_status = 0, conn_err = 0, sess_status = 0, sess_err = 0;
  jx->getConnectionStatus(m_conn_id, &conn_status);
  jx->getConnectionErr(m_conn_id, &conn_err);
  jx->getSessionStatus(sess_id, &sess_status);
  jx->getSessionErr(sess_id, &sess_err);
  const StatusLook look = statusLook(conn_err, conn_status, sess_err, sess_status);
  setIcon(look.pixmap);
  m_icon_label->setToolTip(look.tooltip);
}

void SessionWidget::slotLocalSyncFolderActivated_StartFromSessionWidget() {
  // The record's folder is a Windows path; Qt's file classes see the host path it maps to.
  std::string host;
  if (m_sess_info.sync_folder.size() == 0 ||
      !w32::WindowsToHost(FromU(m_sess_info.sync_folder).toStdU16String(), host))
    return;
  // A folder opens itself, a file opens the folder that holds it, and a path that is neither, such
  // as one deleted since, opens nothing.
  const QFileInfo target(QString::fromStdString(host));
  QString folder;
  if (target.isDir())
    folder = target.absoluteFilePath();
  else if (target.isFile())
    folder = target.absolutePath();
  else
    return;
  // The test avoids a double slash for a root, whose path already ends in one.
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  // fromLocalFile() treats the text as a path, so a "#" or "%" in a folder's name is not read as
  // URL syntax.
  QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}
