#include <cstring>

#include "rsapi_fixture.h"
#include "xio.h"

namespace {

using XioTest = RsapiTest;

std::string Out(buffer_t& b) {
  std::string s(b.size, '\0');
  buffer_copy_out(b, &s[0], b.size);
  return s;
}

TEST(XioBuffer, RingBufferTable) {
  buffer_t def(0);
  EXPECT_EQ(def.capacity, 8192u);

  buffer_t b(8);
  EXPECT_EQ(buffer_copy_in(b, "abcdef", 6), 6u);
  char two[2];
  EXPECT_EQ(buffer_copy_out(b, two, 2), 2u);  // head 2, size 4
  EXPECT_EQ(b.head, 2u);
  EXPECT_EQ(buffer_copy_in(b, "ghijk", 5), 4u);  // wraps; only the free space is taken
  EXPECT_TRUE(buffer_is_full(b));
  EXPECT_EQ(buffer_left(b), 0u);
  EXPECT_EQ(buffer_copy_in(b, "z", 1), 0u);
  EXPECT_EQ(buffer_resize(b, 16), -1);  // holds bytes: refused, bytes kept
  EXPECT_EQ(b.capacity, 8u);
  EXPECT_EQ(Out(b), "cdefghij");
  EXPECT_EQ(b.head, 0u);  // emptied: back to the front
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(buffer_resize(b, 4), 0);
  EXPECT_EQ(b.capacity, 8u);
  EXPECT_EQ(buffer_resize(b, 16), 0);
  EXPECT_EQ(b.capacity, 16u);
  buffer_copy_in(b, "xy", 2);
  buffer_clear(b);
  EXPECT_EQ(buffer_size(b), 0u);
  EXPECT_EQ(b.head, 0u);
}

TEST_F(XioTest, ReadAtEndAndBufferedReadPastEnd) {
  MakeFile("in.bin", "0123456789");
  fd_t fd;
  ASSERT_EQ(fd_open_read(P("in.bin"), fd), 0);
  char buf[32];
  EXPECT_EQ(fd_read(fd, buf, sizeof buf), 10);
  EXPECT_EQ(fd_read(fd, buf, sizeof buf), 0);
  ASSERT_EQ(fd_seek(fd, 0), 0);
  fd_bio_t bio;
  ASSERT_EQ(fd_bio_load(bio, fd, 4), 0);
  // Small reads come from the buffer, a large one bypasses it, and the order holds.
  ASSERT_EQ(fd_bio_read(bio, buf, 1), 0);
  ASSERT_EQ(fd_bio_read(bio, buf + 1, 2), 0);
  ASSERT_EQ(fd_bio_read(bio, buf + 3, 6), 0);
  EXPECT_EQ(std::string(buf, 9), "012345678");
  EXPECT_EQ(fd_bio_read(bio, buf, 2), -1);  // one byte left
  uint64_t size = 0;
  EXPECT_EQ(fd_stat(fd, size), 0);
  EXPECT_EQ(size, 10u);
  fd_bio_unload(bio);
  fd_close(fd);
  EXPECT_FALSE(fd_is_open(fd));
  EXPECT_EQ(fd_sync(fd), -1);
  EXPECT_EQ(fd_open_read(P("missing.bin"), fd), -1);
}

TEST_F(XioTest, ReadFdMovesMiddleBytesToTheFront) {
  MakeFile("in.bin", "ABCDEFGH");
  fd_t fd;
  ASSERT_EQ(fd_open_read(P("in.bin"), fd), 0);
  buffer_t b(8);
  buffer_copy_in(b, "1234", 4);
  char two[2];
  buffer_copy_out(b, two, 2);  // "34" at head 2
  ASSERT_EQ(buffer_read_fd(b, fd), 0);
  EXPECT_EQ(b.head, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.size), "34ABCDEF");
  EXPECT_EQ(buffer_read_fd(b, fd), 0);  // full: nothing read
  EXPECT_EQ(Out(b), "34ABCDEF");
  // Wrapped bytes: the read goes to the gap at the front.
  buffer_copy_in(b, "wxyz12", 6);
  buffer_copy_out(b, two, 2);
  buffer_copy_out(b, two, 2);  // head 4, size 2 ("12" at 4..5)
  buffer_copy_in(b, "abcd", 4);  // 6,7,0,1
  ASSERT_EQ(buffer_read_fd(b, fd), 0);  // two bytes left in the file: "GH" into 2..3
  EXPECT_EQ(Out(b), "12abcdGH");
  EXPECT_EQ(buffer_read_fd(b, fd), 0);  // end of file leaves it as it was
  EXPECT_EQ(b.size, 0u);
  fd_close(fd);
}

TEST_F(XioTest, WritesAppendWhateverThePointerSays) {
  fd_t fd;
  ASSERT_EQ(fd_open_write(P("out.bin"), fd), 0);
  EXPECT_EQ(fd_write(fd, "hello", 5), 5);
  ASSERT_EQ(fd_seek(fd, 1), 0);
  fd_aio_t aio;
  ASSERT_EQ(fd_aio_write(aio, fd, " world", 6), 0);
  EXPECT_EQ(fd_aio_wait(aio), 6);
  ASSERT_EQ(fd_seek(fd, 0), 0);
  EXPECT_EQ(fd_write(fd, "!", 1), 1);
  EXPECT_EQ(fd_sync(fd), 0);
  fd_close(fd);
  EXPECT_EQ(ReadHost("out.bin"), "hello world!");
  // A file opened for writing is truncated.
  ASSERT_EQ(fd_open_write(P("out.bin"), fd), 0);
  fd_close(fd);
  EXPECT_EQ(ReadHost("out.bin"), "");
}

TEST_F(XioTest, BufferedWriteOfALargeBlockKeepsOrder) {
  fd_t fd;
  ASSERT_EQ(fd_open_write(P("out.bin"), fd), 0);
  fd_bio_t bio;
  ASSERT_EQ(fd_bio_load(bio, fd, 8), 0);
  ASSERT_EQ(fd_bio_write(bio, "abc", 3), 0);
  ASSERT_EQ(fd_bio_write(bio, "def", 3), 0);
  EXPECT_EQ(ReadHost("out.bin"), "");  // still buffered
  ASSERT_EQ(fd_bio_write(bio, "0123456789", 10), 0);  // larger than the free space
  EXPECT_EQ(ReadHost("out.bin"), "abcdef0123456789");
  ASSERT_EQ(fd_bio_write(bio, "xyz", 3), 0);
  ASSERT_EQ(fd_bio_flush(bio), 0);
  EXPECT_EQ(ReadHost("out.bin"), "abcdef0123456789xyz");
  fd_bio_unload(bio);
  fd_close(fd);
  // A write through a handle opened for reading fails rather than reporting success.
  ASSERT_EQ(fd_open_read(P("out.bin"), fd), 0);
  EXPECT_EQ(fd_write(fd, "q", 1), -1);
  fd_close(fd);
}

}  // namespace
