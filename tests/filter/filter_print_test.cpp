// The writer: its exact form, and files that read back to the same rules.
#include "filter_fixture.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Collects what filter_print writes in memory. With open_memstream, buf and len are only settled
// once the stream is flushed or closed, so fclose comes before the copy. The buffer belongs to the
// caller and is freed after the copy.
std::string Printed(const Filter* f) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&buf, &len);
  filter_print(f, fp);
  fclose(fp);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Compares rule by rule, by text, because two filters that hold equal strings still keep them at
// different addresses. EXPECT rather than ASSERT lets one run show all the fields that differ. A
// field added to Filter needs a line here too, or RoundTrip won't notice when it gets lost.
void ExpectSameRules(const Filter& a, const Filter& b) {
  EXPECT_EQ(a.Version.major, b.Version.major);
  EXPECT_EQ(a.Version.minor, b.Version.minor);
  EXPECT_EQ(Str(a.Common.black_char), Str(b.Common.black_char));
  EXPECT_EQ(Entries(a.Common.black_name), Entries(b.Common.black_name));
  EXPECT_EQ(Entries(a.Common.black_prefix), Entries(b.Common.black_prefix));
  EXPECT_EQ(Entries(a.Common.black_suffix), Entries(b.Common.black_suffix));
  EXPECT_EQ(Entries(a.Common.black_dir_prefix), Entries(b.Common.black_dir_prefix));
  EXPECT_EQ(a.Common.max_length, b.Common.max_length);
  EXPECT_EQ(a.Common.max_path, b.Common.max_path);
  EXPECT_EQ(Str(a.File.black_char), Str(b.File.black_char));
  EXPECT_EQ(Entries(a.File.black_prefix), Entries(b.File.black_prefix));
  EXPECT_EQ(Entries(a.File.black_suffix), Entries(b.File.black_suffix));
  EXPECT_EQ(Entries(a.File.black_glob), Entries(b.File.black_glob));
  EXPECT_EQ(Entries(a.File.black_ext), Entries(b.File.black_ext));
  EXPECT_EQ(Entries(a.File.black_name), Entries(b.File.black_name));
  EXPECT_EQ(a.File.max_size, b.File.max_size);
  EXPECT_EQ(Str(a.Directory.black_char), Str(b.Directory.black_char));
  EXPECT_EQ(Entries(a.Directory.black_name), Entries(b.Directory.black_name));
  EXPECT_EQ(Entries(a.Directory.black_prefix), Entries(b.Directory.black_prefix));
  EXPECT_EQ(Entries(a.Directory.black_suffix), Entries(b.Directory.black_suffix));
  EXPECT_EQ(Entries(a.EA.black_ea_name), Entries(b.EA.black_ea_name));
}

