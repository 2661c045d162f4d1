// The values of the store's item reads that list and count rather than load one item: a bound on
// modification time, the per-item facts of the timeline, the usage-analytics profile, the Markdown
// export's counts and rows, and a namespace resolution. SourcesDatabase names them as its own
// nested types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/HelpDocsReadinessSnapshot.h"
#include "database/ItemHeader.h"
#include "database/Statement.h"
#include "database/processing/PipelineProcessingState.h"

namespace quorvel {

// Start inclusive, end exclusive, either may be absent. The dense chunk search applies it with the
// same bounds.
struct ModifiedAtWindow {
  std::optional<DbDate> start;
  std::optional<DbDate> endExclusive;

  bool operator==(const ModifiedAtWindow&) const = default;
};

// What the timeline shows of one item beyond its header row.
struct TimelineBulkInfo {
  // One item_tags row.
  struct DetailedTag {
    std::string name;
    std::optional<std::string> source;
    std::optional<double> confidence;

    bool operator==(const DetailedTag&) const = default;
  };

  std::optional<std::string> modelTitle;
  // Each name once, in arrival order.
  std::vector<std::string> tagNames;
  std::vector<DetailedTag> detailedTags;
  std::optional<std::string> itemType;
  bool hasSummary = false;
  // Read only when the caller asks for summary text.
  std::optional<std::string> summary;
  std::optional<double> summaryConfidence;
  bool hasChunks = false;
  std::optional<std::string> sourceNamespace;
  std::optional<std::string> sourceType;
  std::optional<std::string> filepath;
  std::optional<std::string> url;
  std::optional<std::string> helpDocsNavSectionTitle;
  std::optional<std::string> helpDocsNavSectionSlug;
  std::optional<std::int64_t> helpDocsNavSectionIndex;
  std::optional<std::int64_t> helpDocsNavPageIndex;
  std::optional<std::string> helpDocsNavTitle;
  std::optional<std::string> stableId;
  std::optional<std::string> stableUUID;
  std::int64_t processingState = 0;
  std::optional<FailureKind> failureKind;
  bool isStarred = false;
  bool isHTMLExtracted = false;

  bool operator==(const TimelineBulkInfo&) const = default;
};

// The library's shape for the usage-analytics profile, read once per launch.
struct AnalyticsProfileSnapshot {
  // Source rows per source type, active or not, internal or not.
  std::map<std::string, std::int64_t> sourcesByType;
  // Visible items per type of their source.
  std::map<std::string, std::int64_t> itemsByType;
  std::int64_t totalItems = 0;
  std::int64_t setCount = 0;
  std::int64_t sourceCountTotal = 0;

  bool operator==(const AnalyticsProfileSnapshot&) const = default;
};

struct MarkdownExportCounts {
  std::int64_t totalItems = 0;
  // totalItems minus emptyItems, never below 0.
  std::int64_t exportableItems = 0;
  // Visible items whose content is NULL or only spaces.
  std::int64_t emptyItems = 0;

  bool operator==(const MarkdownExportCounts&) const = default;
};

// Everything the Markdown export writes of one visible item.
struct MarkdownExportRow {
  std::int64_t itemId = 0;
  std::string stableId;
  // Lower-case; the stored UUID, else the one derived from the stable id and namespace.
  std::optional<std::string> stableUUID;
  // What the source type's adapter opens for the item.
  std::optional<std::string> originalURL;
  std::optional<std::string> sourceNamespace;
  std::string sourceType;
  std::string displayName;
  std::string title;
  std::string aiTitle;
  std::string content;
  // As stored.
  std::string metadataJSON;
  // Trimmed; absent when NULL or blank.
  std::optional<std::string> contentHash;
  DbDate modifiedAt{};

  bool operator==(const MarkdownExportRow&) const = default;
};

// Source ids of namespaces; a namespace without a source row has no entry.
struct NamespaceSourceIds {
  std::map<std::string, std::int64_t> namespaceToSourceId;
  // The map's values.
  std::vector<std::int64_t> sourceIds;
};

}  // namespace quorvel
