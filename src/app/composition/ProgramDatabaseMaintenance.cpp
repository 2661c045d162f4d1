/*
 * Joins the maintenance controller to the program's pipeline and gives the timeline a re-extractor
 * that looks the controller up on each request.
 */
#include "app/composition/ProgramDatabaseMaintenance.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "app/composition/ProgramMaintenancePipeline.h"
#include "maintenance/DatabaseMaintenanceController.h"
#include "maintenance/HTMLReextracting.h"

namespace quorvel {

namespace {

class ProgramHTMLReextractor final : public HTMLReextracting {
 public:
  asio::awaitable<HTMLReextractResult> reextractHTMLForItemIds(std::vector<std::int64_t> itemIds) override {
    // The local shared_ptr keeps the controller alive across the co_await.
    const std::shared_ptr<DatabaseMaintenanceController> controller = programDatabaseMaintenanceController();
    asio::awaitable<HTMLReextractResult> running = controller->reextractHTMLForItemIds(std::move(itemIds));
    co_return co_await std::move(running);
  }
};

}  // namespace

std::shared_ptr<DatabaseMaintenanceController> programDatabaseMaintenanceController() {
  // Each call builds an adapter before shared() runs; its constructor only stores a lookup and
  // reaches no orchestrator.
  return DatabaseMaintenanceController::shared(std::make_shared<ProgramMaintenancePipeline>());
}

HTMLReextracting& programHTMLReextractor() {
  static ProgramHTMLReextractor reextractor;
  return reextractor;
}

}  // namespace quorvel
