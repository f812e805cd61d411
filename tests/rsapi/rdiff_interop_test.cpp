// Debian's rdiff as an independent reader and writer of the same formats: run as a program,
// never linked. Rebuilt files are compared, not deltas, since the generators differ.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "rsapi_fixture.h"

namespace {

class RdiffTest : public RsapiTest {
 protected:
  void SetUp() override {
    RsapiTest::SetUp();
    ASSERT_EQ(Rdiff("--version", {}), 0) << "rdiff is missing (scripts/setup.sh installs it)";
  }
  // Runs rdiff (no shell) on files of drive C:; its exit status, or -1.
  int Rdiff(const std::string& args_before, const std::vector<std::string>& files) {
    std::vector<std::string> args{"rdiff", "--force"};
    std::istringstream words(args_before);
    for (std::string w; words >> w;) args.push_back(w);
    for (const auto& f : files) args.push_back(Host(f));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      execvp("rdiff", argv.data());
      _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  int RdiffSignature(const std::string& in, const std::string& sig) {
    return Rdiff("signature -H md4 -R rollsum -b 2048 -S 8", {in, sig});
  }
};

TEST_F(RdiffTest, SignaturesEqualByteForByte) {
  const size_t sizes[] = {0, 1, 2047, 2048, 2049, 3 * 1048576 + 1234};
  for (size_t n : sizes) {
    MakeFile("f", RandomBytes(n, static_cast<uint32_t>(n) + 1));
    ASSERT_EQ(Sign("f", "ours.sig"), 0) << n;
    ASSERT_EQ(RdiffSignature("f", "theirs.sig"), 0) << n;
    EXPECT_TRUE(ReadHost("ours.sig") == ReadHost("theirs.sig")) << n << " bytes";
  }
  MakeFile("f", "");
  ASSERT_EQ(RdiffSignature("f", "theirs.sig"), 0);
  EXPECT_EQ(Hex(ReadHost("theirs.sig")), "727301360000080000000008");
}

// Random inserts, deletions and replacements, also at block and chunk boundaries (fixed seed):
// our delta rebuilt by our patch and by rdiff's; rdiff's delta (against either signature)
// rebuilt by our patch.
TEST_F(RdiffTest, RandomEditsRoundTripBothWays) {
  std::mt19937 rng(20261219);
  for (int round = 0; round < 6; ++round) {
    const size_t size = round < 3 ? 20000 + rng() % 30000 : 2 * 1048576 + rng() % 600000;
    std::string basis = RandomBytes(size, rng());
    std::string input = basis;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t at;
      switch (rng() % 3) {
        case 0: at = (rng() % (input.size() / 2048 + 1)) * 2048; break;        // a block boundary
        case 1: at = (rng() % (input.size() / 1048576 + 1)) * 1048576; break;  // a chunk boundary
        default: at = rng() % (input.size() + 1);
      }
      at = std::min(at, input.size());
      size_t len = 1 + rng() % 5000;
      switch (rng() % 3) {
        case 0: input.insert(at, RandomBytes(len, rng())); break;
        case 1: input.erase(at, len); break;
        default: input.replace(at, std::min(len, input.size() - at), RandomBytes(len, rng())); break;
      }
    }
    MakeFile("basis", basis);
    MakeFile("input", input);
    ASSERT_EQ(Sign("basis", "ours.sig"), 0);
    ASSERT_EQ(Delta("input", "ours.sig", "ours.delta"), 0) << round;
    ustring md4;
    ASSERT_EQ(Patch("ours.delta", "basis", "ours.out", "", &md4), 0) << round;
    EXPECT_TRUE(ReadHost("ours.out") == input) << "our patch of our delta, round " << round;
    ASSERT_EQ(Rdiff("patch", {"basis", "ours.delta", "rdiff.out"}), 0) << round;
    EXPECT_TRUE(ReadHost("rdiff.out") == input) << "rdiff's patch of our delta, round " << round;

    ASSERT_EQ(RdiffSignature("basis", "theirs.sig"), 0);
    for (const char* sig : {"ours.sig", "theirs.sig"}) {
      ASSERT_EQ(Rdiff("delta", {sig, "input", "theirs.delta"}), 0) << round << " " << sig;
      ASSERT_EQ(Patch("theirs.delta", "basis", "ours2.out"), 0) << round << " " << sig;
      EXPECT_TRUE(ReadHost("ours2.out") == input) << "our patch of rdiff's delta, round " << round << " " << sig;
    }
  }
}

// Reverse deltas are read by rdiff too.
TEST_F(RdiffTest, RdiffAppliesOurReverseDelta) {
  std::string basis = RandomBytes(300000, 41);
  std::string input = basis.substr(50000) + RandomBytes(7000, 42) + basis.substr(0, 40000);
  MakeFile("basis", basis);
  MakeFile("input", input);
  ASSERT_EQ(Sign("basis", "basis.sig"), 0);
  ASSERT_EQ(Delta("input", "basis.sig", "d"), 0);
  ASSERT_EQ(Patch("d", "basis", "new", "reverse"), 0);
  ASSERT_TRUE(ReadHost("new") == input);
  ASSERT_EQ(Rdiff("patch", {"new", "reverse", "back"}), 0);
  EXPECT_TRUE(ReadHost("back") == basis);
}

}  // namespace
