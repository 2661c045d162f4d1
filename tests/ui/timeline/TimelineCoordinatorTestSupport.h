// What the timeline coordinator's tests share: rows and snapshots made short, a snapshot builder
// the test scripts (answers, errors and build times in virtual time), a peer that reads and sets
// the coordinator's private state, and a world of real parts around one coordinator: the main
// queue, the builds and a manual clock on one manual executor, settings and the automation log in a
// temp folder, a logger, a notification centre, a scroll state controller, a signpost sink and a
// recording table.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/Signpost.h"
#include "platform/UserDefaults.h"
#include "support/MainQueueTestSupport.h"
#include "support/PrintedLines.h"
#include "support/RecordingTimelineTableSurface.h"
#include "support/TempDir.h"
#include "support/TimelineCoordinatorParts.h"
#include "ui/timeline/ScrollStateController.h"
#include "ui/timeline/TimelineDragOutFiles.h"
#include "ui/timeline/TimelineRetrievalPresentation.h"
#include "ui/timeline/TimelineSnapshotBuilder.h"
#include "ui/timeline/TimelineTestSupport.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel {

// The coordinator's state that no public member shows, and the fields later parts of the table
// set (scrolling, frozen updates, presentations), for the tests to read and set.
class FlatTimelineTableCoordinatorTestPeer {
 public:
  using Coordinator = FlatTimelineTableCoordinator;

  // Keeps a plain reference, so a peer must not be used after its coordinator is released.
  explicit FlatTimelineTableCoordinatorTestPeer(Coordinator& coordinator) : c_(coordinator) {}

  // Like the other accessors that return a reference, this shows the live container: a reference
  // kept across an apply sees the new contents, so copy what must be compared later.
  const std::vector<Coordinator::RowKind>& kinds() const { return c_.kinds_; }
  const std::vector<std::unique_ptr<Coordinator::DayCache>>& dayCache() const { return c_.dayCache_; }
  const std::vector<std::unique_ptr<Coordinator::DaypartCache>>& daypartCache() const {
    return c_.daypartCache_;
  }
  // The render data each row's cache entry gives: its marks with the row's texts.
  std::vector<std::optional<Coordinator::ItemRenderData>> itemRenderCache() const {
    // The result has one slot per cache entry. A slot stays empty when nothing is cached, when the
    // row is a header, or when the cache is longer than the snapshot, which the bounds check
    // covers.
    std::vector<std::optional<Coordinator::ItemRenderData>> data(c_.itemRenderCache_.size());
    for (std::size_t row = 0; row < data.size(); ++row) {
      const auto* item = row < c_.snapshot_.rows.size() ? c_.snapshot_.rows[row].item() : nullptr;
      if (c_.itemRenderCache_[row] && item != nullptr) {
        data[row] = Coordinator::renderData(*item, *c_.itemRenderCache_[row]);
      }
    }
    return data;
  }
  // The meta each row's cache entry gives, read from the row.
  std::vector<std::optional<Coordinator::ItemMeta>> itemMetaCache() const {
    // Sized by the flags of known rows; a row for which knownMetaRow gives no item keeps an empty
    // slot.
    std::vector<std::optional<Coordinator::ItemMeta>> metas(c_.itemMetaKnown_.size());
    for (std::size_t row = 0; row < metas.size(); ++row) {
      if (const auto* item = c_.knownMetaRow(row)) metas[row] = Coordinator::meta(*item);
    }
    return metas;
  }
  std::unordered_map<std::int64_t, std::int64_t> rowIndexByItemId() const {
    // Copies the coordinator's own map into a standard one for easy comparison. emplace keeps the
    // first row if an id were visited twice.
    std::unordered_map<std::int64_t, std::int64_t> rows;
    c_.rowIndexByItemId_.forEach(
        [&rows](std::int64_t itemId, std::int64_t row) { rows.emplace(itemId, row); });
    return rows;
  }
  const std::vector<std::string>& cachedIDs() const { return c_.cachedIDs_; }
  std::size_t cachedIndexMapSize() const { return c_.cachedIndexMap_.size(); }

