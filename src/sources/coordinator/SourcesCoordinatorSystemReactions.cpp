// What the coordinator does when the machine sleeps and wakes, when the network comes back, and
// what keeps automatic title work going: the title-model check, the start-up task, the auto-AI
// daemon and the one-time clean-up of AI output stored for items still waiting for extraction.
#include <string>
#include <system_error>
#include <vector>

#include <asio/this_coro.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/settings/LanguageSettings.h"
#include "database/ItemNotifications.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "sources/ProcessingPipelineControl.h"
#include "sources/coordinator/CoordinatorAIServices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/SourcesCoordinatorPublishingSteps.h"
#include "sources/coordinator/SourcesCoordinatorReactionSteps.h"
#include "sources/coordinator/SourcesCoordinatorStartupSteps.h"

namespace quorvel {

namespace {

// Coordinator coroutines and plain methods here meet in one piece of shared state, titleModel_,
// which refreshTitleModelAvailability updates on the main queue. Wake, start-up and the periodic
// daemon run that check, and the start-up task and the daemon then start the title sweeps. A sweep
// that had to wait for a model leaves a flag that the next successful check turns into a new
// sweep. The start-up task ends with the placeholder clean-up, which lists affected items through
// read, clears them through write and stores a completion time in the user defaults.
constexpr std::string_view kWillSleepNotice = quorvelSystemWillSleep;
constexpr std::string_view kDidWakeNotice = quorvelSystemDidWake;
constexpr std::string_view kLoadingModelsPhase = "Loading models…";
constexpr std::string_view kDefaultTitleModelId = "qwen-2.5-7b-instruct-q4_k_m";
constexpr std::string_view kAutoAIEnabledKey = "autoAIEnabled";
constexpr std::string_view kAutoAITitlesEnabledKey = "autoAITitlesEnabled";
constexpr std::string_view kPlaceholderCleanupCompletedKey = "placeholderCleanupCompleted";
constexpr auto kStartupAvailabilityPause = std::chrono::milliseconds(800);
constexpr auto kWakeAvailabilityPause = std::chrono::milliseconds(400);
constexpr auto kAutoAIDaemonPeriod = std::chrono::seconds(12);
// A clean-up recorded before this instant (2024-12-19 14:40:00 UTC) ran an older, incomplete rule.
constexpr double kPlaceholderCleanupCutoff = 1'734'619'200;

// Contents of items whose text has not been extracted yet: they cannot have AI output of their own.
const std::vector<std::string_view>& placeholderContents() {
  // Built on the first call and shared afterwards; the views point at string literals, so they
  // stay valid for the whole run.
  static const std::vector<std::string_view> contents = {
      "[HTML - Extraction pending]", "[HTML - Press ⬇ to extract]", "[HTML - Readability pending]",
      "[Image - OCR pending]"};
  return contents;
}

// Absent, or stored as anything but the Bool false, counts as on.
bool settingNotFalse(const platform::UserDefaults& defaults, std::string_view key) {
  const std::optional<nlohmann::json> value = defaults.object(key);
  // The type is tested before the value: a stored number 0 or text "false" is no Bool and so
  // leaves the setting on.
  return !(value && value->is_boolean() && !value->get<bool>());
}

// No percent means loading of unknown length; callers pass 1.0 to close the announcement.
StartupProgressUpdate helperProgress(std::optional<double> percent, std::optional<std::string> detail) {
  StartupProgressUpdate update;
  update.kind = StartupProgressUpdate::Kind::helper;
  update.phase = std::string(kLoadingModelsPhase);
  update.percent = percent;
  update.detail = std::move(detail);
  return update;
}

// An interrupted pause counts as finished.
asio::awaitable<void> pause(platform::Clock& clock, std::chrono::nanoseconds duration) {
  // Since the interruption is swallowed here, a caller that must stop on cancellation has to check
  // for it itself after the pause.
  try {
    co_await clock.sleep(duration);
  } catch (const std::system_error&) {
  }
}

}  // namespace

// ---- Sleep, wake ----------------------------------------------------------------------------------------

void SourcesCoordinator::ReactionSteps::onWillSleep(SourcesCoordinator& self) {
  self.assertOnMain("onWillSleep");
  // Set before the cancel and the notice, so whatever they reach already finds the machine marked
  // as sleeping.
  self.systemSleeping_ = true;
  self.cancelBackgroundAutoAI();
  self.center_->post(kWillSleepNotice);
}

asio::awaitable<void> SourcesCoordinator::ReactionSteps::onDidWake(SourcesCoordinator& self) {
  self.assertOnMain("onDidWake");
  // The coroutine got a plain reference, so this pointer keeps the coordinator alive across the
  // suspensions below. It is taken when the body first runs; until then the caller must keep the
  // object alive.
  const std::shared_ptr<SourcesCoordinator> keepAlive = self.shared_from_this();
  self.systemSleeping_ = false;
  self.center_->post(kDidWakeNotice);
  self.requestActiveBrowserClipRecoveryPasses("system-wake");
  co_await self.refreshTitleModelAvailability();
  co_await pause(*self.clock_, kWakeAvailabilityPause);
  co_await self.aiServices().ensureBackgroundProgress(false);
}

// ---- Title model --------------------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::refreshTitleModelAvailability() {
  assertOnMain("refreshTitleModelAvailability");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  // In online mode no local model counts. The waiting flag is dropped without starting a sweep,
  // and an open loading announcement is closed, because a leftover helperLoadingActive would
  // silence the next one.
  if (AIOperationalModeSettings::current(*defaults_) == AIOperationalMode::online) {
    titleModel_.hasLocalTitleModel = false;
    titleModel_.titlesWaitingForModel = false;
    if (titleModel_.helperLoadingActive) {
      titleModel_.helperLoadingActive = false;
      PublishingSteps::notifyStartupProgress(*this, helperProgress(1.0, std::nullopt));
    }
    co_return;
  }

