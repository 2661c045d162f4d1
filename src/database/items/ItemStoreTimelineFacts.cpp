// Everything the timeline, the web server and a few commands show of an item beyond its header
// row, gathered for a list of ids with five statements per slice instead of one query per item and
// fact (two for a listing, which shows no tags, type or chunks); a long list read asynchronously is
// shared out over the pool's readers. Lenient: a
// statement that fails contributes nothing and the others still run.
#include "database/items/ItemStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/identity/StableItemIdentity.h"
#include "database/EngineInternals.h"
#include "database/ItemReadSupport.h"
#include "database/ReusableStatements.h"
#include "database/SourcesDatabase.h"
#include "platform/JsonNesting.h"

namespace quorvel {

namespace {

using detail::bindInt64s;
using detail::bindTextCopy;
using detail::columnOptionalDouble;
using detail::placeholders;

using BulkInfoMap = ItemStore::TimelineBulkInfoMap;
using IdSlice = std::span<const std::int64_t>;

// A part of a long list goes to a reader of its own only when it holds this many slices, so that
// the hop to that reader and the merge stay small beside the part's own reads.
constexpr std::size_t kMinSlicesPerReaderPart = 4;

// Which statements a slice runs: all five, or the row's and the summary's alone.
enum class FactsReach { all, rowAndSummary };

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A JSON number as a whole number: exact when whole, otherwise cut toward zero; nothing for a
// value of another type or one outside 64 bits.
std::optional<std::int64_t> wholeNumberMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_float()) {
    const double truncated = std::trunc(found->get<double>());
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(truncated) || truncated < -9223372036854775808.0 ||
        truncated >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(truncated);
  }
  return std::nullopt;
}

void applyMetadata(TimelineBulkInfo& info, const std::string& text) {
  const nlohmann::json metadata = platform::parseBoundedJson(text);
  if (!metadata.is_object()) return;
  if (auto value = stringMember(metadata, "filepath")) info.filepath = std::move(value);
  if (auto value = stringMember(metadata, "url")) info.url = std::move(value);
  if (auto value = stringMember(metadata, "nav_section_title"))
    info.helpDocsNavSectionTitle = std::move(value);
  if (auto value = stringMember(metadata, "nav_section_slug")) info.helpDocsNavSectionSlug = std::move(value);
  if (auto value = stringMember(metadata, "nav_title")) info.helpDocsNavTitle = std::move(value);
  if (auto value = stringMember(metadata, "stable_id")) info.stableId = std::move(value);
  if (auto value = wholeNumberMember(metadata, "nav_section_index")) info.helpDocsNavSectionIndex = value;
  if (auto value = wholeNumberMember(metadata, "nav_page_index")) info.helpDocsNavPageIndex = value;
  const auto extracted = metadata.find("htmlExtracted");
  if (extracted != metadata.end() && extracted->is_boolean()) info.isHTMLExtracted = extracted->get<bool>();
}

// Runs one statement of a slice: ids bound from firstIdIndex, each row handed to apply with the
// record of its id (created with defaults when missing). The statements are kept prepared: a page
// of the timeline asks the same five again for every page of the same size.
template <class Apply>
void forEachRow(sqlite3* handle, ReusableStatements& statements, const std::string& sql, IdSlice slice,
                int firstIdIndex, const std::optional<std::string_view>& lang, BulkInfoMap& infos,
                Apply apply) {
  ReusableStatements::Lease statement = statements.take(handle, sql);
  if (!statement.ok()) return;
  if (lang) bindTextCopy(statement, 1, *lang);
  bindInt64s(statement, firstIdIndex, slice);
  while (statement.step() == SQLITE_ROW) {
    apply(infos[sqlite3_column_int64(statement, 0)], statement.get());
  }
}

