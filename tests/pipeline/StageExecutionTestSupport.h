// The world of the stage execution tests: the pipeline's items world with the orchestrator created
// in manual mode, the stage executed for an item as it is stored, either to its end or as a task
// the test holds, cancels and lets finish, and the item's columns read back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "database/items/ItemStore.h"
#include "pipeline/PipelineExecutionSteps.h"
#include "pipeline/PipelineItemsTestSupport.h"
#include "pipeline/PipelineTask.h"

namespace quorvel::testing_support {

class StageExecutionWorld : public PipelineItemsWorld {
 public:
  static constexpr LaneLimits kOpenLanes{8, 2, 1};

  StageExecutionWorld() { create(); }

  // A run of execute in a task of its own, on the orchestrator's queue.
  struct PendingExecute {
    std::shared_ptr<std::optional<bool>> answer = std::make_shared<std::optional<bool>>();
    std::optional<PipelineTask> task;
  };

  // The item as the store holds it; a test failure when there is none.
  Item storedItem(std::int64_t id) {
    std::optional<Item> item = db.onPipelineQueue([&] { return db->items().getItemById(id); });
    if (!item) ADD_FAILURE() << "no item " << id;
    return item.value_or(Item{});
  }

  bool execute(PipelineStage stage, std::int64_t id, std::optional<SourceRunToken> token = std::nullopt,
               std::optional<OnlineAdaptiveAdmissionClaim> claim = std::nullopt) {
    return executeItem(stage, storedItem(id), std::move(token), claim);
  }
  bool executeItem(PipelineStage stage, Item item, std::optional<SourceRunToken> token = std::nullopt,
                   std::optional<OnlineAdaptiveAdmissionClaim> claim = std::nullopt) {
    PipelineCandidate candidate;
    candidate.item = std::move(item);
    return runOnOrchestrator(StrictPipelineOrchestrator::ExecutionSteps::execute(
        *orchestrator, stage, std::move(candidate), kOpenLanes, std::move(token), claim));
  }

  // Starts execute and runs the queues until it ends or waits.
  PendingExecute start(PipelineStage stage, std::int64_t id) {
    PendingExecute pending;
    PipelineCandidate candidate;
    candidate.item = storedItem(id);
    pending.task = PipelineTask::start(
        orchestrator->queue().executor(),
        [this, stage, candidate = std::move(candidate), answer = pending.answer](const PipelineTask::Mark&) {
          return executeInto(*orchestrator, stage, candidate, answer);
        });
    manual.runUntilIdle();
    return pending;
  }

  // One column of the item as SQLite quotes it ("NULL" for none).
  std::string column(std::int64_t id, std::string_view name) {
    return query("SELECT quote(" + std::string(name) + ") FROM items WHERE id = " + std::to_string(id));
  }
  int stateOf(std::int64_t id) { return std::stoi(column(id, "processing_state")); }
  // A next-attempt time, in seconds from now.
  double secondsUntil(std::int64_t id, std::string_view column) {
    return std::stod(
               query("SELECT " + std::string(column) + " FROM items WHERE id = " + std::to_string(id))) -
           nowSeconds();
  }
  std::string transitions(std::int64_t id) {
    return query(
        "SELECT COALESCE(group_concat(from_state || '>' || to_state || ' ' || actor || ' ' || reason, ';'), "
        "'none') FROM pipeline_transitions WHERE item_id = " +
        std::to_string(id));
  }

  // Every run of the stage work's runners, by stage name.
  std::vector<std::string> runStages() const {
    std::vector<std::string> stages;
    for (const ScriptedPipelineStageWork::Run& run : stageWork.runs) stages.emplace_back(toString(run.stage));
    return stages;
  }

 private:
  static asio::awaitable<void> executeInto(StrictPipelineOrchestrator& orchestrator, PipelineStage stage,
                                           PipelineCandidate candidate,
                                           std::shared_ptr<std::optional<bool>> answer) {
    // Named first: g++ 12 destroys a temporary with a destructor inside a co_await expression twice.
    auto executing = StrictPipelineOrchestrator::ExecutionSteps::execute(
        orchestrator, stage, std::move(candidate), kOpenLanes, std::nullopt);
    *answer = co_await std::move(executing);
  }
};

// Whether some line holds the text.
inline bool anyLineContains(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}
inline int linesContaining(const std::vector<std::string>& lines, std::string_view text) {
  int count = 0;
  for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace quorvel::testing_support
