// The review of a tag consolidation plan in the desktop program: the detail sidebar's review sheet,
// shown window-modal on the main window. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/window/TagConsolidationReviewSheet.h"
#include "ui/qt/sidebar/TagConsolidationReviewSheetController.h"

namespace quorvel {

class QtTagConsolidationReviewSheet final : public TagConsolidationReviewSheet {
 public:
  QtTagConsolidationReviewSheet(const TagConsolidationService::TagConsolidationPlan& plan,
                                std::string setDisplayName);

  // On the main window when the handle is the program's, else as a window of its own.
  asio::awaitable<std::optional<Selection>> present(MainWindowHandle& parent) override;

  TagConsolidationReviewSheetController& controller() { return controller_; }

 private:
  TagConsolidationReviewSheetController controller_;
};

}  // namespace quorvel
