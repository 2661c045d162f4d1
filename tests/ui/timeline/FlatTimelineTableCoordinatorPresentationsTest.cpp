// The presentations against a real SQLite file for the chat's header reads: search results in and
// out, chat retrieval with its session numbering, scores and late reads, citation highlights,
// summary view over saved rows and help docs, with the scripted builder and the recording table.
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include "ui/timeline/TimelineCoordinatorDatabase.h"
#include "ui/timeline/TimelineCoordinatorTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing_support;
using Coordinator = FlatTimelineTableCoordinator;

// Items 3, 5, 7, 9 and 12 of one folder source; the higher the id, the later its modification.
constexpr std::string_view kLibrary =
    "INSERT INTO sets(id, name) VALUES('A', 'One');"
    "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES(1, 'folder', 'a', 'A', 1);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at) VALUES"
    "  (3, 1, 'three', 'three', 'Three', 'text', 1735600003),"
    "  (5, 1, 'five', 'five', 'Five', 'text', 1735600005),"
    "  (7, 1, 'seven', 'seven', 'Seven', 'text', 1735600007),"
    "  (9, 1, 'nine', 'nine', 'Nine', 'text', 1735600009),"
    "  (12, 1, 'twelve', 'twelve', 'Twelve', 'text', 1735600012);";

// The day key is overwritten after itemRow builds the row, because the summary view tests pick
// items out by their day. std::get throws if the row holds anything but an item.
Row item(std::int64_t itemId, const std::string& dayKey) {
  Row row = itemRow(itemId);
  std::get<FlatTimelineSnapshot::ItemRow>(row.value).dayKey = dayKey;
  return row;
}

// Day 14 with a morning (1, 2) and an afternoon (3); day 15 with a morning (4).
FlatTimelineSnapshot library() {
  // Row positions matter to the tests below: 0 is day 14, 1 its morning, 2 and 3 items 1 and 2, 4
  // the afternoon, 5 item 3, 6 day 15, 7 its morning and 8 item 4. The highlight test names rows
  // 2, 3 and 5, and the summary test slices the first six, so a row added here shifts those
  // expectations.
  return snapshotOf({dayRow("14"), daypartRow("14", 6, 11), item(1, "14"), item(2, "14"),
                     daypartRow("14", 12, 17), item(3, "14"), dayRow("15"), daypartRow("15", 6, 11),
                     item(4, "15")});
}

// Day and daypart rows are skipped, so the result is the items in shown order whatever headers
// stand between them.
std::vector<std::int64_t> itemIdsOf(const std::vector<Row>& rows) {
  std::vector<std::int64_t> ids;
  for (const Row& row : rows) {
    if (row.item()) ids.push_back(*row.item()->itemId);
  }
  return ids;
}

ItemHeader header(std::int64_t itemId) {
  ItemHeader header;
  header.id = "note:" + std::to_string(itemId);
  header.itemId = itemId;
  return header;
}

// Scores left out stay nullopt, which is a different value from an empty map. The rules table
// below uses both forms.
SearchResults results(std::string text, SearchScope scope, std::vector<std::int64_t> ids,
                      std::optional<std::unordered_map<std::int64_t, double>> scores = std::nullopt) {
  SearchResults results;
  results.query.text = std::move(text);
  results.query.scope = scope;
  for (const std::int64_t id : ids) results.headers.push_back(header(id));
  results.similarityScoresByItemId = std::move(scores);
  return results;
}

// An absent header list and an empty one both come back as no ids, so tests that must tell a plain
// build from an overridden one check overrideHeaders itself. A header without an item id shows up
// as -1 instead of being skipped, which keeps the count honest.
std::vector<std::int64_t> headerIds(const std::optional<std::vector<ItemHeader>>& headers) {
  std::vector<std::int64_t> ids;
  if (headers) {
    for (const ItemHeader& h : *headers) ids.push_back(h.itemId.value_or(-1));
  }
  return ids;
}

