// The launcher hosts' add flows beside the coordinator's folder pickers. The Safari tile's
// instructions run here; the Mail and Feedbin sheets and the Chromium install flow do not exist
// yet and their calls do nothing. Main queue only; the object outlives every flow it starts.
#pragma once

#include <string_view>

#include "ui/SourceLaunchFlows.h"
#include "ui/sources/SourceSetupInstructionPresenter.h"

namespace quorvel {

namespace platform {
class MainQueue;
}  // namespace platform

class SourceSetupFlows final : public SourceLaunchFlows {
 public:
  SourceSetupFlows(platform::MainQueue& mainQueue, AlertPresenter& alerts,
                   SourceSetupInstructionPresenter::InstallGuideOpener openInstallGuide);

  void presentMailPanel() override {}
  void presentFeedbinPanelIfAllowed() override {}
  void showSafariExtensionInstructions(std::string_view trigger) override;
  void runChromeExtensionInstallFlow(std::string_view) override {}

 private:
  platform::MainQueue& mainQueue_;
  SourceSetupInstructionPresenter instructions_;
};

}  // namespace quorvel
