// The Summary pane's model on a manual main queue and clock over a real database file: loading and
// its staleness rules, the item path's debounce and stale overlay, the three presentations, the
// notices it follows, tag digests, regeneration and copy. The summary service, the orchestrator and
// the pasteboard are fakes; day and item loaders are scripted.
#include "ui/sidebar/SummaryPaneModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/shell/Pasteboard.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "knowledge/ManualSummaryDisplayRefreshEvent.h"
#include "knowledge/ManualSummaryRegenerationOrchestrating.h"
#include "knowledge/SummaryServicing.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "support/SummaryPaneFakes.h"
#include "ui/sidebar/SummaryLabelBuilder.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Model = SummaryPaneModel;
using Display = SummaryPaneModel::DisplayContext;
using Date = std::chrono::system_clock::time_point;
using testing_support::TestDatabase;

// One record per loader start, written before the scripted wait, so callsOf counts loads that
// began, not loads that finished. A day load leaves itemId at 0, and a daypart load packs its two
// hours there. An item load leaves sources and filter empty.
struct LoaderCall {
  std::string kind;
  std::int64_t itemId = 0;
  bool force = false;
  std::vector<std::string> sources;
  std::optional<Model::FilterContext> filter;
};

// One scripted answer of a loader: the display (or none) after a wait on the manual clock. The wait
// is detached from the load's cancellation unless it is cancellable: then it ends with the load's
// cancellation, as the real loaders' work does.
struct Scripted {
  // No display means the loader ends without an answer, which is also what an item or a day gets
  // when the test wrote no script for it.
  std::optional<Display> display;
  std::chrono::milliseconds delay{0};
  bool cancellable = false;
};

// Gives fixed points in time that lie whole days apart: dayOf(1) is 20001 times 24 hours after the
// clock's epoch. The same argument gives an equal value each time, so the result works as a key of
// dayAnswers and compares equal inside selections and regeneration targets.
Date dayOf(int day) { return Date{} + std::chrono::hours(24 * (20000 + day)); }

