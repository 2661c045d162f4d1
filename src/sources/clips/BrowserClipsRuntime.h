// Two small utilities of the browser-clip path: its log, and whether the process is a hosted test
// run (in which browser-clip watchers need an explicit folder).
#pragma once

#include <string_view>

namespace quorvel {

// Every log line of the browser-clip path, written through the shared logger as a FileWatcher line.
namespace BrowserClipsIngestionLog {
void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
}  // namespace BrowserClipsIngestionLog

namespace BrowserClipsRuntime {
inline constexpr const char* kHostedTestVariable = "XCTestConfigurationFilePath";
// True while the variable is set, to any value (also empty); read afresh on every call.
bool isHostedTestProcess();
}  // namespace BrowserClipsRuntime

}  // namespace quorvel
