#include "sources/clips/BrowserClipsRuntime.h"

#include <cstdlib>

#include "core/diagnostics/LogManager.h"

namespace quorvel {

void BrowserClipsIngestionLog::info(std::string_view message) { LogInfo(message, LogCategory::fileWatcher); }
void BrowserClipsIngestionLog::warning(std::string_view message) {
  LogWarning(message, LogCategory::fileWatcher);
}
void BrowserClipsIngestionLog::error(std::string_view message) {
  LogError(message, LogCategory::fileWatcher);
}

bool BrowserClipsRuntime::isHostedTestProcess() { return std::getenv(kHostedTestVariable) != nullptr; }

}  // namespace quorvel
