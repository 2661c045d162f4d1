// The chat controller's use of modification dates: ranges written in the question, the boost that
// moves hits of items modified in such a range forward, and the windowed retrieval of a temporal
// plan with its ordering and its backfill.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <asio/awaitable.hpp>

#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "knowledge/chat/ChatCalendar.h"
#include "knowledge/chat/ChatController.h"

namespace quorvel {
namespace {

using Date = ChatController::Date;

// The three patterns overlap: the month pattern also matches the front of a full date, and the
// year pattern matches inside both, so they must be tried from finest to coarsest. Years run from
// 1900 to 2099. The word boundaries keep longer digit runs out, so 20240501 matches none of them.
constexpr std::string_view kFullDatePattern = R"(\b((?:19|20)\d{2})-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])\b)";
constexpr std::string_view kYearMonthPattern = R"(\b((?:19|20)\d{2})-(0[1-9]|1[0-2])\b)";
constexpr std::string_view kYearPattern = R"(\b((?:19|20)\d{2})\b)";

// Each match's groups as integers; a match with a missing, empty or non-numeric group is ignored.
std::vector<std::vector<int>> chatRangeMatchInts(std::string_view pattern, std::size_t groupCount,
                                                 std::string_view text) {
  std::vector<std::vector<int>> results;
  std::optional<Regex> regex;
  try {
    regex.emplace(pattern);
  } catch (const std::invalid_argument&) {
    return results;
  }
  for (const Regex::Match& match : regex->allMatches(text)) {
    // Groups here are the captures alone, without the whole match: index 0 is the year in all
    // three patterns.
    if (match.groups.size() < groupCount) continue;
    std::vector<int> values;
    for (std::size_t index = 0; index < groupCount; ++index) {
      const std::optional<std::string>& group = match.groups[index];
      // At most nine digits are accepted because 999999999 still fits a 32-bit int, so std::stoi
      // cannot overflow. Leaving the loop early makes the list too short, and the size check after
      // it drops the match.
      if (!group || group->empty() || group->size() > 9 ||
          !std::all_of(group->begin(), group->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        break;
      }
      values.push_back(std::stoi(*group));
    }
    if (values.size() == groupCount) results.push_back(std::move(values));
  }
  return results;
}

// ICU counts milliseconds since 1970 in a double; going through a 64-bit integer drops any
// fraction before the conversion to the clock's own unit.
Date chatRangeDateOf(UDate millis) {
  return Date(std::chrono::duration_cast<Date::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(millis))));
}

// Local midnight of the day; none when the calendar fails.
std::optional<Date> chatRangeMidnight(icu::GregorianCalendar& calendar, int year, int month, int day) {
  UErrorCode status = U_ZERO_ERROR;
  // The calendar is reused for several dates, and the set call below leaves the milliseconds
  // alone. Clearing first removes whatever an earlier date left behind.
  calendar.clear();
  // ICU months start at 0, so May, written as 5, is passed as 4.
  calendar.set(year, month - 1, day, 0, 0, 0);
  const UDate millis = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return chatRangeDateOf(millis);
}

// The window is half open: its start belongs to it and its end does not. A missing bound leaves
// that side unlimited.
bool chatDateInWindow(Date date, const ModifiedAtWindow& window) {
  if (window.start && date < *window.start) return false;
  if (window.endExclusive && !(date < *window.endExclusive)) return false;
  return true;
}

// An item without a known date counts as modified in the distant past. It falls before an ordinary
// start, yet lies inside a window that has no start.
Date chatModifiedAtOf(const std::unordered_map<std::int64_t, Date>& dates, std::int64_t itemId) {
  const auto found = dates.find(itemId);
  return found != dates.end() ? found->second : ChatController::kDistantPast;
}

}  // namespace

// The retrieval plan can switch off the reading of dates from the question; the caller then gets
// no range, just as when no date is written there.
std::optional<ChatController::ModifiedAtRange> ChatController::modifiedAtRangeForLegacyPath(
    std::string_view question, const ChatTemporalRetrievalPlan& temporalPlan) const {
  if (temporalPlan.shouldSuppressLegacyRegex) return std::nullopt;
  return parseModifiedAtRange(question);
}

