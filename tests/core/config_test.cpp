#include "config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <filesystem>
#include <map>
#include <random>
#include <vector>
#include <string>

#include "host_files.h"
#include "win32.h"

namespace {

using testsupport::TempDir;

class ConfigRead : public ::testing::Test {
 protected:
  ustring Write(const std::string& text) {
    std::ofstream(dir / "c.conf", std::ios::binary) << text;
    return ustring(w32::HostToWindowsUtf8(dir / "c.conf").c_str());
  }
  std::map<std::string, std::string> Contents(Config& c) {
    std::map<std::string, std::string> m;
    for (auto& kv : c) m[kv.first.c_str_utf8()] = kv.second.c_str_utf8();
    return m;
  }
  TempDir dir;
};

TEST_F(ConfigRead, AcceptedFiles) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"ui_port=1025\n", {{"ui_port", "1025"}}},
      {"ui_port = '1025'  # comment\n", {{"ui_port", "1025"}}},
      {"path = 'C:\\dir\\x y'\n", {{"path", "C:\\dir\\x y"}}},
      {"v=a#b\n", {{"v", "a#b"}}},
      {"v=\"\"\n", {{"v", ""}}},
      {"v=\"it's\"\n", {{"v", "it's"}}},
      {"# only comments\n\n   \n#x=1\n", {}},
      {"a=1\na=2\n", {{"a", "2"}}},
      {"=x\n", {{"", "x"}}},
      {"v=\"two words\"\n", {{"v", "two words"}}},
      {"v=word\t# tab then comment\n", {{"v", "word"}}},
      {"key#comment\n", {}},
      {"x=1\nbare", {{"x", "1"}}},  // a bare key on a last line without a line feed
      {"v=h\xC3\xA9\n", {{"v", "h\xC3\xA9"}}},
      {"a.b-c_d=1\r\n", {{"a.b-c_d", "1"}}},  // CR LF files read the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg;
    EXPECT_EQ(0, cfg.read(Write(c.text)));
    EXPECT_EQ(c.want, Contents(cfg));
  }
}

TEST_F(ConfigRead, RejectedFilesLeaveTheStoreEmpty) {
  const char* cases[] = {
      "a=1\nbare\n",              // a bare key followed by a line feed
      "a=1\nkey=\n",              // nothing after '='
      "a=1\nkey=",                // the same without a line feed
      "v=two words\n",            // unquoted value followed by more text
      "v='open\n",                // closing quote missing
      "[section]\n",              // INI header
      "\xEF\xBB\xBFkey=1\n",      // byte-order mark
      "v='tab\tinside'\n",        // control byte inside quotes
      "a b=1\n",                  // blank inside a key
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Config cfg;
    cfg["kept"] = "before";
    EXPECT_EQ(-1, cfg.read(Write(text)));
    EXPECT_TRUE(Contents(cfg).empty());
  }
}

TEST_F(ConfigRead, MissingFileAndEmptyPathKeepTheStore) {
  Config cfg;
  cfg["k"] = "v";
  EXPECT_EQ(-1, cfg.read(ustring()));
  EXPECT_EQ(-1, cfg.read(ustring("Z:\\no\\such\\file")));
  EXPECT_EQ(ustring("v"), cfg["k"]);
  EXPECT_EQ(ustring(""), cfg["missing"]);  // inserted empty
}

TEST_F(ConfigRead, LongLineIsReadInPieces) {
  // 8191 bytes fill the reader's buffer; what follows is parsed as a line of its own.
  std::string first = "k=" + std::string(8189, 'x');
  Config ok;
  EXPECT_EQ(0, ok.read(Write(first + "next=1\n")));
  EXPECT_EQ(ustring("1"), ok["next"]);
  EXPECT_EQ(8189u, ok["k"].length());
  Config bad;
  EXPECT_EQ(-1, bad.read(Write(first + " more\n")));  // the piece " more" is not a line
}

