// The program's source coordinator, set up with the program's parts: its options, its registration
// with the Set deletion and the orchestrator, and the launch's last steps.
#pragma once

#include <memory>
#include <string_view>

#include "ai/online/OnlineSourceCostWarningMeter.h"
#include "app/composition/AppServices.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

class CostWarningMetering;
class SetDeletionCoordinator;
class SetDeletionSourceLifecycle;
class SourcesDatabase;

// The program's source coordinator, automatic, on the shared database and registry. It registers
// with the Set deletion (with its cost meter's clearing) and the orchestrator, kicks the
// orchestrator's background request and backfills the Browser Clips safety copies at the end of
// each launch's bootstrap; new Feedbin accounts are checked by the Feedbin API client.
// Base options given are kept; the program's parts fill what is empty.
struct ProgramSourcesCoordinator {
  static SourcesCoordinator::Options options(SourcesCoordinator::Options base = {});
  // Also tells the coordinator's meter (when it is the program's kind) where gone items are learnt.
  static std::shared_ptr<SourcesCoordinator> create(SourcesDatabase& database,
                                                    SourcesCoordinator::Options base = {});
  // Of the ids given, those of items the library still holds, read on its read queues.
  static OnlineSourceCostWarningMeter::LiveItemIds liveItemIdsOf(SourcesDatabase& database);

  // The program's registration with the Set deletion (the shared one, with the coordinator's cost
  // meter): the coordinator quiesces the Set's sources, and the meter forgets each of them once
  // the Set is gone, so that no warning of a deleted source stays pending. Main queue.
  static void registerWithSetDeletion(SetDeletionCoordinator& deletion,
                                      std::weak_ptr<SetDeletionSourceLifecycle> coordinator,
                                      CostWarningMetering& meter);
};

}  // namespace quorvel
