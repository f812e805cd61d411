// UpdateDownloader against the update-server simulator: resume, the server's answers, cuts
// and stalls, the checksum and the files it leaves; and fileMatchesChecksum.
#include <sys/resource.h>

#include <QDir>
#include <QFileInfo>
#include <QNetworkProxy>

#include <csignal>

#include "refused_port.h"
#include "route_sims.h"
#include "ruvane_env.h"
#include "update-downloader.h"

using ruvanetest::Md5Hex;
using ruvanetest::Outcome;
using ruvanetest::Payload;
using ruvanetest::ReadBytes;
using ruvanetest::RuvaneTest;
using ruvanetest::WriteBytes;
using testsupport::PollEventsUntil;

namespace {

// Larger than the cut and stall sizes and the file-size limit used below (4000 to 120000 bytes),
// so those fall inside the transfer. The table's Range headers are written out from it: kSize +
// 500 gives bytes=300500-.
constexpr int kSize = 300000;
const QByteArray kOld = "the updater of an earlier run";

class DownloaderTest : public RuvaneTest {
 protected:
  void SetUp() override {
    RuvaneTest::SetUp();
    payload = Payload(kSize);
    save = dir.filePath("updater.exe");
    temp = save + ".download";
    ASSERT_TRUE(sim.ServeFile("updater.exe", payload.toStdString())) << sim.error();
    d.setUrl(QString::fromStdString(sim.Url("/files/updater.exe")));
    d.setSavePath(save);
    d.setChecksum(QString::fromLatin1(Md5Hex(payload)));
    // The lambda looks up out when the signal arrives, so a test may assign a fresh Outcome
    // between downloads without connecting again.
    QObject::connect(&d, &UpdateDownloader::finished, [this] { out.Finished(); });
    QObject::connect(&d, &UpdateDownloader::error,
                     [this](UpdateDownloader::UpdateDownloaderError k, const QString& t) { out.Error(k, t); });
  }
  // Starts the download and waits for its one outcome (and a little longer for a second).
  void Run() { ruvanetest::RunToOneOutcome(out, [this] { d.download(); }); }
  bool TempExists() const { return QFile::exists(temp); }

