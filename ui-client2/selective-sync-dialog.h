// The selective-sync dialog, for now with its construction, its start and its signals only:
// the folder page can open it and wire it up, and it shows an empty window until its rules
// panels exist.
#pragma once
#include <QDialog>
#include <QtGlobal>

#include <list>

#include "ui-metatypes.h"
#include "ustring.h"

class SharePagePolicy;

class SelectiveSyncDialog : public QDialog {
  Q_OBJECT

 public:
  SelectiveSyncDialog(SharePagePolicy* policy, bool wizard_mode, QWidget* parent = nullptr);

  // 0, or -1 when there is no session to edit (no page, or a page without a session).
  int init(bool check_default_filter);

  SharePagePolicy* policy() const { return policy_; }
  bool wizardMode() const { return wizard_mode_; }

 signals:
  void sigGetSvrFolderList(quint64 sess_id, ustring path);
  void sigFilterChanged_StartToSetSyncFolder();

 public slots:
  void renderFolderList(quint64 sess_id, ustring path, int result, std::list<ustring> folders);

 private:
  SharePagePolicy* policy_;
  bool wizard_mode_;
};
