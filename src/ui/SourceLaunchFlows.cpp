/*
 * Dispatches an action through one switch in which each case checks only the pointer it uses, so a
 * host may pass null for the other.
 */
#include "ui/SourceLaunchFlows.h"

#include <string>

#include "sources/coordinator/SourcesCoordinating.h"

namespace quorvel {

void startSourceLaunchAction(SourceLaunchAction action, SourcesCoordinating* coordinator,
                             SourceLaunchFlows* flows, std::string_view trigger) {
  switch (action) {
    case SourceLaunchAction::folder:
      if (coordinator != nullptr) coordinator->selectFolderSource();
      return;
    case SourceLaunchAction::obsidian:
      if (coordinator != nullptr) coordinator->selectNoteSource();
      return;
    case SourceLaunchAction::mail:
      if (flows != nullptr) flows->presentMailPanel();
      return;
    case SourceLaunchAction::feedbin:
      if (flows != nullptr) flows->presentFeedbinPanelIfAllowed();
      return;
    case SourceLaunchAction::safari:
      if (flows != nullptr) flows->showSafariExtensionInstructions(trigger);
      return;
    case SourceLaunchAction::chrome:
      // A trigger "sidebar" arrives as "sidebar_chrome". The joined string is a temporary that
      // dies when the call returns, so a flow that needs the trigger later has to copy it.
      if (flows != nullptr)
        flows->runChromeExtensionInstallFlow(std::string(trigger) + std::string(kChromeLaunchTriggerSuffix));
      return;
  }
}

}  // namespace quorvel
