// The plain buffered stream on a socket pair.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "bio/bufferedio.h"
#include "io/socket.h"
#include "net_support.h"
#include "win32.h"

using DedarApplication::BufferedIO;
using DedarApplication::BufferedIOBase;
using DedarApplication::BufferedIOController;
using DedarApplication::Socket;
using nettest::NothingWaiting;

namespace {

// Aborts on its n-th question (0: never) and counts the bytes moved.
class Controller : public BufferedIOController {
 public:
  explicit Controller(int abort_at = 0) : abort_at_(abort_at) {}
  // With abort_at_ 0 the first operand settles it, so asked_ stays 0 as well. With 25, calls 1 to
  // 24 answer false, and the 25th and later ones true.
  bool abort() const override { return abort_at_ != 0 && ++asked_ >= abort_at_; }
  void updateRead(size_t n) override { read_ += n; }
  void updateWrite(size_t n) override { written_ += n; }
  int abort_at_;
  mutable int asked_ = 0;
  size_t read_ = 0, written_ = 0;
};

// Runs on from test to test and is not reset, so readings of FastClock are good for differences,
// not for absolute times.
time_t g_fake_now = 1000000;
// Every look at the clock moves it on by ten seconds.
time_t FastClock() { return g_fake_now += 10; }

// Byte i is 'a' + i % 26, so byte 25 is 'z' and byte 26 is 'a' again. A byte lost or doubled
// shifts what follows, and the comparison fails.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class NetBufferedIO : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a socket whose peer has closed raises SIGPIPE, which by default ends the process.
    // The test with the closed peer needs the failure to come back as an error instead.
    w32::IgnoreSigpipe();
    sock_.assign(pair_.a);
    ASSERT_EQ(0, bio_.load(sock_));
    bio_.setController(&ctl_);
  }
  void TearDown() override {
    // Both settings are made on the class, not on bio_, so without this the next test would
    // inherit the fake clock and the zero wait.
    BufferedIOBase::setClockForTest(nullptr);
    BufferedIOBase::setWaitSliceForTest(-1);
  }
  nettest::SocketPair pair_;
  Socket sock_;
  BufferedIO bio_;
  Controller ctl_;
};

}  // namespace

TEST_F(NetBufferedIO, SmallReadLeavesTheRestBuffered) {
  std::string data = Pattern(100);
  ASSERT_EQ(100, ::send(pair_.b, data.data(), 100, 0));
  char buf[100];
  // One read takes the 100 waiting bytes off the socket: 10 go to buf, 90 stay behind in the
  // buffer.
  ASSERT_EQ(10, bio_.read(buf, 10));
  EXPECT_EQ(data.substr(0, 10), std::string(buf, 10));
  EXPECT_EQ(90u, bio_.bufferedReadBytes());
  // The rest comes from the buffer, with no wait: the peer is gone by now.
  ::close(pair_.b);
  pair_.b = -1;
  ASSERT_EQ(90, bio_.read(buf, 90));
  EXPECT_EQ(data.substr(10), std::string(buf, 90));
  // Bytes are counted once as they come from the socket; handing the 90 out of the buffer adds
  // nothing.
  EXPECT_EQ(100u, ctl_.read_);
}