// Drives a real model by hand: a test calls update or post, settle runs what is ready, and
// clock.advance lets delayed work come due. The loaders write to calls and read their answers from
// the two maps. The order of the members matters, since later ones hold references or pointers to
// earlier ones.
class SummaryPaneModelTest : public testing::Test {
 protected:
  // The member db is built from options that point at main, manual and clock, so those three have
  // to be declared before it.
  SummaryPaneModelTest() : db(databaseOptions()) {
    // Three active sources with the namespaces a, b and c, and item 12 as the only item row. Item
    // 12 is the one that the citation test at the end expects in the highlights.
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources(id, type, namespace, is_active, is_internal) VALUES (1, 'folder', 'a', 1, 0),"
          " (2, 'folder', 'b', 1, 0), (3, 'folder', 'c', 1, 0);"
          "INSERT INTO items(id, source_id, item_id, display_name) VALUES (12, 1, 'x', 'x.md');",
          "pane.setup");
    });
    // Subscribes before the model exists, because the model sends its first, empty list while it
    // is constructed. An observer added later would miss that notice, and the construction test
    // would see no list at all.
    highlightsToken =
        center.addObserver(std::string(quorvelSummaryCitationHighlightsUpdated),
                           [this](const platform::Notification& notification) {
                             // The assertion leaves only this callback, before the null pointer
                             // could be read; the test itself goes on and is reported as failed.
                             const auto* info = notification.payloadAs<nlohmann::json>();
                             ASSERT_NE(info, nullptr);
                             highlights.push_back(info->at("itemIds").get<std::vector<std::int64_t>>());
                           });
    onMain([&] {
      // The selection model is an empty weak pointer, so no selection comes from there. The tests
      // pass each selection in through update.
      model = std::make_unique<Model>(std::weak_ptr<SelectionModel>(),
                                      Model::Services{db.db(), summaries, orchestrator, pasteboard, center,
                                                      main, clock, manual.executor()},
                                      loaders());
      // Remembers a spinner that appeared and went away again before the test could look at the
      // presentation. The check of model covers a call that arrives while the pointer is empty.
      model->setPresentationChanged([this] {
        if (model && model->presentation().spinnerVisible) spinnerShown = true;
      });
    });
    settle();
  }
  ~SummaryPaneModelTest() override {
    // The model is destroyed on the main queue, where it was created and where the tests call it.
    // The settle that follows runs leftover work while the database, the fakes and the maps still
    // exist; the loaders capture this fixture, so they need it alive.
    onMain([&] { model.reset(); });
    settle();
  }

  // Runs while db is being initialized, so it may use only members declared above db.
  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.mainQueue = &main;
    options.queueExecutor = &manual;
    options.clock = &clock;
    return options;
  }

  // Returns a fresh set, so a test can take it, replace one hook and hand the result to
  // setLoaders. The hook loadItemSelectionSummary stays unset here, and item selections then go
  // through loadItemSummary.
  Model::Loaders loaders() {
    Model::Loaders hooks;
    hooks.loadItemSummary = [this](std::int64_t itemId,
                                   bool force) -> asio::awaitable<std::optional<Display>> {
      calls.push_back({"item", itemId, force, {}, std::nullopt});
      // A copy, taken when the load starts. A test may write a new script for the same id while
      // this load still waits, and the running load keeps its old answer. The count check keeps
      // the lookup from adding an empty entry to the map.
      const Scripted answer = itemAnswers.count(itemId) ? itemAnswers[itemId] : Scripted{};
      co_await wait(answer);
      co_return answer.display;
    };
    hooks.loadDaySummary =
        [this](Date date, bool force, std::vector<std::string> sources,
               std::optional<Model::FilterContext> filter) -> asio::awaitable<std::optional<Display>> {
      calls.push_back({"day", 0, force, sources, filter});
      const Scripted answer = dayAnswers.count(date) ? dayAnswers[date] : Scripted{};
      co_await wait(answer);
      co_return answer.display;
    };
    hooks.loadDaypartSummary =
        [this](Date day, std::int64_t startHour, std::int64_t endHour, bool force,
               std::vector<std::string> sources,
               std::optional<Model::FilterContext> filter) -> asio::awaitable<std::optional<Display>> {
      // Packs both hours into the one id field: 6 and 11 become 6 * 100 + 11 = 611.
      calls.push_back({"daypart", startHour * 100 + endHour, force, sources, filter});
      // Answers at once, without a script. The day's tick count in the text makes pages of
      // different days differ.
      co_return Display{"Morning of " + std::to_string(day.time_since_epoch().count()), "Morning", true,
                        false};
    };
    return hooks;
  }

  asio::awaitable<void> wait(const Scripted& answer) {
    // With no delay the load ends without a clock step, so the page is already up when update
    // returns.
    if (answer.delay <= 0s) co_return;
    if (answer.cancellable) {
      // Awaited directly, so cancelling the load ends the sleep early and the loader with it.
      co_await clock.sleep(answer.delay);
    } else {
      // The sleep outlives a cancellation, so the loader still returns its display at the due
      // time. That produces the late answers that the model has to drop by itself.
      auto detached = platform::detachedFromCancellation(clock.sleep(answer.delay));
      co_await std::move(detached);
    }
  }

  // Posts fn to the main queue and turns the executor just until fn has run. Work that fn started
  // may still be waiting, so callers settle afterwards when they need its result. A failed
  // assertion here leaves this helper, not the test that called it.
  void onMain(const std::function<void()>& fn) {
    bool done = false;
    main.post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(manual.runUntil([&] { return done; }));
  }
  // Runs everything that is ready but does not move the clock: a load with a 10s script is still
  // running afterwards, and its spinner can be checked.
  void settle() { manual.runUntilIdle(); }
  // The arguments are moved inside the lambda, which is fine because onMain runs it once. After
  // the settle, a load without a delay has finished.
  void update(std::optional<TimelineSelection> selection, std::vector<std::string> sources,
              std::optional<ScopeSearchContext> search = std::nullopt,
              SelectionModelTrigger trigger = SelectionModelTrigger::userAction) {
    onMain([&] { model->update(std::move(selection), std::move(sources), std::move(search), trigger); });
    settle();
  }
  // Settles after posting, so a reload that the notice sets off is already counted in calls when
  // this returns.
  void post(std::string_view name, nlohmann::json payload) {
    onMain([&] { center.post(name, std::move(payload)); });
    settle();
  }
  std::size_t callsOf(const std::string& kind) const {
    std::size_t count = 0;
    for (const LoaderCall& call : calls) count += call.kind == kind ? 1 : 0;
    return count;
  }
  Model::CopyButtonOutcome onCopy() {
    Model::CopyButtonOutcome outcome = Model::CopyButtonOutcome::nothing;
    onMain([&] { outcome = model->handleCopyButton(); });
    return outcome;
  }
  const SummaryPanePresentation& shown() const { return model->presentation(); }
  // Checks what a finished page has in common: text, caption, no sentence and no spinner. An empty
  // caption must also be hidden. The copy button, the regenerate button and the stale overlay are
  // not covered, so tests that depend on them check them separately.
  void expectPage(const std::string& text, const std::string& info) {
    EXPECT_FALSE(shown().pageHidden);
    EXPECT_EQ(shown().content.text, text);
    EXPECT_EQ(shown().infoText, info);
    EXPECT_EQ(shown().infoHidden, info.empty());
    EXPECT_TRUE(shown().placeholderHidden);
    EXPECT_FALSE(shown().spinnerVisible);
  }
  // While a sentence is up, the page, the caption and the regenerate button are gone and copy is
  // off. A pane that shows a sentence together with a caption fails here and needs its own checks.
  void expectPlaceholder(std::string_view sentence) {
    EXPECT_TRUE(shown().pageHidden);
    EXPECT_FALSE(shown().placeholderHidden);
    EXPECT_EQ(shown().placeholderText, sentence);
    EXPECT_TRUE(shown().infoHidden);
    EXPECT_FALSE(shown().spinnerVisible);
    EXPECT_TRUE(shown().regenerateHidden);
    EXPECT_FALSE(shown().copyEnabled);
  }
  // Lists the stored digests of a tag as namespace/language, with the namespace as the outer loop.
  // Expected lists must follow that order: c/en comes before c/de. With everything stored the
  // result has 3 * 2 = 6 entries.
  std::vector<std::string> tagSummaryNamespaces(std::int64_t tagId) {
    std::vector<std::string> namespaces;
    db.onReadQueue([&] {
      for (const char* ns : {"a", "b", "c"}) {
        for (const char* lang : {"en", "de"}) {
          if (db->knowledge().getTagSummary(ns, tagId, lang))
            namespaces.push_back(std::string(ns) + "/" + lang);
        }
      }
    });
    return namespaces;
  }

  // The manual executor comes first because main and clock are built on it and the database's
  // queues run on it.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual};
  platform::NotificationCenter center;
  TestDatabase db;
  testing_support::SummaryPaneSummaries summaries;
  testing_support::SummaryPaneOrchestrator orchestrator{clock};
  InMemoryPasteboard pasteboard;
  std::map<std::int64_t, Scripted> itemAnswers;
  std::map<Date, Scripted> dayAnswers;
  std::vector<LoaderCall> calls;
  // One inner list per notice, so a single notice with no items, {{}}, differs from no notice at
  // all.
  std::vector<std::vector<std::int64_t>> highlights;
  // Declared after center and highlights, so it is destroyed before the vector that its callback
  // appends to.
  platform::NotificationCenter::Observation highlightsToken;
  // Stays true once set. A test that cares about a later stretch has to clear it first.
  bool spinnerShown = false;
  // Declared last, since it refers to nearly everything above. The destructor resets it explicitly
  // so that this happens on the main queue.
  std::unique_ptr<Model> model;
};

TEST_F(SummaryPaneModelTest, ConstructionShowsThePromptWithRegenerateHiddenAndAnEmptyHighlightList) {
  expectPlaceholder(Model::kSelectPrompt);
  EXPECT_FALSE(model->isRegenerateFullSummaryEnabled());
  // Exactly one notice with an empty list: it clears highlights in the timeline before anything
  // has been shown.
  EXPECT_EQ(highlights, (std::vector<std::vector<std::int64_t>>{{}}));
  EXPECT_EQ(shown().configuration.selectNotificationName, std::string(quorvelSummarySelectItemInTimeline));
  EXPECT_EQ(shown().configuration.scrollSource,
            ScrollStateController::Source::summarySidebarDeclarativeScrollView);
  EXPECT_FALSE(shown().configuration.baseURL);
  EXPECT_FALSE(shown().configuration.fileAccessRoot);
}