class FilterPrint : public FilterFiles {
 protected:
  // Writes f, reads it back into g and checks they agree; returns the bytes on disk.
  std::string RoundTrip(const Filter* f) {
    EXPECT_EQ(filter_write(f, Path("out.filter").c_str()), 0);
    ScopedFilter g;
    // The capture covers just the read: a complaint from the reader about the writer's own output
    // fails the test even if the rules agree. googletest allows one capture at a time, so it has
    // to be fetched before the next one starts.
    CaptureStderr();
    EXPECT_EQ(filter_read(g.get(), Path("out.filter").c_str()), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    ExpectSameRules(*f, g.f);
    // The file stays on disk after the return, and RoundTripOfAFullFile reads out.filter again.
    return ReadBytes("out.filter");
  }
};

// Pins the order of sections and keys, the blank line after each section and the rule for what is
// left out: an empty text or set gets no line, while a number is printed even when it is 0, as
// max_path shows.
TEST_F(FilterPrint, ExactForm) {
  ScopedFilter f;
  f->Version = {1, 2};
  vt_string_assign(&f->Common.black_char, "<>");
  vt_string_set_insert(&f->Common.black_prefix, "~$");
  vt_string_set_insert(&f->Common.black_suffix, ".tmp");
  vt_string_set_insert(&f->Common.black_dir_prefix, "/a");
  vt_string_set_insert(&f->Common.black_name, "Thumbs.db");
  f->Common.max_length = 255;
  vt_string_set_insert(&f->File.black_ext, "lnk");
  vt_string_set_insert(&f->File.black_glob, "*.part");
  // The largest 64-bit value, 2^64 - 1. Printed through a signed format it would come out as -1.
  f->File.max_size = 18446744073709551615u;
  vt_string_set_insert(&f->Directory.black_name, ".git");
  vt_string_set_insert(&f->EA.black_ea_name, "Zone.Identifier");
  EXPECT_EQ(Printed(f.get()),
            "[Version]\n"
            "major = 1\n"
            "minor = 2\n"
            "\n"
            "[Common]\n"
            "black_char = \"<>\"\n"
            "black_prefix = \"~\\x24\"\n"
            "black_suffix = \".tmp\"\n"
            "black_dir_prefix = \"/a\"\n"
            "black_name = \"Thumbs.db\"\n"
            "max_length = 255\n"
            "max_path = 0\n"
            "\n"
            "[File]\n"
            "black_ext = \"lnk\"\n"
            "black_glob = \"*.part\"\n"
            "max_size = 18446744073709551615\n"
            "\n"
            "[Directory]\n"
            "black_name = \".git\"\n"
            "\n"
            "[EA]\n"
            "black_ea_name = \"Zone.Identifier\"\n"
            "\n");
}

TEST_F(FilterPrint, EmptyFilter) {
  ScopedFilter f;
  // With no rules the five section headings and the numbers remain, so [Directory] and [EA], which
  // have no numbers, are bare headings.
  EXPECT_EQ(Printed(f.get()),
            "[Version]\nmajor = 0\nminor = 0\n\n[Common]\nmax_length = 0\nmax_path = 0\n\n"
            "[File]\nmax_size = 0\n\n[Directory]\n\n[EA]\n\n");
}

TEST_F(FilterPrint, FiveEntriesALine) {
  ScopedFilter f;
  for (const char* x : {"1", "2", "3", "4", "5", "6"}) vt_string_set_insert(&f->File.black_name, x);
  std::string out = Printed(f.get());
  // The break follows the fifth entry's separator, so the line ends in a comma and a space, and
  // "6" opens the next one. The round trip below shows that the reader carries a list on across
  // such a break.
  EXPECT_NE(out.find("black_name = \"1\", \"2\", \"3\", \"4\", \"5\", \n\"6\"\n"), std::string::npos)
      << out;
  RoundTrip(f.get());

  ScopedFilter g;
  // Ten entries fill the second group of five exactly. No break may follow the tenth: the list's
  // own line end comes there, and max_size has to start on the very next line.
  for (int i = 0; i < 10; ++i) vt_string_set_insert(&g->File.black_name, std::to_string(i).c_str());
  out = Printed(g.get());
  EXPECT_NE(out.find("\"4\", \n\"5\", \"6\", \"7\", \"8\", \"9\"\nmax_size"), std::string::npos) << out;
  RoundTrip(g.get());
}

TEST_F(FilterPrint, Escapes) {
  ScopedFilter f;
  // Quote and backslash get a backslash; tab, line feed, vertical tab and form feed get their
  // letter; carriage return, other control bytes and the printable $, @ and ` become two-digit
  // hex. Hex digits follow some escapes on purpose: in \x24a and \x0ddel the round trip only holds
  // if the reader stops after two digits.
  vt_string_set_insert(&f->Common.black_name, "q\"b\\d$a@g`t\tn\nv\vf\fr\rdel\x7f\x01");
  // One character of three UTF-8 bytes, each of which is escaped by itself.
  vt_string_set_insert(&f->Common.black_name, "\xe4\xb8\xad");
  std::string out = Printed(f.get());
  EXPECT_NE(out.find("black_name = \"q\\\"b\\\\d\\x24a\\x40g\\x60t\\tn\\nv\\vf\\fr\\x0ddel\\x7f\\x01\", "
                     "\"\\xe4\\xb8\\xad\"\n"),
            std::string::npos)
      << out;
  RoundTrip(f.get());
}

TEST_F(FilterPrint, RoundTripOfAFullFile) {
  ScopedFilter f;
  Write("in.filter",
        "[Version]\nmajor = 1\nminor = 0\n"
        "[Common]\nblack_char = \"\\\\/:*?\\\"<>|\"\n"
        "black_name = \"desktop.ini\", \"Thumbs.db\", \".DS_Store\", \"a\", \"b\", \"c\", \"d\"\n"
        "black_prefix = \"~$\", \".~\"\nblack_suffix = \".tmp\", \"~\"\n"
        "black_dir_prefix = \"/Photos\"\nblack_path_prefix_selective_sync = \"/\xc3\xa9t\xc3\xa9\"\n"
        "max_length = 255\nmax_path = 4096\n"
        "[File]\nblack_char = \"%\"\nblack_prefix = \"x\"\nblack_suffix = \"y\"\n"
        "black_glob = \"*.part\", \"~*#\"\nblack_ext = \"lnk\"\nblack_ext_selective_sync = \"iso\"\n"
        "black_name = \"n\"\nblack_name_selective_sync = \"m\"\nmax_size_selective_sync = 1048576\n"
        "[Directory]\nblack_char = \"@\"\nblack_name = \".git\"\nblack_prefix = \"_\"\n"
        "black_suffix = \".bak\"\n"
        "[EA]\nblack_ea_name = \"Zone.Identifier\"\n");
  ASSERT_EQ(filter_read(f.get(), Path("in.filter").c_str()), 0);
  std::string first = RoundTrip(f.get());
  // Aliases come out under their own field's key.
  EXPECT_EQ(first.find("selective_sync"), std::string::npos);
  // The alias key filled the same set as black_dir_prefix, so both folders share one line, and
  // each two-byte letter of the second is written as two hex escapes.
  EXPECT_NE(first.find("black_dir_prefix = \"/Photos\", \"/\\xc3\\xa9t\\xc3\\xa9\"\r\n"),
            std::string::npos);
  // Text mode puts a carriage return before every line feed on disk.
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] == '\n') {
      ASSERT_TRUE(i > 0 && first[i - 1] == '\r') << i;
    }
  }
  // Written twice, the same bytes.
  ScopedFilter g;
  ASSERT_EQ(filter_read(g.get(), Path("out.filter").c_str()), 0);
  ASSERT_EQ(filter_write(g.get(), Path("again.filter").c_str()), 0);
  EXPECT_EQ(ReadBytes("again.filter"), first);
}