  std::uint64_t contextRevision() const { return c_.snapshotContextRevision_; }
  std::uint64_t targetedRevision() const { return c_.targetedPresentationRevision_; }
  std::int64_t reloadGeneration() const { return c_.reloadGeneration_; }
  std::int64_t snapshotGeneration() const { return c_.snapshotGeneration_; }
  bool isBootstrapping() const { return c_.isBootstrappingState_; }
  bool hasCompletedBootstrap() const { return c_.hasCompletedBootstrap_; }
  bool hasReloadTask() const { return c_.reloadCoalesceTask_.has_value(); }
  std::optional<std::int64_t> lastCommittedSectionsHash() const {
    return c_.lastCommittedBuilderSectionsHash_;
  }
  const std::optional<ScrollStateController::Token>& programmaticSwapToken() const {
    return c_.scroll_.programmaticSwapToken;
  }
  bool suppressScrollNotifications() const { return c_.scroll_.suppressNotifications; }
  std::int64_t pendingPostRestoreReconcileToken() const { return c_.pendingPostRestoreReconcileToken_; }
  const std::optional<Coordinator::Anchor>& lastAnchor() const { return c_.lastAnchor_; }
  const std::optional<Coordinator::LastSelection>& lastSelection() const { return c_.lastSelection_; }
  const std::optional<TimelineSelection>& pendingSelection() const { return c_.pendingSelection_; }
  std::optional<std::int64_t> selectionAnchorRow() const { return c_.selectionAnchorRow_; }
  const std::optional<Coordinator::PendingSnapshotEnvelope>& pendingSnapshot() const {
    return c_.pendingSnapshot_;
  }
  bool reloadQueueProcessing() const { return c_.reloadQueueProcessing_; }
  const std::set<std::int64_t>& pendingReloads() const { return c_.pendingReloads_; }
  // Takes the snapshot out as it returns it, so the coordinator has none pending afterwards and a
  // second call gives nothing.
  std::optional<Coordinator::PendingSnapshotEnvelope> takePendingSnapshot() {
    return std::exchange(c_.pendingSnapshot_, std::nullopt);
  }
  // Counts batches, not the rows inside them.
  std::size_t reloadQueueBatches() const { return c_.reloadQueue_.size(); }
  const std::optional<FlatTimelineSnapshot>& cachedFullSnapshot() const { return c_.cachedFullSnapshot_; }
  bool cachedFullSnapshotNeedsRefresh() const { return c_.cachedFullSnapshotNeedsRefresh_; }
  const std::optional<FlatTimelineSnapshot>& cachedSummaryRestoreSnapshot() const {
    return c_.cachedSummaryRestoreSnapshot_;
  }
  // True while any one of the three is held, so a false result proves that all of them were
  // dropped.
  bool hasModeRestoreSnapshots() const {
    return c_.cachedChatRestoreSnapshot_ || c_.cachedSummaryRestoreSnapshot_ ||
           c_.cachedHelpDocsRestoreSnapshot_;
  }

