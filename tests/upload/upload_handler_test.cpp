// The upload of local changes against the NAS simulator: what goes over the wire, what the
// NAS ends up holding, what the event database records, and what is queued afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>

#include "upload_fixture.h"
#include "win32.h"

namespace uploadtest {
namespace {

// Exercises the upload handler one event at a time and compares four views of the result: the
// recorded requests, the simulator's items, the database row and the event queue. A test writes a
// local file, or seeds both sides as already synchronised, and Run then dispatches a modify event
// and executes the callback left behind. File times are offsets from one base second, because a
// changed time is what makes the handler look into a file of unchanged size. The simulator's
// request log grows over a test until Requests(-1, true) empties it, so counts cover everything
// since the last clearing. Scripted answers are queued per command before the run that uses them
// up.
const time_t T0 = 1700000000;

// The path is never created, and a missing file also sends nothing, so the request count alone
// would prove little. The kNotTaken result shows that FilterEvent turned the event down before
// Handle could run.
TEST_F(UploadTest, TakesLocalEventsOnly) {
  Event e = EventOf("/a.txt", false);
  // The flag is added to the mode, so the event differs from an accepted one in its origin alone.
  e.m_mode |= Event::F_SERVER;
  EXPECT_EQ(kNotTaken, RunEvent(e));
  EXPECT_EQ(0u, sim.Requests(SCMD_EVT_RECV_4).size());
}

// No row exists for the path, which is why both the sync id and the max id go out as 0 and the
// file part is neither a reference nor a delta.
TEST_F(UploadTest, ANewFileGoesWholeWithSyncIdZero) {
  const std::string content = Pattern(1000, 1);
  Write("/docs/new.txt", content, T0 + 1);
  ASSERT_EQ(0, Run("/docs/new.txt"));
  EXPECT_EQ(UI_NOTIFY_CLIENT_MODIFY, controller.GetUINotification());
  EXPECT_EQ(W_TYPE_UPLOAD, controller.GetWorkingType());

  std::vector<Json::Value> sent = Sent(SCMD_EVT_RECV_4);
  ASSERT_EQ(1u, sent.size());
  const Json::Value& req = sent[0];
  EXPECT_EQ("upload", req["action"].asString());
  EXPECT_EQ(kSession, req["session"].asString());
  EXPECT_EQ(kView, req["view_id"].asUInt64());
  EXPECT_EQ(kNode, req["node_id"].asUInt64());
  EXPECT_EQ(0u, req["sync_id"].asUInt64());
  EXPECT_EQ(0u, req["max_id"].asUInt64());
  EXPECT_EQ("/Sync/docs/new.txt", req["path"].asString());
  EXPECT_EQ(0, req["is_dir"].asInt());
  EXPECT_EQ(0, req["file"]["refer"].asInt());
  EXPECT_EQ(0, req["file"]["is_delta"].asInt());
  EXPECT_EQ(1000u, req["file"]["size"].asUInt64());
  // DataLength takes the recorded length if there is one, or else half the digits of the hex text,
  // so 1000 bytes count as 1000 in either form.
  EXPECT_EQ(1000u, DataLength(req));
  EXPECT_EQ(0, req["mtime"]["refer"].asInt());
  EXPECT_EQ(T0 + 1, req["mtime"]["mtime"].asInt64());
  EXPECT_EQ(0u, sim.Requests(SCMD_RESUME_TRANSFER).size());

  EXPECT_EQ(content, Nas("/docs/new.txt"));
  Json::Value item = Item("/docs/new.txt");
  DBFileInfo row;
  ASSERT_EQ(1, Row("/docs/new.txt", row));
  // The sync id is assigned by the NAS, so the row can match it only if the handler stored the
  // answer and not its own request, which carried 0.
  EXPECT_EQ(item["sync_id"].asUInt64(), row.syncID);
  EXPECT_EQ(item["hash"].asString(), U(row.fileCheckSum));
  // Together with the line above, this ties three hashes to one content: the one announced, the
  // one the NAS holds and the one recorded.
  EXPECT_EQ(req["file"]["hash"].asString(), U(row.fileCheckSum));
  EXPECT_EQ(1000u, row.fileSize);
  EXPECT_EQ(0, row.fileType);
  EXPECT_EQ(static_cast<uint32_t>(T0 + 1), row.fileModTime);
  EXPECT_EQ(static_cast<uint32_t>(T0 + 1), row.localFileModTime);
  EXPECT_EQ(1000u, ServerSide("/docs/new.txt").unixUid);  // the simulator's owner of new items
  // The signature of the sent content now belongs to the row.
  EXPECT_TRUE(File(row.signaturePath, true).Exists());
  // Nothing left behind in the working directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("s1/.KestrovaWorkingDirectory")));
}

TEST_F(UploadTest, AChangedFileWithARecordGoesAsADelta) {
  std::string content = Pattern(300000, 2);
  // Seed leaves a row with a signature of the old bytes; without that signature there would be
  // nothing to compute a delta against.
  Seed("/d.bin", content, T0);
  // The replacement has the length of what it replaces, so the size stays at 300000 and the later
  // write time is what reveals the change.
  content.replace(100000, 5000, Pattern(5000, 3));
  Write("/d.bin", content, T0 + 50);
  ASSERT_EQ(0, Run("/d.bin"));
  std::vector<Json::Value> sent = Sent(SCMD_EVT_RECV_4);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1, sent[0]["file"]["is_delta"].asInt());
  // 5000 of 300000 bytes differ. The limit leaves room for the delta's own overhead but is far
  // below what a whole upload would carry.
  EXPECT_LT(DataLength(sent[0]), 20000u);
  EXPECT_EQ(content, Nas("/d.bin"));
  DBFileInfo row;
  ASSERT_EQ(1, Row("/d.bin", row));
  EXPECT_EQ(Item("/d.bin")["sync_id"].asUInt64(), row.syncID);
  EXPECT_EQ(Item("/d.bin")["hash"].asString(), U(row.fileCheckSum));
  // The delta file was the request's only: it is gone after the commit.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("s1/.KestrovaWorkingDirectory")));
}

// The signature of the row's version is written without a flush: after a crash of the
// system it may be an older version's, empty or cut short. The upload must still bring the
// NAS the file's content, in at most one more try, and leave the row with a signature of it.
TEST_F(UploadTest, AnUnusableSignatureOfTheLastVersionGivesAWholeUpload) {
  // The three versions are chosen so that a stale signature does harm. The NAS holds `last`, which
  // differs from `older` at 100000 to 104999, while `now` has the older bytes there. A delta made
  // with the older signature tells the NAS to copy that range from its own version, which yields
  // the wrong bytes and a refused upload.
  const std::string older = Pattern(300000, 2);
  std::string last = older;
  last.replace(100000, 5000, Pattern(5000, 3));
  std::string now = older;
  now.replace(200000, 5000, Pattern(5000, 4));
  struct Case {
    const char* name;
    // The spoiler gets the row's signature under both names: the drive path that Sign needs and
    // the host path for the standard file calls.
    std::function<void(const ustring& sig, const std::string& host)> spoil;
    bool refused;     // the NAS turns the delta down first
    bool last_delta;  // what is left of the signature still gives a delta that rebuilds the file
  };
  const std::vector<Case> cases = {
      {"an older version's",
       [&](const ustring& sig, const std::string&) {
         // Sign reads its input from the session folder, so the older bytes must exist there as a
         // file before their signature can replace the row's.
         Write("/older.bin", older, T0);
         ustring hash;
         ASSERT_TRUE(Sign("/older.bin", sig, hash));
       },
       true, false},
      {"empty", [](const ustring&, const std::string& host) { std::filesystem::resize_file(host, 0); }, false,
       false},
      {"a foreign header",
       [](const ustring&, const std::string& host) {
         // The temporary stream is closed at the end of the statement, so the bytes are in the
         // file before the upload opens it.
         std::ofstream(host, std::ios::binary | std::ios::trunc) << "not a signature";
       },
       false, false},
      {"cut within a block",
       [](const ustring&, const std::string& host) {
         // The remaining half still describes the front of the file. The delta can refer to those
         // parts and carries the rest as data, so it is longer but correct.
         std::filesystem::resize_file(host, std::filesystem::file_size(host) / 2 + 5);
       },
       false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own path, /s0.bin to /s3.bin, so it starts with its own row and signature,
    // untouched by the case before.
    const std::string path = "/s" + std::to_string(n++) + ".bin";
    Seed(path, last, T0);
    DBFileInfo base;
    ASSERT_EQ(1, Row(path, base));
    // Storing the row moved seed.sig away, so the place of the signature to spoil has to be read
    // back from the database.
    c.spoil(base.signaturePath, w32::ToHostPath(base.signaturePath.c_str()));
    Write(path, now, T0 + 50);
    sim.Requests(-1, true);
    int runs = 0;
    // The result of Run is ignored because a refused first try is allowed. The limit of three ends
    // the loop if the content never arrives; the request count below then demands exactly two
    // tries or one.
    while (runs < 3 && Nas(path) != now) {
      ++runs;
      Run(path);
    }
    EXPECT_TRUE(Nas(path) == now) << "the NAS does not hold the file's content after " << runs << " runs";
    std::vector<Json::Value> sent = Sent(SCMD_EVT_RECV_4);
    ASSERT_EQ(c.refused ? 2u : 1u, sent.size());
    if (c.refused) {
      EXPECT_EQ(1, sent[0]["file"]["is_delta"].asInt());
    }
    // After a refusal the last request must be a whole upload, as another delta from the same
    // signature would be refused again.
    EXPECT_EQ(c.last_delta ? 1 : 0, sent.back()["file"]["is_delta"].asInt());
    // The row's signature is the new content's, ready for the next delta.
    DBFileInfo row;
    ASSERT_EQ(1, Row(path, row));
    EXPECT_EQ(Item(path)["hash"].asString(), U(row.fileCheckSum));
    ustring hash;
    ASSERT_TRUE(Sign(path, ustring(dir.win("fresh.sig").c_str()), hash));
    // A byte comparison with a freshly made signature catches a row that kept the spoiled file,
    // which a mere check for existence would miss.
    EXPECT_EQ(Read(dir.file("fresh.sig")), Read(w32::ToHostPath(row.signaturePath.c_str())));
  }
}

TEST_F(UploadTest, A64MiBFileWith1MiBChangedSendsLessThan2MiB) {
  const size_t kSize = 64u << 20;
  std::string content = Pattern(kSize, 4);
  Seed("/big.bin", content, T0);
  content.replace(20u << 20, 1u << 20, Pattern(1u << 20, 5));
  Write("/big.bin", content, T0 + 60);
  content.clear();
  ASSERT_EQ(0, Run("/big.bin"));
  // Above 512 KiB: the resumable road, with the data as a delta.
  std::vector<Json::Value> steps = Sent(SCMD_RESUME_TRANSFER);
  ASSERT_EQ(2u, steps.size());
  EXPECT_EQ("resume_get_token", steps[0]["action"].asString());
  const Json::Value& transfer = steps[1];
  EXPECT_EQ("resume_upload", transfer["action"].asString());
  EXPECT_EQ(1, transfer["file"]["is_delta"].asInt());
  EXPECT_LT(DataLength(transfer), 2u << 20);
  // The lower bound shows that the replaced mebibyte really travels as data; the upper one shows
  // that the other 63 do not.
  EXPECT_GT(DataLength(transfer), 1u << 20);
  Json::Value item = Item("/big.bin");
  // The local copy was cleared to avoid holding the content, so hash and size stand in for
  // comparing 64 MiB byte by byte.
  EXPECT_EQ(transfer["file"]["hash"].asString(), item["hash"].asString());
  EXPECT_EQ(kSize, item["size"].asUInt64());
}

// Equal size and time are enough for the handler to skip the upload without comparing content.
TEST_F(UploadTest, UnchangedSizeAndTimeSendNothingAndWriteNothing) {
  Seed("/same.txt", "same", T0);
  DBFileInfo before;
  ASSERT_EQ(1, Row("/same.txt", before));
  LogTo("u.log");
  ASSERT_EQ(0, Run("/same.txt"));
  // Log shuts the logger down before it reads the file, so it has to come after the run whose
  // lines are wanted.
  const std::string log = Log("u.log");
  EXPECT_EQ(0u, sim.Requests(SCMD_EVT_RECV_4).size());
  EXPECT_NE(std::string::npos, log.find("is not modified. (weak check)"));
  EXPECT_NE(std::string::npos, log.find("Fake upload request."));
  // This line's absence tells a row left alone from one rewritten with the same values, which the
  // comparison below could not distinguish.
  EXPECT_EQ(std::string::npos, log.find("adjust db local mtime"));
  DBFileInfo after;
  ASSERT_EQ(1, Row("/same.txt", after));
  EXPECT_EQ(before.localFileModTime, after.localFileModTime);
  EXPECT_EQ(before.syncID, after.syncID);
}

TEST_F(UploadTest, ATimeChangeAloneReadsTheFileSendsNothingAndWritesTheTime) {
  Seed("/t.txt", "unchanged content", T0);
  SetTime("/t.txt", T0 + 300);
  LogTo("u.log");
  ASSERT_EQ(0, Run("/t.txt"));
  const std::string log = Log("u.log");
  EXPECT_EQ(0u, sim.Requests(SCMD_EVT_RECV_4).size());
  EXPECT_NE(std::string::npos, log.find("is not changed, do refer"));
  DBFileInfo row;
  ASSERT_EQ(1, Row("/t.txt", row));
  // The local time moves on to T0 + 300 so that the next look finds size and time equal again and
  // need not read the file.
  EXPECT_EQ(static_cast<uint32_t>(T0 + 300), row.localFileModTime);
  // The NAS was sent nothing and its version is unchanged, so the time recorded for that version
  // stays at T0.
  EXPECT_EQ(static_cast<uint32_t>(T0), row.fileModTime);
}

// The limit is 512 * 1024 = 524288 bytes and belongs to the single upload; one byte more switches
// to the token and transfer steps.
TEST_F(UploadTest, SizesUpTo512KiBGoByOneUploadLargerOnesByTheResumableRoad) {
  struct Case {
    const char* path;
    size_t size;
    size_t uploads;  // command 23: the upload, or the dry run
    size_t resume_steps;
  } cases[] = {
      {"/a524288", 524288, 1, 0},
      {"/a524289", 524289, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Clearing in each round keeps the counts apart, and it leaves just the requests of /a524289
    // for the checks after the loop.
    sim.Requests(-1, true);
    const std::string content = Pattern(c.size, c.size);
    Write(c.path, content, T0);
    ASSERT_EQ(0, Run(c.path));
    EXPECT_EQ(c.uploads, sim.Requests(SCMD_EVT_RECV_4).size());
    EXPECT_EQ(c.resume_steps, sim.Requests(SCMD_RESUME_TRANSFER).size());
    EXPECT_EQ(content, Nas(c.path));
    DBFileInfo row;
    ASSERT_EQ(1, Row(c.path, row));
    EXPECT_EQ(c.size, row.fileSize);
  }
  // The resumable road: a token, a dry run without data under it, the transfer under it.
  std::vector<Json::Value> dry = Sent(SCMD_EVT_RECV_4);
  std::vector<Json::Value> steps = Sent(SCMD_RESUME_TRANSFER);
  ASSERT_EQ(1u, dry.size());
  ASSERT_EQ(2u, steps.size());
  const std::string token = steps[1]["resume_token"].asString();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ("upload", dry[0]["action"].asString());
  EXPECT_EQ(1, dry[0]["dry_run"].asInt());
  EXPECT_EQ(token, dry[0]["resume_token"].asString());
  EXPECT_FALSE(dry[0]["file"].isMember("data"));
  EXPECT_EQ(524289u, DataLength(steps[1]));
  // Its signature file is the row's now.
  DBFileInfo row;
  ASSERT_EQ(1, Row("/a524289", row));
  EXPECT_TRUE(File(row.signaturePath, true).Exists());
}

TEST_F(UploadTest, DryRunAnswers) {
  // The same content is on the NAS already (under another name): the transfer refers to it.
  const std::string content = Pattern(700000, 6);
  Write("/copy.bin", content, T0);
  Json::Value create = NasSim::Obj({{"op", "create"}, {"view_id", static_cast<Json::UInt64>(kView)},
                                    {"path", "/original.bin"}, {"from_file", Local("/copy.bin")}});
  ASSERT_TRUE(sim.Call(create)["ok"].asBool());
  const uint64_t file_id = Item("/original.bin")["file_id"].asUInt64();
  // An id of 0 stands for no match, as the second half of this test shows, so the reference needs
  // a real id to mean anything.
  ASSERT_NE(0u, file_id);
  ASSERT_EQ(0, Run("/copy.bin"));
  std::vector<Json::Value> steps = Sent(SCMD_RESUME_TRANSFER);
  ASSERT_EQ(2u, steps.size());
  EXPECT_EQ(1, steps[1]["file"]["refer"].asInt());
  EXPECT_EQ(file_id, steps[1]["file"]["file_id"].asUInt64());
  EXPECT_FALSE(steps[1]["file"].isMember("data"));
  // No data was sent, so these bytes can have come only from the item the transfer referred to.
  EXPECT_EQ(content, Nas("/copy.bin"));
  DBFileInfo row;
  ASSERT_EQ(1, Row("/copy.bin", row));
  EXPECT_EQ(700000u, row.fileSize);
  EXPECT_EQ(Item("/copy.bin")["hash"].asString(), U(row.fileCheckSum));

  // A "file_id" of 0 changes nothing: the data goes in full.
  sim.Requests(-1, true);
  const std::string other = Pattern(600000, 7);
  Write("/fresh.bin", other, T0);
  // The first run's dry run is already answered, so the scripted merge applies to the dry run of
  // /fresh.bin and puts a zero id into its answer.
  ASSERT_TRUE(sim.Script(SCMD_EVT_RECV_4, NasSim::Obj({{"merge", NasSim::Parse("{\"file\": {\"file_id\": 0}}")}})));
  ASSERT_EQ(0, Run("/fresh.bin"));
  steps = Sent(SCMD_RESUME_TRANSFER);
  ASSERT_EQ(2u, steps.size());
  EXPECT_EQ(0, steps[1]["file"]["refer"].asInt());
  EXPECT_FALSE(steps[1]["file"].isMember("file_id"));
  EXPECT_EQ(600000u, DataLength(steps[1]));
  EXPECT_EQ(other, Nas("/fresh.bin"));
}

TEST_F(UploadTest, ACutTransferResumesFromTheNasOffsetUnderTheSameToken) {
  const size_t kSize = 3u << 20;
  const std::string content = Pattern(kSize, 8);
  Write("/cut.bin", content, T0);
  // Scripts for a command are used up in order. This empty one lets the token request pass
  // normally, so that the drop hits the transfer behind it.
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER));  // the token
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"drop_after_data", 1 << 20}})));
  EXPECT_EQ(ERR_IO, Run("/cut.bin"));
  // This token is the local key of the saved job, made from session, path and direction. It is not
  // the resume token the NAS issues, which is checked further down.
  const ustring local_token = ResumeTransMgr::GenToken(kSess, "/cut.bin", "Upload");
  ASSERT_TRUE(ResumeTransMgr::GetInstance().HasToken(local_token));
  DBFileInfo row;
  // A cut transfer commits nothing, so a new file must still have no row.
  EXPECT_EQ(0, Row("/cut.bin", row));

  ASSERT_EQ(0, Run("/cut.bin"));
  EXPECT_FALSE(ResumeTransMgr::GetInstance().HasToken(local_token));
  Json::Value steps = sim.Requests(SCMD_RESUME_TRANSFER);
  // The log was not cleared, so it spans both runs: token and cut transfer from the first, status
  // query and remainder from the second.
  ASSERT_EQ(4u, steps.size());
  const std::string token = steps[1u]["object"]["resume_token"].asString();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ("cut", steps[1u]["outcome"].asString());
  EXPECT_EQ(1u << 20, steps[1u]["data_received"].asUInt64());
  EXPECT_EQ("resume_get_status", steps[2u]["object"]["action"].asString());
  EXPECT_EQ(token, steps[2u]["object"]["resume_token"].asString());
  EXPECT_EQ(1u << 20, steps[2u]["offset"].asUInt64());
  EXPECT_EQ("resume_upload", steps[3u]["object"]["action"].asString());
  EXPECT_EQ(token, steps[3u]["object"]["resume_token"].asString());
  // The NAS kept 1 MiB of the 3 MiB, so the resumed transfer must carry exactly the 2 MiB behind
  // that offset.
  EXPECT_EQ(2u << 20, DataLength(steps[3u]["object"]));
  // Only one dry run: the resumed attempt asks for the offset instead.
  EXPECT_EQ(1u, sim.Requests(SCMD_EVT_RECV_4).size());
  EXPECT_EQ(content, Nas("/cut.bin"));
  ASSERT_EQ(1, Row("/cut.bin", row));
  EXPECT_EQ(kSize, row.fileSize);
  EXPECT_TRUE(File(row.signaturePath, true).Exists());
}

