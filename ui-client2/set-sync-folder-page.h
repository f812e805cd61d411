// The wizard's folder page (page id 2): the local and NAS folder of each new sync session.
// For now an empty page with the listing signal and slot the wizard connects to its worker.
#pragma once
#include <QWizardPage>

#include <cstdint>
#include <list>

#include "system-db.h"
#include "ui-metatypes.h"
#include "ustring.h"

class SetSyncFolderPage : public QWizardPage {
  Q_OBJECT

 public:
  explicit SetSyncFolderPage(QWidget* parent = nullptr);

 signals:
  void sigGetSvrFolderList(ConnectionEntry conn_entry, uint64_t sess_id, uint64_t view_id, ustring path);

 public slots:
  void slotReturnSvrFolderList(uint64_t sess_id, ustring path, int result, std::list<ustring> folders);
};
