// What the status bar's model and view tests stand on: the toolbar's world (a SQLite file in a temp
// folder, the real search controller and selection on a manual main queue) with the real pipeline
// progress model, and recording fakes for the health monitor, the web server, the opener, the
// analytics hook, the alerts and the pasteboard.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/Pasteboard.h"
#include "database/SourcesDatabase.h"
#include "support/HeldAlerts.h"
#include "ui/status/TimelineStatusController.h"
#include "ui/toolbar/ToolbarModelsWorld.h"

namespace quorvel::testing_support {

struct RecordingWebStatus final : WebAccessStatusSource {
  WebAccessSettings settings() const override { return stored; }
  asio::awaitable<WebAccessServerStatus> status() override {
    ++reads;
    co_return current;
  }
  WebAccessSettings stored;
  WebAccessServerStatus current;
  int reads = 0;
};

// Source 1 is active in the current Set "a"; items are added per test.
class StatusBarWorld : public ToolbarModelsWorld {
 public:
  StatusBarWorld()
      : ToolbarModelsWorld(
            "INSERT INTO sets(id, name, created_at) VALUES('a', 'Alpha', 1);"
            "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (1, 'folder', 'f', 'a', 1);",
            "f") {
    db.defaults().setString("dataSets.currentSetId", "a");
    onMain([&] {
      ProcessingQueueManager::Options options;
      options.mainQueue = &main;
      options.notificationCenter = &center;
      options.database = &db.db();
      pipeline = std::make_unique<ProcessingQueueManager>(options);
    });
  }
  // The bar the test made goes first, in the test's own destructor.
  ~StatusBarWorld() {
    onMain([&] { pipeline.reset(); });
    manual.runUntilIdle();
  }

  // An item of source 1 in a state, with a failure mark at a stage's ready state (-1 for OCR) of a
  // kind (1 failed, 2 no content).
  void addItem(int id, int state, std::optional<int> mark = std::nullopt, int kind = 1) {
    std::string sql =
        "INSERT INTO items (id, source_id, item_id, display_name, title, content, processing_state";
    std::string values = std::to_string(id) + ", 1, 'item-" + std::to_string(id) + "', 'n', 't', 'text', " +
                         std::to_string(state);
    if (mark) {
      sql += ", failed_at_stage, failure_kind, failure_reason";
      values += ", " + std::to_string(*mark) + ", " + std::to_string(kind) + ", 'why'";
    }
    const std::string statement = sql + ") VALUES (" + values + ");";
    db.onWriteQueue([&] { db->executeSQLThrowing(statement, "test.item"); });
  }

  TimelineStatusController::Collaborators statusCollaborators() {
    TimelineStatusController::Collaborators c;
    c.mainQueue = &main;
    c.notificationCenter = &center;
    c.defaults = &defaults;
    c.backgroundExecutor = manual.executor();
    c.clock = &clock;
    c.database = &db.db();
    c.pipeline = pipeline.get();
    c.selectionModel = &selection;
    c.searchController = search.get();
    c.alerts = &alerts;
    c.pasteboard = &pasteboard;
    c.webServer = &web;
    c.healthSnapshot = [this]() -> asio::awaitable<OpenRouterHealthMonitor::Snapshot> {
      ++snapshotsTaken;
      co_return snapshot;
    };
    c.costFigures = [this] { return cost; };
    c.loadStoredKey = [this] { return storedKey; };
    c.openLink = [this](std::string_view id, std::string_view trigger) {
      opened.push_back(std::string(id) + " " + std::string(trigger));
    };
    c.trackWalkthroughHelpStarted = [this](std::string_view trigger) { walkthroughs.emplace_back(trigger); };
    c.localeId = "en_US";
    c.timeZoneId = "UTC";
    return c;
  }

  void setKeyHint(bool present) { defaults.setBool("openrouterApiKeyPresentV1", present); }

  std::unique_ptr<ProcessingQueueManager> pipeline;
  HeldAlerts alerts;
  InMemoryPasteboard pasteboard;
  RecordingWebStatus web;
  OpenRouterHealthMonitor::Snapshot snapshot;
  int snapshotsTaken = 0;
  TimelineStatusController::CostFigures cost;
  std::optional<std::string> storedKey = std::string("sk-or-key");
  std::vector<std::string> opened;
  std::vector<std::string> walkthroughs;
};

}  // namespace quorvel::testing_support