TEST_F(UploadTest, ACutDeltaTransferResumesWithTheRestOfTheDelta) {
  std::string content = Pattern(2u << 20, 9);
  Seed("/dc.bin", content, T0);
  content.replace(1000, 600000, Pattern(600000, 10));
  Write("/dc.bin", content, T0 + 5);
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER));
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"drop_after_data", 200000}})));
  EXPECT_EQ(ERR_IO, Run("/dc.bin"));
  ASSERT_EQ(0, Run("/dc.bin"));
  Json::Value steps = sim.Requests(SCMD_RESUME_TRANSFER);
  ASSERT_EQ(4u, steps.size());
  // The offset counts bytes of the delta, not of the file. The resumed run must therefore continue
  // the saved delta, since one built anew might not match what the NAS already has.
  EXPECT_EQ(200000u, steps[2u]["offset"].asUInt64());
  const uint64_t rest = DataLength(steps[3u]["object"]);
  EXPECT_GT(rest, 400000u);
  // About 600000 bytes of delta less the 200000 received leave some 400000. Sending the rest of
  // the 2 MiB file instead would take about 1.9 million and break this limit.
  EXPECT_LT(rest, 700000u);
  EXPECT_EQ(1, steps[3u]["object"]["file"]["is_delta"].asInt());
  EXPECT_EQ(content, Nas("/dc.bin"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("s1/.KestrovaWorkingDirectory")));
}

