/*
 * Runs one upgrade pass on a second thread while the main thread shows its progress. sigStart
 * reaches HandleServicce through the worker thread's event queue, and the worker answers with
 * signals, so the dialog is touched on the main thread alone. Extraction progress arrives through
 * Notify_Adapter at the same two slots. sigServiceDone ends the pass: LaunchDone stops the worker
 * thread and then the application's event loop.
 */
#include "launcher.h"

#include <climits>

#include <QCoreApplication>
#include <QFont>
#include <QIcon>

#include "handler-thread.h"
#include "launcher-text.h"
#include "log.h"
#include "notify-adapter.h"
#include "service.h"
#include "ui-string-table.h"
#include "win32.h"

namespace {

const char* const kLog = "launcher_debug";

}  // namespace

ProcessingProgressDialog::ProcessingProgressDialog(const ustring& installation) : QProgressDialog(nullptr) {
  QFont font(QStringLiteral("Arial"));
  font.setItalic(false);
  setWindowTitle(uiString(13));
  setWindowIcon(QIcon(launcher_text::HostPathQ(installation + "/images/ico_72_tessary.png")));
  setWindowFlags(Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
  // QProgressDialog shows itself once its minimum duration has passed after a value is set;
  // this one is shown only when an upgrade runs.
  setMinimumDuration(INT_MAX);
  setValue(0);
  setRange(0, 100);
  setLabelText(uiString(278));
  setFont(font);
  setFixedWidth(400);
  setModal(true);
  setWindowModality(Qt::WindowModal);
  setStyleSheet(QStringLiteral(" QProgressDialog { background-color: WhiteSmoke; \n  vertical-align: middle } "));
}

ServiceWorker::ServiceWorker(const ustring& installation, const ustring& app)
    : service_(new WinService(installation, app)), thread_(new HandlerThread()) {
  // Slots reached by signals from the main thread now run on thread_, and wait in its queue until
  // it has started.
  moveToThread(thread_);
}

ServiceWorker::~ServiceWorker() {
  // LaunchDone has stopped the thread already, unless the loop ended another way.
  thread_->quit();
  // A QThread must not be destroyed while it runs, and its slot may still be using service_.
  thread_->wait();
  delete thread_;
  delete service_;
}

void ServiceWorker::HandleServicce() {
  TLOG(DEBUG, kLog, "running\n");
  service_->ReadVersions();
  if (service_->NeedUpgrade()) {
    emit sigShowMsg();
    if (service_->Upgrade() != 0) {
      TLOG(ERR, kLog, "Failed to upgrade packge\n");
    } else {
      emit sigUpdateProgress(100, 100);
      emit sigSetLabelText(uiString(80));
    }
  } else {
    TLOG(DEBUG, kLog, "no need to upgrade\n");
  }
  // Runs on every path: after a failed upgrade it starts whatever copy the rollback left in place.
  service_->LaunchUI();
  TLOG(DEBUG, kLog, "done\n");
  emit sigServiceDone();
}

Launcher::Launcher(const ustring& installation, const ustring& app)
    : worker_(new ServiceWorker(installation, app)), dialog_(new ProcessingProgressDialog(installation)) {
  dialog_->setCancelButton(nullptr);
  // With auto-reset on, reaching 100 would reset the dialog before the worker's closing label
  // could be seen.
  dialog_->setAutoReset(false);
  Notify_Adapter& adapter = Notify_Adapter::instance();
  connect(this, &Launcher::sigStart, worker_, &ServiceWorker::HandleServicce);
  connect(worker_, &ServiceWorker::sigShowMsg, this, &Launcher::ShowMsgBox);
  connect(worker_, &ServiceWorker::sigServiceDone, this, &Launcher::LaunchDone);
  connect(worker_, &ServiceWorker::sigUpdateProgress, this, &Launcher::UpdateProgress);
  connect(worker_, &ServiceWorker::sigSetLabelText, this, &Launcher::SetLabelText);
  connect(&adapter, &Notify_Adapter::sigUpdateProgress, this, &Launcher::UpdateProgress);
  connect(&adapter, &Notify_Adapter::sigUpdateDialogText, this, &Launcher::SetLabelText);
}

Launcher::~Launcher() {
  delete worker_;
  delete dialog_;
}

void Launcher::UpdateProgress(int total, int steps) {
  // A total of 0 would divide by zero below.
  if (total < 1) return;
  // Widened before multiplying: 30000000 of 60000000 steps makes 3000000000, too large for an int,
  // and then 50.
  dialog_->setValue(static_cast<int>(static_cast<long long>(steps) * 100 / total));
}

void Launcher::SetLabelText(QString text) { dialog_->setLabelText(text); }

void Launcher::ShowMsgBox() { dialog_->show(); }

void Launcher::LaunchDone() {
  dialog_->setValue(100);
  dialog_->hide();
  // quit only asks the loop to end; wait blocks the main thread until it has.
  worker_->handlerThread()->quit();
  worker_->handlerThread()->wait();
  QCoreApplication::quit();
}