  QByteArray payload;
  QString save;
  QString temp;
  UpdateDownloader d;
  Outcome out;
};

// --- The server's answers, one table. An old file at the save path is replaced only by a
// verified file; every failure leaves it as it was.

struct Row {
  const char* name;
  const char* mode;   // the simulator's serving mode
  long long after;    // its byte count for cut, stall and long
  int partial;        // bytes of the file left as .download before (-1: none)
  bool bad_partial;   // those bytes differ from the file's start
  const char* checksum;  // "good", "upper", "wrong" or "empty"
  // Compared as a number with out.kind: in the table 1 goes with the network error text, 3 with
  // the http error and 5 with a failed checksum.
  int kind;           // 0: finished()
  const char* text;
  int temp_after;     // size of the .download after (-1: gone)
  const char* range;  // the Range header the server saw ("" for none)
};

TEST_F(DownloaderTest, EachAnswerAndTheFilesItLeaves) {
  // A 300000-byte piece asks for bytes=300000-, one past the last byte 299999, so the server has
  // nothing to send and the piece is dropped. Where the server ignores Range, the whole file comes
  // and replaces the piece. With a 206 from byte 0, the 1000 old bytes stay in front of the whole
  // file, which shows up in the checksum. A cut keeps the piece for a later resume: 1000 bytes
  // there plus 7000 sent make 8000.
  const Row rows[] = {
      {"fresh", "range", 0, -1, false, "good", 0, "", -1, ""},
      {"resume", "range", 0, 1000, false, "good", 0, "", -1, "bytes=1000-"},
      {"resume of a damaged piece", "range", 0, 1000, true, "good", 5, "File checksum not matched", -1,
       "bytes=1000-"},
      {"server ignores Range", "ignore_range", 0, 1000, false, "good", 0, "", -1, "bytes=1000-"},
      {"server ignores Range, piece bigger than the file", "ignore_range", 0, kSize + 500, true, "good", 0, "",
       -1, "bytes=300500-"},
      {"piece bigger than the file", "range", 0, kSize + 500, true, "good", 3, "Download failed since http error",
       -1, "bytes=300500-"},
      {"piece as big as the file", "range", 0, kSize, false, "good", 3, "Download failed since http error", -1,
       "bytes=300000-"},
      {"416", "416", 0, 1000, false, "good", 3, "Download failed since http error", -1, "bytes=1000-"},
      {"404", "404", 0, -1, false, "good", 3, "Download failed since http error", -1, ""},
      {"redirect not followed", "302", 0, -1, false, "good", 3, "Download failed since http error", -1, ""},
      {"500 on a resume", "500", 0, 1000, false, "good", 3, "Download failed since http error", -1, "bytes=1000-"},
      {"cut after N bytes", "cut", 7000, -1, false, "good", 1, "Download failed since network error", 7000, ""},
      {"cut during a resume", "cut", 7000, 1000, false, "good", 1, "Download failed since network error", 8000,
       "bytes=1000-"},
      {"shorter length announced than sent", "long", 5000, -1, false, "good", 5, "File checksum not matched", -1,
       ""},
      {"206 from byte 0 for a resume", "range_from_zero", 0, 1000, false, "good", 5, "File checksum not matched", -1,
       "bytes=1000-"},
      {"checksum in upper case", "range", 0, -1, false, "upper", 0, "", -1, ""},
      {"wrong checksum", "range", 0, -1, false, "wrong", 5, "File checksum not matched", -1, ""},
      {"empty checksum", "range", 0, -1, false, "empty", 5, "File checksum not matched", -1, ""},
  };
  // The simulator's requests add up over the rows. Waiting for seen + 1 and then reading index
  // seen gives this row's request, and the exact size check fails if a download sent two.
  size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one downloader and its paths, so both files are set anew. Without the remove,
    // the 8000 bytes kept by the cut resume would make the next row, which expects no Range
    // header, start at byte 8000.
    ASSERT_TRUE(WriteBytes(save, kOld));
    QFile::remove(temp);
    if (row.partial >= 0) {
      QByteArray piece = row.partial <= kSize ? payload.left(row.partial) : payload + Payload(row.partial - kSize, 9);
      // The length is the same, so the request looks like that of a good piece; the difference
      // shows only in the checksum.
      if (row.bad_partial) piece = Payload(row.partial, 5);
      ASSERT_TRUE(WriteBytes(temp, piece));
    }
    ASSERT_TRUE(sim.ServeFile("updater.exe", payload.toStdString(), row.mode, row.after));
    const QString good = QString::fromLatin1(Md5Hex(payload));
    const std::string c = row.checksum;
    d.setChecksum(c == "good" ? good : c == "upper" ? good.toUpper() : c == "wrong" ? QString(32, 'a') : QString());
    Run();
    EXPECT_EQ(row.kind == 0, out.finished);
    EXPECT_EQ(row.kind, out.kind);
    EXPECT_EQ(row.text, out.text.toStdString());
    EXPECT_EQ(row.kind == 0 ? payload : kOld, ReadBytes(save));
    if (row.temp_after < 0) {
      EXPECT_FALSE(TempExists());
    } else {
      EXPECT_EQ(payload.left(row.temp_after), ReadBytes(temp)) << ReadBytes(temp).size();
    }
    auto requests = sim.Requests(seen + 1);
    ASSERT_EQ(seen + 1, requests.size());
    EXPECT_EQ(row.range, UpdateServerSim::Header(requests[seen++], "Range"));
    if (row.partial > 0) {
      EXPECT_TRUE(Logged("Resume download start from byte: " + std::to_string(row.partial) + ".\n")) << Log();
    }
  }
}

// 120000 of the 300000 bytes arrive before the cut. The second download finds its starting point
// from the size of the piece on disk, as the test hands nothing over.
TEST_F(DownloaderTest, CutThenSecondDownloadResumesAndFinishes) {
  ASSERT_TRUE(sim.ServeFile("updater.exe", payload.toStdString(), "cut", 120000));
  Run();
  EXPECT_EQ(UpdateDownloader::NetworkError, out.kind);
  EXPECT_EQ(payload.left(120000), ReadBytes(temp));
  EXPECT_TRUE(Logged("Fail to download file. (code: 2, reason: network error.")) << Log();

  ASSERT_TRUE(sim.ServeFile("updater.exe", payload.toStdString(), "range"));
  Run();
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(payload, ReadBytes(save));
  EXPECT_FALSE(TempExists());
  auto requests = sim.Requests(2);
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("bytes=120000-", UpdateServerSim::Header(requests[1], "Range"));
}

TEST_F(DownloaderTest, StallPastTheIdleTimeoutKeepsThePiece) {
  ASSERT_TRUE(sim.ServeFile("updater.exe", payload.toStdString(), "stall", 4000));
  // The connection stays open after 4000 bytes, so no network error comes by itself. The idle
  // timer has to end the transfer, here after 300 instead of the default 120000.
  d.setIdleTimeout(300);
  EXPECT_EQ(300, d.idleTimeout());
  Run();
  EXPECT_EQ(UpdateDownloader::NetworkError, out.kind);
  EXPECT_EQ(payload.left(4000), ReadBytes(temp));
  EXPECT_FALSE(QFile::exists(save));
  EXPECT_TRUE(Logged("Fail to download file '" + sim.Url("/files/updater.exe") + "'. (reason: timeout)\n")) << Log();
  EXPECT_TRUE(Logged("Abort request.\n"));
  sim.Release();
}