class FlatTimelineTableCoordinatorPresentationsTest : public testing::Test,
                                                      public TimelineCoordinatorDatabase,
                                                      public TimelineCoordinatorWorld {
 protected:
  // Bases are constructed in the order they are declared, so the database is open before the world
  // receives its pointer. Swapping the two bases in the class head would hand out a pointer from
  // an object that does not exist yet.
  FlatTimelineTableCoordinatorPresentationsTest()
      : TimelineCoordinatorDatabase(kLibrary), TimelineCoordinatorWorld(&db.db()) {
    // The exit records carry this id, so it is what the setId checks compare with. It is
    // independent of set A in the seeded database.
    defaults.setString("dataSets.currentSetId", "set-1");
  }

  // Work on one queue can post work to the other: a chat update waits for a header read, whose
  // answer then leads to a build. The loop therefore repeats until a whole pass runs nothing on
  // either queue. Tests that need a read to stay pending run the manual queue alone instead.
  void settle() {
    while (manual.runUntilIdle() + dbQueues.runUntilIdle() > 0) {
    }
  }
  // Installed, hydrated and showing the library (hash 1, 1,000 words) after the first build.
  void showLibrary() {
    // The answer is scripted before hydrating, since the first build takes it. The clock moves on
    // before the queues are drained, so that work waiting for that time can run.
    install();
    builder->answer(resultOf(library(), 1, 1000));
    hydrate();
    clock.advance(120ms);
    settle();
    ASSERT_EQ(coordinator->snapshot(), library());
    ASSERT_EQ(coordinator->lastSnapshotTotalWords(), 1000);
    // Events and builder calls from the setup are dropped, so later counts such as one build or
    // one reloadData refer to the test's own steps only.
    table.clearRecord();
    builder->calls.clear();
  }
  // The argument order differs from the coordinator's call, which takes the numbers, then the
  // session, then the scores. Leaving the numbers empty lets the coordinator number the citations
  // itself; passing them, as the rescoring test does, makes it use those.
  void chat(std::vector<std::int64_t> ids, std::int64_t session,
            std::unordered_map<std::int64_t, double> scores = {},
            std::unordered_map<std::int64_t, std::int64_t> numbers = {}) {
    onMain([&] { coordinator->updateChatRetrievalContext(ids, {}, numbers, session, scores); });
  }
  // Restore events that have no data or belong to another phase are left out, so the size of the
  // result is the number of recorded exits.
  std::vector<UIAutomationEvent::Data> exits() {
    std::vector<UIAutomationEvent::Data> data;
    for (const UIAutomationEvent& event : automationEvents(UIAutomationEvent::Kind::modeRestore)) {
      if (event.data && event.data->at("phase") == "exit") data.push_back(*event.data);
    }
    return data;
  }
};

// ---- Search ----

