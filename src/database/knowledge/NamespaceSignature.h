// The key of a summary over several sources: the set of their namespaces written as one text and its
// hash. The knowledge store keeps multi-source day and daypart summaries under this pair; the
// aggregate summaries and the demo installer both compute it here, so a summary stored by one is
// found by the other.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

struct NamespaceSignature {
  // "|" + the distinct trimmed, non-empty namespaces sorted ascending and joined with "|" + "|";
  // "||" for none.
  std::string serialized;
  // Lower-case hex SHA-256 of serialized.
  std::string hash;
  bool operator==(const NamespaceSignature&) const = default;
};

// Namespaces are trimmed of white space and line breaks and blank ones dropped, so the same sources
// give the same key whatever order or stray blanks they arrive with.
NamespaceSignature canonicalNamespaceSignature(const std::vector<std::string>& namespaces);

}  // namespace quorvel