TEST_F(NetBufferedIO, LargeReadsBypassTheBuffer) {
  std::string data = Pattern(30000);
  std::thread writer([&] {
    ::send(pair_.b, data.data(), data.size(), 0);
  });
  std::string got(30000, '\0');
  ASSERT_EQ(5, bio_.read(&got[0], 5));  // fills the buffer with what is there
  // How much the first read picks up depends on timing, so the later lengths are worked out from
  // it. With 8187 held, for example, the next read asks for 20187, at becomes 20192 and 9808 bytes
  // remain.
  size_t held = bio_.bufferedReadBytes();
  // 12000 missing bytes beyond the buffered ones: read straight into the caller's memory.
  ASSERT_EQ(static_cast<ssize_t>(held + 12000), bio_.read(&got[5], held + 12000));
  EXPECT_EQ(0u, bio_.bufferedReadBytes());
  size_t at = 5 + held + 12000;
  ASSERT_EQ(static_cast<ssize_t>(30000 - at), bio_.read(&got[at], 30000 - at));
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST_F(NetBufferedIO, ReadWaitsForTheMissingCount) {
  std::string data = Pattern(5000);
  std::thread writer([&] {
    // The data comes in 50 pieces of 100 bytes, so a read that returned at the first arrival would
    // give 100 and not 5000.
    for (size_t i = 0; i < data.size(); i += 100) ::send(pair_.b, data.data() + i, 100, 0);
  });
  std::string got(5000, '\0');
  ASSERT_EQ(5000, bio_.read(&got[0], 5000));
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST_F(NetBufferedIO, PeerCloseEndsAReadShortWithoutError) {
  ASSERT_EQ(3, ::send(pair_.b, "abc", 3, 0));
  ::close(pair_.b);
  pair_.b = -1;
  char buf[10];
  EXPECT_EQ(3, bio_.read(buf, 10));
  // The end of the stream closes the reading side alone and sets no error, so a caller notices the
  // short read by comparing the count with what it asked for.
  EXPECT_FALSE(bio_.isGoodToRead());
  EXPECT_TRUE(bio_.isGoodToWrite());
  EXPECT_EQ(0, bio_.error());
}

TEST_F(NetBufferedIO, WritesStayBufferedUntilFlush) {
  std::string data = Pattern(100);
  // Write reports the full count although nothing has reached the socket; a caller that expects an
  // answer from the peer has to flush first.
  ASSERT_EQ(100, bio_.write(data.data(), 100));
  EXPECT_TRUE(NothingWaiting(pair_.b));
  EXPECT_EQ(100u, bio_.bufferedWriteBytes());
  ASSERT_EQ(0, bio_.flush());
  EXPECT_EQ(0u, bio_.bufferedWriteBytes());
  char buf[100];
  ASSERT_EQ(100, ::recv(pair_.b, buf, 100, MSG_WAITALL));
  EXPECT_EQ(data, std::string(buf, 100));
  EXPECT_EQ(0, bio_.flush());  // nothing buffered
}

TEST_F(NetBufferedIO, WriteBeyondTheRoomFlushesFirstAndBigWritesGoDirect) {
  std::string a = Pattern(8000), b = Pattern(500), big = Pattern(20000);
  ASSERT_EQ(8000, bio_.write(a.data(), a.size()));
  EXPECT_TRUE(NothingWaiting(pair_.b));
  // 500 more do not fit: the 8000 go out, the 500 are buffered.
  ASSERT_EQ(500, bio_.write(b.data(), b.size()));
  EXPECT_EQ(500u, bio_.bufferedWriteBytes());
  std::string got;
  // The reader runs during the large write, so that the write cannot block on a full socket.
  // ReadAll returns at the end of the stream, which is why the shutdown has to come before the
  // join.
  std::thread reader([&] { got = nettest::ReadAll(pair_.b); });
  // Larger than the whole buffer: the 500 go out, then the 20000 directly.
  ASSERT_EQ(20000, bio_.write(big.data(), big.size()));
  EXPECT_EQ(0u, bio_.bufferedWriteBytes());
  ::shutdown(pair_.a, SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == a + b + big);
  // 8000 + 500 + 20000 bytes, whether they went through the buffer or past it.
  EXPECT_EQ(28500u, ctl_.written_);
}

TEST_F(NetBufferedIO, FlushAfterPeerResetFailsAndKeepsTheBytes) {
  ::close(pair_.b);
  pair_.b = -1;
  // This succeeds although the peer is gone, because 50 bytes fit in the buffer and the socket is
  // not touched. The flush is the first to meet the error.
  ASSERT_EQ(50, bio_.write(Pattern(50).data(), 50));
  EXPECT_EQ(-1, bio_.flush());
  EXPECT_EQ(50u, bio_.bufferedWriteBytes());
  EXPECT_EQ(BufferedIOBase::error_syscall, bio_.error());
}

TEST_F(NetBufferedIO, SilentPeerTimesOut) {
  // The clock jumps ten seconds per look, so a limit of 60 is used up after a handful of looks and
  // the test takes no real minute.
  BufferedIOBase::setClockForTest(FastClock);
  BufferedIOBase::setWaitSliceForTest(0);
  bio_.setTimeout(60);
  char buf[10];
  // A timeout gives 0 and not -1, so the reason has to be taken from error().
  EXPECT_EQ(0, bio_.read(buf, 10));
  EXPECT_EQ(BufferedIOBase::error_timeout, bio_.error());
}

TEST_F(NetBufferedIO, WithoutTimeLimitOnlyAnAbortEndsTheWait) {
  Controller ctl(25);
  bio_.setController(&ctl);
  BufferedIOBase::setClockForTest(FastClock);  // hours pass, no limit
  BufferedIOBase::setWaitSliceForTest(0);
  bio_.setTimeout(0);
  char buf[10];
  EXPECT_EQ(0, bio_.read(buf, 10));
  EXPECT_EQ(BufferedIOBase::error_abort, bio_.error());
  // The controller is asked again as the wait goes on, and no more once it has said yes: exactly
  // 25 questions.
  EXPECT_EQ(25, ctl.asked_);
}

TEST_F(NetBufferedIO, SendfileSendsTheRegionAfterBufferedBytes) {
  nettest::TempDrive drive;
  std::string content = Pattern(3 << 20);
  drive.writeFile("f.bin", content);
  HANDLE h = CreateFileW(drive.wwin("f.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DedarApplication::File file(h);
  std::string got;
  std::thread reader([&] { got = nettest::ReadAll(pair_.b); });
  ASSERT_EQ(4, bio_.write("HEAD", 4));
  EXPECT_EQ(0, bio_.sendfile(file, 0, 0));  // flushes, sends nothing
  // The region is 2097229 bytes long and ends at 2109574, inside the file of 3145728. With the
  // four bytes of HEAD the controller counts 2097233.
  const uint64_t off = 12345, len = (2 << 20) + 77;
  EXPECT_EQ(static_cast<int64_t>(len), bio_.sendfile(file, off, len));
  ::shutdown(pair_.a, SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == "HEAD" + content.substr(off, len));
  EXPECT_EQ(4 + len, ctl_.written_);
  CloseHandle(h);
}

TEST_F(NetBufferedIO, SendfileOnAnotherKindOfStreamIsInvalid) {
  // Just enough of an IOBase to be loaded, but not a Socket, which is what sendfile is refused
  // for.
  class Other : public DedarApplication::IOBase {
   public:
    ssize_t read(void*, size_t) override { return -1; }
    ssize_t write(const void*, size_t) override { return -1; }
    int sync() override { return 0; }
    void close() override {}
    int select(Mode, int) override { return 1; }
    IOBase* clone() override { return new Other; }
  } other;
  BufferedIO b;
  b.load(other);
  DedarApplication::File none;
  EXPECT_EQ(-1, b.sendfile(none, 0, 10));
  EXPECT_EQ(BufferedIOBase::error_invalid, b.error());
}

TEST_F(NetBufferedIO, HandoverMovesTheConnection) {
  // The limit and the controller are set on bio_ alone, so finding them in other shows that they
  // travel with the stream. Nothing is buffered at this moment; the test does not cover bytes held
  // during a handover.
  bio_.setTimeout(7);
  BufferedIO other;
  ASSERT_EQ(0, bio_.handoverTo(other));
  EXPECT_EQ(nullptr, bio_.rawStream());
  EXPECT_EQ(7u, other.timeout());
  EXPECT_EQ(&ctl_, other.controller());
  ASSERT_EQ(2, ::send(pair_.b, "ok", 2, 0));
  char buf[2];
  ASSERT_EQ(2, other.read(buf, 2));
  EXPECT_EQ("ok", std::string(buf, 2));
}
