// The input of the batch upserts of a folder or Obsidian source and what they report back: counts
// of extraction outcomes and decisions for the caller's log, the number of writes after which the
// timeline must rebuild its snapshot, and the AI work the caller starts afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/sources/SourceLifecycle.h"
#include "sources/extraction/ExtractionOutcome.h"
#include "sources/watchers/MaterializationDecision.h"
#include "sources/watchers/WatcherEventNormalizer.h"
#include "sources/watchers/WatcherExtractionEngine.h"

namespace quorvel {

class SourceLifecycleRegistry;
class SourcesDatabase;

// A change of a batch whose write failed for another reason than the library's disk: set aside by
// the step, which goes on with the next change, for the caller to try again.
struct WatcherFailedChange {
  bool operator==(const WatcherFailedChange&) const = default;

  SourceChange change;
  // The write's error, as its description reads.
  std::string error;
};

// Built once by the caller and only read afterwards. The database and the registry are borrowed:
// both outlive the batch.
struct WatcherFilesystemBatchApplyRequest {
  SourcesDatabase* database = nullptr;
  std::int64_t sourceId = 0;
  std::string sourceNamespace;
  // "folder" or "obsidian"; other types are passed over without file work.
  std::string sourceType;
  // Lower-case, without dot: what the source's adapter accepts.
  std::set<std::string> supportedExtensions;
  // Every write is refused once it no longer holds.
  SourceRunToken runToken;
  SourceLifecycleRegistry* lifecycleRegistry = nullptr;
  // The upserts of one normalised batch, in the normaliser's order.
  std::vector<NormalizedWatcherEvent> events;
  // How the files are read: the clock of the pauses between attempts, where the attempts run and
  // the stand-in for read(2); the system clock, the shared pool and read(2) where empty.
  WatcherExtractionEngine::Options reading{};
  // Test seam: the stable id a file is known by, as a file system that hands freed numbers to new
  // files would give it; the file's own (its path when unreadable) when empty.
  std::function<std::string(const std::string& path)> fileIdentity;
  // Where a change whose write failed is set aside while the step goes on; without it (or when the
  // library's disk refused the write) the failure ends the step. Borrowed, outlives the step.
  std::vector<WatcherFailedChange>* failedChanges = nullptr;
};

// An item to hand to the AI pipeline with its enqueue flags.
struct WatcherLLMEnqueueRequest {
  bool operator==(const WatcherLLMEnqueueRequest&) const = default;

  std::int64_t itemId = 0;
  // Queued as forced work.
  bool force = false;
  // Goes to the front of the pipeline's queue.
  bool front = false;
};

// One deleted item, for the caller's item-deleted notice.
struct WatcherFilesystemDeletedNotification {
  bool operator==(const WatcherFilesystemDeletedNotification&) const = default;

  // The stable id as the lookup found it; empty when the global fallback found none.
  std::string stableItemId;
  // The event's path (for an abandoned item, the path it was left at).
  std::string filepath;
};

// Filled event by event by the one task that runs the batch; counts only grow. A missing key counts
// as 0.
struct WatcherFilesystemBatchApplyResult {
  void recordExtraction(const ExtractionOutcome& outcome) {
    ++extractionOutcomeCounts[std::string(outcome.counterKey())];
  }
  // Counted by kind; the reason codes are not counted.
  void recordDecision(const MaterializationDecision& decision) {
    ++materializationDecisionCounts[std::string(decision.counterKey())];
  }
  // For what the batch upserts decide themselves ("unsupported_extension", "content_unchanged" ...).
  void recordDecisionKey(std::string_view key) { ++materializationDecisionCounts[std::string(key)]; }
  void recordMutation(bool requiresSnapshotReload) {
    if (requiresSnapshotReload) ++mutationCountForSnapshotReload;
  }

  bool operator==(const WatcherFilesystemBatchApplyResult&) const = default;

  std::map<std::string, std::int64_t> extractionOutcomeCounts;
  std::map<std::string, std::int64_t> materializationDecisionCounts;
  std::int64_t mutationCountForSnapshotReload = 0;
  // At least one written item needs AI processing; the caller kicks the pipeline once.
  bool shouldKickPipeline = false;
  // In the order the items were written.
  std::vector<WatcherLLMEnqueueRequest> llmEnqueues;
  // The items left at the paths their identities moved away from, removed, in the order removed.
  std::vector<WatcherFilesystemDeletedNotification> deletedNotifications;
  // Files that are there but whose reads the system refused, in event order: to be read again.
  std::vector<std::string> unreadablePaths;
};

}  // namespace quorvel
