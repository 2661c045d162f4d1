// Reads one changed file of a folder or Obsidian source for the batch upserts and says what reading
// gave: its text, a placeholder, a reason to keep the stored item, a reason to pass it over, or a
// read the system refused. Reading is tried up to three times, with pauses between, away from the
// caller's executor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/FileIdentity.h"
#include "sources/extraction/ExtractionOutcome.h"

namespace quorvel {

namespace platform {
class Clock;
}  // namespace platform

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
    // Test seam: stands in for read(2) on the file's descriptor; read(2) when empty.
    platform::FileReadFunction read{};
  };

  WatcherExtractionEngine() = delete;

  // Never fails. A file that is there but whose every read the system refused (an error of the
  // system, not of its bytes) gives readFailed("read_failed"); a file read whose bytes hold no text,
  // or one that is gone, the policy's failure outcome; an unsupported one skip("unsupported_extension").
  // HTML and image files are not read. A cancelled caller still gets every attempt, without the
  // pauses. Awaitable from any executor; resumes there.
  static asio::awaitable<ExtractionOutcome> extract(ExtractionRequest request);
  static asio::awaitable<ExtractionOutcome> extract(ExtractionRequest request, Options options);
};

}  // namespace quorvel
