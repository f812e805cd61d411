// One update attempt of Ruvane in-process against the update-server simulator: which answer
// ends how, what is downloaded, the updater's command line as it arrives, the user's consent
// through the tray, and the checks of what the server names.
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QMetaObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "ruvane.h"
#include "ruvane_fixture.h"
#include "ui-string-table.h"
#include "win32.h"

using ruvanetest::Md5Hex;
using ruvanetest::Payload;
using ruvanetest::RuvaneGuiTest;
using ruvanetest::UpdaterRun;
using testsupport::PollEventsUntil;

namespace {

// The spaces in this path would split it into several arguments if the command line were built
// without quotes, so the runs below check the quoting too.
const QString kRoot = "C:\\Program Files (x86)\\Kestrova\\Tessary";
const QString kPortable = "C:\\Users\\u\\AppData\\Local\\Tessary";

// Drives one attempt at a time: Make builds a Ruvane, Answer sets what the simulator replies to
// the query, and Run starts the attempt and pumps events until it ends. Answer has to come before
// Run, since the query goes out after start().
class FlowTest : public RuvaneGuiTest {
 protected:
  void SetUp() override {
    RuvaneGuiTest::SetUp();
    initUiStringTable();
  }

  // A fresh Ruvane on a fresh private temp folder.
  void Make(const QString& temp_rel) {
    // temp is the folder in the Windows form given to Ruvane; temp_host is the same folder as the
    // host's file calls see it, below c.
    temp = MakeFolder(temp_rel);
    temp_host = c + "/" + temp_rel;
    ruvane.reset(new Ruvane);
    // With an exit function that does nothing, the end of an attempt leaves the test process
    // running and shows up in exitCode() instead.
    ruvane->setExitFunction([](int) {});
    ruvane->setQueryUrl(QString::fromStdString(sim.Url("/update")));
    ruvane->setClientVersion(3320);
    ruvane->setServerVersions({3400});
    ruvane->setTempPath(temp);
    ruvane->setRootPath(kRoot);
    ruvane->setPortablePath(kPortable);
  }
  // Starts the attempt and waits for its end (or for `until`).
  void Run(const std::function<bool()>& until = {}) {
    ruvane->start();
    // exitCode() stays at -1 while an attempt is open. Tests that look at a state in the middle of
    // one pass until, as the exit code alone would keep them here up to the time limit.
    ASSERT_TRUE(PollEventsUntil([&] { return ruvane->exitCode() != -1 || (until && until()); }, 30000)) << Log();
  }
  bool Answer(const QJsonObject& o) { return sim.Answer(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString()); }

 public:

  std::vector<std::string> BaseArgv() const {
    return {"--root-path", kRoot.toStdString(), "--portable-path", kPortable.toStdString()};
  }

