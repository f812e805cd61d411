// Windows and messages: window classes, hidden windows, per-thread message queues, the
// registry of top-level windows between the user's processes, and the device-change
// broadcast when a mapped drive goes away. Nothing is drawn.
// See README.md ("Windows and messages").
#pragma once
#include "w32_error.h"
#include "w32_types.h"

#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef WINAPI
#define WINAPI
#endif

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
typedef DWORD COLORREF;
typedef void* HICON;
typedef void* HCURSOR;
typedef void* HBRUSH;
typedef void* HMENU;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *LPMSG;

typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, WNDCLASSEX;

typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW;

#define MAKEINTRESOURCEW(i) ((LPCWSTR)(ULONG_PTR)(WORD)(i))
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))

// Class styles.
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_OWNDC 0x0020

// Window styles.
#define WS_OVERLAPPED 0x00000000L
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_APPWINDOW 0x00040000L
#define CW_USEDEFAULT ((int)0x80000000)
// A parent that makes a message-only window, which no broadcast reaches.
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

// Messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ENDSESSION 0x0016
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_COMMAND 0x0111
#define WM_DEVICECHANGE 0x0219
#define WM_USER 0x0400

// WM_ENDSESSION's lParam bits.
#define ENDSESSION_CLOSEAPP 0x00000001
#define ENDSESSION_LOGOFF 0x80000000

// GetModuleHandleExW flags.
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// Device-change events (WM_DEVICECHANGE's wParam) and their records (its lParam).
#define DBT_DEVNODES_CHANGED 0x0007
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEQUERYREMOVE 0x8001
#define DBT_DEVICEQUERYREMOVEFAILED 0x8002
#define DBT_DEVICEREMOVEPENDING 0x8003
#define DBT_DEVICEREMOVECOMPLETE 0x8004
#define DBT_DEVTYP_VOLUME 0x00000002
#define DBTF_MEDIA 0x0001
#define DBTF_NET 0x0002

typedef struct _DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
} DEV_BROADCAST_HDR, *PDEV_BROADCAST_HDR;

typedef struct _DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;  // bit 0 = A:
  WORD dbcv_flags;
} DEV_BROADCAST_VOLUME, *PDEV_BROADCAST_VOLUME;

// The program is one module: every address in it and a null name give the same handle.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);

// Handles only: nothing is loaded or drawn. The system's icons and cursors (null instance and
// a number from 32512 on) give a handle; anything else fails with
// ERROR_RESOURCE_NAME_NOT_FOUND.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
HBRUSH CreateSolidBrush(COLORREF color);

// Classes are per module and named without regard to case.
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance);

// Creates a window owned by the calling thread; it gets WM_NCCREATE and WM_CREATE before the
// call returns (FALSE or -1 from them ends the creation). Windows are never shown.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Only the owning thread destroys a window (else ERROR_ACCESS_DENIED); it gets WM_DESTROY and
// WM_NCDESTROY, and messages posted to it are dropped.
BOOL DestroyWindow(HWND hwnd);
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// The calling thread's queue. GetMessageW runs messages sent to the thread's windows (the
// device-change broadcast) and returns the next posted one: 0 for WM_QUIT, -1 for a window
// that is not the thread's.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max);
// The same turn without waiting: runs the sent messages, then TRUE with the next posted one
// that the filter wants (taken off with PM_REMOVE, left with PM_NOREMOVE), FALSE when none.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
// From any thread, to the queue of the window's thread (a null window: the calling thread).
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);

// Windows between processes: every top-level window is found by the user's other processes
// of the layer (runtime folder, see README.md). Enumeration with no parent lists the
// top-level windows of this process and of the others in a fixed order, continuing after
// `after`; a class or title that is null matches any. With a parent, its children in this
// process.
HWND FindWindowExW(HWND parent, HWND after, LPCWSTR class_name, LPCWSTR title);
HWND FindWindowW(LPCWSTR class_name, LPCWSTR title);
// The message runs in the window thread's GetMessageW (at once on the window's own thread)
// and its result comes back. SendMessageW waits without limit; SendMessageTimeoutW gives up
// after `timeout_ms` with FALSE and ERROR_TIMEOUT (the message may still run later), and
// FALSE with ERROR_INVALID_WINDOW_HANDLE for a window that is gone.
#define SMTO_NORMAL 0x0000
#define SMTO_BLOCK 0x0001
#define SMTO_ABORTIFHUNG 0x0002
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008
typedef DWORD_PTR* PDWORD_PTR;
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout_ms,
                            PDWORD_PTR result);

namespace w32 {

// The calling thread's queue as a descriptor for poll() or an event loop's notifier (made on
// the first call, closed when the thread ends): readable while a message is posted or sent
// to the thread and not yet taken; a PeekMessageW or GetMessageW that leaves the queue empty
// makes it quiet again. -1 when no descriptor can be made. It stands for waiting on the
// queue beside other events, so a thread that runs another event loop reads its windows'
// messages without a GetMessageW loop.
int MessageQueueDescriptor();

// Test hooks of the drive mapping. Detaching takes drive letters (a unit mask, bit 0 = A:) out
// of the mapping, as a removed volume: their paths then fail as on an unmapped letter, and
// every top-level window gets WM_DEVICECHANGE with DBT_DEVICEREMOVECOMPLETE and a
// DEV_BROADCAST_VOLUME of that mask. Attaching puts them back with DBT_DEVICEARRIVAL. Both
// return when each window's thread has run the message (or has not taken it within 5 s).
void DetachDrives(DWORD unit_mask);
void DetachDrive(char letter);
void AttachDrives(DWORD unit_mask);
// Sends any device-change event to every top-level window: a volume record of `unit_mask` for
// the volume events, none (lParam 0) for DBT_DEVNODES_CHANGED.
void BroadcastDeviceChange(WPARAM event, DWORD unit_mask);

}  // namespace w32