  void setLastSelection(std::optional<Coordinator::LastSelection> selection) {
    c_.lastSelection_ = std::move(selection);
  }
  void setPendingSelection(std::optional<TimelineSelection> selection) {
    c_.pendingSelection_ = std::move(selection);
  }
  void setScrolling(bool scrolling) { c_.isScrolling_ = scrolling; }
  bool isScrolling() const { return c_.isScrolling_; }
  bool freezeUIUpdates() const { return c_.freezeUIUpdates_; }
  std::int64_t updateEpoch() const { return c_.updateEpoch_; }
  const std::optional<ScrollStateController::Token>& scrollToken() const { return c_.scroll_.token; }
  const std::unordered_set<std::int64_t>& visibleItemIds() const { return c_.scroll_.visibleItemIds; }
  bool visiblePromotionRunning() const { return c_.scroll_.visiblePromotion.timer != nullptr; }
  bool hasPrewarmTask() const { return c_.prewarmTask_.has_value(); }
  void addPendingReloads(std::initializer_list<std::int64_t> rows) { c_.pendingReloads_.insert(rows); }
  // Also marks the queue as being processed, so the coordinator looks as if it were in the middle
  // of working it off; nothing is started here to do that.
  void addReloadQueueBatch(std::vector<std::int64_t> rows) {
    c_.reloadQueue_.push_back(std::move(rows));
    c_.reloadQueueProcessing_ = true;
  }
  // at() throws for a row outside the cache, so a wrong index fails the test instead of writing
  // past the end.
  void clearItemRenderData(std::size_t row) { c_.itemRenderCache_.at(row).reset(); }
  // Zero marks the row's meta as not known; the row itself is untouched.
  void clearItemMeta(std::size_t row) { c_.itemMetaKnown_.at(row) = 0; }
  void setSelectionAnchorRow(std::optional<std::int64_t> row) { c_.selectionAnchorRow_ = row; }
  void setFreezeUIUpdates(bool freeze) { c_.freezeUIUpdates_ = freeze; }
  void advanceUpdateEpoch() { ++c_.updateEpoch_; }
  // Moves the counter alone, so a test can make a revision taken earlier differ from the current
  // one without a real presentation update.
  void advanceTargetedRevision() { ++c_.targetedPresentationRevision_; }
  // Writes the context and the numbers straight in. It sets neither the next citation number nor
  // the generation, so a test that depends on those must not expect them to follow from the
  // numbers given.
  void setChatContext(Coordinator::ChatRetrievalContext context,
                      std::unordered_map<std::int64_t, std::int64_t> citationNumbers) {
    c_.retrieval_->chatContext() = std::move(context);
    c_.retrieval_->citationNumbers() = std::move(citationNumbers);
  }
  // The two sets live in different places, the chat's in the retrieval presentation and the
  // summary's in the coordinator itself; both are replaced whole.
  void setHighlightedItemIds(std::unordered_set<std::int64_t> chat,
                             std::unordered_set<std::int64_t> summary) {
    c_.retrieval_->highlightedItemIds() = std::move(chat);
    c_.summaryHighlightedItemIds_ = std::move(summary);
  }
  void setSearchContext(std::optional<Coordinator::SearchContext> context) {
    c_.retrieval_->searchContext() = std::move(context);
  }
  void setHelpDocsNamespace(std::optional<std::string> sourceNamespace) {
    c_.helpDocsSourceNamespace_ = std::move(sourceNamespace);
  }
  // Gives all three modes a copy of the same snapshot, so that a test can see whether a context
  // change drops them all.
  void setModeRestoreSnapshots(const FlatTimelineSnapshot& snapshot) {
    c_.cachedChatRestoreSnapshot_ = snapshot;
    c_.cachedSummaryRestoreSnapshot_ = snapshot;
    c_.cachedHelpDocsRestoreSnapshot_ = snapshot;
  }

  // The presentations' state.
  const std::optional<Coordinator::SearchContext>& searchContext() const {
    return c_.retrieval_->searchContext();
  }
  const std::optional<Coordinator::ChatRetrievalContext>& chatContext() const {
    return c_.retrieval_->chatContext();
  }
  const std::unordered_map<std::int64_t, std::int64_t>& chatCitationNumbers() const {
    return c_.retrieval_->citationNumbers();
  }
  std::int64_t chatCitationNextNumber() const { return c_.retrieval_->nextCitationNumber(); }
  std::uint64_t chatContextGeneration() const { return c_.retrieval_->generation(); }
  const std::unordered_set<std::int64_t>& chatHighlightedItemIds() const {
    return c_.retrieval_->highlightedItemIds();
  }
  const std::unordered_set<std::int64_t>& summaryHighlightedItemIds() const {
    return c_.summaryHighlightedItemIds_;
  }
  const std::optional<FlatTimelineSnapshot>& cachedChatRestoreSnapshot() const {
    return c_.cachedChatRestoreSnapshot_;
  }
  const std::optional<FlatTimelineSnapshot>& cachedHelpDocsRestoreSnapshot() const {
    return c_.cachedHelpDocsRestoreSnapshot_;
  }
  const std::optional<std::string>& helpDocsNamespace() const { return c_.helpDocsSourceNamespace_; }
  bool inSummaryView() const { return c_.summaryViewContext_.has_value(); }
  void setLastSnapshotTotalWords(std::int64_t words) { c_.lastSnapshotTotalWords_ = words; }
  void dropCachedFullSnapshot() { c_.cachedFullSnapshot_.reset(); }

