// What a pipeline stage tells the online request it makes on an item's behalf: the source, item and
// stage its cost is charged to, and the admission slot the scheduler handed the stage. A stage
// passes it down with the request; requests outside a stage (chat, search) carry none, and are then
// reported without a claim and left out of the source metering.
#pragma once

#include <cstdint>
#include <optional>

#include "database/processing/PipelineProcessingState.h"

namespace quorvel {

// The source, item and stage one request was made for.
struct OnlineSourceCostWarningCostContext {
  std::int64_t sourceId = 0;
  std::int64_t itemId = 0;
  PipelineStage stage = PipelineStage::embeddings;

  friend bool operator==(const OnlineSourceCostWarningCostContext&,
                         const OnlineSourceCostWarningCostContext&) = default;
};

// One admitted slot of online pipeline work. An ordinary slot carries no token; the slot of a
// credit probe carries the token handed out with it.
struct OnlineAdaptiveAdmissionClaim {
  std::optional<std::uint64_t> creditProbeToken;

  friend bool operator==(const OnlineAdaptiveAdmissionClaim&, const OnlineAdaptiveAdmissionClaim&) = default;
};

struct OnlineRequestContext {
  std::optional<OnlineSourceCostWarningCostContext> costContext;
  std::optional<OnlineAdaptiveAdmissionClaim> admissionClaim;

  friend bool operator==(const OnlineRequestContext&, const OnlineRequestContext&) = default;
};

}  // namespace quorvel
