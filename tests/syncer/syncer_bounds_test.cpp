// What one pull reply may hold: a NAS that answers with more records than the bounds has
// the rest left unread and sent again with the next pull, from the last record kept; a
// reply that the stream refuses is told to the tray once and retried after the usual wait.
#include <fcntl.h>

#include <chrono>
#include <thread>

#include "syncer_fixture.h"

namespace syncertest {
namespace {

// The process's resident set, current and peak since the last reset, in KiB.
uint64_t StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, strlen(field), field) == 0) return std::stoull(line.substr(strlen(field) + 1));
  }
  return 0;
}
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class SyncerBoundsTest : public SyncerTest {
 protected:
  // Records are counted, not queued: nothing is pending, so the wait for the workers ends
  // at once and only what the Syncer itself holds is measured.
  void CountRecords() {
    Syncer::Pipeline p;
    p.push_event = [this](const Registry::Entry&, const PObject& record) {
      std::lock_guard<std::mutex> l(calls_m);
      ids.push_back(record["sync_id"].asUInt64());
      if (keep_paths) pushed.push_back(U(record["path"].asString()));
      return 1;
    };
    syncer->SetPipeline(p);
  }
  // `n` empty files in folders of 1000 in the view's folder, known to the NAS by one scan.
  uint64_t Fill(uint64_t sess, size_t n) {
    const std::string root = sim.View(View(sess))["folder"].asString();
    for (size_t i = 0; i < n; ++i) {
      const std::string folder = root + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0 && mkdir(folder.c_str(), 0755) != 0) return 0;
      const std::string file = folder + "/f" + std::to_string(i);
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
      if (fd < 0) return 0;
      ::close(fd);
    }
    return sim.Scan(View(sess));
  }
  // Pulls until the session is up to date (bounded); the sync ids asked for, in order.
  std::vector<uint64_t> PullToTheEnd(uint64_t sess) {
    for (int i = 0; i < 100; ++i) {
      Take(sess);
      if (syncer->PullEvent() != 0) break;
      if (!syncer->HasJob(sess)) break;
      syncer->PopPullEventJob(sess);
    }
    std::vector<uint64_t> asked;
    for (const Json::Value& r : sim.Requests(SCMD_EVT_PULL)) asked.push_back(r["object"]["sync_id"].asUInt64());
    return asked;
  }
  std::vector<uint64_t> Ids() {
    std::lock_guard<std::mutex> l(calls_m);
    return ids;
  }

  bool keep_paths = true;
  std::vector<uint64_t> ids;
};