void readSlice(sqlite3* handle, ReusableStatements& statements, IdSlice slice, std::string_view lang,
               bool includeSummaryText, FactsReach reach, BulkInfoMap& infos) {
  const std::string list = placeholders(slice.size()) + ")";

  forEachRow(handle, statements,
             "SELECT i.id, " + std::string(detail::kTimelineListingColumns) +
                 " FROM items i LEFT JOIN sources s ON i.source_id = s.id WHERE i.id IN (" + list +
                 " AND (i.deleted IS NULL OR i.deleted = 0)",
             slice, 1, std::nullopt, infos, [](TimelineBulkInfo& info, sqlite3_stmt* row) {
               detail::applyTimelineListingRow(info, row, 1);
             });

  // The follow-up statements do not filter deleted items: such an item still gets a record with
  // defaults plus what they find.
  if (reach == FactsReach::all) {
    forEachRow(handle, statements, "SELECT item_id, type FROM item_types WHERE item_id IN (" + list, slice, 1,
               std::nullopt, infos, [](TimelineBulkInfo& info, sqlite3_stmt* row) {
                 if (auto text = columnNullableText(row, 1)) info.itemType = std::move(text);
               });
  }

  detail::readTimelineSummaryFacts(handle, statements, slice, lang, includeSummaryText, infos);

  if (reach == FactsReach::rowAndSummary) return;

  forEachRow(handle, statements, "SELECT DISTINCT item_id FROM chunks WHERE item_id IN (" + list, slice, 1,
             std::nullopt, infos, [](TimelineBulkInfo& info, sqlite3_stmt*) { info.hasChunks = true; });

  // In the order of KnowledgeStore::getTagsForItemDetailed, so that a row patched from that reader
  // and the next rebuild show an item's chips alike.
  forEachRow(handle, statements,
             "SELECT it.item_id, t.name, it.source, it.confidence FROM item_tags it "
             "JOIN tags t ON t.id = it.tag_id WHERE it.item_id IN (" +
                 list +
                 " ORDER BY it.item_id, CASE WHEN it.source = 'explicit' THEN 1 ELSE 0 END ASC, "
                 "CASE WHEN it.confidence IS NULL THEN 1 ELSE 0 END ASC, it.confidence DESC, "
                 "t.name COLLATE NOCASE ASC",
             slice, 1, std::nullopt, infos, [](TimelineBulkInfo& info, sqlite3_stmt* row) {
               TimelineBulkInfo::DetailedTag tag{columnText(row, 1), columnNullableText(row, 2),
                                                 columnOptionalDouble(row, 3)};
               if (std::find(info.tagNames.begin(), info.tagNames.end(), tag.name) == info.tagNames.end()) {
                 info.tagNames.push_back(tag.name);
               }
               info.detailedTags.push_back(std::move(tag));
             });
}

}  // namespace

namespace detail {

void applyTimelineListingRow(TimelineBulkInfo& info, sqlite3_stmt* row, int first) {
  if (auto text = columnNullableText(row, first + 0)) info.modelTitle = std::move(text);
  if (auto text = columnNullableText(row, first + 1)) info.sourceNamespace = std::move(text);
  if (auto text = columnNullableText(row, first + 2)) info.sourceType = std::move(text);
  if (auto text = columnNullableText(row, first + 3)) applyMetadata(info, *text);
  if (auto text = columnNullableText(row, first + 4)) info.stableUUID = std::move(text);
  if (sqlite3_column_type(row, first + 5) != SQLITE_NULL)
    info.processingState = sqlite3_column_int64(row, first + 5);
  info.isStarred = sqlite3_column_int64(row, first + 6) == 1;
  if (sqlite3_column_type(row, first + 7) != SQLITE_NULL) {
    info.failureKind = failureKindFrom(sqlite3_column_int64(row, first + 7));
  }
  // Rows written before UUIDs were stored get the one their identity implies.
  if (!info.stableUUID && info.stableId) {
    info.stableUUID = StableItemIdentity::uuidString(
        *info.stableId,
        info.sourceNamespace ? std::optional<std::string_view>(*info.sourceNamespace) : std::nullopt);
  }
}

void readTimelineSummaryFacts(sqlite3* handle, ReusableStatements& statements, IdSlice ids,
                              std::string_view lang, bool includeSummaryText, BulkInfoMap& infos) {
  const std::string list = placeholders(ids.size()) + ")";
  if (includeSummaryText) {
    forEachRow(
        handle, statements,
        "SELECT item_id, summary, confidence FROM item_summaries WHERE lang = ? AND item_id IN (" + list, ids,
        2, lang, infos, [](TimelineBulkInfo& info, sqlite3_stmt* row) {
          info.hasSummary = true;
          if (auto text = columnNullableText(row, 1)) info.summary = std::move(text);
          if (auto confidence = columnOptionalDouble(row, 2)) info.summaryConfidence = confidence;
        });
  } else {
    forEachRow(handle, statements,
               "SELECT item_id, confidence FROM item_summaries WHERE lang = ? AND item_id IN (" + list, ids,
               2, lang, infos, [](TimelineBulkInfo& info, sqlite3_stmt* row) {
                 info.hasSummary = true;
                 if (auto confidence = columnOptionalDouble(row, 1)) info.summaryConfidence = confidence;
               });
  }
}

}  // namespace detail

