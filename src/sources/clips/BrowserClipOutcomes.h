// What the Browser Clips paths hand back: the outcome of taking in one clip envelope, which the
// queue's drain turns into its counters and retry decisions, and the error of the clip export,
// import and safety-folder sync.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel {

struct ChromeClipProcessingOutcome {
  enum class Kind {
    success,           // stored, read back and verified; the envelope is gone
    retryableFailure,  // not acknowledged; the envelope stays for a later pass
    stale,             // the source run ended meanwhile; the envelope stays
    invalidEnvelope,   // the envelope could not be loaded or is not one; it stays
  };

  static ChromeClipProcessingOutcome success(std::string stableId, std::string decisionKey) {
    return {Kind::success, std::move(stableId), std::move(decisionKey), {}};
  }
  static ChromeClipProcessingOutcome retryableFailure(std::optional<std::string> stableId,
                                                      std::string stage) {
    return {Kind::retryableFailure, std::move(stableId), {}, std::move(stage)};
  }
  static ChromeClipProcessingOutcome stale() { return {Kind::stale, std::nullopt, {}, {}}; }
  static ChromeClipProcessingOutcome invalidEnvelope() {
    return {Kind::invalidEnvelope, std::nullopt, {}, {}};
  }

  bool operator==(const ChromeClipProcessingOutcome&) const = default;

  Kind kind = Kind::invalidEnvelope;
  // The envelope's stable id, for a success and a retryable failure.
  std::optional<std::string> stableId;
  // "chrome_clip_inserted", "chrome_clip_content_updated" or "chrome_clip_metadata_refreshed".
  std::string decisionKey;
  // The step that failed: "set-scope", "safety-url", "safety-write", "database-upsert",
  // "database-existing", "database-refresh", "database-readback" or "envelope-delete".
  std::string stage;
};

// Thrown by the Browser Clips export, import and safety-folder sync; what() is the text the user
// sees.
class BrowserClipsTransferError : public std::runtime_error {
 public:
  enum class Kind { ioError, chromeSourceMissing, invalidFolder, lifecycleStale };

  // The message is the whole description, unchanged.
  static BrowserClipsTransferError ioError(std::string message) {
    return BrowserClipsTransferError(Kind::ioError, std::move(message));
  }
  static BrowserClipsTransferError chromeSourceMissing() {
    return BrowserClipsTransferError(Kind::chromeSourceMissing, "Browser Clips source is not configured.");
  }
  static BrowserClipsTransferError invalidFolder() {
    return BrowserClipsTransferError(Kind::invalidFolder, "Please choose a valid folder.");
  }
  static BrowserClipsTransferError lifecycleStale() {
    return BrowserClipsTransferError(Kind::lifecycleStale,
                                     "The Browser Clips source changed while the operation was running. "
                                     "No retry was scheduled.");
  }

  Kind kind() const { return kind_; }
  std::string errorDescription() const { return what(); }

 private:
  BrowserClipsTransferError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}

  Kind kind_;
};

}  // namespace quorvel
