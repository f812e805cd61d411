/*
 * Queues folders whose icons changed and passes them to a notifier in batches. pushPath may run on
 * any thread and fills m_updateList and m_covered under m_pMutex; the timer slot swaps the list
 * out under the same lock, expands each entry up to its sync folder, drops repeats and notifies
 * without holding the lock. The object lives on its own thread, so start() must run before queued
 * timer signals are handled, and stop() ends both the event loop and a pass in progress.
 */
#include "icon-updater.h"

#include <QMutexLocker>
#include <QSet>

#include "log.h"
#include "shell-functions.h"

namespace {

const char kLog[] = "icon_updater_debug";
constexpr int kPushedRecords = 4096;

bool IsSeparator(QChar c) { return c == '\\' || c == '/'; }

}  // namespace

// "C:/s/a/" becomes "C:\s\a", while "C:\" stays as it is, because "C:" without the separator is
// not the root folder in Windows paths.
QString CIconUpdater::nativePath(const QString& path) {
  QString p = path;
  p.replace('/', '\\');
  // A trailing separator names the same folder, except on a root.
  while (p.size() > 1 && p.endsWith('\\') && !isRootFolder(p)) p.chop(1);
  return p;
}

bool CIconUpdater::isRootFolder(const QString& native) {
  // "X:" or "X:\"
  if ((native.size() == 2 || (native.size() == 3 && IsSeparator(native[2]))) && native[1] == ':' &&
      native[0].isLetter())
    return true;
  if (native == QLatin1String("\\")) return true;
  // "\\server\share", with or without its trailing separator.
  if (native.startsWith(QLatin1String("\\\\"))) {
    // The search starts after the two leading separators. In "\\srv\share" the server ends at
    // index 5 and no later separator follows, so it is a root; "\\srv\share\a" has one before its
    // end and is not.
    const int server_end = native.indexOf('\\', 2);
    if (server_end < 0) return true;
    const int share_end = native.indexOf('\\', server_end + 1);
    return share_end < 0 || share_end == native.size() - 1;
  }
  return false;
}

// "C:\s\a" gives "C:\s", "C:\a" gives "C:\" and "\a" gives "\". A root is its own parent, so a
// climbing loop must test for it; a name without any separator gives an empty string.
QString CIconUpdater::parentFolder(const QString& native) {
  if (isRootFolder(native)) return native;
  const int cut = native.lastIndexOf('\\');
  if (cut < 0) return QString();
  QString parent = native.left(cut);
  // The parent of "C:\a" is the root "C:\", which keeps its separator.
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';
  if (parent.isEmpty()) parent = QStringLiteral("\\");
  return parent;
}

CIconUpdater::CIconUpdater(Notifier notify)
    : QObject(nullptr), m_pMutex(new QMutex), m_pThread(new QThread), m_notify(std::move(notify)) {
  if (!m_notify) m_notify = [](const QString& folder) { notifyPathChanged(folder); };
  moveToThread(m_pThread);
}

CIconUpdater::~CIconUpdater() {
  if (m_pThread->isRunning()) {
    // quit() ends the event loop but does not interrupt a running slot; the flag does that. The
    // wait is needed because destroying a QThread that still runs aborts the process.
    m_pThread->quit();
    m_bStop = true;
    m_pThread->wait();
  }
  {
    QMutexLocker lock(m_pMutex);
    m_updateList.clear();
    m_covered.clear();
  }
  delete m_pMutex;
  delete m_pThread;
}

void CIconUpdater::start() {
  // Clears the flag left by an earlier stop(); otherwise each pass would empty the queue without
  // notifying anyone.
  m_bStop = false;
  m_pThread->start(QThread::InheritPriority);
}

void CIconUpdater::stop() {
  m_pThread->quit();
  m_bStop = true;
  m_pThread->wait();
}

