/*
 * Listens for Windows device-change broadcasts and reports the sessions whose folders lay on a
 * removed volume. The task's thread registers a window class, creates the window and pumps its
 * messages; the window procedure turns a finished volume removal into drive letters, and the
 * notifier compares each letter with the drives of the watched folders. Other threads add and
 * remove watches or ask for a stop, so the notifier's table and the loop's window handle and stop
 * flag each have a mutex.
 */
#include "detector-vol.h"

#include <string>

#include "log.h"
#include "proto-error.h"
#include "ui-ipc.h"

namespace {

const char* const kVolLog = "detector_vol_debug";
const char* const kLoopLog = "runloop_debug";
const char* const kUmountLog = "umount_notifyer_debug";

// The drive letter of a folder: the text before its first ':' (all of it without one).
ustring DriveOf(const ustring& folder) {
  std::u16string s(folder.c_str());
  // "E:\Sync" has its colon at 1 and gives "E". A network path such as "\\server\share" has none,
  // stays whole and so matches no one-letter drive.
  size_t colon = s.find(u':');
  return ustring((colon == std::u16string::npos ? s : s.substr(0, colon)).c_str());
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Only ASCII letters are folded, which is enough for drive letters: 'e' becomes 'A' + 4, which is
// 'E'.
bool SameDrive(const ustring& a, const ustring& b) {
  std::u16string x(a.c_str()), y(b.c_str());
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (Upper(x[i]) != Upper(y[i])) return false;
  return true;
}

}  // namespace

WinRunLoop::WinRunLoop() : m_module(nullptr), m_handle(nullptr), m_wnd_class(), m_stop_requested(false) {
  pthread_mutex_init(&m_mutex, nullptr);
}

WinRunLoop::~WinRunLoop() { pthread_mutex_destroy(&m_mutex); }

void WinRunLoop::Lock() { pthread_mutex_lock(&m_mutex); }

void WinRunLoop::Unlock() { pthread_mutex_unlock(&m_mutex); }

int WinRunLoop::InitWindowClass(const ustring& class_name, const ustring& app_name) {
  // Kept as members because creating the window and unregistering the class both need the same
  // name later.
  m_class_name = class_name;
  m_app_name = app_name;
  if (!GetModuleHandleExW(0, nullptr, &m_module)) {
    TLOG(ERR, kLoopLog, "Failed to GetModuleHandleEx(%d)\n", static_cast<int>(GetLastError()));
    return -1;
  }
  m_wnd_class = WNDCLASSEX();
  m_wnd_class.cbSize = sizeof(WNDCLASSEX);
  m_wnd_class.style = CS_VREDRAW | CS_HREDRAW | CS_OWNDC;
  // The system calls a plain function, so the procedure is static and has no WinRunLoop at hand;
  // it reaches the watches through the process-wide notifier.
  m_wnd_class.lpfnWndProc = &WinRunLoop::WindowProc;
  m_wnd_class.cbClsExtra = 0;
  m_wnd_class.cbWndExtra = 0;
  m_wnd_class.hInstance = m_module;
  m_wnd_class.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  m_wnd_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  m_wnd_class.hbrBackground = CreateSolidBrush(RGB(192, 192, 192));
  m_wnd_class.lpszMenuName = nullptr;
  m_wnd_class.lpszClassName = m_class_name.c_str();
  m_wnd_class.hIconSm = LoadIconW(nullptr, IDI_APPLICATION);
  if (!RegisterClassExW(&m_wnd_class)) {
    TLOG(ERR, kLoopLog, "RegisterClassEx Failed, [%d]\n", static_cast<int>(GetLastError()));
    return -1;
  }
  return 0;
}

int WinRunLoop::UnregisterWindowClass() {
  if (!UnregisterClassW(m_class_name.c_str(), m_module)) {
    TLOG(ERR, kLoopLog, "Failed to UnregisterClass(%d) [%s]\n", static_cast<int>(GetLastError()),
         m_class_name.c_str_utf8());
    return -1;
  }
  return 0;
}

int WinRunLoop::RunLoopRun() {
  // Without WS_VISIBLE or a ShowWindow call the window stays hidden. The null parent makes it
  // top-level, which it has to be, since message-only windows receive no broadcasts.
  HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW | WS_EX_CLIENTEDGE, m_class_name.c_str(), m_app_name.c_str(),
                              WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, 0, 0, nullptr, nullptr, m_module, nullptr);
  if (!hwnd) {
    TLOG(ERR, kLoopLog, "WinRunLoop: CreateWindowEx Failed(%d)\n", static_cast<int>(GetLastError()));
    return -1;
  }
  // The handle is published and the stop flag checked under one lock, so a concurrent RunLoopStop
  // either sets the flag in time to be seen here or finds the handle and posts to it; no stop
  // falls in between.
  Lock();
  m_handle = hwnd;
  // A stop that came before the window existed ends the loop now.
  if (m_stop_requested) {
    m_stop_requested = false;
    PostMessageW(m_handle, WM_CLOSE, 0, 0);
  }
  Unlock();
  MSG msg;
  BOOL r;
  // GetMessageW gives 0 for WM_QUIT, which the window procedure posts once the window is
  // destroyed.
  while ((r = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    if (r == -1) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  Lock();
  m_handle = nullptr;
  Unlock();
  return 0;
}

// Posts instead of destroying the window directly, because only the thread that created a window
// can destroy it.
void WinRunLoop::RunLoopStop() {
  Lock();
  if (m_handle)
    PostMessageW(m_handle, WM_CLOSE, 0, 0);
  else
    m_stop_requested = true;
  Unlock();
}

bool WinRunLoop::IsRunning() {
  Lock();
  bool running = m_handle != nullptr;
  Unlock();
  return running;
}

LRESULT CALLBACK WinRunLoop::WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_CLOSE:
      TLOG(DEBUG, kLoopLog, "WinProcCallback: WM_CLOSE\n");
      // Sends WM_DESTROY to this same procedure, whose PostQuitMessage then ends the loop in
      // RunLoopRun.
      DestroyWindow(hwnd);
      return 1;
    case WM_DESTROY:
      TLOG(DEBUG, kLoopLog, "WinProcCallback: WM_DESTROY\n");
      PostQuitMessage(0);
      return 1;
    case WM_CREATE:
      return 1;
    case WM_DEVICECHANGE:
      TLOG(DEBUG, kLoopLog, "WinProcCallback: WM_DEVICECHANGE\n");
      HandleDeviceChange(wparam, lparam);
      return 1;
    default:
      TLOG(DEBUG, kLoopLog, "WinProcCallback: [%d]\n", static_cast<int>(msg));
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

void WinRunLoop::HandleDeviceChange(WPARAM wparam, LPARAM lparam) {
  switch (wparam) {
    // None of these says that a volume has finished going away, so they pass without the log line
    // of the default case.
    case DBT_DEVNODES_CHANGED:
    case DBT_DEVICEARRIVAL:
    case DBT_DEVICEQUERYREMOVE:
    case DBT_DEVICEQUERYREMOVEFAILED:
    case DBT_DEVICEREMOVEPENDING:
      return;
    case DBT_DEVICEREMOVECOMPLETE: {
      TLOG(ERR, kLoopLog, "WinProcCallback: DBT_DEVICEREMOVECOMPLETE\n");
      auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
      // The type is checked before the cast below, because only a volume broadcast has a unit mask
      // after the common header.
      if (!hdr || hdr->dbch_devicetype != DBT_DEVTYP_VOLUME) return;
      // Bit 0 stands for A, bit 1 for B and so on: a mask of 0x30 has bits 4 and 5 set and reports
      // "E" and then "F".
      DWORD mask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lparam)->dbcv_unitmask;
      // Several volumes can go in one broadcast: each of them is reported.
      for (int bit = 0; bit < 26; ++bit) {
        if (!(mask & (1u << bit))) continue;
        char16_t letter[2] = {static_cast<char16_t>(u'A' + bit), 0};
        WinUmountNotifyer::GetInstance().NotifyUnmount(ustring(letter));
      }
      return;
    }
    default:
      TLOG(DEBUG, kLoopLog, "WinProcCallback: unknow %d\n", static_cast<int>(wparam));
      return;
  }
}

WinUmountNotifyer::WinUmountNotifyer() { pthread_mutex_init(&m_mutex, nullptr); }

WinUmountNotifyer::~WinUmountNotifyer() { pthread_mutex_destroy(&m_mutex); }

WinUmountNotifyer& WinUmountNotifyer::GetInstance() {
  // Since it is never deleted, its mutex stays usable for threads that are still running while the
  // process exits.
  static WinUmountNotifyer* instance = new WinUmountNotifyer;  // lives to the end of the process
  return *instance;
}

void WinUmountNotifyer::Lock() { pthread_mutex_lock(&m_mutex); }

void WinUmountNotifyer::Unlock() { pthread_mutex_unlock(&m_mutex); }

int WinUmountNotifyer::AddWatch(const ustring& path, uint64_t sess_id) {
  Lock();
  // One folder per session: a second call with the same id replaces the path.
  index[sess_id] = path;
  Unlock();
  return 0;
}

void WinUmountNotifyer::RemoveWatch(uint64_t sess_id) {
  Lock();
  index.erase(sess_id);
  Unlock();
}

void WinUmountNotifyer::NotifyUnmount(const ustring& drive) {
  TLOG(CRIT, kUmountLog, "WinUmountNotifyer NotifyUnmount drive %s\n", drive.c_str_utf8());
  // Held during the reports too, so once RemoveWatch has returned, that session is not reported
  // any more. The mutex is not recursive: nothing called inside the loop may add or remove a watch
  // on this thread.
  Lock();
  for (const auto& entry : index) {
    ustring folder_drive = DriveOf(entry.second);
    // "e:\Sync" lies on E: as much as "E:\Sync" does.
    if (!SameDrive(folder_drive, drive)) continue;
    TLOG(CRIT, kUmountLog, "NotifyUnmount: drive [%s] has been unmount.\n", folder_drive.c_str_utf8());
    // The watch stays in the table, so a later removal of the same drive is reported again.
    UI_IPC::ReportSessionErrorToUI(0, entry.first, ERR_WATCH_VOL_UMOUNT);
  }
  Unlock();
}

DetectorVol::DetectorVol(TaskManager* owner) : Task(owner, nullptr) {}

DetectorVol::~DetectorVol() {}

int DetectorVol::AddWatch(const ustring& path, uint64_t sess_id) {
  return WinUmountNotifyer::GetInstance().AddWatch(path, sess_id);
}

void DetectorVol::RemoveWatch(uint64_t sess_id) { WinUmountNotifyer::GetInstance().RemoveWatch(sess_id); }

int DetectorVol::Stop() {
  // DoTask sits in the message loop and does not look at the task's state; closing the window is
  // what lets it return.
  m_run_loop.RunLoopStop();
  return Task::Stop();
}

// The class has to be registered before the window is created, and can be unregistered only after
// the window is gone, which RunLoopRun ensures by returning after its destruction. The class is
// also unregistered when the window could not be created.
void DetectorVol::DoTask() {
  TLOG(DEBUG, kVolLog, "DetectorVol:start\n");
  if (m_run_loop.InitWindowClass(ustring(u"TessaryWindowClass"), ustring(u"Tessary")) != 0) {
    TLOG(ERR, kVolLog, "Failed to InitWindowClass\n");
    return;
  }
  m_run_loop.RunLoopRun();
  m_run_loop.UnregisterWindowClass();
  TLOG(DEBUG, kVolLog, "DetectorVol:stop\n");
}
