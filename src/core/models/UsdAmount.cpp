/*
 * Converts between doubles and the pico-dollar count, and adds counts, clamping to the 64-bit ends
 * instead of overflowing.
 */
#include "core/models/UsdAmount.h"

#include <cmath>

namespace quorvel {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

std::optional<UsdAmount> UsdAmount::fromDollars(double dollars) {
  if (!std::isfinite(dollars)) return std::nullopt;
  // A huge finite amount may become infinite here; the range tests below catch that too, and they
  // must precede the cast, which is undefined for values out of range.
  const double picos = std::round(dollars * static_cast<double>(kPicosPerDollar));
  // 2^63 is exactly representable; anything at or past it saturates.
  if (picos >= 9223372036854775808.0) return fromPicos(kMax);
  if (picos <= -9223372036854775808.0) return fromPicos(kMin);
  return fromPicos(static_cast<std::int64_t>(picos));
}

double UsdAmount::dollars() const {
  return static_cast<double>(picos_) / static_cast<double>(kPicosPerDollar);
}

std::int64_t UsdAmount::micros() const {
  const std::int64_t whole = picos_ / kPicosPerMicro;
  const std::int64_t rest = picos_ % kPicosPerMicro;
  // The remainder has the sign of the amount: 1,500,000 picos give 1 and 500,000, so 2; -1,500,000
  // give -1 and -500,000, so -2.
  if (rest >= kPicosPerMicro / 2) return whole + 1;
  if (rest <= -kPicosPerMicro / 2) return whole - 1;
  return whole;
}

UsdAmount UsdAmount::operator+(UsdAmount other) const {
  std::int64_t sum = 0;
  // Only operands of the same sign can overflow, so the sign of either one tells which end was
  // passed.
  if (__builtin_add_overflow(picos_, other.picos_, &sum)) return fromPicos(other.picos_ > 0 ? kMax : kMin);
  return fromPicos(sum);
}

}  // namespace quorvel
