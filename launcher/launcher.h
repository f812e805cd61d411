// The launcher's objects: the Launcher on the main thread with its progress dialog, and the
// ServiceWorker, which runs the upgrade sequence on a thread of its own.
#pragma once
#include <QObject>
#include <QProgressDialog>
#include <QString>

#include "ustring.h"

class HandlerThread;
class WinService;

// The progress dialog as the launcher shows it while it installs the per-user copy. It
// never shows itself: only ShowMsgBox does.
class ProcessingProgressDialog : public QProgressDialog {
  Q_OBJECT

 public:
  // `installation` is the installation root, whose images folder holds the window icon.
  explicit ProcessingProgressDialog(const ustring& installation);
};

class ServiceWorker : public QObject {
  Q_OBJECT

 public:
  ServiceWorker(const ustring& installation, const ustring& app);
  ~ServiceWorker() override;

  WinService* service() const { return service_; }
  HandlerThread* handlerThread() const { return thread_; }

 signals:
  void sigServiceDone();
  void sigShowMsg();
  void sigUpdateProgress(int total, int steps);
  void sigSetLabelText(QString text);

 public slots:
  // The one pass: versions, the upgrade when one is needed, the start of pellora.
  void HandleServicce();

 private:
  WinService* service_;
  HandlerThread* thread_;
};

class Launcher : public QObject {
  Q_OBJECT

 public:
  Launcher(const ustring& installation, const ustring& app);
  ~Launcher() override;

  ServiceWorker* worker() const { return worker_; }
  ProcessingProgressDialog* dialog() const { return dialog_; }

 signals:
  void sigStart();

 public slots:
  void LaunchDone();
  void UpdateProgress(int total, int steps);
  void SetLabelText(QString text);
  void ShowMsgBox();

 private:
  ServiceWorker* worker_;
  ProcessingProgressDialog* dialog_;
};
