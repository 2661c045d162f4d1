// The content hash compared with the one stored for an item, so that ingestion can tell whether a
// file's content changed since it was stored. The one definition for every ingestion path.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The hash the item store records for this content: inline data-URI images reduced to "[image]" as
// the store does before it stores and hashes, then the lower-case hex SHA-256 of the UTF-8 bytes.
std::string computeStoredContentHash(std::string_view content);

}  // namespace quorvel
