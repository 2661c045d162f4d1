// The timeline coordinator's collaborators for its tests and benchmarks, around a main queue and a
// clock on one manual executor: settings in a folder the caller owns with a logger on them, an
// automation log (writing "events.jsonl" there when asked), a notification centre, a scroll state
// controller, a signpost log on a sink of its own (recording when asked) and a Quick Look window
// that only records what it is told. Builds run on the manual executor as well.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/Signpost.h"
#include "platform/UserDefaults.h"
#include "ui/timeline/QuickLookPresenting.h"
#include "ui/timeline/ScrollStateController.h"
#include "ui/timeline/TimelineSnapshotBuilder.h"
#include "ui/timeline/table/FlatTimelineTableCoordinator.h"

namespace quorvel::testing_support {

// Shows when told to, and records the items it is shown or pointed at.
class RecordingQuickLook final : public QuickLookPresenting {
 public:
  bool showing = false;
  std::vector<std::int64_t> shownItems;
  std::vector<std::int64_t> updatedItems;

  bool isShowing() const override { return showing; }
  void show(std::int64_t itemId) override {
    showing = true;
    shownItems.push_back(itemId);
  }
  void close() override { showing = false; }
  void updateItem(std::int64_t itemId) override { updatedItems.push_back(itemId); }
};

inline asio::awaitable<std::optional<DragCombinedExportDocument>> noDragDocument() { co_return std::nullopt; }

struct TimelineCoordinatorParts {
  TimelineCoordinatorParts(platform::ManualExecutor& manual, platform::MainQueue& main,
                           platform::ManualClock& clock, const std::filesystem::path& folder, bool recording)
      : manual(manual),
        main(main),
        clock(clock),
        defaults(folder / "settings.json"),
        logger(defaults),
        automationFile(folder / "events.jsonl"),
        automation(recording, automationFile, defaults, clock,
                   std::make_unique<platform::SerialQueue>("timeline-test.automation", manual)),
        scrollState({&main, &center, &clock, &logger}),
        signposts("ch.halvenor.Quorvel", "timeline", recording, signpostSink, clock) {}

  // Null builder: the program's, which tests never reach; the row updates read database, whose reads
  // start on the manual executor. Without a database the drag documents are never there (the
  // program's database is not reached either). adjust, when given, changes the options last.
  std::shared_ptr<FlatTimelineTableCoordinator> makeCoordinator(
      std::shared_ptr<const TimelineSnapshotBuilder> builder, const DateStringCache* dateCache = nullptr,
      SourcesDatabase* database = nullptr,
      const std::function<void(FlatTimelineTableCoordinator::Options&)>& adjust = {}) {
    FlatTimelineTableCoordinator::Options options;
    options.mainQueue = &main;
    options.clock = &clock;
    options.notificationCenter = &center;
    options.defaults = &defaults;
    options.logger = &logger;
    options.automationLog = &automation;
    options.scrollState = &scrollState;
    options.dateCache = dateCache;
    options.signpostLog = &signposts;
    options.builder = std::move(builder);
    options.buildExecutor = manual.executor();
    options.quickLook = &quickLook;
    options.database = database;
    options.readExecutor = manual.executor();
    if (database == nullptr) {
      options.dragDocumentBuilder = [](std::vector<std::int64_t>, std::string,
                                       FlatTimelineTableCoordinator::Date) { return noDragDocument(); };
    }
    if (adjust) adjust(options);
    return std::make_shared<FlatTimelineTableCoordinator>(std::move(options));
  }

  platform::ManualExecutor& manual;
  platform::MainQueue& main;
  platform::ManualClock& clock;
  platform::UserDefaults defaults;
  LogManager logger;
  std::filesystem::path automationFile;
  UIAutomationEventLog automation;
  platform::NotificationCenter center;
  ScrollStateController scrollState;
  platform::SignpostSink signpostSink;
  platform::SignpostLog signposts;
  RecordingQuickLook quickLook;
};

}  // namespace quorvel::testing_support
