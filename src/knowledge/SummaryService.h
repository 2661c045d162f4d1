// Aggregate summaries over days, dayparts, tags and combinations of sources. For now it holds the
// signature that keys the multi-source summary caches.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

class SummaryService {
 public:
  struct NamespaceSignature {
    // "|" + the distinct namespaces sorted ascending and joined with "|" + "|"; "||" for none.
    std::string serialized;
    // Hex SHA-256 of serialized.
    std::string hash;
    bool operator==(const NamespaceSignature&) const = default;
  };

  static NamespaceSignature canonicalNamespaceSignature(const std::vector<std::string>& namespaces);
};

}  // namespace quorvel