namespace {

// The facts of distinct ids, slice after slice on the calling read queue's connection.
BulkInfoMap readDistinctFacts(SourcesDatabase& database, IdSlice ids, std::string_view lang,
                              bool includeSummaryText, FactsReach reach = FactsReach::all) {
  ReadLease lease = database.internals().readLease();
  BulkInfoMap infos;
  infos.reserve(ids.size());
  for (std::size_t start = 0; start < ids.size(); start += detail::kMaxIdsPerStatement) {
    const IdSlice slice = ids.subspan(start, std::min(detail::kMaxIdsPerStatement, ids.size() - start));
    readSlice(lease.get(), database.reusableStatements(), slice, lang, includeSummaryText, reach, infos);
  }
  return infos;
}

// Reads parts [first, first + count) of ids, each on a pooled read of its own, all at once; each
// part's facts land in its own map. The caller's frame owns ids, lang and parts until every read
// has answered: the reads ignore cancellation, and the operators wait for both sides.
asio::awaitable<void> readPartsTogether(SourcesDatabase& database, const std::vector<IdSlice>& ranges,
                                        const std::string& lang, bool includeSummaryText,
                                        std::vector<BulkInfoMap>& parts, std::size_t first,
                                        std::size_t count) {
  if (count == 1) {
    auto reading = database.performRead([&database, range = ranges[first], &lang, includeSummaryText] {
      database.debugAssertOnReadQueue("getTimelineBulkInfo(itemIds:lang:includeSummaryText:)");
      return readDistinctFacts(database, range, lang, includeSummaryText);
    });
    parts[first] = co_await std::move(reading);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  const std::size_t half = count / 2;
  co_await (readPartsTogether(database, ranges, lang, includeSummaryText, parts, first, half) &&
            readPartsTogether(database, ranges, lang, includeSummaryText, parts, first + half, count - half));
}

asio::awaitable<BulkInfoMap> readFactsOverThePool(SourcesDatabase& database,
                                                  std::vector<std::int64_t> itemIds, std::string lang,
                                                  bool includeSummaryText) {
  // Distinct before the split: an id in two parts would otherwise collect its tag rows twice.
  const std::vector<std::int64_t> ids = detail::distinctIds(itemIds);
  itemIds = {};
  const std::size_t slices = (ids.size() + detail::kMaxIdsPerStatement - 1) / detail::kMaxIdsPerStatement;
  const std::size_t partCount =
      std::clamp<std::size_t>(slices / kMinSlicesPerReaderPart, 1, database.readConnectionCount());
  // Whole slices per part, so that every part runs the statements a single read keeps prepared.
  const std::size_t slicesPerPart = (slices + partCount - 1) / partCount;
  std::vector<IdSlice> ranges;
  for (std::size_t start = 0; start < ids.size(); start += slicesPerPart * detail::kMaxIdsPerStatement) {
    ranges.push_back(IdSlice(ids).subspan(
        start, std::min(slicesPerPart * detail::kMaxIdsPerStatement, ids.size() - start)));
  }
  std::vector<BulkInfoMap> parts(ranges.size());
  co_await readPartsTogether(database, ranges, lang, includeSummaryText, parts, 0, ranges.size());
  BulkInfoMap infos = std::move(parts.front());
  infos.reserve(ids.size());
  for (std::size_t part = 1; part < parts.size(); ++part) infos.merge(parts[part]);
  co_return infos;
}

// The facts of the ids on the calling read queue's connection.
BulkInfoMap readFactsOnThisQueue(SourcesDatabase& database, const std::vector<std::int64_t>& itemIds,
                                 std::string_view lang, bool includeSummaryText, FactsReach reach,
                                 std::string_view name) {
  if (itemIds.empty()) return {};
  database.debugAssertOnReadQueue(name);
  // Distinct first: an id listed in two slices would otherwise collect its tag rows twice.
  const std::vector<std::int64_t> ids = detail::distinctIds(itemIds);
  return readDistinctFacts(database, ids, lang, includeSummaryText, reach);
}

}  // namespace

ItemStore::TimelineBulkInfoMap ItemStore::getTimelineBulkInfo(const std::vector<std::int64_t>& itemIds,
                                                              std::string_view lang,
                                                              bool includeSummaryText) {
  return readFactsOnThisQueue(database_, itemIds, lang, includeSummaryText, FactsReach::all,
                              "getTimelineBulkInfo(itemIds:lang:includeSummaryText:)");
}

ItemStore::TimelineBulkInfoMap ItemStore::getTimelineListingInfo(const std::vector<std::int64_t>& itemIds,
                                                                 std::string_view lang,
                                                                 bool includeSummaryText) {
  return readFactsOnThisQueue(database_, itemIds, lang, includeSummaryText, FactsReach::rowAndSummary,
                              "getTimelineListingInfo(itemIds:lang:includeSummaryText:)");
}

asio::awaitable<ItemStore::TimelineBulkInfoMap> ItemStore::getTimelineBulkInfoAsync(
    std::vector<std::int64_t> itemIds, std::string lang, bool includeSummaryText) {
  if (itemIds.empty()) return detail::readyValue(TimelineBulkInfoMap{});
  return readFactsOverThePool(database_, std::move(itemIds), std::move(lang), includeSummaryText);
}

}  // namespace quorvel
