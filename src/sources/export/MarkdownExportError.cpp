/*
 * Pairs each error kind with its text in one place: four factories copy a fixed description into a
 * string, while ioError moves in the caller's message. The constructor is private, so new errors
 * are made through these factories.
 */
#include "sources/export/MarkdownExportError.h"

#include <utility>

namespace quorvel {

MarkdownExportError MarkdownExportError::ioError(std::string message) {
  return MarkdownExportError(Kind::ioError, std::move(message));
}

MarkdownExportError MarkdownExportError::invalidFolder() {
  return MarkdownExportError(Kind::invalidFolder, std::string(kInvalidFolderDescription));
}

MarkdownExportError MarkdownExportError::invalidFile() {
  return MarkdownExportError(Kind::invalidFile, std::string(kInvalidFileDescription));
}

MarkdownExportError MarkdownExportError::itemNotFound() {
  return MarkdownExportError(Kind::itemNotFound, std::string(kItemNotFoundDescription));
}

MarkdownExportError MarkdownExportError::missingStableUUID() {
  return MarkdownExportError(Kind::missingStableUUID, std::string(kMissingStableUUIDDescription));
}

}  // namespace quorvel
