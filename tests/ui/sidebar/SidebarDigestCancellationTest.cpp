// Moving through the days in the detail sidebar: the sidebar controller hands each selected day to
// the real Summary pane, whose digest goes through the real summary service and the online model
// services to the fake service on 127.0.0.1, which holds every reply until the test lets it go.
// Leaving a day cancels its digest: the request under it is closed by the client, nothing of it is
// stored or paid, and only the day the user stays on gets its digest.
#include "ui/sidebar/SidebarController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/OnlineServicesWorld.h"
#include "core/shell/Pasteboard.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/PublicDemoManager.h"
#include "knowledge/SummaryService.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeOpenRouterServer.h"
#include "support/SummaryPaneFakes.h"
#include "ui/sidebar/SidebarModels.h"
#include "ui/sidebar/SummaryPaneModel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::FakeGate;
using testing_support::FakeReply;
namespace Fake = testing_support::FakeOpenRouter;

constexpr int kDays = 10;
constexpr const char* kZone = "Europe/Berlin";
// Noon in Berlin on 1 March 2025, the first of the days.
const std::chrono::system_clock::time_point kFirstNoon =
    std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(11);
// What each digest reply reports it cost.
constexpr double kReplyCost = 0.0125;

std::chrono::system_clock::time_point noonOf(int day) { return kFirstNoon + std::chrono::days(day); }

// Hands out one gate per digest request, in the order the requests arrive.
class HeldDigestReplies {
 public:
  explicit HeldDigestReplies(int count) : gates_(static_cast<std::size_t>(count)) {}
  FakeReply next() {
    const std::size_t index = taken_++;
    FakeReply reply;
    reply.header("Content-Type", "application/json");
    if (index < gates_.size()) reply.waitFor(gates_[index]);
    reply.bytes(Fake::chatCompletion("- The day's digest [#1]", {40, 12, kReplyCost}).dump());
    return reply;
  }
  void open(std::size_t index) { gates_.at(index).open(); }
  void openAll() {
    for (FakeGate& gate : gates_) gate.open();
  }

 private:
  std::vector<FakeGate> gates_;
  std::atomic<std::size_t> taken_{0};
};

class SidebarDigestCancellationTest : public testing::Test, protected testing_support::OnlineServicesWorld {
 protected:
  SidebarDigestCancellationTest() : db(databaseOptions()) {
    std::string library =
        "INSERT INTO sets(id, name) VALUES('A', 'Main');"
        "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (1, 'folder', 'notes', 'A', 1);";
    for (int day = 0; day < kDays; ++day) {
      const std::string id = std::to_string(100 + day);
      const std::string modified = std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(noonOf(day).time_since_epoch()).count());
      library += "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at) VALUES (" +
                 id + ", 1, 'note-" + id + "', 'note-" + id + "', 'Note " + id + "', 'text of " + id + "', " +
                 modified + ");";
      library += "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, confidence) VALUES (" + id +
                 ", 'en', 'h', 'what happened on day " + id + "', 0.8);";
    }
    db.onWriteQueue([&] { db->executeSQLThrowing(library, "sidebar-digests.setup"); });
    defaults.setString("dataSets.currentSetId", "A");
    server.setHandler(openrouter_test::kChatPath,
                      [this](const testing_support::FakeRequest&) { return replies.next(); });

    PublicDemoManager::Options demoOptions;
    demoOptions.notificationCenter = &center;
    demoOptions.mainQueue = &main;
    demoOptions.clock = &clock;
    demoOptions.queueExecutor = manual.executor();
    demo = std::make_unique<PublicDemoManager>(db.db(), std::move(demoOptions));
    SummaryService::Options options;
    options.database = &db.db();
    options.llm = &router;
    options.notificationCenter = &center;
    options.clock = &clock;
    options.defaults = &defaults;
    options.logger = &logger;
    options.queueExecutor = manual.executor();
    options.publicDemo = demo.get();
    options.localeId = "en_US";
    options.timeZoneId = kZone;
    summaries = std::make_unique<SummaryService>(std::move(options));