TEST_F(SummaryPaneModelTest, FixedPlaceholdersForSeveralItemsAndAggregatesWithoutSources) {
  update(TimelineSelection::items({1, 2, 3}), {"a"});
  expectPlaceholder(Model::kMultipleItems);
  update(TimelineSelection::day(dayOf(1)), {});
  expectPlaceholder(Model::kNoSourcesActive);
  update(TimelineSelection::tag("travel"), {});
  expectPlaceholder(Model::kNoSourcesActive);
  // The three fixed sentences come without a loader call, a tag request or even a brief spinner.
  EXPECT_FALSE(spinnerShown);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(summaries.tagCalls.empty());

  // An item needs no active source.
  itemAnswers[7] = {Display{"Item text", "Item info", true, false}};
  update(TimelineSelection::item(7), {});
  expectPage("Item text", "Item info");
  EXPECT_EQ(callsOf("item"), 1U);
  // Without a selection the prompt replaces the item's page, even though a source is active.
  update(std::nullopt, {"a"});
  expectPlaceholder(Model::kSelectPrompt);
}

TEST_F(SummaryPaneModelTest, AnUnchangedUpdateLoadsNothingAndReorderedSourcesLoadAgain) {
  dayAnswers[dayOf(1)] = {Display{"Day", "Info", true, false}};
  update(TimelineSelection::day(dayOf(1)), {"a", "b"}, ScopeSearchContext{"q", {3, 5}});
  // The ids are compared as a set, so 5, 3, 3 equals 3, 5 and nothing loads. The epoch count stays
  // at 1 as well, which shows that the repeat did not begin a load.
  update(TimelineSelection::day(dayOf(1)), {"a", "b"}, ScopeSearchContext{"q", {5, 3, 3}});
  EXPECT_EQ(callsOf("day"), 1U);
  EXPECT_EQ(summaries.epochBumps, 1);
  // The order of the sources does count: the same two namespaces swapped make a second load.
  update(TimelineSelection::day(dayOf(1)), {"b", "a"}, ScopeSearchContext{"q", {3, 5}});
  EXPECT_EQ(callsOf("day"), 2U);
  // The query is compared with its case here, so q and Q are different searches.
  update(TimelineSelection::day(dayOf(1)), {"b", "a"}, ScopeSearchContext{"Q", {3, 5}});
  EXPECT_EQ(callsOf("day"), 3U);
  // The loader gets the trimmed query and the id set; a blank query gives no filter.
  update(TimelineSelection::day(dayOf(1)), {"b", "a"}, ScopeSearchContext{" budget ", {5, 3}});
  ASSERT_TRUE(calls.back().filter);
  EXPECT_EQ(calls.back().filter->queryText, "budget");
  EXPECT_EQ(calls.back().filter->itemIdSet, (std::set<std::int64_t>{3, 5}));
  update(TimelineSelection::day(dayOf(1)), {"b", "a"}, ScopeSearchContext{"   ", {5, 3}});
  EXPECT_FALSE(calls.back().filter);
  EXPECT_EQ(calls.back().sources, (std::vector<std::string>{"b", "a"}));
  // A repeated selection by the user counts as the user's, and still loads nothing.
  update(TimelineSelection::day(dayOf(1)), {"b", "a"}, ScopeSearchContext{"   ", {5, 3}},
         SelectionModelTrigger::programmatic);
  // The repeat came in as programmatic, yet the trigger still reads userAction, the value passed
  // by the updates before it.
  EXPECT_EQ(model->currentSelectionTrigger(), SelectionModelTrigger::userAction);
  // The five loads are the first one, the swapped sources, the capital Q, the budget query and the
  // blank query. The last update adds none.
  EXPECT_EQ(callsOf("day"), 5U);
}

TEST_F(SummaryPaneModelTest, ALateDigestOfAReplacedDayNeverReachesTheScreen) {
  // Not cancellable, so this loader runs to its end after the second day has replaced it.
  dayAnswers[dayOf(1)] = {Display{"First day", "One", true, false}, 10s};
  dayAnswers[dayOf(2)] = {Display{"Second day", "Two", true, false}, 2s};
  update(TimelineSelection::day(dayOf(1)), {"a"});
  EXPECT_TRUE(shown().spinnerVisible);
  update(TimelineSelection::day(dayOf(2)), {"a"});
  clock.advance(2s);
  expectPage("Second day", "Two");
  // The clock now stands at 12s, past the 10s at which the first day's digest arrives. The page
  // and the displayed selection must still be those of the second day.
  clock.advance(10s);
  expectPage("Second day", "Two");
  EXPECT_EQ(model->displayedSelection(), TimelineSelection::day(dayOf(2)));
}

TEST_F(SummaryPaneModelTest, ADayLoadThatAnItemLoadTookOverFromChangesNothingWhenItEnds) {
  Model::Loaders hooks = loaders();
  std::vector<std::int64_t> handedOver;
  // When this hook is set it takes over the whole item path. The model passes on the policy and
  // the overlay flag and does not call loadItemSummary, which is why the item count is 0 at the
  // end.
  hooks.loadItemSelectionSummary = [&](std::int64_t itemId, const TimelineSelection& selection,
                                       Model::SummaryItemLoadPolicy policy, bool showsStaleOverlay) {
    handedOver.push_back(itemId);
    EXPECT_EQ(selection, TimelineSelection::item(itemId));
    EXPECT_EQ(policy, Model::SummaryItemLoadPolicy::debouncedWhenBusy);
    EXPECT_TRUE(showsStaleOverlay);
    // The hook puts its page up itself through apply, since it returns nothing.
    model->apply(Display{"Item page", "", true, false});
  };
  onMain([&] { model->setLoaders(hooks); });
  dayAnswers[dayOf(1)] = {Display{"Late day", "", true, false}, 10s};
  update(TimelineSelection::day(dayOf(1)), {"a"});
  update(TimelineSelection::item(3), {"a"});
  EXPECT_EQ(handedOver, std::vector<std::int64_t>{3});
  // The day's loader ends only now, after the hook's page went up, and must neither replace that
  // page nor change the displayed selection.
  clock.advance(10s);
  expectPage("Item page", "");
  EXPECT_EQ(model->displayedSelection(), TimelineSelection::item(3));
  EXPECT_EQ(callsOf("item"), 0U);
}