  const std::vector<std::string> installed = aiServices().availableChatModelIds();
  // This id just supplies the name shown while loading; whether a model can be used is decided by
  // availableTitleModel below.
  const std::string wanted = installed.empty() ? std::string(kDefaultTitleModelId) : installed.front();
  // Announces once per wait: if the first start-up check finds no model, helperLoadingActive stays
  // true and the second check, 800 ms later, announces nothing new.
  if (!titleModel_.hasLocalTitleModel && !titleModel_.helperLoadingActive) {
    titleModel_.helperLoadingActive = true;
    PublishingSteps::notifyStartupProgress(
        *this, helperProgress(std::nullopt, "Loading " + modelDisplayName(wanted) + "…"));
  }
  const std::optional<std::string> available = co_await aiServices().availableTitleModel();
  // The loading announcement and titlesWaitingForModel are left as they are, so a later check can
  // still close the one and act on the other.
  if (!available) {
    titleModel_.hasLocalTitleModel = false;
    co_return;
  }
  titleModel_.hasLocalTitleModel = true;
  if (titleModel_.titlesWaitingForModel) {
    // Cleared before the sweeps start, so that a sweep setting the flag again is not overwritten.
    titleModel_.titlesWaitingForModel = false;
    ReactionSteps::startAutoTitlesSweepsForActiveSources(*this);
  }
  titleModel_.helperLoadingActive = false;
  // Sent after every successful check, even when no loading announcement was open.
  PublishingSteps::notifyStartupProgress(
      *this, helperProgress(1.0, "Models ready: " + modelDisplayName(*available)));
}

