// What the coordinator does as items get titles and tags, as index sessions end and items land:
// the progress bookkeeping of title regeneration and of the automatic sweeps, titles of their own
// for Mail items and YouTube pages, the mixed-mode recommendation, the answer to an online cost
// warning, and the items on screen moved to the front of the pipeline.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AIModeRecommendationPolicy.h"
#include "ai/online/CostWarningMetering.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/net/YouTubeMetadata.h"
#include "core/text/TextUtils.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/processing/PipelineProcessingState.h"
#include "database/processing/ProcessingStateStore.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "knowledge/SummaryService.h"
#include "knowledge/TaggingService.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/CoordinatorAIServices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorReactionSteps.h"
#include "sources/mail/MailTitleBatcher.h"
#include "sources/mail/MailTitleOverrideWorker.h"

namespace quorvel {

namespace {

using nlohmann::json;

constexpr std::string_view kRegenerationDonePhase = "Done";

const json* userInfoOf(const std::any& payload) { return std::any_cast<json>(&payload); }

std::optional<std::int64_t> integerValue(const json* userInfo, std::string_view key) {
  if (userInfo == nullptr || !userInfo->is_object()) return std::nullopt;
  const auto found = userInfo->find(key);
  if (found == userInfo->end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

std::optional<std::string> stringValue(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The list under key when it is a list of integers only.
std::optional<std::vector<std::int64_t>> integerList(const json* userInfo, std::string_view key) {
  if (userInfo == nullptr || !userInfo->is_object()) return std::nullopt;
  const auto found = userInfo->find(key);
  if (found == userInfo->end() || !found->is_array()) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const json& element : *found) {
    if (!element.is_number_integer()) return std::nullopt;
    ids.push_back(element.get<std::int64_t>());
  }
  return ids;
}

bool mayWarnAfter(ItemsMutationReason reason) {
  switch (reason) {
    case ItemsMutationReason::delta:
    case ItemsMutationReason::reconcile:
    case ItemsMutationReason::import:
    case ItemsMutationReason::safetySync:
      return true;
    case ItemsMutationReason::manual:
    case ItemsMutationReason::reembedReset:
    case ItemsMutationReason::noContentFinalized:
      return false;
  }
  return false;
}

// A batch is taken up on the main queue, where the coordinator is locked and released; a batch whose
// coordinator is gone is dropped.
asio::awaitable<void> overrideMailTitlesOnMain(std::weak_ptr<SourcesCoordinator> weak,
                                               std::vector<std::int64_t> ids) {
  const std::shared_ptr<SourcesCoordinator> self = weak.lock();
  if (!self) co_return;
  co_await self->overrideMailTitles(std::move(ids));
}

MailTitleBatcher::BatchHandler mailTitleBatchHandler(std::weak_ptr<SourcesCoordinator> weak,
                                                     asio::any_io_executor main) {
  return [weak = std::move(weak), main = std::move(main)](std::vector<std::int64_t> ids) {
    return platform::awaitOn(main, overrideMailTitlesOnMain(weak, std::move(ids)));
  };
}

}  // namespace

// ---- Title and tag bookkeeping ----------------------------------------------------------------------

asio::awaitable<std::optional<std::int64_t>> SourcesCoordinator::ReactionSteps::resolveNoticeItemId(
    SourcesCoordinator& self, const std::any& payload) {
  const json* userInfo = userInfoOf(payload);
  if (const auto id = integerValue(userInfo, "itemId")) co_return id;
  if (userInfo == nullptr) co_return std::nullopt;
  const std::optional<std::string> filepath = stringValue(*userInfo, "filepath");
  if (!filepath) co_return std::nullopt;
  // Named first, as every lambda holding a string: g++ 12 destroys such a temporary of a co_await
  // expression twice.
  auto findItem = [path = *filepath](SourcesDatabase& db) { return db.items().getItemByFilepath(path); };
  const auto note = co_await self.read(std::move(findItem));
  if (!note) co_return std::nullopt;
  co_return note->id;
}

void SourcesCoordinator::ReactionSteps::advanceAutoTitleBookkeeping(SourcesCoordinator& self,
                                                                    std::int64_t itemId) {
  SweepBookkeepingState& sweep = self.sweepBookkeeping_;
  if (sweep.pendingAutoTitleIds.erase(itemId) == 0) return;
  ++sweep.autoTitlesBatchDone;
  if (sweep.pendingAutoTitleIds.empty()) sweep.autoTitlesBatchDone = sweep.autoTitlesBatchTotal;
}

asio::awaitable<void> SourcesCoordinator::ReactionSteps::onModelTitleUpdated(SourcesCoordinator& self,
                                                                             std::any payload) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  const std::optional<std::int64_t> itemId = co_await resolveNoticeItemId(self, payload);
  if (!itemId) co_return;
  TitleRegenerationState& regeneration = self.titleRegeneration_;
  if (regeneration.isRegenerating && regeneration.pendingIds.erase(*itemId) > 0) {
    ++regeneration.done;
    const std::int64_t divisor = std::max<std::int64_t>(regeneration.total, 1);
    regeneration.progress = static_cast<double>(regeneration.done) / static_cast<double>(divisor);
    if (regeneration.done >= divisor) {
      regeneration.isRegenerating = false;
      regeneration.phase = std::string(kRegenerationDonePhase);
    }
  }
  advanceAutoTitleBookkeeping(self, *itemId);
}

asio::awaitable<void> SourcesCoordinator::ReactionSteps::onNoteTagsUpdated(SourcesCoordinator& self,
                                                                           std::any payload) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  const std::optional<std::int64_t> itemId = co_await resolveNoticeItemId(self, payload);
  if (!itemId) co_return;
  advanceAutoTitleBookkeeping(self, *itemId);