// An empty entry (from InsertFilter with an empty text) is written so that it reads back.
TEST_F(FilterPrint, EmptyEntryReadsBack) {
  ScopedFilter f;
  // The \x00 written for this entry ends a C string at once, so the entry comes back with no text
  // instead of vanishing from the list.
  vt_string_set_insert(&f->File.black_ext, "");
  vt_string_set_insert(&f->File.black_ext, "doc");
  vt_string_assign(&f->Directory.black_char, "");
  std::string out = RoundTrip(f.get());
  EXPECT_NE(out.find("black_ext = \"\\x00\", \"doc\"\r\n"), std::string::npos) << out;
}

// Long entries never make a line longer than the reader takes at once.
TEST_F(FilterPrint, LongEntriesKeepLinesReadable) {
  ScopedFilter f;
  // Each entry is 4000 bytes, 4002 with its quotes. Key and two entries take about 8,030 bytes,
  // but a third would pass 12,000, so the writer has to break long before its usual five entries.
  for (char c : {'a', 'b', 'c', 'd'})
    vt_string_set_insert(&f->Common.black_dir_prefix, ("/" + std::string(3999, c)).c_str());
  std::string out = RoundTrip(f.get());
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // Has to stop the test: with npos, end + 1 wraps to 0 and the loop would start over for ever.
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end + 1 - start, 10296u + 1);  // CR LF on disk reads as one LF
    start = end + 1;
  }
}

