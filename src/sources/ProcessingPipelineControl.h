// What the sources, the coordinator and the window ask of the processing pipeline: wake it, queue
// language-model work for items, ask whether such work is waiting, hand it a Set switch, move
// visible items forward, hold language-model work back for a while, and cancel a source's work and
// wait for it to stop. Until the program installs its pipeline, shared() is a stand-in that forwards
// the kick to the installed kick (PipelineKick) and answers the rest with "nothing to do".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel {

class ProcessingPipelineControl {
 public:
  virtual ~ProcessingPipelineControl() = default;

  // The installed pipeline, else the stand-in. Thread-safe.
  static ProcessingPipelineControl& shared();
  // Makes control what shared() answers, once at start-up before anything asks; it is kept for the
  // rest of the process. An empty pointer brings the stand-in back (for tests).
  static void install(std::shared_ptr<ProcessingPipelineControl> control);
  // Forwards every call to what shared() answers at that moment, for holders made before the
  // pipeline is installed (the main window exists before the launch starts the pipeline).
  static ProcessingPipelineControl& current();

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
  // While at least one hold is open no language-model stage is chosen; each begin needs one end.
  // Work already in flight goes on: the caller cancels it if it must.
  virtual asio::awaitable<void> beginManualSummaryHold();
  virtual asio::awaitable<void> endManualSummaryHold();
};

}  // namespace quorvel
