#include "core/identity/StableItemIdentity.h"

#include "platform/Crypto.h"

namespace quorvel {

std::string StableItemIdentity::uuidString(std::string_view stableId,
                                           std::optional<std::string_view> sourceNamespace) {
  std::string name;
  const std::string_view prefix =
      sourceNamespace && !sourceNamespace->empty() ? *sourceNamespace : std::string_view("unknown");
  name.reserve(prefix.size() + 2 + stableId.size());
  name.append(prefix).append("::").append(stableId);
  return platform::nameBasedUuidString(name);
}

std::optional<std::string> parseCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string lower(text);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char& c = lower[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return lower;
}

}  // namespace quorvel
