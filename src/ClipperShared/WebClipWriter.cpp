#include "ClipperShared/WebClipWriter.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ClipperShared/ClipCanonicalURL.h"
#include "core/clips/ChromeClipEnvelope.h"
#include "core/diagnostics/ErrorDescription.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

nlohmann::json clipObject(const NativeClipMessage& message, const ClipCanonicalURL::Result& canonical,
                          const std::string& timestamp) {
  nlohmann::json clip = nlohmann::json::object();
  clip["url"] = message.url;
  clip["title"] = message.title;
  clip["content"] = message.content;
  clip["timestamp"] = timestamp;
  clip["canonical_url"] = canonical.canonicalURL.absoluteString();
  clip["stable_id"] = canonical.stableId;
  if (message.favicon) clip["favicon"] = *message.favicon;
  if (message.metadata) {
    nlohmann::json metadata = nlohmann::json::object();
    for (const auto& [key, value] : *message.metadata) metadata[key] = value.value();
    clip["metadata"] = std::move(metadata);
  }
  if (message.starred) {
    clip["starred"] = *message.starred;
  } else if (message.metadata) {
    const auto starred = message.metadata->find("starred");
    if (starred != message.metadata->end() && starred->second.value().is_boolean()) {
      clip["starred"] = starred->second.value();
    }
  }
  if (message.browser) clip["browser"] = *message.browser;
  if (message.browserVersion) clip["browserVersion"] = *message.browserVersion;
  return clip;
}

// Beside the final name, hidden, and unique to this write: two clips of one page in one second each
// place their own file, the later one last.
fs::path temporaryPath(const fs::path& folder, const std::string& fileName) {
  const auto token = platform::randomBytes(6);
  return folder / ("." + fileName + ".tmp-" + platform::hexLower(token.data(), token.size()));
}

}  // namespace

fs::path WebClipWriter::write(const NativeClipMessage& message, ClipFileSystem& fileManager,
                              const platform::Clock& clock) {
  const std::optional<ClipCanonicalURL::Result> canonical = ClipCanonicalURL::canonicalize(message.url);
  if (!canonical) throw WebClipWriterError::canonicalizationFailed();

  std::optional<std::chrono::system_clock::time_point> clipTime;
  if (message.timestamp) clipTime = parseInternetDateTime(*message.timestamp);
  const std::string timestamp = formatInternetDateTime(clipTime.value_or(clock.wallNow()));

  const std::string text = clipObject(message, *canonical, timestamp).dump(2);
  // The program refuses a larger clip file unread; the browser hears it here instead of a success.
  if (text.size() > ChromeClipEnvelope::kMaximumFileBytes)
    throw WebClipWriterError::writeFailed(std::string(ChromeClipEnvelope::kTooLargeDescription));

  const fs::path folder = clipsDirectoryURL(fileManager);
  const std::optional<std::string> fileName = clipFileName(timestamp, canonical->stableId);
  if (!fileName)
    throw WebClipWriterError::writeFailed("The stable id gives no file name: " + canonical->stableId);
  const fs::path finalPath = folder / *fileName;

  fs::path temporary;
  try {
    temporary = temporaryPath(folder, *fileName);
    fileManager.writeAtomically(temporary, text);
  } catch (const std::exception&) {
    throw WebClipWriterError::writeFailed(describeException(std::current_exception()));
  }
  // The rename takes the name over an earlier clip's file in one step: the folder never lacks
  // the page's file in between, and a reader sees the old clip or the new one.
  try {
    fileManager.moveItem(temporary, finalPath);
  } catch (const std::exception&) {
    std::string reason = describeException(std::current_exception());
    // Its name is unique to this write, so nothing else would ever replace or remove it.
    try {
      fileManager.removeItem(temporary);
    } catch (const std::exception&) {
    }
    throw WebClipWriterError::writeFailed(std::move(reason));
  }
  return finalPath;
}

fs::path WebClipWriter::clipsDirectoryURL(ClipFileSystem& fileManager) {
  const std::optional<fs::path> container = fileManager.containerURL(kAppGroupIdentifier);
  if (!container) throw WebClipWriterError::storageUnavailable();
  fs::path folder = *container / kClipsDirectoryName;
  if (!fileManager.itemExists(folder)) fileManager.createDirectory(folder);
  return folder;
}

}  // namespace quorvel
