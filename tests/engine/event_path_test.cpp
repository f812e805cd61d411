/*
 * Runs a table of paths through IsValidEventPath: apart from the root "/", an accepted path starts
 * with a slash, has no empty, "." or ".." component, and holds no backslash, colon or control
 * byte.
 */
#include "event-path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PathCase {
  std::string path;
  bool valid;
};

TEST(EventPath, RuleAcceptsSessionPathsAndRefusesEverythingElse) {
  // Near misses fix the limits: "/a..b/..." passes because only a component of exactly one or two
  // dots is refused, and the reserved name counts only as a whole first component, so one letter
  // more or less passes.
  const PathCase cases[] = {
      {"/", true},
      {"/a", true},
      {"/a/b c.txt", true},
      {"/.hidden", true},
      {"/a..b/...", true},
      {"/\xc3\xa9t\xc3\xa9", true},
      {"", false},
      {"a", false},
      {"a/b", false},
      {"//", false},
      {"/a//b", false},
      {"/a/", false},
      {"/.", false},
      {"/..", false},
      {"/../x", false},
      {"/a/./b", false},
      {"/a/../../x", false},
      {"/a/..", false},
      {"/a\\..\\b", false},
      {"a\\b", false},
      {"/C:/x", false},
      {"/a:stream", false},
      {"/a\nb", false},
      {"/a\tb", false},
      {"/a\x7f", false},
      // What a received text holding a NUL reads as.
      {"/h/x.txt\x1a.exe", false},
      // The session's working directory is the engine's, in any letter case.
      {"/.KestrovaWorkingDirectory", false},
      {"/.kestrovaworkingdirectory", false},
      {"/.KESTROVAWORKINGDIRECTORY/x", false},
      {"/.KestrovaWorkingDirectory/#KvelRecycle/abc", false},
      {"/.KestrovaWorkingDirectoryX", true},
      {"/.KestrovaWorkingDirector", true},
      {"/a/.KestrovaWorkingDirectory", true},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on, so one run reports each wrong row by its path.
    EXPECT_EQ(IsValidEventPath(ustring(c.path)), c.valid) << "path: " << c.path;
  }
}

}  // namespace
