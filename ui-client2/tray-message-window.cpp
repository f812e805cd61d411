#include "tray-message-window.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include "log.h"
#include "win32.h"

namespace {

const char kLog[] = "systray_debug";

LRESULT CALLBACK MessageWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

const char16_t TrayMessageWindow::kClassName[] = u"QTrayIconMessageWindowClassKestrovaTessary";
const char16_t TrayMessageWindow::kTitle[] = u"QTrayIconMessageWindowKestrovaTessary";

TrayMessageWindow::TrayMessageWindow() : QObject(nullptr) {
  HMODULE module = nullptr;
  GetModuleHandleExW(0, nullptr, &module);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = MessageWindowProc;
  wc.hInstance = module;
  wc.lpszClassName = kClassName;
  // A second tray of the process (one after another in tests) finds the class registered.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    TLOG(ERR, kLog, "the tray message window's class cannot be registered (%u)\n",
         static_cast<unsigned>(GetLastError()));
    return;
  }
  // A descriptor of its own on the thread's queue: a second tray on the thread (one being
  // replaced) then has its own notifier; whichever runs takes every message of the thread.
  const int queue_fd = w32::MessageQueueDescriptor();
  const int fd = queue_fd < 0 ? -1 : fcntl(queue_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    TLOG(ERR, kLog, "the tray message window cannot wait for messages (%u)\n", static_cast<unsigned>(GetLastError()));
    return;
  }
  HWND hwnd = CreateWindowExW(0, kClassName, kTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (hwnd == nullptr) {
    TLOG(ERR, kLog, "the tray message window cannot be created (%u)\n", static_cast<unsigned>(GetLastError()));
    close(fd);
    return;
  }
  m_hwnd = hwnd;
  m_fd = fd;
  m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &TrayMessageWindow::takeMessages);
  // Messages may have waited before the notifier existed.
  takeMessages();
}

TrayMessageWindow::~TrayMessageWindow() {
  delete m_notifier;
  m_notifier = nullptr;
  if (m_fd >= 0) close(m_fd);
  if (m_hwnd != nullptr) DestroyWindow(static_cast<HWND>(m_hwnd));
}

void TrayMessageWindow::takeMessages() {
  MSG msg;
  // Sent messages (the device-change broadcast) run inside PeekMessageW; posted ones come out.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;
    long result = 0;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher != nullptr && dispatcher->filterNativeEvent(QByteArrayLiteral("windows_generic_MSG"), &msg, &result))
      continue;
    DispatchMessageW(&msg);
  }
}
