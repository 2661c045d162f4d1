// The values the summary service works with: digest kinds, builds and cache entries, the micro items
// of a digest and its selection plan, citation data, the model-free digest, the similarity model,
// video metadata and budgets, and the online digest's sections. A base of SummaryService, so each
// is named SummaryService::<Type> wherever it is used.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/net/YouTubeMetadata.h"
#include "core/settings/LanguageSettings.h"
#include "database/Item.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/AIActionResultOrigin.h"
#include "knowledge/SummaryServicing.h"

namespace quorvel {

struct SummaryServiceTypes {
  using Date = std::chrono::system_clock::time_point;

  // The kind of a digest: a whole day, or the hours from startHour to endHour, both included.
  struct AggregateKind {
    static AggregateKind day() { return {}; }
    static AggregateKind daypart(std::int64_t startHour, std::int64_t endHour) {
      return {std::make_pair(startHour, endHour)};
    }
    // "day", or "daypart[<start>-<end>]": how log lines name the kind.
    std::string identifier() const;
    std::optional<std::pair<std::int64_t, std::int64_t>> hours;
    bool operator==(const AggregateKind&) const = default;
  };

  // One filtered digest kept in memory; createdAt (now()) decides its expiry.
  struct FilteredAggregateCacheEntry {
    std::string summary;
    std::optional<double> confidence;
    bool isError = false;
    AIActionResultOrigin origin = AIActionResultOrigin::generated;
    Date createdAt{};
    bool operator==(const FilteredAggregateCacheEntry&) const = default;
  };

  // What one online build of a digest gave: the digest, or the failure that ended it.
  struct AggregateBuild {
    Date startedAt{};
    std::optional<std::string> digest;
    std::exception_ptr failure;
  };

  // A stored digest a waiter found.
  struct CachedDigest {
    std::string summary;
    std::optional<double> confidence;
    bool operator==(const CachedDigest&) const = default;
  };

  // One item's stored micro summary as an input of a digest; title and text trimmed.
  struct MicroItem {
    std::int64_t itemId = 0;
    std::string title;
    std::string text;
    Date modifiedAt{};
    bool isStarred = false;
    bool operator==(const MicroItem&) const = default;
  };
  using MicroItems = std::vector<MicroItem>;

  // The micro items of a scope and those without a usable one.
  struct CollectedMicroItems {
    MicroItems items;
    std::int64_t missingCount = 0;
    bool operator==(const CollectedMicroItems&) const = default;
  };

  // selected is starred followed by nonStarred and holds the items of deduped; eligible plus
  // missingCount is every item given.
  struct AggregateSelectionPlan {
    MicroItems eligible;
    MicroItems deduped;
    MicroItems selected;
    MicroItems starred;
    MicroItems nonStarred;
    std::int64_t missingCount = 0;
    bool operator==(const AggregateSelectionPlan&) const = default;
  };

  // Citation numbers from 1 in the order of the micro items.
  struct CitationEntry {
    std::int64_t index = 0;
    std::int64_t itemId = 0;
    std::string title;
    bool operator==(const CitationEntry&) const = default;
  };
  struct CitationTarget {
    std::int64_t index = 0;
    std::string title;
    bool operator==(const CitationTarget&) const = default;
  };
  using CitationMap = std::unordered_map<std::int64_t, CitationTarget>;
  struct CitationData {
    std::vector<CitationEntry> list;
    CitationMap map;
  };

  // Citation numbers from 1 of a tag digest's micro items and the context blocks that carry them.
  struct MarkedContext {
    std::string context;
    std::vector<CitationEntry> citations;
  };

  // The three sections of a tag digest, as parsed or stored; an absent one was not found.
  enum class TagSection { status, chronology, open };
  struct TagSections {
    std::optional<std::string> status;
    std::optional<std::string> chronology;
    std::optional<std::string> open;
    bool operator==(const TagSections&) const = default;
  };
  // A tag digest, or over several sources a list of item titles in status.
  using TagSummary = SummaryServicing::TagSummaryResult;

  // The digest shown when no model could write one.
  struct FallbackDigest {
    std::string text;
    std::optional<double> confidence;
    bool operator==(const FallbackDigest&) const = default;
  };

  // One document of a TF-IDF model: its terms' counts and its idf-weighted length (at least
  // sqrt(1e-9)). Compared only with vectors of the same model, under that model's idf table.
  struct TFIDFVector {
    std::unordered_map<std::string, std::int64_t> counts;
    double norm = 0.0;
  };
  using IDFTable = std::unordered_map<std::string, double>;
  struct TFIDFModel {
    std::vector<TFIDFVector> vectors;
    IDFTable idf;
  };

  // A video item's identity and where its text came from.
  struct VideoMetadata {
    std::string videoId;
    std::optional<std::string> transcriptLanguage;
    YouTubeMetadata::ContentSource contentSource = YouTubeMetadata::ContentSource::transcript;
  };

  struct YouTubeMicroSummaryBudgetOnline {
    std::int64_t targetMaxTokens = 0;
    std::int64_t maxTokens = 0;
    bool operator==(const YouTubeMicroSummaryBudgetOnline&) const = default;
  };

  // A word repeated ten or more times in a row, and the bytes of the whole run.
  struct DegenerateRepetition {
    std::string word;
    std::size_t byteOffset = 0;
    std::size_t byteLength = 0;
    bool operator==(const DegenerateRepetition&) const = default;
  };

  // The two sections of a digest, each written by its own request (or series of requests).
  enum class RemoteSectionKind { starred, nonStarred };
  struct RemoteWindowDecision {
    bool useWindowing = false;
    bool forceWindowing = false;
    bool operator==(const RemoteWindowDecision&) const = default;
  };
};

}  // namespace quorvel
