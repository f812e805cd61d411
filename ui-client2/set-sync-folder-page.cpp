#include "set-sync-folder-page.h"

SetSyncFolderPage::SetSyncFolderPage(QWidget* parent) : QWizardPage(parent) {}

void SetSyncFolderPage::slotReturnSvrFolderList(uint64_t, ustring, int, std::list<ustring>) {}
