/*
 * Drives one job across two threads. Start and results travel as queued signals, while abort and
 * progress sampling are direct calls, because a worker busy with its job would not get back to its
 * event loop to take them. The order is setRunner, then start; the job-done report joins the
 * thread, deletes the runner and leaves the task ready for another setRunner. The runner is
 * deleted only after its thread has ended.
 */
#include "protocol-task.h"

#include "log.h"
#include "protocol-runner.h"

namespace {
const char kLog[] = "ui_mgr_debug";
constexpr int kProgressIntervalMs = 2000;
}  // namespace

ProtocolTask::ProtocolTask(QObject* parent)
    : QObject(parent),
      m_thread(new QThread),
      m_timer(new QTimer(this)),
      m_runner(nullptr),
      m_task_id(0),
      m_progress(0),
      m_total(0),
      m_running(false),
      m_failed(false),
      m_aborted(false) {}

ProtocolTask::~ProtocolTask() {
  if (m_runner) {
    emit sigAbortTask_StartToProtocolRunner();
    // quit takes effect once the running job returns to the event loop, so wait blocks here until
    // the aborted exchange gives up.
    m_thread->quit();
    m_thread->wait();
    releaseRunner();
  }
  delete m_thread;
}

void ProtocolTask::setRunner(ProtocolRunner* runner) {
  m_runner = runner;
  // The runner must have no parent, as Qt refuses to move a child object to another thread.
  runner->moveToThread(m_thread);
  connect(this, &ProtocolTask::sigStartTask_StartToProtocolRunner, runner,
          &ProtocolRunner::slotStartTask_StartFromDownloadTask, Qt::QueuedConnection);
  connect(this, &ProtocolTask::sigAbortTask_StartToProtocolRunner, runner,
          &ProtocolRunner::slotAbortTask_StartFromDownloadTask, Qt::DirectConnection);
  connect(runner, &ProtocolRunner::sigUpdateProgress_StartToDownloadTask, this,
          &ProtocolTask::slotUpdateProgress_StartFromRunner, Qt::QueuedConnection);
  connect(runner, &ProtocolRunner::sigJobDone_StartToDownloadTask, this,
          &ProtocolTask::slotTaskDone_StartFromProtocolRunner, Qt::QueuedConnection);
  TLOG(DEBUG, kLog, "setRunner done\n");
}

void ProtocolTask::start() {
  if (m_running) {
    TLOG(ERR, kLog, "use already running thread?\n");
    return;
  }
  if (!m_runner) {
    TLOG(ERR, kLog, "use unset object.\n");
    return;
  }
  m_timer->setInterval(kProgressIntervalMs);
  connect(m_timer, &QTimer::timeout, m_runner, &ProtocolRunner::slotUpdateProgress_StartFromTimer,
          Qt::DirectConnection);
  m_timer->start();
  m_thread->start(QThread::InheritPriority);
  m_running = true;
  m_failed = false;
  m_aborted = false;
  // Posted to the runner's event queue, so the request is kept even if the thread's loop is not up
  // yet.
  emit sigStartTask_StartToProtocolRunner();
}

void ProtocolTask::abort() {
  if (m_runner) emit sigAbortTask_StartToProtocolRunner();
  // The runner stays set; its later report rewrites m_failed from rc but leaves m_aborted as it
  // is.
  m_running = false;
  m_failed = true;
  m_aborted = true;
}

void ProtocolTask::slotUpdateProgress_StartFromRunner(uint64_t progress, uint64_t total) {
  m_progress = progress;
  m_total = total;
  emit sigUpdateProgress_StartToDownloadManager(m_task_id);
}

void ProtocolTask::stopSampling() {
  // Guarded, because a null receiver is a wildcard that would cut all the timer's connections.
  if (m_runner) disconnect(m_timer, nullptr, m_runner, nullptr);
  m_timer->stop();
}

void ProtocolTask::releaseRunner() {
  // The timer first: its slot reads the runner's stream.
  disconnect(m_timer, nullptr, m_runner, nullptr);
  if (m_timer->isActive()) m_timer->stop();
  disconnect(this, nullptr, m_runner, nullptr);
  disconnect(m_runner, nullptr, this, nullptr);
  delete m_runner;
  m_runner = nullptr;
}

void ProtocolTask::slotTaskDone_StartFromProtocolRunner(int rc) {
  if (!m_runner) return;
  disconnect(m_timer, nullptr, m_runner, nullptr);
  m_timer->stop();
  m_thread->quit();
  m_thread->wait();
  releaseRunner();
  m_failed = rc < 0;
  m_running = false;
  emit sigUpdateProgress_StartToDownloadManager(m_task_id);
}
