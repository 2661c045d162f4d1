/*
 * Fills the gaps in a source coordinator's options with the program's shared services, then
 * creates the coordinator. A member the caller has set is kept, so one part can be replaced
 * without the others. On the way, create() gives the cost meter a query for the items still in the
 * library, which lets it tell the entries of deleted ones.
 */
#include "app/composition/ProgramSourcesCoordinator.h"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ai/AIOrchestrator.h"
#include "ai/ProcessingQueueManager.h"
#include "ai/online/CostWarningMetering.h"
#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "app/composition/ProgramCoordinatorAIServices.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/sources/SetDeletionCoordinator.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "knowledge/TitleService.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/CoordinatorAIServices.h"
#include "sources/feedbin/FeedbinClient.h"

namespace quorvel {

// The returned query keeps a reference to the database, which must outlive whoever holds the
// query.
OnlineSourceCostWarningMeter::LiveItemIds ProgramSourcesCoordinator::liveItemIdsOf(
    SourcesDatabase& database) {
  return [&database](std::vector<std::int64_t> ids) -> asio::awaitable<std::set<std::int64_t>> {
    auto read = database.performRead([&database, ids = std::move(ids)] {
      std::set<std::int64_t> live;
      for (const ItemHeader& header : database.items().getItemHeadersByIdsRead(ids)) {
        // An id without a header drops out: for ids 3, 5 and 9 with headers for 3 and 9 only, the
        // result is {3, 9}.
        if (header.itemId) live.insert(*header.itemId);
      }
      return live;
    });
    co_return co_await std::move(read);
  };
}

// Each member is filled only when empty, so running completed options through here again changes
// nothing. That matters because create() does so with options from
// programSourcesCoordinatorOptions, which have already been through.
SourcesCoordinator::Options ProgramSourcesCoordinator::options(SourcesCoordinator::Options base) {
  if (!base.registerWithSetDeletion) {
    // The coordinator's own meter: the shared one when none is given.
    base.registerWithSetDeletion =
        [meter = base.costWarningMeter](std::weak_ptr<SourcesCoordinator> coordinator) {
          registerWithSetDeletion(SetDeletionCoordinator::shared(), std::move(coordinator),
                                  meter != nullptr ? *meter : OnlineSourceCostWarningMeter::shared());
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
    // The client is static, so this raw pointer stays valid after the function returns, and every
    // coordinator given the default shares it.
    base.feedbinAuthenticator = &feedbin;
  }
  if (base.aiServices == nullptr) {
    // Made without recommendations, so this fallback shows no warning and lets every source be
    // added.
    static ProgramCoordinatorAIServices* const services =
        new ProgramCoordinatorAIServices(&ProcessingQueueManager::shared());
    base.aiServices = services;
  }
  if (!base.onTitleQueueIdle) base.onTitleQueueIdle = [] { AIOrchestrator::shared().onTitleQueueIdle(); };

  SourcesCoordinator::Hooks& hooks = base.hooks;
  if (!hooks.kickAutoAIBackgroundNow) {
    hooks.kickAutoAIBackgroundNow = [](SourcesCoordinator& coordinator) {
      // Spawned on the given coordinator's own main queue; the hook returns without waiting for
      // the progress to finish.
      platform::coSpawn(coordinator.mainQueue().executor(),
                        AIOrchestrator::shared().ensureBackgroundProgress());
    };
  }
  return base;
}

void ProgramSourcesCoordinator::registerWithSetDeletion(SetDeletionCoordinator& deletion,
                                                        std::weak_ptr<SetDeletionSourceLifecycle> coordinator,
                                                        CostWarningMetering& meter) {
  deletion.registerSourcesCoordinator(std::move(coordinator));
  // The meter is captured by reference, so it must live as long as this cleanup stays installed.
  deletion.setCostWarningCleanup([&meter](std::int64_t sourceId) { return meter.clearSource(sourceId); });
}

std::shared_ptr<SourcesCoordinator> ProgramSourcesCoordinator::create(SourcesDatabase& database,
                                                                      SourcesCoordinator::Options base) {
  // The meter learns from the library which of the items it holds entries of are gone.
  CostWarningMetering& metering =
      base.costWarningMeter != nullptr ? *base.costWarningMeter : OnlineSourceCostWarningMeter::shared();
  // Another kind of CostWarningMetering fails the cast and simply gets no query.
  if (auto* meter = dynamic_cast<OnlineSourceCostWarningMeter*>(&metering)) {
    // Not awaited: create() goes on, so the coordinator may exist before the meter has its query.
    platform::coSpawn(platform::MainQueue::shared().executor(),
                      meter->setLiveItemIds(liveItemIdsOf(database)));
  }
  return SourcesCoordinator::create(SourcesCoordinator::StartupMode::automatic, database,
                                    SourceLifecycleRegistry::shared(), options(std::move(base)));
}

}  // namespace quorvel
