// Reads one changed file of a folder or Obsidian source for the batch upserts and says what reading
// gave: its text, a placeholder, a reason to keep the stored item, or a reason to pass it over.
// Reading is tried up to three times, with pauses between, away from the caller's executor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "sources/extraction/ExtractionOutcome.h"

namespace quorvel {

namespace platform {
class Clock;
}

struct ExtractionRequest {
  // "folder" or "obsidian"; other types get no policy.
  std::string sourceType;
  // The changed file.
  std::filesystem::path url;
  // The file's extension, lower-cased, without dot.
  std::string fileExtension;
  // An item of this source is stored for the file's path.
  bool hasSourceScopedExistingItem = false;
  // The file existed when the request was built.
  bool fileExistsAtPath = false;
};

class WatcherExtractionEngine {
 public:
  struct Options {
    // The pauses between attempts sleep on it; the system clock when null.
    platform::Clock* clock = nullptr;
    // Where each reading attempt runs; the shared pool (platform::GlobalQueue) when empty. Never
    // the main queue: reading a large file or PDF would stall it.
    std::optional<asio::any_io_executor> readingExecutor;
  };

  WatcherExtractionEngine() = delete;

  // Never fails: unreadable files become the policy's failure outcome, unsupported ones
  // skip("unsupported_extension"). HTML and image files are not read. A cancelled caller still
  // gets every attempt, without the pauses. Awaitable from any executor; resumes there.
  static asio::awaitable<ExtractionOutcome> extract(ExtractionRequest request);
  static asio::awaitable<ExtractionOutcome> extract(ExtractionRequest request, Options options);
};

}  // namespace quorvel
