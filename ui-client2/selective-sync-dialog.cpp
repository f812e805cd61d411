#include "selective-sync-dialog.h"

#include "share-page-policy.h"

SelectiveSyncDialog::SelectiveSyncDialog(SharePagePolicy* policy, bool wizard_mode, QWidget* parent)
    : QDialog(parent), policy_(policy), wizard_mode_(wizard_mode) {}

int SelectiveSyncDialog::init(bool) {
  if (!policy_ || policy_->getSessionId() == 0) return -1;
  return 0;
}

void SelectiveSyncDialog::renderFolderList(quint64, ustring, int, std::list<ustring>) {}
