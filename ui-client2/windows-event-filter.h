// Ends the tray when the session ends, or when the installer asks before an upgrade: both
// post WM_ENDSESSION with wParam 1 and ENDSESSION_CLOSEAPP in lParam.
#pragma once
#include <QAbstractNativeEventFilter>
#include <QByteArray>

class WindowsEventFilter : public QAbstractNativeEventFilter {
 public:
  ~WindowsEventFilter() override;
  // Quits the application and returns true for that message only; never writes `result`.
  // Reads `message` only for the event type "windows_generic_MSG": Qt hands native filters
  // the platform's own events too (xcb ones under X), which are not a MSG.
  bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;
};