TEST_F(UploadTest, ASavedJobWhoseFileChangedIsDroppedAndTheUploadStartsAnew) {
  // The file's size picks the resumable steps, not the delta's: roughly 300000 bytes of delta
  // would fit a single upload, but the file has 1 MiB.
  std::string content = Pattern(1u << 20, 11);
  Seed("/j.bin", content, T0);
  content.replace(0, 300000, Pattern(300000, 12));
  Write("/j.bin", content, T0 + 1);
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER));
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"drop_after_data", 1000}})));
  EXPECT_EQ(ERR_IO, Run("/j.bin"));
  const ustring local_token = ResumeTransMgr::GenToken(kSess, "/j.bin", "Upload");
  ASSERT_TRUE(ResumeTransMgr::GetInstance().HasToken(local_token));
  ASSERT_FALSE(std::filesystem::is_empty(dir.file("s1/.KestrovaWorkingDirectory")));  // the delta

  // The edit keeps the size and lies outside the range changed before, so the saved delta no
  // longer describes the file.
  content.replace(500000, 10, "0123456789");
  Write("/j.bin", content, T0 + 2);
  sim.Requests(-1, true);
  // This run does nothing but discard: it returns ERR_INT without contacting the NAS and removes
  // the job with its delta. Resuming would have completed a content the file no longer has.
  EXPECT_EQ(ERR_INT, Run("/j.bin"));
  EXPECT_FALSE(ResumeTransMgr::GetInstance().HasToken(local_token));
  EXPECT_EQ(0u, sim.Requests().size());
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("s1/.KestrovaWorkingDirectory")));

  ASSERT_EQ(0, Run("/j.bin"));
  std::vector<Json::Value> steps = Sent(SCMD_RESUME_TRANSFER);
  // Two steps beginning with a token request show a fresh start; a resumed job would have asked
  // for the status first.
  ASSERT_EQ(2u, steps.size());
  EXPECT_EQ("resume_get_token", steps[0]["action"].asString());
  EXPECT_EQ(content, Nas("/j.bin"));
}

