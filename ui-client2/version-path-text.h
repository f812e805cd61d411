// How the version windows show a path: names split at the last separator of either kind, since
// the NAS's paths use '/' and the saved files' Windows paths '\'.
#pragma once
#include <QString>

// The last component ("a.txt" of "/docs/a.txt" or "D:\out\a.txt"); the whole text when it has
// no separator.
inline QString lastPathComponent(const QString& path) {
  const int at = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.mid(at + 1);
}

// The folder of a Windows path with '\' separators ("D:\out" of "D:/out/a.txt"); a drive's root
// keeps its separator ("D:\"), as the folder of "D:\a.txt" is the root, not the current folder
// of D:. Empty when the path has no separator.
inline QString windowsFolderOf(const QString& path) {
  const int at = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  if (at < 0) return QString();
  QString folder = path.left(at);
  folder.replace(QLatin1Char('/'), QLatin1Char('\\'));
  if (folder.size() == 2 && folder[1] == QLatin1Char(':')) folder += QLatin1Char('\\');
  return folder;
}
