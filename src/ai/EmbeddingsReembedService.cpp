/*
 * Runs a re-embed as one guarded sequence on the service's serial queue. reembedCurrentSet() hops
 * to that queue, runOnQueue() holds the isRunning_ flag around the work and turns exceptions into
 * refusals, and reembed() does the steps: check hardware and key, stop running work, reset the
 * items on the database queue, post the change, kick the pipeline. The checks come before anything
 * is stopped, so a refusal there leaves running work alone. Main-queue and database steps are
 * awaited in turn, so each ends before the next begins.
 */
#include "ai/EmbeddingsReembedService.h"

#include <utility>

#include "ai/AISubprocess.h"
#include "ai/MixedModeLocalRebuildGuard.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/diagnostics/LogManager.h"
#include "core/models/AIOperationalMode.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/shell/AlertPresenter.h"
#include "core/text/TextUtils.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/processing/PipelineKick.h"
#include "database/processing/ProcessingResetMutationResult.h"
#include "database/processing/ProcessingStateStore.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

asio::awaitable<void> killSharedHelperForReembed() {
  co_await AISubprocess::shared().performKill(AISubprocessKillReason::reembed, true, std::nullopt);
}

asio::awaitable<void> kickPipeline() {
  PipelineKick::kick();
  co_return;
}

std::optional<std::string> storedOpenRouterKey() {
  return OpenRouterAPIKeyStore::load(OpenRouterAPIKeyStore::keychain());
}

}  // namespace

// The wiring is read once, on the first call, so it has to be installed before then. The instance
// is never deleted.
EmbeddingsReembedService& EmbeddingsReembedService::shared() {
  static EmbeddingsReembedService* const service = [] {
    AIRebuildWiring wiring = AIRebuildWiring::installed();
    Options options;
    options.alertPresenter = wiring.alertPresenter;
    options.postItemsMutated = std::move(wiring.postItemsMutated);
    return new EmbeddingsReembedService(std::move(options));
  }();
  return *service;
}

// The cast moves out just the base part of options, so the service's own callbacks can still be
// read from it afterwards. queue_ takes its executor from the resolved services_, which must
// therefore stay declared ahead of it.
EmbeddingsReembedService::EmbeddingsReembedService(Options options)
    : services_(std::move(static_cast<LibraryRebuildServices&>(options)).resolved()),
      killHelperForReembed_(options.killHelperForReembed ? std::move(options.killHelperForReembed)
                                                         : killSharedHelperForReembed),
      kickOrchestrator_(options.kickOrchestrator ? std::move(options.kickOrchestrator) : kickPipeline),
      openRouterAPIKeyProvider_(options.openRouterAPIKeyProvider ? std::move(options.openRouterAPIKeyProvider)
                                                                 : storedOpenRouterKey),
      postItemsMutated_(std::move(options.postItemsMutated)),
      queue_(std::make_unique<platform::SerialQueue>(std::string(kQueueLabel), services_.queueExecutor)) {}

EmbeddingsReembedService::~EmbeddingsReembedService() = default;

asio::awaitable<ReembedResetOutcome> EmbeddingsReembedService::reembedCurrentSet(
    bool clearAIPipelineContent) {
  co_return co_await platform::awaitOn(queue_->executor(), runOnQueue(clearAIPipelineContent));
}

asio::awaitable<bool> EmbeddingsReembedService::isRunning() {
  co_return co_await platform::runOn(queue_->executor(), [this] { return isRunning_; });
}

// The serial queue alone does not keep two runs apart, because the coroutine gives the queue up at
// each suspension and a second call can enter then. The flag does: nothing suspends between
// testing and setting it.
asio::awaitable<ReembedResetOutcome> EmbeddingsReembedService::runOnQueue(bool clearAIPipelineContent) {
  // The running call keeps its flag.
  if (isRunning_) co_return ReembedResetOutcome::refused(std::string(kAlreadyRunning));
  isRunning_ = true;
  // Preset to a refusal, so that a throw from reembed() leaves a valid result to return.
  ReembedResetOutcome outcome = ReembedResetOutcome::refused(std::string(kResetFailed));
  try {
    outcome = co_await reembed(clearAIPipelineContent);
  } catch (...) {
    // Never throws: a collaborator that fails ends the run as a refusal.
    services_.logger->error("Re-embed aborted: unexpected failure", LogCategory::database);
  }
  // Reached on success and failure alike, since the catch above swallows everything; a path that
  // skipped it would have every later call refused.
  isRunning_ = false;
  co_return outcome;
}

