/*
 * Completes a coordinator's options with the program's shared services and creates the coordinator
 * from the result. The create call passes its base through options, which fills only what the
 * caller left empty, so a supplied hook or authenticator wins over the default.
 */
#include "app/PlaceholderServices.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "ai/AIOrchestrator.h"
#include "database/SourcesDatabase.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/feedbin/FeedbinClient.h"

namespace quorvel {

SourcesCoordinator::Options ProgramSourcesCoordinator::options(SourcesCoordinator::Options base) {
  if (!base.registerWithSetDeletion) {
    // The shared service is looked up when the hook runs, not while the options are built; the
    // weak pointer adds no owner.
    base.registerWithSetDeletion = [](std::weak_ptr<SourcesCoordinator> coordinator) {
      SetDeletionCoordinator::shared().registerSourcesCoordinator(std::move(coordinator));
    };
  }
  if (!base.attachToOrchestrator) {
    base.attachToOrchestrator = [](std::weak_ptr<SourcesCoordinator> coordinator) {
      AIOrchestrator::shared().attach(std::move(coordinator));
    };
  }
  if (!base.backfillBrowserClipsSafetyFiles) {
    base.backfillBrowserClipsSafetyFiles = [](SourcesDatabase& database) {
      return SourcesCoordinator::backfillBrowserClipsSafetyFilesIfNeeded(database);
    };
  }
  if (base.feedbinAuthenticator == nullptr) {
    // One check at a time, from the add sheet; the client keeps nothing of an account between them.
    static FeedbinClient feedbin(*Url::parse(FeedbinClient::kProgramBaseURL));
    // The option holds a plain address, so the client is static: it outlives this call, and later
    // calls reuse it.
    base.feedbinAuthenticator = &feedbin;
  }
  if (!base.onTitleQueueIdle) base.onTitleQueueIdle = [] { AIOrchestrator::shared().onTitleQueueIdle(); };

  // A reference, so the hook set below lands in the returned base; a copy would lose it.
  SourcesCoordinator::Hooks& hooks = base.hooks;
  if (!hooks.kickAutoAIBackgroundNow) {
    hooks.kickAutoAIBackgroundNow = [](SourcesCoordinator& coordinator) {
      // The hook cannot await, so the coroutine is spawned on the coordinator's own main queue.
      platform::coSpawn(coordinator.mainQueue().executor(), AIOrchestrator::shared().ensureBackgroundProgress());
    };
  }
  return base;
}

std::shared_ptr<SourcesCoordinator> ProgramSourcesCoordinator::create(SourcesDatabase& database,
                                                                      SourcesCoordinator::Options base) {
  return SourcesCoordinator::create(SourcesCoordinator::StartupMode::automatic, database,
                                    SourceLifecycleRegistry::shared(), options(std::move(base)));
}

}  // namespace quorvel