void CIconUpdater::pushPath(const QString& path, const QString& syncFolder) {
  {
    QMutexLocker lock(&m_recordLock);
    m_pushed.append(qMakePair(path, syncFolder));
    // Trimmed in chunks, so that a push costs no shift of the whole record.
    if (m_pushed.size() > 2 * kPushedRecords) m_pushed.remove(0, m_pushed.size() - kPushedRecords);
  }
  if (path.isEmpty() || syncFolder.isEmpty()) return;
  const QString folder = parentFolder(nativePath(path));
  // isPathDuplicate takes m_pMutex itself, so it must be called before the lock below. Two threads
  // can both pass this test with the same folder; the pass then drops the repeat.
  if (folder.isEmpty() || isPathDuplicate(folder)) return;
  TLOG(DEBUG, kLog, "CIconUpdater::pushPath  path:[%s]\n", folder.toUtf8().constData());
  IconUpdateEntry entry{folder, nativePath(syncFolder)};
  const QString folded = folder.toCaseFolded();
  QMutexLocker lock(m_pMutex);
  m_updateList.append(entry);
  m_covered.insert(folded);
  // For "c:\s\a" this adds "c:", "c:\", "c:\s" and "c:\s\", so a later push for any of these
  // folders is found with one look-up.
  for (int i = folded.indexOf('\\'); i >= 0; i = folded.indexOf('\\', i + 1)) {
    m_covered.insert(folded.left(i));
    m_covered.insert(folded.left(i + 1));
  }
}

bool CIconUpdater::isPathDuplicate(const QString& folder) {
  // A queued folder is `folder` itself or begins with `folder` and a separator: `folder` is
  // then the queued one or a folder above it, both of which m_covered holds.
  const QString f = nativePath(folder);
  {
    QMutexLocker lock(m_pMutex);
    if (m_covered.contains(f.toCaseFolded())) return true;
  }
  TLOG(DEBUG, kLog, "CIconUpdater::isPathDuplicate bl:[%d] path:[%s]\n", 0, f.toUtf8().constData());
  return false;
}

QStringList CIconUpdater::genPropagatePath(const IconUpdateEntry& entry) {
  QStringList out;
  if (entry.m_strPath.isEmpty() || entry.m_strSyncFolder.isEmpty()) return out;
  const QString p = nativePath(entry.m_strPath);
  const QString s = nativePath(entry.m_strSyncFolder);
  out << p;
  if (p.compare(s, Qt::CaseInsensitive) == 0) return out;
  const QByteArray sync_utf8 = s.toUtf8();
  QString cur = p;
  // With "C:\s\a\b" and sync folder "C:\s" the result is "C:\s\a\b", "C:\s\a", "C:\s". Only
  // lengths are compared, so the root test is what ends the climb when the root is longer than the
  // sync folder.
  while (cur.size() > s.size()) {
    if (isRootFolder(cur)) break;
    cur = parentFolder(cur);
    if (cur.isEmpty()) break;
    out << cur;
    TLOG(DEBUG, kLog, "CIconUpdater::genPropagatePath3  pathInsert:[%s]  m_strSyncFolder:[%s]\n",
         cur.toUtf8().constData(), sync_utf8.constData());
  }
  return out;
}

QVector<QPair<QString, QString>> CIconUpdater::pushedPaths() const {
  QMutexLocker lock(&m_recordLock);
  // Up to 8192 pairs can be held between two trims, so the newest 4096 are cut out here.
  return m_pushed.size() > kPushedRecords ? m_pushed.mid(m_pushed.size() - kPushedRecords) : m_pushed;
}

int CIconUpdater::queuedCount() const {
  QMutexLocker lock(m_pMutex);
  return m_updateList.size();
}

void CIconUpdater::slotUpdateAllPath_StartFromTimer() {
  ++m_passes;
  TLOG(DEBUG, kLog, "CIconUpdater:: update all path start.\n");
  QList<IconUpdateEntry> taken;
  {
    QMutexLocker lock(m_pMutex);
    // List and cover set are emptied together: a folder pushed from now on must be queued again,
    // since this pass may already be past it.
    taken.swap(m_updateList);
    m_covered.clear();
  }
  if (taken.isEmpty()) {
    TLOG(DEBUG, kLog, "CIconUpdater:: update list empty.\n");
    return;
  }
  QStringList folders;
  for (const IconUpdateEntry& e : taken) {
    if (m_bStop) break;
    folders << genPropagatePath(e);
  }
  // The first occurrence of each folder keeps its place.
  QStringList unique;
  QSet<QString> seen;
  for (const QString& f : folders) {
    const QString n = nativePath(f);
    if (seen.contains(n)) continue;
    seen.insert(n);
    unique << n;
  }
  for (const QString& f : unique) {
    if (m_bStop) break;
    m_notify(f);
    TLOG(DEBUG, kLog, "CIconUpdater:: refresh path:[%s], flag [%d]\n", f.toUtf8().constData(),
         static_cast<int>(m_bStop.load()));
  }
}
