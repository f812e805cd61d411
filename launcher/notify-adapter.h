// Carries the extraction's progress from the worker thread to the launcher's dialog. One
// instance per process, made on first use; the launcher makes it from the main thread, so
// its queued signals reach the dialog there.
#pragma once
#include <QObject>
#include <QString>

class Notify_Adapter : public QObject {
  Q_OBJECT

 public:
  static Notify_Adapter& instance();

 signals:
  void sigUpdateProgress(int total, int current);
  void sigUpdateDialogText(QString text);

 private:
  Notify_Adapter() = default;
};