  // Drag-out.
  const std::vector<std::int64_t>& dragSelectionItemIds() const { return c_.drag_.files->selectionItemIds(); }
  // The drag accessors read through the coordinator's drag file object, which has to exist when
  // they are called.
  std::int64_t dragPayloadGeneration() const { return c_.drag_.files->generation(); }
  const std::optional<Coordinator::DragPayloadCacheKey>& dragPayloadCacheKey() const {
    return c_.drag_.files->cachedKey();
  }
  const std::optional<DragCombinedExportDocument>& dragPayloadCacheDocument() const {
    return c_.drag_.files->cachedDocumentValue();
  }
  bool hasDragPayloadWarmTask() const { return c_.drag_.files->hasWarmTask(); }
  const std::optional<Coordinator::PendingDragSession>& pendingDragSession() const {
    return c_.drag_.pendingSession;
  }
  const std::optional<std::filesystem::path>& activeDragTempFile() const {
    return c_.drag_.files->activeFile();
  }
  std::size_t pendingDragTempCleanups() const { return c_.drag_.files->pendingCleanupCount(); }

 private:
  Coordinator& c_;
};

namespace testing_support {

using Row = FlatTimelineSnapshot::Row;

// sig becomes the content signature while key and title stay the same, so two calls with one
// dayKey and different sigs give the same day with changed content.
inline Row dayRow(const std::string& dayKey, std::int64_t sig = 1, bool isReady = true) {
  FlatTimelineSnapshot::DayRow day;
  day.dayKey = dayKey;
  day.displayTitle = "Day " + dayKey;
  day.isReady = isReady;
  day.contentSig = sig;
  return Row{day};
}

// The hours go in unchecked and the title uses the start alone: 6 and 12 give "Part 6" with the
// range "6-12".
inline Row daypartRow(const std::string& dayKey, std::int64_t startHour, std::int64_t endHour,
                      std::int64_t sig = 1, bool isReady = true) {
  FlatTimelineSnapshot::DaypartRow daypart;
  daypart.dayKey = dayKey;
  daypart.startHour = startHour;
  daypart.endHour = endHour;
  daypart.title = "Part " + std::to_string(startHour);
  daypart.rangeText = std::to_string(startHour) + "-" + std::to_string(endHour);
  daypart.isReady = isReady;
  daypart.contentSig = sig;
  return Row{daypart};
}

// "note:<id>", titled "Item <id>" unless told, at "notes/<id>.md".
inline Row itemRow(std::int64_t itemId, std::int64_t sig = 1,
                   std::optional<std::string> title = std::nullopt) {
  FlatTimelineSnapshot::ItemRow item;
  item.id = "note:" + std::to_string(itemId);
  item.itemId = itemId;
  // Only an absent title gets the default; an empty string that is passed in stays empty.
  item.title = title.value_or("Item " + std::to_string(itemId));
  item.itemURL = "notes/" + std::to_string(itemId) + ".md";
  item.timeString = "09:00";
  item.iconName = "doc.text";
  item.contentSig = sig;
  return Row{item};
}

inline FlatTimelineSnapshot snapshotOf(std::vector<Row> rows) {
  FlatTimelineSnapshot snapshot;
  snapshot.rows = std::move(rows);
  return snapshot;
}

// One day's header and daypart header, then the items with the given ids.
inline FlatTimelineSnapshot dayOfItems(const std::string& dayKey, const std::vector<std::int64_t>& itemIds) {
  // The two headers take rows 0 and 1, so the first item is at row 2 and the row count is the
  // number of ids plus two.
  std::vector<Row> rows{dayRow(dayKey), daypartRow(dayKey, 6, 12)};
  for (const std::int64_t id : itemIds) rows.push_back(itemRow(id));
  return snapshotOf(std::move(rows));
}

// Consecutive ids from first on: 5 and 3 give 5, 6, 7. A count of zero or less gives an empty
// list.
inline std::vector<std::int64_t> rangeOfIds(std::int64_t first, std::int64_t count) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = first; id < first + count; ++id) ids.push_back(id);
  return ids;
}

