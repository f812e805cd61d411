#include "ui-tray-notify.h"

#include "client-manager.h"

UITrayNotify::UITrayNotify(ClientManager* owner) : QObject(nullptr), m_owner(owner) {
  connect(this, &UITrayNotify::sigReadyToSetTray_StartToClientManager, m_owner,
          &ClientManager::slotSetTray_StartFromTrayUpdater);
  connect(this, &UITrayNotify::addTrayRecentFile_StartToClientManager, m_owner,
          &ClientManager::slotAddTrayRecentFile_StartFromTrayUpdater);
  connect(this, &UITrayNotify::sigUpdateFileProcess_StartToClientManager, m_owner,
          &ClientManager::slotUpdateFileProgress_StartFromTrayUpdater);
  connect(this, &UITrayNotify::sigReadyshowMessage_StartToClientManager, m_owner,
          &ClientManager::slotShowTrayMessage_StartFromTrayUpdater);
}

UITrayNotify::~UITrayNotify() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop_requested = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

int UITrayNotify::start() {
  ++m_starts;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_thread.joinable()) return 0;
  m_stop_requested = false;
  try {
    m_thread = std::thread([this] {
      std::unique_lock<std::mutex> l(m_mutex);
      m_wake.wait(l, [this] { return m_stop_requested; });
    });
  } catch (const std::system_error&) {
    return -3;
  }
  return 0;
}

void UITrayNotify::stop() {
  ++m_stops;
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop_requested = true;
    t = std::move(m_thread);
  }
  m_wake.notify_all();
  if (t.joinable()) t.join();
  m_last_status = kNoStatus;
  ++m_clears;
}

void UITrayNotify::resetLastStatus() {
  m_last_status = kNoStatus;
  ++m_resets;
}

void UITrayNotify::clearRecentFileList() { ++m_clears; }

bool UITrayNotify::isRunning() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_thread.joinable();
}
