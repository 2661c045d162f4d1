// The options the program starts its application delegate with, and those the delegate's source
// coordinator is made with, built in one place so that a test builds them as the program does.
// The drawing layer hands in its parts; every other part the program sets is one of its shared
// services. Members left empty take the delegate's or the coordinator's own defaults, or wait for
// the work that brings their owner.
#pragma once

#include "app/delegate/AppDelegate.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

class AlertPresenter;
class FolderPicker;

// The drawing layer's parts; they outlive the delegate.
struct ProgramParts {
  AlertPresenter& alerts;
  // The one folder chooser: the export's and the source coordinator's add and re-authorise flows.
  FolderPicker& folderPicker;
};

// The delegate's options the drawing layer does not draw: the alerts and the folder chooser, the
// program's source coordinator, the launch's usage sync, the re-embed hook, the tag
// consolidation service and the start of the telemetry service. The drawing layer
// adds the window, the menus, the sheets and the application's own answers.
AppDelegate::Options programDelegateOptions(const ProgramParts& parts);

// The program's coordinator's options: the shared settings, notices, main queue, clock, cost
// meter and Mail message parser, the parts' alerts and folder chooser, and the program's
// registrations and hooks (ProgramSourcesCoordinator). Made when the launch makes the coordinator,
// as it reaches shared services.
SourcesCoordinator::Options programSourcesCoordinatorOptions(const ProgramParts& parts);

}  // namespace quorvel