TEST_F(DownloaderTest, NetworkLostDuringTransferKeepsThePiece) {
  ASSERT_TRUE(sim.ServeFile("updater.exe", payload.toStdString(), "stall", 4000));
  out = Outcome();
  // Run() would wait for the outcome, but this test has to act while the transfer hangs, so it
  // resets out and starts the download itself.
  d.download();
  ASSERT_TRUE(PollEventsUntil([this] { return QFileInfo(temp).size() == 4000; }, 10000));
  // Found through Qt's object tree, so the manager has to stay a child of the downloader. Emitting
  // its signal by hand plays the loss of the network without touching the real one.
  auto* manager = d.findChild<QNetworkAccessManager*>();
  ASSERT_NE(nullptr, manager);
  emit manager->networkAccessibleChanged(QNetworkAccessManager::Accessible);
  // A condition that stays false just runs the event loop for the given time, here so that a wrong
  // reaction to Accessible could show.
  PollEventsUntil([] { return false; }, 50);
  EXPECT_EQ(0, out.count);
  emit manager->networkAccessibleChanged(QNetworkAccessManager::NotAccessible);
  ASSERT_TRUE(PollEventsUntil([this] { return out.count > 0; }, 5000));
  EXPECT_EQ(UpdateDownloader::NetworkError, out.kind);
  EXPECT_EQ(payload.left(4000), ReadBytes(temp));
  EXPECT_TRUE(Logged("Fail to download file '" + sim.Url("/files/updater.exe") +
                     "'. (reason: network disconnected)\n"))
      << Log();
  sim.Release();
}

TEST_F(DownloaderTest, AbortWithoutPendingRequestDoesNothing) {
  d.abort();
  PollEventsUntil([] { return false; }, 50);
  EXPECT_EQ(0, out.count);
  EXPECT_EQ(120000, UpdateDownloader().idleTimeout());
}

// --- Local failures: each one error, the files as they were. ---------------------------------

TEST_F(DownloaderTest, SavePathIsAFolderWithFiles) {
  // The transfer and the checksum succeed, and only the rename onto the folder fails. The file
  // inside shows that the folder is not emptied to make room; the verified piece is removed all
  // the same.
  ASSERT_TRUE(QDir().mkpath(save));
  ASSERT_TRUE(WriteBytes(save + "/keep.txt", "kept"));
  Run();
  EXPECT_EQ(UpdateDownloader::FileError, out.kind);
  EXPECT_EQ("Fail to rename temp file", out.text);
  EXPECT_EQ("kept", ReadBytes(save + "/keep.txt"));
  EXPECT_FALSE(TempExists());
  EXPECT_TRUE(Logged("Fail to rename temp file to path '" + save.toStdString() + "'.\n")) << Log();
}

TEST_F(DownloaderTest, TempFileCannotBeOpenedFailsBeforeDownloadReturns) {
  // What lies at the .download path picks the mode: something there means append, as for a resume,
  // and nothing means write only. The first row puts a folder there and the second leaves out the
  // parent folder, so each mode fails once.
  struct LocalRow {
    const char* name;
    QString save_path;
    bool temp_is_folder;
    const char* text;
    const char* line;
  } rows[] = {
      {"the .download a folder", dir.filePath("a/updater.exe"), true, "fail to open temp file in append mode",
       "in append mode. (reason: "},
      {"the folder missing", dir.filePath("missing/updater.exe"), false, "fail to open temp file in write only mode",
       "in write only mode. (reason: "},
  };
  for (const LocalRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.temp_is_folder) {
      ASSERT_TRUE(QDir().mkpath(row.save_path + ".download"));
    }
    d.setSavePath(row.save_path);
    out = Outcome();
    d.download();  // no event loop: the error is already there
    EXPECT_EQ(1, out.count);
    EXPECT_EQ(UpdateDownloader::FileError, out.kind);
    EXPECT_EQ(row.text, out.text.toStdString());
    EXPECT_TRUE(Logged("Fail to open temp file '" + (row.save_path + ".download").toStdString() + "' " + row.line))
        << Log();
    PollEventsUntil([] { return false; }, 100);
    EXPECT_EQ(1, out.count);
  }
  EXPECT_TRUE(sim.Requests(0, 100).empty());
}

