/*
 * Builds each writer error from its kind and its full what() text; only a write failure also
 * carries the bare reason.
 */
#include "ClipperShared/WebClipWriterError.h"

#include <utility>

namespace quorvel {

WebClipWriterError WebClipWriterError::writeFailed(std::string reason) {
  // Joined before the return, since the reason is moved away there.
  std::string description = std::string(kWriteFailedPrefix) + reason;
  return WebClipWriterError(Kind::writeFailed, std::move(reason), description);
}

WebClipWriterError WebClipWriterError::canonicalizationFailed() {
  return WebClipWriterError(Kind::canonicalizationFailed, {},
                            std::string(kCanonicalizationFailedDescription));
}

WebClipWriterError WebClipWriterError::storageUnavailable() {
  return WebClipWriterError(Kind::storageUnavailable, {}, std::string(kStorageUnavailableDescription));
}

}  // namespace quorvel
