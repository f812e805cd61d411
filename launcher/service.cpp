/*
 * Reads the version groups of the per-user copy and of the installation, and replaces the app
 * folder with a freshly extracted package. The replacement moves the old folder aside, extracts
 * into the vacant place, then either deletes the backup or moves it back. The versions read are
 * only stored here; a subclass compares them and decides whether to upgrade.
 */
#include "service.h"

#include <stdio.h>

#include <QSettings>
#include <QString>

#include "extractor.h"
#include "file-op-win.h"
#include "launcher-text.h"
#include "log.h"

namespace {

const char* const kLog = "service_debug";

// The [Version] group of an INFO file; keys it lacks leave `out` as it was.
void ReadVersionGroup(const ustring& info, ServiceVersion& out) {
  QSettings settings(launcher_text::HostPathQ(info), QSettings::IniFormat);
  settings.beginGroup(QStringLiteral("Version"));
  struct Key {
    const char* name;
    ustring* field;
  } keys[] = {{"major_version", &out.major_version},
              {"minor_version", &out.minor_version},
              {"build_version", &out.build_version},
              {"icon_overlay_version", &out.icon_overlay_version}};
  for (const Key& k : keys) {
    const QString key = QString::fromLatin1(k.name);
    if (settings.contains(key)) *k.field = ustring(settings.value(key).toString().toUtf8().toStdString());
  }
  settings.endGroup();
}

}  // namespace

// For C:/u/app, 0 gives C:/u/app_tmp and 7 gives C:/u/app_tmp7.
ustring backupPath(const ustring& app, int n) {
  ustring path = app + "_tmp";
  if (n == 0) return path;
  // Room for seven digits and the NUL; a longer number falls back to the unnumbered name.
  char postfix[8];
  int len = snprintf(postfix, sizeof postfix, "%d", n);
  if (len < 0 || static_cast<size_t>(len) >= sizeof postfix) {
    TLOG(ERR, kLog, "snprintf failed (continuing without postfix)\n");
    return path;
  }
  return path + postfix;
}

Service::Service(const ustring& installation, const ustring& app)
    : app_path_(app), installation_path_(installation) {}

Service::~Service() = default;

void Service::SetTimeout(int ms) { timeout_ = ms; }

ustring Service::packagePath() const { return installation_path_ + "/package/tessary.qab"; }

void Service::ReadInstalledVersion() {
  const ustring info = app_path_ + "/INFO";
  if (!IsFileExist(info, false)) {
    TLOG(INFO, kLog, "source does not exist\n");
    // The fields stay as they were, empty on a first call, which the atoi in NeedUpgrade turns
    // into 0.
    return;
  }
  ReadVersionGroup(info, installed_);
  TLOG(INFO, kLog, "source_version = (%s, %s, %s, %s)\n", installed_.major_version.c_str_utf8(),
       installed_.minor_version.c_str_utf8(), installed_.build_version.c_str_utf8(),
       installed_.icon_overlay_version.c_str_utf8());
}

void Service::ReadShippedVersion() {
  ReadVersionGroup(installation_path_ + "/INFO", shipped_);
  TLOG(INFO, kLog, "target_version = (%s, %s, %s, %s)\n", shipped_.major_version.c_str_utf8(),
       shipped_.minor_version.c_str_utf8(), shipped_.build_version.c_str_utf8(),
       shipped_.icon_overlay_version.c_str_utf8());
}

int Service::ExtractPackage() {
  // After a backup the app folder has been renamed away, so it is made again here.
  if (FSMKDir(app_path_, true) != 0) {
    TLOG(ERR, kLog, "failed to create folder: '%s'\n", app_path_.c_str_utf8());
    return -1;
  }
  const ustring package = packagePath();
  TLOG(INFO, kLog, "extract package: '%s' -> '%s'\n", package.c_str_utf8(), app_path_.c_str_utf8());
  Extractor extractor(app_path_, package);
  return extractor.Extract();
}

int Service::BackupExtractRollback() {
  ustring backup;
  int used = 0;
  if (IsFileExist(app_path_, false)) {
    const int kTries = 100;
    for (used = 0; used < kTries; ++used) {
      backup = backupPath(app_path_, used);
      // A failed rename moves on to the next name, from _tmp up to _tmp99.
      if (FSRename(app_path_, backup, false) == 0) break;
      TLOG(ERR, kLog, "failed to backup app from '%s' -> '%s'\n", app_path_.c_str_utf8(), backup.c_str_utf8());
    }
    // Only a loop that ran out of names leaves 100 here, and the app folder is then still in its
    // place.
    if (used == kTries) {
      TLOG(ERR, kLog, "failed to backup app from '%s' -> '%s' at max retries, exiting\n", app_path_.c_str_utf8(),
           backup.c_str_utf8());
      return -1;
    }
  }

  if (ExtractPackage() != 0) {
    // Empty only when no app folder existed, for the loop sets it on its first pass.
    if (backup.empty()) {
      TLOG(ERR, kLog, "Failed to extract package, and no old installation to rollback\n");
    } else {
      TLOG(ERR, kLog, "Failed to extract package, rollback to old installation\n");
      // The partly extracted folder has to go first, since the backup needs its name back.
      FSRemove(app_path_, false);
      FSRename(backup, app_path_, false);
    }
    return -1;
  }

  TLOG(INFO, kLog, "user installation is ready, removing backup app\n");
  // Also clears the names tried before the one that worked: with used at 2, _tmp, _tmp1 and _tmp2
  // are removed. Without an old folder used is 0, so a leftover _tmp is removed as well.
  for (int j = 0; j <= used; ++j) FSRemove(backupPath(app_path_, j), false);
  return 0;
}