  std::unique_ptr<Ruvane> ruvane;
  QString temp;
  QString temp_host;
};

// --- Answers → exit code, tray, downloads and the updater's argv. ----------------------------

struct FlowRow {
  const char* name;
  std::function<QJsonObject(FlowTest&)> answer;
  int exit;
  bool shown;
  size_t downloads;
  bool runs;
  std::vector<std::string> extra;  // after the four path arguments
  const char* logged;
};

TEST_F(FlowTest, EachAnswerEndsAsItShould) {
  const QByteArray pack = Payload(70000, 3);
  ASSERT_TRUE(sim.ServeFile("pack.bin", pack.toStdString()));
  const auto with_pack = [pack](FlowTest& t) {
    return QJsonObject{{"updater", t.Updater()},
                       {"update_pack", QJsonObject{{"name", "pack.bin"},
                                                   {"url", QString::fromStdString(t.sim.Url("/files/pack.bin"))},
                                                   {"checksum", QString::fromLatin1(Md5Hex(pack))}}}};
  };
  // Names are cut to their last component first and judged after that: "../../x/updater.exe"
  // becomes updater.exe and runs, while ".." and "x/" leave no usable name and are refused. The
  // updater and the pack are both checked before the first transfer, so a good updater with a
  // badly named pack still counts 0 downloads. An update_pack or updater_args of the wrong type is
  // treated as if it were absent.
  const FlowRow rows[] = {
      {"empty answer", [](FlowTest&) { return QJsonObject(); }, 0, false, 0, false, {},
       "Updater return empty response. No need to update."},
      {"no updater", [](FlowTest&) { return QJsonObject{{"other", 1}}; }, 1, false, 0, false, {},
       "Fail to run auto update. (reason: No updater information in response.)"},
      {"updater only", [](FlowTest& t) { return QJsonObject{{"updater", t.Updater()}}; }, 0, true, 1, true, {},
       "Start download updater. (url: "},
      {"with an update pack", with_pack, 0, true, 2, true, {"--update-pack-path", "@temp\\pack.bin"},
       "Updater requires update pack, download it."},
      {"update pack empty", [](FlowTest& t) { return QJsonObject{{"updater", t.Updater()}, {"update_pack", QJsonObject()}}; },
       0, true, 1, true, {}, "Download updater done."},
      {"update pack not an object",
       [](FlowTest& t) { return QJsonObject{{"updater", t.Updater()}, {"update_pack", "x"}}; }, 0, true, 1, true, {},
       "Download updater done."},
      {"updater args with a number and quotes",
       [](FlowTest& t) {
         // The number 3 is not a string and arrives as an empty argument, so the ones after it
         // keep their places. The quotes and the trailing backslash have to survive the command
         // line.
         return QJsonObject{{"updater", t.Updater()}, {"updater_args", QJsonArray{"a", 3, "b \"q\" c\\"}}};
       },
       0, true, 1, true, {"a", "", "b \"q\" c\\"}, "Start running updater with commmand: "},
      {"updater args not an array",
       [](FlowTest& t) { return QJsonObject{{"updater", t.Updater()}, {"updater_args", "x"}}; }, 0, true, 1, true, {},
       "Start running updater."},
      {"name with folder parts", [](FlowTest& t) { return QJsonObject{{"updater", t.Updater("../../x/updater.exe")}}; },
       0, true, 1, true, {}, "Start running updater."},
      {"name with backslash parts",
       [](FlowTest& t) { return QJsonObject{{"updater", t.Updater("..\\..\\Windows\\updater.exe")}}; }, 0, true, 1,
       true, {}, "Start running updater."},
      {"name ..", [](FlowTest& t) { return QJsonObject{{"updater", t.Updater("..")}}; }, 1, false, 0, false, {},
       "(reason: Invalid file name in response.)"},
      {"name ending in a separator", [](FlowTest& t) { return QJsonObject{{"updater", t.Updater("x/")}}; }, 1, false,
       0, false, {}, "(reason: Invalid file name in response.)"},
      {"empty name", [](FlowTest& t) { return QJsonObject{{"updater", t.Updater("")}}; }, 1, false, 0, false, {},
       "(reason: Invalid file name in response.)"},
      {"name with a stream", [](FlowTest& t) { return QJsonObject{{"updater", t.Updater("u.exe:evil")}}; }, 1, false,
       0, false, {}, "(reason: Invalid file name in response.)"},
      {"name with a control character",
       [](FlowTest& t) { return QJsonObject{{"updater", t.Updater(QString("u\x01.exe"))}}; }, 1, false, 0, false, {},
       "(reason: Invalid file name in response.)"},
      {"a device name", [](FlowTest& t) { return QJsonObject{{"updater", t.Updater("NUL.exe")}}; }, 1, false, 0, false,
       {}, "(reason: Invalid file name in response.)"},
      {"an over-long name", [](FlowTest& t) { return QJsonObject{{"updater", t.Updater(QString(300, 'n') + ".exe")}}; },
       1, false, 0, false, {}, "(reason: Invalid file name in response.)"},
      {"updater not an object", [](FlowTest&) { return QJsonObject{{"updater", 5}}; }, 1, false, 0, false, {},
       "(reason: Invalid file name in response.)"},
      {"file address",
       [](FlowTest& t) {
         QJsonObject u = t.Updater();
         // The rest of the answer is valid, so the scheme alone causes the refusal. Qt's network
         // manager opens file: and qrc: addresses as well as http, so without the check a local
         // file would be read as the download.
         u["url"] = "file:///bin/sh";
         return QJsonObject{{"updater", u}};
       },
       1, false, 0, false, {}, "(reason: Invalid download address in response.)"},
      {"resource address",
       [](FlowTest& t) {
         QJsonObject u = t.Updater();
         u["url"] = "qrc:/images/icon_upgrade.png";
         return QJsonObject{{"updater", u}};
       },
       1, false, 0, false, {}, "(reason: Invalid download address in response.)"},
      {"pack with a bad name, nothing fetched",
       [pack](FlowTest& t) {
         return QJsonObject{{"updater", t.Updater()},
                            {"update_pack", QJsonObject{{"name", ".."},
                                                        {"url", QString::fromStdString(t.sim.Url("/files/pack.bin"))},
                                                        {"checksum", QString::fromLatin1(Md5Hex(pack))}}}};
       },
       1, false, 0, false, {}, "(reason: Invalid file name in response.)"},
  };
  int n = 0;
  for (const FlowRow& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t files_before = FileRequests();
    const size_t runs_before = ruvanetest::ReadRuns(record).size();
    // Each row needs a folder of its own: the updater.exe of an earlier row would pass the
    // checksum and be used without a transfer, and the download count would come out as 0.
    Make(QString("Temp%1").arg(n++));
    ASSERT_TRUE(Answer(row.answer(*this))) << sim.error();
    Run();
    EXPECT_EQ(row.exit, ruvane->exitCode()) << Log();
    EXPECT_EQ(row.shown, ruvane->trayIcon()->isVisible());
    EXPECT_EQ(row.downloads, FileRequests() - files_before);
    EXPECT_TRUE(Logged(row.logged)) << Log();
    if (!row.runs) {
      // Nothing reports that an updater was not started, so the loop runs a little longer before
      // the record is read.
      PollEventsUntil([] { return false; }, 100);
      EXPECT_EQ(runs_before, ruvanetest::ReadRuns(record).size());
      continue;
    }
    const std::vector<UpdaterRun> runs = WaitRuns(runs_before + 1);
    ASSERT_EQ(runs_before + 1, runs.size()) << Log();
    std::vector<std::string> want = BaseArgv();
    for (std::string a : row.extra) {
      // "@temp" is five characters long, and what follows is appended to this row's folder:
      // "@temp\pack.bin" in the row using Temp3 becomes that folder's path followed by \pack.bin.
      if (a.rfind("@temp", 0) == 0) a = temp.toStdString() + a.substr(5);
      want.push_back(a);
    }
    EXPECT_EQ(want, runs.back().argv);
    EXPECT_EQ(QDir(temp_host).canonicalPath().toStdString(), runs.back().cwd);
    EXPECT_TRUE(QFile::exists(temp_host + "/updater.exe"));
    EXPECT_EQ("Updating...", ruvane->trayIcon()->toolTip().toStdString());
    EXPECT_EQ("Kestrova Tessary", ruvane->lastNotice().title.toStdString());
    EXPECT_EQ("Updating...", ruvane->lastNotice().text.toStdString());
    EXPECT_EQ(QSystemTrayIcon::Information, ruvane->lastNotice().icon);
    EXPECT_EQ(5000, ruvane->lastNotice().ms);
  }
  // Nothing the server named went outside the temp folders.
  EXPECT_FALSE(QFile::exists(c + "/x/updater.exe"));
  EXPECT_FALSE(QFile::exists(c + "/Windows/updater.exe"));
}

TEST_F(FlowTest, ToolTipWhileDownloading) {
  Make("Temp");
  ASSERT_TRUE(sim.ServeFile("updater.exe", updater.toStdString(), "stall", 10));
  ASSERT_TRUE(Answer(QJsonObject{{"updater", Updater()}}));
  // The stall after 10 bytes holds the attempt in its download state, so no exit code comes; the
  // first file request marks the moment to look at the tray.
  Run([&] { return FileRequests() > 0; });
  EXPECT_TRUE(ruvane->trayIcon()->isVisible());
  EXPECT_EQ("Downloading...", ruvane->trayIcon()->toolTip().toStdString());
  sim.Release();
}

// --- The user's consent. -------------------------------------------------------------------

struct ClickRow {
  const char* name;
  std::vector<QSystemTrayIcon::ActivationReason> ignored;  // invoked first, nothing runs
  bool message_click;                                       // then the notice's click...
  QSystemTrayIcon::ActivationReason reason;                 // ...or this activation
};

TEST_F(FlowTest, ConsentNeededWaitsForTheClick) {
  const ClickRow rows[] = {
      {"notice clicked", {QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}, true, QSystemTrayIcon::Unknown},
      {"single click", {QSystemTrayIcon::MiddleClick}, false, QSystemTrayIcon::Trigger},
      {"double click", {QSystemTrayIcon::Context}, false, QSystemTrayIcon::DoubleClick},
  };
  int n = 0;
  for (const ClickRow& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t runs_before = ruvanetest::ReadRuns(record).size();
    Make(QString("Temp%1").arg(n++));
    ASSERT_TRUE(Answer(QJsonObject{{"updater", Updater("updater.exe", true)}}));
    // The attempt now waits for the user, so the exit code stays at -1 and the until condition has
    // to end the wait. The notice is read from the Ruvane made for this row, so a text from an
    // earlier row cannot satisfy it.
    Run([&] { return Logged("Download updater done.") && !ruvane->lastNotice().text.isEmpty(); });
    EXPECT_EQ(-1, ruvane->exitCode());
    const std::string click = "A new version of Tessary is available. Click here to update.";
    EXPECT_EQ(click, ruvane->trayIcon()->toolTip().toStdString());
    EXPECT_EQ(click, ruvane->lastNotice().text.toStdString());
    EXPECT_EQ("Kestrova Tessary", ruvane->lastNotice().title.toStdString());
    EXPECT_EQ(60000, ruvane->lastNotice().ms);
    // Invoking the tray icon's signal by name acts like a user's click without needing a real
    // tray. A request for the context menu or a middle click does not count as consent.
    for (QSystemTrayIcon::ActivationReason r : row.ignored)
      ASSERT_TRUE(QMetaObject::invokeMethod(ruvane->trayIcon(), "activated", Q_ARG(QSystemTrayIcon::ActivationReason, r)));
    PollEventsUntil([] { return false; }, 200);
    EXPECT_EQ(-1, ruvane->exitCode());
    EXPECT_EQ(runs_before, ruvanetest::ReadRuns(record).size());
    if (row.message_click)
      ASSERT_TRUE(QMetaObject::invokeMethod(ruvane->trayIcon(), "messageClicked"));
    else
      ASSERT_TRUE(
          QMetaObject::invokeMethod(ruvane->trayIcon(), "activated", Q_ARG(QSystemTrayIcon::ActivationReason, row.reason)));
    // A second click before the loop ends starts nothing more.
    ASSERT_TRUE(QMetaObject::invokeMethod(ruvane->trayIcon(), "messageClicked"));
    ASSERT_TRUE(PollEventsUntil([&] { return ruvane->exitCode() != -1; }, 5000));
    EXPECT_EQ(0, ruvane->exitCode());
    EXPECT_EQ(runs_before + 1, WaitRuns(runs_before + 1).size());
    PollEventsUntil([] { return false; }, 200);
    // WaitRuns is asked for just the one expected run; this second look after a pause is what
    // would catch a run started by the extra click.
    EXPECT_EQ(runs_before + 1, ruvanetest::ReadRuns(record).size());
  }
}

// --- Files already there, files that are no program, the temp folder. ----------------------

TEST_F(FlowTest, VerifiedUpdaterInTheTempFolderIsUsedWithoutTransfer) {
  Make("Temp");
  // These are the bytes of the served updater, so the checksum matches and the file is run as it
  // is; the server sees no file request.
  ASSERT_TRUE(ruvanetest::WriteBytes(temp_host + "/updater.exe", updater));
  ASSERT_TRUE(Answer(QJsonObject{{"updater", Updater()}}));
  Run();
  EXPECT_EQ(0, ruvane->exitCode());
  EXPECT_EQ(0u, FileRequests());
  EXPECT_TRUE(Logged("Updater file exists, use local file.")) << Log();
  EXPECT_EQ(1u, WaitRuns(1).size());
}

TEST_F(FlowTest, WrongLocalFileIsReplacedByTheDownload) {
  Make("Temp");
  // The right name is not enough: these bytes fail the checksum, so the file is fetched and
  // overwritten before the updater runs.
  ASSERT_TRUE(ruvanetest::WriteBytes(temp_host + "/updater.exe", "planted"));
  ASSERT_TRUE(Answer(QJsonObject{{"updater", Updater()}}));
  Run();
  EXPECT_EQ(0, ruvane->exitCode());
  EXPECT_EQ(1u, FileRequests());
  EXPECT_EQ(updater, ruvanetest::ReadBytes(temp_host + "/updater.exe"));
  EXPECT_EQ(1u, WaitRuns(1).size());
}

TEST_F(FlowTest, UpdaterThatIsNoProgramEndsWithZero) {
  // The bytes match their checksum, so the download counts as good and the failure comes when the
  // program is started. That still ends with 0, while an answer refused earlier ends with 1, and
  // the file is left in place.
  const QByteArray junk = Payload(4096, 9);
  ASSERT_TRUE(sim.ServeFile("junk.exe", junk.toStdString()));
  Make("Temp");
  ASSERT_TRUE(Answer(QJsonObject{{"updater", QJsonObject{{"name", "junk.exe"},
                                                         {"url", QString::fromStdString(sim.Url("/files/junk.exe"))},
                                                         {"checksum", QString::fromLatin1(Md5Hex(junk))}}}}));
  Run();
  EXPECT_EQ(0, ruvane->exitCode());
  EXPECT_TRUE(Logged("Fail to start updater.")) << Log();
  EXPECT_EQ(junk, ruvanetest::ReadBytes(temp_host + "/junk.exe"));
}

struct TempRow {
  const char* name;
  std::function<QString(FlowTest&)> make;  // the temp path given
};

TEST_F(FlowTest, TempFolderThatIsNotPrivateStopsBeforeTheQuery) {
  // Files are checked in this folder and then run from it, so the user must be the only one able
  // to write there: 0770 fails for the group's bits, 0777 for those of the others as well.
  const TempRow rows[] = {
      {"writable by others", [](FlowTest& t) { return t.MakeFolder("Open", 0777); }},
      {"writable by the group", [](FlowTest& t) { return t.MakeFolder("Group", 0770); }},
      {"missing", [](FlowTest&) { return QString("C:\\Missing"); }},
      {"a link to a private folder",
       [](FlowTest& t) {
         t.MakeFolder("Real");
         // The target by itself would pass, so it is the link that gets refused.
         QFile::link(t.c + "/Real", t.c + "/Link");
         return QString("C:\\Link");
       }},
      {"a file", [](FlowTest& t) {
         ruvanetest::WriteBytes(t.c + "/File", "x");
         return QString("C:\\File");
       }},
  };
  // A valid answer stands ready, so an attempt that got past the folder check would end with 0
  // rather than 1.
  ASSERT_TRUE(Answer(QJsonObject{{"updater", Updater()}}));
  for (const TempRow& row : rows) {
    SCOPED_TRACE(row.name);
    Make("Private");
    ruvane->setTempPath(row.make(*this));
    Run();
    EXPECT_EQ(1, ruvane->exitCode());
    EXPECT_TRUE(Logged("Fail to run auto update. (reason: Temp folder is not private.)")) << Log();
    // Not even the update query was sent, which shows that the folder is judged first.
    EXPECT_TRUE(AllRequests().empty());
  }
}

// --- Pieces. --------------------------------------------------------------------------------

TEST(RuvanePieces, DownloadPathKeepsTheLastComponentInTheTempFolder) {
  // A Ruvane holds a tray icon, which Qt allows only once the application object exists.
  ruvanetest::GuiApp();
  Ruvane r;
  r.setTempPath("C:\\Users\\u\\AppData\\Local\\Temp");
  // "x/" has no last component and gives the folder itself with its separator. downloadPath does
  // not refuse it; that is left to the check of the server's answer.
  const std::pair<const char*, const char*> rows[] = {
      {"updater.exe", "C:\\Users\\u\\AppData\\Local\\Temp\\updater.exe"},
      {"../../x/updater.exe", "C:\\Users\\u\\AppData\\Local\\Temp\\updater.exe"},
      {"a\\b/c.exe", "C:\\Users\\u\\AppData\\Local\\Temp\\c.exe"},
      {"x/", "C:\\Users\\u\\AppData\\Local\\Temp\\"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.second, r.downloadPath(row.first).toStdString()) << row.first;
  r.setTempPath("C:\\Temp\\");
  EXPECT_EQ("C:\\Temp\\u.exe", r.downloadPath("u.exe").toStdString());
}

TEST(RuvanePieces, ArgumentsQuotedSoTheyComeBackWhole) {
  const std::pair<QString, QString> rows[] = {
      {"plain", "\"plain\""},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},  // inner backslashes as they stand
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"end\\", "\"end\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\" --evil \"", "\"\\\" --evil \\\"\""},
  };
  for (const auto& row : rows) EXPECT_EQ(row.second, Ruvane::quoteArgument(row.first)) << row.first.toStdString();
  // Whatever the server sends, CommandLineToArgvW gives back the same arguments.
  const QStringList args{"a", "", "b \"q\" c\\", "\\\\", "x\\\\\"y", "\" \"", "tab\there"};
  QStringList quoted;
  for (const QString& a : args) quoted << Ruvane::quoteArgument(a);
  // The first word of a command line is parsed by simpler rules, without backslash escapes, so a
  // program name takes that place and the tested arguments begin at index 1.
  const QString line = "\"p\" " + quoted.join(' ');
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(reinterpret_cast<LPCWSTR>(line.utf16()), &argc);
  ASSERT_NE(nullptr, argv);
  ASSERT_EQ(args.size() + 1, argc);
  for (int i = 1; i < argc; ++i)
    EXPECT_EQ(args[i - 1].toStdString(), QString::fromUtf16(reinterpret_cast<const char16_t*>(argv[i])).toStdString());
  // CommandLineToArgvW returns the pointers and the strings in one block, so a single LocalFree
  // releases them all.
  LocalFree(argv);
}

}  // namespace

