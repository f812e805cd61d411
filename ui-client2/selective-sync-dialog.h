// The selective-sync dialog of one sync session: a "Folder" tab whose unchecked folders become
// folder rules and a "File filter" tab with a size limit and name patterns. Opened from a
// session row, Apply writes the session's filter file in full and asks for a reload of the
// session's rules; opened from the wizard, Apply hands the rules back to the folder page.
//
// GUI thread only; NAS listings are asked for by signal and answered through renderFolderList.
#pragma once
#include <QDialog>
#include <QString>
#include <QtGlobal>

#include <list>
#include <memory>
#include <set>

#include "ui-metatypes.h"
#include "ustring.h"

class BlackList2;
class FileBasedPanel;
class FolderBasedPanel;
class KvelButton;
class KvelTabPanel;
class QCloseEvent;
class QHBoxLayout;
class QShowEvent;
class QVBoxLayout;
class SharePagePolicy;

class SelectiveSyncDialog : public QDialog {
  Q_OBJECT

 public:
  using NameFilters = std::set<QString>;

  SelectiveSyncDialog(SharePagePolicy* policy, bool wizard_mode, QWidget* parent = nullptr);
  ~SelectiveSyncDialog() override;

  // 0 when ready to be shown; -1 when a filter could not be loaded.
  int init(bool check_default_filter);

  SharePagePolicy* policy() const { return policy_; }
  bool wizardMode() const { return wizard_mode_; }
  quint64 sessionId() const { return session_id_; }
  const ustring& filterPath() const { return filter_path_; }

  // For the panels.
  void querySubFolder(ustring path);
  void handleRulesChanged();
  quint64 maxFileSize() const { return max_file_size_; }
  const NameFilters& nameFilters() const { return name_filters_; }

  FolderBasedPanel* folderPanel() const { return folder_panel_; }
  FileBasedPanel* filePanel() const { return file_panel_; }
  KvelTabPanel* tabPanel() const { return tab_panel_; }
  KvelButton* applyButton() const { return apply_button_; }
  KvelButton* cancelButton() const { return cancel_button_; }

  // The rules the dialog shows, built into a fresh, empty `filter`: 0 or -1.
  int prepareFilter(BlackList2* filter);

  // The default rules file, per-user root + "/app/conf/blacklist.filter".
  static ustring defaultFilterPath();

 signals:
  void sigGetSvrFolderList(qulonglong sess_id, ustring path);
  void sigReloadSession(qulonglong session_id);
  void sigBlockUI();
  void sigBlockSystemTrayMenu();
  void sigUnblockSystemTrayMenu();
  void sigFilterChanged_StartToSetSyncFolder();

 public slots:
  void renderFolderList(qulonglong sess_id, ustring path, int result, std::list<ustring> folders);
  void btnSaveClicked();
  void btnWizardClicked();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void fillFilePanel();
  int prepareNewFilterFile();

  SharePagePolicy* policy_;
  bool wizard_mode_;
  quint64 session_id_ = 0;
  ustring local_folder_;
  ustring filter_path_;
  std::unique_ptr<BlackList2> session_filter_;
  std::unique_ptr<BlackList2> global_filter_;
  quint64 max_file_size_ = 0;
  NameFilters name_filters_;
  FolderBasedPanel* folder_panel_ = nullptr;
  FileBasedPanel* file_panel_ = nullptr;
  KvelTabPanel* tab_panel_;
  QVBoxLayout* main_layout_;
  QHBoxLayout* button_row_;
  KvelButton* apply_button_;
  KvelButton* cancel_button_;
};
