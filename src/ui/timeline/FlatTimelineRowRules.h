// The timeline coordinator's rules that need none of its state: row identities, the readers of
// notice payloads, the rows a deletion or a summary view leaves, the comparison of search contexts
// and the context menu's database details. FlatTimelineTableCoordinator inherits them, so they are
// named through it (FlatTimelineTableCoordinator::decodeNamespace) and tested without a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/timeline/FlatTimelineSnapshot.h"
#include "ui/timeline/TimelineContextMenu.h"
#include "ui/timeline/table/FlatTimelineTableCoordinatorTypes.h"

namespace quorvel {

class SourcesDatabase;

struct FlatTimelineRowRules : FlatTimelineTableCoordinatorTypes {
  // ---- Row identities and counts ----

  // "D:" day key; "P:" day key ":" start "-" end; "I:" row id.
  static std::string identity(const Row& row);
  static std::vector<std::string> identities(const FlatTimelineSnapshot& snapshot);
  // 0 without a score; else 1 to 101: hundredths, with 1 or more (and not-a-number) at the top.
  static std::int64_t relevanceBucket(std::optional<double> score);
  static std::int64_t countItemRows(const FlatTimelineSnapshot& snapshot);
  // An item row's render data with the chat's marks of when its cache entry was made.
  static ItemRenderData renderData(const FlatTimelineSnapshot::ItemRow& row, const ItemRenderMarks& marks);
  static ItemMeta meta(const FlatTimelineSnapshot::ItemRow& row);

  // ---- Notice payloads and deletions ----

  // "processingGeneration" as an unsigned integer, a non-negative number, or trimmed decimal text
  // (a leading "+" allowed).
  static std::optional<std::uint64_t> decodeProcessingGeneration(const nlohmann::json* userInfo);
  // Under "deletedItems", or the whole user info as one entry; entries without id and path skipped.
  static std::vector<ItemDeletionTarget> decodeItemDeletionTargets(const nlohmann::json& userInfo);
  // "namespace" trimmed; none when missing, not text or blank.
  static std::optional<std::string> decodeNamespace(const nlohmann::json* userInfo);
  // Drops the headers of the named days (every day when none is named) left without items, and sets
  // every remaining header's readiness from its items.
  static std::vector<Row> compactSectionsAfterDeletion(std::vector<Row> rows,
                                                       const std::unordered_set<std::string>& restrictTo);

  // ---- Presentations: summary rows and search contexts ----

  // The day row with everything up to the next day row, or the day row, the daypart row and that
  // daypart's items; none when the day or daypart has no row.
  static std::optional<std::vector<Row>> summaryRows(const SummaryViewContext& context,
                                                     const std::vector<Row>& rows);
  static std::vector<std::int64_t> dedupePreservingOrder(const std::vector<std::int64_t>& ids);
  static bool searchContextChanged(const std::optional<SearchContext>& old,
                                   const std::optional<SearchContext>& next);
  static bool searchForceApply(const std::optional<SearchContext>& old,
                               const std::optional<SearchContext>& next);

  // ---- Context menus ----

  // Raw processing states of work under way: embeddings, summary, title and tags.
  static bool isInProgressProcessingState(std::int64_t state);
  // Runs inside a read of the database: ids whose item or source adapter is missing are skipped.
  static ContextMenuDetails fetchContextMenuDetails(SourcesDatabase& database,
                                                    const std::vector<std::int64_t>& itemIds);
  static void applyContextMenuDetails(TimelineMenu& menu, const ContextMenuDetails& details,
                                      std::size_t itemCount, std::size_t openEntry, std::size_t deleteEntry,
                                      std::size_t moveEntry);
};

}  // namespace quorvel
