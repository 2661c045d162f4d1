// What the toolbar's model, view and window tests stand on: the real search controller and Set
// manager over a SQLite file in a temp folder, the selection, the mode controller and the chat
// scope's resolution, on a manual main queue, and the collaborators every toolbar takes from them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "database/sources/SetManager.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/SelectionModel.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/SearchController.h"
#include "search/SearchNamespaceScoping.h"
#include "search/SemanticSearchService.h"
#include "support/DriveManualExecutor.h"
#include "support/MainQueueTestSupport.h"
#include "support/TempDir.h"
#include "ui/UIModeController.h"
#include "ui/toolbar/TimelineToolbarController.h"

namespace quorvel::testing_support {

struct ToolbarDocsReadiness final : HelpDocsReadinessProviding {
  HelpDocsReadiness readiness = HelpDocsReadiness::ready(4);
  HelpDocsReadiness helpDocsReadiness() const override { return readiness; }
};

struct ToolbarNoScoping final : SearchNamespaceScoping {
  void setActiveNamespaces(std::vector<std::string>) override {}
};

class ToolbarModelsWorld : public ManualMainQueueWorld {
 public:
  // The rows the SQL writes (Sets, sources); with a namespace the search runs over it.
  ToolbarModelsWorld(std::string_view setupSQL, std::optional<std::string> activeNamespace) {
    db.onWriteQueue([&] { db->executeSQLThrowing(std::string(setupSQL), "test.setup"); });
    onMain([&] {
      SearchController::Options options;
      options.mainQueue = &main;
      options.notificationCenter = &center;
      options.clock = &clock;
      options.workerExecutor = manual.executor();
      search = std::make_unique<SearchController>(db.db(), defaults, semantic, false, false, options);
      if (activeNamespace) search->setActiveNamespaces({*activeNamespace});
    });
  }
  // The toolbar the test made goes first, in the test's own destructor. A search still waiting on
  // another queue ends before the store, the settings and the main queue it runs on go.
  ~ToolbarModelsWorld() {
    driveToEnd(manual, main.executor(), search->searchesEnded());
    onMain([&] {
      modes.reset();
      search.reset();
    });
    manual.runUntilIdle();
  }

  // On the main queue, once the readiness the test wants is set.
  void makeModes() {
    modes = std::make_unique<UIModeController>(selection, scoping, &docs,
                                               UIModeController::Options{&center, &main});
  }

  // Everything but the chats, the editor and the program's hooks.
  TimelineToolbarController::Collaborators collaborators() {
    TimelineToolbarController::Collaborators c;
    c.mainQueue = &main;
    c.clock = &clock;
    c.notificationCenter = &center;
    c.defaults = &defaults;
    c.searchController = search.get();
    c.setManager = &sets;
    c.selectionModel = &selection;
    c.uiModeController = modes.get();
    c.helpDocsReadiness = &docs;
    c.scopeResolution = &resolution;
    return c;
  }

  void run(const std::function<void()>& fn) {
    onMain(fn);
    manual.runUntilIdle();
  }

  TempDir folder;
  platform::UserDefaults defaults{folder.path() / "settings.json"};
  TestDatabase db{[this] {
    SourcesDatabase::Options options;
    options.queueExecutor = &manual;
    return options;
  }()};
  platform::NotificationCenter center;
  SemanticSearchService semantic{
      SemanticSearchService::Options{{}, &clock, {}, &defaults, manual.executor()}};
  std::unique_ptr<SearchController> search;
  SetManager sets{db.db(), [this] {
                    SetManager::Options o;
                    o.defaults = &defaults;
                    o.notificationCenter = &center;
                    o.mainQueue = &main;
                    o.clock = &clock;
                    o.queueExecutor = manual.executor();
                    return o;
                  }()};
  SelectionModel selection{&defaults};
  ToolbarNoScoping scoping;
  ToolbarDocsReadiness docs;
  std::unique_ptr<UIModeController> modes;
  Observable<ScopeResolution> resolution{ScopeResolution::initial()};
};

}  // namespace quorvel::testing_support
