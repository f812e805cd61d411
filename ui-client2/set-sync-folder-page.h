// The wizard's folder page (page id 2; modes 0, 1 and 2): the user pairs a local folder with a
// NAS share. Every usable share becomes a candidate session with a provisional id and the
// default rules; at Next (mode 0) or Finish (modes 1, 2) the chosen candidate's rules are
// completed for its local folder and the wizard commits it.
#pragma once
#include <QString>
#include <QVector>
#include <QWizardPage>

#include <cstdint>
#include <list>

#include "nas-request.h"
#include "proto-common.h"
#include "set-sync-folder.h"
#include "share-page-policy.h"
#include "system-db.h"
#include "ui-metatypes.h"
#include "ustring.h"
#include "wizard.h"

class QLabel;
class QPushButton;

class SetSyncFolderPage : public QWizardPage, public SharePagePolicy {
  Q_OBJECT

 public:
  explicit SetSyncFolderPage(Wizard* parent);
  ~SetSyncFolderPage() override;

  void initializePage() override;
  void cleanupPage() override;
  bool validatePage() override;
  // Both folders chosen. The wizard asks it whenever it updates its buttons itself, so Next
  // or Finish never comes back without a choice.
  bool isComplete() const override;

  // SharePagePolicy, on the current candidate; without one the id is 0 and the rules go
  // nowhere.
  quint64 getSessionId() override;
  ustring getLocalFolder() override;
  void setFilter(BlackList2* rules) override;
  void getFilter(BlackList2* out) override;
  int validate(const QString& path) override;

  // The shares offered: sorted by view id, unusable ones dropped, one candidate each.
  ShareListInfo buildCandidates(const ConnectionEntry& entry, std::list<ListViewItem> views);
  // The rules file every candidate starts from: R/app/conf/blacklist.filter.
  static QString defaultFilterPath();

  // For tests and pictures.
  SetSyncFolder* folderWidget() const { return folder_widget; }
  const QVector<WizardSession>& candidateList() const { return candidates; }
  QPushButton* syncRulesButton() const { return sync_rules_button; }
  // The candidate of the current choice; null without one.
  WizardSession* currentCandidate();

 signals:
  void sigGetSvrFolderList(ConnectionEntry conn_entry, uint64_t sess_id, uint64_t view_id, ustring path);
  void sigReturnSvrFolderList(qulonglong sess_id, ustring path, int result, std::list<ustring> folders);
  void sigShowSelectiveSyncDialog_StartToSetSyncPage(bool check_default_filter);

 public slots:
  void hideBackButton();
  void addSelectiveSyncButton();
  void slotLocalItemChanged_StartFromSetSyncPage();
  void slotServerItemChanged_StartFromSetSyncPage();
  void slotReturnSvrFolderList(uint64_t sess_id, ustring path, int result, std::list<ustring> folders);
  void slotHandleGetSvrList(qulonglong sess_id, ustring path);
  void slotFilterChanged_StartFromSetSyncFolder();
  void slotShowSelectiveSyncDialog();
  void slotUpdateButtonStatus();
  void slotInitializeFolders();

 private:
  // The connection the page works for: the stored one in mode 2, the new one otherwise.
  ConnectionEntry connectionEntry();
  // The warning box; the wizard restarts when the commit failed, the page stays otherwise.
  bool failCommit(bool restart);

  SetSyncFolder* folder_widget = nullptr;
  QLabel* title_label = nullptr;
  QLabel* description_label = nullptr;
  Wizard* wizard_;
  QVector<WizardSession> candidates;
  uint64_t next_session_id = 0;
  QPushButton* sync_rules_button = nullptr;
};
