// Directory-change notification on real temporary folders: records, renames, moves in and out,
// new folders, overflow, cancelling and closing while a read is pending, and two threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_files.h"
#include "w32_change_notify.h"
#include "win32.h"

namespace {

// Attribute changes are not named here, yet AttributeAndTimeChangesAreModified expects a hidden
// flag to be reported under this filter.
const DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                      FILE_NOTIFY_CHANGE_CREATION;

// An owned copy of one change record. The name is kept as UTF-8, so it stays valid when the read
// buffer is used again and can be compared with plain literals.
struct Rec {
  DWORD action;
  std::string name;
  bool operator==(const Rec& o) const { return action == o.action && name == o.name; }
};

// Lets a failed comparison print its records as readable pairs instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Rec& r) { return os << "{" << r.action << ", " << r.name << "}"; }

// Walks a completed buffer the way a caller does, checking the chain as it goes.
std::vector<Rec> Parse(const char* buf, DWORD bytes) {
  // A completion with zero bytes gives an empty list: the buffer then holds no record and must not
  // be looked at.
  std::vector<Rec> out;
  DWORD off = 0;
  while (bytes > 0) {
    // Each record starts on a DWORD boundary, counted from the start of the buffer. The buffer
    // itself must be aligned as well for the cast below to be valid.
    EXPECT_EQ(off % 4, 0u);
    auto* fni = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + off);
    // The name has no terminator and its length is in bytes, so header plus name must end within
    // the completed bytes.
    EXPECT_LE(off + offsetof(FILE_NOTIFY_INFORMATION, FileName) + fni->FileNameLength, bytes);
    // Bytes become 16-bit units: a FileNameLength of 10 gives the five units of "a.txt".
    std::u16string name(fni->FileName, fni->FileNameLength / 2);
    out.push_back(Rec{fni->Action, w32::Utf16ToUtf8(name)});
    // NextEntryOffset is relative to the current record, and 0 marks the last one.
    if (fni->NextEntryOffset == 0) break;
    EXPECT_EQ(fni->NextEntryOffset % 4, 0u);
    off += fni->NextEntryOffset;
    // A bad chain is reported and left here, before the next round would read past the completed
    // data.
    if (off >= bytes) {
      ADD_FAILURE() << "chain runs past the completed bytes";
      break;
    }
  }
  return out;
}

// One folder handle with its pending read, as the change detector keeps it.
struct Reader {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  // DWORD elements give the buffer the alignment that the records need; 16384 / 4 makes 4096 of
  // them, which is 16384 bytes.
  std::vector<DWORD> storage = std::vector<DWORD>(16384 / 4);
  char* buf() { return reinterpret_cast<char*>(storage.data()); }

