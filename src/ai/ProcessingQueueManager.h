// The main-queue mirror of the pipeline's progress for the status bar: per-stage progress pairs,
// item counts per processing state, failure and no-content counts per stage, the text-recognition
// backlog and the item paths visible in the timeline. Filled from quorvelProcessingProgress notices
// and direct OCR updates; tells its observers after every change. Processes and persists nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/shell/WeakObserverTable.h"
#include "database/processing/PipelineProcessingState.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

class ProcessingQueueManager;
class SourcesDatabase;

namespace platform {
class MainQueue;
}

// The pipeline's progress: a nlohmann::json object. Its per-state and per-stage dictionaries are
// objects keyed by the decimal text of the integer key.
inline constexpr std::string_view quorvelProcessingProgress = "quorvelProcessingProgress";

enum class ProcessingStage { discovery, placeholder, embedding, enabling, titles, summaries };

std::string_view toString(ProcessingStage stage);

struct ProcessingProgressPair {
  std::int64_t done = 0;
  std::int64_t total = 0;

  bool operator==(const ProcessingProgressPair&) const = default;
};

// Told on the main queue after every change; held weakly.
class ProcessingQueueObserver {
 public:
  virtual ~ProcessingQueueObserver() = default;
  virtual void processingQueueManagerDidUpdate(ProcessingQueueManager& manager) = 0;
};

class ProcessingQueueManager {
 public:
  // What the observers read, replaced field by field before they are told.
  struct Progress {
    bool isProcessing = false;
    // Nothing in the program changes these three.
    std::int64_t totalItemsQueued = 0;
    std::int64_t itemsProcessed = 0;
    ProcessingStage currentStage = ProcessingStage::discovery;
    ProcessingProgressPair embeddingProgress;
    ProcessingProgressPair titleProgress;
    ProcessingProgressPair summariesProgress;
    ProcessingProgressPair tagsProgress;
    double overallProgress = 0;
    std::map<PipelineProcessingState, std::int64_t> stateCounts;
    std::map<PipelineStage, std::int64_t> failedCounts;
    std::map<PipelineStage, std::int64_t> noContentCounts;
    std::int64_t totalItems = 0;
    std::int64_t completedItems = 0;
    std::int64_t embeddingPendingCount = 0;
    std::int64_t llmOutstandingCount = 0;
    bool isOCRProcessing = false;
    ProcessingProgressPair ocrProgress;
    std::int64_t ocrInProgress = 0;
    std::int64_t ocrPendingCount = 0;
    std::int64_t ocrFailedCount = 0;
    std::int64_t ocrNoContentCount = 0;
  };

  // Moves the items at these paths ahead in the pipeline's queue.
  using PromoteVisible = std::function<asio::awaitable<void>(std::set<std::string> paths)>;

  struct Options {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    SourcesDatabase* database = nullptr;                         // the shared database when null
    // Nothing is promoted while empty.
    PromoteVisible promoteVisible;
  };

  // The program's manager, made on first use (on the main queue) and never released.
  static ProcessingQueueManager& shared();

  // Observes quorvelProcessingProgress on the main queue from now on.
  explicit ProcessingQueueManager(Options options);
  // On the main queue. Notices still queued find the manager gone and are ignored.
  ~ProcessingQueueManager();
  ProcessingQueueManager(const ProcessingQueueManager&) = delete;
  ProcessingQueueManager& operator=(const ProcessingQueueManager&) = delete;

  // Everything below runs on the main queue only.
  const Progress& progress() const;
  const std::set<std::string>& visibleItemPaths() const;
  SourcesDatabase& database() const;

  // Adds the observer unless it is already there; a released observer drops out by itself.
  void addObserver(const std::shared_ptr<ProcessingQueueObserver>& observer);
  void removeObserver(const ProcessingQueueObserver* observer);
  // Replaces the promotion the visible items are handed to (the pipeline installs its own).
  void setPromoteVisible(PromoteVisible promoteVisible);

  // Counts below 0 count as 0; no work left ends OCR. Notifies once.
  void updateOCRMetrics(std::int64_t pending, std::int64_t inProgress);
  // One more image recognised: done grows by one, the total never falls below it, and OCR counts
  // as running while the total is above 0. Notifies once.
  void recordOCRCompletion();
  // Clears the OCR backlog (the no-content count stays) and notifies.
  void endOCR();
  // Stores the paths, starts their promotion without waiting for it, and notifies.
  void updateVisibleItems(std::set<std::string> paths);
  // One progress notice's user info, applied whole, then the observers are told.
  void applyProgress(const nlohmann::json& userInfo);

 private:
  using Liveness = std::shared_ptr<ProcessingQueueManager*>;

  void clearOCR();
  void notifyObservers();
  void assertOnMainQueue(std::string_view operation) const;

  platform::MainQueue* mainQueue_;
  platform::NotificationCenter* center_;
  SourcesDatabase* database_;
  PromoteVisible promoteVisible_;

  // Main-queue state.
  std::set<std::string> visibleItemPaths_;
  Progress progress_;
  WeakObserverTable<ProcessingQueueObserver> observers_;

  Liveness liveness_;
  platform::NotificationCenter::Observation progressObservation_;
};

}  // namespace quorvel