TEST_F(SummaryPaneModelTest, ACancelledLoadBringsBackThePreviousPageOrTheNoSummarySentence) {
  for (const bool cancellable : {false, true}) {
    SCOPED_TRACE(cancellable ? "the loader ends with the cancellation" : "the loader runs to its end");
    // Starts both rounds with no page shown, so the first cancellation has nothing to go back to.
    onMain([&] { model->showPlaceholder(Model::kSelectPrompt); });
    dayAnswers[dayOf(2)] = {Display{"Never", "", true, false}, 10s, cancellable};
    // Nothing shown before: the sentence.
    update(TimelineSelection::day(dayOf(2)), {"a"});
    ASSERT_TRUE(shown().spinnerVisible);
    onMain([&] { model->cancelCurrentLoad(); });
    // Goes past the due time, so the loader that ignores the cancellation also returns its
    // display. That display has to be dropped, and both kinds of loader must lead to the same
    // result.
    clock.advance(10s);
    expectPlaceholder(Model::kNoSummary);

    dayAnswers[dayOf(1)] = {Display{"Shown", "Caption", true, false}};
    update(TimelineSelection::day(dayOf(1)), {"a"});
    expectPage("Shown", "Caption");
    update(TimelineSelection::day(dayOf(2)), {"a"});
    ASSERT_TRUE(shown().spinnerVisible);
    onMain([&] { model->cancelCurrentLoad(); });
    clock.advance(10s);
    expectPage("Shown", "Caption");
    EXPECT_FALSE(shown().regenerateHidden);
    EXPECT_TRUE(shown().copyEnabled);
    // After the cancellation the displayed selection is the first day again, although the second
    // day was the last one selected. The page and its selection go back together.
    EXPECT_EQ(model->displayedSelection(), TimelineSelection::day(dayOf(1)));
    // Clears the selection, so that the second day counts as a change in the next round. An update
    // equal to the last one would load nothing.
    update(std::nullopt, {"a"});
  }
}

TEST_F(SummaryPaneModelTest, AnEmptyPageKeepsTheLastSentenceAndTheCaptionWithCopyOff) {
  // Puts up the sentence about missing sources, which the empty page below is expected to leave in
  // place.
  update(TimelineSelection::day(dayOf(1)), {});
  dayAnswers[dayOf(1)] = {Display{"", "Only a caption", true, false}};
  update(TimelineSelection::day(dayOf(1)), {"a"});
  EXPECT_TRUE(shown().pageHidden);
  EXPECT_FALSE(shown().placeholderHidden);
  EXPECT_EQ(shown().placeholderText, Model::kNoSourcesActive);
  EXPECT_EQ(shown().infoText, "Only a caption");
  EXPECT_FALSE(shown().infoHidden);
  EXPECT_FALSE(shown().copyEnabled);
  // With no text the copy button does nothing, and the pasteboard stays without a string instead
  // of getting an empty one.
  EXPECT_EQ(onCopy(), Model::CopyButtonOutcome::nothing);
  EXPECT_FALSE(pasteboard.string());
}

TEST_F(SummaryPaneModelTest, RegenerateTitleVisibilityAndTheMenuState) {
  dayAnswers[dayOf(1)] = {Display{"Day", "", true, false}, 5s};
  update(TimelineSelection::day(dayOf(1)), {"a"});
  EXPECT_FALSE(model->isRegenerateFullSummaryEnabled());  // under the spinner
  clock.advance(5s);
  EXPECT_EQ(shown().regenerateTitle, Model::kRegenerateTitle);
  EXPECT_FALSE(shown().regenerateHidden);
  EXPECT_TRUE(model->isRegenerateFullSummaryEnabled());

  itemAnswers[4] = {Display{"Item", "", true, false}};
  // An item gets its own button title; days, dayparts and tags share the other one.
  update(TimelineSelection::item(4), {"a"});
  EXPECT_EQ(shown().regenerateTitle, Model::kGenerateFullSummaryTitle);
  EXPECT_TRUE(model->isRegenerateFullSummaryEnabled());

  // Differs from the items above in its caption and in the third field, which is false. The button
  // disappears and the menu command goes off with it.
  itemAnswers[5] = {Display{"Demo", Model::appendBundledDemoRegenerationInfo("Note"), false, false}};
  update(TimelineSelection::item(5), {"a"});
  EXPECT_TRUE(shown().regenerateHidden);
  EXPECT_FALSE(model->isRegenerateFullSummaryEnabled());

  update(TimelineSelection::items({1, 2}), {"a"});
  EXPECT_FALSE(model->isRegenerateFullSummaryEnabled());
}

TEST_F(SummaryPaneModelTest, NoteSummaryUpdatesReloadOnlyTheShownItemOfAnActiveSource) {
  itemAnswers[7] = {Display{"Item", "", true, false}};
  update(TimelineSelection::item(7), {"a", "ns"});
  ASSERT_EQ(callsOf("item"), 1U);
  // The namespace is trimmed before it is looked up in the sources of the last update. There is no
  // ns row in the sources table, so the match does not depend on the database.
  post(quorvelNoteSummaryUpdated, {{"itemId", 7}, {"namespace", " ns "}, {"hasSummary", true}});
  EXPECT_EQ(callsOf("item"), 2U);
  // The shared reading of item ids: a decimal text names the item too.
  post(quorvelNoteSummaryUpdated, {{"itemId", "7"}, {"namespace", "a"}});
  EXPECT_EQ(callsOf("item"), 3U);
  // Five notices that must not reload: another item, an inactive namespace, a blank one, a
  // namespace that is not text, and no item id.
  post(quorvelNoteSummaryUpdated, {{"itemId", 8}, {"namespace", "ns"}});
  post(quorvelNoteSummaryUpdated, {{"itemId", 7}, {"namespace", "other"}});
  post(quorvelNoteSummaryUpdated, {{"itemId", 7}, {"namespace", "  "}});
  post(quorvelNoteSummaryUpdated, {{"itemId", 7}, {"namespace", 1}});
  post(quorvelNoteSummaryUpdated, {{"namespace", "ns"}});
  EXPECT_EQ(callsOf("item"), 3U);
  // A day selection ignores item notices.
  update(TimelineSelection::day(dayOf(1)), {"ns"});
  // The namespace is active and the id is the one shown earlier, but a day is selected now.
  post(quorvelNoteSummaryUpdated, {{"itemId", 7}, {"namespace", "ns"}});
  EXPECT_EQ(callsOf("item"), 3U);
}