  explicit Reader(const std::u16string& path) {
    // Backup semantics are needed to open a folder at all, and the overlapped flag lets a read
    // stay pending. A failed open leaves INVALID_HANDLE_VALUE for the test to check.
    dir = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    // The event is manual-reset, so it stays set after Finish has waited on it and a test can look
    // at it again. Start has to reset it for that reason.
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Reader() {
    // The folder is closed first, which ends a read still pending while its event, OVERLAPPED and
    // buffer are alive. A test that closed the handle itself must store INVALID_HANDLE_VALUE, or
    // it would be closed twice.
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
    CloseHandle(event);
  }

  // Issues one read with fresh state. No other read may be pending on the handle: the call would
  // be refused, and the event and OVERLAPPED still in use would already have been cleared. The
  // filter and subtree arguments count only on the first call for a handle.
  BOOL Start(DWORD length = 16384, DWORD filter = kFilter, BOOL subtree = TRUE) {
    ResetEvent(event);
    memset(&ov, 0, sizeof ov);
    ov.hEvent = event;
    return ReadDirectoryChangesW(dir, buf(), length, subtree, filter, nullptr, &ov, nullptr);
  }

  // Waits for the pending read; false on a time-out. `bytes` and the result as the caller sees.
  bool Finish(DWORD& bytes, BOOL& ok, DWORD ms = 10000) {
    // On a time-out the read is still pending and bytes and ok keep their old values, so the
    // caller has to cancel or wait again before it reuses the buffer.
    if (WaitForSingleObject(event, ms) != WAIT_OBJECT_0) return false;
    // The wait flag is FALSE because the event has already shown that the read is complete.
    ok = GetOverlappedResult(dir, &ov, &bytes, FALSE);
    return true;
  }

  // Reads until `done` holds for everything read so far (bounded); each read is re-issued.
  template <class Pred>
  std::vector<Rec> ReadUntil(Pred done, DWORD filter = kFilter, BOOL subtree = TRUE) {
    // Collects the records of successive reads in order. The condition is tested before the first
    // read, so one that holds for an empty list would return without reading anything.
    std::vector<Rec> all;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The bound is tested only between reads, and a read may wait ten seconds itself, so the whole
    // call can last about twice that.
    while (!done(all) && std::chrono::steady_clock::now() < until) {
      if (!Start(16384, filter, subtree)) {
        ADD_FAILURE() << "ReadDirectoryChangesW: " << GetLastError();
        break;
      }
      DWORD bytes = 0;
      BOOL ok = FALSE;
      if (!Finish(bytes, ok, 10000)) {
        // The read must not outlive this call, since the next Start would reuse its buffer and
        // OVERLAPPED.
        CancelIoEx(dir, &ov);
        break;
      }
      EXPECT_TRUE(ok) << GetLastError();
      EXPECT_GT(bytes, 0u) << "unexpected overflow";
      for (const Rec& r : Parse(buf(), bytes)) all.push_back(r);
    }
    return all;
  }
};

// Looks for an exact match of action and name anywhere in the list; order and repeats play no
// part.
bool Has(const std::vector<Rec>& v, const Rec& r) {
  for (const Rec& x : v)
    if (x == r) return true;
  return false;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    // Drive E is a folder inside the temporary one, with "outside" next to it. Both lie on one
    // file system, so rename can move items across the edge of the drive.
    e_ = temp_.path() + "/e";
    outside_ = temp_.path() + "/outside";
    mkdir(e_.c_str(), 0755);
    mkdir(outside_.c_str(), 0755);
    setenv("WIN32_DRIVE_E", e_.c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (temp_.path() + "/run").c_str(), 1);
    mkdir((e_ + "/w").c_str(), 0755);
  }
  void TearDown() override { unsetenv("WIN32_DRIVE_E"); }

  // Gives the host path of an item in the watched folder. The tests make their changes through the
  // host and expect to see them through the Win32 names.
  std::string H(const std::string& rel) const { return e_ + "/w/" + rel; }
  void Write(const std::string& rel, const std::string& data = "x") const {
    // Opening for append never truncates. A new file therefore gives ADDED and then MODIFIED, and
    // a second write to it gives only MODIFIED.
    std::ofstream(H(rel), std::ios::binary | std::ios::app) << data;
  }
  void Mkdir(const std::string& rel) const { ASSERT_EQ(mkdir(H(rel).c_str(), 0755), 0) << rel; }
  void Move(const std::string& from, const std::string& to) const {
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
  }

  testsupport::TempDir temp_{"notify"};
  std::string e_, outside_;
  const std::u16string root_ = u"E:\\w";
};

// Builds a condition for ReadUntil that holds once all the wanted records have been seen, in any
// order and among others. The list is captured by value, so the condition may outlive the
// argument.
auto Contains(std::vector<Rec> want) {
  return [want](const std::vector<Rec>& got) {
    for (const Rec& r : want)
      if (!Has(got, r)) return false;
    return true;
  };
}

