/*
 * Reduces a list of names to a sorted set without duplicates, writes it as one delimited text and
 * hashes that text.
 */
#include "database/knowledge/NamespaceSignature.h"

#include <algorithm>

#include "core/text/TextUtils.h"
#include "platform/Crypto.h"

namespace quorvel {

NamespaceSignature canonicalNamespaceSignature(const std::vector<std::string>& namespaces) {
  std::vector<std::string> sorted;
  sorted.reserve(namespaces.size());
  for (const std::string& name : namespaces) {
    std::string trimmed = trimWhitespaceAndNewlines(name);
    if (!trimmed.empty()) sorted.push_back(std::move(trimmed));
  }
  std::sort(sorted.begin(), sorted.end());
  // std::unique drops only equal neighbours, so the sort must come first.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string serialized(1, '|');
  for (const std::string& name : sorted) serialized.append(name).push_back('|');
  // {" b", "a", "b"} gives "|a|b|"; without names the loop adds nothing, and this second bar
  // completes "||".
  if (sorted.empty()) serialized.push_back('|');
  std::string hash = platform::sha256Hex(serialized);
  return {std::move(serialized), std::move(hash)};
}

}  // namespace quorvel