  SweepBookkeepingState& sweep = self.sweepBookkeeping_;
  const auto pending = std::find_if(sweep.aiPipelinePending.begin(), sweep.aiPipelinePending.end(),
                                    [&](const auto& entry) { return entry.second.contains(*itemId); });
  if (pending == sweep.aiPipelinePending.end()) co_return;
  pending->second.erase(*itemId);
  const std::string& sourceNamespace = pending->first;
  const auto total = sweep.aiPipelineTotal.find(sourceNamespace);
  if (total == sweep.aiPipelineTotal.end()) co_return;
  const auto remaining = static_cast<std::int64_t>(pending->second.size());
  sweep.autoTitlesBatchDone = total->second - remaining;
  sweep.autoTitlesBatchTotal = std::max<std::int64_t>(total->second, 1);
  if (remaining == 0) {
    sweep.aiPipelineActive[sourceNamespace] = false;
    sweep.aiPipelinePaused[sourceNamespace] = false;
  }
}

const SourcesCoordinator::TitleRegenerationState& SourcesCoordinator::titleRegeneration() const {
  return titleRegeneration_;
}

void SourcesCoordinator::setTitleRegeneration(TitleRegenerationState state) {
  assertOnMain("setTitleRegeneration");
  titleRegeneration_ = std::move(state);
}

const SourcesCoordinator::SweepBookkeepingState& SourcesCoordinator::sweepBookkeeping() const {
  return sweepBookkeeping_;
}

void SourcesCoordinator::setSweepBookkeeping(SweepBookkeepingState state) {
  assertOnMain("setSweepBookkeeping");
  sweepBookkeeping_ = std::move(state);
}

// ---- Processed items: Mail and YouTube titles -----------------------------------------------------------

void SourcesCoordinator::ReactionSteps::onItemProcessingComplete(
    const std::weak_ptr<SourcesCoordinator>& weak, platform::MainQueue& main, const std::any& payload) {
  if (weak.expired()) return;
  const std::optional<std::int64_t> itemId = integerValue(userInfoOf(payload), "itemId");
  if (!itemId) return;
  // The coordinator is locked on the main queue only, so it is never released on this thread.
  const asio::any_io_executor mainExecutor = main.executor();
  platform::coSpawn(mainExecutor, [weak, mainExecutor, itemId = *itemId]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto enqueueing = self->mailTitleBatcher_->enqueue(itemId, mailTitleBatchHandler(weak, mainExecutor));
    co_await std::move(enqueueing);
  });
  platform::coSpawn(main.executor(), [weak, itemId = *itemId]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->overrideYouTubeTitleIfNeeded(itemId);
  });
}

MailTitleOverrideWorker& SourcesCoordinator::mailTitleWorker() {
  assertOnMain("mailTitleWorker");
  if (!mailTitleWorker_) {
    mailTitleWorker_ = std::make_unique<MailTitleOverrideWorker>(database_, utilityExecutor(), *clock_);
  }
  return *mailTitleWorker_;
}

asio::awaitable<void> SourcesCoordinator::overrideMailTitles(std::vector<std::int64_t> ids) {
  assertOnMain("overrideMailTitles");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  auto processing = mailTitleWorker().process(std::move(ids));
  const std::vector<MailTitleOverrideWorker::Row> rows = co_await std::move(processing);
  for (const MailTitleOverrideWorker::Row& row : rows) {
    center_->post(kDidUpdateModelTitle,
                  json{{"itemId", row.id}, {"filepath", row.filepath}, {"title", row.title}});
  }
}

