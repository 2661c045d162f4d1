/*
 * Derives a repeatable UUID-shaped id from a namespace and a stable id, and checks and lower-cases
 * given UUID text. No state is kept, so equal input gives equal ids in every run.
 */
#include "core/StableItemIdentity.h"

#include "platform/Crypto.h"

namespace quorvel {

std::string StableItemIdentity::uuidString(std::string_view stableId, std::optional<std::string_view> sourceNamespace) {
  std::string name;
  // An absent and an empty namespace both become "unknown" and so give the same id. Changing this
  // word or the "::" separator would change existing ids.
  const std::string_view prefix =
      sourceNamespace && !sourceNamespace->empty() ? *sourceNamespace : std::string_view("unknown");
  name.reserve(prefix.size() + 2 + stableId.size());
  name.append(prefix).append("::").append(stableId);

  auto digest = platform::sha256(name);
  // The top four bits become the version, 5: a byte 0xab turns into 0x5b. Standard version 5 ids
  // hash with SHA-1, so other generators give different ids.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50);
  // The top two bits become binary 10, the variant: 0xff turns into 0xbf.
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
  const std::string hex = platform::hexLower(digest.data(), 16);

  std::string uuid;
  uuid.reserve(36);
  uuid.append(hex, 0, 8).push_back('-');
  uuid.append(hex, 8, 4).push_back('-');
  uuid.append(hex, 12, 4).push_back('-');
  uuid.append(hex, 16, 4).push_back('-');
  uuid.append(hex, 20, 12);
  return uuid;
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
    // Lowered before the digit test, so either letter case passes and equal UUIDs compare equal as
    // text. Version and variant are not checked.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return lower;
}

}  // namespace quorvel
