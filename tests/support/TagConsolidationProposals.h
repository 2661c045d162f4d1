// Consolidation proposals and plans as the review tests show them: a proposal whose id is its
// canonical tag, and the three-proposal plan over two active sources.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/TagConsolidationService.h"

namespace quorvel::testing_support {

inline TagConsolidationService::TagConsolidationProposal consolidationProposal(
    std::string canonical, std::vector<std::string> aliases, std::int64_t affected, bool isDefault,
    double confidence = 0.9) {
  TagConsolidationService::TagConsolidationProposal made;
  made.id = canonical;
  made.canonicalTag = std::move(canonical);
  made.aliases = std::move(aliases);
  made.affectedItemCount = affected;
  made.isDefaultSelected = isDefault;
  made.confidence = confidence;
  return made;
}

inline TagConsolidationService::TagConsolidationPlan consolidationPlan(
    std::vector<TagConsolidationService::TagConsolidationProposal> proposals,
    std::vector<std::string> sourceNamespaces = {"folder:/notes", "mail:inbox"},
    std::int64_t totalDistinctLLMTags = 12) {
  TagConsolidationService::TagConsolidationPlan plan;
  plan.sourceNamespaces = std::move(sourceNamespaces);
  plan.totalDistinctLLMTags = totalDistinctLLMTags;
  plan.proposals = std::move(proposals);
  return plan;
}

}  // namespace quorvel::testing_support
