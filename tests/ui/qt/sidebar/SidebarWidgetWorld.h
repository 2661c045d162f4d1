// A detail sidebar widget over a started controller for widget tests: the real selection and mode
// models, a fake source coordinator, a recording chat model and adapter, two labels as the Summary
// and Original panes, all on a manual main queue the test thread drives.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/FakeSourcesCoordinator.h"
#include "app/qt/QtLoopTestSupport.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/HistoryMode.h"
#include "search/SearchNamespaceScoping.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/RetrievalActivityController.h"
#include "ui/qt/sidebar/SidebarWidget.h"
#include "ui/sidebar/ChatFakes.h"

namespace quorvel::testing_support {

struct SidebarWidgetReadiness : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(1); }
};

struct SidebarWidgetScoper : SearchNamespaceScoping {
  void setActiveNamespaces(std::vector<std::string>) override {}
};

class SidebarWidgetWorld {
 public:
  SidebarWidgetWorld() {
    qtApplication();
    modes = std::make_unique<UIModeController>(selection, scoper, &readiness,
                                               UIModeController::Options{&center, &world.main});
    ScopeResolution initial = ScopeResolution::initial();
    initial.ui.summaryEnabled = true;
    resolution.set(initial);
    SidebarController::Collaborators c;
    c.mainQueue = &world.main;
    c.notificationCenter = &center;
    c.clock = &world.clock;
    c.preferredTabDefaults = &defaults;
    c.workerExecutor = world.main.executor();
    c.selectionModel = &selection;
    c.sourcesCoordinator = &coordinator;
    c.historyMode = &history;
    c.uiModeController = modes.get();
    c.scopeResolution = &resolution;
    c.retrievalActivity = &retrieval;
    c.chatModel = std::make_shared<FakeChatModel>();
    c.updateOriginalPane = [this](const std::optional<TimelineSelection>&) { ++originalPaneUpdates; };
    c.chatHost.isTimelineReady = [] { return true; };
    c.chatHost.makeAdapter = [](ChatModelInterface& chat) {
      return std::make_unique<FakeChatViewAdapter>(chat);
    };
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
  SelectionModel selection{&defaults};
  SidebarWidgetReadiness readiness;
  SidebarWidgetScoper scoper;
  std::unique_ptr<UIModeController> modes;
  FakeSourcesCoordinator coordinator;
  HistoryMode history;
  Observable<ScopeResolution> resolution{ScopeResolution::initial()};
  RetrievalActivityController retrieval;
  QLabel* summary = nullptr;
  QLabel* original = nullptr;
  int originalPaneUpdates = 0;
  std::unique_ptr<SidebarWidget> widget;
};

}  // namespace quorvel::testing_support