// Up to four days in random order, each with a random choice of its four dayparts holding up to
// five items: days, items and their signatures come from small ranges, so consecutive snapshots
// share rows, change some, repeat identities now and then and sometimes reorder them.
inline FlatTimelineSnapshot randomSnapshot(std::mt19937& random) {
  // Both ends are included. The generator is captured by reference, so each pick moves the
  // caller's sequence on and successive snapshots differ.
  const auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::vector<Row> rows;
  // Zero is a possible draw, so the empty snapshot is among the cases.
  const int days = pick(0, 4);
  for (int day = 0; day < days; ++day) {
    // Keys run from 2025-03-10 to 2025-03-14 and are drawn independently, so one day can appear
    // twice in a snapshot, in any order.
    const std::string key = "2025-03-" + std::to_string(10 + pick(0, 4));
    rows.push_back(dayRow(key, pick(1, 2)));
    for (const std::int64_t start : {0, 6, 12, 18}) {
      if (pick(0, 1) == 0) continue;
      // The parts end five hours after their start (0-5, 6-11, 12-17, 18-23), unlike the 6-12 of
      // dayOfItems.
      rows.push_back(daypartRow(key, start, start + 5));
      const int items = pick(0, 5);
      // Ids are drawn with repetition from 1 to 40, so an item can occur more than once, under the
      // same or another daypart.
      for (int item = 0; item < items; ++item) rows.push_back(itemRow(pick(1, 40), pick(1, 2)));
    }
  }
  return snapshotOf(std::move(rows));
}

// Answers builds from a script: each call takes the next step (a result or an error, after a
// virtual build time), or, once the script is used up, the fallback result. Records every call.
class ScriptedTimelineSnapshotBuilder final : public TimelineSnapshotBuilder {
 public:
  // What one build was asked for. A help docs build has its namespace set and a default query; an
  // ordinary build has no namespace. The time is filled in when the call is recorded.
  struct Call {
    std::optional<std::string> helpDocsNamespace;
    TimelineQuery query;
    std::optional<std::int64_t> previousSectionsHash;
    std::optional<std::vector<ItemHeader>> overrideHeaders;
    std::chrono::milliseconds at{};
  };
  // Holds either a result or an error to throw, and the virtual time that passes before it comes
  // out.
  struct Step {
    std::variant<BuildResult, std::exception_ptr> outcome;
    std::chrono::milliseconds buildTime{0};
  };

  // Only stores the reference: the coordinator world creates its builder while its own members are
  // still being initialised, when just the base part is complete.
  explicit ScriptedTimelineSnapshotBuilder(ManualMainQueueWorld& world) : world_(world) {}

  // Steps are used in the order they were added, results and errors alike, one per build.
  void answer(BuildResult result, std::chrono::milliseconds buildTime = std::chrono::milliseconds(0)) {
    steps.push_back({std::move(result), buildTime});
  }
  void fail(std::exception_ptr error, std::chrono::milliseconds buildTime = std::chrono::milliseconds(0)) {
    steps.push_back({std::move(error), buildTime});
  }

  asio::awaitable<BuildResult> buildSnapshot(
      TimelineQuery query, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders) const override {
    // The trailing empty value is the call's time, which run sets.
    return run(Call{std::nullopt, std::move(query), previousSectionsHash, std::move(overrideHeaders), {}});
  }
  asio::awaitable<BuildResult> buildHelpDocsSnapshot(
      std::string sourceNamespace, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders) const override {
    return run(Call{std::move(sourceNamespace), {}, previousSectionsHash, std::move(overrideHeaders), {}});
  }

  // Mutable, like calls, because the interface's build methods are const while each build uses up
  // a step and adds a record.
  mutable std::deque<Step> steps;
  BuildResult fallback;
  mutable std::vector<Call> calls;
  // Builds that came through their build time; a cancelled one ends in it.
  mutable int finishedBuilds = 0;

