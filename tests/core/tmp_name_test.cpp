/*
 * Checks that generated names have eight characters from the alphabet and do not repeat, on one
 * thread or several, and that paths are folder, slash and name.
 */
#include "tmp-name-gen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// strchr also finds the terminating zero, so a zero character has to be ruled out first.
bool InAlphabet(char c) { return c != 0 && strchr(TmpNameGen::kAlphabet, c) != nullptr; }

TEST(TmpNameGen, NamesUseTheAlphabetAndDiffer) {
  EXPECT_EQ(64u, strlen(TmpNameGen::kAlphabet));
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    ustring n = TmpNameGen::getInstance().getTmpName();
    ASSERT_EQ(8u, n.length());
    for (ustring::size_type k = 0; k < n.length(); ++k) EXPECT_TRUE(InAlphabet(n[k])) << n;
    seen.insert(n.c_str_utf8());
  }
  EXPECT_EQ(1000u, seen.size());
}

TEST(TmpNameGen, Paths) {
  ustring p = TmpNameGen::getInstance().getTmpPath("C:\\tmp");
  // 6 characters of folder, the slash and 8 of name make 15; an empty folder still gets the slash,
  // hence 9 below.
  EXPECT_EQ(15u, p.length());
  EXPECT_EQ(0, strncmp(p.c_str_utf8(), "C:\\tmp/", 7));
  ustring e = TmpNameGen::getInstance().getTmpPath("");
  EXPECT_EQ(9u, e.length());
  EXPECT_EQ('/', e[0]);
}

TEST(TmpNameGen, ThreadsNeverShareAName) {
  std::mutex m;
  std::set<std::string> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      // Names are gathered without the lock, so the threads really call the generator
      // concurrently; only the merge is serialised.
      for (int i = 0; i < 250; ++i) mine.push_back(TmpNameGen::getInstance().getTmpName().c_str_utf8());
      std::lock_guard<std::mutex> g(m);
      all.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1000u, all.size());
}

}  // namespace
