// Turns one clip message into one clip file in the folder "WebClips" of the app-group container
// that the receivers share with the main program, whose clip intake reads and removes the files.
// Stateless: calls may run on any thread and in several processes at once.
#pragma once

#include <filesystem>
#include <string_view>

#include "ClipperShared/ClipFileSystem.h"
#include "ClipperShared/NativeClipMessage.h"
#include "ClipperShared/WebClipWriterError.h"
#include "core/clips/ChromeClipStorage.h"

namespace quorvel {

namespace platform {
class Clock;
}

class WebClipWriter {
 public:
  // The main program resolves the very same folder.
  static constexpr std::string_view kAppGroupIdentifier = ChromeClipStorage::kAppGroupIdentifier;
  static constexpr std::string_view kClipsDirectoryName = ChromeClipStorage::kClipsFolderName;

  WebClipWriter() = delete;

  // Writes the clip file and returns its path. The file holds "url", "title" and "content" as
  // received, "timestamp" (the message's time when it is an internet date-time with whole seconds,
  // else the clock's now, in UTC), "canonical_url", "stable_id", and the optional fields that are
  // present; "starred" falls back to a Boolean "starred" of the metadata. A clip of the same page
  // in the same second replaces the earlier file. Throws WebClipWriterError; a failure to create
  // the folder or to serialise the clip is thrown as it is.
  static std::filesystem::path write(const NativeClipMessage& message, ClipFileSystem& fileManager,
                                     const platform::Clock& clock);

  // The clip folder, created when nothing has its path; throws WebClipWriterError::storageUnavailable
  // without a container, and the file-system error when the folder cannot be created.
  static std::filesystem::path clipsDirectoryURL(ClipFileSystem& fileManager);
};

}  // namespace quorvel
