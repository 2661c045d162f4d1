#include "ui/sources/SourceSetupInstructionPresenter.h"

#include <utility>

#include "ui/sources/SafariExtensionSupport.h"

namespace quorvel {

namespace {

enum InstructionButton : std::size_t { openSafariSettings, openInstallGuide, done };

}  // namespace

SourceSetupInstructionPresenter::SourceSetupInstructionPresenter(AlertPresenter& alerts,
                                                                 InstallGuideOpener openInstallGuide)
    : alerts_(alerts), openInstallGuide_(std::move(openInstallGuide)) {}

Alert SourceSetupInstructionPresenter::safariExtensionInstructions() {
  // The first paragraph would send the user to Safari's settings, which Linux does not have.
  return Alert{Alert::Style::informational,
               "Enable Safari Extension",
               "Safari is not available on Linux; use the Chrome tile to set up the clipper in a Chromium "
               "browser.\n\n"
               "When tessaro checks whether the extension is enabled, macOS may say that tessaro wants to "
               "access data from other apps. This permission is used only to read Safari's extension status; "
               "it does not grant access to browser history, tabs, passwords, or page content.\n\n"
               "After that, save pages with the tessaro Clipper toolbar/action button, Ctrl+Shift+B, or the "
               "page context menu item Save to tessaro.",
               {"Open Safari Settings", "Open Install Guide", "Done"}};
}

asio::awaitable<void> SourceSetupInstructionPresenter::showSafariExtensionInstructions(std::string trigger) {
  auto choosing = presentAwaitingChoice(alerts_, safariExtensionInstructions());
  const std::size_t choice = co_await std::move(choosing);
  switch (choice) {
    case openSafariSettings:
      SafariExtensionSupport::openPreferences(trigger, alerts_);
      break;
    case openInstallGuide:
      if (openInstallGuide_) openInstallGuide_(trigger + "_install_guide");
      break;
    default:
      break;
  }
}

}  // namespace quorvel
