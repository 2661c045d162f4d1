// The sources listing, the timeline page and the builder that turns a page of item headers into
// days and parts of days, for the items and the search answers alike.
#include "web/server/WebServer.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <string>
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

constexpr TimelineDaypartRow kTimelineDayparts[] = {
    {"night", "Night", 0, 5},
    {"morning", "Morning", 6, 11},
    {"afternoon", "Afternoon", 12, 17},
    {"evening", "Evening", 18, 23},
};

constexpr std::int64_t kNoRank = std::numeric_limits<std::int64_t>::max();

std::int64_t timelineRankOf(const WebServer::APITimelineItem& item) {
  return item.searchRank.value_or(kNoRank);
}

// Ranks ascending (absent last), equal ranks newest first.
bool timelineRankedBefore(const WebServer::APITimelineItem& a, const WebServer::APITimelineItem& b) {
  if (timelineRankOf(a) != timelineRankOf(b)) return timelineRankOf(a) < timelineRankOf(b);
  return a.modifiedAt > b.modifiedAt;
}

}  // namespace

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

std::shared_ptr<const DateFormatter> WebServer::dayTitleFormatter() const {
  std::tuple<std::string, std::string, std::string> key{
      std::string(pattern(DateTimeFormatSettings::currentDateFormat(*defaults_))), contentLocaleId(),
      contentTimeZoneId()};
  const std::lock_guard lock(dayTitleFormattersMutex_);
  std::shared_ptr<const DateFormatter>& formatter = dayTitleFormatters_[key];
  if (!formatter)
    formatter = std::make_shared<const DateFormatter>(std::get<0>(key), std::get<1>(key), std::get<2>(key));
  return formatter;
}

std::optional<std::string> WebServer::currentSetId() const {
  const std::string setId = currentSetIdSetting(*defaults_);
  if (setId.empty()) return std::nullopt;
  return setId;
}

std::optional<std::int64_t> WebRequestReaders::parseQueryInteger(std::string_view text) {
  return signedDecimalInteger(trimmedView(text));
}

std::int64_t WebRequestReaders::clampedPageSize(std::optional<std::int64_t> value) {
  return std::clamp<std::int64_t>(value.value_or(100), 1, 200);
}

asio::awaitable<HTTPResponse> WebServer::handleSourcesAPI() {
  const std::optional<std::string> setId = currentSetId();
  SourcesDatabase& db = contentDatabase();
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
  std::optional<std::int64_t> requestedSize;
  if (const auto text = queryValue("pageSize")) requestedSize = parseQueryInteger(*text);
  if (!requestedSize) {
    if (const auto text = queryValue("limit")) requestedSize = parseQueryInteger(*text);
  }
  const std::int64_t pageSize = clampedPageSize(requestedSize);
  std::int64_t requestedPage = 1;
  if (const auto text = queryValue("page")) requestedPage = parseQueryInteger(*text).value_or(1);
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
    bool sourceInactive = false;
    bool noActiveSource = false;
    std::int64_t totalItems = 0;
    std::int64_t page = 1;
    std::vector<ItemHeader> headers;
    ItemStore::TimelineBulkInfoMap facts;
  };
  SourcesDatabase& db = contentDatabase();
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
      const std::int64_t totalPages = std::max<std::int64_t>(1, (read.totalItems + pageSize - 1) / pageSize);
      read.page = std::min(requestedPage, totalPages);
      read.headers = db.items().listItemHeadersPageRead(namespaces, (read.page - 1) * pageSize, pageSize);
      read.facts = timelineFactsOf(db, read.headers, false);
    });
    return read;
  });
  ItemsPage read = co_await std::move(reading);
  if (read.sourceInactive) co_return HTTPResponse::json(APIErrorResponse{"Source is not active."}, 400, {});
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
  auto building = buildTimelineDays(std::move(headers), false, {}, {}, std::move(read.facts));
  answer.days = co_await std::move(building);
  answer.page = page;
  answer.pageSize = pageSize;
  answer.totalItems = totalItems;
  answer.totalPages = totalPages;
  co_return HTTPResponse::json(answer, 200, {});
}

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

