#include "app/window/TaskActivitySheet.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace quorvel {

namespace {

constexpr std::string_view kCostPrefix = "Analysis cost so far: ";
constexpr std::string_view kCostUnavailable = "unavailable";
// Small amounts keep four decimals so that the first cents of an analysis are visible.
constexpr double kFourDecimalsBelow = 0.01;

}  // namespace

std::string TaskActivitySheet::costText(std::optional<double> usd) {
  std::string text(kCostPrefix);
  if (!usd || !std::isfinite(*usd)) return text + std::string(kCostUnavailable);
  // Negative amounts, -0 included, read as zero.
  const double amount = *usd > 0 ? *usd : 0.0;
  const int decimals = amount < kFourDecimalsBelow ? 4 : 2;
  std::array<char, 64> buffer{};
  // to_chars ignores the locale, unlike printf.
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), amount, std::chars_format::fixed, decimals);
  return text + "$" + std::string(buffer.data(), written.ptr);
}

}  // namespace quorvel
