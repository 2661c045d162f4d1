// The instructions every launcher host shows for the Safari tile: how the clipper is enabled and
// used, with buttons to ask for Safari's extension settings and to open the install guide. The
// trigger names where the user started (snake_case); the guide is opened with "_install_guide"
// appended to it. Main queue only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/AlertPresenter.h"

namespace quorvel {

class SourceSetupInstructionPresenter {
 public:
  // Opens the product site's plug-in install guide and reports it with the trigger.
  using InstallGuideOpener = std::function<void(std::string_view trigger)>;

  SourceSetupInstructionPresenter(AlertPresenter& alerts, InstallGuideOpener openInstallGuide);

  static Alert safariExtensionInstructions();

  // Resumes once the user has chosen a button and it has been acted on.
  asio::awaitable<void> showSafariExtensionInstructions(std::string trigger);

 private:
  AlertPresenter& alerts_;
  InstallGuideOpener openInstallGuide_;
};

}  // namespace quorvel
