/*
 * Carries out requests for new AI output as coroutines: it picks the items, resets or submits them
 * and posts the notices. The public methods hand a weak pointer to static coroutines, which lock
 * it again after a suspension before they touch the services. Item requests first pass through
 * chooseItems, while days and dayparts go through runScopeSummary, which looks only for scopes
 * made up of demo items. Summaries end in submit; reprocessing resets the items itself and then
 * queues them. Raw service pointers are kept across suspensions, which relies on the services
 * outliving the pane.
 */
#include "ui/timeline/TimelineRegenerationRequests.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/settings/LanguageSettings.h"
#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceStore.h"
#include "knowledge/ManualSummaryRegenerationOrchestrating.h"
#include "knowledge/SelectionModel.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/coordinator/SourcesCoordinating.h"

namespace quorvel {

namespace {

// What a reprocessed item's notices name it by.
struct ResetRecord {
  std::int64_t itemId = 0;
  std::string filepath;
  std::string sourceNamespace;
};

// What one read brings back for an item. An empty sourceNamespace means that the metadata held
// none or a blank one; sourceId then serves to find it among the sources.
struct ItemForReset {
  std::string filepath;
  std::optional<std::string> sourceNamespace;
  std::int64_t sourceId = 0;
};

bool isActionable(std::optional<std::int64_t> stored) {
  // No row, or a number that names no state, counts as pending.
  return !isActiveWork(pipelineProcessingStateFrom(stored.value_or(0)));
}

// Takes the ids by value so that the coroutine's frame owns them: the task is spawned, and the
// caller's locals may be gone when it runs.
asio::awaitable<void> enqueueAhead(ProcessingPipelineControl* pipeline, std::vector<std::int64_t> ids) {
  auto enqueueing = pipeline->enqueueLLM(std::move(ids), true, true);
  // An asio::awaitable can't be copied and is used up by awaiting it, hence the std::move on a
  // named one here and in the methods below.
  co_await std::move(enqueueing);
}

}  // namespace

TimelineRegenerationRequests::TimelineRegenerationRequests(Services services)
    : services_(std::move(services)) {
  // The six services with a shared instance are filled in here, so the methods use them without a
  // check. The other pointers and the callbacks may stay empty and are tested where that matters.
  if (services_.mainQueue == nullptr) services_.mainQueue = &platform::MainQueue::shared();
  if (services_.notificationCenter == nullptr)
    services_.notificationCenter = &platform::NotificationCenter::shared();
  if (services_.defaults == nullptr) services_.defaults = &platform::UserDefaults::standard();
  if (services_.clock == nullptr) services_.clock = &platform::Clock::system();
  if (services_.pipeline == nullptr) services_.pipeline = &ProcessingPipelineControl::shared();
  if (services_.days == nullptr) services_.days = &SummaryDayCalendar::current();
}

// ---- Alerts
// ------------------------------------------------------------------------------------------------

std::string TimelineRegenerationRequests::bundledDemoRegenerationText(std::int64_t skippedCount,
                                                                      std::int64_t total) {
  // The counts choose the ending: 0 of 0 gives the day and daypart text, 3 of 3 says that the
  // selection holds only demo items, and 2 of 5 reports 2 skipped and 3 continued. The total
  // therefore has to include the skipped items.
  std::string text(kDemoAlertLead);
  if (skippedCount < 1 || total < 1)
    return text +
           " Day and daypart regeneration is unavailable when the current scope only contains bundled "
           "demo items.";
  if (total - skippedCount < 1) return text + " This selection only contains bundled demo items.";
  return text + " Skipped " + std::to_string(skippedCount) + " bundled demo item(s) and continued with " +
         std::to_string(total - skippedCount) + " user item(s).";
}

void TimelineRegenerationRequests::presentInforming(std::string_view title, std::string message) {
  if (services_.alerts == nullptr) return;
  Alert alert;
  alert.style = Alert::Style::informational;
  alert.title = std::string(title);
  alert.message = std::move(message);
  alert.buttons = {"OK"};
  services_.alerts->presentForAnswer(alert, AlertModality::window, nullptr);
}

void TimelineRegenerationRequests::showBundledDemoRegenerationAlert(std::int64_t skippedCount,
                                                                    std::int64_t total) {
  presentInforming(kDemoAlertTitle, bundledDemoRegenerationText(skippedCount, total));
}

// ---- Choosing the items
// ----------------------------------------------------------------------------------------

asio::awaitable<std::vector<std::int64_t>> TimelineRegenerationRequests::actionableItems(
    SourcesDatabase& database, std::vector<std::int64_t> itemIds) {
  // The lambda owns the ids but only refers to the database, which must outlive the read.
  auto read = database.performRead([&database, itemIds = std::move(itemIds)] {
    std::vector<std::int64_t> kept;
    std::set<std::int64_t> seen;
    for (std::int64_t id : itemIds) {
      // insert answers false for an id seen before, so {4, 7, 4} gives 4 and 7, each at its first
      // place.
      if (!seen.insert(id).second) continue;
      if (isActionable(database.processing().getProcessingState(id))) kept.push_back(id);
    }
    return kept;
  });
  co_return co_await std::move(read);
}

// Keeps the order and doesn't remove duplicates: an id given twice is kept or counted twice.
// chooseItems passes ids that actionableItems has already reduced to one each.
asio::awaitable<TimelineRegenerationRequests::DemoFilter>
TimelineRegenerationRequests::filterOutBundledDemoItems(SourcesDatabase& database,
                                                        std::vector<std::int64_t> itemIds) {
  auto read = database.performRead([&database, itemIds = std::move(itemIds)] {
    DemoFilter filter;
    for (std::int64_t id : itemIds) {
      if (database.items().isBundledDemoItem(id))
        ++filter.skipped;
      else
        filter.eligible.push_back(id);
    }
    return filter;
  });
  co_return co_await std::move(read);
}

// Yields the ids a request may act on. An empty result tells the caller to stop, whether the
// object is gone, there is no database or no id was left. The alert's total is taken after the
// busy items have dropped out: of 6 ids with 1 busy and 2 demo items it reports 2 skipped and 3
// continued.
asio::awaitable<std::vector<std::int64_t>> TimelineRegenerationRequests::chooseItems(
    Weak weak, std::vector<std::int64_t> itemIds) {
  SourcesDatabase* database = nullptr;
  // The strong reference ends with this statement, so the awaits below don't keep the object
  // alive.
  if (auto self = weak.lock()) database = self->services_.database;
  if (database == nullptr) co_return std::vector<std::int64_t>{};
  auto choosing = actionableItems(*database, std::move(itemIds));
  const std::vector<std::int64_t> actionable = co_await std::move(choosing);
  if (actionable.empty()) co_return std::vector<std::int64_t>{};
  auto filtering = filterOutBundledDemoItems(*database, actionable);
  DemoFilter filter = co_await std::move(filtering);
  // Locked anew because the object may have gone during the two reads; no ids are handed on in
  // that case.
  const std::shared_ptr<TimelineRegenerationRequests> self = weak.lock();
  if (!self) co_return std::vector<std::int64_t>{};
  if (filter.skipped >= 1)
    self->showBundledDemoRegenerationAlert(filter.skipped, static_cast<std::int64_t>(actionable.size()));
  co_return std::move(filter.eligible);
}

// ---- Reprocessing
// ------------------------------------------------------------------------------------------------

asio::awaitable<void> TimelineRegenerationRequests::regenerateTitleAndTags(
    std::vector<std::int64_t> itemIds) {
  // A plain function that returns the static coroutine's awaitable, so no raw this pointer sits in
  // a coroutine frame. The work starts only when the caller awaits or spawns the result.
  return runRegenerateTitleAndTags(weak_from_this(), std::move(itemIds));
}

// The order matters: choose the items, ask the guard, collect the names, reset, post the notices,
// queue. Notices wait for a successful reset, so no row shows the placeholder for an item that
// kept its state.
asio::awaitable<void> TimelineRegenerationRequests::runRegenerateTitleAndTags(
    Weak weak, std::vector<std::int64_t> itemIds) {
  auto choosing = chooseItems(weak, std::move(itemIds));
  const std::vector<std::int64_t> eligible = co_await std::move(choosing);
  if (eligible.empty()) co_return;

  // The callable is copied out of the services, so it lives through the await below even if the
  // object goes away meanwhile.
  std::function<asio::awaitable<bool>()> guard;
  if (auto self = weak.lock())
    guard = self->services_.blockIfMixedModeUnavailable;
  else
    co_return;
  if (guard) {
    auto checking = guard();
    if (co_await std::move(checking)) co_return;
  }

  SourcesDatabase* database = nullptr;
  std::string language;
  if (auto self = weak.lock()) {
    // Needs no null check: chooseItems returns ids only when a database is set.
    database = self->services_.database;
    // Read once before the reset, so that all summary notices of this request carry the same
    // language.
    language = std::string(rawValue(LanguageSettings::current(*self->services_.defaults)));
  } else {
    co_return;
  }

  std::vector<ResetRecord> records;
  for (std::int64_t id : eligible) {
    auto loading = database->performRead([database, id]() -> std::optional<ItemForReset> {
      std::optional<Item> item = database->items().getItemById(id);
      if (!item) return std::nullopt;
      std::optional<std::string> sourceNamespace = item->metadataString("namespace");
      // A blank namespace is treated like a missing one, which sends the item to the lookup by
      // source id below.
      if (sourceNamespace && isBlank(*sourceNamespace)) sourceNamespace.reset();
      return ItemForReset{item->metadataString("filepath").value_or(item->displayName), sourceNamespace,
                          item->sourceId};
    });
    const std::optional<ItemForReset> item = co_await std::move(loading);
    // An id whose item no longer exists leaves the request here and so isn't reset either.
    if (!item) continue;
    ResetRecord record{id, item->filepath, item->sourceNamespace.value_or("")};
    if (!item->sourceNamespace) {
      auto listing = database->performRead([database, sourceId = item->sourceId] {
        for (const SourceStore::SourceInfo& source : database->sources().listSources(false, std::nullopt))
          if (source.id == sourceId) return trimWhitespaceAndNewlines(source.sourceNamespace);
        // No source with this id gives an empty namespace; the item is still reset and its summary
        // notice carries the empty string.
        return std::string();
      });
      record.sourceNamespace = co_await std::move(listing);
    }
    records.push_back(std::move(record));
  }
  if (records.empty()) co_return;

  std::vector<std::int64_t> ids;
  for (const ResetRecord& record : records) ids.push_back(record.itemId);
  // The lambda takes a copy of the ids, as the log entry below still needs their number.
  auto resetting = database->performWrite([database, ids] {
    return database->processing().resetItemsPipelineForStage(
        ids, PipelineStage::embeddings, PipelineTransitionActor::userAction, kResetReason, true, true);
  });
  const ProcessingResetMutationResult reset = co_await std::move(resetting);
  // A failure ends the request before any notice or queueing, so the rows keep what they show.
  if (!reset.succeeded) {
    LogError("Timeline regeneration: resetting " + std::to_string(ids.size()) +
                 " item(s) for summary, title and tags failed; nothing was queued",
             LogCategory::database);
    co_return;
  }

  const std::shared_ptr<TimelineRegenerationRequests> self = weak.lock();
  if (!self) co_return;
  platform::NotificationCenter& center = *self->services_.notificationCenter;
  // The result names the items that were really reset, and only these are announced: with records
  // for 5, 7 and 9 and reset ids 5 and 9, nothing is posted for 7.
  const std::set<std::int64_t> resetIds(reset.resetItemIds.begin(), reset.resetItemIds.end());
  for (const ResetRecord& record : records) {
    if (!resetIds.contains(record.itemId)) continue;
    // The four notices together describe the item after the reset: no summary, no tags, the
    // placeholder title and state 0, the same number isActionable assumes for an item without a
    // row.
    center.post(quorvelNoteSummaryUpdated, nlohmann::json{{"itemId", record.itemId},
                                                          {"filepath", record.filepath},
                                                          {"namespace", record.sourceNamespace},
                                                          {"hasSummary", false},
                                                          {"lang", language}});
    center.post(quorvelNoteTagsUpdated, nlohmann::json{{"itemId", record.itemId},
                                                       {"filepath", record.filepath},
                                                       {"tags", nlohmann::json::array()}});
    center.post(quorvelDidUpdateModelTitle,
                nlohmann::json{{"itemId", record.itemId}, {"title", std::string(kPlaceholderTitle)}});
    center.post(
        quorvelItemProcessingStateChanged,
        nlohmann::json{{"itemId", record.itemId}, {"filepath", record.filepath}, {"processingState", 0}});
  }
  // Runs as a task of its own once the notices are posted, so the request ends without waiting for
  // the pipeline. The task gets the pipeline pointer and not this object, and therefore goes on if
  // the pane closes.
  platform::coSpawn(self->services_.mainQueue->executor(),
                    enqueueAhead(self->services_.pipeline, reset.resetItemIds));
}

// ---- Summaries
// ------------------------------------------------------------------------------------------------------

asio::awaitable<ManualRegenerationResult> TimelineRegenerationRequests::submit(
    Weak weak, ManualRegenerationTarget target, ManualRegenerationSource source) {
  // Stays null both when the object is gone and when no orchestrator is set; either way the caller
  // gets a rejected result instead of having to handle a special case.
  ManualSummaryRegenerationOrchestrating* orchestrator = nullptr;
  ManualSummaryRegenerationCommand::Date requestedAt;
  if (auto self = weak.lock()) {
    orchestrator = self->services_.orchestrator;
    requestedAt = self->services_.clock->wallNow();
  }
  if (orchestrator == nullptr)
    co_return ManualRegenerationResult::rejected(
        std::string(ManualSummaryRegenerationOrchestrating::kNotCompletedMessage));
  ManualSummaryRegenerationCommand command{makeManualRegenerationCommandId(), std::move(target), source,
                                           requestedAt, std::nullopt};
  // From here on only the orchestrator is needed, so a command handed over is awaited to its
  // answer even if the object goes away.
  auto submitting = orchestrator->submit(std::move(command));
  co_return co_await std::move(submitting);
}

asio::awaitable<void> TimelineRegenerationRequests::regenerateSummary(std::vector<std::int64_t> itemIds,
                                                                      ManualRegenerationSource source) {
  return runRegenerateSummary(weak_from_this(), std::move(itemIds), source);
}

// Submits one item at a time, in order, and waits for each answer before the next. A rejected item
// doesn't stop the ones after it, but the end of the object does.
asio::awaitable<void> TimelineRegenerationRequests::runRegenerateSummary(Weak weak,
                                                                         std::vector<std::int64_t> itemIds,
                                                                         ManualRegenerationSource source) {
  auto choosing = chooseItems(weak, std::move(itemIds));
  const std::vector<std::int64_t> eligible = co_await std::move(choosing);
  for (std::int64_t id : eligible) {
    auto submitting = submit(weak, ManualRegenerationTarget::item(id), source);
    const ManualRegenerationResult result = co_await std::move(submitting);
    const std::shared_ptr<TimelineRegenerationRequests> self = weak.lock();
    if (!self) co_return;
    if (result.kind == ManualRegenerationResult::Kind::rejected || self->services_.selectionModel == nullptr)
      continue;
    // Compared after the await because the user may have selected something else meanwhile: the
    // tab switches only if this very item is selected now.
    if (self->services_.selectionModel->selection() == TimelineSelection::item(id))
      self->services_.notificationCenter->post(quorvelSwitchToSummaryTab);
  }
}

asio::awaitable<void> TimelineRegenerationRequests::regenerateDaySummary(Date date,
                                                                         ManualRegenerationSource source) {
  std::vector<std::string> namespaces;
  // Read when the method is called, not when the returned operation runs, so a later change of the
  // active sources doesn't alter the scope. Without a coordinator the list stays empty.
  if (services_.sourcesCoordinator != nullptr) namespaces = services_.sourcesCoordinator->activeSourceList();
  // The empty hours make runScopeSummary look at the day as a whole.
  return runScopeSummary(weak_from_this(), ManualRegenerationTarget::day(date, std::move(namespaces)), {},
                         source);
}

// Hours outside 0 to 23 or in reverse still have to yield an awaitable. The empty weak pointer
// passed for them lets runScopeSummary find no database and finish at once, so the item target
// given there is just a filler.
asio::awaitable<void> TimelineRegenerationRequests::regenerateDaypartSummary(
    Date date, std::int64_t startHour, std::int64_t endHour, ManualRegenerationSource source) {
  std::vector<std::string> namespaces;
  if (services_.sourcesCoordinator != nullptr) namespaces = services_.sourcesCoordinator->activeSourceList();
  // The timeline never sends a daypart that ends before it starts or leaves the day: there is no
  // such part of a day to summarise, so nothing is asked.
  if (startHour < 0 || endHour > 23 || endHour < startHour)
    return runScopeSummary({}, ManualRegenerationTarget::item(0), {}, source);
  std::vector<std::int64_t> hours;
  // Both ends count: 9 to 12 gives {9, 10, 11, 12} and 9 to 9 gives one hour. The list can't be
  // empty here, which matters because empty hours stand for a whole day.
  for (std::int64_t hour = startHour; hour <= endHour; ++hour) hours.push_back(hour);
  return runScopeSummary(weak_from_this(),
                         ManualRegenerationTarget::daypart(services_.days->startOfDay(date), startHour,
                                                           endHour, std::move(namespaces)),
                         std::move(hours), source);
}

// Submits a day or daypart unless the items found in it are all demo items. The hours serve this
// check alone; the orchestrator learns the scope from the target.
asio::awaitable<void> TimelineRegenerationRequests::runScopeSummary(Weak weak,
                                                                    ManualRegenerationTarget target,
                                                                    std::vector<std::int64_t> hours,
                                                                    ManualRegenerationSource source) {
  SourcesDatabase* database = nullptr;
  std::string timeZone;
  if (auto self = weak.lock()) {
    database = self->services_.database;
    timeZone = self->services_.days->timeZoneId();
  }
  if (database == nullptr) co_return;
  // Copied out of the target, since the read needs them while the target itself must stay whole
  // for submit.
  Date day;
  std::vector<std::string> namespaces;
  if (const auto* whole = target.as<ManualRegenerationTarget::Day>()) {
    day = whole->day;
    namespaces = whole->namespaces;
  } else if (const auto* part = target.as<ManualRegenerationTarget::Daypart>()) {
    day = part->day;
    namespaces = part->namespaces;
  }
  auto reading = database->performRead([database, day, hours, namespaces, timeZone] {
    std::vector<std::int64_t> ids;
    std::set<std::int64_t> seen;
    // An item found by more than one query is entered once, and an item without an id is left out.
    auto add = [&](const std::vector<Item>& items) {
      for (const Item& item : items)
        if (item.id && seen.insert(*item.id).second) ids.push_back(*item.id);
    };
    for (const std::string& sourceNamespace : namespaces) {
      if (hours.empty()) {
        add(database->items().getItemsForDay(sourceNamespace, day, timeZone));
      } else {
        // One query for each source and hour: two sources over the hours 9 to 11 make six.
        for (std::int64_t hour : hours)
          add(database->items().getItemsForHour(sourceNamespace, day, hour, timeZone));
      }
    }
    // The test for empty comes first, so a scope without items, or without sources, is submitted
    // and doesn't raise the demo alert.
    return !ids.empty() && database->items().areAllBundledDemoItems(ids);
  });
  const bool onlyDemoItems = co_await std::move(reading);
  if (onlyDemoItems) {
    if (auto self = weak.lock()) self->showBundledDemoRegenerationAlert(0, 0);
    co_return;
  }
  auto submitting = submit(weak, std::move(target), source);
  // Awaited so that the operation ends only after the orchestrator has answered.
  co_await std::move(submitting);
}

// ---- The Item menu
// ------------------------------------------------------------------------------------------------

void TimelineRegenerationRequests::regenerateTitleTagsAndSummaryFromItemMenu(
    const std::vector<std::int64_t>& itemIds) {
  // The function is tested before it is called because calling an empty std::function throws.
  if (services_.isInteractionEnabled && !services_.isInteractionEnabled()) return;
  // The coroutine takes its ids by value, so the caller's list is copied at this call and may
  // change or vanish before the task runs.
  platform::coSpawn(services_.mainQueue->executor(), runRegenerateTitleAndTags(weak_from_this(), itemIds));
}

void TimelineRegenerationRequests::generateFullSummaryForSelectionFromItemMenu(
    const std::vector<std::int64_t>& itemIds) {
  if (services_.isInteractionEnabled && !services_.isInteractionEnabled()) return;
  // The filter sees the ids as they were selected; busy and demo items drop out later, in
  // chooseItems. An empty result here therefore never comes from those two checks.
  const std::vector<std::int64_t> ids = services_.filterFullSummaryItemIdsForOnlineMode
                                            ? services_.filterFullSummaryItemIdsForOnlineMode(itemIds)
                                            : itemIds;
  if (!ids.empty()) {
    platform::coSpawn(
        services_.mainQueue->executor(),
        runRegenerateSummary(weak_from_this(), ids, ManualRegenerationSource::timelineBatchAction));
    return;
  }
  // Reached only with no ids left. In online mode an alert explains this, while in any other mode
  // the command ends silently, as the text speaks of online mode alone.
  if (AIOperationalModeSettings::current(*services_.defaults) != AIOperationalMode::online) return;
  presentInforming(kFullSummaryUnavailableTitle, std::string(kFullSummaryUnavailableText));
}

}  // namespace quorvel
