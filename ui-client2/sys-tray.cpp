#include "sys-tray.h"

namespace {
constexpr int kRecentFiles = 5;
}

SysTray::SysTray(ClientManager* hub) : QSystemTrayIcon(nullptr), m_hub(hub) {}

SysTray::~SysTray() = default;

void SysTray::setTrayMode(int mode) { m_mode = mode; }

void SysTray::setIcon(int icon, bool black_and_white) {
  m_icon = icon;
  m_bw = black_and_white;
}

void SysTray::setStatement(const QString& text) { m_statement = text; }

void SysTray::addRecentFile(const QString& text, const QString& full_path, bool exist) {
  m_recent.prepend(RecentFile{text, full_path, exist});
  while (m_recent.size() > kRecentFiles) m_recent.removeLast();
}

void SysTray::clearRecentFiles() {
  m_recent.clear();
  ++m_recent_clears;
}

void SysTray::updateFileProgress(const QList<process_file_t>& list) { m_progress = list; }

void SysTray::clearFileProgress() {
  m_progress.clear();
  ++m_progress_clears;
}

void SysTray::showMessage(const QString& title, const QString& message,
                          QSystemTrayIcon::MessageIcon icon, int ms) {
  m_balloons.append(Balloon{title, message, icon, ms});
  QSystemTrayIcon::showMessage(title, message, icon, ms);
}

void SysTray::blockSystemTrayMenu() {
  m_blocked = true;
  ++m_block_count;
}

void SysTray::unblockSystemTrayMenu() {
  m_blocked = false;
  ++m_unblock_count;
}

void SysTray::refreshSyncFolderMenu() { ++m_folder_refreshes; }

void SysTray::redrawIcon(bool black_and_white) { m_redraws.append(black_and_white); }

void SysTray::setNewShareActionVisible(bool visible) { m_new_share.append(visible); }