// Folds the dates in the text into one half-open range in the configured time zone. The finest
// form found decides and coarser ones are ignored: "2021 or 2024-03-05" yields that single day.
// Several dates of one form span from the earliest to the latest, in whatever order they are
// written.
std::optional<ChatController::ModifiedAtRange> ChatController::parseModifiedAtRange(
    std::string_view text) const {
  const std::string_view trimmed = trimmedView(text);
  if (trimmed.empty()) return std::nullopt;
  const std::unique_ptr<icu::GregorianCalendar> calendar = chatCalendar(timeZoneId_());
  if (!calendar) return std::nullopt;

  std::vector<Date> days;
  for (const std::vector<int>& parts : chatRangeMatchInts(kFullDatePattern, 3, trimmed)) {
    if (const std::optional<Date> day = chatRangeMidnight(*calendar, parts[0], parts[1], parts[2])) {
      days.push_back(*day);
    }
  }
  if (!days.empty()) {
    const auto [earliest, latest] = std::minmax_element(days.begin(), days.end());
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(chatCalendarMillis(*latest), status);
    // Adding a calendar day instead of 24 hours keeps the end at local midnight across a clock
    // change. For 2024-03-10 and 2024-03-05 the range runs from 5 March up to, but not including,
    // 11 March.
    calendar->add(UCAL_DATE, 1, status);
    const UDate end = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return ModifiedAtRange{*earliest, chatRangeDateOf(end)};
  }

  std::vector<std::pair<int, int>> months;
  for (const std::vector<int>& parts : chatRangeMatchInts(kYearMonthPattern, 2, trimmed)) {
    months.emplace_back(parts[0], parts[1]);
  }
  std::vector<Date> firstDays;
  for (const auto& [year, month] : months) {
    if (const std::optional<Date> day = chatRangeMidnight(*calendar, year, month, 1))
      firstDays.push_back(*day);
  }
  // If no month could be converted, the search goes on to plain years; a failure while computing
  // the end below gives no range at all.
  if (!firstDays.empty()) {
    std::sort(firstDays.begin(), firstDays.end());
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(chatCalendarMillis(firstDays.back()), status);
    // The calendar stands on the first of the latest month, so the step cannot hit a missing day.
    // Months 2024-03 and 2024-05 end at 1 June, and December leads into January of the next year.
    calendar->add(UCAL_MONTH, 1, status);
    const UDate end = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return ModifiedAtRange{firstDays.front(), chatRangeDateOf(end)};
  }

  const std::vector<std::vector<int>> years = chatRangeMatchInts(kYearPattern, 1, trimmed);
  if (years.empty()) return std::nullopt;
  int smallest = std::numeric_limits<int>::max();
  int largest = std::numeric_limits<int>::min();
  for (const std::vector<int>& parts : years) {
    smallest = std::min(smallest, parts[0]);
    largest = std::max(largest, parts[0]);
  }
  const std::optional<Date> start = chatRangeMidnight(*calendar, smallest, 1, 1);
  // The end is the first day after the latest year: 2022 and 2024 give 1 January 2022 up to 1
  // January 2025.
  const std::optional<Date> end = chatRangeMidnight(*calendar, largest + 1, 1, 1);
  if (!start || !end) return std::nullopt;
  return ModifiedAtRange{*start, *end};
}

// Several chunks can belong to one item, so each item id is looked up once, all within a single
// database read. Without hits the database is not touched.
asio::awaitable<ChatController::ModifiedAtByItemId> ChatController::loadModifiedAtByItemId(Hits hits) {
  std::vector<std::int64_t> itemIds;
  std::unordered_set<std::int64_t> seen;
  for (const Hit& hit : hits) {
    if (seen.insert(hit.itemId).second) itemIds.push_back(hit.itemId);
  }
  if (itemIds.empty()) co_return ModifiedAtByItemId{};
  auto readDates = [ids = std::move(itemIds)](SourcesDatabase& database) {
    ModifiedAtByItemId dates;
    for (const std::int64_t id : ids) {
      const std::optional<Item> item = database.items().getItemById(id);
      // A missing item still gets an entry, dated in the distant past, so the returned map covers
      // each item of the hits.
      dates.emplace(id, item ? item->modifiedAt : kDistantPast);
    }
    return dates;
  };
  auto reading = database_.performRead(std::move(readDates));
  co_return co_await std::move(reading);
}

