// The add flows the source-launcher tiles start beside the folder and vault pickers of the source
// coordinator: the Mail and Feedbin set-up sheets, the Safari extension's instructions and the
// Chromium extension's install flow. A host that shows the tiles holds one; every call returns at
// once and the flow runs on by itself. The trigger names where the user started it (snake_case).
// Main queue only.
#pragma once

#include <string_view>

#include "core/shell/SourceLaunchAction.h"

namespace quorvel {

class SourcesCoordinating;

class SourceLaunchFlows {
 public:
  virtual ~SourceLaunchFlows() = default;
  virtual void presentMailPanel() = 0;
  virtual void presentFeedbinPanelIfAllowed() = 0;
  virtual void showSafariExtensionInstructions(std::string_view trigger) = 0;
  virtual void runChromeExtensionInstallFlow(std::string_view trigger) = 0;
};

// What the Chromium flow's trigger gets after the host's own.
inline constexpr std::string_view kChromeLaunchTriggerSuffix = "_chrome";

// Starts a tile's action at once: the coordinator's pickers for folders and vaults, the flows for
// the rest, with the host's trigger (and the Chromium suffix for the Chromium flow). A host without
// a coordinator or flows starts nothing for their actions.
void startSourceLaunchAction(SourceLaunchAction action, SourcesCoordinating* coordinator,
                             SourceLaunchFlows* flows, std::string_view trigger);

}  // namespace quorvel