asio::awaitable<ReembedResetOutcome> EmbeddingsReembedService::reembed(bool clearAIPipelineContent) {
  if (co_await platform::awaitOn(services_.mainQueue->executor(), services_.guard->blockIfNeeded())) {
    co_return ReembedResetOutcome::refused(std::string(kHardwareUnavailable));
  }

  // A missing or blank id becomes the empty string, which from here on means all Sets.
  const std::string setId =
      trimWhitespaceAndNewlines(services_.defaults->string(AIOperationalModeSettings::kCurrentSetIdKey).value_or(""));

  // Mixed mode needs no key: the guard alone decides there.
  if (AIOperationalModeSettings::current(*services_.defaults) == AIOperationalMode::online) {
    const std::optional<std::string> key = openRouterAPIKeyProvider_();
    if (!key || key->empty()) {
      co_await platform::awaitOn(services_.mainQueue->executor(), services_.openRouterHealth->reportMissingAPIKey());
      co_await presentAISettingsWarning(services_.alertPresenter, *services_.notificationCenter, *services_.mainQueue, kMissingKeyTitle,
                                        kMissingKeyText);
      co_return ReembedResetOutcome::refused(std::string(kMissingAPIKey));
    }
  }

  platform::NotificationCenter* center = services_.notificationCenter;
  // Cancelling and killing come before the reset, so that work begun on the old state is told to
  // stop before its items go back to pending.
  co_await platform::runOn(services_.mainQueue->executor(), [center] { center->post(quorvelCancelAllWork); });
  co_await killHelperForReembed_();

  SourcesDatabase* database = services_.database;
  // Captures values and the database pointer rather than this, as it runs on the database queue,
  // away from the actor's state.
  auto reset = [database, setId, clearAIPipelineContent] {
    ProcessingStateStore& store = database->processing();
    return setId.empty() ? store.resetAllItemsToPendingForReembed(clearAIPipelineContent)
                         : store.resetItemsToPendingForReembed(setId, clearAIPipelineContent);
  };
  const ProcessingResetMutationResult result =
      co_await platform::runOn(services_.database->dbQueue(), std::move(reset));
  // A failed reset returns ahead of the notice and the kick, so observers hear of no change that
  // did not happen.
  if (!result.succeeded) {
    services_.logger->error(kResetFailedLine, LogCategory::database);
    co_return ReembedResetOutcome::refused(std::string(kResetFailed));
  }

  // For Set "work" the mutation's namespace becomes "reembed:work" with that id; with no Set it is
  // "reembed:all" and an empty id.
  std::optional<std::string> currentSet;
  if (!setId.empty()) currentSet = setId;
  const std::string suffix = setId.empty() ? std::string(kAllSetsSuffix) : setId;
  co_await postReembedResetMutationIfNeeded(result.changedCount, currentSet, suffix);
  // Kicked even when no item changed, unlike the notice, which needs a count of at least 1.
  co_await kickOrchestrator_();
  co_return ReembedResetOutcome::completed(result.changedCount);
}

asio::awaitable<void> EmbeddingsReembedService::postReembedResetMutationIfNeeded(
    std::int64_t changedCount, const std::optional<std::string>& setId, const std::string& namespaceSuffix) {
  if (changedCount < 1 || !postItemsMutated_) co_return;
  ReembedResetMutation mutation{std::string(kNamespacePrefix) + namespaceSuffix, setId.value_or(""),
                                changedCount};
  // Points at the member instead of copying the function, so the service must live until the
  // awaited post has run.
  auto post = [poster = &postItemsMutated_, mutation = std::move(mutation)] { (*poster)(mutation); };
  co_await platform::runOn(services_.mainQueue->executor(), std::move(post));
}

}  // namespace quorvel
