// The models a detail sidebar controller is started over in tests: the real selection, mode,
// history and retrieval models, a fake source coordinator, documentation that is ready, and the
// recording chat model whose adapter is the recording fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/FakeSourcesCoordinator.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/HistoryMode.h"
#include "search/SearchNamespaceScoping.h"
#include "ui/RetrievalActivityController.h"
#include "ui/UIModeController.h"
#include "ui/sidebar/ChatFakes.h"
#include "ui/sidebar/SidebarController.h"

namespace quorvel::testing_support {

struct SidebarModelsReadiness : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness::ready(1); }
};

struct SidebarModelsScoper : SearchNamespaceScoping {
  void setActiveNamespaces(std::vector<std::string>) override {}
};

class SidebarModels {
 public:
  SidebarModels(platform::MainQueue& main, platform::NotificationCenter& center,
                platform::UserDefaults& selectionDefaults)
      : selection(&selectionDefaults), modes(selection, scoper, &readiness, UIModeController::Options{&center, &main}) {}

  // What every sidebar of a test is given: the queue, centre, clock and preference store, these
  // models and the fake chat. The header labels are made on the main queue.
  SidebarController::Collaborators collaborators(platform::MainQueue& main, platform::NotificationCenter& center,
                                                 platform::Clock& clock, platform::UserDefaults& preferences) {
    SidebarController::Collaborators c;
    c.mainQueue = &main;
    c.notificationCenter = &center;
    c.clock = &clock;
    c.preferredTabDefaults = &preferences;
    c.workerExecutor = main.executor();
    c.selectionModel = &selection;
    c.sourcesCoordinator = &coordinator;
    c.historyMode = &history;
    c.uiModeController = &modes;
    c.scopeResolution = &resolution;
    c.retrievalActivity = &retrieval;
    c.chatModel = chatModel;
    c.chatHost.isTimelineReady = [] { return true; };
    c.chatHost.makeAdapter = [](ChatModelInterface& chat) { return std::make_unique<FakeChatViewAdapter>(chat); };
    return c;
  }

  SelectionModel selection;
  SidebarModelsReadiness readiness;
  SidebarModelsScoper scoper;
  UIModeController modes;
  FakeSourcesCoordinator coordinator;
  HistoryMode history;
  Observable<ScopeResolution> resolution{ScopeResolution::initial()};
  RetrievalActivityController retrieval;
  std::shared_ptr<FakeChatModel> chatModel = std::make_shared<FakeChatModel>();
};

}  // namespace quorvel::testing_support
