// The background AI work that runs beside the item pipeline. Summaries of days and dayparts are
// made on demand and items go through the pipeline, so there is nothing left to precompute here.
#pragma once

#include <asio/awaitable.hpp>

namespace quorvel {

class AIOrchestrator {
 public:
  static AIOrchestrator& shared();

  // Writes one line to the llm log and returns.
  asio::awaitable<void> ensureBackgroundProgress(bool forceFully = false);
};

}  // namespace quorvel
