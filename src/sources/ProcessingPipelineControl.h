// What the sources, the coordinator and the window ask of the processing pipeline: wake it, ask
// whether language-model work is waiting, hand it a Set switch, move visible items forward, and
// cancel a source's work. The program's instance forwards the kick to the pipeline's installed
// kick (PipelineKick) and answers the rest with "nothing to do" until the pipeline runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel {

class ProcessingPipelineControl {
 public:
  virtual ~ProcessingPipelineControl() = default;

  static ProcessingPipelineControl& shared();

  // Asks for a pass; returns at once.
  virtual void kick() = 0;
  // The rest answer "nothing to do" until the pipeline overrides them.
  // True while items wait for language-model stages.
  virtual asio::awaitable<bool> hasPendingLLM();
  // Drains the outgoing Set's work and restarts on the new Set; returns once the pipeline took over.
  virtual asio::awaitable<void> onSetChanged(std::string newSetId, std::optional<std::string> outgoingSetId);
  // Moves the items with these file paths to the front of the work.
  virtual asio::awaitable<void> promoteVisible(std::vector<std::string> paths);
  // Cancels the source's in-flight and queued work (of one source generation when given).
  virtual asio::awaitable<void> cancelSource(std::int64_t sourceId,
                                             std::optional<std::uint64_t> tokenGeneration);
};

}  // namespace quorvel
