// The timeline's requests for new AI output: reprocessing items (reset to the start of the pipeline,
// placeholders shown at once, their AI work queued ahead of the rest) and summary regenerations of
// items, days and dayparts handed to the manual regeneration orchestrator. Items the pipeline works
// on are left out silently, the bundled demo items with an explaining alert.
//
// Owned by the timeline's view controller (std::make_shared). Every request holds it weakly: one
// that resumes after the pane went away ends there. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "knowledge/ManualSummaryRegeneration.h"

namespace quorvel {

class AlertPresenter;
class ManualSummaryRegenerationOrchestrating;
class ProcessingPipelineControl;
class SelectionModel;
class SourcesCoordinating;
class SourcesDatabase;

namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

class TimelineRegenerationRequests : public std::enable_shared_from_this<TimelineRegenerationRequests> {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr std::string_view kDemoAlertTitle = "Regeneration unavailable for bundled demo content";
  static constexpr std::string_view kDemoAlertLead = "Regeneration is disabled for bundled demo content.";
  static constexpr std::string_view kResetReason = "Timeline: regenerate summary/title/tags";
  static constexpr std::string_view kPlaceholderTitle = "Regenerating summary, title and tags\u2026";
  static constexpr std::string_view kFullSummaryUnavailableTitle = "Full summary not available";
  static constexpr std::string_view kFullSummaryUnavailableText =
      "YouTube items are skipped in Online mode (micro summary already acts as a full summary).";

  // Required unless noted; each outlives the pane.
  struct Services {
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::UserDefaults* defaults = nullptr;                  // the standard store when null
    platform::Clock* clock = nullptr;                            // the system clock when null
    // Without it no request does anything.
    SourcesDatabase* database = nullptr;
    // Optional: without it the alerts are not shown.
    AlertPresenter* alerts = nullptr;
    ProcessingPipelineControl* pipeline = nullptr;  // the shared pipeline when null
    // Optional: without it no summary request is submitted.
    ManualSummaryRegenerationOrchestrating* orchestrator = nullptr;
    // Optional: true when reprocessing must not start (it has told the user why).
    std::function<asio::awaitable<bool>()> blockIfMixedModeUnavailable;
    SelectionModel* selectionModel = nullptr;
    // Whose active sources a day or daypart covers.
    SourcesCoordinating* sourcesCoordinator = nullptr;
    const SummaryDayCalendar* days = nullptr;  // the current calendar when null
    // Optional: the Item menu's commands act only while it answers true (true when empty).
    std::function<bool()> isInteractionEnabled;
    // Optional: the full summaries' online-mode filter of the table (every id kept when empty).
    std::function<std::vector<std::int64_t>(const std::vector<std::int64_t>&)>
        filterFullSummaryItemIdsForOnlineMode;
  };

  explicit TimelineRegenerationRequests(Services services);

  // Each returns an operation that holds this object weakly.
  asio::awaitable<void> regenerateTitleAndTags(std::vector<std::int64_t> itemIds);
  asio::awaitable<void> regenerateSummary(std::vector<std::int64_t> itemIds, ManualRegenerationSource source);
  asio::awaitable<void> regenerateDaySummary(Date date, ManualRegenerationSource source);
  asio::awaitable<void> regenerateDaypartSummary(Date date, std::int64_t startHour, std::int64_t endHour,
                                                 ManualRegenerationSource source);
  // The Item menu's commands: each starts its operation in a task and returns at once.
  void regenerateTitleTagsAndSummaryFromItemMenu(const std::vector<std::int64_t>& itemIds);
  void generateFullSummaryForSelectionFromItemMenu(const std::vector<std::int64_t>& itemIds);

  // Informs without waiting: on the window when one is open. Day and daypart requests pass 0, 0.
  void showBundledDemoRegenerationAlert(std::int64_t skippedCount, std::int64_t total);
  static std::string bundledDemoRegenerationText(std::int64_t skippedCount, std::int64_t total);

  // One read each: the ids in order, each once, whose item no worker holds now; and those ids
  // split into the ones that are no demo item and the number of demo items.
  struct DemoFilter {
    std::vector<std::int64_t> eligible;
    std::int64_t skipped = 0;
  };
  static asio::awaitable<std::vector<std::int64_t>> actionableItems(SourcesDatabase& database,
                                                                    std::vector<std::int64_t> itemIds);
  static asio::awaitable<DemoFilter> filterOutBundledDemoItems(SourcesDatabase& database,
                                                               std::vector<std::int64_t> itemIds);

 private:
  using Weak = std::weak_ptr<TimelineRegenerationRequests>;
  static asio::awaitable<std::vector<std::int64_t>> chooseItems(Weak weak, std::vector<std::int64_t> itemIds);
  static asio::awaitable<void> runRegenerateTitleAndTags(Weak weak, std::vector<std::int64_t> itemIds);
  static asio::awaitable<void> runRegenerateSummary(Weak weak, std::vector<std::int64_t> itemIds,
                                                    ManualRegenerationSource source);
  static asio::awaitable<void> runScopeSummary(Weak weak, ManualRegenerationTarget target,
                                               std::vector<std::int64_t> hours,
                                               ManualRegenerationSource source);
  static asio::awaitable<ManualRegenerationResult> submit(Weak weak, ManualRegenerationTarget target,
                                                          ManualRegenerationSource source);
  void presentInforming(std::string_view title, std::string message);

  Services services_;
};

}  // namespace quorvel