// The limit is 4095 bytes of escaped text. 4096 letters lose the last one. In the second entry
// 4094 letters leave room for one byte, but $ needs the four of \x24, so the escape is dropped
// whole and not cut in the middle. RoundTrip can't be used here, since the rules read back differ
// from those written.
TEST_F(FilterPrint, EscapedTextStopsAtTheValueLimit) {
  ScopedFilter f;
  vt_string_set_insert(&f->Common.black_name, std::string(4096, 'a').c_str());
  vt_string_set_insert(&f->Common.black_name, (std::string(4094, 'a') + "$").c_str());
  ASSERT_EQ(filter_write(f.get(), Path("out.filter").c_str()), 0);
  ScopedFilter g;
  ASSERT_EQ(filter_read(g.get(), Path("out.filter").c_str()), 0);
  EXPECT_EQ(Entries(g->Common.black_name),
            (std::vector<std::string>{std::string(4095, 'a'), std::string(4094, 'a')}));
}

TEST_F(FilterPrint, WriteFailsWithoutItsFolder) {
  ScopedFilter f;
  EXPECT_EQ(filter_write(f.get(), Path("missing\\out.filter").c_str()), -1);
}

// A write that fails part way is a failure, and the old file stays as it was: a truncated
// file might still parse and load with fewer rules.
TEST_F(FilterPrint, WriteToAFullDeviceKeepsTheOldFile) {
  for (FullDevice::Kind kind : {FullDevice::TMPFS, FullDevice::FILE_SIZE_LIMIT}) {
    SCOPED_TRACE(kind == FullDevice::TMPFS ? "tmpfs" : "file-size limit");
    FullDevice dev(kind);
    if (!dev.ok()) {
      if (kind == FullDevice::TMPFS) continue;  // not root: the limit case still runs
      FAIL() << "no full device";
    }
    const std::string old_text = "[Common]\r\nblack_name = \"keep\"\r\n";
    testsupport::WriteHostFile(dev.host() + "/sys.filter", old_text);
    ScopedFilter f;
    AddManyRules(f.get());
    dev.Fill(4096);
    EXPECT_EQ(filter_write(f.get(), u"F:\\sys.filter"), -1);
    dev.Unlimit();
    EXPECT_EQ(testsupport::ReadHostFile(dev.host() + "/sys.filter"), old_text);
    // A single name in the folder shows that the failed write left no partial or temporary file
    // beside the old one.
    EXPECT_EQ(FolderNames(dev.host()), (std::vector<std::string>{"sys.filter"}));
    // A filter that fits is written over the old file.
    ScopedFilter small;
    vt_string_set_insert(&small->Common.black_name, "new");
    ASSERT_EQ(filter_write(small.get(), u"F:\\sys.filter"), 0);
    ScopedFilter back;
    ASSERT_EQ(filter_read(back.get(), u"F:\\sys.filter"), 0);
    // Just "new" comes back: the write replaced the old rules and did not add to them.
    EXPECT_EQ(Entries(back->Common.black_name), (std::vector<std::string>{"new"}));
    EXPECT_EQ(FolderNames(dev.host()), (std::vector<std::string>{"sys.filter"}));
  }
}

TEST_F(FilterPrint, PrintReportsAFailedWrite) {
  ScopedFilter f;
  AddManyRules(f.get());
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // /dev/full refuses each write for lack of space. Without a buffer the error arises inside
  // filter_print; with one, a short text might not fail before fclose. setvbuf has to come before
  // any output on the stream.
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(filter_print(f.get(), full), -1);
  fclose(full);
}

}  // namespace
