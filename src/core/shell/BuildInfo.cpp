/*
 * Looks up recorded build values and reports those left blank or still holding their placeholder
 * as absent.
 */
#include "core/shell/BuildInfo.h"

#include "core/text/TextUtils.h"

namespace quorvel {

std::optional<std::string> BuildInfo::string(std::string_view key) const {
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> BuildInfo::configuredString(std::string_view key, std::string_view placeholder) const {
  auto raw = string(key);
  if (!raw) return std::nullopt;
  return configuredBuildValue(std::string_view(*raw), placeholder);
}

// Trimming comes before both tests, so a placeholder with a trailing newline still counts as
// unset; a real value is returned trimmed.
std::optional<std::string> configuredBuildValue(std::optional<std::string_view> raw, std::string_view placeholder) {
  if (!raw) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*raw);
  if (trimmed.empty() || trimmed == placeholder) return std::nullopt;
  return trimmed;
}

}  // namespace quorvel