// Without a range or hits the order stays as it is and no dates are loaded.
asio::awaitable<ChatController::Hits> ChatController::boostHitsByModifiedAtIfNeeded(
    Hits hits, std::optional<ModifiedAtRange> modifiedAtRange, std::int64_t anchorCount) {
  if (!modifiedAtRange || hits.empty()) co_return hits;
  auto loading = loadModifiedAtByItemId(hits);
  const ModifiedAtByItemId dates = co_await std::move(loading);
  co_return boostedHits(hits, dates, *modifiedAtRange, anchorCount);
}

// Puts hits modified in the range ahead of the others and keeps the given order within both
// groups. The first anchorCount hits stay in front regardless of date. With A and C outside, B and
// D inside, the order A B C D becomes A B D C for one anchor and B D A C for none.
ChatController::Hits ChatController::boostedHits(const Hits& hits,
                                                 const ModifiedAtByItemId& modifiedAtByItemId,
                                                 const ModifiedAtRange& modifiedAtRange,
                                                 std::int64_t anchorCount) {
  Hits inRange;
  Hits outOfRange;
  for (const Hit& hit : hits) {
    const Date date = chatModifiedAtOf(modifiedAtByItemId, hit.itemId);
    (date >= modifiedAtRange.start && date < modifiedAtRange.end ? inRange : outOfRange).push_back(hit);
  }
  Hits result;
  result.reserve(hits.size());
  // Handled before the cast to size_t, where a negative count would turn into a huge one. This
  // branch keeps repeated chunks, unlike the anchored one.
  if (anchorCount < 1) {
    result = std::move(inRange);
    result.insert(result.end(), outOfRange.begin(), outOfRange.end());
    return result;
  }
  std::set<std::int64_t> placed;
  const std::size_t anchors = std::min(hits.size(), static_cast<std::size_t>(anchorCount));
  for (std::size_t index = 0; index < anchors; ++index) {
    result.push_back(hits[index]);
    placed.insert(hits[index].chunkId);
  }
  for (const Hits* group : {static_cast<const Hits*>(&inRange), static_cast<const Hits*>(&outOfRange)}) {
    for (const Hit& hit : *group) {
      // The anchors are also members of the two groups; the chunk id keeps them from being added
      // twice. Later repeats of a chunk are dropped as well, so the result can be shorter than the
      // input.
      if (placed.insert(hit.chunkId).second) result.push_back(hit);
    }
  }
  return result;
}

asio::awaitable<ChatController::Hits> ChatController::orderHitsForTemporalPlan(
    Hits hits, ChatTemporalRetrievalPlan temporalPlan) {
  if (!temporalPlan.modifiedAtWindow || hits.empty()) co_return hits;
  auto loading = loadModifiedAtByItemId(hits);
  const ModifiedAtByItemId dates = co_await std::move(loading);
  co_return orderedHitsForTemporalPlan(hits, dates, temporalPlan);
}

// Hits inside the window come first and the rest follow in their given order; nothing is dropped.
// Without prefersNewestBeforeEnd the inside hits keep their given order too.
ChatController::Hits ChatController::orderedHitsForTemporalPlan(
    const Hits& hits, const ModifiedAtByItemId& modifiedAtByItemId,
    const ChatTemporalRetrievalPlan& temporalPlan) {
  if (!temporalPlan.modifiedAtWindow || hits.empty()) return hits;
  // Points into the caller's hits, which outlive this call, so hits are copied only once the order
  // is final.
  struct Placed {
    std::size_t position;
    const Hit* hit;
    Date date;
  };
  std::vector<Placed> inside;
  std::vector<const Hit*> outside;
  for (std::size_t position = 0; position < hits.size(); ++position) {
    const Date date = chatModifiedAtOf(modifiedAtByItemId, hits[position].itemId);
    if (chatDateInWindow(date, *temporalPlan.modifiedAtWindow)) {
      inside.push_back({position, &hits[position], date});
    } else {
      outside.push_back(&hits[position]);
    }
  }
  if (temporalPlan.prefersNewestBeforeEnd) {
    // Newest first, with equal dates decided by the earlier position. Dates 3 May, 9 May, 9 May at
    // positions 0, 1, 2 come out as positions 1, 2, 0.
    std::stable_sort(inside.begin(), inside.end(), [](const Placed& a, const Placed& b) {
      return a.date != b.date ? a.date > b.date : a.position < b.position;
    });
  }
  Hits ordered;
  ordered.reserve(hits.size());
  for (const Placed& entry : inside) ordered.push_back(*entry.hit);
  for (const Hit* hit : outside) ordered.push_back(*hit);
  return ordered;
}

