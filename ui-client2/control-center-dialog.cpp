#include "control-center-dialog.h"

ControlCenterDialog::ControlCenterDialog() : QDialog(nullptr) { hide(); }

ControlCenterDialog::~ControlCenterDialog() = default;

void ControlCenterDialog::slotBlockControlCenterUI() {
  m_blocked = true;
  ++m_block_count;
}

void ControlCenterDialog::unblockControlCenterUI() {
  m_blocked = false;
  ++m_unblock_count;
}

void ControlCenterDialog::slotUpdateConnectionInfo_StartFromClientManager(ConnectionEntry conn_entry) {
  m_updated.append(conn_entry);
}

void ControlCenterDialog::slotUpdateSessionStatus_StartFromDaemonManager(qulonglong session_id) {
  m_session_status.append(session_id);
}