asio::awaitable<void> SourcesCoordinator::overrideYouTubeTitleIfNeeded(std::int64_t itemId) {
  assertOnMain("overrideYouTubeTitleIfNeeded");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const std::optional<Item> item =
      co_await read([itemId](SourcesDatabase& db) { return db.items().getItemById(itemId); });
  if (!item) co_return;
  const json metadata = item->metadata.value_or(json::object());
  if (!YouTubeMetadata::isYouTube(metadata)) co_return;
  const std::string title = trimWhitespaceAndNewlines(stringValue(metadata, "title").value_or(""));
  if (title.empty()) co_return;
  const std::optional<std::string> stored =
      co_await read([itemId](SourcesDatabase& db) { return db.knowledge().getModelTitle(itemId); });
  if (stored && trimWhitespaceAndNewlines(*stored) == title) co_return;

  const DbDate now = clock_->wallNow();
  co_await write([this, itemId, &title, now] { database_.knowledge().setModelTitle(itemId, title, now); });
  const std::string filepath = stringValue(metadata, "filepath").value_or(item->displayName);
  center_->post(kDidUpdateModelTitle, json{{"itemId", itemId}, {"filepath", filepath}, {"title", title}});
}

// ---- Index sessions and landed items ------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::ReactionSteps::ensureBackgroundProgressIfSummariesRemote(
    SourcesCoordinator& self) {
  if (self.autoAIEnabled() && self.aiServices().isSummariesRemote())
    co_await self.aiServices().ensureBackgroundProgress(false);
}

asio::awaitable<void> SourcesCoordinator::ReactionSteps::onIndexingEnded(SourcesCoordinator& self) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  startAutoTitlesSweepsForActiveSources(self);
  self.recomputeOverallCoverage();
  self.aiServices().onIndexingEnded();
  co_await ensureBackgroundProgressIfSummariesRemote(self);
}

asio::awaitable<void> SourcesCoordinator::ReactionSteps::onItemsMutated(SourcesCoordinator& self,
                                                                        std::any payload) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  co_await pruneSweepBookkeepingAfterNoContentFinalization(self, payload);
  self.recomputeOverallCoverage();
  startAutoTitlesSweepsForActiveSources(self);
  co_await presentMixedModeThresholdWarningAfterItemsLandIfNeeded(self, payload);
  co_await ensureBackgroundProgressIfSummariesRemote(self);
}

asio::awaitable<void> SourcesCoordinator::ReactionSteps::pruneSweepBookkeepingAfterNoContentFinalization(
    SourcesCoordinator& self, const std::any& payload) {
  const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(userInfoOf(payload));
  if (!event || event->reason != ItemsMutationReason::noContentFinalized) co_return;
  std::set<std::int64_t> candidates = self.sweepBookkeeping_.pendingAutoTitleIds;
  for (const auto& [sourceNamespace, ids] : self.sweepBookkeeping_.aiPipelinePending)
    candidates.insert(ids.begin(), ids.end());
  if (candidates.empty()) co_return;

  auto keepCompleted = [candidates = std::move(candidates)](SourcesDatabase& db) {
    std::set<std::int64_t> completed;
    for (const std::int64_t id : candidates) {
      if (db.processing().getProcessingState(id) ==
          static_cast<std::int64_t>(PipelineProcessingState::complete)) {
        completed.insert(id);
      }
    }
    return completed;
  };
  const std::set<std::int64_t> completed = co_await self.read(std::move(keepCompleted));
  if (completed.empty()) co_return;
  // The fields as they are now, after the read; pruning leaves the totals as they are.
  self.sweepBookkeeping_ = pruneSweepBookkeeping(std::move(self.sweepBookkeeping_), completed);
}

asio::awaitable<void>
SourcesCoordinator::ReactionSteps::presentMixedModeThresholdWarningAfterItemsLandIfNeeded(
    SourcesCoordinator& self, const std::any& payload) {
  if (AIModeRecommendationPolicy::shouldSuppressAutomationRecommendationAlerts()) co_return;
  const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(userInfoOf(payload));
  if (!event || event->changedCount < 1 || !mayWarnAfter(event->reason)) co_return;
  const std::string setId = trimWhitespaceAndNewlines(event->setId);
  const std::int64_t threshold =
      AIModeRecommendationPolicy::recommendedMixedModeItemThreshold(*self.defaults_);
  const std::optional<std::string> shownKey =
      AIModeRecommendationPolicy::mixedModeThresholdWarningShownKey(setId, threshold);
  // Asked before and again after the count: the Set, its mode or the flag may change meanwhile.
  auto stillWanted = [&] {
    return !setId.empty() && setId == self.currentSetIdentifier() &&
           AIOperationalModeSettings::mode(setId, *self.defaults_) == AIOperationalMode::mixed &&
           !(shownKey && self.defaults_->boolean(*shownKey));
  };
  if (!stillWanted()) co_return;
  auto countItems = [setId](SourcesDatabase& db) {
    return db.sources().countNonDeletedNonInternalItems(setId);
  };
  const std::int64_t count = co_await self.read(std::move(countItems));
  if (count < threshold || !stillWanted()) co_return;
  if (shownKey) self.defaults_->setBool(*shownKey, true);
  co_await self.aiServices().runPostSourceThresholdWarning(count, threshold);
}