TEST_F(SummaryPaneModelTest, AMatchingRefreshEventWithAnOverrideReplacesThePageWithoutASpinner) {
  dayAnswers[dayOf(1)] = {Display{"Old", "Day info", true, false}};
  const ScopeSearchContext search{"Budget ", {3, 5}};
  update(TimelineSelection::day(dayOf(1)), {"a", "b"}, search);
  ASSERT_EQ(callsOf("day"), 1U);
  // Cleared because the first load may have set it; from here on it tells whether the override
  // caused a spinner.
  spinnerShown = false;
  // Built from a lower-case query without the trailing space and with the ids swapped, yet it must
  // match the search above. The signature is thus looser than the comparison in update, where a
  // change of case loads again.
  const std::string signature = FilterContextPayload{"budget", {5, 3}}.normalizedSignature();
  const auto refresh = [&](std::vector<std::string> namespaces, std::optional<std::string> filter,
                           std::optional<ManualSummaryDisplayOverride> shownText) {
    post(quorvelSummaryDisplayNeedsRefresh,
         ManualSummaryDisplayRefreshEvent("C0FFEE00-0000-4000-8000-000000000000",
                                          ManualRegenerationTarget::day(dayOf(1), std::move(namespaces)),
                                          std::move(filter), std::move(shownText))
             .userInfo());
  };
  // The namespaces are swapped against the pane's and still match, so a refresh compares them
  // without their order. The override replaces the text and the error flag; the caption, Day info,
  // stays from the loaded page.
  refresh({"b", "a"}, signature, ManualSummaryDisplayOverride{"New", true});
  expectPage("New", "Day info");
  EXPECT_TRUE(shown().configuration.isError);
  EXPECT_FALSE(spinnerShown);
  EXPECT_EQ(callsOf("day"), 1U);
  // Other sources or another filter: not this page.
  refresh({"a"}, signature, ManualSummaryDisplayOverride{"Other", false});
  // Same day and same sources but no filter, while the pane has one, so the event belongs to
  // another page.
  refresh({"a", "b"}, std::nullopt, ManualSummaryDisplayOverride{"Other", false});
  // Has a target type and nothing else, so it cannot be read as a refresh event and is ignored.
  post(quorvelSummaryDisplayNeedsRefresh, nlohmann::json{{"targetType", "day"}});
  expectPage("New", "Day info");
  // Without an override the pane reloads.
  refresh({"a", "b"}, signature, std::nullopt);
  EXPECT_EQ(callsOf("day"), 2U);
  expectPage("Old", "Day info");
}

TEST_F(SummaryPaneModelTest, RegenerationCommandsCarryTheDisplayedTargetAndTheTrimmedFilter) {
  dayAnswers[dayOf(1)] = {Display{"Day", "", true, false}};
  // A blank query gives no filter even though ids 3 and 5 come with it.
  update(TimelineSelection::day(dayOf(1)), {"a", "b"}, ScopeSearchContext{"   ", {3, 5}});
  onMain([&] { model->regenerateTapped(); });
  settle();
  ASSERT_EQ(orchestrator.commands.size(), 1U);
  EXPECT_FALSE(orchestrator.commands[0].filterContext);
  EXPECT_EQ(orchestrator.commands[0].target, ManualRegenerationTarget::day(dayOf(1), {"a", "b"}));
  EXPECT_EQ(orchestrator.commands[0].source, ManualRegenerationSource::sidebarButton);
  EXPECT_EQ(orchestrator.commands[0].requestedAt, clock.wallNow());
  // Completed: the spinner waits for the refresh notice.
  EXPECT_TRUE(shown().spinnerVisible);

  // The new search is a change, so the pane loads and the page replaces the waiting spinner.
  update(TimelineSelection::day(dayOf(1)), {"a", "b"}, ScopeSearchContext{" budget ", {5, 3}});
  orchestrator.result = ManualRegenerationResult::rejected("Invalid manual regeneration request.");
  // Taken after the load of that update, so the one extra call below can only be the reload that
  // follows the rejection.
  const std::size_t loadsBefore = callsOf("day");
  onMain([&] { model->triggerManualRegeneration(ManualRegenerationSource::appMenu); });
  settle();
  ASSERT_EQ(orchestrator.commands.size(), 2U);
  ASSERT_TRUE(orchestrator.commands[1].filterContext);
  EXPECT_EQ(orchestrator.commands[1].filterContext->queryText, "budget");
  EXPECT_EQ(orchestrator.commands[1].filterContext->itemIds, (std::set<std::int64_t>{3, 5}));
  EXPECT_EQ(orchestrator.commands[1].source, ManualRegenerationSource::appMenu);
  EXPECT_NE(orchestrator.commands[1].id, orchestrator.commands[0].id);
  // Rejected: the stored summary comes back, unforced, without the message.
  EXPECT_EQ(callsOf("day"), loadsBefore + 1);
  EXPECT_FALSE(calls.back().force);
  expectPage("Day", "");

  // No command for several items, or for a day without sources.
  update(TimelineSelection::items({1, 2}), {"a"});
  onMain([&] { model->regenerateTapped(); });
  update(TimelineSelection::day(dayOf(3)), {});
  onMain([&] { model->regenerateTapped(); });
  settle();
  // Still two: neither tap reached the orchestrator, since neither selection gives a valid target.
  EXPECT_EQ(orchestrator.commands.size(), 2U);
  expectPlaceholder(Model::kNoSourcesActive);

  // An item's command has no filter, whatever the search.
  itemAnswers[4] = {Display{"Item", "", true, false}};
  update(TimelineSelection::item(4), {"a"}, ScopeSearchContext{"budget", {4}});
  onMain([&] { model->regenerateTapped(); });
  settle();
  ASSERT_EQ(orchestrator.commands.size(), 3U);
  EXPECT_EQ(orchestrator.commands[2].target, ManualRegenerationTarget::item(4));
  EXPECT_FALSE(orchestrator.commands[2].filterContext);
}

