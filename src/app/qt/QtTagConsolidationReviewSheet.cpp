/*
 * Hands the plan to a sheet controller and, once the main window handle has been turned into a
 * parent widget, awaits the selection made in the sheet.
 */
#include "app/qt/QtTagConsolidationReviewSheet.h"

#include <utility>

#include "app/qt/QtExportProgressSheet.h"

namespace quorvel {

QtTagConsolidationReviewSheet::QtTagConsolidationReviewSheet(
    const TagConsolidationService::TagConsolidationPlan& plan, std::string setDisplayName)
    : controller_(plan, std::move(setDisplayName)) {}

asio::awaitable<std::optional<TagConsolidationReviewSheet::Selection>> QtTagConsolidationReviewSheet::present(
    MainWindowHandle& parent) {
  auto presenting = controller_.present(sheetParentWidget(parent));
  co_return co_await std::move(presenting);
}

}  // namespace quorvel
