// The timeline's keyed hash: SipHash-2-4 answers for the reference key, whatever way the bytes are
// fed, and values fed one after another cannot run into each other.
#include "ui/timeline/TimelineHasher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Key 00 01 .. 0f, as the reference implementation's test vectors use.
const TimelineHasher::Key kReferenceKey = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

TEST(TimelineHasher, MatchesTheReferenceVectorsInAnyFeeding) {
  std::vector<std::uint8_t> bytes;
  for (std::uint8_t b = 0; b < 15; ++b) bytes.push_back(b);
  EXPECT_EQ(TimelineHasher(kReferenceKey).finish(), 0x726fdb47dd0e0e31ULL);  // no bytes
  TimelineHasher whole(kReferenceKey);
  whole.addBytes(bytes.data(), bytes.size());
  EXPECT_EQ(whole.finish(), 0xa129ca6149be45e5ULL);
  TimelineHasher pieces(kReferenceKey);
  pieces.addBytes(bytes.data(), 3);
  pieces.addBytes(bytes.data() + 3, 9);
  pieces.addBytes(bytes.data() + 12, 3);
  EXPECT_EQ(pieces.finish(), whole.finish());
}

TEST(TimelineHasher, TextsAreDelimitedAndZerosAlike) {
  TimelineHasher ab;
  ab.addText("ab");
  ab.addText("c");
  TimelineHasher a;
  a.addText("a");
  a.addText("bc");
  EXPECT_NE(ab.finish(), a.finish());

  TimelineHasher positive;
  positive.addDouble(0.0);
  TimelineHasher negative;
  negative.addDouble(-0.0);
  EXPECT_EQ(positive.finish(), negative.finish());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