TEST_F(SummaryPaneModelTest, ADaypartLoadsWithItsHoursAndRegeneratesOverTheActiveSources) {
  update(TimelineSelection::daypart(dayOf(1), 6, 11), {"b", "a"}, ScopeSearchContext{" rain", {8}});
  ASSERT_EQ(callsOf("daypart"), 1U);
  EXPECT_EQ(calls.back().itemId, 611);  // the two hours
  EXPECT_EQ(calls.back().sources, (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(calls.back().filter);
  EXPECT_EQ(calls.back().filter->queryText, "rain");
  EXPECT_EQ(shown().infoText, "Morning");
  EXPECT_EQ(shown().regenerateTitle, Model::kRegenerateTitle);
  onMain([&] { model->regenerateTapped(); });
  settle();
  ASSERT_EQ(orchestrator.commands.size(), 1U);
  // The target carries the two hours and the sources next to the day, so the command covers just
  // that part of the day.
  EXPECT_EQ(orchestrator.commands[0].target, ManualRegenerationTarget::daypart(dayOf(1), 6, 11, {"b", "a"}));
  ASSERT_TRUE(orchestrator.commands[0].filterContext);
  EXPECT_EQ(orchestrator.commands[0].filterContext->itemIds, std::set<std::int64_t>{8});
}

TEST_F(SummaryPaneModelTest, RegenerateActsOnTheDisplayedSelectionWhileANewOneLoads) {
  dayAnswers[dayOf(1)] = {Display{"Day", "", true, false}};
  update(TimelineSelection::day(dayOf(1)), {"a"});
  // The delay keeps the item loading for the rest of the test. The clock does not move, so the
  // overlay, which would switch the button off after 200 ms, does not appear either.
  itemAnswers[9] = {Display{"Item", "", true, false}, 10s};
  update(TimelineSelection::item(9), {"a"});
  // The item's load keeps the day's page up while it runs.
  ASSERT_EQ(model->displayedSelection(), TimelineSelection::day(dayOf(1)));
  // The model keeps the selected item and the displayed day apart, and the button works on the one
  // whose page the user sees.
  onMain([&] { model->regenerateTapped(); });
  settle();
  ASSERT_EQ(orchestrator.commands.size(), 1U);
  EXPECT_EQ(orchestrator.commands[0].target, ManualRegenerationTarget::day(dayOf(1), {"a"}));
}

TEST_F(SummaryPaneModelTest, QuickMovesWhileALoadRunsStartOneLoadForTheLastItemAfterTheDebounce) {
  // Keeps the first load busy, because moves are held back only while a load runs. Item 2 has no
  // script, as no load should start for it.
  itemAnswers[1] = {Display{"One", "", true, false}, 10s};
  itemAnswers[3] = {Display{"Three", "", true, false}};
  update(TimelineSelection::item(1), {"a"});
  ASSERT_EQ(callsOf("item"), 1U);
  EXPECT_TRUE(model->isItemLoadInFlight());
  EXPECT_EQ(summaries.epochBumps, 1);
  // Starts the waiting time at 0 ms. The move to item 3 at 50 ms starts it again, so the load
  // begins at 50 + 75 = 125 ms. If the wait were not restarted, it would have ended at 75 ms.
  update(TimelineSelection::item(2), {"a"});
  clock.advance(50ms);
  update(TimelineSelection::item(3), {"a"});
  // Now at 124 ms, one millisecond short.
  clock.advance(74ms);
  EXPECT_EQ(callsOf("item"), 1U);
  EXPECT_TRUE(model->isItemLoadDebouncing());
  clock.advance(1ms);
  ASSERT_EQ(callsOf("item"), 2U);
  EXPECT_EQ(calls.back().itemId, 3);
  EXPECT_FALSE(calls.back().force);
  expectPage("Three", "");
  EXPECT_FALSE(model->isItemLoadInFlight());
  EXPECT_FALSE(model->isItemLoadDebouncing());
  // The first item's late page never reaches the screen, and a load at rest starts at once.
  clock.advance(10s);
  expectPage("Three", "");
  itemAnswers[4] = {Display{"Four", "", true, false}};
  // With no load running, the item starts without the wait: its page is up though the clock has
  // not moved.
  update(TimelineSelection::item(4), {"a"});
  expectPage("Four", "");
  // The first page came at 125 ms, before the 200 ms at which an item load with nothing shown
  // turns on the spinner.
  EXPECT_FALSE(spinnerShown);
}

TEST_F(SummaryPaneModelTest, ASlowItemLoadDimsTheShownPageAfter200MsAndReselectingTheShownItemUndimsIt) {
  itemAnswers[1] = {Display{"One", "Info", true, false}};
  update(TimelineSelection::item(1), {"a"});
  expectPage("One", "Info");
  itemAnswers[2] = {Display{"Two", "", true, false}, 1s};
  update(TimelineSelection::item(2), {"a"});
  // One millisecond short of the overlay: the old page is still fully usable.
  clock.advance(199ms);
  EXPECT_FALSE(shown().staleOverlayVisible);
  EXPECT_TRUE(shown().copyEnabled);
  clock.advance(1ms);
  // At 200 ms the old page stays readable but dimmed. Copy and regenerate go off, because the page
  // no longer belongs to the selected item. The button stays visible, so the layout keeps it.
  EXPECT_TRUE(shown().staleOverlayVisible);
  EXPECT_EQ(shown().pageOpacity, Model::kStaleOverlayPageOpacity);
  EXPECT_EQ(shown().content.text, "One");
  EXPECT_FALSE(shown().pageHidden);
  EXPECT_FALSE(shown().spinnerVisible);
  EXPECT_FALSE(shown().copyEnabled);
  EXPECT_FALSE(shown().regenerateHidden);
  EXPECT_FALSE(shown().regenerateEnabled);
  EXPECT_FALSE(model->isRegenerateFullSummaryEnabled());
  // Now at 1200 ms, past the 1000 ms at which the second item answers. The new page takes the
  // overlay away and restores opacity and both buttons.
  clock.advance(1s);
  expectPage("Two", "");
  EXPECT_FALSE(shown().staleOverlayVisible);
  EXPECT_EQ(shown().pageOpacity, 1.0);
  EXPECT_TRUE(shown().copyEnabled);
  EXPECT_TRUE(shown().regenerateEnabled);

  // Back to the shown item before the 200 ms are up: no overlay at all, and its own load applies.
  itemAnswers[2] = {Display{"Two again", "", true, false}, 1s};
  itemAnswers[3] = {Display{"Three", "", true, false}, 1s};
  update(TimelineSelection::item(3), {"a"});
  clock.advance(100ms);
  // At 100 ms the selection is back on the item whose page is up, so that page is no longer stale
  // and the pending overlay has to be dropped.
  update(TimelineSelection::item(2), {"a"});
  // Now at 400 ms, well past the 200 ms mark counted from the move to item 3.
  clock.advance(300ms);
  EXPECT_FALSE(shown().staleOverlayVisible);
  EXPECT_TRUE(shown().copyEnabled);
  // Now at 1400 ms. Item 3's answer came due at 1000 ms and must be ignored. Item 2's own load,
  // even with the 75 ms wait, is due by 100 + 75 + 1000 = 1175 ms, so its new text is up.
  clock.advance(1s);
  expectPage("Two again", "");
  EXPECT_EQ(model->displayedSelection(), TimelineSelection::item(2));
}

TEST_F(SummaryPaneModelTest, ASlowItemLoadWithNothingShownTurnsTheMainSpinner) {
  itemAnswers[5] = {Display{"Five", "", true, false}, 1s};
  update(TimelineSelection::item(5), {"a"});
  clock.advance(200ms);
  // There is no page to dim, so the same 200 ms mark turns on the main spinner, and the overlay
  // and the opacity stay untouched.
  EXPECT_TRUE(shown().spinnerVisible);
  EXPECT_TRUE(shown().placeholderHidden);
  EXPECT_FALSE(shown().staleOverlayVisible);
  EXPECT_EQ(shown().pageOpacity, 1.0);
  clock.advance(1s);
  expectPage("Five", "");
}

TEST_F(SummaryPaneModelTest, AnItemLoadEndingWithoutAPageLeavesNoOverlayBehind) {
  itemAnswers[1] = {Display{"One", "", true, false}};
  update(TimelineSelection::item(1), {"a"});
  // The second item's loader answers nothing before the overlay's 200 ms: the shown page comes
  // back, and no overlay engages later over it.
  itemAnswers[2] = {std::nullopt, 100ms};
  update(TimelineSelection::item(2), {"a"});
  clock.advance(100ms);
  expectPage("One", "");
  EXPECT_EQ(model->displayedSelection(), TimelineSelection::item(1));
  // Now at 600 ms. A timer left over from the ended load would have fired at 200 ms and dimmed a
  // page that is valid.
  clock.advance(500ms);
  EXPECT_FALSE(shown().staleOverlayVisible);
  EXPECT_TRUE(shown().copyEnabled);
  EXPECT_TRUE(shown().regenerateEnabled);
  EXPECT_FALSE(model->isItemLoadInFlight());
}

TEST_F(SummaryPaneModelTest, APlaceholderTheItemLoaderShowsItselfEndsTheLoad) {
  Model::Loaders hooks = loaders();
  hooks.loadItemSummary = [this](std::int64_t, bool) -> asio::awaitable<std::optional<Display>> {
    // Sleeps on the main queue's executor, so the hook goes on there and showPlaceholder is called
    // on the main queue, like the other model calls in these tests.
    auto waiting = platform::awaitOn(main.executor(), clock.sleep(main.executor(), 1s));
    co_await std::move(waiting);
    model->showPlaceholder(Model::kItemBeingProcessed);
    // Returned after the sentence went up. The sentence already ended this load, so the page must
    // not replace it.
    co_return Display{"Late page", "", true, false};
  };
  onMain([&] { model->setLoaders(hooks); });
  update(TimelineSelection::item(6), {"a"});
  EXPECT_TRUE(model->isItemLoadInFlight());
  clock.advance(1s);
  expectPlaceholder(Model::kItemBeingProcessed);
  EXPECT_FALSE(model->isItemLoadInFlight());
  // The late page is not even kept as the last display.
  EXPECT_FALSE(model->lastDisplay());
}

// Adds access to the stored tags and digests, for tests that compare the database before and after
// a regeneration.
class SummaryPaneTagTest : public SummaryPaneModelTest {
 protected:
  // An upsert, so calling it after the model has already looked up the same name gives the id of
  // the existing tag.
  std::int64_t tagId(const std::string& name) {
    return db.onWriteQueue([&] { return *db->knowledge().upsertTag(name); });
  }
  // Stores 3 namespaces times 2 languages, six digests, so a test can see exactly which ones a
  // regeneration removed.
  void storeDigests(std::int64_t id) {
    db.onWriteQueue([&] {
      for (const char* ns : {"a", "b", "c"}) {
        for (const char* lang : {"en", "de"}) {
          db->knowledge().upsertTagSummary(ns, id, lang, "hash", "S", "C", std::nullopt);
        }
      }
    });
  }
};

TEST_F(SummaryPaneTagTest, ATagDigestIsOnePageWithTheTagCaption) {
  // The summary is a single space and counts as missing, so the page begins with the chronology
  // heading. The true at the end is the error flag, which reaches the page's configuration.
  summaries.tagDigest = SummaryServicing::TagSummaryResult{" ", "C", std::nullopt, true};
  update(TimelineSelection::tag("travel"), {"a", "b"});
  const std::int64_t id = tagId("travel");
  ASSERT_EQ(summaries.tagCalls.size(), 1U);
  EXPECT_EQ(summaries.tagCalls[0].tagId, id);
  EXPECT_EQ(summaries.tagCalls[0].namespaces, (std::vector<std::string>{"a", "b"}));
  expectPage("### Chronology\nC", std::string(Model::kTagSummaryInfo));
  EXPECT_TRUE(shown().configuration.isError);
  EXPECT_EQ(shown().regenerateTitle, Model::kRegenerateTitle);

  // No digest: the previous page stays.
  summaries.tagDigest.reset();
  update(TimelineSelection::tag("other"), {"a"});
  expectPage("### Chronology\nC", std::string(Model::kTagSummaryInfo));
}

TEST_F(SummaryPaneTagTest, RegeneratingATagDropsItsStoredDigestsOfTheActiveSourcesAndShowsTheNewOne) {
  const std::int64_t id = tagId("travel");
  storeDigests(id);
  summaries.tagDigest = SummaryServicing::TagSummaryResult{"Old", std::nullopt, std::nullopt, false};
  update(TimelineSelection::tag("travel"), {"a", "b"});
  expectPage(SummaryLabelBuilder::composeTagMarkdown("Old", std::nullopt, std::nullopt), "Tag summary");
  // Loading a tag removes nothing; only the regeneration below does.
  EXPECT_EQ(tagSummaryNamespaces(id).size(), 6U);

  summaries.tagDigest = SummaryServicing::TagSummaryResult{"New", std::nullopt, std::nullopt, false};
  onMain([&] { model->regenerateTapped(); });
  settle();
  // A tag does not go through the orchestrator. The model deletes the stored digests itself and
  // asks the summary service again.
  EXPECT_TRUE(orchestrator.commands.empty());
  // The active sources were a and b, so four digests went, both languages of each, and the two of
  // c remain.
  EXPECT_EQ(tagSummaryNamespaces(id), (std::vector<std::string>{"c/en", "c/de"}));
  EXPECT_EQ(summaries.tagCalls.size(), 2U);
  expectPage(SummaryLabelBuilder::composeTagMarkdown("New", std::nullopt, std::nullopt), "Tag summary");
}

TEST_F(SummaryPaneTagTest, RegeneratingAShownTagAfterTheSelectionMovedOnForcesNothing) {
  const std::int64_t id = tagId("travel");
  storeDigests(id);
  summaries.tagDigest = SummaryServicing::TagSummaryResult{"Tag", std::nullopt, std::nullopt, false};
  update(TimelineSelection::tag("travel"), {"a"});
  // The item is still loading when the button is pressed, so the tag is displayed but no longer
  // selected.
  itemAnswers[9] = {Display{"Item", "", true, false}, 10s};
  update(TimelineSelection::item(9), {"a"});
  ASSERT_EQ(model->displayedSelection(), TimelineSelection::tag("travel"));
  // A day in this position still gets its command. For a tag nothing happens: no digest is
  // deleted, no command is sent, and the item's load is neither forced nor started again.
  onMain([&] { model->regenerateTapped(); });
  clock.advance(10s);
  for (const LoaderCall& call : calls) EXPECT_FALSE(call.force) << call.kind;
  EXPECT_EQ(callsOf("item"), 1U);
  EXPECT_EQ(tagSummaryNamespaces(id).size(), 6U);
  EXPECT_TRUE(orchestrator.commands.empty());
  expectPage("Item", "");
}

TEST(SummaryPaneModelStatics, DemoCaptionsAndRegenerableSelections) {
  // The base text is trimmed and joined to the fixed sentence with a bullet. A blank or empty base
  // gives the sentence alone, without a leading bullet.
  EXPECT_EQ(Model::appendBundledDemoRegenerationInfo(" base "),
            "base \u2022 This is bundled demo content. Regeneration is disabled for bundled demo content.");
  EXPECT_EQ(Model::appendBundledDemoRegenerationInfo("  "),
            "This is bundled demo content. Regeneration is disabled for bundled demo content.");
  EXPECT_EQ(Model::appendBundledDemoRegenerationInfo(""), Model::kDemoRegenerationInfo);
  EXPECT_TRUE(Model::selectionAllowsRegenerate(TimelineSelection::item(1)));
  EXPECT_TRUE(Model::selectionAllowsRegenerate(TimelineSelection::day(dayOf(1))));
  EXPECT_TRUE(Model::selectionAllowsRegenerate(TimelineSelection::daypart(dayOf(1), 6, 11)));
  // The kind of selection decides, not the number of ids: a list with one id is refused too.
  EXPECT_FALSE(Model::selectionAllowsRegenerate(TimelineSelection::items({1})));
  // False even though regenerateTapped does work on a shown tag, so this check does not tell
  // whether a tag can be regenerated.
  EXPECT_FALSE(Model::selectionAllowsRegenerate(TimelineSelection::tag("t")));
}

TEST_F(SummaryPaneModelTest, CopyingWithAndWithoutCitations) {
  dayAnswers[dayOf(1)] = {Display{"Plain text", "", true, false}};
  update(TimelineSelection::day(dayOf(1)), {"a"});
  EXPECT_FALSE(model->summaryCopyHasCitationVariant());
  // Without citations there is nothing to choose, so the click copies directly.
  EXPECT_EQ(onCopy(), Model::CopyButtonOutcome::copied);
  EXPECT_EQ(pasteboard.string(), "Plain text");

  // Holds both citation forms: a link that names item 12, and a bare [#2].
  const std::string cited = "Rain [\\[#1\\]](<quorvel-chat-citation://citation/12>) fell [#2].";
  dayAnswers[dayOf(2)] = {Display{cited, "", true, false}};
  update(TimelineSelection::day(dayOf(2)), {"a"});
  EXPECT_TRUE(model->summaryCopyHasCitationVariant());
  EXPECT_EQ(onCopy(), Model::CopyButtonOutcome::showMenu);
  // Opening the menu copies nothing; the text from the first copy is still there.
  EXPECT_EQ(pasteboard.string(), "Plain text");
  const std::vector<Model::CopyMenuEntry> entries = model->copyMenuEntries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0], (Model::CopyMenuEntry{"Copy without citations", false, true}));
  EXPECT_EQ(entries[1], (Model::CopyMenuEntry{"Copy with citations", true, true}));
  onMain([&] { model->copySummaryWithoutCitations(); });
  // Both citation forms are gone together with the space before them, so there is no double space
  // and none before the full stop.
  EXPECT_EQ(pasteboard.string(), "Rain fell.");
  onMain([&] { model->copySummaryWithCitations(); });
  // The variant with citations is the page's own text, links included.
  EXPECT_EQ(pasteboard.string(), cited);

  // The page's cited items go to the timeline; a spinner or a placeholder sends an empty list.
  EXPECT_EQ(highlights.back(), (std::vector<std::int64_t>{12}));
  // The sentence for several items replaces the page, so the highlight of item 12 must be cleared
  // with an empty list.
  update(TimelineSelection::items({1, 2}), {"a"});
  EXPECT_EQ(highlights.back(), std::vector<std::int64_t>{});
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
