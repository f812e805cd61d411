// pellora's dealings with the Windows shell. toRealWindowsPath is the real function; the
// Explorer refresh, the folder icon and the start-up shortcut are stand-ins until the shell
// integration exists: they only count their calls (with no Explorer window open, the refresh
// sends nothing on Windows either).
#pragma once
#include <QString>
#include <QStringList>

#include "ustring.h"

// The real long form of an existing file or folder (case on disk, backslashes, no trailing
// separator); when it cannot be resolved, every '/' of `path` becomes '\' instead.
void toRealWindowsPath(ustring& path);

void refreshExplorerWindows();
void setFolderIcon(const QString& folder);
void createStartupShortcut();
void removeStartupShortcut();

// What the stand-ins were asked, for tests.
struct ShellCalls {
  int refresh_explorer = 0;
  int create_startup_shortcut = 0;
  int remove_startup_shortcut = 0;
  QStringList folder_icons;
};
ShellCalls shellCallsForTest();
void resetShellCallsForTest();
