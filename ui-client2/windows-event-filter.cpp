/*
 * Watches the native messages that Qt passes in and turns one of them into a quit of the event
 * loop; the rest go on to Qt.
 */
#include "windows-event-filter.h"

#include <QCoreApplication>

#include "win32.h"

WindowsEventFilter::~WindowsEventFilter() {}

bool WindowsEventFilter::nativeEventFilter(const QByteArray& eventType, void* message, long*) {
  if (eventType != "windows_generic_MSG" || message == nullptr) return false;
  const MSG* msg = static_cast<const MSG*>(message);
  if (msg->message == WM_ENDSESSION && msg->wParam == 1 && (msg->lParam & ENDSESSION_CLOSEAPP)) {
    QCoreApplication::quit();
    return true;
  }
  return false;
}