 private:
  asio::awaitable<BuildResult> run(Call call) const {
    // run is an ordinary function and no coroutine, so the call is recorded and its step taken as
    // soon as a build is requested, even if the returned awaitable is never resumed.
    call.at = world_.elapsed();
    calls.push_back(std::move(call));
    // Copies the fallback at the time of the call, so a test that changes it later affects the
    // following builds and not one already running.
    Step step{fallback, std::chrono::milliseconds(0)};
    if (!steps.empty()) {
      step = std::move(steps.front());
      steps.pop_front();
    }
    return play(world_.clock, std::move(step), finishedBuilds);
  }
  // Static, with the step passed by value, so the coroutine owns its outcome. The clock and the
  // counter remain references, and the world and the builder must outlive a running build.
  static asio::awaitable<BuildResult> play(platform::Clock& clock, Step step, int& finished) {
    // A build time of zero skips the sleep and leaves no timer behind. A build cancelled during
    // the sleep does not reach the counter below.
    if (step.buildTime.count() > 0) co_await clock.sleep(step.buildTime);
    // Counted before the outcome is looked at, so a build that throws its scripted error counts as
    // finished too.
    ++finished;
    if (auto* error = std::get_if<std::exception_ptr>(&step.outcome)) std::rethrow_exception(*error);
    co_return std::get<BuildResult>(std::move(step.outcome));
  }

  ManualMainQueueWorld& world_;
};

// The hash comes before the word count in the parameters but after it in BuildResult, so mind the
// order when adding a field.
inline TimelineSnapshotBuilder::BuildResult resultOf(FlatTimelineSnapshot snapshot, std::int64_t sectionsHash,
                                                     std::int64_t totalWords = 100) {
  return {std::move(snapshot), totalWords, sectionsHash};
}

// Builds a coordinator around recording parts but neither installs the table nor begins the
// bootstrap; tests choose that order themselves through install, hydrate and show.
class TimelineCoordinatorWorld : public ManualMainQueueWorld {
 public:
  using Coordinator = FlatTimelineTableCoordinator;

  // The row updates read database (none: they are not exercised).
  explicit TimelineCoordinatorWorld(SourcesDatabase* database = nullptr) {
    logger.setLogLevel(LogLevel::full);
    for (std::string_view name : {quorvelScrollingBegan, quorvelScrollingEnded}) {
      // Observing starts before the coordinator is made, so a notice from its very beginning would
      // be recorded too.
      scrollObservations.push_back(center.addObserver(
          std::string(name),
          [this](const platform::Notification& notice) { scrollNotices.push_back(notice.name); }));
    }
    coordinator = parts.makeCoordinator(builder, &berlinCache(), database);
    // The callbacks count on this object, which is possible because the destructor releases the
    // coordinator before the counters go.
    coordinator->callbacks().onSnapshotApplied = [this] { ++snapshotsApplied; };
    coordinator->callbacks().onInitialSnapshotRendered = [this] { ++initialSnapshotsRendered; };
  }
  ~TimelineCoordinatorWorld() {
    // The order matters: the coordinator goes first, then work it left on the queues runs while
    // the parts still exist, and only then are the faults checked, so late table calls are
    // included. If a test has already released the coordinator, the reset does nothing.
    coordinator.reset();
    manual.runUntilIdle();
    EXPECT_EQ(table.faults, std::vector<std::string>{}) << "calls that did not fit the table's rows";
  }

  // Makes a new peer for each use and dereferences the coordinator, so it must not be called after
  // a test has released it.
  FlatTimelineTableCoordinatorTestPeer peer() { return FlatTimelineTableCoordinatorTestPeer(*coordinator); }

