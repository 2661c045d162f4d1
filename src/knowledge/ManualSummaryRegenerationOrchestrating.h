// What the timeline, the sidebar and the application menu hand a summary regeneration request to.
// ManualSummaryRegenerationOrchestrator is the program's; tests pass fakes.
#pragma once

#include <asio/awaitable.hpp>

#include "knowledge/ManualSummaryRegeneration.h"

namespace quorvel {

class ManualSummaryRegenerationOrchestrating {
 public:
  static constexpr std::string_view kInvalidRequestMessage = "Invalid manual regeneration request.";
  static constexpr std::string_view kNotCompletedMessage = "Manual regeneration could not be completed.";

  virtual ~ManualSummaryRegenerationOrchestrating() = default;

  // Returns once the work has ended; never throws. One that regenerates nothing completes nothing.
  virtual asio::awaitable<ManualRegenerationResult> submit(ManualSummaryRegenerationCommand command) {
    (void)command;
    co_return ManualRegenerationResult::rejected(std::string(kNotCompletedMessage));
  }
};

}  // namespace quorvel
