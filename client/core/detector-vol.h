// The volume removal watcher: a task whose thread owns a hidden top-level window, so that the
// system's device-change broadcasts reach the daemon, and reports every session whose sync
// folder lay on a removed drive to the tray program.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <map>

#include "task.h"
#include "ustring.h"
#include "win32.h"

// The window class, the window, its message loop and its procedure.
class WinRunLoop {
 public:
  WinRunLoop();
  ~WinRunLoop();

  int InitWindowClass(const ustring& class_name, const ustring& app_name);
  int UnregisterWindowClass();
  // Creates the window and runs its loop until the window is destroyed: 0, or -1 when the
  // window cannot be created.
  int RunLoopRun();
  // Asks the loop to end; a request made before the window exists is kept and honoured as
  // soon as it does.
  void RunLoopStop();
  // The window exists and its loop runs (tests wait for it before they broadcast).
  bool IsRunning();

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  static void HandleDeviceChange(WPARAM wparam, LPARAM lparam);

  void Lock();
  void Unlock();

 private:
  WinRunLoop(const WinRunLoop&) = delete;
  WinRunLoop& operator=(const WinRunLoop&) = delete;

  pthread_mutex_t m_mutex;
  HMODULE m_module;
  HWND m_handle;
  WNDCLASSEX m_wnd_class;
  ustring m_class_name;
  ustring m_app_name;
  bool m_stop_requested;  // a stop that came while no window existed
};

// The sync folders watched for removal, by session id, process-wide.
class WinUmountNotifyer {
 public:
  static WinUmountNotifyer& GetInstance();

  int AddWatch(const ustring& path, uint64_t sess_id);
  void RemoveWatch(uint64_t sess_id);
  // Reports (-29) every session whose folder lies on `drive` (one letter, either case).
  void NotifyUnmount(const ustring& drive);

  void Lock();
  void Unlock();

 private:
  WinUmountNotifyer();
  ~WinUmountNotifyer();
  WinUmountNotifyer(const WinUmountNotifyer&) = delete;
  WinUmountNotifyer& operator=(const WinUmountNotifyer&) = delete;

  std::map<uint64_t, ustring> index;
  pthread_mutex_t m_mutex;
};

class DetectorVol : public Task {
 public:
  explicit DetectorVol(TaskManager* owner);
  ~DetectorVol() override;

  int AddWatch(const ustring& path, uint64_t sess_id);
  void RemoveWatch(uint64_t sess_id);
  int Stop() override;
  void DoTask() override;

  WinRunLoop& run_loop() { return m_run_loop; }

 private:
  WinRunLoop m_run_loop;
};
