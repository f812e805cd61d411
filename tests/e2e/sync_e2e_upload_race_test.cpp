// dravik.exe against the NAS simulator while a file is written again during its upload, in
// the unlucky timing: the NAS holds the transfer with the whole body received, and the new
// version has the same size and the same whole-second write time as the one being sent (or
// its writer puts the time back), so that size and seconds cannot tell the versions apart.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "e2e_fixture.h"

namespace {

using namespace e2e;

const size_t kMiB = 1u << 20;

class UploadRaceE2ETest : public SyncE2ETest {
 protected:
  void SetUp() override {
    SyncE2ETest::SetUp();
    StartView();
    StartDaemon();
    Link();
    ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
  }

  static void SetWriteTime(const std::string& path, time_t sec, long nsec) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = sec;
    t[0].tv_nsec = t[1].tv_nsec = nsec;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
  }

  // The file appears whole, with its write time set before it is in the folder.
  void PutWithTime(const std::string& rel, const std::string& content, time_t sec, long nsec) {
    const std::string staged = dir.file("staged-" + std::to_string(++staged_seq));
    Write(staged, content);
    SetWriteTime(staged, sec, nsec);
    fs::rename(staged, local + rel);
  }

  // The next resumable upload is held by the NAS once its body has arrived whole, before the
  // NAS commits it: the token request goes through, the transfer hangs.
  void HoldNextTransfer() {
    ASSERT_TRUE(sim.Script(27));
    ASSERT_TRUE(sim.Script(27, NasSim::Obj({{"hang", true}})));
  }
  bool TransferHeld(const std::string& nas_path) {
    return Eventually([&] {
      for (const Json::Value& r : ResumeRequests(sim, "resume_upload", nas_path))
        if (r["outcome"].asString() == "hung") return true;
      return false;
    });
  }

  // Every version of the path the NAS committed, each one whole as it was received.
  std::vector<std::string> Committed(const std::string& rel) { return sim.VersionContents(kView, rel); }

  // A version is one the writer had whole: `a` or `b`, not a piece of each.
  static std::string Which(const std::string& v, const std::string& a, const std::string& b) {
    if (v == a) return "first";
    if (v == b) return "second";
    size_t same_a = 0;
    for (size_t i = 0; i < v.size() && i < a.size(); i += kMiB) same_a += v.compare(i, kMiB, a, i, kMiB) == 0;
    return "a mix (" + std::to_string(v.size()) + " bytes, " + std::to_string(same_a) + " MiB of the first)";
  }
  std::string Describe(const std::vector<std::string>& versions, const std::string& a, const std::string& b) {
    std::string out;
    for (const std::string& v : versions) out += Which(v, a, b) + "; ";
    return out;
  }
};

// Two versions of a 4 MiB file, 0.5 s apart within one second, the second written in place
// while the first's transfer is held: the NAS ends with the second.
TEST_F(UploadRaceE2ETest, TwoSameSizeVersionsWithinOneSecondEndWithTheSecond) {
  const std::string first = BigContent(4 * kMiB, 31), second = BigContent(4 * kMiB, 32);
  const time_t second_of_both = time(nullptr);
  HoldNextTransfer();
  PutWithTime("/twice.bin", first, second_of_both, 100000000);
  ASSERT_TRUE(TransferHeld("/Sync/twice.bin")) << Failures();

  Write(local + "/twice.bin", second);
  SetWriteTime(local + "/twice.bin", second_of_both, 600000000);
  ASSERT_TRUE(sim.Release(27));

  EXPECT_TRUE(Eventually([&] { return ReadFile(share + "/twice.bin") == second; }, 40))
      << "the NAS holds " << Which(ReadFile(share + "/twice.bin"), first, second) << "\n" << Failures();
  EXPECT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
  const std::vector<std::string> versions = Committed("/twice.bin");
  ASSERT_FALSE(versions.empty());
  EXPECT_TRUE(versions.back() == second) << Describe(versions, first, second);
  for (const std::string& v : versions) EXPECT_TRUE(v == first || v == second) << Describe(versions, first, second);
  EXPECT_TRUE(ReadFile(local + "/twice.bin") == second) << "the local file was changed";
}

