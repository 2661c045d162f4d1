// Folder core/identity/: stable names: item UUIDs, the item ids of notices, the installation id and file-
// system identities. It includes only platform/ and core/.
//
// Library-wide item UUIDs, name-based so the same document in the same source always gets the same
// UUID across rebuilds, backups and re-imports; deep links, the web API, citations and exports use
// them instead of row ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct StableItemIdentity {
  // SHA-256 of "<namespace or "unknown">::<stable id>", cut to 16 bytes with version 5 and the
  // RFC 4122 variant, as lower-case canonical UUID text. Neither part is trimmed or case-folded.
  static std::string uuidString(std::string_view stableId, std::optional<std::string_view> sourceNamespace);
};

// Canonical 36-character UUID text in either case, to lower-case canonical text; nothing otherwise.
std::optional<std::string> parseCanonicalUuid(std::string_view text);

}  // namespace quorvel
