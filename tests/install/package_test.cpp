// The package and the installation folder that the build makes, read the way the programs
// read them: the archive's entries, the shipped settings through their own readers, the
// images by the theme's ids, the help pages by language code, and the install step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSettings>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blackwhitelist.h"
#include "config.h"
#include "kvel-locale.h"
#include "tessary-version.h"
#include "ui-theme.h"
#include "user-root.h"
#include "w32_paths.h"

namespace {

const std::string kInstallation = INSTALLATION_DIR;
const std::string kSource = SOURCE_DIR;
// Built from kInstallation, so it must stay below it: globals of one source file are initialized
// in the order they are written.
const std::string kQab = kInstallation + "/package/tessary.qab";

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Output of a shell command; `rc` its exit status.
std::string Shell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  // If the shell cannot be started, `rc` stays untouched, which is why callers set it to -1
  // beforehand.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  // A command ended by a signal has no exit status and is reported as -1.
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A set, so repeated lines merge and the order is lost. A count of 1 in the tests below therefore
// means "present", not "listed once".
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.insert(l);
  return lines;
}

// Empty parts are dropped, so "a,,b," gives a and b.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

bool IsFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names of the image list that the build draws from.
std::vector<std::string> ImageNames() {
  std::vector<std::string> names;
  std::istringstream in(ReadFile(kSource + "/install/images/images.list"));
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    // The name ends at the first space. A line without one is taken whole, since find then gives
    // npos.
    names.push_back(l.substr(0, l.find(' ')));
  }
  return names;
}

