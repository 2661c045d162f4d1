// The consolidation of the AI tags of the current Set's active sources: what an analysis answers,
// what the user selects, what applying a selection reports, and the errors with their texts. The
// service itself is an actor reached through this interface; the shell's Consolidate AI Tags
// command drives it and tests pass a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel {

class TagConsolidationService {
 public:
  // Which sources a consolidation covers.
  enum class Scope {
    // The active, non-internal sources of the current Set.
    currentSetActiveSources,
  };

  // What a scope resolved to: compared before the review and again when applying, so that a
  // selection made for one Set or one list of sources is never applied to another.
  struct ScopeSignature {
    // The current Set id as stored under "dataSets.currentSetId", trimmed; empty when none is.
    std::string setId;
    // The namespaces of the Set's active, non-internal sources, sorted ascending.
    std::vector<std::string> sourceNamespaces;

    bool operator==(const ScopeSignature&) const = default;
  };

  struct TagConsolidationProposal {
    enum class Origin { deterministic, llm };

    std::string id;
    // The tag text that replaces the aliases.
    std::string canonicalTag;
    // The tag texts to be replaced, trimmed, none empty.
    std::vector<std::string> aliases;
    double confidence = 0;
    // Distinct items carrying at least one alias.
    std::int64_t affectedItemCount = 0;
    bool isDefaultSelected = false;
    Origin origin = Origin::deterministic;

    bool operator==(const TagConsolidationProposal&) const = default;
  };

  struct TagConsolidationPlan {
    // The scope as resolved when the analysis started.
    ScopeSignature scopeSignature;
    std::vector<std::string> sourceNamespaces;
    std::int64_t totalDistinctLLMTags = 0;
    std::int64_t totalLLMTagAssignments = 0;
    std::vector<TagConsolidationProposal> proposals;

    bool operator==(const TagConsolidationPlan&) const = default;
  };

  // One mapping the user chose in the review.
  struct MappingSelection {
    std::string canonicalTag;
    std::vector<std::string> aliases;

    bool operator==(const MappingSelection&) const = default;
  };

  struct TagConsolidationApplyResult {
    // Folder name of the automatic backup made before anything was rewritten.
    std::string backupFolderName;
    std::int64_t selectedMappingCount = 0;
    std::int64_t affectedItemCount = 0;
    std::int64_t updatedItemCount = 0;
    std::int64_t rewrittenTagRows = 0;
    // Tags deleted because no item used them any more.
    std::int64_t orphanTagsRemoved = 0;

    bool operator==(const TagConsolidationApplyResult&) const = default;
  };

  struct AnalysisProgressSnapshot {
    // 0 to 100.
    std::int64_t percent = 0;
    // 0 to 1.
    double fractionCompleted = 0;
    std::string detailText = "Preparing tags\u2026";

    bool operator==(const AnalysisProgressSnapshot&) const = default;
  };

  // The consolidation's own failures, each with a fixed description for the user.
  class Error : public std::runtime_error {
   public:
    enum class Kind {
      conflictingAliasMappings,
      openRouterAPIKeyMissing,
      noActiveSources,
      noLLMTagsFound,
      noMappingsSelected,
      invalidModelResponse,
      scopeChangedSinceAnalysis,
    };

    // Every kind but conflictingAliasMappings, which names its keys.
    explicit Error(Kind kind);
    // The normalised alias keys (lower case, white space collapsed) that occur in more than one
    // selected mapping, sorted ascending.
    static Error conflictingAliasMappings(std::vector<std::string> aliasKeys);

    Kind kind() const { return kind_; }
    const std::vector<std::string>& aliasKeys() const { return aliasKeys_; }

    // The text shown to the user; what() answers the same.
    static std::string description(Kind kind, const std::vector<std::string>& aliasKeys = {});

    // Equal kinds, and for conflicting mappings equal key lists.
    bool operator==(const Error& other) const {
      return kind_ == other.kind_ && aliasKeys_ == other.aliasKeys_;
    }

   private:
    Error(Kind kind, std::vector<std::string> aliasKeys);

    Kind kind_;
    std::vector<std::string> aliasKeys_;
  };

  // The program's service (TagConsolidationActor), made on first use and never released.
  static TagConsolidationService& shared();

  virtual ~TagConsolidationService() = default;

  // Proposals for the scope. Throws Error, OpenRouterClient::OpenRouterError, or
  // std::system_error(operation_aborted) when the awaiting task is cancelled.
  virtual asio::awaitable<TagConsolidationPlan> analyze(Scope scope) = 0;
  // Makes the automatic backup, then rewrites the selected aliases to their canonical tags and
  // removes tags left without items. Throws conflictingAliasMappings when one term is claimed by two
  // canonicals and scopeChangedSinceAnalysis when the scope no longer has the expected signature or
  // changed during the backup; these, a failing backup and a cancellation leave the tags unchanged
  // (a backup already written stays).
  virtual asio::awaitable<TagConsolidationApplyResult> apply(
      std::vector<MappingSelection> selectedMappings, Scope scope,
      std::optional<ScopeSignature> expectedScopeSignature) = 0;
  // What the scope resolves to now.
  virtual asio::awaitable<ScopeSignature> currentScopeSignature(Scope scope) = 0;
  // Of the running (or last) analysis; read while it is suspended.
  virtual asio::awaitable<AnalysisProgressSnapshot> currentAnalysisProgressSnapshot() = 0;
  // The online cost of the running analysis in US dollars; none once a request's cost was not
  // reported.
  virtual asio::awaitable<std::optional<double>> currentAnalysisCostSoFarUSD() = 0;
};

}  // namespace quorvel
