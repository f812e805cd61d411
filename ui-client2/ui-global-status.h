// Three values the tray shows, shared by the daemon's handler thread, the main thread and
// the tray's status loop; one mutex per value, so a reader of two may see two moments.
#pragma once
#include <mutex>

class UIGlobalStatus {
 public:
  static UIGlobalStatus* getInstance();

  int getStatus();
  void setStatus(int status);
  bool getNewShare();
  void setNewShare(bool has_new_share);
  int getUnfinishedFiles();
  void setUnfinishedFiles(int unfinished_files);

 private:
  UIGlobalStatus() = default;
  UIGlobalStatus(const UIGlobalStatus&) = delete;
  UIGlobalStatus& operator=(const UIGlobalStatus&) = delete;

  std::mutex status_mutex;
  int status = 0;
  std::mutex new_share_mutex;
  bool has_new_share = false;
  std::mutex unfinished_mutex;
  int unfinished_files = 0;
};