// The files of a folder of the source tree, relative to it.
std::vector<std::string> SourceFiles(const std::string& folder) {
  std::vector<std::string> files;
  // find prints "./conf/filter"; cutting two characters leaves "conf/filter", the form in which
  // the archive lists its entries.
  for (const std::string& f : Lines(Shell("cd " + Quote(folder) + " && find . -type f | sort")))
    files.push_back(f.substr(2));
  return files;
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/install-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the folder with all its content. Don't copy a TempFolder: the first copy to go would
  // delete the folder under the other.
  ~TempFolder() { Shell("rm -rf " + Quote(path_)); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fresh per-user root R whose app folder holds the package's content.
struct UnpackedRoot {
  TempFolder dir;
  std::string app() const { return dir.path() + "/app"; }
  UnpackedRoot() {
    int rc = -1;
    const std::string out = Shell("mkdir -p " + Quote(app()) + " " + Quote(dir.path() + "/data") +
                                " && tar -xzf " + Quote(kQab) + " -C " + Quote(app()), &rc);
    // A constructor cannot use ASSERT, so a failed unpacking is reported here and the test runs on
    // with an incomplete folder.
    EXPECT_EQ(rc, 0) << out;
  }
};

QApplication& App() {
  // QApplication keeps references to argc and argv for its whole life, so they are static like the
  // application itself, which is built once on the first call.
  static int argc = 1;
  static char name[] = "install_package_tests";
  static char* argv[] = {name, nullptr};
  // Has to be set before the application is built. It lets the tests run without a display, while
  // a platform chosen by the caller is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

TEST(Package, HoldsEveryShippedFileAndEveryBuiltProgram) {
  ASSERT_TRUE(IsFile(kQab)) << kQab;
  int rc = -1;
  const std::set<std::string> entries = Lines(Shell("tar -tzf " + Quote(kQab), &rc));
  ASSERT_EQ(rc, 0);

  // The expectation is put together from the source tree, the image list, the language list and
  // the build's list of programs, so a newly added file is covered without a change here.
  std::vector<std::string> expected{"INFO"};
  for (const std::string& p : Split(BUILT_PROGRAMS, ',')) expected.push_back("bin/" + p);
  for (const std::string& f : SourceFiles(kSource + "/install/app")) expected.push_back(f);
  for (const std::string& n : ImageNames()) expected.push_back("images/" + n);
  for (const QString& code : KvelLocale::supportedLanguages())
    expected.push_back("help/help_" + code.toStdString() + ".html");
  for (const std::string& e : expected) EXPECT_EQ(entries.count(e), 1u) << e;

  // The daemon needs the defaults it copies into each session; the programs, to exist.
  for (const char* must : {"bin/pellora.exe", "bin/dravik.exe", "bin/kintrel.exe", "conf/whitelist.filter",
                           "conf/force-hash-check-list.filter", "conf/blacklist.filter", "conf/filter", "conf/services.conf", "conf/update.conf",
                           "log_template/syncfolder_c.debug"})
    EXPECT_EQ(entries.count(must), 1u) << must;
  // Nothing but the app folder's content: no absolute path, no way out of it.
  for (const std::string& e : entries) {
    // Entries are never empty, since Lines drops blank lines, so the first character exists.
    EXPECT_NE(e[0], '/') << e;
    // Stricter than a check for a ".." folder: a name such as "a..b" is refused as well.
    EXPECT_EQ(e.find(".."), std::string::npos) << e;
  }
}

TEST(Package, InstallationFolderHoldsWhatLauncherReads) {
  EXPECT_TRUE(IsFile(kInstallation + "/INFO"));
  EXPECT_TRUE(IsFile(kInstallation + "/log/launcher.debug"));
  EXPECT_TRUE(IsFile(kInstallation + "/images/ico_72_tessary.png"));
  if (HAS_LAUNCHER) {
    EXPECT_EQ(access((kInstallation + "/bin/launcher.exe").c_str(), X_OK), 0);
  }
  Config levels;
  // Config takes a Windows path, so the host path is converted first.
  EXPECT_EQ(levels.read(ustring(w32::HostToWindowsUtf8(kInstallation + "/log/launcher.debug").c_str())), 0);
  EXPECT_EQ(levels[ustring("launcher_debug")], ustring("4"));
}

TEST(ShippedFiles, ReadBackAsTheProgramsReadThem) {
  UnpackedRoot root;
  auto win = [&](const std::string& rel) { return ustring(w32::HostToWindowsUtf8(root.app() + "/" + rel).c_str()); };

  WhiteListCpp white;
  ASSERT_EQ(white.Load(win("conf/whitelist.filter")), 0);
  // A result of 0 means that the name passes. The samples cover a capital extension, no extension
  // and a double one.
  for (const char* name : {"report.docx", "photo.JPG", "Makefile", "archive.tar.gz"})
    EXPECT_EQ(white.Test(ustring(name)), 0) << name << " is held back by the shipped white list";
  ForceHashCheckListCpp force;
  ASSERT_EQ(force.Load(win("conf/force-hash-check-list.filter")), 0);
  EXPECT_EQ(force.Test(ustring("report.docx")), 0);
  // The rules every new session starts from, and the system filter of the selective-sync
  // dialog: both ship and load.
  BlackList2 defaults;
  ASSERT_EQ(defaults.Load(win("conf/blacklist.filter")), 0);
  EXPECT_EQ(defaults.GetMajorVersion(), 1u);
  EXPECT_EQ(defaults.GetMinorVersion(), 1u);
  // For the black lists a result other than 0 means that the path is filtered out, and 0 that it
  // is synced.
  EXPECT_NE(defaults.TestDirectoryPath(ustring("/.git")), 0);  // names beginning with "."
  EXPECT_NE(defaults.TestFilePath(ustring("/docs/desktop.ini")), 0);
  EXPECT_EQ(defaults.TestFilePath(ustring("/docs/report.docx")), 0);
  EXPECT_EQ(defaults.TestDirectoryPath(ustring("/docs")), 0);
  BlackList2 system;
  ASSERT_EQ(system.Load(win("conf/filter")), 0);
  for (const char* kept : {"/.KestrovaWorkingDirectory", "/#KvelRecycle"})
    EXPECT_NE(system.TestDirectoryPath(ustring(kept)), 0) << kept;
  EXPECT_EQ(system.TestDirectoryPath(ustring("/docs")), 0);
  EXPECT_EQ(system.TestFilePath(ustring("/docs/report.docx")), 0);

  Config services;
  ASSERT_EQ(services.read(win("conf/services.conf")), 0);
  for (const char* key : {"lookup_host", "lookup_global_host", "relay_check_constant", "tunnel_service_host",
                          "tunnel_token_multiplier", "tunnel_token_addend", "tunnel_token_iv"}) {
    // The value has to be empty, which alone would not show that the key is there, so the key is
    // looked up among the entries. Writing a default into the shipped file fails this test.
    bool found = false;
    for (const auto& kv : services) found = found || kv.first == ustring(key);
    EXPECT_TRUE(found) << key;
    EXPECT_TRUE(services[ustring(key)].empty()) << key << " has a built-in value";
  }
  Config levels;
  ASSERT_EQ(levels.read(win("log_template/syncfolder_c.debug")), 0);
  for (const auto& kv : levels) EXPECT_EQ(kv.second, ustring("4")) << kv.first.c_str_utf8();
  // The loop above would also pass on a file without entries, so some components are asked for by
  // name.
  for (const char* component : {"worker_debug", "syncer_debug", "ui_mgr_debug", "punchd", "ruvane", "stream"})
    EXPECT_EQ(levels[ustring(component)], ustring("4")) << component;

  // QSettings reports no error for a file that does not exist, so it is the contains() checks that
  // prove the file is there. "server/host" is the key host in the section [server].
  QSettings update(QString::fromStdString(root.app() + "/conf/update.conf"), QSettings::IniFormat);
  EXPECT_EQ(update.status(), QSettings::NoError);
  EXPECT_TRUE(update.contains("server/host"));
  EXPECT_TRUE(update.contains("server/path"));

  // One version, read by launcher from both INFO files and shown by the about box.
  for (const std::string& info : {root.app() + "/INFO", kInstallation + "/INFO"}) {
    // Both INFO files are held against the version constants compiled into this test, so neither
    // can drift from the programs or from the other.
    QSettings s(QString::fromStdString(info), QSettings::IniFormat);
    EXPECT_EQ(s.value("Version/major_version").toString(), QString::number(TESSARY_VERSION_MAJOR)) << info;
    EXPECT_EQ(s.value("Version/minor_version").toString(), QString::number(TESSARY_VERSION_MINOR)) << info;
    EXPECT_EQ(s.value("Version/build_version").toString(), QString::number(TESSARY_VERSION_BUILD)) << info;
    EXPECT_FALSE(s.value("Version/icon_overlay_version").toString().isEmpty()) << info;
    EXPECT_EQ(s.value("Package/installer").toString(), QStringLiteral("portable")) << info;
  }
}

TEST(ShippedFiles, EveryImageIdAndHelpPageIsThere) {
  // Qt needs a running application object before it can make a QPixmap.
  App();
  UnpackedRoot root;
  // Points the per-user root at the unpacked folder before the theme is made, so that the images
  // come from the package.
  setPerUserRootForTest(QString::fromStdString(w32::HostToWindowsUtf8(root.dir.path())).replace('\\', '/'));
  UiTheme theme;
  for (int id = 0; id <= 56; ++id) {
    if (id == 20) continue;  // the theme has no image 20
    // A null pixmap means that the file is missing or cannot be decoded as an image.
    EXPECT_FALSE(theme.getPixmap(id).isNull()) << "image " << id;
  }
  for (const QString& code : KvelLocale::supportedLanguages()) {
    const std::string page = root.app() + "/help/help_" + code.toStdString() + ".html";
    EXPECT_TRUE(IsFile(page)) << page;
    EXPECT_NE(ReadFile(page).find("Tessary"), std::string::npos) << page;
  }
  // Takes the test root back before `root` deletes the folder. The checks above are all EXPECT, so
  // a failure among them does not skip this line.
  setPerUserRootForTest(QString());
}

TEST(InstallStep, TwiceLeavesOneCleanInstallation) {
  TempFolder drive_c;
  // The two variables are set for this one command only. The empty temporary folder is passed to
  // the script as the root of drive C:.
  const std::string cmd = "INSTALL_SKIP_BUILD=1 BUILD_DIR=" + Quote(BUILD_DIR) + " bash " +
                          Quote(kSource + "/scripts/install.sh") + " " + Quote(drive_c.path());
  const std::string parent = drive_c.path() + "/Program Files (x86)/Kestrova";
  const std::string dest = parent + "/Tessary";
  int rc = -1;
  std::string out = Shell(cmd, &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(ReadFile(dest + "/package/tessary.qab"), ReadFile(kQab));
  EXPECT_EQ(ReadFile(dest + "/INFO"), ReadFile(kInstallation + "/INFO"));

  // An older installation with a file the new build does not ship.
  {
    // The block closes both streams, so their content is on disk before the script runs again.
    std::ofstream stale(dest + "/stale.txt");
    stale << "left by an older build\n";
    std::ofstream info(dest + "/INFO", std::ios::trunc);
    info << "[Version]\nmajor_version=3\nminor_version=0\nbuild_version=1000\n";
  }
  // The second run must replace the folder, not copy over it: copying would renew INFO but leave
  // stale.txt behind.
  out = Shell(cmd, &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_FALSE(IsFile(dest + "/stale.txt"));
  EXPECT_EQ(ReadFile(dest + "/INFO"), ReadFile(kInstallation + "/INFO"));
  // -A lists hidden names too, so a backup or staging folder left next to the installation would
  // show up.
  EXPECT_EQ(Lines(Shell("ls -A " + Quote(parent))), std::set<std::string>{"Tessary"});
  EXPECT_NE(out.find("launcher.exe"), std::string::npos) << out;
}

}  // namespace
