// The instructions every launcher host shows for the Safari tile. Safari does not exist on Linux,
// so they say only that, and which tile sets up the clipper instead. Main queue only.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "core/AlertPresenter.h"

namespace quorvel {

class SourceSetupInstructionPresenter {
 public:
  explicit SourceSetupInstructionPresenter(AlertPresenter& alerts);

  static Alert safariExtensionInstructions();

  // Resumes once the user has closed the alert. The trigger names where the user started; nothing
  // here depends on it.
  asio::awaitable<void> showSafariExtensionInstructions(std::string trigger);

 private:
  AlertPresenter& alerts_;
};

}  // namespace quorvel
