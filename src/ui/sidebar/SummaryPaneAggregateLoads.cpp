// The Summary pane's day and daypart digests: the search-filtered digest of the period's matching
// items with its filter header, or the plain digest with its counts and top tags, after the
// deletions a forced reload makes. They run off the main queue and touch nothing of the pane.
#include "ui/sidebar/SummaryPaneModel.h"

#include <utility>

#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/SummaryServicing.h"
#include "ui/sidebar/SummaryLabelBuilder.h"

namespace quorvel {

namespace {

// The items of a period a search matched, read at once with their top tags and the demo check, so
// an empty result costs no digest request.
struct SummaryPaneFilteredItems {
  // Holds just the matches, in the order the period gave them. Its size is the count the filter
  // header shows.
  std::vector<Item> items;
  std::vector<std::string> topTags;
  bool allBundledDemo = false;
};

// Takes the period by value so that matching items can be moved out instead of copied. It needs
// the store handed out by performRead(), and both digests call it from inside their read.
SummaryPaneFilteredItems summaryPaneFilteredItems(SourcesDatabase& db, std::vector<Item> period,
                                                  const std::set<std::int64_t>& matching) {
  SummaryPaneFilteredItems filtered;
  std::vector<std::int64_t> ids;
  for (Item& item : period) {
    // An item without an id never counts as a match.
    if (!item.id || matching.count(*item.id) == 0) continue;
    // The id is taken before the move on the next line, because a moved-from item can no longer be
    // relied on to hold it.
    ids.push_back(*item.id);
    filtered.items.push_back(std::move(item));
  }
  filtered.topTags = SummaryLabelBuilder::topTagsSync(db, filtered.items);
  filtered.allBundledDemo = db.items().areAllBundledDemoItems(ids);
  return filtered;
}

}  // namespace

// Three matches for "budget" give "Filtered: budget", a bullet, and the info line built from "3
// notes" and the top tags. Both digests pass the number of matches inside the period, so search
// hits on other days are not counted.
std::string SummaryPaneModel::filterHeader(std::string_view queryText, std::size_t matchCount,
                                           const std::vector<std::string>& topTags, bool allBundledDemo) {
  std::string query(queryText);
  // Length is counted in characters, not bytes. A query of exactly the maximum stays whole; one
  // character more cuts it to the maximum less three plus a single ellipsis, so a cut query ends
  // up two characters under the limit.
  if (characterCount(queryText) > kFilterHeaderQueryMaxCharacters) {
    query = std::string(characterPrefix(queryText, kFilterHeaderQueryMaxCharacters - 3)) + "\u2026";
  }
  // " notes" for a single match too.
  const std::string count =
      SummaryLabelBuilder::composeInfoLine(std::to_string(matchCount) + " notes", topTags);
  std::string header = "Filtered: " + query + " \u2022 " + count;
  return allBundledDemo ? appendBundledDemoRegenerationInfo(header) : header;
}

asio::awaitable<std::optional<SummaryPaneModel::DisplayContext>> SummaryPaneModel::loadDaySummary(
    Date date, bool force, std::vector<std::string> sources, std::optional<FilterContext> filter) {
  // The digest is handed the services and values it needs rather than the model, so it can run on
  // the worker while the pane changes or goes away.
  return platform::awaitOn(
      workerExecutor(), dayDigest(services_.database, services_.summaries, services_.timeZoneId, date, force,
                                  std::move(sources), std::move(filter)));
}

asio::awaitable<std::optional<SummaryPaneModel::DisplayContext>> SummaryPaneModel::loadDaypartSummary(
    Date day, std::int64_t startHour, std::int64_t endHour, bool force, std::vector<std::string> sources,
    std::optional<FilterContext> filter) {
  return platform::awaitOn(workerExecutor(),
                           daypartDigest(services_.database, services_.summaries, services_.timeZoneId, day,
                                         startHour, endHour, force, std::move(sources), std::move(filter)));
}

asio::awaitable<std::optional<SummaryPaneModel::DisplayContext>> SummaryPaneModel::dayDigest(
    SourcesDatabase& database, SummaryServicing& summaries, std::string timeZoneId, Date date, bool force,
    std::vector<std::string> sources, std::optional<FilterContext> filter) {
  // Each path in this branch returns, so the invalidation and the counts further down belong to
  // the unfiltered digest alone.
  if (filter) {
    // The references point into this coroutine's frame, which stays alive while the read is
    // awaited below. The lambda must not be kept beyond that wait.
    auto read = [date, &sources, &filter, &timeZoneId](SourcesDatabase& db) {
      return summaryPaneFilteredItems(db, SummaryLabelBuilder::itemsForDaySync(db, date, sources, timeZoneId),
                                      filter->itemIdSet);
    };
    auto reading = database.performRead(std::move(read));
    SummaryPaneFilteredItems filtered = co_await std::move(reading);
    // Built before the items are moved into the request below; afterwards their count could no
    // longer be read from here.
    std::string header =
        filterHeader(filter->queryText, filtered.items.size(), filtered.topTags, filtered.allBundledDemo);
    // With no match the header still tells what was searched, with "0 notes", and Regenerate stays
    // hidden.
    if (filtered.items.empty())
      co_return DisplayContext{std::string(kNoMatchingDayNotes), std::move(header), false, false};
    // Here force goes straight to the service, unlike in the unfiltered path, which clears stored
    // digests first and then asks without force.
    auto summarising = summaries.filteredDailySummary(date, sources, std::move(filtered.items), force, false);
    const std::optional<SummaryServicing::AggregateSummaryResult> digest = co_await std::move(summarising);
    // No digest is not an error page: the dispatcher gets an empty result and settles the screen
    // itself.
    if (!digest) co_return std::nullopt;
    co_return DisplayContext{digest->summary, std::move(header), !filtered.allBundledDemo, digest->isError};
  }

  if (force) {
    // One after the other: the next request of the day then rebuilds every digest they held.
    for (const std::string& sourceNamespace : sources) {
      auto invalidating = summaries.invalidateDailySummary(sourceNamespace, date);
      co_await std::move(invalidating);
    }
  }
  // A forced reload relies on the invalidation above, not on regenerating.
  auto summarising = summaries.dailySummary(date, sources, false, false);
  const std::optional<SummaryServicing::AggregateSummaryResult> digest = co_await std::move(summarising);
  if (!digest) co_return std::nullopt;
  // The counts are a second step, made once there is a digest to show them with. They describe the
  // items at that moment, not necessarily those the digest was written from.
  auto counting = SummaryLabelBuilder::aggregateInfoForDay(database, date, sources, timeZoneId);
  const SummaryLabelBuilder::AggregateInfo info = co_await std::move(counting);
  // One flag decides two things: when all counted items are bundled demo items, the info line
  // gains the demo note and Regenerate is hidden.
  co_return DisplayContext{digest->summary,
                           info.allBundledDemo ? appendBundledDemoRegenerationInfo(info.info) : info.info,
                           !info.allBundledDemo, digest->isError};
}

// Takes the same two routes as dayDigest(), narrowed to the hours given. The hours must reach the
// item read, the deletion, the request and the counts unchanged, or the page would mix two
// different ranges.
asio::awaitable<std::optional<SummaryPaneModel::DisplayContext>> SummaryPaneModel::daypartDigest(
    SourcesDatabase& database, SummaryServicing& summaries, std::string timeZoneId, Date day,
    std::int64_t startHour, std::int64_t endHour, bool force, std::vector<std::string> sources,
    std::optional<FilterContext> filter) {
  if (filter) {
    // As in dayDigest(), the captured references are only good while this frame waits for the
    // read.
    auto read = [day, startHour, endHour, &sources, &filter, &timeZoneId](SourcesDatabase& db) {
      return summaryPaneFilteredItems(
          db, SummaryLabelBuilder::itemsForDaypartSync(db, day, startHour, endHour, sources, timeZoneId),
          filter->itemIdSet);
    };
    auto reading = database.performRead(std::move(read));
    SummaryPaneFilteredItems filtered = co_await std::move(reading);
    std::string header =
        filterHeader(filter->queryText, filtered.items.size(), filtered.topTags, filtered.allBundledDemo);
    if (filtered.items.empty()) {
      co_return DisplayContext{std::string(kNoMatchingRangeNotes), std::move(header), false, false};
    }
    // The items are given away here, but allBundledDemo is a separate field and can still be read
    // after the wait.
    auto summarising = summaries.filteredDaypartSummary(day, startHour, endHour, sources,
                                                        std::move(filtered.items), force, false);
    const std::optional<SummaryServicing::AggregateSummaryResult> digest = co_await std::move(summarising);
    if (!digest) co_return std::nullopt;
    co_return DisplayContext{digest->summary, std::move(header), !filtered.allBundledDemo, digest->isError};
  }

  if (force) {
    // Only this part's digests, per source and every multi-source one holding the source, in all
    // languages, in one write.
    const std::string part = SummaryLabelBuilder::daypartName(startHour, endHour);
    // The deletes are keyed by the start of the day in the pane's time zone, not by the moment
    // passed in as day.
    const Date dayStart = SummaryLabelBuilder::startOfDay(day, timeZoneId);
    // Sources and part are captured by reference, which holds because the write is awaited before
    // this block ends and part is destroyed.
    auto deleting = database.performWrite([&database, &sources, &part, dayStart] {
      KnowledgeStore& knowledge = database.knowledge();
      // With two sources this makes four deletes: for each source its own digest of the part, then
      // the multi-source digests that include it.
      for (const std::string& sourceNamespace : sources) {
        knowledge.deleteDaypartSummary(sourceNamespace, dayStart, part, std::nullopt);
        knowledge.deleteMultiSourceDaypartSummaries(sourceNamespace, dayStart, part, std::nullopt);
      }
    });
    // The write has to finish before the request below, which could otherwise still find the old
    // digest stored.
    co_await std::move(deleting);
  }
  auto summarising = summaries.daypartSummary(day, startHour, endHour, sources, false, false);
  const std::optional<SummaryServicing::AggregateSummaryResult> digest = co_await std::move(summarising);
  if (!digest) co_return std::nullopt;
  // Reached only with a digest in hand, so a failed request costs no count.
  auto counting =
      SummaryLabelBuilder::aggregateInfoForDaypart(database, day, startHour, endHour, sources, timeZoneId);
  const SummaryLabelBuilder::AggregateInfo info = co_await std::move(counting);
  co_return DisplayContext{digest->summary,
                           info.allBundledDemo ? appendBundledDemoRegenerationInfo(info.info) : info.info,
                           !info.allBundledDemo, digest->isError};
}

}  // namespace quorvel
