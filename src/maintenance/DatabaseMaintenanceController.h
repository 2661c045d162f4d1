// Keeps the one database compact and quick while the user leaves the program alone: checkpoints
// the write-ahead log, optimises, reclaims free pages and, at most weekly, rewrites the file. Runs
// are requested by the launch, a repeating timer, the program going to the background, a wake of
// the machine and bulk changes; requests coalesce so that one run executes and one more waits.
// Each run ends with a batch of the HTML extraction backfill of the current Set, which brings the
// text of saved web pages up to date; the timeline's re-extraction of chosen items takes the same
// road.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "database/DatabaseMaintenance.h"
#include "database/DatabaseMaintenanceTrigger.h"
#include "database/Item.h"
#include "database/processing/HTMLExtractionBackfillCandidate.h"
#include "maintenance/HTMLReextracting.h"
#include "platform/NotificationCenter.h"
#include "sources/extraction/HTMLExtractionOutput.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class SystemPowerEvents;
class Timer;
class UserActivity;
class UserDefaults;
}  // namespace platform

class MaintenanceEngine;
class MaintenancePipeline;
class SetManager;
class SourcesDatabase;
class UserIdleMonitor;

class DatabaseMaintenanceController : public std::enable_shared_from_this<DatabaseMaintenanceController>,
                                      public HTMLReextracting {
 public:
  using Trigger = DatabaseMaintenanceTrigger;

  static constexpr std::string_view kPendingAutoVacuumActivationKey =
      "dbMaintenance.pendingAutoVacuumActivation";
  static constexpr std::string_view kLastFullVacuumAtKey = "dbMaintenance.lastFullVacuumAt";
  static constexpr std::chrono::seconds kSchedulerInterval{1800};
  static constexpr std::chrono::duration<double> kMaintenanceHoldTimeout{5.0};
  // Followed by the Set id: set once a Set has no HTML item left to extract again.
  static constexpr std::string_view kHTMLExtractionBackfillCompletedKeyPrefix =
      "dbMaintenance.htmlExtractionBackfillV3.completed.";
  static constexpr std::int64_t kHTMLExtractionBackfillBatchSize = 20;
  // A page file that has gone may come back (a synced folder, an unmounted disk).
  static constexpr double kHTMLSourceFileMissingRetrySeconds = 21600;
  static constexpr std::string_view kHTMLExtractionBackfillResetReason = "html_extraction_backfill_v3";
  static constexpr std::string_view kHTMLReextractResetReason = "html_extraction_reextract";

  // The thresholds of a run; nothing in the program changes the defaults.
  struct Policy {
    double foregroundIdleSeconds = 300;
    double backgroundGraceSeconds = 90;
    std::int64_t walRestartBytes = 67108864;
    double walToDbRatioThreshold = 0.25;
    double incrementalFreelistRatio = 0.12;
    std::int64_t incrementalReclaimBytes = 67108864;
    std::int64_t incrementalPagesPerStep = 2048;
    int incrementalMaxStepsPerRun = 3;
    double fullVacuumFreelistRatio = 0.3;
    std::int64_t fullVacuumReclaimBytes = 402653184;
    std::int64_t fullVacuumMinDbBytes = 1073741824;
    double fullVacuumCooldownSeconds = 604800;
  };

  // The last step of a run for the captured Set: its result, or nothing when it had none to give.
  using HTMLExtractionBackfill =
      std::function<asio::awaitable<std::optional<DatabaseMaintenanceActionResult>>(
          std::string capturedSetId)>;
  // The text of one saved page, or nothing when it cannot be read or yields none.
  using HTMLFileExtraction =
      std::function<asio::awaitable<std::optional<HTMLExtractionOutput>>(std::filesystem::path file)>;

  // The result of writing one folder item's fresh extraction.
  struct HTMLCandidateMutationOutcome {
    enum class Kind {
      // Content and metadata rewritten.
      updated,
      // The sanity rule refused the text: only the metadata was stamped, with the reason.
      rejected,
      // Nothing written: the Set changed, the item changed or vanished, or the write failed.
      stale,
    };
    Kind kind = Kind::stale;
    bool contentChanged = false;
    std::string reason;

    static HTMLCandidateMutationOutcome updated(bool contentChanged) {
      return {Kind::updated, contentChanged, {}};
    }
    static HTMLCandidateMutationOutcome rejected(std::string reason) {
      return {Kind::rejected, false, std::move(reason)};
    }
    static HTMLCandidateMutationOutcome stale() { return {}; }
    bool operator==(const HTMLCandidateMutationOutcome&) const = default;
  };

  // Each collaborator left empty is the program's shared one; the engine and the pipeline are
  // required and outlive the controller.
  struct Options {
    MaintenanceEngine* engine = nullptr;
    MaintenancePipeline* pipeline = nullptr;
    platform::MainQueue* mainQueue = nullptr;
    // Where runs execute: the global queue when empty.
    asio::any_io_executor runExecutor;
    platform::Clock* clock = nullptr;
    platform::UserDefaults* defaults = nullptr;  // the standard store
    platform::NotificationCenter* notificationCenter = nullptr;
    platform::SystemPowerEvents* powerEvents = nullptr;
    platform::UserActivity* userActivity = nullptr;
    UserIdleMonitor* idleMonitor = nullptr;
    // The database the HTML backfill and re-extraction read and write; it outlives the controller.
    // Without one neither runs (a run then has no backfill step).
    SourcesDatabase* database = nullptr;
    // TextExtractor::extractHTMLOutput when empty.
    HTMLFileExtraction extractHTML;
    // Stands in for the built-in backfill step when set (tests of the run).
    HTMLExtractionBackfill htmlExtractionBackfill;
    // Told every completed run's results, just before its completion line.
    std::function<void(const std::vector<DatabaseMaintenanceActionResult>&)> runResultsForTesting;
  };

  static std::shared_ptr<DatabaseMaintenanceController> create(Options options);
  // The program's controller, made by the first call over the shared database and the pipeline
  // given, and kept until the process ends; later calls leave their argument unused. The first call
  // needs the pipeline.
  static std::shared_ptr<DatabaseMaintenanceController> shared(
      std::shared_ptr<MaintenancePipeline> pipeline = {});

  // Its observers unregister; a run in flight holds the controller, so none is cut short.
  ~DatabaseMaintenanceController();
  DatabaseMaintenanceController(const DatabaseMaintenanceController&) = delete;
  DatabaseMaintenanceController& operator=(const DatabaseMaintenanceController&) = delete;

  // Main queue. Starts the idle monitor, the repeating timer and the observers, and requests the
  // startup run; later calls do nothing.
  void start();
  // Any thread; the request is recorded on the main queue (at once when called there). Requests
  // made before start() are carried out too.
  void requestRun(Trigger trigger);
  // The estimate does not change the request.
  void notifyHighChurn(std::optional<std::int64_t> estimatedDeletedItems);
  // Makes the manager's bulk-change hooks request highChurn runs of this controller, held weakly.
  void installHooks(SetManager& manager);

  // The trigger whose raw value (its case name) is rawValue; nothing for any other text.
  static std::optional<Trigger> triggerFromRawValue(std::string_view rawValue);
  // The coalescing rule: the incoming trigger wins unless the queued one ranks higher.
  static Trigger mergedTrigger(std::optional<Trigger> existing, Trigger incoming);
  // startup < scheduler < appBackgrounded < wake < highChurn.
  static int triggerPriority(Trigger trigger);
  // The stored current Set id, trimmed; empty when absent.
  static std::string currentSetIdentifierFromDefaults(const platform::UserDefaults& defaults);

  // Main queue. Extracts the text of those items of the current Set that are HTML items again,
  // whatever their earlier extraction recorded, through the backfill's pass under the pipeline's
  // maintenance hold. Ids below 1 are dropped and repeats counted once; errors: "no_item_ids",
  // "no_current_set", "hold_timeout".
  asio::awaitable<HTMLReextractResult> reextractHTMLForItemIds(std::vector<std::int64_t> itemIds) override;

  // Writes a fresh extraction of a folder item's page in one transaction, after checking on the
  // write queue, under the Set guard, that the Set is still the captured one and the item still
  // what expectedItem shows. A changed text sends the item back to the start of the pipeline.
  asio::awaitable<HTMLCandidateMutationOutcome> applyExtractedFolderOutput(
      HTMLExtractionBackfillCandidate candidate, Item expectedItem, std::string capturedSetId,
      HTMLExtractionOutput output, std::string resetReason);

  // The reason a rewrite from originalCharacters to outputCharacters is refused, if it is: a text
  // that long or that much larger is taken for a page that went wrong, not for the article.
  static std::optional<std::string> htmlRewriteSanityRejection(std::int64_t originalCharacters,
                                                               std::int64_t outputCharacters);
  // The item's metadata stamped with an attempt that produced no new content (version 3).
  static nlohmann::json legacyHTMLExtractionMetadata(const Item& item, std::string_view reason,
                                                     const std::optional<HTMLExtractionOutput>& output,
                                                     std::chrono::system_clock::time_point now);
  // Stamps a completed extraction (version 4) into metadata, dropping any retry record.
  static void applyHTMLExtractionMetadata(nlohmann::json& metadata,
                                          const std::optional<HTMLExtractionOutput>& output);
  // A browser clip's extraction from the capture figures stored with it (its "source_metadata"),
  // its content standing for the text; figures missing or of the wrong type take their defaults.
  static HTMLExtractionOutput extractDiagnosticsFromSourceMetadata(const nlohmann::json& metadata,
                                                                   std::string_view fallbackContent);
  static std::string completionKey(std::string_view setId);

  // Main queue: the state, for the tests of start-up and coalescing.
  bool started() const { return started_; }
  bool runInFlight() const { return runInFlight_; }
  std::optional<Trigger> queuedTrigger() const { return queuedTrigger_; }
  std::size_t observerCount() const { return observers_.size(); }
  const Policy& policy() const { return policy_; }

 private:
  explicit DatabaseMaintenanceController(Options options);

  void configureScheduler();
  void armScheduler();
  void registerObservers();
  // Main queue.
  void enqueue(Trigger trigger);
  asio::awaitable<void> drainQueuedRunsDetached();
  asio::awaitable<void> executeRunDetached(Trigger trigger);
  asio::awaitable<std::optional<DatabaseMaintenanceActionResult>> runHTMLExtractionBackfillIfNeeded(
      std::string capturedSetId);

  // The HTML backfill and its pass over candidates.
  struct HTMLBackfillSummary {
    std::int64_t processed = 0;
    std::int64_t updated = 0;
    std::int64_t skipped = 0;
    std::int64_t failed = 0;
    std::int64_t resetCount = 0;
  };
  asio::awaitable<std::optional<DatabaseMaintenanceActionResult>> backfillHTMLExtraction(
      std::string capturedSetId);
  asio::awaitable<HTMLReextractResult> reextractHTMLForCurrentSet(std::vector<std::int64_t> itemIds,
                                                                  std::string setId);
  asio::awaitable<HTMLBackfillSummary> processHTMLExtractionCandidates(
      std::vector<HTMLExtractionBackfillCandidate> candidates, std::string capturedSetId,
      std::string resetReason);
  asio::awaitable<std::vector<HTMLExtractionBackfillCandidate>> readHTMLExtractionCandidates(
      std::string setId, std::int64_t limit);
  // Main queue, both.
  asio::awaitable<bool> setCompletionFlag(std::string capturedSetId, bool value);
  asio::awaitable<bool> currentSetStillMatches(std::string capturedSetId);

  // The item writes of the pass. Write queue, inside the Set guard of its caller.
  std::optional<Item> validatedCurrentItem(const HTMLExtractionBackfillCandidate& candidate,
                                           const Item& expectedItem, std::string_view capturedSetId);
  // True when the Set and the item still matched and the metadata write was issued.
  using HTMLMetadataStamp = std::function<nlohmann::json(const Item& current)>;
  asio::awaitable<bool> stampHTMLMetadata(HTMLExtractionBackfillCandidate candidate, Item expectedItem,
                                          std::string capturedSetId, HTMLMetadataStamp stamp);
  asio::awaitable<bool> stampRetryableHTMLMetadata(HTMLExtractionBackfillCandidate candidate,
                                                   Item expectedItem, std::string capturedSetId,
                                                   std::string retryReason,
                                                   std::chrono::system_clock::time_point retryAfter,
                                                   std::chrono::system_clock::time_point now);
  asio::awaitable<bool> stampTerminalHTMLMetadata(HTMLExtractionBackfillCandidate candidate,
                                                  Item expectedItem, std::string capturedSetId,
                                                  std::string terminalReason);
  asio::awaitable<bool> stampChromeHTMLMetadata(HTMLExtractionBackfillCandidate candidate, Item expectedItem,
                                                std::string capturedSetId, HTMLExtractionOutput output);

  MaintenanceEngine& engine_;
  MaintenancePipeline& pipeline_;
  platform::MainQueue& mainQueue_;
  asio::any_io_executor runExecutor_;
  platform::Clock& clock_;
  platform::UserDefaults& defaults_;
  platform::NotificationCenter& center_;
  platform::SystemPowerEvents& powerEvents_;
  platform::UserActivity& activity_;
  UserIdleMonitor& idleMonitor_;
  SourcesDatabase* database_;
  HTMLFileExtraction extractHTML_;
  HTMLExtractionBackfill htmlExtractionBackfill_;
  std::function<void(const std::vector<DatabaseMaintenanceActionResult>&)> runResultsForTesting_;

  // Main queue only, as is everything below.
  std::unique_ptr<platform::Timer> scheduler_;
  Policy policy_;
  bool started_ = false;
  bool runInFlight_ = false;
  std::optional<Trigger> queuedTrigger_;
  std::vector<platform::NotificationCenter::Observation> observers_;
};

}  // namespace quorvel