// Searches within the window first and runs a second search without it only if too few hits
// remain. A plan without a window gives no hits and starts no search.
asio::awaitable<ChatController::Hits> ChatController::retrieveWindowedDenseHits(
    std::vector<std::string> namespaces, std::vector<float> embedding, std::int64_t chunkLimit,
    std::optional<std::set<std::int64_t>> allowedSet, ChatTemporalRetrievalPlan temporalPlan) {
  if (!temporalPlan.modifiedAtWindow) co_return Hits{};
  // Namespaces and embedding are passed as they are here because the backfill search may need them
  // again; only that last use moves them.
  auto windowSearch = denseSearchNamespaces(namespaces, embedding, chunkLimit, temporalPlan.modifiedAtWindow);
  const Hits windowRaw = co_await std::move(windowSearch);
  // The allowed set is applied after the search, so a search that returned enough chunks can still
  // fall short of the limit and lead to a backfill.
  const Hits windowHits = filterHits(scoreDenseHits(windowRaw), allowedSet);
  auto windowDating = loadModifiedAtByItemId(windowHits);
  ModifiedAtByItemId dates = co_await std::move(windowDating);
  Hits first = mergeWindowedHits(windowHits, {}, dates, chunkLimit, temporalPlan);
  if (!shouldRequestWindowBackfill(static_cast<std::int64_t>(first.size()), chunkLimit)) co_return first;

  auto backfillSearch =
      denseSearchNamespaces(std::move(namespaces), std::move(embedding), chunkLimit, std::nullopt);
  const Hits backfillRaw = co_await std::move(backfillSearch);
  const Hits backfillHits = filterHits(scoreDenseHits(backfillRaw), allowedSet);
  auto backfillDating = loadModifiedAtByItemId(backfillHits);
  const ModifiedAtByItemId backfillDates = co_await std::move(backfillDating);
  // The backfill's dates are the newer reading where both hold an item.
  for (const auto& [itemId, date] : backfillDates) dates.insert_or_assign(itemId, date);
  // Merged again from the full window hits, not from the first result, so that the ordering uses
  // the refreshed dates.
  co_return mergeWindowedHits(windowHits, backfillHits, dates, chunkLimit, temporalPlan);
}

// Orders the window hits, cuts them to the limit and fills free places from the backfill in its
// given order. A negative limit counts as 0 and gives an empty result.
ChatController::Hits ChatController::mergeWindowedHits(const Hits& windowHits, const Hits& backfillHits,
                                                       const ModifiedAtByItemId& modifiedAtByItemId,
                                                       std::int64_t chunkLimit,
                                                       const ChatTemporalRetrievalPlan& temporalPlan) {
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(chunkLimit, 0));
  if (!temporalPlan.modifiedAtWindow) {
    return Hits(windowHits.begin(),
                windowHits.begin() + static_cast<std::ptrdiff_t>(std::min(limit, windowHits.size())));
  }
  Hits merged = orderedHitsForTemporalPlan(windowHits, modifiedAtByItemId, temporalPlan);
  if (merged.size() > limit) merged.resize(limit);
  if (merged.size() >= limit) return merged;
  std::set<std::int64_t> placed;
  for (const Hit& hit : merged) placed.insert(hit.chunkId);
  for (const Hit& hit : backfillHits) {
    if (merged.size() >= limit) break;
    // Skips chunks already taken. With a limit of 5, three window hits, and a backfill of one
    // repeat, one new hit inside the window and two outside, the two outside ones complete the
    // five.
    if (!placed.insert(hit.chunkId).second) continue;
    // Hits inside the window belong to the window search; only what lies outside fills up.
    if (!chatDateInWindow(chatModifiedAtOf(modifiedAtByItemId, hit.itemId), *temporalPlan.modifiedAtWindow)) {
      merged.push_back(hit);
    }
  }
  return merged;
}

// A backfill needs at least one free place: 4 hits of 5 ask for it, 5 of 5 do not, and a limit of
// 0 or less never does.
bool ChatController::shouldRequestWindowBackfill(std::int64_t windowHitCount, std::int64_t chunkLimit) {
  return windowHitCount < chunkLimit;
}

}  // namespace quorvel
