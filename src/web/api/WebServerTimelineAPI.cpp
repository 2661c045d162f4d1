// The sources listing, the timeline page and the builder that turns a page of item headers into
// days and parts of days, for the items and the search answers alike.
#include "web/server/WebServer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "core/time/DateStringCache.h"
#include "core/time/DateTimeFormat.h"
#include "database/ItemHeader.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "search/SemanticSearchService.h"

namespace quorvel {

namespace {

struct TimelineDaypartRow {
  std::string_view key;
  std::string_view title;
  std::int64_t startHour;
  std::int64_t endHour;
};

// The order of the rows matters: daypartOf returns a row's index, the counts and hour ranges in
// buildTimelineDays are indexed by it, and walking the table backwards is what puts the evening
// first.
constexpr TimelineDaypartRow kTimelineDayparts[] = {
    {"night", "Night", 0, 5},
    {"morning", "Morning", 6, 11},
    {"afternoon", "Afternoon", 12, 17},
    {"evening", "Evening", 18, 23},
};

// The largest value, so that in ascending order an item without a rank falls behind the ranked
// ones without a case of its own.
constexpr std::int64_t kNoRank = std::numeric_limits<std::int64_t>::max();

std::int64_t timelineRankOf(const WebServer::APITimelineItem& item) {
  return item.searchRank.value_or(kNoRank);
}

// Ranks ascending (absent last), equal ranks newest first.
bool timelineRankedBefore(const WebServer::APITimelineItem& a, const WebServer::APITimelineItem& b) {
  // With ranks 2, 5 and none the order is 2, 5, none. Two items that both lack a rank compare
  // equal here and fall through to the newer modifiedAt.
  if (timelineRankOf(a) != timelineRankOf(b)) return timelineRankOf(a) < timelineRankOf(b);
  return a.modifiedAt > b.modifiedAt;
}

// Lies outside the table's indexes, so it must be tested for before a part is cast to an unsigned
// index.
constexpr int kNoDaypart = -1;

// The row of kTimelineDayparts for the clock time of the whole second the answer's modifiedAt
// text names (the time cut to the second, as that text is); none for a time that text cannot
// name or that has no local clock time.
int daypartOf(const DateStringCache& dates, DbDate date) {
  using namespace std::chrono;
  // The clock may count in finer ticks than milliseconds and so span fewer years. Both limits are
  // rounded inwards, and the check comes before the conversion to the clock's time_point, which
  // could otherwise overflow.
  constexpr auto kEarliest = ceil<milliseconds>(system_clock::time_point::min());
  constexpr auto kLatest = floor<milliseconds>(system_clock::time_point::max());
  // Floor, not truncation, matters before 1970: half a second before the epoch becomes -1 s, still
  // on the evening of 31 December in UTC, where truncation would give 0 and move it to the next
  // day's night.
  const sys_time<milliseconds> second = floor<seconds>(floor<milliseconds>(date));
  if (second < kEarliest || second > kLatest) return kNoDaypart;
  const auto minute = dates.minuteOfDay(system_clock::time_point(second));
  if (!minute) return kNoDaypart;
  // Whole hours make the inclusive endHour reach to its last minute: minute 719 (11:59) gives 11,
  // the morning, and minute 720 gives 12, the afternoon.
  const std::int64_t hour = *minute / 60;
  for (std::size_t row = 0; row < std::size(kTimelineDayparts); ++row) {
    if (hour >= kTimelineDayparts[row].startHour && hour <= kTimelineDayparts[row].endHour)
      return static_cast<int>(row);
  }
  return kNoDaypart;
}

// Whether no item id comes twice among the headers.
bool idsAreDistinct(const std::vector<ItemHeader>& headers) {
  // Sorting a copy of the ids brings equal ones side by side, so one pass finds a repeat. Headers
  // without an id are left out, as buildTimelineDays skips them too.
  std::vector<std::int64_t> ids;
  ids.reserve(headers.size());
  for (const ItemHeader& header : headers) {
    if (header.itemId) ids.push_back(*header.itemId);
  }
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

}  // namespace

// Fields left null or empty fall back to the shared instances or current settings in the getters
// below. Handlers keep the returned database reference across awaits, so a database given here
// must outlive the requests that use it.
void WebServer::setContentSources(ContentSources sources) { contentSources_ = std::move(sources); }

SourcesDatabase& WebServer::contentDatabase() const {
  return contentSources_.database != nullptr ? *contentSources_.database : SourcesDatabase::shared();
}

const DateStringCache& WebServer::contentDates() const {
  return contentSources_.dates != nullptr ? *contentSources_.dates : DateStringCache::shared();
}

std::string WebServer::contentTimeZoneId() const {
  return contentSources_.timeZoneId.empty() ? currentTimeZoneId() : contentSources_.timeZoneId;
}

std::string WebServer::contentLocaleId() const {
  return contentSources_.localeId.empty() ? currentLocaleId() : contentSources_.localeId;
}

// Formatters are kept by pattern, locale and zone, so a changed setting leads to another key and
// needs no clearing of the cache. The shared pointer lets the caller go on using the formatter
// after the lock is released.
std::shared_ptr<const DateFormatter> WebServer::dayTitleFormatter() const {
  std::tuple<std::string, std::string, std::string> key{
      std::string(pattern(DateTimeFormatSettings::currentDateFormat(*defaults_))), contentLocaleId(),
      contentTimeZoneId()};
  const std::lock_guard lock(dayTitleFormattersMutex_);
  // The lookup inserts a null pointer for a new key, and the next statement fills it through this
  // reference. Should the construction throw, the null stays and the next call tries again.
  std::shared_ptr<const DateFormatter>& formatter = dayTitleFormatters_[key];
  if (!formatter)
    formatter = std::make_shared<const DateFormatter>(std::get<0>(key), std::get<1>(key), std::get<2>(key));
  return formatter;
}

// An empty setting means that no set is chosen and becomes nullopt, so callers need not tell an
// empty id from an absent one.
std::optional<std::string> WebServer::currentSetId() const {
  const std::string setId = currentSetIdSetting(*defaults_);
  if (setId.empty()) return std::nullopt;
  return setId;
}

std::optional<std::int64_t> WebRequestReaders::parseQueryInteger(std::string_view text) {
  return signedDecimalInteger(trimmedView(text));
}

// Absent gives 100, 0 gives 1 and 500 gives 200. The lower bound also keeps the page count in
// handleItemsAPI from dividing by zero.
std::int64_t WebRequestReaders::clampedPageSize(std::optional<std::int64_t> value) {
  return std::clamp<std::int64_t>(value.value_or(100), 1, 200);
}

asio::awaitable<HTTPResponse> WebServer::handleSourcesAPI() {
  const std::optional<std::string> setId = currentSetId();
  SourcesDatabase& db = contentDatabase();
  // The id is captured by value, and the view made inside points into that copy, which lives as
  // long as the block that reads it.
  auto reading = db.performRead([&db, setId] {
    std::optional<std::string_view> set;
    if (setId) set = *setId;
    auto sources = db.sources().listSources(false, set);
    auto active = db.sources().getActiveSourceNamespaces(false, set);
    return std::pair{std::move(sources), std::move(active)};
  });
  const auto [sources, active] = co_await std::move(reading);
  std::vector<APISource> answer;
  answer.reserve(sources.size());
  for (const auto& source : sources) {
    const bool isActive = std::find(active.begin(), active.end(), source.sourceNamespace) != active.end();
    answer.push_back({source.id, source.type, source.sourceNamespace, source.displayName, isActive});
  }
  co_return HTTPResponse::json(answer, 200, {});
}

asio::awaitable<HTTPResponse> WebServer::handleItemsAPI(const HTTPRequest& request) {
  const auto queryValue = [&request](std::string_view name) -> std::optional<std::string> {
    const auto found = request.query.find(std::string(name));
    if (found == request.query.end()) return std::nullopt;
    return found->second;
  };
  // "limit" is looked at when "pageSize" is absent or not a number: pageSize=abc with limit=50
  // gives 50. If neither can be read, clampedPageSize supplies the default.
  std::optional<std::int64_t> requestedSize;
  if (const auto text = queryValue("pageSize")) requestedSize = parseQueryInteger(*text);
  if (!requestedSize) {
    if (const auto text = queryValue("limit")) requestedSize = parseQueryInteger(*text);
  }
  const std::int64_t pageSize = clampedPageSize(requestedSize);
  std::int64_t requestedPage = 1;
  if (const auto text = queryValue("page")) requestedPage = parseQueryInteger(*text).value_or(1);
  // Only the lower bound can be applied here; the upper one needs the item count, which is known
  // inside the read below.
  requestedPage = std::max<std::int64_t>(requestedPage, 1);

  std::optional<std::string> source;
  if (const auto text = queryValue("source")) {
    std::string trimmed = trimWhitespaceAndNewlines(*text);
    if (!trimmed.empty() && trimmed != "all") source = std::move(trimmed);
  }

  // The active sources, their count, the page and its items' facts in one block and one read
  // transaction: one hop to a reader and one snapshot, so that the count, the page and the facts
  // agree. Under load each hop between threads waits for a core.
  struct ItemsPage {
    // The block that reads cannot answer the request itself. It leaves early with one of these
    // flags set, and the handler turns the flag into a response after the await.
    bool sourceInactive = false;
    bool noActiveSource = false;
    std::int64_t totalItems = 0;
    std::int64_t page = 1;
    std::vector<ItemHeader> headers;
    ItemStore::TimelineBulkInfoMap facts;
  };
  SourcesDatabase& db = contentDatabase();
  // The source is captured by reference, which holds because it lives in this coroutine's frame
  // and the read is awaited before the frame ends.
  auto reading = db.performRead([this, &db, &source, pageSize, requestedPage] {
    ItemsPage read;
    db.withReadTransaction([&] {
      const std::vector<std::string> active = db.sources().getActiveSourceNamespaces(false, std::nullopt);
      std::vector<std::string> namespaces;
      if (source) {
        if (std::find(active.begin(), active.end(), *source) == active.end()) {
          read.sourceInactive = true;
          return;
        }
        namespaces = {*source};
      } else {
        if (active.empty()) {
          read.noActiveSource = true;
          return;
        }
        namespaces = active;
      }
      read.totalItems = db.items().countItemHeadersRead(namespaces);
      // Rounds up: 201 items at 100 a page give (201 + 99) / 100 = 3 pages, and no items still
      // give 1. A request for page 9 of 3 is then answered with page 3, read from offset 200, and
      // the answer names the page really read.
      const std::int64_t totalPages = std::max<std::int64_t>(1, (read.totalItems + pageSize - 1) / pageSize);
      read.page = std::min(requestedPage, totalPages);
      const std::string lang(rawValue(LanguageSettings::current(*defaults_)));
      std::tie(read.headers, read.facts) = db.items().listTimelineListingPageRead(
          namespaces, (read.page - 1) * pageSize, pageSize, lang, false);
    });
    return read;
  });
  ItemsPage read = co_await std::move(reading);
  if (read.sourceInactive) co_return HTTPResponse::json(APIErrorResponse{"Source is not active."}, 400, {});
  // Having no active source is an ordinary state and answers an empty page with 200, whereas
  // naming an inactive source is a mistake in the request and answers 400.
  if (read.noActiveSource) {
    APITimelineResponse empty;
    empty.page = 1;
    empty.pageSize = pageSize;
    co_return HTTPResponse::json(empty, 200, {});
  }
  const std::int64_t totalItems = read.totalItems;
  const std::int64_t totalPages = std::max<std::int64_t>(1, (totalItems + pageSize - 1) / pageSize);
  const std::int64_t page = read.page;
  std::vector<ItemHeader> headers = std::move(read.headers);

  APITimelineResponse answer;
  // Handing over the facts from the same snapshot spares buildTimelineDays a second read. The
  // empty rank map selects date order.
  auto building = buildTimelineDays(std::move(headers), false, {}, {}, std::move(read.facts));
  answer.days = co_await std::move(building);
  answer.page = page;
  answer.pageSize = pageSize;
  answer.totalItems = totalItems;
  answer.totalPages = totalPages;
  co_return HTTPResponse::json(answer, 200, {});
}

// Queries the database directly on the calling thread, so it belongs inside a read block, as in
// buildTimelineDays. Without any item id it returns an empty map and asks nothing.
ItemStore::TimelineBulkInfoMap WebServer::timelineFactsOf(SourcesDatabase& db,
                                                          const std::vector<ItemHeader>& headers,
                                                          bool includeSummaries) const {
  std::vector<std::int64_t> itemIds;
  for (const ItemHeader& header : headers) {
    if (header.itemId) itemIds.push_back(*header.itemId);
  }
  if (itemIds.empty()) return {};
  const std::string lang(rawValue(LanguageSettings::current(*defaults_)));
  return db.items().getTimelineListingInfo(itemIds, lang, includeSummaries);
}

// Joins headers with their facts, groups the items by day, then by part of the day. Any entry in
// searchRankByItemId switches the whole answer from newest first to rank order.
asio::awaitable<std::vector<WebServer::APITimelineDay>> WebServer::buildTimelineDays(
    std::vector<ItemHeader> headers, bool includeSummaries,
    std::unordered_map<std::int64_t, double> relevanceScoresByItemId,
    std::unordered_map<std::int64_t, std::int64_t> searchRankByItemId,
    std::optional<ItemStore::TimelineBulkInfoMap> givenFacts) {
  if (headers.empty()) co_return std::vector<APITimelineDay>{};

  ItemStore::TimelineBulkInfoMap facts;
  // A map that is given but empty still counts as given: no read follows, and the items then find
  // no facts and are left out.
  if (givenFacts) {
    facts = std::move(*givenFacts);
  } else {
    SourcesDatabase& db = contentDatabase();
    // The headers are a by-value parameter in this coroutine's frame, so the reference stays good
    // until the await is done. They must not be moved from before that.
    auto reading = db.performRead(
        [this, &db, &headers, includeSummaries] { return timelineFactsOf(db, headers, includeSummaries); });
    facts = co_await std::move(reading);
  }

  const DateStringCache& dates = contentDates();
  const TimeDisplayFormat timeFormat = DateTimeFormatSettings::currentTimeFormat(*defaults_);
  const std::shared_ptr<const DateFormatter> dayTitles = dayTitleFormatter();
  const bool useAiTitles = defaults_->boolean("useAiTitles");
  const bool rankOrdering = !searchRankByItemId.empty();
  // The facts are this call's own: an item takes their texts instead of copies, unless an id comes
  // twice and a later item still needs them.
  const bool factsUsedOnce = idsAreDistinct(headers);

  // One bucket per day key, in the order first met; each keeps the date of its first item for the
  // title and its items' places in the list, in page order.
  struct DayBucket {
    std::string dayKey;
    DbDate date;
    std::vector<std::size_t> entries;
  };
  // An item and the part of its day it goes in (a row of kTimelineDayparts, or none).
  struct Entry {
    APITimelineItem item;
    std::size_t bucket = 0;
    int part = kNoDaypart;
  };
  // Days and items refer to each other by position in these vectors, and bucketIndex maps a day
  // key to its place in buckets. Neither vector may be reordered once the positions are handed
  // out.
  std::vector<DayBucket> buckets;
  buckets.reserve(16);
  std::unordered_map<std::string, std::size_t> bucketIndex;
  bucketIndex.reserve(16);
  std::vector<Entry> entries;
  entries.reserve(headers.size());

  // The headers are this call's own: what an item takes of them is moved out.
  for (ItemHeader& header : headers) {
    // An item without an id, without facts or without a stable UUID is left out, so the days can
    // hold fewer items than the page had headers.
    if (!header.itemId) continue;
    const auto found = facts.find(*header.itemId);
    if (found == facts.end()) continue;
    TimelineBulkInfo& fact = found->second;
    if (!fact.stableUUID || fact.stableUUID->empty()) continue;
    // Moving out of an optional leaves it engaged but with unspecified text. A field must
    // therefore be read for the last time before it is taken, which is why the title, which may
    // copy the url or a path, is settled first.
    const auto take = [factsUsedOnce](std::optional<std::string>& text) {
      return factsUsedOnce ? std::move(text) : text;
    };

    Entry& entry = entries.emplace_back();
    APITimelineItem& item = entry.item;
    item.itemId = *header.itemId;
    // The first usable text wins: the model's title if the setting allows it, the header's title,
    // the url, the two file paths, and last the header's id. A title of blanks counts as missing.
    std::optional<std::string> title;
    if (useAiTitles && fact.modelTitle) {
      std::string trimmed = trimWhitespaceAndNewlines(*fact.modelTitle);
      if (!trimmed.empty()) title = std::move(trimmed);
    }
    if (!title) {
      std::string trimmed = trimWhitespaceAndNewlines(header.title);
      if (!trimmed.empty()) title = std::move(trimmed);
    }
    if (!title) title = fact.url;
    if (!title) title = fact.filepath;
    if (!title) title = header.filepath;
    item.title = std::move(title).value_or(header.id);
    item.stableUUID = *take(fact.stableUUID);
    item.modifiedAt = formatInternetDateTime(header.modifiedAt);
    item.time = dates.timeString(header.modifiedAt, timeFormat);
    item.sourceType = take(fact.sourceType);
    item.sourceNamespace =
        fact.sourceNamespace ? take(fact.sourceNamespace) : std::move(header.sourceNamespace);
    item.url = take(fact.url);
    item.displayName = fact.filepath ? take(fact.filepath) : std::move(header.filepath);
    item.isStarred = fact.isStarred;
    item.hasSummary = fact.hasSummary;
    if (includeSummaries) {
      item.summary = take(fact.summary);
      item.summaryConfidence = fact.summaryConfidence;
    }
    // An item absent from either map keeps that field unset; for the rank this sends it behind the
    // ranked items.
    if (const auto score = relevanceScoresByItemId.find(*header.itemId);
        score != relevanceScoresByItemId.end())
      item.relevanceScore = score->second;
    if (const auto rank = searchRankByItemId.find(*header.itemId); rank != searchRankByItemId.end())
      item.searchRank = rank->second;
    entry.part = daypartOf(dates, header.modifiedAt);

    std::string dayKey = dates.dayKey(header.modifiedAt);
    // The size before the push is the index a new bucket will get: the third distinct day gets 2.
    // For a known day nothing is inserted and slot holds the index given earlier.
    auto [slot, inserted] = bucketIndex.try_emplace(std::move(dayKey), buckets.size());
    if (inserted) buckets.push_back({slot->first, header.modifiedAt, {}});
    entry.bucket = slot->second;
    buckets[slot->second].entries.push_back(entries.size() - 1);
  }

  // The days as runs of entries: a bucket each, newest day first, or the runs of one day in rank
  // order (a day whose items rank apart comes once for each run).
  struct DayRun {
    std::size_t bucket;
    std::vector<std::size_t> entries;
  };
  std::vector<DayRun> runs;
  if (!rankOrdering) {
    runs.reserve(buckets.size());
    // The buckets give up their lists here but stay in place, because the runs still read their
    // day key and date.
    for (std::size_t index = 0; index < buckets.size(); ++index)
      runs.push_back({index, std::move(buckets[index].entries)});
    // Day keys are year-month-day with fixed widths, so their text order is their date order.
    std::stable_sort(runs.begin(), runs.end(), [&buckets](const DayRun& a, const DayRun& b) {
      return buckets[a.bucket].dayKey > buckets[b.bucket].dayKey;
    });
  } else {
    // Bucket by bucket and in page order within each, so items equal in rank and time keep a fixed
    // order through the stable sort.
    std::vector<std::size_t> ranked;
    ranked.reserve(entries.size());
    for (const DayBucket& bucket : buckets)
      ranked.insert(ranked.end(), bucket.entries.begin(), bucket.entries.end());
    std::stable_sort(ranked.begin(), ranked.end(), [&entries](std::size_t a, std::size_t b) {
      return timelineRankedBefore(entries[a].item, entries[b].item);
    });
    for (const std::size_t index : ranked) {
      const std::size_t bucket = entries[index].bucket;
      // A new run starts whenever the day changes. If ranks 1 and 2 fall on 3 May, 3 on 1 May and
      // 4 on 3 May again, the answer lists 3 May, 1 May, 3 May.
      if (runs.empty() || buckets[runs.back().bucket].dayKey != buckets[bucket].dayKey)
        runs.push_back({bucket, {}});
      runs.back().entries.push_back(index);
    }
  }

  // The hour span of each part, the same for every day.
  const std::vector<std::string>& minuteStrings = dates.timeStringCache(timeFormat);
  std::array<std::string, std::size(kTimelineDayparts)> ranges;
  // The strings are indexed by minute of the day: the night joins entries 0 and 359, the evening
  // 1080 and 1439. If the list is too short for a part, its range stays empty.
  for (std::size_t row = 0; row < ranges.size(); ++row) {
    const auto first = static_cast<std::size_t>(kTimelineDayparts[row].startHour * 60);
    const auto last = static_cast<std::size_t>(kTimelineDayparts[row].endHour * 60 + 59);
    if (last < minuteStrings.size()) ranges[row] = minuteStrings[first] + "\u2013" + minuteStrings[last];
  }

  std::vector<APITimelineDay> days;
  days.reserve(runs.size());
  for (DayRun& run : runs) {
    const DayBucket& bucket = buckets[run.bucket];
    APITimelineDay& day = days.emplace_back();
    day.dayKey = bucket.dayKey;
    day.title = dayTitles->string(bucket.date);
    std::array<std::size_t, std::size(kTimelineDayparts)> counts{};
    for (const std::size_t index : run.entries) {
      // Items without a part are not counted and go into no part below, though their day is still
      // listed.
      if (entries[index].part != kNoDaypart) ++counts[static_cast<std::size_t>(entries[index].part)];
    }
    // Evening first for a page; table order first for ranks, so the stable sort's ties keep one
    // fixed order.
    for (std::size_t step = 0; step < counts.size(); ++step) {
      const std::size_t row = rankOrdering ? step : counts.size() - 1 - step;
      if (counts[row] == 0) continue;
      APITimelineDaypart& part = day.parts.emplace_back();
      part.title = std::string(kTimelineDayparts[row].title);
      part.startHour = kTimelineDayparts[row].startHour;
      part.endHour = kTimelineDayparts[row].endHour;
      part.range = ranges[row];
      part.items.reserve(counts[row]);
      // Each entry belongs to one run and at most one part, so it is moved out only once. From
      // here on the items must be read from the parts, not from entries.
      for (const std::size_t index : run.entries) {
        if (entries[index].part == static_cast<int>(row))
          part.items.push_back(std::move(entries[index].item));
      }
    }
    std::vector<APITimelineDaypart>& list = day.parts;
    if (!rankOrdering) {
      const auto newerFirst = [](const APITimelineItem& a, const APITimelineItem& b) {
        return a.modifiedAt > b.modifiedAt;
      };
      // Pages come newest first already; sorting them anyway moved every item twice.
      for (APITimelineDaypart& part : list) {
        // Equal times keep their page order, because a strict comparison leaves them in place and
        // the sort is stable.
        if (!std::is_sorted(part.items.begin(), part.items.end(), newerFirst))
          std::stable_sort(part.items.begin(), part.items.end(), newerFirst);
      }
    } else {
      // A part stands where its best item stands: a morning with ranks 4 and 2 counts as 2 and
      // comes before an evening whose best is 3. A part with no ranked item gets kNoRank and goes
      // last.
      const auto minRank = [](const APITimelineDaypart& part) {
        std::int64_t best = kNoRank;
        for (const APITimelineItem& item : part.items) {
          if (item.searchRank) best = std::min(best, *item.searchRank);
        }
        return best;
      };
      std::stable_sort(list.begin(), list.end(),
                       [&minRank](const APITimelineDaypart& a, const APITimelineDaypart& b) {
                         const std::int64_t rankA = minRank(a);
                         const std::int64_t rankB = minRank(b);
                         if (rankA != rankB) return rankA < rankB;
                         // Reached mainly when neither part has a ranked item; the later part of
                         // the day then comes first, as it does on a plain page.
                         if (a.startHour != b.startHour) return a.startHour > b.startHour;
                         return a.title < b.title;
                       });
      for (APITimelineDaypart& part : list)
        std::stable_sort(part.items.begin(), part.items.end(), timelineRankedBefore);
    }
  }
  co_return days;
}

}  // namespace quorvel
