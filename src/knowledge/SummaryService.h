// Aggregate summaries over days, dayparts, tags and combinations of sources. For now it holds the
// signature that keys the multi-source summary caches.
#pragma once

#include <string>
#include <vector>

#include "database/knowledge/NamespaceSignature.h"

namespace quorvel {

class SummaryService {
 public:
  // The one signature of the program, shared with the demo installer that stores summaries under it.
  using NamespaceSignature = ::quorvel::NamespaceSignature;

  static NamespaceSignature canonicalNamespaceSignature(const std::vector<std::string>& namespaces);
};

}  // namespace quorvel
