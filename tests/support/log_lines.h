// Pins a log line byte for byte: "[TAG] source(N): text" as one whole line of a log, where
// source is the writing file's name without folder and extension and N is the line of the
// call in that file (checked against the source itself, so editing the file does not break
// the pin while a wrong or missing line number does).
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

struct LogLine {
  const char* file;  // the writing source, from the top folder: "client/ui-ipc.cpp"
  const char* tag;   // "[ERROR]"
  std::string text;  // all after "): ", with the line end ("\n", or "\r\n" in a log file)
  const char* near;  // words of the call's format, to find the call in the source
  const char* folder = "";  // what the line names before the file ("../ui-client2/")
};

// The top folder of the sources: this header lives in tests/support.
inline std::string SourceRoot() {
  std::string self = __FILE__;
  size_t at = self.rfind("tests/support/log_lines.h");
  return at == std::string::npos ? std::string("./") : self.substr(0, at);
}

inline std::vector<std::string> SplitKeepingEnds(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// "Dec 19 06:23:01 ": the time every standard-stream and file line starts with.
inline bool IsLogStamp(const std::string& s) {
  if (s.size() != 16) return false;
  auto up = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto low = [](char c) { return c >= 'a' && c <= 'z'; };
  auto dig = [](char c) { return c >= '0' && c <= '9'; };
  return up(s[0]) && low(s[1]) && low(s[2]) && s[3] == ' ' && (dig(s[4]) || s[4] == ' ') &&
         dig(s[5]) && s[6] == ' ' && dig(s[7]) && dig(s[8]) && s[9] == ':' && dig(s[10]) &&
         dig(s[11]) && s[12] == ':' && dig(s[13]) && dig(s[14]) && s[15] == ' ';
}

// The lines (1-based) of the source holding `near`.
inline std::vector<int> SourceLinesWith(const std::string& file, const std::string& near) {
  std::ifstream in(SourceRoot() + file);
  std::vector<int> found;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(near) != std::string::npos) found.push_back(n);
  return found;
}

// `log` holds the pinned line whole. `stamped`: each line starts with the logger's time.
inline ::testing::AssertionResult HasLogLine(const std::string& log, const LogLine& want,
                                             bool stamped) {
  std::string base = want.file;
  base = base.substr(base.rfind('/') + 1);
  base = base.substr(0, base.rfind('.'));
  const std::string head = std::string(want.tag) + " " + want.folder + base + "(";
  std::vector<int> calls = SourceLinesWith(want.file, want.near);
  if (calls.empty())
    return ::testing::AssertionFailure() << "\"" << want.near << "\" is not in " << want.file;
  for (const std::string& whole : SplitKeepingEnds(log)) {
    std::string line = whole;
    if (stamped) {
      if (!IsLogStamp(line.substr(0, 16))) continue;
      line = line.substr(16);
    }
    if (line.compare(0, head.size(), head) != 0) continue;
    size_t digits = head.size();
    while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == head.size()) continue;
    int n = atoi(line.c_str() + head.size());
    if (line.substr(digits) != "): " + want.text) continue;
    // The number is the call's: within a few lines of its format (a call may span lines).
    for (int c : calls)
      if (n >= c - 3 && n <= c + 3) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "line " << n << " of " << want.file << " is not the call of \"" << want.near
           << "\" (at line " << calls.front() << ")";
  }
  return ::testing::AssertionFailure()
         << "no line \"" << head << "N): " << want.text << "\" in the log:\n"
         << log;
}

}  // namespace testsupport