  void install() {
    onMain([&] { coordinator->install(table); });
  }
  // Past the bootstrap with the sources a and b, the first reload still to come.
  void hydrate() {
    // Both calls run in one turn of the main queue, so no queued work comes between them. The true
    // flag ends the bootstrap at once; with the debounce of 120 ms, the first build starts when
    // the clock is moved on that far.
    onMain([&] {
      coordinator->beginBootstrap();
      coordinator->setActiveSources({"a", "b"}, true, "set-1");
    });
  }
  // Shows the snapshot as a first build result would, with its hash committed.
  void show(const FlatTimelineSnapshot& snapshot, std::int64_t sectionsHash = 1) {
    // The stamp is taken right at the call, so the snapshot counts as current. To test a stale
    // one, take the stamp earlier and apply the snapshot directly.
    onMain([&] {
      coordinator->applySnapshot(snapshot, coordinator->currentSnapshotFreshnessStamp(),
                                 Coordinator::BuilderSnapshotCommit{sectionsHash, 100, std::nullopt, 100});
    });
  }
  // Applies the snapshot as a diff and returns the lines it logged.
  std::vector<std::string> diff(const FlatTimelineSnapshot& snapshot) {
    std::vector<std::string> lines;
    // The lines are captured inside the closure, around the apply alone, so output from other
    // queued work stays out. No builder commit is passed, hence the nullopt.
    onMain(
        [&] { lines = printedLines([&] { coordinator->applySnapshotImmediate(snapshot, std::nullopt); }); });
    return lines;
  }
  void expectTableMatchesSnapshot() {
    EXPECT_EQ(table.faults, std::vector<std::string>{});
    // Checks that three views agree: the table's row count, the snapshot's rows and the cached
    // identities. A diff that misses an insert or a removal breaks the first comparison.
    EXPECT_EQ(table.numberOfRows(), static_cast<std::int64_t>(coordinator->snapshot().rows.size()));
    EXPECT_EQ(peer().cachedIDs(), Coordinator::identities(coordinator->snapshot()));
  }

  std::vector<UIAutomationEvent> automationEvents(UIAutomationEvent::Kind kind) {
    // Runs queued work first, so events still on their way reach the file. As a side effect, main
    // queue work that is ready runs as well, but no timer moves on.
    manual.runUntilIdle();
    std::vector<UIAutomationEvent> events;
    // Reads the file from its start on each call, so the result holds the events since the test
    // began; compare with an earlier count to see what is new. If the file cannot be opened, the
    // result is empty.
    std::ifstream in(automationFile);
    for (std::string line; std::getline(in, line);) {
      // A line that is not valid JSON throws and fails the test, while one that gives no event, or
      // one of another kind, is skipped.
      if (auto event = UIAutomationEvent::fromJson(nlohmann::json::parse(line));
          event && event->kind == kind) {
        events.push_back(*event);
      }
    }
    return events;
  }
  // Returns the messages of single events and leaves other signpost types out. Unlike
  // automationEvents it does not run the queue first, so the caller has to do that.
  std::vector<std::string> signpostEvents(std::string_view name) const {
    std::vector<std::string> messages;
    for (const platform::SignpostRecord& record : signpostSink.records()) {
      if (record.type == platform::SignpostType::event && record.name == name)
        messages.push_back(record.message);
    }
    return messages;
  }

  // Declared before the parts, which put their files in it, so the folder is removed after they
  // are gone.
  TempDir folder;
  TimelineCoordinatorParts parts{manual, main, clock, folder.path(), /*recording=*/true};
  // This and the references below are short names for members of parts and own nothing; they have
  // to follow parts in the declaration order.
  platform::UserDefaults& defaults = parts.defaults;
  LogManager& logger = parts.logger;
  const std::filesystem::path& automationFile = parts.automationFile;
  platform::NotificationCenter& center = parts.center;
  ScrollStateController& scrollState = parts.scrollState;
  platform::SignpostSink& signpostSink = parts.signpostSink;
  // Shared with the coordinator, so the test can go on scripting answers and reading the calls
  // after handing it over.
  std::shared_ptr<ScriptedTimelineSnapshotBuilder> builder =
      std::make_shared<ScriptedTimelineSnapshotBuilder>(*this);
  RecordingTimelineTableSurface table;
  std::vector<std::string> scrollNotices;
  // Declared after scrollNotices, so the observations are destroyed before the vector that their
  // callbacks fill.
  std::vector<platform::NotificationCenter::Observation> scrollObservations;
  int snapshotsApplied = 0;
  int initialSnapshotsRendered = 0;
  // Comes last because it uses the members above. A test may reset it early to see what a release
  // does.
  std::shared_ptr<Coordinator> coordinator;
};

}  // namespace testing_support
}  // namespace quorvel