// ---- Online cost warnings -------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::handleCostWarningAction(
    CostWarningPresenting::SourceAction action) {
  assertOnMain("handleCostWarningAction");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  const OnlineSourceCostWarningPending& warning = action.warning;
  const std::optional<SourceStore::SourceInfo> row = co_await read(
      [sourceId = warning.sourceId](SourcesDatabase& db) { return db.sources().getSourceInfo(sourceId); });

  std::optional<SourceIdentity> identity;
  if (row && row->sourceNamespace == warning.sourceNamespace && row->setId == warning.setId) {
    SourceIdentity rowIdentity = row->identity();
    const std::optional<SourceRunToken> token =
        lifecycleRegistry_.token(rowIdentity, SourceRunDomain::pipeline);
    if (token && (!warning.sourceLifecycleGeneration ||
                  *warning.sourceLifecycleGeneration == token->sourceGeneration)) {
      identity = std::move(rowIdentity);
    }
  }

  CostWarningMetering& meter = costWarningMeter();
  const bool isContinue = action.kind == CostWarningPresenting::SourceAction::Kind::continueProcessing;
  if (!identity) {
    co_await meter.clearSource(warning.sourceId);
    LogManager::shared().info(std::string("Ignored stale cost-warning ") +
                                  (isContinue ? "Continue" : "Abort") +
                                  " sourceId=" + std::to_string(warning.sourceId),
                              LogCategory::sources);
    co_return;
  }
  if (isContinue) {
    co_await meter.continueProcessing(warning.sourceId);
    co_await toggleSourceActive(*identity, true);
    pipeline().kick();
  } else {
    co_await meter.abortProcessing(warning.sourceId);
    co_await toggleSourceActive(*identity, false);
  }
}

// ---- Items on screen -----------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::ReactionSteps::onEnqueueVisibleTitles(SourcesCoordinator& self,
                                                                                std::any payload) {
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  const json* userInfo = userInfoOf(payload);
  std::optional<std::vector<std::int64_t>> ids = integerList(userInfo, "itemIds");
  if (!ids) ids = integerList(userInfo, "noteIds");
  if (!ids || ids->empty()) co_return;

  co_await self.write([&self, &ids] {
    for (const std::int64_t id : *ids) {
      for (const PipelineStage stage : kPipelineStages)
        self.database_.processing().setRetryNotBefore(id, stage, std::nullopt);
    }
  });
  auto collectPaths = [ids = *ids](SourcesDatabase& db) {
    std::set<std::string> paths;
    for (const std::int64_t id : ids) {
      const std::optional<Item> item = db.items().getItemById(id);
      if (!item) continue;
      const std::optional<std::string> filepath =
          item->metadata ? stringValue(*item->metadata, "filepath") : std::nullopt;
      std::string path = filepath ? trimWhitespaceAndNewlines(*filepath) : item->displayName;
      if (!path.empty()) paths.insert(std::move(path));
    }
    return paths;
  };
  std::set<std::string> paths = co_await self.read(std::move(collectPaths));
  std::vector<std::string> promoted(paths.begin(), paths.end());
  self.aiServices().updateVisibleItems(std::move(paths));
  co_await self.pipeline().promoteVisible(std::move(promoted));
}

CostWarningMetering& SourcesCoordinator::costWarningMeter() const {
  return options_.costWarningMeter != nullptr ? *options_.costWarningMeter : CostWarningMetering::shared();
}

SummaryService& SourcesCoordinator::summaryService() const {
  return options_.summaryService != nullptr ? *options_.summaryService : SummaryService::shared();
}

TaggingService& SourcesCoordinator::taggingService() const {
  return options_.taggingService != nullptr ? *options_.taggingService : TaggingService::shared();
}

CoordinatorAIServices& SourcesCoordinator::aiServices() const {
  return options_.aiServices != nullptr ? *options_.aiServices : CoordinatorAIServices::shared();
}

}  // namespace quorvel