// Counts regular files at any depth and leaves folders out, so subfolders made for storage do not
// disturb the totals. The folder must exist, or the iterator throws.
size_t FilesBelow(const std::string& folder) {
  size_t n = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(folder))
    if (f.is_regular_file()) ++n;
  return n;
}

TEST_F(UploadTest, AResumableAttemptWithoutJobOrCommitLeavesNoFiles) {
  std::string content = Pattern(700000, 14);
  Seed("/r.bin", content, T0);
  const std::string sign = dir.file("s1-conf/db/sign");
  const std::string work = dir.file("s1/.KestrovaWorkingDirectory");
  // The seeded row owns a signature already, so the checks below compare with this baseline and
  // not with zero.
  const size_t signs = FilesBelow(sign);  // the row's own

  // The time alone changed: hashed and signed, then not sent.
  SetTime("/r.bin", T0 + 9);
  ASSERT_EQ(0, Run("/r.bin"));
  EXPECT_EQ(0u, sim.Requests(SCMD_RESUME_TRANSFER).size());
  EXPECT_EQ(signs, FilesBelow(sign));

  // Refused on the first attempt.
  content.replace(0, 100000, Pattern(100000, 15));
  Write("/r.bin", content, T0 + 10);
  Json::Value refuse = NasSim::Obj({{"op", "path_error"}, {"view_id", static_cast<Json::UInt64>(kView)},
                                    {"path", "/r.bin"}, {"code", 0x9002}, {"count", 2}});
  ASSERT_TRUE(sim.Call(refuse)["ok"].asBool());
  // A refusal also ends in 0, so the result says nothing about success; the file count shows
  // whether the attempt's signature was removed.
  ASSERT_EQ(0, Run("/r.bin"));
  EXPECT_EQ(signs, FilesBelow(sign));

  // Cut, then refused when resumed: the taken job's delta and signature go too.
  ASSERT_TRUE(sim.Call(NasSim::Obj({{"op", "path_error"}, {"view_id", static_cast<Json::UInt64>(kView)},
                                    {"path", "/r.bin"}, {"code", Json::Value()}}))["ok"].asBool());
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER));
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"drop_after_data", 100}})));
  EXPECT_EQ(ERR_IO, Run("/r.bin"));
  // A saved job legitimately owns two files until it ends: one signature beyond the baseline and
  // one delta in the working directory.
  EXPECT_EQ(signs + 1, FilesBelow(sign));
  EXPECT_EQ(1u, FilesBelow(work));
  // The next command of this kind comes from the resumed attempt, so the refusal meets a job
  // already taken out of the manager, whose files now have to be deleted by the handler.
  ASSERT_TRUE(sim.Script(SCMD_RESUME_TRANSFER, NasSim::Obj({{"error", 0x9002}})));
  ASSERT_EQ(0, Run("/r.bin"));
  EXPECT_FALSE(ResumeTransMgr::GetInstance().HasToken(ResumeTransMgr::GenToken(kSess, "/r.bin", "Upload")));
  EXPECT_EQ(signs, FilesBelow(sign));
  EXPECT_EQ(0u, FilesBelow(work));
}

