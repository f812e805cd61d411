// pellora's dealings with the Windows shell: the computer name, the refresh of open Explorer
// windows, change notifications, the start-up shortcut, the program files folder, the real
// form of a path and the folder icon of a sync folder. Called from the GUI thread and from
// worker threads; nothing here keeps state beyond the call record for tests.
#pragma once
#include <QString>
#include <QStringList>

#include "ustring.h"

// The computer name (at most 15 characters); false, and `name` untouched, on failure.
bool getComputerName(QString& name);

// Asks every open Explorer window to refresh; a window that does not answer within 1 s is
// left behind, so a hung one never holds up the caller.
void refreshExplorerWindows();

// Tells the shell that the item at `path` changed (and its folder, after XP).
void notifyPathChanged(const QString& path);

// The 32-bit program files folder, else the program files folder, else "".
QString getProgramFilesFolder();

// The start-up folder's "Kestrova Tessary.lnk", to the installed launcher when it exists,
// else to this program.
void createStartupShortcut();
void removeStartupShortcut();

// The real long form of an existing file or folder (case on disk, backslashes, no trailing
// separator); when it cannot be resolved, every '/' of `path` becomes '\' instead.
void toRealWindowsPath(ustring& path);

// Marks a sync folder as a system folder with the program's icon (its desktop.ini). An
// existing desktop.ini keeps its other lines and its encoding.
void setFolderIcon(const QString& folder);

// Called after a folder is linked; nothing to do on this system.
void syncFolderLinkedHook(const QString& folder);

// How often the shell functions with visible effects were called, for tests.
struct ShellCalls {
  int refresh_explorer = 0;
  int create_startup_shortcut = 0;
  int remove_startup_shortcut = 0;
  QStringList folder_icons;
};
ShellCalls shellCallsForTest();
void resetShellCallsForTest();