// Writes that fail (the file-size limit stands in for a full disk) never end as a success.
TEST_F(DownloaderTest, FailedWritesEndAsChecksumError) {
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the
  // signal ignored, the write fails with EFBIG instead and the downloader has to cope with it.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
  // The hard limit is kept, because an ordinary process may raise its soft limit again up to the
  // hard one but cannot raise the hard one.
  rlimit lim{100000, before.rlim_max};
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
  ASSERT_TRUE(WriteBytes(save, kOld));
  Run();
  setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_EQ(UpdateDownloader::FileError, out.kind);
  // The network side ended well, so it is the checksum that finds the loss: at most 100000 of the
  // 300000 bytes reached the disk. Unlike after a network error, the piece is removed.
  EXPECT_EQ("File checksum not matched", out.text);
  EXPECT_EQ(kOld, ReadBytes(save));
  EXPECT_FALSE(TempExists());
}

// --- Through an HTTP proxy. -------------------------------------------------------------------

TEST_F(DownloaderTest, ThroughTinyproxy) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start("upd", "s3cr3t-pw")) << proxy.error();
  d.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port(), "upd", "s3cr3t-pw"));
  ASSERT_TRUE(WriteBytes(temp, payload.left(5000)));
  Run();
  EXPECT_TRUE(out.finished) << out.kind << Log() << proxy.Log();
  EXPECT_EQ(payload, ReadBytes(save));
  // The proxy's log line may turn up after the download has finished, so it is polled for. It
  // shows that the request really went through the proxy.
  ASSERT_TRUE(PollEventsUntil([&] { return proxy.Log().find("GET " + sim.Url("/files/updater.exe")) != std::string::npos; },
                              5000))
      << proxy.Log();
  EXPECT_EQ("bytes=5000-", UpdateServerSim::Header(sim.Requests(1).back(), "Range"));
  EXPECT_EQ(std::string::npos, Log().find("s3cr3t-pw"));
}

TEST_F(DownloaderTest, ProxyDownIsProxyErrorAndKeepsThePiece) {
  testsupport::RefusedPort refused;
  d.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", refused.port()));
  ASSERT_TRUE(WriteBytes(temp, payload.left(5000)));
  Run();
  EXPECT_EQ(UpdateDownloader::ProxyError, out.kind);
  EXPECT_EQ("Download failed since proxy error", out.text);
  // A proxy failure says nothing about the piece, so it stays for a resume, as after a network
  // error. The empty request list shows that there was no fallback to a direct connection.
  EXPECT_EQ(payload.left(5000), ReadBytes(temp));
  EXPECT_TRUE(sim.Requests(0, 100).empty());
}

// Until setProxy, the manager has no proxy (not Qt's default, which would count as one).
TEST_F(DownloaderTest, NoProxyUntilOneIsSet) {
  testsupport::RefusedPort refused;
  // The proxy setting decides how a refused connection is reported: the refused port gives
  // ProxyError as a proxy in the test above and NetworkError as the server here.
  d.setUrl(QString("http://127.0.0.1:%1/files/updater.exe").arg(refused.port()));
  Run();
  EXPECT_EQ(UpdateDownloader::NetworkError, out.kind);
  EXPECT_EQ("Download failed since network error", out.text);
}

// --- fileMatchesChecksum. -----------------------------------------------------------------------

TEST_F(DownloaderTest, FileMatchesChecksum) {
  const QString abc = dir.filePath("abc");
  ASSERT_TRUE(WriteBytes(abc, "abc"));
  struct CheckRow {
    const char* name;
    QString path;
    QString checksum;
    bool match;
  } rows[] = {
      {"lower case", abc, "900150983cd24fb0d6963f7d28e17f72", true},
      {"upper case", abc, "900150983CD24FB0D6963F7D28E17F72", true},
      {"another digest", abc, "900150983cd24fb0d6963f7d28e17f73", false},
      {"a prefix", abc, "900150983cd24fb0", false},
      {"empty checksum", abc, "", false},
      {"missing file", dir.filePath("nope"), "900150983cd24fb0d6963f7d28e17f72", false},
  };
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.match, fileMatchesChecksum(row.path, row.checksum));
  }
  EXPECT_TRUE(Logged("Failed to open file for '" + dir.filePath("nope").toStdString() + "'.\n")) << Log();
  // The empty checksum is refused before the file is opened.
  EXPECT_FALSE(fileMatchesChecksum(dir.filePath("nope2"), ""));
  // A missing file leaves a line in the log, as nope did above, so silence about nope2 proves the
  // order.
  EXPECT_FALSE(Logged("nope2"));
  // A file larger than one read piece.
  const QByteArray big = Payload(5 << 20, 3);
  // 5 << 20 is 5242880 bytes, so the digest has to be carried on from piece to piece.
  ASSERT_TRUE(WriteBytes(dir.filePath("big"), big));
  EXPECT_TRUE(fileMatchesChecksum(dir.filePath("big"), QString::fromLatin1(Md5Hex(big))));
}

}  // namespace
