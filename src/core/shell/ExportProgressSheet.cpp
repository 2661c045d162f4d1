/*
 * Computes the bar position and the detail line that an export sheet shows.
 */
#include "core/shell/ExportProgressSheet.h"

#include <algorithm>
#include <string>

namespace quorvel {

double ExportProgressSheet::progressFraction(std::int64_t completed, std::int64_t total) {
  // Raising total to at least 1 avoids dividing by zero: 0 of 0 gives 0.0, and 5 of 3 is clamped
  // to 1.0.
  const double fraction =
      static_cast<double>(completed) / static_cast<double>(std::max<std::int64_t>(total, 1));
  return std::clamp(fraction, 0.0, 1.0);
}

std::string ExportProgressSheet::progressDetail(std::int64_t completed, std::int64_t total,
                                                const std::optional<std::string>& currentFileName) {
  std::string detail = std::to_string(completed) + "/" + std::to_string(total);
  if (currentFileName && !currentFileName->empty()) detail += " \u00B7 " + *currentFileName;
  return detail;
}

}  // namespace quorvel
