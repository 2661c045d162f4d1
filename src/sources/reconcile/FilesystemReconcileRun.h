// One running file-system reconcile of a source: the coordinator keeps it per namespace so that a
// newer run, a Set switch or a deactivation can tell it apart, cancel it and end its tracked work.
#pragma once

#include <cstdint>
#include <optional>

#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Coroutines.h"

namespace quorvel {

struct FilesystemReconcileRun {
  std::uint64_t id = 0;
  platform::TaskHandle task;
  // The work registered with the lifecycle registry for this run, while it is tracked.
  std::optional<SourceLifecycleRegistry::WorkId> lifecycleWorkId;
};

}  // namespace quorvel
