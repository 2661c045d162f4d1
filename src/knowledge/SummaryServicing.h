// What the manual regeneration, the sidebar's summary view and its pane ask of the summary service:
// an item's long summary, the four digests of a day or a part of it, the invalidation of a day's
// stored digests, a tag's digest and the regeneration epoch.
// SummaryService is the program's; tests pass fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/Item.h"
#include "knowledge/AIActionResultOrigin.h"

namespace quorvel {

class SummaryServicing {
 public:
  using Date = std::chrono::system_clock::time_point;

  // An item's long summary; isError exactly when origin is error (the text is the excerpt).
  struct ItemSummaryResult {
    std::string text;
    bool isError = false;
    AIActionResultOrigin origin = AIActionResultOrigin::generated;
    bool operator==(const ItemSummaryResult&) const = default;
  };

  // A digest of many items.
  struct AggregateSummaryResult {
    std::string summary;
    std::optional<double> confidence;
    bool isError = false;
    AIActionResultOrigin origin = AIActionResultOrigin::generated;
    bool operator==(const AggregateSummaryResult&) const = default;
  };

  // A tag's three-section digest, or over several sources a list of item titles in status.
  struct TagSummaryResult {
    std::optional<std::string> status;
    std::optional<std::string> chronology;
    std::optional<std::string> openQuestions;
    bool isError = false;
    AIActionResultOrigin origin = AIActionResultOrigin::generated;
    bool operator==(const TagSummaryResult&) const = default;
  };

  virtual ~SummaryServicing() = default;

  // Never throws. force ignores the stored row; suppressWorkSignals keeps the work notices back.
  virtual asio::awaitable<ItemSummaryResult> itemSummaryResult(Item item, bool force,
                                                               bool suppressWorkSignals) = 0;

  // The digests never throw; nothing when none can be produced. Hours are both included.
  virtual asio::awaitable<std::optional<AggregateSummaryResult>> dailySummary(
      Date day, std::vector<std::string> selectedSourceNamespaces, bool forceRegenerate,
      bool suppressWorkSignals) = 0;
  virtual asio::awaitable<std::optional<AggregateSummaryResult>> daypartSummary(
      Date day, std::int64_t startHour, std::int64_t endHour,
      std::vector<std::string> selectedSourceNamespaces, bool forceRegenerate, bool suppressWorkSignals) = 0;
  // The same restricted to items the caller has read.
  virtual asio::awaitable<std::optional<AggregateSummaryResult>> filteredDailySummary(
      Date day, std::vector<std::string> selectedSourceNamespaces, std::vector<Item> items, bool force,
      bool suppressWorkSignals) = 0;
  virtual asio::awaitable<std::optional<AggregateSummaryResult>> filteredDaypartSummary(
      Date day, std::int64_t startHour, std::int64_t endHour,
      std::vector<std::string> selectedSourceNamespaces, std::vector<Item> items, bool force,
      bool suppressWorkSignals) = 0;

  // One write: the source's stored digest of the day in every language, and every multi-source
  // day and daypart digest of that day whose list holds the namespace, so the next request of the
  // day rebuilds them. Never throws.
  virtual asio::awaitable<void> invalidateDailySummary(std::string sourceNamespace, Date day) = 0;

  // The tag's digest over the sources, cached or newly made; nothing when there is nothing to
  // summarise. Never throws.
  virtual asio::awaitable<std::optional<TagSummaryResult>> tagSummary(
      std::int64_t tagId, std::vector<std::string> selectedSourceNamespaces) = 0;

  // Raises the manual-regeneration epoch by one.
  virtual asio::awaitable<void> bumpManualEpoch() = 0;
};

}  // namespace quorvel
