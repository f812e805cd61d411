// The per-user root R: the folder two levels above the program's own (app\bin under it), in
// its Windows form with '/' separators ("C:/Users/u/AppData/Local/Tessary"). Paths that go to
// Qt's file classes or to a child process are turned into host paths with w32::WindowsToHost.
#pragma once
#include <QString>

// R, from the application's folder (needs the application object) unless a test has set it.
QString perUserRoot();

// Tests only: R from now on is `windows_root` (cleaned); an empty text goes back to the
// program's folder.
void setPerUserRootForTest(const QString& windows_root);
