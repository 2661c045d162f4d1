// What the source coordinator asks of the AI runtime around it: which local chat models are
// installed, which one titles items, whether summaries go online, which items the user is looking
// at, the orchestrator's background hooks and the recommendation shown when a mixed-mode Set grew
// large. The shared instance answers from what exists today: the local chat models are the ones
// the local model configuration finds installed, the visible items are the processing queue
// manager's, and the recommendation is not shown.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvel {

class ProcessingQueueManager;

class CoordinatorAIServices {
 public:
  // The visible items go to the manager (on the main queue); without one they are kept here.
  explicit CoordinatorAIServices(ProcessingQueueManager* queueManager = nullptr)
      : queueManager_(queueManager) {}
  virtual ~CoordinatorAIServices() = default;

  static CoordinatorAIServices& shared();

  // Main queue, all of them.
  // The identifiers of the local chat models whose files are present, in the configuration's order.
  virtual std::vector<std::string> availableChatModelIds();
  // The local model titles are made with: the first available chat model, or none.
  virtual asio::awaitable<std::optional<std::string>> availableTitleModel();
  // Whether summaries of the current Set are made by the online service (an API key is stored).
  virtual bool isSummariesRemote();
  // The file paths of the items on screen, and their replacement.
  virtual std::set<std::string> visibleItemPaths();
  virtual void updateVisibleItems(std::set<std::string> paths);
  // The orchestrator's hooks (background summary precomputation).
  virtual asio::awaitable<void> ensureBackgroundProgress(bool forceFull);
  virtual void onIndexingEnded();
  // Tells the user that the mixed-mode Set now holds at least `threshold` items.
  virtual asio::awaitable<void> runPostSourceThresholdWarning(std::int64_t currentItemCount,
                                                              std::int64_t threshold);
  // Recommends online mode before a source joins a mixed-mode Set expected to grow to
  // estimatedFinalItemCount items; true when the user chose to add it anyway. The shared instance
  // shows nothing and lets the addition go ahead.
  virtual asio::awaitable<bool> runSourceAdditionWarning(std::int64_t currentItemCount,
                                                         std::optional<std::int64_t> estimatedFinalItemCount,
                                                         std::int64_t threshold);

 protected:
  ProcessingQueueManager* queueManager_;
  std::set<std::string> visibleItemPaths_;
};

}  // namespace quorvel