TEST(FlatTimelineTableCoordinatorSearchRules, ChangedAndForceApplyFollowTheTables) {
  using Scores = std::unordered_map<std::int64_t, double>;
  // Wraps the parts of a result that the two rules compare, so each case below can be written as a
  // search result, with nullopt standing for no search.
  const auto context = [](const SearchResults& r) {
    return std::optional<Coordinator::SearchContext>(
        Coordinator::SearchContext{r.query, r.headers, r.similarityScoresByItemId});
  };
  const auto cats = context(results("cats", SearchScope::titles, {1, 2}));
  const auto semantic = context(results("cats", SearchScope::semantic, {1, 2}, Scores{{1, 0.9}, {2, 0.5}}));
  struct Case {
    const char* name;
    std::optional<Coordinator::SearchContext> old, next;
    bool changed, forceApply;
  };
  // A change is any difference in trimmed text, scope, the order or number of headers, or the
  // scores. Applying is forced only when the new context brings non-empty scores that the old one
  // did not have: entering with an empty score map is a change but forces nothing, and a score
  // going from 0.5 to 0.4 forces it although text, scope and ids are the same.
  const std::vector<Case> cases{
      {"none to none", std::nullopt, std::nullopt, false, false},
      {"enter titles without scores", std::nullopt, cats, true, false},
      {"enter semantic with scores", std::nullopt, semantic, true, true},
      {"enter semantic with empty scores", std::nullopt,
       context(results("cats", SearchScope::semantic, {1}, Scores{})), true, false},
      {"leave", cats, std::nullopt, true, false},
      {"blanks around the text", cats, context(results("  cats\n", SearchScope::titles, {1, 2})), false,
       false},
      {"other text", cats, context(results("dogs", SearchScope::titles, {1, 2})), true, false},
      {"other scope", cats, context(results("cats", SearchScope::full, {1, 2})), true, false},
      {"other order", cats, context(results("cats", SearchScope::titles, {2, 1})), true, false},
      {"other count", cats, context(results("cats", SearchScope::titles, {1})), true, false},
      {"scores appear", cats, context(results("cats", SearchScope::titles, {1, 2}, Scores{{1, 0.1}})), true,
       true},
      {"scores differ", semantic,
       context(results("cats", SearchScope::semantic, {1, 2}, Scores{{1, 0.9}, {2, 0.4}})), true, true},
      {"same scores", semantic, semantic, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Coordinator::searchContextChanged(c.old, c.next), c.changed) << c.name;
    EXPECT_EQ(Coordinator::searchForceApply(c.old, c.next), c.forceApply) << c.name;
  }
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, EqualSearchResultsScheduleNothing) {
  showLibrary();
  builder->answer(resultOf(dayOfItems("14", {1}), 2));
  onMain([&] { coordinator->updateSearchResults(results("cats", SearchScope::titles, {1})); });
  settle();
  ASSERT_EQ(builder->calls.size(), 1u);
  // The search hits reach the builder as its header list, so the build is limited to item 1
  // instead of reading the library.
  EXPECT_EQ(headerIds(builder->calls[0].overrideHeaders), (std::vector<std::int64_t>{1}));
  // The full rows are put aside when the search starts. Leaving the search depends on this copy to
  // show them again without waiting for a build.
  EXPECT_EQ(peer().cachedFullSnapshot(), library());
  const std::uint64_t revision = peer().contextRevision();

  onMain([&] { coordinator->updateSearchResults(results(" cats \n", SearchScope::titles, {1})); });
  settle();
  EXPECT_EQ(builder->calls.size(), 1u);
  EXPECT_EQ(peer().contextRevision(), revision);
  // The context is replaced even when it counts as equal, so it holds the text as last typed,
  // blanks included, while the revision and the number of builds stay put.
  EXPECT_EQ(peer().searchContext()->query.text, " cats \n");
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest,
       LeavingASearchAppliesTheSavedRowsAndClearsTheSelection) {
  showLibrary();
  builder->answer(resultOf(dayOfItems("14", {1}), 2, 10));
  onMain([&] { coordinator->updateSearchResults(results("cats", SearchScope::titles, {1})); });
  settle();
  ASSERT_EQ(coordinator->snapshot(), dayOfItems("14", {1}));
  // Row 2 is item 1, after the day and daypart rows. Together with the anchor and the pending
  // selection set next, it gives the leave every kind of selection state to clear; any left over
  // would refer to rows that are no longer the ones shown.
  onMain([&] { table.selectRowIndexes({2}, false); });
  peer().setSelectionAnchorRow(2);
  peer().setPendingSelection(TimelineSelection::item(1));
  builder->calls.clear();

  // The checks that follow run before settle, so they show that the saved rows and their word
  // count, 1,000 instead of the search's 10, return within this call.
  onMain([&] { coordinator->updateSearchResults(std::nullopt); });
  EXPECT_EQ(coordinator->snapshot(), library());
  EXPECT_EQ(coordinator->lastSnapshotTotalWords(), 1000);
  EXPECT_FALSE(peer().cachedFullSnapshot()) << "shown again, not kept twice";
  EXPECT_TRUE(table.selectedRowIndexes().empty());
  EXPECT_FALSE(peer().lastSelection());
  EXPECT_FALSE(peer().pendingSelection());
  EXPECT_FALSE(peer().selectionAnchorRow());
  settle();
  EXPECT_TRUE(builder->calls.empty()) << "no reload asked for invalidation while searching";
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest,
       LeavingASearchRefreshesOnceWhenAReloadInvalidatedMeanwhile) {
  showLibrary();
  builder->answer(resultOf(dayOfItems("14", {1}), 2, 10));
  onMain([&] { coordinator->updateSearchResults(results("cats", SearchScope::titles, {1})); });
  settle();
  // Marks the saved rows as out of date without touching what the search shows. The mark is what
  // makes the leave below ask for a build, unlike in the test above.
  onMain([&] { coordinator->markCachedFullSnapshotStaleIfSearching(); });
  builder->calls.clear();
  builder->answer(resultOf(library(), 1, 1000));
  onMain([&] { coordinator->updateSearchResults(std::nullopt); });
  // The stale rows are still shown at once, and the refresh follows when the queues run, so the
  // user never waits on an empty or filtered table.
  EXPECT_EQ(coordinator->snapshot(), library());
  settle();
  ASSERT_EQ(builder->calls.size(), 1u);
  EXPECT_FALSE(builder->calls[0].overrideHeaders);
  // The mark is taken down with the one refresh; if it stayed, the next leave would build again
  // for nothing.
  EXPECT_FALSE(peer().cachedFullSnapshotNeedsRefresh());
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest,
       LeavingASearchWithoutSavedRowsReloadsExceptDuringTheBootstrap) {
  install();
  // The context is set directly, so the coordinator is searching without ever having saved full
  // rows. That is the state in which a leave has nothing to restore.
  peer().setSearchContext(Coordinator::SearchContext{});
  onMain([&] { coordinator->updateSearchResults(std::nullopt); });
  settle();
  EXPECT_TRUE(builder->calls.empty()) << "bootstrapping";
  EXPECT_FALSE(peer().searchContext());

  builder->answer(resultOf(library(), 1, 1000));
  hydrate();
  clock.advance(120ms);
  settle();
  builder->calls.clear();
  peer().setSearchContext(Coordinator::SearchContext{});
  // The bootstrap is over now, so the same leave must fall back to a build. The saved rows are
  // dropped explicitly because only their absence should cause it.
  peer().dropCachedFullSnapshot();
  table.clearRecord();
  onMain([&] { coordinator->updateSearchResults(std::nullopt); });
  EXPECT_EQ(table.events, (std::vector<std::string>{"deselectAll"})) << "no rows swapped in";
  settle();
  ASSERT_EQ(builder->calls.size(), 1u);
  EXPECT_FALSE(builder->calls[0].overrideHeaders);
}

