// A detail sidebar widget over a started controller for widget tests: the real selection and mode
// models, a fake source coordinator, a recording chat model and adapter, two labels as the Summary
// and Original panes, all on a manual main queue the test thread drives. Given a database, the
// header of a selected item is read from it.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/QtLoopTestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/qt/sidebar/SidebarWidget.h"
#include "ui/sidebar/SidebarModels.h"

namespace quorvel::testing_support {

class SidebarWidgetWorld {
 public:
  explicit SidebarWidgetWorld(SourcesDatabase* database = nullptr) {
    qtApplication();
    ScopeResolution initial = ScopeResolution::initial();
    initial.ui.summaryEnabled = true;
    models.resolution.set(initial);
    SidebarController::Collaborators c = models.collaborators(world.main, center, world.clock, defaults);
    c.updateOriginalPane = [this](const std::optional<TimelineSelection>&) { ++originalPaneUpdates; };
    c.database = database;
    world.onMain([&] {
      auto controller = SidebarController::create(std::move(c));
      controller->start();
      summary = new QLabel("summary");
      original = new QLabel("original");
      widget = std::make_unique<SidebarWidget>(controller, summary, original);
      widget->resize(500, 600);
    });
    world.manual.runUntilIdle();
  }
  ~SidebarWidgetWorld() {
    world.onMain([&] { widget.reset(); });
    world.manual.runUntilIdle();
  }

  void onMain(const std::function<void()>& fn) {
    world.onMain(fn);
    world.manual.runUntilIdle();
  }

  ManualMainQueueWorld world;
  platform::NotificationCenter center;
  TempDir folder;
  platform::UserDefaults defaults{folder / "preferences.json"};
  SidebarModels models{world.main, center, defaults};
  SelectionModel& selection = models.selection;
  HistoryMode& history = models.history;
  QLabel* summary = nullptr;
  QLabel* original = nullptr;
  int originalPaneUpdates = 0;
  std::unique_ptr<SidebarWidget> widget;
};

}  // namespace quorvel::testing_support
