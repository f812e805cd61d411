/*
 * Checks the reference counting of shared_pointer: how copies, assignments and raw pointers change
 * the count, and that the object is deleted exactly once, by its last holder. Counted makes
 * deletions visible, including those from several threads.
 */
#include "shared_pointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Adds one to an outside counter on destruction. The counter must outlive the object, so the tests
// declare it first.
struct Counted {
  explicit Counted(std::atomic<int>* d) : deleted(d) {}
  ~Counted() { ++*deleted; }
  std::atomic<int>* deleted;
};

TEST(SharedPointer, NullHolderHasACounter) {
  shared_pointer<Counted> p(nullptr);
  EXPECT_FALSE(p);
  // A null holder still counts itself, and copies of it share that count.
  EXPECT_EQ(1u, p.use_count());
  shared_pointer<Counted> q(p);
  EXPECT_EQ(2u, p.use_count());
}

TEST(SharedPointer, SelfAssignmentKeepsTheCount) {
  std::atomic<int> deleted{0};
  shared_pointer<Counted> p(new Counted(&deleted));
  shared_pointer<Counted>& alias = p;
  p = alias;
  // Giving up the old share before taking the new one would delete the object here.
  EXPECT_EQ(1u, p.use_count());
  EXPECT_EQ(0, deleted.load());
}

TEST(SharedPointer, DeletedOnceByTheLastHolderInAnyOrder) {
  for (int order = 0; order < 4; ++order) {
    std::atomic<int> deleted{0};
    {
      auto* holders = new shared_pointer<Counted>[4];
      holders[0] = new Counted(&deleted);
      for (int i = 1; i < 4; ++i) holders[i] = holders[0];
      EXPECT_EQ(4u, holders[order].use_count());
      for (int i = 0; i < 4; ++i) {
        // Starts at a different holder each time: order 2 releases 2, 3, 0, 1.
        int k = (order + i) % 4;
        holders[k] = static_cast<Counted*>(nullptr);
        EXPECT_EQ(i == 3 ? 1 : 0, deleted.load());
      }
      delete[] holders;
    }
    EXPECT_EQ(1, deleted.load());
  }
}

TEST(SharedPointer, NewRawPointerReleasesTheOldObjectFirst) {
  std::atomic<int> first{0}, second{0};
  shared_pointer<Counted> p(new Counted(&first));
  p = new Counted(&second);
  EXPECT_EQ(1, first.load());
  EXPECT_EQ(0, second.load());
  EXPECT_EQ(1u, p.use_count());
}

TEST(SharedPointer, ReleasedOnceUnderManyThreads) {
  std::atomic<int> deleted{0};
  {
    shared_pointer<Counted> root(new Counted(&deleted));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Each thread captures its own copy of root, gone by the time join returns, so the count is
      // back at 1.
      threads.emplace_back([root] {
        for (int i = 0; i < 20000; ++i) {
          shared_pointer<Counted> a(root);
          shared_pointer<Counted> b;
          b = a;
          a = b;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(1u, root.use_count());
  }
  EXPECT_EQ(1, deleted.load());
}

TEST(SharedPointer, Comparisons) {
  std::atomic<int> d{0};
  Counted* raw = new Counted(&d);
  // b copies a; building it from raw would start a second count and delete twice.
  shared_pointer<Counted> a(raw), b(a), c;
  EXPECT_TRUE(a == raw);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a != c);
  EXPECT_EQ(raw, a.operator->());
}

}  // namespace
