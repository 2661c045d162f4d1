// The failures of the clip writer, each with the text the receivers hand back to the extension.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

class WebClipWriterError : public std::runtime_error {
 public:
  enum class Kind { writeFailed, canonicalizationFailed, storageUnavailable };

  static constexpr std::string_view kWriteFailedPrefix = "Write failed: ";
  static constexpr std::string_view kCanonicalizationFailedDescription = "Could not canonicalize URL";
  static constexpr std::string_view kStorageUnavailableDescription = "Storage unavailable";

  // The file could not be written or placed; the reason is the file-system error's description.
  static WebClipWriterError writeFailed(std::string reason);
  static WebClipWriterError canonicalizationFailed();
  // The app-group container cannot be had.
  static WebClipWriterError storageUnavailable();

  Kind kind;
  std::string reason;  // writeFailed only

  // what().
  std::string errorDescription() const { return what(); }

 private:
  WebClipWriterError(Kind errorKind, std::string errorReason, const std::string& description)
      : std::runtime_error(description), kind(errorKind), reason(std::move(errorReason)) {}
};

}  // namespace quorvel
