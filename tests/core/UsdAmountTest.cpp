// Money that is summed: pico-dollar counts from doubles rounded half away from zero, micro-dollars
// from those counts, exact sums where doubles drift, and saturation at the ends of the range.
#include "core/models/UsdAmount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// With 10^12 picos to the dollar, the 64-bit count ends near 9.22 million dollars on either side.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(UsdAmount, DollarsBecomePicosRoundedHalfAwayFromZero) {
  struct Case {
    double dollars;
    std::int64_t picos;
  };
  // 0.4e-12 dollars is 0.4 of a pico and rounds to 0. 1e300 is finite but far out of range, so it
  // stops at the end of the range.
  const Case cases[] = {
      {0.0, 0},     {1.5, 1'500'000'000'000},    {0.0000005, 500'000}, {1e-12, 1},
      {0.4e-12, 0}, {-1.25, -1'250'000'000'000}, {1e300, kMax},        {-1e300, kMin},
  };
  for (const Case& c : cases) {
    const std::optional<UsdAmount> amount = UsdAmount::fromDollars(c.dollars);
    ASSERT_TRUE(amount) << c.dollars;
    EXPECT_EQ(amount->picos(), c.picos) << c.dollars;
  }
  // Infinity is refused where a huge finite amount saturates; the OrZero form turns that refusal
  // into zero.
  EXPECT_FALSE(UsdAmount::fromDollars(std::nan("")));
  EXPECT_FALSE(UsdAmount::fromDollars(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(UsdAmount::fromDollarsOrZero(-std::numeric_limits<double>::infinity()), UsdAmount());
}

TEST(UsdAmount, MicrosRoundTheCountHalfAwayFromZero) {
  struct Case {
    std::int64_t picos;
    std::int64_t micros;
  };
  // 2'500'000 gives 3, which rounding half to even would make 2. At kMax the remainder is 775'807,
  // so the count goes up by one; adding 500'000 before dividing would overflow there.
  const Case cases[] = {
      {500'000, 1},
      {2'500'000, 3},
      {400'000, 0},
      {499'999, 0},
      {-500'000, -1},
      {-499'999, 0},
      {1'500'000'000'000, 1'500'000},
      {kMax, kMax / 1'000'000 + 1},
      {kMin, kMin / 1'000'000 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(UsdAmount::fromPicos(c.picos).micros(), c.micros) << c.picos;
}

TEST(UsdAmount, ThousandsOfTinyCostsSumExactlyAndTheDoubleFormReadsBackTheSameCount) {
  UsdAmount total;
  double naive = 0;
  for (int i = 0; i < 100'000; ++i) {
    // Each cost is exactly 100'000 picos, and 100'000 of them make 10'000'000'000, or 0.01
    // dollars. The plain double sum gathers a rounding error at each step.
    total += *UsdAmount::fromDollars(0.0000001);
    naive += 0.0000001;
  }
  EXPECT_EQ(total.picos(), 10'000'000'000);
  EXPECT_EQ(total.dollars(), 0.01);
  EXPECT_NE(naive, 0.01);
  // What a month value stored as a double reads back as.
  EXPECT_EQ(UsdAmount::fromDollars(total.dollars()), total);
  EXPECT_EQ(UsdAmount::fromDollars(1.40)->dollars(), 1.40);
}

// Sums stop at the limits, as signed overflow would be undefined. Amounts may go below zero, 5 and
// -7 giving -2, until clampedAtZero() is called.
TEST(UsdAmount, SumsSaturateAndNegativeAmountsClampAtZeroOnlyWhenAsked) {
  EXPECT_EQ((UsdAmount::fromPicos(kMax) + UsdAmount::fromPicos(1)).picos(), kMax);
  EXPECT_EQ((UsdAmount::fromPicos(kMin) + UsdAmount::fromPicos(-1)).picos(), kMin);
  EXPECT_EQ((UsdAmount::fromPicos(5) + UsdAmount::fromPicos(-7)).picos(), -2);
  EXPECT_EQ(UsdAmount::fromPicos(-2).clampedAtZero(), UsdAmount());
  EXPECT_EQ(UsdAmount::fromPicos(3).clampedAtZero().picos(), 3);
  EXPECT_LT(UsdAmount::fromPicos(-1), UsdAmount());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