asio::awaitable<void> SourcesCoordinator::ReactionSteps::runTitleModelStartup(
    std::shared_ptr<SourcesCoordinator> self) {
  co_await self->refreshTitleModelAvailability();
  co_await pause(*self->clock_, kStartupAvailabilityPause);
  co_await self->refreshTitleModelAvailability();
  // The sweeps and the clean-up read every item of the active sources: like the sources' catch-up
  // they wait for the timeline's first snapshot, whose build needs the readers and the cores. The
  // wait holds the coordinator weakly: it may last 20 seconds.
  const std::weak_ptr<SourcesCoordinator> weak = self;
  // The clock and the executor are taken while the coordinator is still held. The clock is used by
  // reference after that hold ends, so it must outlive the coordinator.
  platform::Clock& clock = *self->clock_;
  const asio::any_io_executor main = self->mainQueue_->executor();
  // Without this reset the coroutine's own parameter would keep the coordinator alive through the
  // wait, and the weak pointer would be pointless.
  self.reset();
  // On a false answer neither the sweeps nor the clean-up run in this start-up.
  if (!co_await StartupSteps::waitForFirstSnapshot(weak, clock, main,
                                                   SourcesCoordinatorVocabulary::kStartupSnapshotWaitLimit)) {
    co_return;
  }
  self = weak.lock();
  if (!self) co_return;
  startAutoTitlesSweepsForActiveSources(*self);
  co_await self->checkAndRunPlaceholderCleanupIfNeeded();
}

void SourcesCoordinator::ReactionSteps::startAutoTitlesSweepsForActiveSources(SourcesCoordinator& self) {
  // A copy: a sweep may change the active set.
  const std::vector<std::string> namespaces(self.activeSourceNamespaces_.begin(),
                                            self.activeSourceNamespaces_.end());
  for (const std::string& sourceNamespace : namespaces) self.startAutoTitlesSweepIfNeeded(sourceNamespace);
}

const SourcesCoordinator::TitleModelState& SourcesCoordinator::titleModelState() const { return titleModel_; }

// Starts nothing by itself: the sweeps follow when refreshTitleModelAvailability next finds a
// local model, and a check in online mode clears the flag instead.
void SourcesCoordinator::setTitlesWaitingForModel(bool waiting) {
  assertOnMain("setTitlesWaitingForModel");
  titleModel_.titlesWaitingForModel = waiting;
}

// ---- Auto-AI daemon -------------------------------------------------------------------------------------

bool SourcesCoordinator::autoAIEnabled() const { return settingNotFalse(*defaults_, kAutoAIEnabledKey); }

SourcesCoordinator::AutoAIDecision SourcesCoordinator::autoAIDecision(bool hasPendingLLM) {
  assertOnMain("autoAIDecision");
  // The empty decision has both answers false, so the daemon's pass ends without a model check or
  // a sweep.
  if (activeSourceNamespaces_.empty() || !autoAIEnabled() || isIndexing_) return {};
  AutoAIDecision decision;
  // Pending LLM work holds titles back unless items are visible: pending work with no visible
  // paths gives false, with three visible paths true; without pending work visibility does not
  // matter.
  decision.shouldUpdateTitles = settingNotFalse(*defaults_, kAutoAITitlesEnabledKey) &&
                                !aiServices().availableChatModelIds().empty() &&
                                (!hasPendingLLM || !aiServices().visibleItemPaths().empty());
  return decision;
}

asio::awaitable<void> SourcesCoordinator::ReactionSteps::runAutoAIDaemon(
    std::weak_ptr<SourcesCoordinator> weak) {
  // Cancellation is noticed at the loop's own checks: a cancelled daemon does at most one more pass.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Asio would otherwise throw at the next co_await of a cancelled coroutine; with that switched
  // off, the loop reads this state itself.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&cancellation] { return cancellation.cancelled() != asio::cancellation_type::none; };
  platform::Clock* clock = nullptr;
  // The strong pointer lives just for this statement. The raw clock pointer is kept for all later
  // pauses, so the clock must outlive the daemon.
  if (auto self = weak.lock()) clock = self->clock_;
  if (clock == nullptr) co_return;

  while (!cancelled()) {
    // The pause comes first and runs from the end of the previous pass: a pass of 5 seconds puts
    // the starts 17 seconds apart. No strong pointer is held meanwhile, so the daemon does not
    // keep the coordinator alive.
    co_await pause(*clock, kAutoAIDaemonPeriod);
    auto self = weak.lock();
    if (!self) co_return;
    // Awaited beforehand because autoAIDecision is a plain function and cannot suspend.
    const bool hasPendingLLM = co_await self->pipeline().hasPendingLLM();
    if (self->autoAIDecision(hasPendingLLM).shouldUpdateTitles) {
      co_await self->refreshTitleModelAvailability();
      // Runs whatever the check found. If titles were waiting and a model turned up, the check has
      // already started these sweeps, so startAutoTitlesSweepIfNeeded is called twice for a
      // namespace.
      startAutoTitlesSweepsForActiveSources(*self);
    }
  }
}

