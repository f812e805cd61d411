#include "version-browse.h"

VersionBrowse::VersionBrowse(QWidget* parent) : QDialog(parent) {}

VersionBrowse::~VersionBrowse() = default;

void VersionBrowse::slotShowVersion(PathInfo path_info) { m_shown.append(path_info); }

void VersionBrowse::slotHandleAllDownloadTaskBusy() { ++m_busy; }
