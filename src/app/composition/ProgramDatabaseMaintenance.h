// The program's database maintenance: the one controller over the shared database and the
// program's pipeline, and the timeline's HTML re-extraction, which reaches that controller only
// when it is asked, so that a window made before maintenance starts creates nothing early.
#pragma once

#include <memory>

namespace quorvel {

class DatabaseMaintenanceController;
class HTMLReextracting;

// Made by the first call; kept until the process ends.
std::shared_ptr<DatabaseMaintenanceController> programDatabaseMaintenanceController();
// Main queue, as every re-extraction.
HTMLReextracting& programHTMLReextractor();

}  // namespace quorvel