// ---- Chat retrieval ----

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, ChatIdsAreDedupedAndNumberedStablyForTheSession) {
  showLibrary();
  builder->answer(resultOf(dayOfItems("14", {3, 5}), 2));
  // Id 3 is repeated and 42 has a score but is not retrieved. The context keeps the first
  // occurrence of each id in the order requested, and the scores are cut down to those ids.
  chat({3, 5, 3}, 11, {{3, 0.9}, {5, 0.8}, {42, 0.1}});
  settle();
  ASSERT_TRUE(peer().chatContext());
  EXPECT_EQ(peer().chatContext()->itemIds, (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(peer().chatContext()->similarityScoresByItemId,
            (std::unordered_map<std::int64_t, double>{{3, 0.9}, {5, 0.8}}))
      << "scores of ids not retrieved are ignored";
  ASSERT_EQ(builder->calls.size(), 1u);
  EXPECT_EQ(headerIds(builder->calls[0].overrideHeaders), (std::vector<std::int64_t>{5, 3}))
      << "as the database returns them, newest first";
  // The rows from before the chat are saved in their own slot, from which leaving the chat
  // restores them.
  EXPECT_EQ(peer().cachedChatRestoreSnapshot(), library());

  builder->answer(resultOf(dayOfItems("14", {7, 9}), 3));
  chat({7, 9}, 12);
  settle();
  // Numbers follow the order of the headers, not of the request. Item 9 is newer than 7, so it
  // comes first from the database and gets 1, although the request named 7 first.
  const std::unordered_map<std::int64_t, std::int64_t> first{{9, 1}, {7, 2}};
  EXPECT_EQ(peer().chatCitationNumbers(), first) << "a new session starts at 1";

  // Same session, so item 9 keeps its 1. Item 12 is new and takes 3, not the 2 of item 7, which is
  // no longer retrieved: a number given out in a session is not reused, so citations already
  // written in the chat keep their meaning.
  builder->answer(resultOf(dayOfItems("14", {9, 12}), 4));
  chat({9, 12}, 12);
  settle();
  EXPECT_EQ(peer().chatCitationNumbers().at(9), 1);
  EXPECT_EQ(peer().chatCitationNumbers().at(12), 3);
  EXPECT_EQ(peer().chatCitationNextNumber(), 4);
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, ANewSessionClearsTheChatHighlights) {
  showLibrary();
  builder->answer(resultOf(dayOfItems("14", {3}), 2));
  chat({3}, 1);
  settle();
  onMain([&] { coordinator->updateChatCitationHighlights({3}); });
  EXPECT_EQ(peer().chatHighlightedItemIds(), (std::unordered_set<std::int64_t>{3}));
  builder->answer(resultOf(dayOfItems("14", {3}), 3));
  chat({3}, 2);
  // Checked before settle, so the old session's highlights are gone as soon as the new one is
  // announced, not when its headers arrive.
  EXPECT_TRUE(peer().chatHighlightedItemIds().empty());
  settle();
  EXPECT_EQ(peer().chatCitationNumbers(), (std::unordered_map<std::int64_t, std::int64_t>{{3, 1}}));
}

// The coordinator tells three cases apart: new ids need a header read and a build, new scores for
// the same ids only redraw the rows, and new numbers for the same ids and scores are stored
// without touching the table.
TEST_F(FlatTimelineTableCoordinatorPresentationsTest, SameIdsRescoreInPlaceAndNewNumbersRedrawNothing) {
  showLibrary();
  builder->answer(resultOf(dayOfItems("14", {3, 5}), 2));
  chat({3, 5}, 1, {{3, 0.9}});
  settle();
  builder->calls.clear();
  table.clearRecord();
  const std::uint64_t revision = peer().contextRevision();

  chat({3, 5}, 1, {{3, 0.5}});
  EXPECT_EQ(dbQueues.runUntilIdle(), 0u) << "no database read";
  settle();
  EXPECT_TRUE(builder->calls.empty());
  EXPECT_EQ(table.events, (std::vector<std::string>{"reloadData"}));
  // One step for the new scores. The later call with only new numbers must leave the revision at
  // this value.
  EXPECT_EQ(peer().contextRevision(), revision + 1);
  EXPECT_EQ(peer().chatContext()->similarityScoresByItemId.at(3), 0.5);

  table.clearRecord();
  chat({3, 5}, 1, {{3, 0.5}}, {{3, 7}, {5, 8}});
  settle();
  EXPECT_TRUE(table.events.empty());
  EXPECT_EQ(peer().contextRevision(), revision + 1);
  EXPECT_EQ(peer().chatCitationNumbers().at(5), 8);
  // The next number is one past the highest supplied, 8 + 1, so numbers handed out later cannot
  // collide with those given by the caller.
  EXPECT_EQ(peer().chatCitationNextNumber(), 9);
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest,
       AHeaderReadAnsweringAfterALeaveOrANewerRequestIsDropped) {
  showLibrary();
  chat({7, 9}, 1);
  manual.runUntilIdle();  // the read is now waiting on the database's queue
  // The chat is left while its header read is still queued. When settle lets the read answer, it
  // must not bring back the context or hand out citation numbers.
  onMain([&] { coordinator->restoreFromChatRetrievalMode(); });
  settle();
  EXPECT_FALSE(peer().chatContext());
  EXPECT_TRUE(peer().chatCitationNumbers().empty());
  // Leaving may cause builds of its own, so their count is not checked, only that none of them is
  // limited to the chat's headers.
  for (const auto& call : builder->calls) EXPECT_FALSE(call.overrideHeaders);

  builder->calls.clear();
  builder->answer(resultOf(dayOfItems("14", {12}), 5));
  chat({3}, 2);
  manual.runUntilIdle();
  // The second request overtakes the first within one session. Item 12 gets number 1, which shows
  // that the dropped read for item 3 used up no number.
  chat({12}, 2);
  settle();
  ASSERT_TRUE(peer().chatContext());
  EXPECT_EQ(peer().chatContext()->itemIds, (std::vector<std::int64_t>{12}));
  EXPECT_EQ(peer().chatCitationNumbers(), (std::unordered_map<std::int64_t, std::int64_t>{{12, 1}}));
  ASSERT_EQ(builder->calls.size(), 1u);
  EXPECT_EQ(headerIds(builder->calls[0].overrideHeaders), (std::vector<std::int64_t>{12}));
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, LeavingChatRestoresTheSavedRowsOnceAndRecordsIt) {
  showLibrary();
  builder->answer(resultOf(dayOfItems("14", {3}), 2, 10));
  chat({3}, 1);
  settle();
  ASSERT_EQ(coordinator->snapshot(), dayOfItems("14", {3}));
  builder->calls.clear();
  table.clearRecord();

  onMain([&] { coordinator->exitChatRetrievalMode(); });
  EXPECT_EQ(coordinator->snapshot(), library());
  EXPECT_EQ(coordinator->lastSnapshotTotalWords(), 1000);
  EXPECT_FALSE(peer().cachedFullSnapshot()) << "no search: no copy beside the shown rows";
  EXPECT_EQ(table.events, (std::vector<std::string>{"reloadData"}));
  EXPECT_FALSE(peer().programmaticSwapToken());
  const std::uint64_t generation = peer().chatContextGeneration();
  const std::uint64_t revision = peer().contextRevision();
  // By now the chat has already ended. The generation still moves on, which turns away header
  // reads that are under way, but with nothing to restore the revision stays and no second exit is
  // recorded.
  onMain([&] { coordinator->clearChatRetrievalPresentationForFreshChat(); });
  EXPECT_EQ(peer().chatContextGeneration(), generation + 1);
  EXPECT_EQ(peer().contextRevision(), revision) << "the second leave only cancels";
  settle();
  // The restored rows appear at once from the saved copy, and this single build then brings them
  // up to date with the database.
  ASSERT_EQ(builder->calls.size(), 1u) << "the reconcile reload";

  const auto recorded = exits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].at("mode"), "chat");
  EXPECT_EQ(recorded[0].at("cache"), "hit");
  EXPECT_EQ(recorded[0].at("setId"), "set-1");
}

