// What keeps pellora's helpers and its own end in step with the session: kintrel started
// again when it ends, and the session-end signals taken into the event loop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QSocketNotifier>

#include <cerrno>

#include "file-op-win.h"
#include "log.h"
#include "pellora-start.h"

namespace {

// s.utf16() points into s, so the ustring has to be built before s goes; callers may pass a
// temporary because it lives until the full call ends.
ustring ToUstring(const QString& s) { return ustring(reinterpret_cast<const uchar16_t*>(s.utf16())); }

void RemoveStalePortFile() {
  const ustring path = ToUstring(startPath(QStringLiteral("data/config/kintrel.port")));
  if (IsFileExist(path, false) && FSRemove(path, false) != 0)
    TLOG(WARNING, kStartLog, "cannot remove the stale '%s'\n", path.c_str_utf8());
}

// The handler takes no context argument, so it finds the pipe here. -1 in the read end means the
// pipe has not been made yet.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it does nothing beyond write(), which is async-signal-safe. errno is
// put back because the interrupted code may be about to read its own.
void OnSessionEndSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe already holds a signal to act on.
  ssize_t n = write(g_signal_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

KintrelKeeper::KintrelKeeper() : pause_ms(kFirstPauseMs), stopping(false) {
  restart.setSingleShot(true);
  QObject::connect(&restart, &QTimer::timeout, [this] { launch(); });
}

KintrelKeeper::~KintrelKeeper() { stop(); }

bool KintrelKeeper::start() {
  stopping = false;
  launch();
  return process != nullptr;
}

void KintrelKeeper::launch() {
  if (stopping) return;
  // Null leaves no signal connected and no timer set, so nothing is tried again until start() is
  // called.
  process = startKintrel();
  if (!process) return;
  running_for.start();
  QProcess* p = process.get();
  QObject::connect(p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), p,
                   [this](int, QProcess::ExitStatus) { ended(); });
  // QProcess emits no finished() when the program could not be started, so that case is taken
  // here. A crash brings finished() as well and must not be handled twice.
  QObject::connect(p, &QProcess::errorOccurred, p, [this](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) ended();
  });
}

void KintrelKeeper::ended() {
  if (stopping || !process) return;
  // Not deleted here: this runs inside one of its own signals.
  process.release()->deleteLater();
  if (running_for.elapsed() >= kLongestPauseMs) pause_ms = kFirstPauseMs;
  TLOG(WARNING, kStartLog, "punch daemon ended, starting it again in %d ms\n", pause_ms);
  RemoveStalePortFile();
  restart.start(pause_ms);
  // The pauses run 1000, 2000, 4000, 8000, 16000, 32000, then 60000 ms: 32000 is past half the
  // limit, so it goes to the limit instead of 64000.
  pause_ms = pause_ms >= kLongestPauseMs / 2 ? kLongestPauseMs : pause_ms * 2;
}

void KintrelKeeper::stop() {
  stopping = true;
  restart.stop();
  if (!process) return;
  // Emptied before waiting: finished() can fire inside waitForFinished(), and ended() must then
  // find nothing to restart.
  std::unique_ptr<QProcess> p = std::move(process);
  if (p->state() != QProcess::NotRunning) {
    p->terminate();
    if (!p->waitForFinished(kStopWaitMs)) {
      TLOG(WARNING, kStartLog, "punch daemon did not end on SIGTERM, killing it\n");
      p->kill();
      p->waitForFinished(kStopWaitMs);
    }
  }
}

void catchSessionEndSignals(QObject* context, std::function<void(int)> on_end) {
  if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    TLOG(ERR, kStartLog, "no pipe for the session-end signals (%d); they end the program at once\n", errno);
    return;
  }
  auto* watcher = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, context);
  auto done = std::make_shared<bool>(false);
  QObject::connect(watcher, &QSocketNotifier::activated, context, [done, on_end] {
    unsigned char got[64];
    int signo = 0;
    // Empties the pipe; the non-blocking read ends the loop with -1 once nothing is left. Of
    // several signals in one read, the earliest counts.
    for (ssize_t n; (n = read(g_signal_pipe[0], got, sizeof got)) > 0;) signo = got[0];
    if (*done || signo == 0) return;
    *done = true;
    on_end(signo);
  });
  // The handlers go in last, when the pipe they write to exists.
  struct sigaction sa = {};
  sa.sa_handler = OnSessionEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaction(s, &sa, nullptr);
}