asio::awaitable<std::vector<WebServer::APITimelineDay>> WebServer::buildTimelineDays(
    std::vector<ItemHeader> headers, bool includeSummaries,
    std::unordered_map<std::int64_t, double> relevanceScoresByItemId,
    std::unordered_map<std::int64_t, std::int64_t> searchRankByItemId,
    std::optional<ItemStore::TimelineBulkInfoMap> givenFacts) {
  if (headers.empty()) co_return std::vector<APITimelineDay>{};

  ItemStore::TimelineBulkInfoMap facts;
  if (givenFacts) {
    facts = std::move(*givenFacts);
  } else {
    SourcesDatabase& db = contentDatabase();
    auto reading = db.performRead(
        [this, &db, &headers, includeSummaries] { return timelineFactsOf(db, headers, includeSummaries); });
    facts = co_await std::move(reading);
  }

  const DateStringCache& dates = contentDates();
  const TimeDisplayFormat timeFormat = DateTimeFormatSettings::currentTimeFormat(*defaults_);
  const std::shared_ptr<const DateFormatter> dayTitles = dayTitleFormatter();
  const bool useAiTitles = defaults_->boolean("useAiTitles");

  // One bucket per day key, in the order first met; each item keeps its date for the titles.
  struct DayBucket {
    std::string dayKey;
    DbDate date;
    std::vector<APITimelineItem> items;
  };
  std::vector<DayBucket> buckets;
  buckets.reserve(16);
  std::unordered_map<std::string, std::size_t> bucketIndex;
  bucketIndex.reserve(16);

  // The headers are this call's own: what an item takes of them is moved out.
  for (ItemHeader& header : headers) {
    if (!header.itemId) continue;
    const auto found = facts.find(*header.itemId);
    if (found == facts.end()) continue;
    const TimelineBulkInfo& fact = found->second;
    if (!fact.stableUUID || fact.stableUUID->empty()) continue;

    APITimelineItem item;
    item.stableUUID = *fact.stableUUID;
    item.itemId = *header.itemId;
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
    item.modifiedAt = formatInternetDateTime(header.modifiedAt);
    item.time = dates.timeString(header.modifiedAt, timeFormat);
    item.sourceType = fact.sourceType;
    item.sourceNamespace = fact.sourceNamespace ? fact.sourceNamespace : std::move(header.sourceNamespace);
    item.url = fact.url;
    item.displayName = fact.filepath ? fact.filepath : std::move(header.filepath);
    item.isStarred = fact.isStarred;
    item.hasSummary = fact.hasSummary;
    if (includeSummaries) {
      item.summary = fact.summary;
      item.summaryConfidence = fact.summaryConfidence;
    }
    if (const auto score = relevanceScoresByItemId.find(*header.itemId);
        score != relevanceScoresByItemId.end())
      item.relevanceScore = score->second;
    if (const auto rank = searchRankByItemId.find(*header.itemId); rank != searchRankByItemId.end())
      item.searchRank = rank->second;

    std::string dayKey = dates.dayKey(header.modifiedAt);
    auto [slot, inserted] = bucketIndex.try_emplace(dayKey, buckets.size());
    if (inserted) buckets.push_back({std::move(dayKey), header.modifiedAt, {}});
    buckets[slot->second].items.push_back(std::move(item));
  }

  const bool rankOrdering = !searchRankByItemId.empty();
  std::vector<DayBucket> ordered;
  if (!rankOrdering) {
    // Day keys are year-month-day with fixed widths, so their text order is their date order.
    ordered = std::move(buckets);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const DayBucket& a, const DayBucket& b) { return a.dayKey > b.dayKey; });
  } else {
    struct RankedPair {
      const DayBucket* bucket;
      APITimelineItem item;
    };
    std::vector<RankedPair> pairs;
    for (const DayBucket& bucket : buckets) {
      for (const APITimelineItem& item : bucket.items) pairs.push_back({&bucket, item});
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const RankedPair& a, const RankedPair& b) {
      return timelineRankedBefore(a.item, b.item);
    });
    for (RankedPair& pair : pairs) {
      if (ordered.empty() || ordered.back().dayKey != pair.bucket->dayKey)
        ordered.push_back({pair.bucket->dayKey, pair.bucket->date, {}});
      ordered.back().items.push_back(std::move(pair.item));
    }
  }

  const std::vector<std::string>& minuteStrings = dates.timeStringCache(timeFormat);
  std::vector<APITimelineDay> days;
  days.reserve(ordered.size());
  for (DayBucket& bucket : ordered) {
    APITimelineDay day;
    day.dayKey = bucket.dayKey;
    day.title = dayTitles->string(bucket.date);
    std::map<std::string_view, APITimelineDaypart> parts;
    for (APITimelineItem& item : bucket.items) {
      const auto when = parseInternetDateTime(item.modifiedAt);
      if (!when) continue;
      const auto minute = dates.minuteOfDay(*when);
      if (!minute) continue;
      const std::int64_t hour = *minute / 60;
      for (const TimelineDaypartRow& row : kTimelineDayparts) {
        if (hour < row.startHour || hour > row.endHour) continue;
        auto [slot, inserted] = parts.try_emplace(row.key);
        APITimelineDaypart& part = slot->second;
        if (inserted) {
          part.title = std::string(row.title);
          part.startHour = row.startHour;
          part.endHour = row.endHour;
          const auto first = static_cast<std::size_t>(row.startHour * 60);
          const auto last = static_cast<std::size_t>(row.endHour * 60 + 59);
          if (last < minuteStrings.size()) part.range = minuteStrings[first] + "\u2013" + minuteStrings[last];
        }
        part.items.push_back(std::move(item));
        break;
      }
    }
    std::vector<APITimelineDaypart> list;
    if (!rankOrdering) {
      for (const std::string_view key : {"evening", "afternoon", "morning", "night"}) {
        if (auto found = parts.find(key); found != parts.end()) list.push_back(std::move(found->second));
      }
      const auto newerFirst = [](const APITimelineItem& a, const APITimelineItem& b) {
        return a.modifiedAt > b.modifiedAt;
      };
      // Pages come newest first already; sorting them anyway moved every item twice.
      for (APITimelineDaypart& part : list) {
        if (!std::is_sorted(part.items.begin(), part.items.end(), newerFirst))
          std::stable_sort(part.items.begin(), part.items.end(), newerFirst);
      }
    } else {
      // Table order first, so the stable sort's ties keep one fixed order.
      for (const TimelineDaypartRow& row : kTimelineDayparts) {
        if (auto found = parts.find(row.key); found != parts.end()) list.push_back(std::move(found->second));
      }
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
                         if (a.startHour != b.startHour) return a.startHour > b.startHour;
                         return a.title < b.title;
                       });
      for (APITimelineDaypart& part : list)
        std::stable_sort(part.items.begin(), part.items.end(), timelineRankedBefore);
    }
    day.parts = std::move(list);
    days.push_back(std::move(day));
  }
  co_return days;
}

}  // namespace quorvel