namespace {

// The names other code and the tests rely on: the class, its signals and its slots in order.
TEST(RuvanePieces, MetaObjectNamesAndOrder) {
  const QMetaObject& mo = Ruvane::staticMetaObject;
  EXPECT_STREQ("Ruvane", mo.className());
  // The count is compared as well, so a new signal or slot needs its line here. moc lists signals
  // before slots, in order of declaration, and adds a further entry for a default argument.
  const char* const methods[] = {
      "finished()",
      "error(QString)",
      "queryServerDone(QJsonObject)",
      "downloadUpdaterDone()",
      "downloadUpdatePackDone()",
      "clickTray(QSystemTrayIcon::ActivationReason)",
      "runUpdater()",
      "handleDownloaderError(UpdateDownloader::UpdateDownloaderError,QString)",
      "handleQuerierError(UpdateQuerier::UpdateQuerierError,QString)",
      "handleError(QString)",
      "terminate()",
  };
  ASSERT_EQ(static_cast<int>(std::size(methods)), mo.methodCount() - mo.methodOffset());
  for (int i = 0; i < static_cast<int>(std::size(methods)); ++i)
    EXPECT_EQ(QByteArray(methods[i]), mo.method(mo.methodOffset() + i).methodSignature());
  ruvanetest::GuiApp();
  Ruvane r;
  EXPECT_FALSE(r.trayIcon()->isVisible());
  EXPECT_EQ(-1, r.exitCode());
}

}  // namespace
