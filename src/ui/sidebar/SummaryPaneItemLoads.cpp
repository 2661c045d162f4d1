// The Summary pane's item path: when an item load starts, the overlay that dims an outdated page,
// the one read an item load makes, the choice of text, and the not-ready gate with its repair and
// re-queue.
#include "ui/sidebar/SummaryPaneModel.h"

#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "core/models/AIOperationalMode.h"
#include "core/net/YouTubeMetadata.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceStore.h"
#include "knowledge/SummaryService.h"
#include "knowledge/SummaryServicing.h"
#include "platform/Clock.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "sources/ProcessingPipelineControl.h"
#include "ui/sidebar/SummaryLabelBuilder.h"

namespace quorvel {

namespace {

// Counts bullets written, not lines read: blank lines in the text do not use up the limit.
constexpr std::size_t kSummaryPaneHeuristicLines = 5;
// A line of 120 characters is kept whole. One of 121 is cut to 117 and gets an ellipsis, 118
// characters in all.
constexpr std::int64_t kSummaryPaneHeuristicLineCharacters = 120;
constexpr std::int64_t kSummaryPaneHeuristicCutCharacters = 117;

}  // namespace

// ---- Starting an item load -----------------------------------------------------------------------

void SummaryPaneModel::loadItemSelectionSummary(std::int64_t itemId, const TimelineSelection& selection,
                                                SummaryItemLoadPolicy loadPolicy, bool showsStaleOverlay) {
  // Entry of the item path: it retires whatever item load came before, decides what happens to the
  // page still on screen, then starts the read now or after the debounce.
  assertOnMainQueue("loadItemSelectionSummary(itemId:selection:loadPolicy:showsStaleOverlay:)");
  // Raised before anything else. Earlier waits, loads and overlay timers compare their own number
  // with this one, so they step aside even if their cancellation comes too late to stop them.
  const std::uint64_t generation = ++itemLoadGeneration_;
  const bool showsRequested = displayedSelection_ == selection;
  // Must be worked out before the pending debounce is dropped below, or a load that was still
  // waiting would not count as busy.
  const bool busy = isItemLoadInFlight_ || itemDebounceTask_.has_value();

  if (itemDebounceTask_) itemDebounceTask_->cancel();
  itemDebounceTask_.reset();
  // The flight flag stays: only the load it belongs to, or an invalidation, clears it.
  if (currentTask_) currentTask_->cancel();
  currentTask_.reset();

  // The page on screen already belongs to the requested selection, as in a refresh, so it is not
  // outdated and must not be dimmed.
  if (showsRequested) {
    dismissItemStaleOverlay();
  } else if (showsStaleOverlay) {
    // This also runs with nothing displayed. When the delay ends, the overlay then takes the form
    // of a spinner in place of the placeholder.
    scheduleItemStaleOverlay(generation, selection);
  } else if (!displayedSelection_) {
    dismissItemStaleOverlay();
  } else {
    // Another page is shown: an overlay already engaged over it stays.
    cancelItemStaleOverlayTimer();
  }

  // In quick browsing under debouncedWhenBusy the first item loads at once. A second one picked
  // during that load waits, and a third drops the second's wait and starts its own, so items
  // passed over are never read.
  const bool debounce = loadPolicy == SummaryItemLoadPolicy::debounced ||
                        (loadPolicy == SummaryItemLoadPolicy::debouncedWhenBusy && busy);
  if (!debounce) {
    startItemSummaryLoad(itemId, selection, generation);
    return;
  }
  // The handle is kept both to cancel the wait and as a sign of being busy for the next call.
  itemDebounceTask_ =
      platform::coSpawn(services_.mainQueue.executor(),
                        itemLoadDebounce(liveness_, services_.clock, itemId, selection, generation));
}

// Works from a Liveness instead of the model itself, since the model may be destroyed during the
// wait.
asio::awaitable<void> SummaryPaneModel::itemLoadDebounce(Liveness liveness, platform::Clock& clock,
                                                         std::int64_t itemId, TimelineSelection selection,
                                                         std::uint64_t generation) {
  // A cancelled wait ends the task.
  co_await clock.sleep(kItemLoadDebounce);
  SummaryPaneModel* self = platform::aliveObject(liveness);
  if (self == nullptr || self->itemLoadGeneration_ != generation || self->currentSelection_ != selection)
    co_return;
  // Emptied before the load starts: a handle left behind would make later loads count as busy long
  // after this wait was over.
  self->itemDebounceTask_.reset();
  self->startItemSummaryLoad(itemId, selection, generation);
}

// Turns the flight flag on. runItemSummaryLoad() turns it off at its end if its generation is
// still current; otherwise the newer load or the invalidation answers for it.
void SummaryPaneModel::startItemSummaryLoad(std::int64_t itemId, const TimelineSelection& selection,
                                            std::uint64_t generation) {
  assertOnMainQueue("startItemSummaryLoad(itemId:selection:generation:)");
  isItemLoadInFlight_ = true;
  platform::TaskHandle task = platform::coSpawn(services_.mainQueue.executor(),
                                                runItemSummaryLoad(liveness_, itemId, selection, generation));
  if (currentTask_) currentTask_->cancel();
  currentTask_ = std::move(task);
}

// Returns the model or null, so that a caller can join the liveness check and this one in a single
// pointer. The generation catches a second load of the same item, the selection a change of what
// is selected.
SummaryPaneModel* SummaryPaneModel::currentItemLoad(std::uint64_t generation,
                                                    const TimelineSelection& selection) {
  if (generation != itemLoadGeneration_ || currentSelection_ != selection) return nullptr;
  return this;
}

asio::awaitable<void> SummaryPaneModel::runItemSummaryLoad(Liveness liveness, std::int64_t itemId,
                                                           TimelineSelection selection,
                                                           std::uint64_t generation) {
  // From here a cancellation no longer throws at the next wait. The steps ask for it themselves,
  // so the clean-up at the end is always reached.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Every step first checks that the model is there, the load is still the current one and the task
  // was not cancelled; the first failed check skips to the end.
  const auto current = [&liveness, &selection, generation]() -> SummaryPaneModel* {
    SummaryPaneModel* self = platform::aliveObject(liveness);
    return self != nullptr ? self->currentItemLoad(generation, selection) : nullptr;
  };
  SummaryPaneModel* self = nullptr;
  // A loop that runs once, used so that break leads to the clean-up below. Returning early instead
  // could leave the flight flag on, and later debouncedWhenBusy loads would then wait for no
  // reason.
  do {
    if ((self = current()) == nullptr) break;
    if (co_await platform::isCancelled()) break;
    {
      auto bumping = self->services_.summaries.bumpManualEpoch();
      co_await std::move(bumping);
    }
    // The pointer is fetched again after each wait: the model may have been destroyed or moved on
    // to another item meanwhile.
    if ((self = current()) == nullptr) break;
    if (co_await platform::isCancelled()) break;
    std::optional<DisplayContext> result;
    // A copy: the loader's frame may use its function object after the model has gone.
    const Loaders loaders = self->loaders_;
    if (loaders.loadItemSummary) {
      // Never forced: loadSummary() sends forced loads through performLoad() instead.
      auto loading = loaders.loadItemSummary(itemId, false);
      result = co_await awaitLoader(std::move(loading));
    }
    // This check also protects the sentences itemSummary() puts up. showPlaceholder() raises the
    // item generation, so after "being processed" or "no longer exists" the load is no longer
    // current and does not settle over them.
    if ((self = current()) == nullptr) break;
    if (co_await platform::isCancelled()) break;
    if (result) {
      self->apply(*result, selection);
    } else {
      self->settlePresentationWithoutResult();
    }
  } while (false);
  self = platform::aliveObject(liveness);
  // If the generation has moved on, the flag describes a newer load or was already cleared, and
  // must be left alone.
  if (self != nullptr && self->itemLoadGeneration_ == generation) self->isItemLoadInFlight_ = false;
}

// ---- The stale overlay ---------------------------------------------------------------------------

void SummaryPaneModel::scheduleItemStaleOverlay(std::uint64_t generation,
                                                const TimelineSelection& selection) {
  // Cancelling raises the schedule number, so it has to come before the number is read for the new
  // timer. Read earlier, it would already be outdated when the timer checks it.
  cancelItemStaleOverlayTimer();
  const std::uint64_t schedule = itemStaleOverlaySchedule_;
  itemStaleOverlayTask_ =
      platform::coSpawn(services_.mainQueue.executor(),
                        itemStaleOverlayTimer(liveness_, services_.clock, generation, selection, schedule));
}

// Engages the overlay only if the load is still running its course after the delay, so an item
// that loads quickly replaces the old page without any dimming.
asio::awaitable<void> SummaryPaneModel::itemStaleOverlayTimer(Liveness liveness, platform::Clock& clock,
                                                              std::uint64_t generation,
                                                              TimelineSelection selection,
                                                              std::uint64_t schedule) {
  co_await clock.sleep(kItemStaleOverlayDelay);
  SummaryPaneModel* self = platform::aliveObject(liveness);
  // Catches a timer whose sleep had already ended when it was cancelled: the handle could no
  // longer stop it, but the number no longer matches.
  if (self == nullptr || self->itemStaleOverlaySchedule_ != schedule) co_return;
  // If the requested page has arrived in the meantime, dimming it would mark a fresh page as
  // outdated.
  if (self->currentItemLoad(generation, selection) == nullptr || self->displayedSelection_ == selection)
    co_return;
  self->itemStaleOverlayTask_.reset();
  self->engageItemStaleOverlay();
}

void SummaryPaneModel::cancelItemStaleOverlayTimer() {
  // Raised even when no timer is pending, which costs nothing and retires one that is just waking
  // up.
  ++itemStaleOverlaySchedule_;
  if (itemStaleOverlayTask_) itemStaleOverlayTask_->cancel();
  itemStaleOverlayTask_.reset();
}

void SummaryPaneModel::engageItemStaleOverlay() {
  assertOnMainQueue("engageItemStaleOverlay()");
  // With text on screen the old page stays readable under the overlay. Without any there is
  // nothing to dim, so the spinner takes the placeholder's place.
  if (lastDisplay_ && !isBlank(currentText_)) {
    presentation_.pageOpacity = kStaleOverlayPageOpacity;
    presentation_.staleOverlayVisible = true;
  } else {
    presentation_.placeholderHidden = true;
    presentation_.spinnerVisible = true;
  }
  // Publishes.
  applyDisplayedSummaryActionControls(true);
}

// Undoes the dimming, gives the buttons back the state the displayed page allows, and publishes
// even if no overlay was up. It does not take down the spinner: apply() and publishWithoutPage()
// decide that.
void SummaryPaneModel::dismissItemStaleOverlay() {
  cancelItemStaleOverlayTimer();
  presentation_.pageOpacity = 1.0;
  presentation_.staleOverlayVisible = false;
  applyDisplayedSummaryActionControls(false);
}

// Ends the debounce, the overlay and the busy state, but leaves currentTask_ running. With the
// generation raised, an item load still under way can finish yet no longer writes to the pane.
void SummaryPaneModel::cancelItemFreshnessState(bool invalidateGeneration) {
  if (invalidateGeneration) ++itemLoadGeneration_;
  if (itemDebounceTask_) itemDebounceTask_->cancel();
  itemDebounceTask_.reset();
  isItemLoadInFlight_ = false;
  // Drops the overlay timer too.
  dismissItemStaleOverlay();
}

// ---- Reading an item -----------------------------------------------------------------------------

std::optional<SummaryPaneModel::ItemSummaryLoadSnapshot> SummaryPaneModel::readItemSummaryLoadSnapshot(
    SourcesDatabase& db, std::int64_t itemId, std::string_view lang) {
  // Everything the item path decides on is gathered here in one read, so text, processing state
  // and flags belong together. It must be called with the store of a running read, as
  // readSnapshot() does.
  std::optional<Item> item = db.items().getItemById(itemId);
  if (!item) return std::nullopt;
  ItemSummaryLoadSnapshot snapshot;
  // The fields of the item are read here and below while it is still intact; it is moved into the
  // snapshot only at the end.
  snapshot.subtitle = SummaryLabelBuilder::subtitleSync(db, *item);
  snapshot.isInternal = db.sources().isSourceInternal(item->sourceId);
  snapshot.isBundledDemo = db.items().isBundledDemoItem(itemId);
  snapshot.isYouTube = item->metadata && YouTubeMetadata::isYouTube(*item->metadata);

  // A long summary written before the item last changed is ignored, not deleted.
  const std::string expectedHash =
      SummaryService::fullSummaryInputsHash(itemId, item->wordCount, item->modifiedAt);
  if (const auto full = db.knowledge().getItemFullSummary(itemId, lang);
      full && full->inputsHash == expectedHash) {
    // A stored summary made of white space alone counts as none, so it can neither hide the short
    // one nor show an empty page.
    std::string text = trimWhitespaceAndNewlines(full->summary);
    if (!text.empty()) snapshot.cachedFullSummary = std::move(text);
  }
  // The model's failure placeholder is never shown, in whatever language it was stored.
  const auto usable = [](std::string text) {
    // Turns white space and the failure placeholder alike into an empty string, which leaves the
    // code below a single test for "nothing to show".
    text = trimWhitespaceAndNewlines(text);
    return SummaryService::isMicroSummaryFailurePlaceholder(text) ? std::string() : text;
  };
  if (const auto stored = db.knowledge().getItemSummary(itemId, lang))
    snapshot.microSummary = usable(stored->summary);
  // A summary in another language is better than none, but it is looked for only after the
  // requested language has given nothing usable.
  if (snapshot.microSummary.empty()) {
    if (const auto any = db.knowledge().getAnyValidItemSummary(itemId, SummaryService::kFailurePlaceholder)) {
      snapshot.microSummary = usable(any->summary);
    }
  }
  snapshot.hasRenderableSummary = !snapshot.microSummary.empty() || snapshot.cachedFullSummary.has_value();

  // An item without a stored state is read as state 0.
  const PipelineProcessingState state =
      pipelineProcessingStateFrom(db.processing().getProcessingState(itemId).value_or(0));
  snapshot.isActiveProcessing = isActiveWork(state);
  // Marks an item whose state claims the summary stage is done although no text exists. An item at
  // an earlier state is not reset, since the stage still lies ahead of it, and one being worked on
  // is left to finish.
  snapshot.shouldResetToSummaryStage = !snapshot.hasRenderableSummary && !snapshot.isActiveProcessing &&
                                       rawValue(state) >= rawValue(PipelineProcessingState::summaryComplete);
  // Has to stay last, after the final use of the local item.
  snapshot.item = std::move(*item);
  return snapshot;
}

SummaryPaneModel::ItemSummaryReadiness SummaryPaneModel::readinessOf(
    const std::optional<ItemSummaryLoadSnapshot>& snapshot) {
  if (!snapshot) return {};
  // Filled by position: the order here must follow the order of the fields in
  // ItemSummaryReadiness.
  return ItemSummaryReadiness{snapshot->hasRenderableSummary, snapshot->isActiveProcessing,
                              snapshot->shouldResetToSummaryStage, snapshot->isInternal,
                              snapshot->isBundledDemo};
}

asio::awaitable<std::optional<SummaryPaneModel::ItemSummaryLoadSnapshot>> SummaryPaneModel::readSnapshot(
    SourcesDatabase& database, std::int64_t itemId, std::string lang) {
  // The language is moved into the function object, so the read owns its text and does not depend
  // on the caller's string.
  auto read = [itemId, lang = std::move(lang)](SourcesDatabase& db) {
    return readItemSummaryLoadSnapshot(db, itemId, lang);
  };
  auto reading = database.performRead(std::move(read));
  co_return co_await std::move(reading);
}

// Stands in for a missing description of a help page. The text "a", a blank line and " b " become
// two bullets, "a" and "b"; text with no visible line gives an empty string.
std::string SummaryPaneModel::heuristicSummary(std::string_view text) {
  std::string summary;
  std::size_t lines = 0;
  for (const std::string& piece : splitOmittingEmpty(text, '\n')) {
    if (lines == kSummaryPaneHeuristicLines) break;
    const std::string_view line = trimmedView(piece);
    if (line.empty()) continue;
    // The break goes before each bullet but the first, so the result never ends in a line break.
    if (lines > 0) summary += '\n';
    summary += "\u2022 ";
    if (characterCount(line) > kSummaryPaneHeuristicLineCharacters) {
      summary += characterPrefix(line, kSummaryPaneHeuristicCutCharacters);
      summary += "\u2026";
    } else {
      summary += line;
    }
    ++lines;
  }
  return summary;
}

// ---- Loading an item -----------------------------------------------------------------------------

asio::awaitable<std::optional<SummaryPaneModel::DisplayContext>> SummaryPaneModel::loadItemSummary(
    std::int64_t itemId, bool force) {
  // Hands over the Liveness rather than the model, so the coroutine can notice when the pane goes
  // away during its reads.
  return itemSummary(liveness_, itemId, force);
}

asio::awaitable<bool> SummaryPaneModel::gateIfSummaryNotReady(std::int64_t itemId, bool force) {
  return itemSummaryGate(liveness_, itemId, force);
}

asio::awaitable<std::optional<SummaryPaneModel::DisplayContext>> SummaryPaneModel::itemSummary(
    Liveness liveness, std::int64_t itemId, bool force) {
  SummaryPaneModel* self = platform::aliveObject(liveness);
  if (self == nullptr) co_return std::nullopt;
  // Taken before the first wait, because later steps use both services and must not reach them
  // through a model that may have gone.
  SourcesDatabase& database = self->services_.database;
  SummaryServicing& summaries = self->services_.summaries;
  auto reading =
      readSnapshot(database, itemId, std::string(rawValue(LanguageSettings::current(database.defaults()))));
  const std::optional<ItemSummaryLoadSnapshot> snapshot = co_await std::move(reading);
  // An empty result here says nothing about the item; the dispatcher checks for the cancellation
  // itself.
  if (co_await platform::isCancelled()) co_return std::nullopt;
  self = platform::aliveObject(liveness);
  if (self == nullptr) co_return std::nullopt;
  if (!snapshot) {
    // A deleted item (a search may still list it) has no summary, and the page shown before is
    // another item's.
    self->showPlaceholder(kItemNoLongerExists);
    // The empty result is harmless to the sentence just shown, as showing it has already ended the
    // item load's claim to the screen.
    co_return std::nullopt;
  }

  if (snapshot->isInternal) {
    // A help page shows its own description, whether forced or not, and is never regenerated.
    std::string body = trimWhitespaceAndNewlines(snapshot->item.metadataString("description").value_or(""));
    if (body.empty()) body = heuristicSummary(snapshot->item.content);
    const std::string title = trimWhitespaceAndNewlines(snapshot->item.title);
    // A page titled "Search" becomes a heading line, an empty line and the body. Without a title
    // the body stands alone, with no empty heading above it.
    std::string text = title.empty() ? std::move(body) : "# " + title + "\n\n" + body;
    co_return DisplayContext{std::move(text), snapshot->subtitle, false, false};
  }

  const std::string info =
      snapshot->isBundledDemo ? appendBundledDemoRegenerationInfo(snapshot->subtitle) : snapshot->subtitle;
  // An online Set makes no long summary of a video from the pane.
  const bool onlineVideo = snapshot->isYouTube && AIOperationalModeSettings::current(database.defaults()) ==
                                                      AIOperationalMode::online;
  // Two cases hide Regenerate: a bundled demo item, and a YouTube item in the online mode.
  const bool allowsRegenerate = !snapshot->isBundledDemo && !onlineVideo;

  // Comes before the test for stored text, so a forced load works for an item that has no summary
  // yet. Nothing of the pane is used after the wait, so the model is not looked up again.
  if (force) {
    // The one path that asks for a long summary to be generated.
    auto generating = summaries.itemSummaryResult(snapshot->item, true, false);
    const SummaryServicing::ItemSummaryResult result = co_await std::move(generating);
    co_return DisplayContext{result.text, info, allowsRegenerate, false};
  }
  // An unforced load does more than report a missing text: it puts up the waiting sentence and may
  // repair and re-queue the item.
  if (!snapshot->hasRenderableSummary) {
    self->showItemNotReady(itemId, readinessOf(snapshot));
    co_return std::nullopt;
  }
  // The long summary wins if a current one is stored; the short one fills in otherwise. At least
  // one of them has text, by the test above.
  co_return DisplayContext{snapshot->cachedFullSummary.value_or(snapshot->microSummary), info,
                           allowsRegenerate, false};
}

// Answers true when it has put up a sentence of its own, and the caller must then stop. False
// means the load may go on, or that the model or the load has gone.
asio::awaitable<bool> SummaryPaneModel::itemSummaryGate(Liveness liveness, std::int64_t itemId, bool force) {
  if (force) co_return false;
  SummaryPaneModel* self = platform::aliveObject(liveness);
  if (self == nullptr) co_return false;
  SourcesDatabase& database = self->services_.database;
  auto reading =
      readSnapshot(database, itemId, std::string(rawValue(LanguageSettings::current(database.defaults()))));
  const std::optional<ItemSummaryLoadSnapshot> snapshot = co_await std::move(reading);
  const ItemSummaryReadiness readiness = readinessOf(snapshot);
  // A load that was cancelled meanwhile has lost the screen: it shows nothing.
  if (co_await platform::isCancelled()) co_return false;
  self = platform::aliveObject(liveness);
  // A help page passes even without a summary, because itemSummary() builds its text from the
  // description or the content.
  if (self == nullptr || readiness.isInternal || readiness.hasSummary) co_return false;
  if (!snapshot) {
    // Nothing to process or repair: the item is gone.
    self->showPlaceholder(kItemNoLongerExists);
    co_return true;
  }
  self->showItemNotReady(itemId, readiness);
  co_return true;
}

// An unfinished item ends in one of four ways: a demo item gets only its sentence, one in progress
// only the waiting sentence, one marked done without text is repaired and re-queued, and the rest
// are just re-queued.
void SummaryPaneModel::showItemNotReady(std::int64_t itemId, const ItemSummaryReadiness& readiness) {
  if (readiness.isBundledDemo) {
    showPlaceholder(kDemoWithoutSummary);
    return;
  }
  showPlaceholder(kItemBeingProcessed);
  // The pipeline already has the item in hand, so queueing it again is left out.
  if (readiness.isActiveProcessing) return;
  // Two tasks, one after the other: the re-queue does not wait for the repair's write.
  if (readiness.shouldResetToSummaryStage) {
    // The task gets the database and the id, never the model, and its handle is not stored. Moving
    // to another item therefore does not cancel a repair that has begun.
    platform::coSpawn(workerExecutor(), repairMissingSummary(services_.database, itemId));
  }
  // A pipeline passed in with the services takes precedence; the shared current one is asked for
  // only when none was given.
  ProcessingPipelineControl& pipeline =
      services_.pipeline != nullptr ? *services_.pipeline : ProcessingPipelineControl::current();
  platform::coSpawn(services_.mainQueue.executor(), requeueItem(pipeline, itemId));
}

asio::awaitable<void> SummaryPaneModel::repairMissingSummary(SourcesDatabase& database, std::int64_t itemId) {
  // Back to embeddingsComplete, without short summaries, model title and AI tags, and with the
  // retry state and failure marks of the model stages cleared.
  auto writing = database.performWrite([&database, itemId] {
    database.processing().resetItemPipelineForStage(itemId, PipelineStage::summary,
                                                    PipelineTransitionActor::userAction,
                                                    kMissingSummaryRepairReason, true, true);
  });
  co_await std::move(writing);
}

asio::awaitable<void> SummaryPaneModel::requeueItem(ProcessingPipelineControl& pipeline,
                                                    std::int64_t itemId) {
  auto queueing = pipeline.enqueueLLM({itemId}, true, true);
  co_await std::move(queueing);
}

}  // namespace quorvel
