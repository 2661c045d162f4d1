// An amount of US dollars that is summed: a signed 64-bit count of pico-dollars (10^-12 USD).
// A request's cost arrives as a double and is converted once, when it enters a sum; from then on
// sums are exact integers, so thousands of tiny embedding costs add up without drift. Stored forms
// stay doubles: dollars() is the double nearest to the count, and fromDollars reads one back to the
// nearest pico-dollar. Amounts beyond the 64-bit range saturate at its ends.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

namespace quorvel {

class UsdAmount {
 public:
  static constexpr std::int64_t kPicosPerDollar = 1'000'000'000'000;
  static constexpr std::int64_t kPicosPerMicro = 1'000'000;

  constexpr UsdAmount() = default;
  static constexpr UsdAmount fromPicos(std::int64_t picos) { return UsdAmount(picos); }
  // Rounded half away from zero; nothing for NaN or an infinity.
  static std::optional<UsdAmount> fromDollars(double dollars);
  // As fromDollars, with 0 for a non-finite amount.
  static UsdAmount fromDollarsOrZero(double dollars) { return fromDollars(dollars).value_or(UsdAmount()); }

  constexpr std::int64_t picos() const { return picos_; }
  double dollars() const;
  // Millionths of a dollar, rounded half away from zero.
  std::int64_t micros() const;
  // Zero for a negative amount.
  UsdAmount clampedAtZero() const { return picos_ < 0 ? UsdAmount() : *this; }

  // Saturating.
  UsdAmount operator+(UsdAmount other) const;
  UsdAmount& operator+=(UsdAmount other) { return *this = *this + other; }

  constexpr auto operator<=>(const UsdAmount&) const = default;

 private:
  constexpr explicit UsdAmount(std::int64_t picos) : picos_(picos) {}

  std::int64_t picos_ = 0;
};

}  // namespace quorvel
