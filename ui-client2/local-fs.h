// The local folders as the windows see them: drive-letter paths listed, tested, made and
// renamed through the Win32 layer, with the meaning Qt's file classes give them on Windows.
// Qt on this host would take "C:\x" for a relative name and "hidden" for a leading dot, so
// every window that hands a drive-letter path to QDir, QFileInfo or QDir::drives() asks
// here instead.
//
// Paths may use '\' or '/'. Listing filters keep Qt's meaning on Windows:
//   Dirs / Files     folders / files (devices count as neither)
//   Hidden           also entries with FILE_ATTRIBUTE_HIDDEN (left out otherwise)
//   NoSymLinks       no reparse point (symbolic links, junctions, mount points)
//   System           also devices and broken links; FILE_ATTRIBUTE_SYSTEM alone never
//                    leaves an entry out (a sync folder with its icon is SYSTEM)
//   NoDot/NoDotDot   no "." / ".."; a name that begins with "." is an ordinary name
// Safe from any thread; nothing is cached here.
#pragma once
#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace localfs {

struct Entry {
  QString name;       // as stored
  QString file_path;  // the folder's path + "/" + name ('/' separators, like QFileInfo::filePath)
  uint32_t attributes = 0;
};

// The entries of `folder` that pass `filters`, in the layer's listing order (unsorted); empty
// when the folder cannot be listed.
QList<Entry> entryList(const QString& folder, QDir::Filters filters);

// The machine's drives in order, as QDir::drives() gives their file paths ("C:/", "D:/").
QStringList drives();

bool exists(const QString& path);
// True for the root of a drive ("X:\" or "X:/"), as Qt's test of a Windows path.
bool isRoot(const QString& path);
// QDir(folder).mkdir(name) and QDir(folder).rename(from, to): false when the item is there
// already or the layer refuses.
bool mkdir(const QString& folder, const QString& name);
bool rename(const QString& folder, const QString& from, const QString& to);
// QDir::homePath(): the user's profile folder with '/' separators ("C:/Users/u").
QString homePath();
// The path with '\' separators, the form the layer takes.
QString nativePath(const QString& path);
// The drive root of a drive-letter path ("Y:\" for "Y:\docs"); "" without a drive letter.
QString driveRoot(const QString& path);

}  // namespace localfs
