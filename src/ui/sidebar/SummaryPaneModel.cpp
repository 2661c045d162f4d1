/*
 * Decides what the Summary pane shows for the current timeline selection, and publishes it as one
 * presentation. A change of selection, sources or search, a notice or a button press leads to
 * loadSummary(), which sends an unforced single item to the item path and the rest through
 * performLoad(). A load ends in a page, a placeholder sentence or the page shown before. The
 * pane's state is changed on the main queue, while database reads and digests go to a worker.
 * Tasks can outlive both the model and the selection they were started for, so after a wait they
 * check a Liveness and a generation number before they write.
 */
#include "ui/sidebar/SummaryPaneModel.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/identity/NoticeItemId.h"
#include "core/shell/Pasteboard.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/knowledge/KnowledgeStore.h"
#include "knowledge/ManualSummaryDisplayRefreshEvent.h"
#include "knowledge/ManualSummaryRegenerationOrchestrating.h"
#include "knowledge/SummaryServicing.h"
#include "knowledge/chat/CitationCopyFormatter.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/Liveness.h"
#include "platform/MainQueue.h"
#include "ui/sidebar/SummaryLabelBuilder.h"

namespace quorvel {

namespace {

// The page's settings whatever it shows; only the error dimming changes.
MarkdownConfiguration summaryPageConfiguration(bool isError) {
  MarkdownConfiguration configuration;
  configuration.isError = isError;
  configuration.scrollSource = ScrollStateController::Source::summarySidebarDeclarativeScrollView;
  configuration.selectNotificationName = std::string(quorvelSummarySelectItemInTimeline);
  return configuration;
}

// Two empty selections count as equal, so going from nothing to nothing starts no load.
bool summaryPaneSameSelection(const std::optional<TimelineSelection>& lhs,
                              const std::optional<TimelineSelection>& rhs) {
  return lhs == rhs;
}

}  // namespace

// The Liveness is set in the initialiser list because defaultLoaders(), called in the body,
// already hands it to the item loaders.
SummaryPaneModel::SummaryPaneModel(std::weak_ptr<SelectionModel> selectionModel, Services services,
                                   std::optional<Loaders> loaders)
    : selectionModel_(std::move(selectionModel)),
      services_(std::move(services)),
      liveness_(std::make_shared<SummaryPaneModel*>(this)) {
  assertOnMainQueue("init(selectionModel:manualRegenerationOrchestrator:frame:)");
  // Loaders passed in replace the whole default set, not single entries. One left empty in such a
  // set gives no result, and the load then settles the screen.
  loaders_ = loaders ? std::move(*loaders) : defaultLoaders();
  presentation_.content = MarkdownContent::markdown("");
  presentation_.configuration = summaryPageConfiguration(false);
  presentation_.placeholderText = std::string(kSelectPrompt);
  // The button row before any selection: Regenerate hidden, Copy off.
  presentation_.regenerateHidden = true;
  presentation_.copyEnabled = false;
  summaryCopyHasCitationVariant_ = false;
  showPlaceholder(kSelectPrompt);
  // Comes last, so that no notice can be delivered to a model whose fields are not yet set up.
  registerNotifications();
}

// Must run where no main queue step is using the model, as the checks made by the tasks are only
// good until their next wait.
SummaryPaneModel::~SummaryPaneModel() {
  // Goes first: a task that wakes after this finds no model, even if the cancellation below does
  // not stop it.
  liveness_.reset();
  for (std::optional<platform::TaskHandle>* task :
       {&itemDebounceTask_, &itemStaleOverlayTask_, &currentTask_, &citationHighlightTask_}) {
    if (*task) (*task)->cancel();
  }
  notificationTokens_.clear();
}

// Leaves loadItemSelectionSummary empty on purpose of the dispatch in loadSummary(), which then
// calls the model's own method.
SummaryPaneModel::Loaders SummaryPaneModel::defaultLoaders() {
  Loaders hooks;
  Liveness liveness = liveness_;
  // Captures the Liveness instead of the model, since a copy of these function objects can still
  // be in use once the model has gone.
  hooks.gateIfSummaryNotReady = [liveness](std::int64_t itemId, bool force) {
    return itemSummaryGate(liveness, itemId, force);
  };
  hooks.loadItemSummary = [liveness](std::int64_t itemId, bool force) {
    return itemSummary(liveness, itemId, force);
  };
  // The digests hold only the services, which outlive the model.
  SourcesDatabase* database = &services_.database;
  SummaryServicing* summaries = &services_.summaries;
  // The worker and the time zone are copied when the loaders are built, so a later change of the
  // services would not reach these two loaders.
  hooks.loadDaySummary = [database, summaries, worker = workerExecutor(), zone = services_.timeZoneId](
                             Date date, bool force, std::vector<std::string> sources,
                             std::optional<FilterContext> filter) {
    return platform::awaitOn(
        worker, dayDigest(*database, *summaries, zone, date, force, std::move(sources), std::move(filter)));
  };
  hooks.loadDaypartSummary = [database, summaries, worker = workerExecutor(), zone = services_.timeZoneId](
                                 Date day, std::int64_t startHour, std::int64_t endHour, bool force,
                                 std::vector<std::string> sources, std::optional<FilterContext> filter) {
    return platform::awaitOn(worker, daypartDigest(*database, *summaries, zone, day, startHour, endHour,
                                                   force, std::move(sources), std::move(filter)));
  };
  return hooks;
}

// Ends the program instead of going on: the pane's fields have no lock, and a call from another
// thread would race with the main queue.
void SummaryPaneModel::assertOnMainQueue(std::string_view operation) const {
  if (!services_.mainQueue.isCurrent()) {
    platform::fatalError("SummaryPaneModel." + std::string(operation) + " must run on the main queue");
  }
}

asio::any_io_executor SummaryPaneModel::workerExecutor() const {
  // An empty executor in the services selects the shared global queue.
  return services_.workerExecutor ? services_.workerExecutor : platform::GlobalQueue::shared().executor();
}

void SummaryPaneModel::publish() {
  // The callback may be empty, in which case the presentation is still kept up to date and simply
  // not announced.
  if (presentationChanged_) presentationChanged_();
}

// ---- Selection and loading -------------------------------------------------------------------------

void SummaryPaneModel::update(std::optional<TimelineSelection> selection,
                              std::vector<std::string> activeSources,
                              std::optional<ScopeSearchContext> searchContext,
                              SelectionModelTrigger selectionTrigger) {
  assertOnMainQueue("update(selection:activeSources:searchContext:selectionTrigger:)");
  std::set<std::int64_t> idSet;
  // Collected in a set, so order and repeats do not matter: the hits 3, 1, 3 and then 1, 3 count
  // as the same result and cause no reload.
  if (searchContext) idSet.insert(searchContext->itemIds.begin(), searchContext->itemIds.end());

  // All comparisons are made against the old members, so they have to stand before the assignments
  // below.
  const bool selectionChanged = !summaryPaneSameSelection(selection, currentSelection_);
  // Compared as lists: the same sources in another order count as a change.
  const bool sourcesChanged = activeSources != activeSources_;
  bool searchChanged = searchContext.has_value() != searchContext_.has_value();
  // Both contexts can be read here: the line above has found them either both present or both
  // absent, and the test excludes the second case.
  if (!searchChanged && searchContext) searchChanged = searchContext->queryText != searchContext_->queryText;
  const bool idSetChanged = idSet != searchItemIdSet_;

  currentSelection_ = std::move(selection);
  activeSources_ = std::move(activeSources);
  searchContext_ = std::move(searchContext);
  searchItemIdSet_ = std::move(idSet);

  if (!selectionChanged) {
    // A user's click on what is already shown still counts as the user's from now on.
    if (selectionTrigger == SelectionModelTrigger::userAction) currentSelectionTrigger_ = selectionTrigger;
    // A repeated update with nothing new ends here, without disturbing a load that is still
    // running.
    if (!sourcesChanged && !searchChanged && !idSetChanged) return;
  } else {
    currentSelectionTrigger_ = selectionTrigger;
  }
  // The overlay is asked for only when the selection changed. New sources or search hits reload
  // the same item, whose page is not outdated in that sense.
  loadSummary(false, selectionTrigger, SummaryItemLoadPolicy::debouncedWhenBusy, selectionChanged);
}

// The single way into a load. An unforced item goes to the item path with its debounce and
// overlay; a forced item, an aggregate, several items or no selection go to performLoad().
void SummaryPaneModel::loadSummary(bool force, std::optional<SelectionModelTrigger> trigger,
                                   SummaryItemLoadPolicy itemLoadPolicy, bool itemShowsStaleOverlay) {
  assertOnMainQueue("loadSummary(force:trigger:itemLoadPolicy:itemShowsStaleOverlay:)");
  // Raised for item loads too, so a digest still being made for the previous selection can no
  // longer write over the item.
  const std::uint64_t generation = ++presentationLoadGeneration_;
  // Loading does not depend on where the selection came from.
  (void)trigger.value_or(currentSelectionTrigger_);

  if (currentSelection_ && !force) {
    if (const auto* item = currentSelection_->as<TimelineSelection::Item>()) {
      // A loader for the whole item path, if one was given, takes over entirely, including
      // debounce and overlay.
      if (loaders_.loadItemSelectionSummary) {
        loaders_.loadItemSelectionSummary(item->itemId, *currentSelection_, itemLoadPolicy,
                                          itemShowsStaleOverlay);
      } else {
        loadItemSelectionSummary(item->itemId, *currentSelection_, itemLoadPolicy, itemShowsStaleOverlay);
      }
      return;
    }
  }

  // Without this an item load started earlier, or its overlay timer, could still change the screen
  // after this load has taken it over.
  cancelItemFreshnessState(true);
  // The load gets its own copies of selection, sources and search. A later update() starts a new
  // load instead of changing the inputs of this one halfway.
  platform::TaskHandle task = platform::coSpawn(
      services_.mainQueue.executor(), performLoad(liveness_, force, currentSelection_, activeSources_,
                                                  searchContext_, searchItemIdSet_, generation));
  if (currentTask_) currentTask_->cancel();
  currentTask_ = std::move(task);
}

// The generation alone would tell loads apart; the selection also covers the moment when a new one
// is set but its load has not begun. Two loads of the same day differ only in their generation.
bool SummaryPaneModel::ownsPresentation(std::uint64_t generation,
                                        const std::optional<TimelineSelection>& selection) const {
  return generation == presentationLoadGeneration_ && summaryPaneSameSelection(selection, currentSelection_);
}

void SummaryPaneModel::cancelCurrentLoad() {
  // Only asks the load to stop. The generation stays, so performLoad() still owns the screen and
  // can take down its spinner.
  if (currentTask_) currentTask_->cancel();
}

// Turns an aborted wait into an empty result, so the caller goes on to its own checks. Any other
// error is passed on unchanged.
asio::awaitable<std::optional<SummaryPaneModel::DisplayContext>> SummaryPaneModel::awaitLoader(
    asio::awaitable<std::optional<DisplayContext>> loading) {
  try {
    co_return co_await std::move(loading);
  } catch (const std::system_error& error) {
    // A loader whose wait was cut short by the cancellation: the dispatcher settles the screen
    // rather than leaving the spinner up.
    if (error.code() != asio::error::operation_aborted) throw;
  }
  co_return std::nullopt;
}

// A filter needs both a query with visible text and at least one hit. The query " budget " with
// hits 4 and 9 gives "budget" and those two ids; without hits the result is empty and the plain
// digest is loaded.
std::optional<SummaryPaneModel::FilterContext> SummaryPaneModel::filterContext(
    const std::optional<ScopeSearchContext>& searchContext, const std::set<std::int64_t>& searchItemIdSet) {
  if (!searchContext || searchItemIdSet.empty()) return std::nullopt;
  std::string query = trimWhitespaceAndNewlines(searchContext->queryText);
  if (query.empty()) return std::nullopt;
  return FilterContext{std::move(query), searchItemIdSet};
}

// The order of its steps matters: selections that need no load are answered first, then the
// spinner goes up, then the loader runs. Once the spinner is up, an exit that still owns the
// screen has to settle it.
asio::awaitable<void> SummaryPaneModel::performLoad(Liveness liveness, bool force,
                                                    std::optional<TimelineSelection> selection,
                                                    std::vector<std::string> activeSources,
                                                    std::optional<ScopeSearchContext> searchContext,
                                                    std::set<std::int64_t> searchItemIdSet,
                                                    std::uint64_t generation) {
  // The load decides itself where a cancellation ends it: it settles the screen first.
  co_await asio::this_coro::throw_if_cancelled(false);
  SummaryPaneModel* self = platform::aliveObject(liveness);
  if (self == nullptr || !self->ownsPresentation(generation, selection)) co_return;

  if (!selection) {
    self->showPlaceholder(kSelectPrompt);
    co_return;
  }
  if (selection->as<TimelineSelection::Items>() != nullptr) {
    self->showPlaceholder(kMultipleItems);
    co_return;
  }
  if (const auto* item = selection->as<TimelineSelection::Item>()) {
    if (self->loaders_.gateIfSummaryNotReady) {
      // Copied into this frame for the same reason as the loaders below: the gate's coroutine may
      // still need its function object when the model has gone.
      const auto gate = self->loaders_.gateIfSummaryNotReady;
      auto gating = gate(item->itemId, force);
      const bool gated = co_await std::move(gating);
      // The gate has already put up its sentence, and settling here would replace it.
      if (gated) co_return;
      self = platform::aliveObject(liveness);
      if (self == nullptr) co_return;
    }
  } else if (activeSources.empty()) {
    // Item summaries need no active source; aggregates do.
    self->showPlaceholder(kNoSourcesActive);
    co_return;
  }

  // Asked again because the gate may have waited, and a newer load may have taken the screen
  // during that time.
  if (!self->ownsPresentation(generation, selection)) co_return;
  // Clears the page but keeps lastDisplay_, which is what lets a cancelled or empty load bring the
  // old page back.
  self->showLoading();

  if (co_await platform::isCancelled()) {
    self = platform::aliveObject(liveness);
    if (self != nullptr && self->ownsPresentation(generation, selection))
      self->settlePresentationWithoutResult();
    co_return;
  }
  {
    auto bumping = self->services_.summaries.bumpManualEpoch();
    co_await std::move(bumping);
  }
  self = platform::aliveObject(liveness);
  // Ownership is tested before cancellation. A load that lost the screen must leave it alone,
  // while one that was merely cancelled still has to remove its own spinner.
  if (self == nullptr || !self->ownsPresentation(generation, selection)) co_return;
  if (co_await platform::isCancelled()) {
    self->settlePresentationWithoutResult();
    co_return;
  }

  // Built from the copies this load was given, so header and digest match the search that started
  // it.
  const std::optional<FilterContext> filter = filterContext(searchContext, searchItemIdSet);
  std::optional<DisplayContext> result;
  // Copies: a loader's frame may use its function object after the model has gone.
  const Loaders loaders = self->loaders_;
  // One branch per kind of selection. A loader that is missing leaves the result empty, which ends
  // in the same settling as a failed load.
  if (const auto* item = selection->as<TimelineSelection::Item>()) {
    if (loaders.loadItemSummary) {
      auto loading = loaders.loadItemSummary(item->itemId, force);
      result = co_await awaitLoader(std::move(loading));
    }
  } else if (const auto* day = selection->as<TimelineSelection::Day>()) {
    if (loaders.loadDaySummary) {
      auto loading = loaders.loadDaySummary(day->day, force, activeSources, filter);
      result = co_await awaitLoader(std::move(loading));
    }
  } else if (const auto* daypart = selection->as<TimelineSelection::Daypart>()) {
    if (loaders.loadDaypartSummary) {
      auto loading = loaders.loadDaypartSummary(daypart->day, daypart->startHour, daypart->endHour, force,
                                                activeSources, filter);
      result = co_await awaitLoader(std::move(loading));
    }
  } else if (const auto* tag = selection->as<TimelineSelection::Tag>()) {
    // Tags have no replaceable loader and take no filter, so an active search does not narrow a
    // tag's digest.
    auto loading = self->loadTagSummary(tag->name, force, activeSources);
    result = co_await awaitLoader(std::move(loading));
  }

  self = platform::aliveObject(liveness);
  if (self == nullptr || !self->ownsPresentation(generation, selection)) co_return;
  if (co_await platform::isCancelled()) {
    self->settlePresentationWithoutResult();
  } else if (result) {
    // The selection is passed along so that the page is recorded as belonging to what was loaded.
    self->apply(*result, selection);
  } else {
    self->settlePresentationWithoutResult();
  }
}

// ---- The three presentations -------------------------------------------------------------------------

void SummaryPaneModel::setPageContent(std::string text, bool isError) {
  // Content and configuration change together, so the dimming of an error page cannot stay behind
  // on the next text.
  presentation_.content = MarkdownContent::markdown(std::move(text));
  presentation_.configuration = summaryPageConfiguration(isError);
}

// The common part of loading and placeholder, which differ only in the spinner. Callers set the
// placeholder's own fields first, because this publishes at the end.
void SummaryPaneModel::publishWithoutPage(bool spinnerVisible) {
  setPageContent("", false);
  presentation_.pageHidden = true;
  presentation_.infoHidden = true;
  presentation_.spinnerVisible = spinnerVisible;
  // The displayed flags are cleared along with the visible ones. The overlay code computes the
  // visible ones from them, and would otherwise switch the buttons back on over an empty page.
  displayedCopyButtonEnabled_ = false;
  presentation_.copyEnabled = false;
  summaryCopyHasCitationVariant_ = false;
  displayedRegenerateButtonEnabled_ = false;
  presentation_.regenerateHidden = true;
  presentation_.regenerateEnabled = false;
  // An empty page also has to withdraw the highlights of the page before it.
  updateCitationHighlights("");
  publish();
}

void SummaryPaneModel::showLoading() {
  assertOnMainQueue("showLoading()");
  // Also publishes, so listeners hear of a change twice here: once with the overlay gone and again
  // with the spinner up.
  dismissItemStaleOverlay();
  presentation_.placeholderHidden = true;
  publishWithoutPage(true);
}

// Puts a sentence in place of the page and forgets the page: settling later finds nothing to bring
// back. The text must not be a view of currentText_ or infoText, though the latter is cleared only
// after the copy.
void SummaryPaneModel::showPlaceholder(std::string_view text) {
  assertOnMainQueue("showPlaceholder(_:)");
  // Raising the item generation is what stops a running item load from writing over the sentence.
  cancelItemFreshnessState(true);
  lastDisplay_.reset();
  displayedSelection_.reset();
  currentText_.clear();
  presentation_.placeholderText = std::string(text);
  presentation_.placeholderHidden = false;
  presentation_.infoText.clear();
  publishWithoutPage(false);
}

// Makes a result the displayed page. Besides the visible fields it records text, selection and
// button states, which copying, regeneration and the overlay rely on afterwards.
void SummaryPaneModel::apply(const DisplayContext& display, std::optional<TimelineSelection> selection) {
  assertOnMainQueue("apply(_:selection:)");
  lastDisplay_ = display;
  // Without a selection given, the page is attributed to the current one.
  displayedSelection_ = selection ? std::move(selection) : currentSelection_;
  currentText_ = display.text;
  setPageContent(display.text, display.isError);
  // Only a truly empty text counts as no page here; white space alone would be shown as a page
  // with Copy on.
  const bool hasText = !display.text.empty();
  presentation_.pageHidden = !hasText;
  // An empty page shows the placeholder with whatever sentence it held last.
  presentation_.placeholderHidden = hasText;
  presentation_.infoText = display.info;
  presentation_.infoHidden = display.info.empty();
  presentation_.spinnerVisible = false;
  displayedCopyButtonEnabled_ = hasText;
  // Remembered with the page, so a press on Copy can choose between copying and the menu without
  // searching the text again.
  summaryCopyHasCitationVariant_ = CitationCopyFormatter::hasRemovableCitations(display.text);
  presentation_.regenerateHidden = !display.allowsRegenerate;
  displayedRegenerateButtonEnabled_ = display.allowsRegenerate;
  // The title is left as it was while the button is hidden. An item offers the full summary, the
  // other kinds a plain regeneration.
  if (display.allowsRegenerate) {
    const bool item = displayedSelection_ && displayedSelection_->as<TimelineSelection::Item>() != nullptr;
    presentation_.regenerateTitle = std::string(item ? kGenerateFullSummaryTitle : kRegenerateTitle);
  }
  updateCitationHighlights(display.text);
  // Sets both buttons' enabled state and publishes.
  dismissItemStaleOverlay();
}

// Ends a load that brought nothing. The last page comes back under its own selection, so what is
// displayed may differ from what is selected; with no earlier page the "no summary" sentence is
// shown.
void SummaryPaneModel::settlePresentationWithoutResult() {
  assertOnMainQueue("settlePresentationWithoutResult()");
  if (lastDisplay_) {
    // A copy, because apply() writes to lastDisplay_ while it still reads its argument.
    const DisplayContext display = *lastDisplay_;
    apply(display, displayedSelection_);
  } else {
    showPlaceholder(kNoSummary);
  }
}

void SummaryPaneModel::applyDisplayedSummaryActionControls(bool staleOverlayEngaged) {
  // Both buttons are off while the overlay is up, since they would act on the outdated page.
  // Afterwards each returns to what that page allows.
  presentation_.copyEnabled = !staleOverlayEngaged && displayedCopyButtonEnabled_;
  presentation_.regenerateEnabled = !staleOverlayEngaged && displayedRegenerateButtonEnabled_;
  publish();
}

// ---- Citation highlights -----------------------------------------------------------------------------

void SummaryPaneModel::updateCitationHighlights(std::string_view markdown) {
  // Each page gets its own number, so a slow look-up for an earlier page cannot post its ids after
  // a later one.
  const std::uint64_t generation = ++citationHighlightGeneration_;
  platform::TaskHandle task =
      platform::coSpawn(services_.mainQueue.executor(),
                        postCitationHighlights(liveness_, trimWhitespaceAndNewlines(markdown), generation));
  if (citationHighlightTask_) citationHighlightTask_->cancel();
  citationHighlightTask_ = std::move(task);
}

// Looks up the items a page cites and posts their ids. Empty text skips the database and posts an
// empty list, which clears the earlier highlights.
asio::awaitable<void> SummaryPaneModel::postCitationHighlights(Liveness liveness, std::string markdown,
                                                               std::uint64_t generation) {
  // Cancellation is asked for explicitly below, after the look-up, instead of being thrown from a
  // wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::int64_t> ids;
  if (!markdown.empty()) {
    SummaryPaneModel* self = platform::aliveObject(liveness);
    if (self == nullptr) co_return;
    SourcesDatabase& database = self->services_.database;
    // The look-up runs on the worker; the code after the wait continues on the main queue, where
    // the generation may be read.
    auto reading = platform::awaitOn(self->workerExecutor(),
                                     CitationCopyFormatter::citedItemIds(std::move(markdown), database));
    ids = co_await std::move(reading);
  }
  if (co_await platform::isCancelled()) co_return;
  SummaryPaneModel* self = platform::aliveObject(liveness);
  // A newer page has its own list coming.
  if (self == nullptr || generation != self->citationHighlightGeneration_) co_return;
  self->services_.center.post(quorvelSummaryCitationHighlightsUpdated, nlohmann::json{{"itemIds", ids}});
}

// ---- Notices ---------------------------------------------------------------------------------------------

void SummaryPaneModel::registerNotifications() {
  const asio::any_io_executor main = services_.mainQueue.executor();
  Liveness liveness = liveness_;
  platform::MainQueue& mainQueue = services_.mainQueue;
  notificationTokens_.push_back(
      services_.center.addObserver(std::string(quorvelNoteSummaryUpdated), main,
                                   [liveness, &mainQueue](const platform::Notification& notification) {
                                     // The notice is captured by value, because the reference the
                                     // callback received need not last until the posted step runs.
                                     mainQueue.post([liveness, notification] {
                                       if (SummaryPaneModel* self = platform::aliveObject(liveness))
                                         self->handleNoteSummaryUpdated(notification);
                                     });
                                   }));
  notificationTokens_.push_back(
      services_.center.addObserver(std::string(quorvelSummaryDisplayNeedsRefresh), main,
                                   [liveness, &mainQueue](const platform::Notification& notification) {
                                     mainQueue.post([liveness, notification] {
                                       if (SummaryPaneModel* self = platform::aliveObject(liveness))
                                         self->handleDisplayNeedsRefresh(notification);
                                     });
                                   }));
}

// Reloads the page when the item on display got a new summary. The notice is dropped unless it
// names the selected item and a source that is active, so work on other items in the background
// does not disturb the pane.
void SummaryPaneModel::handleNoteSummaryUpdated(const platform::Notification& notification) {
  if (!currentSelection_) return;
  const auto* item = currentSelection_->as<TimelineSelection::Item>();
  if (item == nullptr) return;
  const auto* userInfo = notification.payloadAs<nlohmann::json>();
  // The payload has to be a JSON object before it is searched by key below.
  if (userInfo == nullptr || !userInfo->is_object()) return;
  const std::optional<std::int64_t> itemId = noticeItemId(notification);
  const auto found = userInfo->find("namespace");
  // The type is checked before the text is taken, as get_ref() throws for a value that is not a
  // string.
  if (!itemId || found == userInfo->end() || !found->is_string()) return;
  const std::string sourceNamespace = trimWhitespaceAndNewlines(found->get_ref<const std::string&>());
  if (sourceNamespace.empty()) return;
  if (std::find(activeSources_.begin(), activeSources_.end(), sourceNamespace) == activeSources_.end())
    return;
  if (*itemId != item->itemId) return;
  // Starts at once and without overlay, since the page on screen belongs to the same item.
  loadSummary(false, std::nullopt, SummaryItemLoadPolicy::immediate, false);
}

// Handles the answer to a regeneration. It must fit the selection, the sources and the filter as
// they are now, so an answer that arrives after the user has moved on changes nothing.
void SummaryPaneModel::handleDisplayNeedsRefresh(const platform::Notification& notification) {
  const std::optional<ManualSummaryDisplayRefreshEvent> event =
      ManualSummaryDisplayRefreshEvent::decode(notification.payloadAs<nlohmann::json>());
  if (!event) return;
  if (!event->matches(currentSelection_, activeSources_, activeFilterSignature())) return;
  // Text carried by the event is shown directly. Without it the summary is loaded again, unforced,
  // so that what has been stored is read and not made anew.
  if (event->displayOverride()) {
    applyManualRegenerationDisplayOverride(*event->displayOverride());
  } else {
    loadSummary(false, SelectionModelTrigger::programmatic, SummaryItemLoadPolicy::immediate, false);
  }
}

// Without hits there is no signature, just as filterContext() then gives no filter, so an event
// for the unfiltered digest can match.
std::optional<std::string> SummaryPaneModel::activeFilterSignature() const {
  if (!searchContext_ || searchItemIdSet_.empty()) return std::nullopt;
  // The untrimmed query: the signature normalises it.
  return FilterContextPayload{searchContext_->queryText, searchItemIdSet_}.normalizedSignature();
}

// ---- Tags ------------------------------------------------------------------------------------------------

asio::awaitable<std::optional<SummaryPaneModel::DisplayContext>> SummaryPaneModel::loadTagSummary(
    std::string name, bool force, std::vector<std::string> sources) {
  // The digest's task holds nothing of the pane; its result is dropped by the dispatcher when the
  // load no longer owns the screen.
  auto digest = platform::awaitOn(workerExecutor(), tagDigest(services_.database, services_.summaries,
                                                              std::move(name), force, std::move(sources)));
  // The members are read before this wait and not after it, so the model may go away while the
  // digest is being made.
  co_return co_await std::move(digest);
}

// Works in strict order: name to id, then the deletions of a forced reload, then the digest. Each
// step is awaited because the next depends on what it stored.
asio::awaitable<std::optional<SummaryPaneModel::DisplayContext>> SummaryPaneModel::tagDigest(
    SourcesDatabase& database, SummaryServicing& summaries, std::string name, bool force,
    std::vector<std::string> sources) {
  // Done as a write because resolving the name may add the tag. The name is copied into the
  // function object, which then owns it.
  auto resolving = database.performWrite([&database, name] { return database.knowledge().upsertTag(name); });
  const std::optional<std::int64_t> tagId = co_await std::move(resolving);
  if (!tagId) co_return std::nullopt;
  // tagSummary() takes no force flag here, so a forced reload is expressed by removing what is
  // stored before asking.
  if (force) {
    // Every language's stored digest of the tag goes, for each active source.
    auto discarding = database.performWrite([&database, id = *tagId, sources] {
      for (const std::string& sourceNamespace : sources) {
        database.knowledge().deleteTagSummary(sourceNamespace, id, std::nullopt);
      }
    });
    co_await std::move(discarding);
  }
  auto summarising = summaries.tagSummary(*tagId, sources);
  const std::optional<SummaryServicing::TagSummaryResult> digest = co_await std::move(summarising);
  if (!digest) co_return std::nullopt;
  // The info line is a fixed text, without counts, and Regenerate is offered for every tag digest.
  co_return DisplayContext{
      SummaryLabelBuilder::composeTagMarkdown(digest->status, digest->chronology, digest->openQuestions),
      std::string(kTagSummaryInfo), true, digest->isError};
}

// ---- Regeneration ------------------------------------------------------------------------------------

void SummaryPaneModel::triggerManualRegeneration(ManualRegenerationSource source) {
  // Acts on the page the user sees, which after a settled load can belong to an earlier selection
  // than the current one. Tags are reloaded here directly; items, days and dayparts go to the
  // orchestrator as a command.
  assertOnMainQueue("triggerManualRegeneration(source:)");
  const std::optional<TimelineSelection> target =
      displayedSelection_ ? displayedSelection_ : currentSelection_;
  if (target && target->as<TimelineSelection::Tag>() != nullptr) {
    // A forced reload loads the current selection: only while that is still this tag, so that a
    // newer selection's own summary is not forced (and paid for) by a tag's button.
    if (summaryPaneSameSelection(target, currentSelection_)) {
      loadSummary(true, SelectionModelTrigger::programmatic, SummaryItemLoadPolicy::debouncedWhenBusy, true);
    }
    return;
  }
  std::optional<ManualSummaryRegenerationCommand> command = makeManualRegenerationCommand(source);
  // Nothing can be regenerated, for instance a day with no active source. The page stays as it is,
  // because the spinner has not gone up yet.
  if (!command) return;
  // The spinner stays until a refresh notice arrives or the rejection below brings the stored
  // summary back.
  showLoading();
  platform::coSpawn(services_.mainQueue.executor(), submitRegeneration(liveness_, std::move(*command)));
}

// Sends the command and deals only with a rejection. The model is looked up again after the wait,
// as the orchestrator may take long enough for the pane to close.
asio::awaitable<void> SummaryPaneModel::submitRegeneration(Liveness liveness,
                                                           ManualSummaryRegenerationCommand command) {
  co_await asio::this_coro::throw_if_cancelled(false);
  SummaryPaneModel* self = platform::aliveObject(liveness);
  if (self == nullptr) co_return;
  auto submitting = self->services_.orchestrator.submit(std::move(command));
  const ManualRegenerationResult result = co_await std::move(submitting);
  if (co_await platform::isCancelled()) co_return;
  self = platform::aliveObject(liveness);
  if (self == nullptr) co_return;
  // The rejection text is not shown: the stored summary comes back instead. Every other answer
  // waits for the refresh notice.
  if (result.kind == ManualRegenerationResult::Kind::rejected) {
    // Unforced, so that a rejected request does not lead to a new generation by another way.
    self->loadSummary(false, SelectionModelTrigger::programmatic, SummaryItemLoadPolicy::immediate, false);
  }
}

// Builds a command from the displayed page, or from the selection if there is no page. It gives
// nothing for several items or a tag, and nothing for a day or daypart without active sources.
std::optional<ManualSummaryRegenerationCommand> SummaryPaneModel::makeManualRegenerationCommand(
    ManualRegenerationSource source) const {
  const std::optional<TimelineSelection>& selection =
      displayedSelection_ ? displayedSelection_ : currentSelection_;
  if (!selection) return std::nullopt;
  std::optional<FilterContextPayload> payload;
  if (const std::optional<FilterContext> filter = filterContext(searchContext_, searchItemIdSet_)) {
    payload = FilterContextPayload{filter->queryText, filter->itemIdSet};
  }
  std::optional<ManualRegenerationTarget> target;
  if (const auto* item = selection->as<TimelineSelection::Item>()) {
    target = ManualRegenerationTarget::item(item->itemId);
    // A search does not change the summary of a single item, so the filter is left out of its
    // command.
    payload.reset();
  } else if (const auto* day = selection->as<TimelineSelection::Day>()) {
    if (!activeSources_.empty()) target = ManualRegenerationTarget::day(day->day, activeSources_);
  } else if (const auto* daypart = selection->as<TimelineSelection::Daypart>()) {
    if (!activeSources_.empty()) {
      target = ManualRegenerationTarget::daypart(daypart->day, daypart->startHour, daypart->endHour,
                                                 activeSources_);
    }
  }
  if (!target) return std::nullopt;
  return ManualSummaryRegenerationCommand{makeManualRegenerationCommandId(), std::move(*target), source,
                                          services_.clock.wallNow(), std::move(payload)};
}

// Shows text delivered with a refresh event without a load. The event has already been matched
// against the current selection, so the page is recorded under that one.
void SummaryPaneModel::applyManualRegenerationDisplayOverride(
    const ManualSummaryDisplayOverride& displayOverride) {
  if (!currentSelection_) return;
  // The override brings no info line, so the last page's is reused; lastDisplay_ still has it
  // while the spinner hides it. It is copied because apply() overwrites both places it can come
  // from.
  const std::string info = lastDisplay_ ? lastDisplay_->info : presentation_.infoText;
  apply(DisplayContext{displayOverride.text, info, selectionAllowsRegenerate(*currentSelection_),
                       displayOverride.isError},
        currentSelection_);
}

// Names the same three kinds for which makeManualRegenerationCommand() can build a target. Tags
// are not among them; their digest sets its own flag.
bool SummaryPaneModel::selectionAllowsRegenerate(const TimelineSelection& selection) {
  return selection.as<TimelineSelection::Item>() != nullptr ||
         selection.as<TimelineSelection::Day>() != nullptr ||
         selection.as<TimelineSelection::Daypart>() != nullptr;
}

// The base " 3 notes " gives "3 notes", a bullet and the demo note. A blank base gives the note
// alone, without a leading bullet.
std::string SummaryPaneModel::appendBundledDemoRegenerationInfo(std::string_view base) {
  const std::string trimmed = trimWhitespaceAndNewlines(base);
  if (trimmed.empty()) return std::string(kDemoRegenerationInfo);
  return trimmed + " \u2022 " + std::string(kDemoRegenerationInfo);
}

// Needs both flags, since a button that is visible can still be disabled while the overlay is up.
bool SummaryPaneModel::isRegenerateFullSummaryEnabled() const {
  return !presentation_.regenerateHidden && presentation_.regenerateEnabled;
}

// ---- Copy ------------------------------------------------------------------------------------------------

SummaryPaneModel::CopyButtonOutcome SummaryPaneModel::handleCopyButton() {
  // Copies at once when the text has no removable citations, as both variants would then be the
  // same. Otherwise nothing is copied yet and the caller is told to show the menu.
  assertOnMainQueue("handleCopyButton(_:)");
  if (currentText_.empty()) return CopyButtonOutcome::nothing;
  if (summaryCopyHasCitationVariant_) return CopyButtonOutcome::showMenu;
  copySummary(true);
  return CopyButtonOutcome::copied;
}

// The entry without citations is always available; the one with citations depends on whether the
// displayed text has any that can be removed.
std::vector<SummaryPaneModel::CopyMenuEntry> SummaryPaneModel::copyMenuEntries() const {
  return {CopyMenuEntry{std::string(kCopyWithoutCitations), false, true},
          CopyMenuEntry{std::string(kCopyWithCitations), true, summaryCopyHasCitationVariant_}};
}

// Copies the Markdown source of the summary, not the rendered page. Empty text returns before the
// pasteboard is touched, so its earlier content is kept.
void SummaryPaneModel::copySummary(bool includeCitations) {
  assertOnMainQueue("copySummary(includeCitations:)");
  if (currentText_.empty()) return;
  services_.pasteboard.clearAndSetString(
      includeCitations ? currentText_ : CitationCopyFormatter::stripCitations(currentText_));
}

}  // namespace quorvel
