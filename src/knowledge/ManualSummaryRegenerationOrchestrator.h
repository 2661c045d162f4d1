// Runs user-requested summary regenerations: normalises and checks a command, runs at most one per
// target key at a time (a second request for a running key is answered at once as a duplicate),
// raises the summary service's epoch, has the execution handler regenerate with forcing on and,
// when it completed, announces the refresh event before answering. An actor on its own queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "knowledge/ManualSummaryDisplayRefreshEvent.h"
#include "knowledge/ManualSummaryRegenerationOrchestrating.h"

namespace quorvel {

class LogManager;
class SourcesDatabase;
class SummaryServicing;
class UIAutomationEventLog;

namespace platform {
class MainQueue;
class NotificationCenter;
class SerialQueue;
}  // namespace platform

class ManualSummaryRegenerationOrchestrator final : public ManualSummaryRegenerationOrchestrating {
 public:
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.manual-summary-regeneration";

  // Both may be called from any task.
  using ExecutionHandler =
      std::function<asio::awaitable<ManualRegenerationExecutionOutcome>(ManualSummaryRegenerationCommand)>;
  using RefreshEmitter = std::function<asio::awaitable<void>(ManualSummaryDisplayRefreshEvent)>;

  struct Options {
    SummaryServicing* summaryService = nullptr;  // the shared summary service when null
    SourcesDatabase* database = nullptr;         // the shared database when null
    // executeDefault over the service and the database when empty.
    ExecutionHandler executionHandler;
    // The default emitter over the centre and the main queue when empty.
    RefreshEmitter refreshEmitter;
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    LogManager* logger = nullptr;                                // the shared logger when null
    UIAutomationEventLog* automationLog = nullptr;               // the shared log when null
    const SummaryDayCalendar* days = nullptr;                    // the current calendar when null
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
  };

  // The program's orchestrator over the shared summary service and database, made on first use and
  // never released; the pointer for the environment object that hands it on.
  static ManualSummaryRegenerationOrchestrator& shared();
  static std::shared_ptr<ManualSummaryRegenerationOrchestrator> sharedPointer();

  explicit ManualSummaryRegenerationOrchestrator(Options options);
  ~ManualSummaryRegenerationOrchestrator() override;

  asio::awaitable<ManualRegenerationResult> submit(ManualSummaryRegenerationCommand command) override;

  // The default execution handler: reads on the store's read queue, summaries forced with work
  // notices; rejected for a missing or demo item, a day of demo items only, a filter keeping no
  // item of the day, or no summary.
  static asio::awaitable<ManualRegenerationExecutionOutcome> executeDefault(
      ManualSummaryRegenerationCommand command, SummaryServicing& summaryService, SourcesDatabase& database,
      const SummaryDayCalendar& days);
  // Posts the event's userInfo as quorvelSummaryDisplayNeedsRefresh on the main queue and returns
  // after the post.
  static RefreshEmitter defaultRefreshEmitter(platform::NotificationCenter& center, platform::MainQueue& main,
                                              const SummaryDayCalendar& days);

  // ---- The pure rules, any thread ----------------------------------------------------------------
  // Days at their start, namespaces normalised, a filter without text or positive ids dropped.
  static ManualSummaryRegenerationCommand normalize(const ManualSummaryRegenerationCommand& command,
                                                    const SummaryDayCalendar& days);
  // On a normalised command.
  static bool validate(const ManualSummaryRegenerationCommand& command);
  static std::string normalizedTargetKey(const ManualRegenerationTarget& target,
                                         const SummaryDayCalendar& days);
  // The target key, with "|filter:" and the signature for a filtered day or daypart.
  static std::string normalizedCommandKey(const ManualSummaryRegenerationCommand& command,
                                          const SummaryDayCalendar& days);

 private:
  asio::awaitable<ManualRegenerationResult> submitOnQueue(ManualSummaryRegenerationCommand command);
  void record(const std::map<std::string, std::string>& data);

  SummaryServicing& summaryService_;
  ExecutionHandler executionHandler_;
  RefreshEmitter refreshEmitter_;
  LogManager& logger_;
  UIAutomationEventLog& automationLog_;
  const SummaryDayCalendar& days_;
  std::unique_ptr<platform::SerialQueue> queue_;
  // Key to the id of the command running under it; only on the queue.
  std::map<std::string, std::string> inFlightByTargetKey_;
};

}  // namespace quorvel
