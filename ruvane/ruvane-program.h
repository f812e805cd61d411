// The updater program: its paths, logger and translation, the single-instance rule, the
// thirteen options, update.conf, the proxy record and the Ruvane object; the exit code.
#pragma once
#include <QString>

int RuvaneMain(int argc, char** argv);

// The default of "temp-path": the user's own temporary folder as Windows has it, without its
// trailing separator; empty when there is none.
QString ruvaneDefaultTempPath();
// Makes that folder (owner only) when it is missing; true when it exists afterwards.
bool ruvaneMakeTempFolder(const QString& windows_path);
