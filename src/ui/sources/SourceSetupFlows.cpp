#include "ui/sources/SourceSetupFlows.h"

#include <string>
#include <utility>

#include "platform/Coroutines.h"
#include "platform/MainQueue.h"

namespace quorvel {

SourceSetupFlows::SourceSetupFlows(platform::MainQueue& mainQueue, AlertPresenter& alerts,
                                   SourceSetupInstructionPresenter::InstallGuideOpener openInstallGuide)
    : mainQueue_(mainQueue), instructions_(alerts, std::move(openInstallGuide)) {}

void SourceSetupFlows::showSafariExtensionInstructions(std::string_view trigger) {
  platform::coSpawn(mainQueue_.executor(),
                    instructions_.showSafariExtensionInstructions(std::string(trigger)));
}

}  // namespace quorvel
