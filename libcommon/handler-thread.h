// A thread that only runs Qt's event loop: objects moved onto it get their queued slots run
// there, one at a time. It ends when its loop is told to quit (QThread::quit or exit).
#pragma once
#include <QThread>

class HandlerThread : public QThread {
  Q_OBJECT

 public:
  explicit HandlerThread(QObject* parent = nullptr);

 protected:
  void run() override;
};