// ---- Highlights and shown items ----

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, HighlightsReloadOnlyTheFirstColumnOfChangedRows) {
  showLibrary();
  onMain([&] { coordinator->updateChatCitationHighlights({1}); });
  EXPECT_TRUE(peer().chatHighlightedItemIds().empty()) << "no chat retrieval";

  // Only rows whose highlight flips are reloaded. Going from none to 1, 3 and 99 touches rows 2
  // and 5, as 99 has no row. Going on to 1 and 2 adds row 3 and removes row 5, while item 1 stays
  // highlighted and its row 2 is left alone.
  onMain([&] { coordinator->updateSummaryCitationHighlights({1, 3, 99}); });
  onMain([&] { coordinator->updateSummaryCitationHighlights({1, 2}); });
  EXPECT_EQ(table.reloadedRows, (std::vector<std::vector<std::int64_t>>{{2, 5}, {3, 5}}));
  EXPECT_EQ(table.events, (std::vector<std::string>{"reloadRows", "reloadRows"}));
  onMain([&] { coordinator->updateSummaryCitationHighlights({2, 1}); });
  EXPECT_EQ(table.reloadedRows.size(), 2u) << "same set";
  EXPECT_EQ(coordinator->currentFilteredItemIds(), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, ItAnswersWhatTheShownItemsAreWithoutListingThem) {
  EXPECT_FALSE(coordinator->hasFilteredItems()) << "nothing shown yet";
  showLibrary();
  const std::vector<std::int64_t> shown = coordinator->currentFilteredItemIds();
  EXPECT_TRUE(coordinator->hasFilteredItems());
  // The ids include shown ones, 1 to 4, and ones just outside and far away, so the quick
  // membership test is held to the same answer as the full list.
  for (const std::int64_t id : {0, 1, 2, 3, 4, 5, 99}) {
    EXPECT_EQ(coordinator->isFilteredItem(id), std::find(shown.begin(), shown.end(), id) != shown.end())
        << id;
  }
  diff(snapshotOf({dayRow("2025-03-14")}));
  EXPECT_FALSE(coordinator->hasFilteredItems()) << "a header alone";
  EXPECT_FALSE(coordinator->isFilteredItem(1));
}

// ---- Summary view ----

TEST(FlatTimelineTableCoordinatorSummaryRows, FiltersADayOrADaypart) {
  const std::vector<Row> rows = library().rows;
  // Without hours the whole day is taken with all its headers, here the first six rows.
  const auto day = Coordinator::summaryRows({"14", std::nullopt, std::nullopt}, rows);
  ASSERT_TRUE(day);
  EXPECT_EQ(*day, std::vector<Row>(rows.begin(), rows.begin() + 6));
  // With hours, the day header is kept and followed by the matching daypart and its items; the
  // morning between them is left out.
  const auto afternoon = Coordinator::summaryRows({"14", 12, 17}, rows);
  ASSERT_TRUE(afternoon);
  EXPECT_EQ(*afternoon, (std::vector<Row>{rows[0], rows[4], rows[5]}));
  const auto morning = Coordinator::summaryRows({"14", 6, 11}, rows);
  ASSERT_TRUE(morning);
  EXPECT_EQ(itemIdsOf(*morning), (std::vector<std::int64_t>{1, 2}));
  // No result, as opposed to an empty list, tells the caller that the day or daypart does not
  // exist, and entering the view then fails.
  EXPECT_FALSE(Coordinator::summaryRows({"14", 18, 23}, rows));
  EXPECT_FALSE(Coordinator::summaryRows({"16", std::nullopt, std::nullopt}, rows));
  EXPECT_FALSE(Coordinator::summaryRows({"14", std::nullopt, std::nullopt}, {}));
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, SummaryViewFiltersTheSavedRowsAndScalesTheWords) {
  showLibrary();
  // A round total makes the share easy to follow: one of the library's four items is shown, so
  // 12,000 * 1 / 4 gives 3,000.
  peer().setLastSnapshotTotalWords(12'000);
  bool entered = false;
  onMain([&] { entered = coordinator->enterSummaryViewMode({"14", 12, 17}); });
  ASSERT_TRUE(entered);
  EXPECT_EQ(itemIdsOf(coordinator->snapshot().rows), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(coordinator->lastSnapshotTotalWords(), 3'000) << "one of four items";
  EXPECT_EQ(table.events, (std::vector<std::string>{"reloadData"}));

  onMain([&] { entered = coordinator->enterSummaryViewMode({"15", std::nullopt, std::nullopt}); });
  ASSERT_TRUE(entered);
  EXPECT_EQ(itemIdsOf(coordinator->snapshot().rows), (std::vector<std::int64_t>{4}))
      << "from the full rows, not the first day's";

  // Day 15 has no evening. The failed entry leaves the current filter and rows as they were
  // instead of emptying the table.
  onMain([&] { entered = coordinator->enterSummaryViewMode({"15", 18, 23}); });
  EXPECT_FALSE(entered);
  EXPECT_EQ(itemIdsOf(coordinator->snapshot().rows), (std::vector<std::int64_t>{4}));

  onMain([&] { coordinator->updateSummaryCitationHighlights({4}); });
  table.clearRecord();
  onMain([&] { coordinator->exitSummaryViewMode(); });
  EXPECT_TRUE(peer().summaryHighlightedItemIds().empty());
  EXPECT_EQ(table.events, (std::vector<std::string>{"reloadRows", "reloadData"}))
      << "the highlight is cleared before the rows come back";
  EXPECT_EQ(coordinator->snapshot(), library());
  // The full count comes back as it was saved, not scaled up again from the share, so no rounding
  // can creep in.
  EXPECT_EQ(coordinator->lastSnapshotTotalWords(), 12'000);
  EXPECT_EQ(exits().back().at("mode"), "summary");
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, SummaryViewCannotStartDuringChatRetrieval) {
  showLibrary();
  // The chat shows the whole library, so day 14 has rows to filter. The refusal can then only come
  // from the chat itself. The flag starts as true so that the call must set it to false.
  builder->answer(resultOf(library(), 2));
  chat({3}, 1);
  settle();
  bool entered = true;
  onMain([&] { entered = coordinator->enterSummaryViewMode({"14", std::nullopt, std::nullopt}); });
  EXPECT_FALSE(entered);
  EXPECT_FALSE(peer().inSummaryView());
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, ABuildAcceptedInSummaryViewShowsItsShareOfTheWords) {
  showLibrary();
  bool entered = false;
  onMain([&] { entered = coordinator->enterSummaryViewMode({"14", 12, 17}); });
  ASSERT_TRUE(entered);
  // Twelve items in all: three under the afternoon of day 14 and nine more of day 15. The new
  // build is filtered before it is shown, and its words are shared out by items, 1000 * 3 / 12 =
  // 250.
  std::vector<Row> rows{dayRow("14"), daypartRow("14", 12, 17), item(1, "14"), item(2, "14"), item(3, "14")};
  for (std::int64_t id = 4; id <= 12; ++id) rows.push_back(item(id, "15"));
  builder->answer(resultOf(snapshotOf(rows), 9, 1000));
  onMain([&] { coordinator->triggerReload(/*immediate=*/true, /*coalesceIfPending=*/false); });
  settle();
  EXPECT_EQ(itemIdsOf(coordinator->snapshot().rows), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(coordinator->lastSnapshotTotalWords(), 250);
}

// ---- Help docs ----

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, HelpDocsEndChatAndSearchAndComeBackToTheLibrary) {
  showLibrary();
  builder->answer(resultOf(dayOfItems("14", {3}), 2));
  chat({3}, 1);
  settle();
  peer().setSearchContext(Coordinator::SearchContext{});
  builder->calls.clear();
  builder->answer(resultOf(dayOfItems("help", {100}), 7));
  onMain([&] { coordinator->enterHelpDocsMode("help.docs"); });
  EXPECT_FALSE(peer().chatContext());
  EXPECT_FALSE(peer().searchContext());
  // The saved rows are the library, not the chat's single item that was on screen, so leaving help
  // docs goes back past the chat and the search that it ended.
  EXPECT_EQ(peer().cachedHelpDocsRestoreSnapshot(), library());
  EXPECT_TRUE(peer().programmaticSwapToken()) << "held until the help-docs build is accepted";
  settle();
  ASSERT_FALSE(builder->calls.empty());
  EXPECT_EQ(builder->calls.back().helpDocsNamespace, "help.docs");
  EXPECT_EQ(coordinator->snapshot(), dayOfItems("help", {100}));
  EXPECT_FALSE(peer().programmaticSwapToken());

  builder->calls.clear();
  onMain([&] { coordinator->enterHelpDocsMode("help.docs"); });
  settle();
  EXPECT_TRUE(builder->calls.empty()) << "the namespace already shown";

  // A selection made in the help docs refers to their rows; the exit must clear it, or row 2 would
  // stand for a library item.
  onMain([&] { table.selectRowIndexes({2}, false); });
  onMain([&] { coordinator->exitHelpDocsMode(); });
  EXPECT_EQ(coordinator->snapshot(), library());
  EXPECT_FALSE(peer().cachedFullSnapshot()) << "no search: no copy beside the shown rows";
  EXPECT_TRUE(table.selectedRowIndexes().empty());
  const auto recorded = exits();
  // The chat ended by entering help docs can have its own exit record, so only the last one is
  // looked at.
  EXPECT_EQ(recorded.back().at("mode"), "help");
  EXPECT_EQ(recorded.back().at("cache"), "hit");
}

TEST_F(FlatTimelineTableCoordinatorPresentationsTest, LeavingHelpDocsAfterASetChangeReloads) {
  showLibrary();
  builder->answer(resultOf(dayOfItems("help", {100}), 7));
  onMain([&] { coordinator->enterHelpDocsMode("help.docs"); });
  settle();
  defaults.setString("dataSets.currentSetId", "set-2");
  // Switching sets makes the saved library rows useless, as they belong to the previous set. The
  // exit then keeps the help rows on screen until a build for the new set arrives, and records a
  // miss.
  onMain([&] { coordinator->setActiveSources({"a", "b"}, true, "set-2"); });
  builder->calls.clear();
  builder->answer(resultOf(library(), 8));
  onMain([&] { coordinator->exitHelpDocsMode(); });
  EXPECT_EQ(coordinator->snapshot(), dayOfItems("help", {100})) << "nothing saved to restore";
  settle();
  ASSERT_FALSE(builder->calls.empty());
  EXPECT_FALSE(builder->calls.front().helpDocsNamespace);
  EXPECT_EQ(exits().back().at("cache"), "miss");
  EXPECT_EQ(exits().back().at("setId"), "set-2");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
