/*
 * Checks a store that remembers, for a connection id, address and port, the first certificate
 * fingerprint it is shown. PinOrMatch both stores and compares: the first sight of a key is
 * pinned, later ones must be equal, and a refusal leaves the pin as it was. Get reads a pin back,
 * with an empty string for none, and Forget clears a connection so that its next certificate
 * counts as first again. The last two tests run these calls from two threads on one store, which
 * has to do its own locking.
 */
#include "cert-pins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tests need no more than two different strings that are not empty.
const char kFirst[] = "3f1c9a0e7b2d4c6f8a1b3c5d7e9f0a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f";
const char kOther[] = "a0b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4f5061728394a5b6c7d8e9f";

TEST(CertPins, FirstCertificateIsPinnedAndAnotherRefused) {
  CertPins pins;
  EXPECT_EQ("", pins.Get(7, "10.0.0.5", 443));
  EXPECT_TRUE(pins.PinOrMatch(7, "10.0.0.5", 443, kFirst));
  EXPECT_EQ(kFirst, pins.Get(7, "10.0.0.5", 443));
  EXPECT_TRUE(pins.PinOrMatch(7, "10.0.0.5", 443, kFirst)) << "the same certificate again";
  EXPECT_FALSE(pins.PinOrMatch(7, "10.0.0.5", 443, kOther)) << "a changed certificate";
  EXPECT_EQ(kFirst, pins.Get(7, "10.0.0.5", 443)) << "a refused certificate replaces nothing";
}

TEST(CertPins, KeyIsConnectionAddressAndPort) {
  CertPins pins;
  ASSERT_TRUE(pins.PinOrMatch(7, "10.0.0.5", 443, kFirst));
  // Each case differs from the pinned key in one part. It is pinned with kOther, so a store that
  // ignored that part would refuse it as a changed certificate.
  struct Case {
    uint64_t conn_id;
    const char* address;
    int port;
  } const cases[] = {{8, "10.0.0.5", 443}, {7, "10.0.0.6", 443}, {7, "10.0.0.5", 5006}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.conn_id) + " " + c.address + ":" + std::to_string(c.port));
    EXPECT_EQ("", pins.Get(c.conn_id, c.address, c.port));
    EXPECT_TRUE(pins.PinOrMatch(c.conn_id, c.address, c.port, kOther)) << "its own first sight";
  }
  EXPECT_EQ(kFirst, pins.Get(7, "10.0.0.5", 443));
}

TEST(CertPins, EmptyFingerprintPinsNothing) {
  CertPins pins;
  // Get answers with an empty string for an unknown key, so a pinned empty fingerprint could not
  // be told from no pin.
  EXPECT_FALSE(pins.PinOrMatch(7, "10.0.0.5", 443, ""));
  EXPECT_EQ("", pins.Get(7, "10.0.0.5", 443));
  EXPECT_TRUE(pins.PinOrMatch(7, "10.0.0.5", 443, kFirst)) << "the next real one is first";
}

TEST(CertPins, ForgetDropsEveryPinOfTheConnectionOnly) {
  CertPins pins;
  ASSERT_TRUE(pins.PinOrMatch(7, "10.0.0.5", 443, kFirst));
  ASSERT_TRUE(pins.PinOrMatch(7, "nas.example.net", 5006, kFirst));
  // Ids 6 and 8 lie on either side of 7, so a deletion that ran too far in either direction would
  // show.
  ASSERT_TRUE(pins.PinOrMatch(6, "10.0.0.5", 443, kFirst));
  ASSERT_TRUE(pins.PinOrMatch(8, "10.0.0.5", 443, kFirst));

  pins.Forget(7);
  EXPECT_EQ("", pins.Get(7, "10.0.0.5", 443));
  EXPECT_EQ("", pins.Get(7, "nas.example.net", 5006));
  EXPECT_EQ(kFirst, pins.Get(6, "10.0.0.5", 443));
  EXPECT_EQ(kFirst, pins.Get(8, "10.0.0.5", 443));
  EXPECT_TRUE(pins.PinOrMatch(7, "10.0.0.5", 443, kOther)) << "the new certificate is pinned";

  pins.Forget(99);  // nothing pinned: nothing changes
  EXPECT_EQ(kOther, pins.Get(7, "10.0.0.5", 443));
}

TEST(CertPins, ProcessStoreIsOneStore) {
  EXPECT_EQ(&CertPins::Process(), &CertPins::Process());
}

// Two threads meet different certificates of one connection at the same time: exactly one
// is pinned, and the other is refused from then on.
TEST(CertPins, TwoThreadsRacingForTheFirstPin) {
  // The outcome of a race depends on timing, so it is repeated with a fresh store per round.
  for (int round = 0; round < 200; ++round) {
    CertPins pins;
    std::atomic<int> ready(0);
    bool won[2] = {false, false};
    const char* const seen[2] = {kFirst, kOther};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        // Both threads spin until the other has arrived, which brings the two PinOrMatch calls
        // close together.
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        won[i] = pins.PinOrMatch(7, "10.0.0.5", 443, seen[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_NE(won[0], won[1]) << "round " << round;
    const std::string pinned = pins.Get(7, "10.0.0.5", 443);
    EXPECT_EQ(won[0] ? kFirst : kOther, pinned);
    EXPECT_FALSE(pins.PinOrMatch(7, "10.0.0.5", 443, won[0] ? kOther : kFirst));
  }
}

// One thread forgets the even connections while another pins them all: the odd ones keep
// their pins, and every pin is still a first sight or the same certificate.
TEST(CertPins, TwoThreadsPinningAndForgetting) {
  CertPins pins;
  const int kIds = 64;
  std::atomic<bool> go(false);
  std::thread forgetter([&] {
    while (!go.load()) {
    }
    for (int i = 0; i < kIds; i += 2) pins.Forget(i);
  });
  go.store(true);
  for (int i = 0; i < kIds; ++i) {
    // True in whatever order the threads run: the key either has no pin or holds this same
    // fingerprint.
    ASSERT_TRUE(pins.PinOrMatch(i, "10.0.0.5", 443, kFirst)) << i;
  }
  forgetter.join();
  // An even id may end with or without a pin, depending on which thread came first, so the odd
  // ones alone are checked.
  for (int i = 1; i < kIds; i += 2) EXPECT_EQ(kFirst, pins.Get(i, "10.0.0.5", 443)) << i;
}

}  // namespace
