// The hub's part of the start-up: the data migration, run on the global thread pool while the
// main thread keeps its windows and the tray alive.
#include <QCoreApplication>
#include <QRunnable>
#include <QThreadPool>

#include <atomic>
#include <memory>

#include "client-manager.h"
#include "pellora-start.h"
#include "ui-string-table.h"

namespace {

struct UpdateJob : QRunnable {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<int> result = std::make_shared<int>(-1);
  void run() override {
    *result = runClientUpdate();
    done->store(true);
  }
};

}  // namespace

int ClientManager::updateClientData() {
  setTray(4, 6, uiString(uiStringIndex(QStringLiteral("tray_updating"))), QString(), false);
  UpdateJob* job = new UpdateJob();
  auto done = job->done;
  auto result = job->result;
  QThreadPool::globalInstance()->start(job);  // the pool deletes the job
  while (!done->load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return *result;
}
