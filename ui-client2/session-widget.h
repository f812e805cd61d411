// One row of a connection block on the sync task page: a sync session with its status icon,
// its name and its local folder as a link. It turns what the registry keeps of the session and
// of its connection into the icon and tooltip, opens the folder, and is the folder page of the
// selective-sync dialog it opens for its session.
#pragma once
#include <QLabel>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <list>

#include "selective-sync-dialog.h"
#include "share-page-policy.h"
#include "system-db.h"
#include "ui-metatypes.h"
#include "ustring.h"

class QEvent;
class QHBoxLayout;
class QResizeEvent;
class QVBoxLayout;

// A folder shown as a link, elided in the middle to the width the label has each time that
// width changes. Only the label knows when its width is final: the row's layout sizes it after
// the row itself has been sized (children of a window not yet shown take no room), and the
// style sheet's font comes only when the label is polished. Its size hint is that of the whole
// folder, so the text shown never feeds back into the width it gets.
class FolderLinkLabel : public QLabel {
 public:
  explicit FolderLinkLabel(QWidget* parent = nullptr);
  void setFolder(const QString& folder);
  const QString& folder() const { return m_folder; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void measure();
  void elide();

  QString m_folder;
  QSize m_hint;
};

class SessionWidget : public QWidget, public SharePagePolicy {
  Q_OBJECT

 public:
  // `control_centre` is the control centre dialog: the partner of the row's connections and
  // its parent window.
  SessionWidget(QWidget* control_centre, qulonglong conn_id, qulonglong session_id);
  ~SessionWidget() override;

  quint64 getSessionId() override;
  ustring getLocalFolder() override;
  int validate(const QString& path) override;

  // The record the control centre's selected session points to.
  SessionInfo* sessionInfo() { return &m_sess_info; }
  qulonglong connectionId() const { return m_conn_id; }

  // The share's name as shown: "Tessary (home)" for a share named exactly "home".
  static QString displayName(const SessionInfo& info);
  // One link to `path` (its file URL as on Windows, with a closing '/') showing `text`.
  static QString folderLink(const QString& path, const QString& text);
  // The icon (a theme pixmap id) and tooltip for the registry's four codes.
  struct StatusLook {
    int pixmap;
    QString tooltip;
  };
  static StatusLook statusLook(int conn_err, int conn_status, int sess_err, int sess_status);

  // While its selective-sync dialog runs the row must outlive the removal of its session: the
  // block then calls retire(), which drops the dialog's answers for the gone session, and
  // removes the row once sigSettingDialogFinished() comes.
  bool settingDialogRunning() const { return !m_dialog.isNull(); }
  void retire();
  bool retired() const { return m_retired; }

  QLabel* nameLabel() const { return m_name_label; }
  FolderLinkLabel* folderLabel() const { return m_folder_label; }
  QLabel* iconLabel() const { return m_icon_label; }
  int iconId() const { return m_icon_id; }
  SelectiveSyncDialog* settingDialog() const { return m_dialog.data(); }

 signals:
  void sigReturnSvrFolderList(qulonglong, ustring, int, std::list<ustring>);
  // After the selective-sync dialog this row opened has ended and is deleted.
  void sigSettingDialogFinished();

 public slots:
  void slotSettingButtonClicked_StartFromControlCenter(SessionInfo* sess_info);
  void slotUpdateSessionStatus_StartFromControlCenter(qulonglong sess_id);
  void slotLocalSyncFolderActivated_StartFromSessionWidget();

 private:
  void showName();
  void setIcon(int pixmap_id);

  QWidget* m_control_centre;
  qulonglong m_conn_id;
  SessionInfo m_sess_info;
  QHBoxLayout* m_layout = nullptr;
  QVBoxLayout* m_text_layout = nullptr;
  QLabel* m_name_label = nullptr;
  FolderLinkLabel* m_folder_label = nullptr;
  QLabel* m_icon_label = nullptr;
  int m_icon_id = 45;
  QPointer<SelectiveSyncDialog> m_dialog;
  QList<QMetaObject::Connection> m_dialog_answers;
  bool m_retired = false;
};