TEST_F(SyncerBoundsTest, PullOfAHundredThousandRecordsHoldsOnlyABoundedPart) {
  AddConnection(Info());
  AddSession(1);
  const size_t kFiles = 100000;
  const uint64_t last = Fill(1, kFiles);
  ASSERT_EQ(kFiles + kFiles / 1000, last) << sim.error();
  ASSERT_TRUE(sim.SetPullBatch(1000000));
  keep_paths = false;
  CountRecords();
  Take(1);

  ASSERT_TRUE(ResetPeak());
  const uint64_t before = StatusKib("VmRSS:");
  ASSERT_EQ(0, syncer->PullEvent());
  const uint64_t peak = StatusKib("VmHWM:");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A generous bound: the whole reply held as values took about 300 MB. (The sanitizers keep
  // freed blocks and shadow memory resident, so under them this figure says nothing.)
  EXPECT_LT(peak - before, 64u * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
#else
  (void)before;
  (void)peak;
#endif

  const std::vector<uint64_t> got = Ids();
  ASSERT_EQ(Syncer::kMaxPullRecords, got.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(i + 1, got[i]) << "in the NAS's order";
  EXPECT_EQ(got.back(), StoredSyncId(1));
  EXPECT_TRUE(syncer->HasJob(1)) << "the rest comes with the next pull";
  EXPECT_TRUE(LogHas("95100 of its records come with the next pull, from 5000\n"));
}

TEST_F(SyncerBoundsTest, EveryRecordArrivesOnceAcrossRepliesCutShort) {
  struct Case {
    const char* name;
    size_t records;
    uint64_t bytes;
    // The positions of the later pulls after the first one from 0, counted from the NAS's
    // last sync id before the case.
    std::vector<uint64_t> asked;
  } cases[] = {
      // Ten files and their folder: eleven records.
      {"by records", 4, Syncer::kMaxPullBytes, {4, 8, 11}},
      {"by bytes, at least one record each", 1000, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"within both", 11, Syncer::kMaxPullBytes, {11}},
  };
  ASSERT_TRUE(sim.SetUser(1000, {100, 101}, false));
  uint64_t sess = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++sess;
    // A connection of its own, so that no open channel is left from the case before.
    AddConnection(Info(sess));
    AddSession(sess, sess);
    const uint64_t base = sim.LastSyncId();
    ASSERT_EQ(base + 11, Fill(sess, 10));
    sim.Requests(-1, true);
    {
      std::lock_guard<std::mutex> l(calls_m);
      ids.clear();
      pushed.clear();
    }
    syncer->SetPullBounds(k.records, k.bytes);
    CountRecords();
    std::vector<uint64_t> asked{0};
    for (uint64_t at : k.asked) asked.push_back(base + at);
    EXPECT_EQ(asked, PullToTheEnd(sess));
    std::vector<uint64_t> all(11);
    for (size_t i = 0; i < all.size(); ++i) all[i] = base + i + 1;
    EXPECT_EQ(all, Ids()) << "each record once, in order";
    EXPECT_EQ(base + 11, StoredSyncId(sess));
    // A cut reply is still read to its end: one channel serves every pull.
    EXPECT_EQ(1u, sim.Requests(SCMD_REQUEST_CONNECT).size());
    // The user's rights follow the records in a reply; a cut one still carries them.
    Registry::Entry e;
    ASSERT_EQ(1, Registry::GetInstance().Find(sess, e));
    ustring group;
    e.event_db->getConfigStrByKey(ustring("group"), group);
    EXPECT_EQ("2 100 101 ", U(group));
  }
}

TEST_F(SyncerBoundsTest, ReplyOutOfSyncIdOrderIsReadWhole) {
  AddConnection(Info());
  AddSession(1);
  ASSERT_EQ(11u, Fill(1, 10));
  // Two more records after the model's, numbered below them.
  Json::Value records(Json::arrayValue);
  records.append(NasSim::Obj({{"path", "/x1"}, {"is_dir", 1}, {"is_removed", 0}, {"sync_id", 2}}));
  records.append(NasSim::Obj({{"path", "/x2"}, {"is_dir", 1}, {"is_removed", 0}, {"sync_id", 3}}));
  ASSERT_TRUE(sim.Script(SCMD_EVT_PULL, NasSim::Obj({{"records", records}, {"persist", true}})));
  syncer->SetPullBounds(11, Syncer::kMaxPullBytes);
  CountRecords();
  Take(1);
  ASSERT_EQ(0, syncer->PullEvent());
  EXPECT_EQ(13u, Ids().size()) << "no cut could leave the two below the position out";
  EXPECT_EQ(11u, StoredSyncId(1));
  EXPECT_TRUE(LogHas("is not in the order of its sync ids; it is asked for again and read whole\n"));
  EXPECT_EQ(2u, sim.Requests(SCMD_EVT_PULL).size());
}

TEST_F(SyncerBoundsTest, ReplyBeyondTheLimitsIsToldToTheTrayOnceAndRetriedAfterTheWait) {
  AddConnection(Info());
  AddSession(1);
  ASSERT_EQ(11u, Fill(1, 10));
  // The limits of a reply, small enough for eleven records to pass them.
  syncer->SetReplyLimits(PStream::Limits{1000, 1000, 16});
  syncer->AddPullEventJob(1);
  Start();
  ASSERT_TRUE(WaitLog("ProtoPullEvent: fail to pull events. -2.\n", 4));
  syncer->Stop();
  ASSERT_EQ(0, syncer->Join());
  running = false;

  const uint64_t failures = LogCount("ProtoPullEvent: fail to pull events. -2.\n");
  // Every failure is one pull asked. The stop may cut the last one short before its line,
  // or before the request reached the NAS; and the simulator lists a request once it has
  // served it, which may be after the client read the reply and logged its failure.
  size_t asked = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((asked = sim.Requests(SCMD_EVT_PULL).size()) + 1 < failures && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_TRUE(asked + 1 >= failures && asked <= failures + 1) << asked << " pulls, " << failures << " failures";
  EXPECT_TRUE(LogHas("message refused: more than 1000 bytes\n"));
  EXPECT_EQ(1u, LogCount("Syncer: reply to session 1 refused"));
  // The same wait of 3 s after each failure as every other failed pull, the last one perhaps
  // cut short by the stop.
  EXPECT_LE(sleeps.total(), failures * 3000);
  EXPECT_GE(sleeps.total(), (failures - 1) * 3000);
  EXPECT_TRUE(syncer->HasJob(1));

  // A report after the last one: the tray has then heard everything it will.
  ASSERT_EQ(1, syncer->HandleError(ERR_VIEW));
  notices.WaitFor(2);
  const std::vector<Value> got = notices.Errors();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1u, got[0].at("session_id").i);
  EXPECT_EQ(static_cast<uint64_t>(static_cast<int64_t>(ERR_PROTO)), got[0].at("error_type").i);
  EXPECT_EQ(kConn, got[0].at("conn_id").i);
}

}  // namespace
}  // namespace syncertest