TEST_F(UploadTest, FoldersCommitSizeZeroAndAreNotSentAgain) {
  std::filesystem::create_directories(Local("/folder"));
  ASSERT_EQ(0, Run("/folder", true));
  std::vector<Json::Value> sent = Sent(SCMD_EVT_RECV_4);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1, sent[0]["is_dir"].asInt());
  // A folder has no content to describe, so the request lacks the file part altogether, and the
  // row gets size 0 and an empty hash.
  EXPECT_FALSE(sent[0].isMember("file"));
  EXPECT_TRUE(Item("/folder")["is_dir"].asBool());
  DBFileInfo row;
  ASSERT_EQ(1, Row("/folder", row));
  EXPECT_EQ(1, row.fileType);
  EXPECT_EQ(0u, row.fileSize);
  EXPECT_EQ("", U(row.fileCheckSum));
  EXPECT_EQ(Item("/folder")["sync_id"].asUInt64(), row.syncID);
  // Known to the database: never uploaded again.
  ASSERT_EQ(0, Run("/folder", true));
  // The count includes the first run, so 1 means that the second run added nothing.
  EXPECT_EQ(1u, sim.Requests(SCMD_EVT_RECV_4).size());
}

TEST_F(UploadTest, NamesEndingInASpaceOrADotAreRenamedAndNotSent) {
  struct Case {
    const char* path;
    const char* renamed;  // a part of the new name
  } cases[] = {
      {"/trailing ", "trailing"},  // the name without its spaces, while free
      {"/dotted.", "TailCharacterConflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Write(c.path, "x", T0);
    ASSERT_EQ(0, Run(c.path));
    EXPECT_EQ(0u, sim.Requests(SCMD_EVT_RECV_4).size());
    // Needed besides the search below, because "trailing" is also found in the old name with its
    // space.
    EXPECT_FALSE(std::filesystem::exists(Local(c.path)));
    bool renamed = false;
    for (const auto& f : std::filesystem::directory_iterator(dir.file("s1")))
      if (f.path().filename().string().find(c.renamed) != std::string::npos) renamed = true;
    EXPECT_TRUE(renamed);
    DBFileInfo row;
    EXPECT_EQ(0, Row(c.path, row));
    // The simulator's item list yields null for an unknown path, which shows that the name did not
    // reach the NAS.
    EXPECT_TRUE(Item(c.path).isNull());
  }
}

TEST_F(UploadTest, AReadOnlySessionSendsNothing) {
  // RunEvent passes this entry to the context on every dispatch, so setting the flag after SetUp
  // still takes effect.
  entry.read_only = true;
  Write("/ro.txt", "x", T0);
  ASSERT_EQ(0, Run("/ro.txt"));
  EXPECT_EQ(0u, sim.Requests().size());
  DBFileInfo row;
  EXPECT_EQ(0, Row("/ro.txt", row));
}

TEST_F(UploadTest, AFileHeldWithoutSharingIsLockedAndNotRead) {
  Write("/held.txt", "held", T0);
  int up[2], down[2];
  ASSERT_EQ(0, pipe(up));
  ASSERT_EQ(0, pipe(down));
  // A second process holds the file, and two pipes order the steps: the child reports that it has
  // the handle, the parent runs the upload, then the parent lets the child go.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::u16string p = w32::Utf8ToUtf16(dir.win("s1\\held.txt"));
    // A share mode of 0 denies other opens of the file for as long as the handle stays open.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    char c = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    if (write(up[1], &c, 1) != 1) _exit(2);
    // The child blocks here with the handle open until the parent has finished its upload attempt.
    if (read(down[0], &c, 1) != 1) _exit(3);
    // Leaving by _exit keeps the child from running the fixture's teardown and the test runner's
    // exit code a second time.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(up[0], &c, 1));
  ASSERT_EQ('y', c);
  EXPECT_EQ(ERR_LOCKED_FILE, Run("/held.txt"));
  ASSERT_EQ(1, write(down[1], "x", 1));
  int st = 0;
  waitpid(pid, &st, 0);
  for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
  EXPECT_EQ(0u, sim.Requests().size());
  // No signature file was started, so the lock was noticed before any hashing.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("s1-conf/db/sign")));
}

TEST_F(UploadTest, AnItemGoneBeforeTheUploadQueuesALocalRemoval) {
  ASSERT_EQ(0, Run("/gone.txt"));
  EXPECT_EQ(ACTION_DONE, controller.GetErrorAction());
  EXPECT_EQ(0u, sim.Requests().size());
  // RunEvent has executed the handler's callback by now, so an event queued from there is
  // included.
  std::vector<Event> queued = Drain();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ(Event::EV_REMOVE, queued[0].m_type);
  EXPECT_EQ("/gone.txt", U(queued[0].m_path));
  EXPECT_FALSE(queued[0].isServerEvent());
}

TEST_F(UploadTest, AnItemGoneDuringTheUploadQueuesALocalRemoval) {
  Write("/brief.txt", "short-lived", T0);
  // RunHeld uploads on a worker thread and waits until the NAS holds the request. The removal thus
  // falls between sending and answer, after the handler's first look at the file.
  const int r = RunHeld(this, sim, "/brief.txt", [&] { std::filesystem::remove(Local("/brief.txt")); },
                        [&](const std::string& p) { return Run(p); });
  // The upload itself counts as done; the disappearance is handled by the queued removal and not
  // by an error.
  EXPECT_EQ(0, r);
  std::vector<Event> queued = Drain();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ(Event::EV_REMOVE, queued[0].m_type);
  EXPECT_EQ("/brief.txt", U(queued[0].m_path));
}

TEST_F(UploadTest, AChangeWrittenWhileTheBodyIsOnItsWayIsUploadedAgain) {
  const std::string first = Pattern(4000, 13);
  Write("/race.txt", first, T0);
  std::string second = first;
  // Same length again, so the write time of T0 + 7 is what tells the two versions apart by their
  // attributes.
  second.replace(0, 10, "CHANGED!!!");
  const int r = RunHeld(this, sim, "/race.txt", [&] { Write("/race.txt", second, T0 + 7); },
                        [&](const std::string& p) { return Run(p); });
  EXPECT_EQ(0, r);
  // The NAS must hold the first version intact, not a mix of both, since that is the content whose
  // hash was announced.
  EXPECT_EQ(first, Nas("/race.txt"));
  DBFileInfo row;
  ASSERT_EQ(1, Row("/race.txt", row));
  // The row holds the NAS's version but no local time a file has, so the next look at the
  // file reads it.
  EXPECT_EQ(0u, row.localFileModTime);
  std::vector<Event> queued = Drain();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ(Event::EV_MODIFY, queued[0].m_type);
  EXPECT_EQ("/race.txt", U(queued[0].m_path));
  EXPECT_FALSE(queued[0].isServerEvent());
  // Queued again, it goes once the file has been quiet.
  EXPECT_EQ(ERR_INT, RunEvent(queued[0]));
  // The fixture's clock is advanced by exactly the quiet period, which tests the boundary without
  // a real wait; the same event then goes through.
  Later(UploadLocalHandler::kQuietSeconds);
  ASSERT_EQ(0, RunEvent(queued[0]));
  EXPECT_EQ(second, Nas("/race.txt"));
}

}  // namespace
}  // namespace uploadtest