    models.coordinator.namespaces = {"notes"};
    onMain([&] {
      pane = std::make_unique<SummaryPaneModel>(
          std::weak_ptr<SelectionModel>(),
          SummaryPaneModel::Services{db.db(), *summaries, orchestrator, pasteboard, center, main, clock,
                                     manual.executor(), nullptr, kZone});
      SidebarController::Collaborators c = models.collaborators(main, center, clock, defaults);
      c.labelFormat = [] {
        SummaryLabelFormat format;
        format.localeId = "en_US";
        format.timeZoneId = kZone;
        return format;
      };
      c.database = &db.db();
      c.analytics = &analytics;
      c.summaryPane = pane.get();
      sidebar = SidebarController::create(std::move(c));
      sidebar->start();
    });
  }

  ~SidebarDigestCancellationTest() override {
    replies.openAll();
    onMain([&] {
      sidebar->detachPanes();
      sidebar.reset();
      pane.reset();
    });
    testing_support::driveUntil(manual, [] { return false; }, 100ms);
  }

  void selectDay(int day) {
    onMain([&] {
      models.selection.setSelection(TimelineSelection::day(noonOf(day)), SelectionModelTrigger::userAction);
    });
  }
  std::size_t digestRequests() const { return server.requestCount(openrouter_test::kChatPath); }
  std::string storedDigestDays() {
    return testing_support::queryText(db.file(), "SELECT group_concat(day, ',') FROM daily_summaries");
  }
  double monthCost() {
    double cost = 0;
    onMain([&] { cost = tracker.currentMonthCost(); });
    return cost;
  }

  testing_support::TestDatabase db;
  HeldDigestReplies replies{kDays};
  std::unique_ptr<PublicDemoManager> demo;
  std::unique_ptr<SummaryService> summaries;
  testing_support::SummaryPaneOrchestrator orchestrator{clock};
  InMemoryPasteboard pasteboard;
  platform::UserDefaults selectionDefaults{dir / "selection.json"};
  testing_support::SidebarModels models{main, center, selectionDefaults};
  std::unique_ptr<SummaryPaneModel> pane;
  std::shared_ptr<SidebarController> sidebar;
};

TEST_F(SidebarDigestCancellationTest, MovingThroughTenDaysClosesTheNineLeftDigestsAndPaysOnlyForTheLast) {
  for (int day = 0; day < kDays; ++day) {
    selectDay(day);
    // The day's digest has gone out and waits for its held reply.
    ASSERT_TRUE(testing_support::driveUntil(
        manual, [&] { return digestRequests() == static_cast<std::size_t>(day + 1); }))
        << "day " << day;
    if (day > 0) {
      // Leaving the day before closed its request.
      EXPECT_TRUE(server.waitForClientClosedConnections(static_cast<std::size_t>(day))) << "day " << day;
    }
  }
  EXPECT_EQ(server.clientClosedConnections(), static_cast<std::size_t>(kDays - 1));

  replies.open(kDays - 1);
  ASSERT_TRUE(testing_support::driveUntil(
      manual, [&] { return pane->presentation().content.text.find("The day's digest") != std::string::npos; }));
  // Replies held for the days left, let go now, reach nobody.
  replies.openAll();
  testing_support::driveUntil(manual, [] { return false; }, 300ms);

  EXPECT_EQ(digestRequests(), static_cast<std::size_t>(kDays));
  EXPECT_EQ(server.clientClosedConnections(), static_cast<std::size_t>(kDays - 1));
  EXPECT_EQ(storedDigestDays(), "2025-03-10");
  // The cancelled requests reported no usage: only the last reply is on the month's books.
  EXPECT_DOUBLE_EQ(monthCost(), kReplyCost);
  // Cancelled requests are no failures of the service.
  const OpenRouterHealthMonitor::Snapshot health = run(onlineHealth.snapshot());
  EXPECT_FALSE(health.issue.has_value());
  EXPECT_EQ(health.inFlightRequests, 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
