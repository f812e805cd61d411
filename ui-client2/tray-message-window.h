// pellora's hidden top-level window, class "QTrayIconMessageWindowClassKestrovaTessary" and
// title "QTrayIconMessageWindowKestrovaTessary": the window that launcher finds and posts
// WM_ENDSESSION to before an upgrade. It lives in the Win32 layer's window registry (the
// user's own runtime folder, so only the user's processes reach it). Its messages are read
// on the GUI thread as they arrive (a notifier on the thread's queue, no GetMessageW loop)
// and handed to the application's native event filters as "windows_generic_MSG", as the
// platform's own messages are.
#pragma once
#include <QObject>

class QSocketNotifier;

class TrayMessageWindow : public QObject {
  Q_OBJECT

 public:
  static const char16_t kClassName[];
  static const char16_t kTitle[];

  // On the GUI thread. Without the layer's window (logged) the tray works on, unreachable.
  TrayMessageWindow();
  ~TrayMessageWindow() override;

  // The window's handle (an HWND), null when it could not be made.
  void* handle() const { return m_hwnd; }

 private slots:
  void takeMessages();

 private:
  void* m_hwnd = nullptr;
  int m_fd = -1;
  QSocketNotifier* m_notifier = nullptr;
};
