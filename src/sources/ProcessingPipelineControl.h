// What the sources, the coordinator and the window ask of the processing pipeline: wake it, queue
// language-model work for items, ask whether such work is waiting, hand it a Set switch, move
// visible items forward, and cancel a source's work and wait for it to stop. The program's
// instance forwards the kick to the pipeline's installed kick (PipelineKick) and answers the rest
// with "nothing to do" until the pipeline runs.
#pragma once

#include <chrono>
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
  // Queues summary, title and tag work for these item row ids; forced work when force, ahead of
  // the rest when front. Never throws.
  virtual asio::awaitable<void> enqueueLLM(std::vector<std::int64_t> noteIds, bool force, bool front);
  // Takes the items out of the forced and front language-model queues; work already in flight goes on.
  virtual asio::awaitable<void> cancelLLMRequests(std::vector<std::int64_t> noteIds);
  // Cancels the source's in-flight and queued work (of one source generation when given).
  virtual asio::awaitable<void> cancelSource(std::int64_t sourceId,
                                             std::optional<std::uint64_t> tokenGeneration);
  // Waits at most `timeout` until no stage work of the source (of that generation when given) is in
  // flight; whether it became quiet. Nothing runs before the pipeline does, so the answer is true.
  virtual asio::awaitable<bool> waitForSourceQuiescence(std::int64_t sourceId,
                                                        std::optional<std::uint64_t> tokenGeneration,
                                                        std::chrono::duration<double> timeout);
};

}  // namespace quorvel
