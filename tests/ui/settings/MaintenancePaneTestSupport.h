// What the Maintenance pane tests share: a real database and backup manager on one manual
// executor, the shared source coordinator fake, scripted alerts and folder panel, and the pane's
// services over them (English, UTC, the manual clock).
#pragma once

#include "app/FakeSourcesCoordinator.h"
#include "maintenance/BackupTestSupport.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "ui/settings/SettingsPaneServices.h"

namespace quorvel::testing_support {

class MaintenancePaneWorld : protected BackupWorld {
 public:
  MaintenancePaneWorld() {
    services.defaults = &db.defaults();
    services.notificationCenter = &center;
    services.mainQueue = &main;
    services.database = &db.db();
    services.backupManager = manager.get();
    services.sourcesCoordinator = &coordinator;
    services.alertPresenter = &alerts;
    services.folderPicker = &picker;
    services.skipReconciliation = false;
    services.clock = &clock;
    // A backup is deleted in the background, here on the same manual executor.
    services.backgroundExecutor = manual.executor();
    services.localeId = "en_US";
    services.timeZoneId = "UTC";
  }

  FakeSourcesCoordinator coordinator;
  ScriptedAlerts alerts;
  ScriptedFolderPicker picker;
  SettingsPaneServices services;
};

}  // namespace quorvel::testing_support