TEST_F(NotifyTest, RecordsCarryActionsAndNamesRelativeToTheFolder) {
  Reader r(root_);
  ASSERT_NE(r.dir, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(r.Start());
  DWORD bytes = 0;
  BOOL ok = FALSE;
  // Asking without waiting while nothing has changed must fail as incomplete; it must not pass for
  // a read of zero bytes.
  EXPECT_FALSE(GetOverlappedResult(r.dir, &r.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  EXPECT_FALSE(HasOverlappedIoCompleted(&r.ov));
  // Only this read is cancelled. Watching goes on, so the changes made next are kept for the reads
  // that ReadUntil issues, and those need the handle to have no read pending.
  CancelIoEx(r.dir, &r.ov);

  Mkdir("sub");
  ASSERT_EQ(r.ReadUntil(Contains({{FILE_ACTION_ADDED, "sub"}})), (std::vector<Rec>{{FILE_ACTION_ADDED, "sub"}}));
  Write("sub/file one.txt");
  // This write adds no record of its own. An equal MODIFIED is already waiting, so the list below
  // holds one for this file.
  Write("sub/file one.txt", "more");
  Write("ünï.txt");
  ASSERT_EQ(unlink(H("sub/file one.txt").c_str()), 0);
  std::vector<Rec> want = {{FILE_ACTION_ADDED, "sub\\file one.txt"},
                           {FILE_ACTION_MODIFIED, "sub\\file one.txt"},
                           {FILE_ACTION_ADDED, "ünï.txt"},
                           {FILE_ACTION_MODIFIED, "ünï.txt"},
                           {FILE_ACTION_REMOVED, "sub\\file one.txt"}};
  // Stopping at the number of records and then comparing the whole list checks order as well as
  // content. Waiting with Contains would let extra or swapped records through.
  auto got = r.ReadUntil([&](const std::vector<Rec>& v) { return v.size() >= want.size(); });
  EXPECT_EQ(got, want);
  (void)ok;
}

TEST_F(NotifyTest, RenamesInsideTheTreeGiveOldThenNewName) {
  Mkdir("d");
  Write("a.txt");
  Write("c.txt");
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  CancelIoEx(r.dir, &r.ov);
  Move(H("a.txt"), H("b.txt"));
  // On the host the two names are different files, so this is a true rename. It must come out as
  // an old and new name pair although the names are equal without regard to case.
  Move(H("c.txt"), H("C.txt"));  // case only
  Move(H("d"), H("e"));
  Write("e/inside.txt");  // the renamed folder keeps its watch, under its new name
  std::vector<Rec> want = {{FILE_ACTION_RENAMED_OLD_NAME, "a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, "b.txt"},
                           {FILE_ACTION_RENAMED_OLD_NAME, "c.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, "C.txt"},
                           {FILE_ACTION_RENAMED_OLD_NAME, "d"},     {FILE_ACTION_RENAMED_NEW_NAME, "e"},
                           {FILE_ACTION_ADDED, "e\\inside.txt"},    {FILE_ACTION_MODIFIED, "e\\inside.txt"}};
  // Each pair must stay adjacent and in order, since a record carries only one name and a reader
  // matches old to new by position.
  EXPECT_EQ(r.ReadUntil([&](const std::vector<Rec>& v) { return v.size() >= want.size(); }), want);
}

// A move across the edge of the tree has only one end that can be seen, so it is reported as
// REMOVED or ADDED and not as half of a rename pair.
TEST_F(NotifyTest, MovesOutOfAndIntoTheTree) {
  Mkdir("gone");
  Write("gone/x.txt");
  Write("leaving.txt");
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  CancelIoEx(r.dir, &r.ov);
  Move(H("leaving.txt"), outside_ + "/leaving.txt");
  // The folder goes as one item: its x.txt gets no REMOVED record.
  Move(H("gone"), outside_ + "/gone");
  // What happens in a folder that left is no longer reported; a folder that came in is watched.
  std::ofstream(outside_ + "/gone/x.txt", std::ios::app) << "later";
  ASSERT_EQ(mkdir((outside_ + "/coming").c_str(), 0755), 0);
  Move(outside_ + "/coming", H("coming"));
  std::vector<Rec> want = {
      {FILE_ACTION_REMOVED, "leaving.txt"}, {FILE_ACTION_REMOVED, "gone"}, {FILE_ACTION_ADDED, "coming"}};
  // The write to x.txt after the move would show up here as a fourth record or in place of one of
  // the three, so the exact list proves that the old watch is gone.
  EXPECT_EQ(r.ReadUntil([&](const std::vector<Rec>& v) { return v.size() >= want.size(); }), want);
  Write("coming/new.txt");
  std::ofstream(outside_ + "/gone/x.txt", std::ios::app) << "later again";
  want = {{FILE_ACTION_ADDED, "coming\\new.txt"}, {FILE_ACTION_MODIFIED, "coming\\new.txt"}};
  // The folder that came in must be watched by now, while the second write to the departed one
  // stays silent.
  EXPECT_EQ(r.ReadUntil([&](const std::vector<Rec>& v) { return v.size() >= want.size(); }), want);
}

TEST_F(NotifyTest, NewFoldersAreWatchedAndTheirFirstContentReported) {
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  // The first read has to be accepted before the folders are made, because it is what starts the
  // watching.
  ASSERT_TRUE(CancelIoEx(r.dir, &r.ov));
  // Made in one go, before the layer could watch the inner folders.
  std::filesystem::create_directories(H("n1/n2/n3"));
  Write("n1/n2/n3/deep.txt");
  // Contains is used because the inner items may be found by a scan of the new folder or by its
  // new watch, which leaves the number and order of records open.
  auto got = r.ReadUntil(Contains({{FILE_ACTION_ADDED, "n1"},
                                   {FILE_ACTION_ADDED, "n1\\n2"},
                                   {FILE_ACTION_ADDED, "n1\\n2\\n3"},
                                   {FILE_ACTION_ADDED, "n1\\n2\\n3\\deep.txt"}}));
  EXPECT_TRUE(Has(got, {FILE_ACTION_ADDED, "n1\\n2\\n3\\deep.txt"}));
  // Each folder has a watch of its own, so the count also shows that none was set twice for a
  // folder found in two ways.
  EXPECT_EQ(w32::ChangeNotifyWatchCount(r.dir), 4u);  // w, n1, n2, n3
  // Later changes deep inside come through their own watches.
  Write("n1/n2/n3/later.txt");
  got = r.ReadUntil(Contains({{FILE_ACTION_ADDED, "n1\\n2\\n3\\later.txt"}}));
  EXPECT_TRUE(Has(got, {FILE_ACTION_ADDED, "n1\\n2\\n3\\later.txt"}));
}

TEST_F(NotifyTest, ChangesAccumulateBetweenReadsAndComeInOneRead) {
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(CancelIoEx(r.dir, &r.ov));  // the notification runs from the first call on
  Write("one.txt");
  Write("two.txt");
  ASSERT_EQ(unlink(H("one.txt").c_str()), 0);
  ASSERT_TRUE(r.Start());
  DWORD bytes = 0;
  BOOL ok = FALSE;
  // A wait of 0 ms allows no time for collecting. What happened before the call must be delivered
  // by the call itself.
  ASSERT_TRUE(r.Finish(bytes, ok, 0)) << "the changes were there already: the read completes at once";
  EXPECT_TRUE(ok);
  // Removing one.txt does not cancel its earlier records: the history is kept in order and not
  // reduced to the final state.
  std::vector<Rec> want = {{FILE_ACTION_ADDED, "one.txt"},
                           {FILE_ACTION_MODIFIED, "one.txt"},
                           {FILE_ACTION_ADDED, "two.txt"},
                           {FILE_ACTION_MODIFIED, "two.txt"},
                           {FILE_ACTION_REMOVED, "one.txt"}};
  EXPECT_EQ(Parse(r.buf(), bytes), want);
}

TEST_F(NotifyTest, ManyWritesToOneFileGiveOneRecordUntilRead) {
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  CancelIoEx(r.dir, &r.ov);
  {
    std::ofstream f(H("big.bin"), std::ios::binary);
    // Flushing each round makes 2000 separate writes of 512 bytes, about a million bytes in all.
    // Equal changes in a row must collapse into one, or the records would overflow the buffer.
    for (int i = 0; i < 2000; ++i) {
      f << std::string(512, 'x');
      f.flush();
    }
  }
  ASSERT_TRUE(r.Start());
  DWORD bytes = 0;
  BOOL ok = FALSE;
  ASSERT_TRUE(r.Finish(bytes, ok, 0));
  std::vector<Rec> want = {{FILE_ACTION_ADDED, "big.bin"}, {FILE_ACTION_MODIFIED, "big.bin"}};
  EXPECT_EQ(Parse(r.buf(), bytes), want);
}

// When too much has gathered, the details are dropped and the read succeeds with nothing in it. A
// caller must take zero bytes as a sign to list the folder again.
TEST_F(NotifyTest, MoreThanTheBufferHoldsCompletesWithZeroBytes) {
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  CancelIoEx(r.dir, &r.ov);
  // 400 records of 100-odd bytes each are well over the 16384 bytes of the first call.
  for (int i = 0; i < 400; ++i) Write("a-rather-long-file-name-to-fill-the-change-buffer-" + std::to_string(i) + ".txt");
  ASSERT_TRUE(r.Start());
  // Starting from 1 shows that the zero checked below was written by the call.
  DWORD bytes = 1;
  BOOL ok = FALSE;
  ASSERT_TRUE(r.Finish(bytes, ok, 0));
  EXPECT_TRUE(ok);
  EXPECT_EQ(bytes, 0u);
  // The result is a success, yet the last error is set as well to tell that the folder has to be
  // listed again.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOTIFY_ENUM_DIR));
  // Afterwards changes are reported again, afresh.
  Write("after.txt");
  auto got = r.ReadUntil(Contains({{FILE_ACTION_ADDED, "after.txt"}}));
  ASSERT_FALSE(got.empty());
  // The first new record must be for after.txt: nothing of the lost burst may turn up late.
  EXPECT_EQ(got.front(), (Rec{FILE_ACTION_ADDED, "after.txt"}));
}

TEST_F(NotifyTest, ARecordLargerThanThisReadsBufferCompletesWithZeroBytes) {
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  CancelIoEx(r.dir, &r.ov);
  Write("this-name-does-not-fit-in-thirty-two-bytes.txt");
  // The name has 46 characters, so its record needs 12 + 92 = 104 bytes and cannot fit in 32. The
  // limit that counts is the length passed to this read, although the first call had 16384.
  ASSERT_TRUE(r.Start(32));
  DWORD bytes = 1;
  BOOL ok = FALSE;
  ASSERT_TRUE(r.Finish(bytes, ok, 0));
  EXPECT_TRUE(ok);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(NotifyTest, AnInotifyQueueOverflowCompletesWithZeroBytes) {
  unsigned long max_events = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  // A value of 0 means the limit could not be read, and a very large one would need too many
  // writes, so the test is skipped in both cases.
  if (max_events == 0 || max_events > 100000) GTEST_SKIP() << "queue limit " << max_events;
  Reader r(root_);
  // 1 << 20 DWORDs are 4 MiB, the same size as the 4u << 20 bytes passed to Start. A smaller
  // vector would let the layer write past its end.
  r.storage.assign(1 << 20, 0);  // a buffer large enough that only the kernel's queue overflows
  Write("p");
  Write("q");
  // With the service paused nothing empties the kernel's queue while the writes run, so the
  // overflow does not depend on timing. It must be resumed before the test ends.
  w32::PauseChangeNotifyService(true);
  ASSERT_TRUE(r.Start(4u << 20));
  CancelIoEx(r.dir, &r.ov);
  // Alternating writes are not merged by the kernel, nor by the layer.
  int p = open(H("p").c_str(), O_WRONLY | O_APPEND);
  int q = open(H("q").c_str(), O_WRONLY | O_APPEND);
  // Switching between two files keeps neighbouring events different. 100 more writes than the
  // queue holds make sure that it overflows.
  for (unsigned long i = 0; i < max_events + 100; ++i) {
    ASSERT_EQ(write(i % 2 ? q : p, "z", 1), 1);
  }
  close(p);
  close(q);
  ASSERT_TRUE(r.Start(4u << 20));
  DWORD bytes = 1;
  BOOL ok = FALSE;
  // The service is still paused, so the read has to collect what the kernel holds by itself and
  // find the overflow mark there.
  ASSERT_TRUE(r.Finish(bytes, ok, 0));
  w32::PauseChangeNotifyService(false);
  EXPECT_TRUE(ok);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(NotifyTest, CancelEndsThePendingReadAndNothingIsWrittenAfterwards) {
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  // The pattern goes in after the read was issued, so that any later write by the layer would
  // show.
  memset(r.buf(), 0xAB, 16384);
  ASSERT_TRUE(CancelIoEx(r.dir, &r.ov));
  EXPECT_EQ(WaitForSingleObject(r.event, 0), WAIT_OBJECT_0);
  DWORD bytes = 1;
  // This asks to wait, but the cancelled read counts as complete, so the call comes back at once
  // with the aborted error.
  EXPECT_FALSE(GetOverlappedResult(r.dir, &r.ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(bytes, 0u);
  // With no read left to cancel the call fails. A caller that races with a completion has to
  // expect this.
  EXPECT_FALSE(CancelIoEx(r.dir, &r.ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  Write("late.txt");
  // A new read gets the changes; the old buffer was never touched.
  std::vector<DWORD> other(4096);
  OVERLAPPED ov{};
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ov.hEvent = ev;
  ASSERT_TRUE(ReadDirectoryChangesW(r.dir, other.data(), 16384, TRUE, kFilter, nullptr, &ov, nullptr));
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(r.dir, &ov, &bytes, FALSE));
  EXPECT_GT(bytes, 0u);
  // Checked only after the new read has delivered, when the change has certainly passed through
  // the layer.
  for (int i = 0; i < 16384; ++i) ASSERT_EQ(static_cast<unsigned char>(r.buf()[i]), 0xAB) << i;
  CloseHandle(ev);
}

TEST_F(NotifyTest, ClosingTheHandleEndsThePendingRead) {
  // The Reader is held by pointer and kept until the end, because its buffer and OVERLAPPED have
  // to stay valid while changes go on after the close.
  auto* r = new Reader(root_);
  ASSERT_TRUE(r->Start());
  memset(r->buf(), 0xAB, 16384);
  HANDLE dir = r->dir;
  ASSERT_TRUE(CloseHandle(dir));
  r->dir = INVALID_HANDLE_VALUE;
  EXPECT_EQ(WaitForSingleObject(r->event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(HasOverlappedIoCompleted(&r->ov));
  // The closed handle can no longer be asked for the result, so the outcome is read from the
  // OVERLAPPED itself: the cleanup code, with no bytes.
  EXPECT_EQ(r->ov.Internal, static_cast<ULONG_PTR>(ERROR_NOTIFY_CLEANUP));
  EXPECT_EQ(r->ov.InternalHigh, 0u);
  Write("after-close.txt");
  Mkdir("after-close");
  // Another watch on the same folder proves the change went through the kernel meanwhile.
  Reader other(root_);
  ASSERT_TRUE(other.Start());
  CancelIoEx(other.dir, &other.ov);
  Write("marker.txt");
  // Waiting for the marker gives the earlier changes time to pass. Without it the buffer check
  // could run before a late write.
  auto got = other.ReadUntil(Contains({{FILE_ACTION_ADDED, "marker.txt"}}));
  for (int i = 0; i < 16384; ++i) ASSERT_EQ(static_cast<unsigned char>(r->buf()[i]), 0xAB) << i;
  delete r;
}

TEST_F(NotifyTest, AWaitingResultReturnsWhenAnotherThreadMakesAChange) {
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  // The thread starts after the read was issued, so the change normally has to wake the waiting
  // call.
  std::thread t([&] { Write("from-thread.txt"); });
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(r.dir, &r.ov, &bytes, TRUE));
  t.join();
  EXPECT_GT(bytes, 0u);
  auto got = Parse(r.buf(), bytes);
  ASSERT_FALSE(got.empty());
  // Only the first record is checked, since MODIFIED may come in the same read or be left for the
  // next.
  EXPECT_EQ(got.front(), (Rec{FILE_ACTION_ADDED, "from-thread.txt"}));
}

TEST_F(NotifyTest, TheFilterAndTheSubtreeFlagOfTheFirstCallHold) {
  Mkdir("sub");
  Write("f.txt");
  Reader r(root_);
  // This first call fixes file names only and no subtree for as long as the handle is open.
  ASSERT_TRUE(r.Start(16384, FILE_NOTIFY_CHANGE_FILE_NAME, FALSE));
  CancelIoEx(r.dir, &r.ov);
  Write("f.txt", "more");    // no MODIFIED: last write is not asked for
  Mkdir("folder");           // no folder names
  Write("sub/deep.txt");     // not in the subtree
  Write("top.txt");
  // The wider filter and the subtree flag passed here must be ignored, so the three other changes
  // stay unseen and the list holds a single record.
  auto got = r.ReadUntil(Contains({{FILE_ACTION_ADDED, "top.txt"}}), kFilter, TRUE);
  std::vector<Rec> want = {{FILE_ACTION_ADDED, "top.txt"}};
  EXPECT_EQ(got, want);
}

TEST_F(NotifyTest, AttributeAndTimeChangesAreModified) {
  Mkdir("folder");
  Write("file.txt");
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  CancelIoEx(r.dir, &r.ov);
  // The attribute is set through the Win32 call and the time below through the host; both must
  // come out as MODIFIED.
  ASSERT_TRUE(SetFileAttributesW(reinterpret_cast<LPCWSTR>(u"E:\\w\\file.txt"), FILE_ATTRIBUTE_HIDDEN));
  // The times are set to a fixed moment long past, so they differ from those the new folder has.
  struct timespec ts[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, H("folder").c_str(), ts, 0), 0);
  std::vector<Rec> want = {{FILE_ACTION_MODIFIED, "file.txt"}, {FILE_ACTION_MODIFIED, "folder"}};
  EXPECT_EQ(r.ReadUntil([&](const std::vector<Rec>& v) { return v.size() >= want.size(); }), want);
}

TEST_F(NotifyTest, LinksAreNotFollowed) {
  ASSERT_EQ(symlink(outside_.c_str(), H("link").c_str()), 0);
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  CancelIoEx(r.dir, &r.ov);
  std::ofstream(outside_ + "/through-link.txt") << "x";
  Write("marker.txt");
  // The change behind the link was made before the marker, so once the marker has arrived a
  // followed link would have shown its record too.
  auto got = r.ReadUntil(Contains({{FILE_ACTION_ADDED, "marker.txt"}}));
  EXPECT_FALSE(Has(got, {FILE_ACTION_ADDED, "link\\through-link.txt"}));
  // Only the folder itself is watched: the link counts neither as a folder nor as a way to one.
  EXPECT_EQ(w32::ChangeNotifyWatchCount(r.dir), 1u);
}

TEST_F(NotifyTest, RemovingATreeReportsEveryItem) {
  std::filesystem::create_directories(H("t/u"));
  Write("t/u/f1");
  Write("t/f2");
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  CancelIoEx(r.dir, &r.ov);
  // Contents go before the folder that holds them, but the order of entries within one folder is
  // open. So the test fixes the number of records and the last one only.
  std::filesystem::remove_all(H("t"));
  auto got = r.ReadUntil(Contains({{FILE_ACTION_REMOVED, "t\\u\\f1"},
                                   {FILE_ACTION_REMOVED, "t\\u"},
                                   {FILE_ACTION_REMOVED, "t\\f2"},
                                   {FILE_ACTION_REMOVED, "t"}}));
  // A folder's removal can be noticed both by its own watch and by its parent's, yet each item may
  // be reported only once.
  EXPECT_EQ(got.size(), 4u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Rec{FILE_ACTION_REMOVED, "t"}));
  // The watches of t and u must be dropped along with the folders.
  EXPECT_EQ(w32::ChangeNotifyWatchCount(r.dir), 1u);
}

TEST_F(NotifyTest, RefusesWhatIsNotProvided) {
  Write("file.txt");
  Reader r(root_);
  char buf[1024];
  OVERLAPPED ov{};
  ov.hEvent = r.event;
  // Synchronous reads and completion routines are not provided.
  EXPECT_FALSE(ReadDirectoryChangesW(r.dir, buf, sizeof buf, TRUE, kFilter, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A filter of 0 asks for no kind of change, so such a read could never complete.
  EXPECT_FALSE(ReadDirectoryChangesW(r.dir, buf, sizeof buf, TRUE, 0, nullptr, &ov, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // One read at a time.
  ASSERT_TRUE(r.Start());
  // The second call has its own buffer and OVERLAPPED and is still refused, as the limit belongs
  // to the handle.
  EXPECT_FALSE(ReadDirectoryChangesW(r.dir, buf, sizeof buf, TRUE, kFilter, nullptr, &ov, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A file is no folder.
  HANDLE f = CreateFileW(reinterpret_cast<LPCWSTR>(u"E:\\w\\file.txt"), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadDirectoryChangesW(f, buf, sizeof buf, TRUE, kFilter, nullptr, &ov, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A null OVERLAPPED asks to cancel whatever the handle has pending. For a file that never had a
  // read this is "not found".
  EXPECT_FALSE(CancelIoEx(f, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  CloseHandle(f);
  // Without the right to list the folder.
  HANDLE bare = CreateFileW(reinterpret_cast<LPCWSTR>(u"E:\\w"), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(bare, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadDirectoryChangesW(bare, buf, sizeof buf, TRUE, kFilter, nullptr, &ov, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(bare);
}

// The detector's pattern: one thread waits on the events of several folders and re-issues each
// read, while other threads change the folders and a third closes a folder's handle.
TEST_F(NotifyTest, TwoFoldersServedByOneWaitWhileOtherThreadsChangeThem) {
  Mkdir("x");
  mkdir((e_ + "/v").c_str(), 0755);
  Reader a(u"E:\\w\\x");
  Reader b(u"E:\\v");
  ASSERT_TRUE(a.Start());
  // Both reads are issued before the writers start, so no file can be made before its folder is
  // watched.
  ASSERT_TRUE(b.Start());
  const int n = 200;
  std::thread wa([&] {
    for (int i = 0; i < n; ++i) std::ofstream(H("x/a" + std::to_string(i))) << "x";
  });
  std::thread wb([&] {
    for (int i = 0; i < n; ++i) std::ofstream(e_ + "/v/b" + std::to_string(i)) << "x";
  });
  std::set<std::string> seen_a, seen_b;
  // An overflow loses names for good, so it ends the loop early and the counts below are then not
  // checked.
  bool overflowed = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((seen_a.size() < size_t(n) || seen_b.size() < size_t(n)) && !overflowed &&
         std::chrono::steady_clock::now() < until) {
    HANDLE evs[2] = {a.event, b.event};
    // The wait lasts one second at most, so that the overall time limit is looked at even when no
    // event comes.
    DWORD w = WaitForMultipleObjects(2, evs, FALSE, 1000);
    if (w == WAIT_TIMEOUT) continue;
    ASSERT_LT(w, WAIT_OBJECT_0 + 2);
    // The wait names just the lowest event that is set. Looking at both each round keeps a busy
    // first folder from starving the second.
    for (Reader* r : {&a, &b}) {
      if (WaitForSingleObject(r->event, 0) != WAIT_OBJECT_0) continue;
      DWORD bytes = 0;
      ASSERT_TRUE(GetOverlappedResult(r->dir, &r->ov, &bytes, FALSE));
      if (bytes == 0) overflowed = true;
      for (const Rec& rec : Parse(r->buf(), bytes))
        if (rec.action == FILE_ACTION_ADDED) (r == &a ? seen_a : seen_b).insert(rec.name);
      // The read is issued again only after its records were copied out, because Start reuses the
      // same buffer. What changes in between is kept for it.
      ASSERT_TRUE(r->Start());
    }
  }
  wa.join();
  wb.join();
  if (!overflowed) {
    EXPECT_EQ(seen_a.size(), size_t(n));
    EXPECT_EQ(seen_b.size(), size_t(n));
  }
  // Closing one folder from another thread ends its read; the other goes on.
  std::thread closer([&] {
    CloseHandle(a.dir);
    a.dir = INVALID_HANDLE_VALUE;
  });
  closer.join();
  EXPECT_EQ(WaitForSingleObject(a.event, 0), WAIT_OBJECT_0);
  // The other folder still has the read issued in the loop, and it has to complete although its
  // neighbour was closed.
  std::ofstream(e_ + "/v/last") << "x";
  EXPECT_EQ(WaitForSingleObject(b.event, 10000), WAIT_OBJECT_0);
}

}  // namespace

namespace {

// Host names that Windows names cannot hold come out as the file calls report them, so that a
// caller can name the item again from the record.
TEST_F(NotifyTest, NamesAreReportedAsTheFileCallsReportThem) {
  Reader r(root_);
  ASSERT_TRUE(r.Start());
  CancelIoEx(r.dir, &r.ov);
  // The byte FF is not valid UTF-8 and is expected as 0xDC00 + 0xFF = 0xDCFF. The colon, 3A, is
  // not allowed in a Windows name and is expected as 0xF000 + 0x3A = 0xF03A.
  Write(std::string("bad\xff") + "name");
  Write("a:b");
  ASSERT_TRUE(r.Start());
  DWORD bytes = 0;
  BOOL ok = FALSE;
  ASSERT_TRUE(r.Finish(bytes, ok, 0));
  // The units are compared as UTF-16, so the chain is walked here and not through Parse, which
  // would turn the names into UTF-8.
  std::vector<std::u16string> names;
  for (DWORD off = 0;;) {
    auto* fni = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(r.buf() + off);
    if (fni->Action == FILE_ACTION_ADDED) names.emplace_back(fni->FileName, fni->FileNameLength / 2);
    if (fni->NextEntryOffset == 0) break;
    off += fni->NextEntryOffset;
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], std::u16string(u"bad\xDCFFname"));
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(names[1], std::u16string(u"a\xF03A" u"b"));
  // The reported name has to lead back to the host file when it is put into a path.
  std::u16string again = u"E:\\w\\" + names[1];
  EXPECT_NE(GetFileAttributesW(reinterpret_cast<LPCWSTR>(again.c_str())), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
