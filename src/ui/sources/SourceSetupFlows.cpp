/*
 * Starts the add flows a launcher asks for, by passing each request to the presenter or flow that
 * does the work. The Mail and Feedbin sheets share one presenter, made on first use and kept.
 */
#include "ui/sources/SourceSetupFlows.h"

#include <string>
#include <utility>

#include "platform/Coroutines.h"
#include "platform/MainQueue.h"

namespace quorvel {

// instructions_ is built from collaborators_, so that member must stay declared first, and alerts
// must not be null. The panel services borrow the queue and alerts where they have none of their
// own.
SourceSetupFlows::SourceSetupFlows(Collaborators collaborators)
    : collaborators_(std::move(collaborators)), instructions_(*collaborators_.alerts) {
  SourcePanelPresenter::Services& panels = collaborators_.panels;
  if (panels.mainQueue == nullptr) panels.mainQueue = collaborators_.mainQueue;
  if (panels.alerts == nullptr) panels.alerts = collaborators_.alerts;
}

SourceSetupFlows::SourceSetupFlows(platform::MainQueue& mainQueue, AlertPresenter& alerts)
    : SourceSetupFlows(Collaborators{&mainQueue, &alerts, {}, {}, nullptr}) {}

SourcePanelPresenter* SourceSetupFlows::ensureSourcePanelPresenter() {
  const SourcePanelPresenter::Services& panels = collaborators_.panels;
  if (panels.coordinator == nullptr || panels.database == nullptr || panels.sheets == nullptr) return nullptr;
  if (sourcePanelPresenter_ == nullptr)
    sourcePanelPresenter_ = SourcePanelPresenter::make(panels, collaborators_.onSourceHandedOver);
  return sourcePanelPresenter_.get();
}

void SourceSetupFlows::presentMailPanel() {
  if (SourcePanelPresenter* presenter = ensureSourcePanelPresenter()) presenter->presentMailPanel();
}

void SourceSetupFlows::presentFeedbinPanelIfAllowed() {
  if (SourcePanelPresenter* presenter = ensureSourcePanelPresenter())
    presenter->presentFeedbinPanelIfAllowed();
}

void SourceSetupFlows::showSafariExtensionInstructions(std::string_view trigger) {
  // The coroutine gets its own copy of the trigger, since the viewed text may be gone before it
  // runs.
  platform::coSpawn(collaborators_.mainQueue->executor(),
                    instructions_.showSafariExtensionInstructions(std::string(trigger)));
}

void SourceSetupFlows::runChromeExtensionInstallFlow(std::string_view trigger) {
  if (collaborators_.chromeInstall != nullptr) collaborators_.chromeInstall->run(std::string(trigger));
}

}  // namespace quorvel
