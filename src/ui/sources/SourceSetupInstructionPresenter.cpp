#include "ui/sources/SourceSetupInstructionPresenter.h"

#include <utility>

namespace quorvel {

SourceSetupInstructionPresenter::SourceSetupInstructionPresenter(AlertPresenter& alerts) : alerts_(alerts) {}

Alert SourceSetupInstructionPresenter::safariExtensionInstructions() {
  // Safari's settings, its permission prompt and its toolbar button are not there to be explained.
  return Alert{Alert::Style::informational,
               "Enable Safari Extension",
               "Safari is not available on Linux; use the Chrome tile to set up the clipper in a Chromium "
               "browser.",
               {"OK"}};
}

asio::awaitable<void> SourceSetupInstructionPresenter::showSafariExtensionInstructions(std::string) {
  auto telling = presentAwaitingChoice(alerts_, safariExtensionInstructions());
  co_await std::move(telling);
}

}  // namespace quorvel
