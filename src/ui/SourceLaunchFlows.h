// The add flows the source-launcher tiles start beside the folder and vault pickers of the source
// coordinator: the Mail and Feedbin set-up sheets, the Safari extension's instructions and the
// Chromium extension's install flow. A host that shows the tiles holds one; every call returns at
// once and the flow runs on by itself. The trigger names where the user started it (snake_case).
// Main queue only.
#pragma once

#include <string_view>

namespace quorvel {

class SourceLaunchFlows {
 public:
  virtual ~SourceLaunchFlows() = default;
  virtual void presentMailPanel() = 0;
  virtual void presentFeedbinPanelIfAllowed() = 0;
  virtual void showSafariExtensionInstructions(std::string_view trigger) = 0;
  virtual void runChromeExtensionInstallFlow(std::string_view trigger) = 0;
};

}  // namespace quorvel