class ConfigWrite : public ConfigRead {
 protected:
  ustring Path() { return ustring(w32::HostToWindowsUtf8(dir / "w.conf").c_str()); }
  std::string Disk() {
    std::ifstream in(dir / "w.conf", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(ConfigWrite, LinesInKeyOrderWithTheirQuotes) {
  struct Case {
    std::map<std::string, std::string> pairs;
    std::string disk;
  } cases[] = {
      {{{"pid", "4711"}}, "pid=\"4711\"\r\n"},
      {{}, ""},
      {{{"p", "C:\\a\"b"}}, "p='C:\\a\"b'\r\n"},
      {{{"v", "a\"b'c"}}, "v=a\"b'c\r\n"},
      {{{"v", ""}}, "v=\"\"\r\n"},
      {{{"b", "2"}, {"a", "1"}, {"C", "3"}}, "C=\"3\"\r\na=\"1\"\r\nb=\"2\"\r\n"},
      {{{"v", "it's a x"}}, "v=\"it's a x\"\r\n"},
      {{{"v", "a#b"}}, "v=\"a#b\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    std::ofstream(dir / "w.conf", std::ios::binary) << "old content that goes\n";
    Config cfg;
    for (const auto& kv : c.pairs) cfg[kv.first.c_str()] = kv.second.c_str();
    ASSERT_EQ(0, cfg.write(Path()));
    EXPECT_EQ(c.disk, Disk());
    Config back;
    ASSERT_EQ(0, back.read(Path()));
    EXPECT_EQ(c.pairs, Contents(back));
  }
}

// A file of the store may carry a login session or the tokens: its owner's only, a new one as
// well as one truncated.
TEST_F(ConfigWrite, FileIsTheOwnersOnly) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0644 file" : "new file");
    std::filesystem::remove(dir / "w.conf");
    if (existing) {
      std::ofstream(dir / "w.conf") << "x";
      chmod((dir / "w.conf").c_str(), 0644);
    }
    mode_t old = umask(022);
    Config cfg;
    cfg["session"] = "secret";
    int rc = cfg.write(Path());
    umask(old);
    ASSERT_EQ(0, rc);
    struct stat st;
    ASSERT_EQ(0, stat((dir / "w.conf").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("session=\"secret\"\r\n", Disk());
  }
}

// Every value the writer accepts reads back as itself: random keys and values over the
// characters that pass (quotes of either kind, '#', '=', blanks, bytes of UTF-8 text).
TEST_F(ConfigWrite, AcceptedStoresReadBackToTheSamePairs) {
  const std::string key_chars = "abcXYZ019._-";
  const std::vector<std::string> value_parts = {"a", "Z", "0", " ", "\"", "'", "#", "=", "\\",
                                                "/", "\xc3\xa9", "\xe6\x97\xa5", "\t"};
  std::mt19937 rng(4711);
  int written = 0;
  for (int round = 0; round < 300; ++round) {
    Config cfg;
    std::map<std::string, std::string> pairs;
    int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      std::string k;
      for (int j = 0, len = 1 + static_cast<int>(rng() % 8); j < len; ++j) k += key_chars[rng() % key_chars.size()];
      std::string v;
      for (int j = 0, len = static_cast<int>(rng() % 12); j < len; ++j) v += value_parts[rng() % value_parts.size()];
      pairs[k] = v;
      cfg[k.c_str()] = v.c_str();
    }
    std::ofstream(dir / "w.conf", std::ios::binary) << "kept=\"1\"\n";
    if (cfg.write(Path()) != 0) {
      // Refused: only for a TAB, or a bare value (both quote kinds) that a blank or a leading
      // quote would break; the file is then as it was.
      bool explained = false;
      for (const auto& kv : pairs) {
        const std::string& v = kv.second;
        bool bare = v.find('"') != std::string::npos && v.find('\'') != std::string::npos;
        if (v.find('\t') != std::string::npos ||
            (bare && (v.find(' ') != std::string::npos || v[0] == '"' || v[0] == '\'')))
          explained = true;
      }
      EXPECT_TRUE(explained) << Disk();
      EXPECT_EQ("kept=\"1\"\n", Disk());
      continue;
    }
    ++written;
    Config back;
    ASSERT_EQ(0, back.read(Path())) << Disk();
    EXPECT_EQ(pairs, Contents(back)) << Disk();
  }
  EXPECT_GT(written, 100);
}

// A pair that would not read back as itself is refused, and the file stays as it was.
TEST_F(ConfigWrite, PairsThatWouldNotReadBackAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "1"},                                 // a blank in the key
      {"k=", "1"},                                  // '=' in the key
      {"v", "line\nnext=1"},                        // a line break would start a key
      {"v", "cr\rnext=1"},                          // CR
      {"v", "tab\there"},                           // a control character
      {"v", "del\x7f"},                             // DEL
      {"v", "\"a'b"},                               // bare, beginning with a quote
      {"v", "a\"b 'c"},                             // bare, holding a space
      {"v", std::string(8188, 'x')},                // "v=" and two quotes pass 8191 bytes
      {"v", std::string(9000, 'x')},
      {std::string(9000, 'k'), "1"},                // the key alone is too long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::ofstream(dir / "w.conf", std::ios::binary) << "kept=\"1\"\n";
    Config cfg;
    cfg["fine"] = "1";
    cfg[c.first.c_str()] = c.second.c_str();
    EXPECT_EQ(-1, cfg.write(Path()));
    EXPECT_EQ("kept=\"1\"\n", Disk());
  }
  Config longest;
  longest["v"] = std::string(8187, 'x').c_str();  // 8191 bytes: read whole
  ASSERT_EQ(0, longest.write(Path()));
  Config back;
  ASSERT_EQ(0, back.read(Path()));
  EXPECT_EQ(8187u, back["v"].length());
}

TEST_F(ConfigWrite, EmptyPathAndUnopenableFileFail) {
  Config cfg;
  cfg["k"] = "v";
  EXPECT_EQ(-1, cfg.write(ustring()));
  EXPECT_EQ(-1, cfg.write(ustring(w32::HostToWindowsUtf8(dir / "no/such/w.conf").c_str())));
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

}  // namespace