// A 6 MiB file rewritten in place in 1 MiB pieces by a writer that keeps the file's write
// time, three pieces while the NAS holds the transfer of the first version and three right
// after: every version the NAS committed is one the writer had whole, and the last is the
// final content.
TEST_F(UploadRaceE2ETest, APieceByPieceRewriteDuringTheUploadCommitsNoMix) {
  const std::string first = BigContent(6 * kMiB, 33), final_content = BigContent(6 * kMiB, 34);
  const time_t kept_second = time(nullptr);
  const long kept_ns = 250000000;
  HoldNextTransfer();
  PutWithTime("/pieces.bin", first, kept_second, kept_ns);
  ASSERT_TRUE(TransferHeld("/Sync/pieces.bin")) << Failures();

  auto piece = [&](size_t k) {
    std::fstream f(local + "/pieces.bin", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekp(static_cast<std::streamoff>(k * kMiB));
    f.write(final_content.data() + k * kMiB, kMiB);
    f.close();
    SetWriteTime(local + "/pieces.bin", kept_second, kept_ns);
  };
  for (size_t k = 0; k < 3; ++k) piece(k);
  ASSERT_TRUE(sim.Release(27));
  for (size_t k = 3; k < 6; ++k) piece(k);
  ASSERT_TRUE(ReadFile(local + "/pieces.bin") == final_content);

  EXPECT_TRUE(Eventually([&] { return ReadFile(share + "/pieces.bin") == final_content; }, 40))
      << "the NAS holds " << Which(ReadFile(share + "/pieces.bin"), first, final_content) << "\n"
      << Failures();
  EXPECT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
  const std::vector<std::string> versions = Committed("/pieces.bin");
  ASSERT_FALSE(versions.empty());
  for (const std::string& v : versions)
    EXPECT_TRUE(v == first || v == final_content) << Describe(versions, first, final_content);
  EXPECT_TRUE(versions.back() == final_content) << Describe(versions, first, final_content);
}

// The NAS stalls the body of a 32 MiB file in its middle (the socket buffers cannot take the
// rest) and the file is written again, same size and second: the daemon cuts that transfer
// before its last byte, so the NAS commits nothing of it, and the next upload brings the
// second version whole.
TEST_F(UploadRaceE2ETest, AChangeBeforeTheLastByteLeavesCutsTheTransfer) {
  const std::string first = BigContent(32 * kMiB, 35), second = BigContent(32 * kMiB, 36);
  const time_t second_of_both = time(nullptr);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"upload_hold", static_cast<Json::UInt64>(kMiB)}, {"upload_hold_times", 1}})));
  PutWithTime("/stalled.bin", first, second_of_both, 100000000);
  // A worker uploads, with `min_sent` bytes of the data sent at least.
  auto uploading = [&](uint64_t min_sent) {
    const Value s = Ask(Request({{"action", "get_status"}}));
    if (s.kind != Value::MAP || !s.has("worker_list") || s.at("worker_list").kind != Value::ARR) return false;
    for (const Value& w : s.at("worker_list").a)
      if (w.kind == Value::MAP && w.has("status") && w.at("status").s == "uploading" && w.at("progress").i >= min_sent)
        return true;
    return false;
  };
  // The data is on its way; the NAS stops reading it after 1 MiB, far before its end.
  ASSERT_TRUE(Eventually([&] { return uploading(1); })) << Failures();

  Write(local + "/stalled.bin", second);
  SetWriteTime(local + "/stalled.bin", second_of_both, 600000000);
  // The worker gives the transfer up while the NAS still holds it.
  EXPECT_TRUE(Eventually([&] { return !uploading(0); }, 20)) << "the transfer went on after the change";
  ASSERT_TRUE(sim.Release(27));

  EXPECT_TRUE(Eventually([&] { return ReadFile(share + "/stalled.bin") == second; }, 60))
      << "the NAS holds " << Which(ReadFile(share + "/stalled.bin"), first, second) << "\n" << Failures();
  const std::vector<std::string> versions = Committed("/stalled.bin");
  ASSERT_EQ(1u, versions.size()) << Describe(versions, first, second);
  EXPECT_TRUE(versions.back() == second) << Describe(versions, first, second);
  bool cut = false;
  for (const Json::Value& r : ResumeRequests(sim, "resume_upload"))
    if (r.isMember("body_held_at")) cut = r["outcome"].asString() == "cut";
  EXPECT_TRUE(cut) << "the held transfer was not cut by the client";
  EXPECT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
}

}  // namespace
