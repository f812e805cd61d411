/*
 * Keeps three process-wide values behind one instance, each copied in or out under its own mutex,
 * so a single call is atomic but a get followed by a set is not.
 */
#include "ui-global-status.h"

UIGlobalStatus* UIGlobalStatus::getInstance() {
  static UIGlobalStatus instance;
  return &instance;
}

int UIGlobalStatus::getStatus() {
  std::lock_guard<std::mutex> g(status_mutex);
  return status;
}

void UIGlobalStatus::setStatus(int s) {
  std::lock_guard<std::mutex> g(status_mutex);
  status = s;
}

bool UIGlobalStatus::getNewShare() {
  std::lock_guard<std::mutex> g(new_share_mutex);
  return has_new_share;
}

void UIGlobalStatus::setNewShare(bool v) {
  std::lock_guard<std::mutex> g(new_share_mutex);
  has_new_share = v;
}

int UIGlobalStatus::getUnfinishedFiles() {
  std::lock_guard<std::mutex> g(unfinished_mutex);
  return unfinished_files;
}

void UIGlobalStatus::setUnfinishedFiles(int n) {
  std::lock_guard<std::mutex> g(unfinished_mutex);
  unfinished_files = n;
}