// ---- Placeholder clean-up -----------------------------------------------------------------------------

asio::awaitable<void> SourcesCoordinator::checkAndRunPlaceholderCleanupIfNeeded() {
  assertOnMain("checkAndRunPlaceholderCleanupIfNeeded");
  const double completedAt = defaults_->doubleValue(kPlaceholderCleanupCompletedKey);
  // A stored 1734619199 runs the clean-up again, while 1734619200 or later skips it; 0 counts as
  // never completed.
  if (completedAt != 0 && completedAt >= kPlaceholderCleanupCutoff) co_return;
  LogManager::shared().log("[Cleanup] Running one-time placeholder data cleanup...", LogCategory::indexing);
  co_await cleanupCorruptedPlaceholderData();
}

asio::awaitable<void> SourcesCoordinator::cleanupCorruptedPlaceholderData() {
  assertOnMain("cleanupCorruptedPlaceholderData");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  // Copied because the loop suspends at its reads and writes, and the active set may change
  // meanwhile.
  const std::vector<std::string> namespaces(activeSourceNamespaces_.begin(), activeSourceNamespaces_.end());
  if (namespaces.empty()) co_return;
  // Read once, so all namespaces are checked against the same language even if the setting changes
  // during the run.
  const std::string lang(rawValue(LanguageSettings::current(*defaults_)));

  std::int64_t fixedCount = 0;
  for (const std::string& sourceNamespace : namespaces) {
    // Only placeholder items are listed: every other item's text stays on disk.
    auto findCorrupted = [sourceNamespace, lang](SourcesDatabase& db) {
      std::vector<std::int64_t> corrupted;
      for (const std::int64_t id :
           db.items().listItemRowIdsWithContent(sourceNamespace, placeholderContents())) {
        KnowledgeStore& knowledge = db.knowledge();
        // One kind of AI output is enough to list the item; the write below then clears all three
        // kinds.
        if (knowledge.getItemSummary(id, lang) || knowledge.getModelTitle(id) || knowledge.hasLLMTags(id)) {
          corrupted.push_back(id);
        }
      }
      return corrupted;
    };
    const std::vector<std::int64_t> corrupted = co_await read(std::move(findCorrupted));
    if (corrupted.empty()) continue;
    // Capturing the list by reference works because this coroutine stays suspended, with the list
    // in its frame, until the write has finished.
    co_await write([&corrupted, this] {
      KnowledgeStore& knowledge = database_.knowledge();
      for (const std::int64_t id : corrupted) {
        knowledge.clearModelTitle(id);
        knowledge.clearLLMTags(id);
        knowledge.deleteItemSummaries(id);
      }
    });
    // Reported after the write, so a write that throws leaves no line claiming a removal.
    for (const std::int64_t id : corrupted)
      printLine("[Cleanup] Removed AI content from placeholder item " + std::to_string(id));
    fixedCount += static_cast<std::int64_t>(corrupted.size());
  }

  if (fixedCount > 0) {
    LogManager::shared().log(
        "[Cleanup] Fixed " + std::to_string(fixedCount) + " items with corrupted placeholder data",
        LogCategory::indexing);
    // Stored as wall-clock seconds since 1970, the unit of the cutoff it is compared with. A run
    // that fixed nothing stores no time, so the next start-up looks again.
    defaults_->setDouble(kPlaceholderCleanupCompletedKey, secondsSince1970(clock_->wallNow()));
  }
}

}  // namespace quorvel
