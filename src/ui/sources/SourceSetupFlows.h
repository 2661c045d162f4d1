// The launcher hosts' add flows beside the coordinator's folder pickers: the Mail and Feedbin sheets
// of a presenter made on first use, the Safari tile's instructions and the program's one Chromium
// install flow. A call whose collaborators are not given does nothing. Main queue only; the object
// outlives every flow it starts.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "ui/SourceLaunchFlows.h"
#include "ui/sources/ChromeExtensionInstallFlow.h"
#include "ui/sources/SourcePanelPresenter.h"
#include "ui/sources/SourceSetupInstructionPresenter.h"

namespace quorvel {

namespace platform {
class MainQueue;
}  // namespace platform

class SourceSetupFlows final : public SourceLaunchFlows {
 public:
  struct Collaborators {
    platform::MainQueue* mainQueue = nullptr;
    AlertPresenter* alerts = nullptr;
    // The sheets' services; mainQueue and alerts are taken from above when left null. Without a
    // coordinator, database or sheets the two sheets stay closed.
    SourcePanelPresenter::Services panels;
    // The host's refresh after a sheet handed a source to the coordinator.
    std::function<void()> onSourceHandedOver;
    // Shared with the other hosts; none leaves the Chrome tile without a flow.
    std::shared_ptr<ChromeExtensionInstallFlow> chromeInstall;
  };

  explicit SourceSetupFlows(Collaborators collaborators);
  SourceSetupFlows(platform::MainQueue& mainQueue, AlertPresenter& alerts);

  void presentMailPanel() override;
  void presentFeedbinPanelIfAllowed() override;
  void showSafariExtensionInstructions(std::string_view trigger) override;
  void runChromeExtensionInstallFlow(std::string_view trigger) override;

  // The sheets' presenter once a sheet was asked for; null before.
  SourcePanelPresenter* sourcePanelPresenter() const { return sourcePanelPresenter_.get(); }

 private:
  SourcePanelPresenter* ensureSourcePanelPresenter();

  Collaborators collaborators_;
  SourceSetupInstructionPresenter instructions_;
  std::shared_ptr<SourcePanelPresenter> sourcePanelPresenter_;
};

}  // namespace quorvel
