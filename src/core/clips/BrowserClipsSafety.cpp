/*
 * Maps a browser clip's Set id and stable id to the path of its safety copy. safetyFileURL() joins
 * the Set's folder from safetyFolderURL() with a file name built on safetyStableKey(), and gives
 * nothing when the folder is refused. The stable id reaches the path only as 64 hex digits, so its
 * characters cannot affect the folder.
 */
#include "core/clips/BrowserClipsSafety.h"

#include <system_error>

#include "core/files/FolderNames.h"
#include "core/files/QuorvelPaths.h"
#include "core/text/TextUtils.h"
#include "platform/Crypto.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> BrowserClipsSafety::setId(std::string_view fromBrowserSourceNamespace) {
  if (!fromBrowserSourceNamespace.starts_with(kBrowserSourceNamespacePrefix)) return std::nullopt;
  std::string rest =
      trimWhitespaceAndNewlines(fromBrowserSourceNamespace.substr(kBrowserSourceNamespacePrefix.size()));
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<fs::path> BrowserClipsSafety::safetyFolderURL(std::string_view setId, bool createIfMissing) {
  // Trimmed first, so " abc " and "abc" name the same folder.
  const std::string_view trimmed = trimmedView(setId);
  // Set ids come from data; one that could name another folder never becomes a path.
  if (!isSafeFolderName(trimmed)) return std::nullopt;
  const auto support = QuorvelPaths::resolveQuorvelSupportDirectoryURL();
  if (!support) return std::nullopt;
  fs::path folder = *support / kFolderName / trimmed;
  if (createIfMissing) {
    // Passing an error code keeps create_directories from throwing on a file system error; the
    // path is returned whether or not the folder exists.
    std::error_code ignored;
    fs::create_directories(folder, ignored);
  }
  return folder;
}

std::optional<fs::path> BrowserClipsSafety::safetyFileURL(std::string_view setId, std::string_view stableId,
                                                          bool createIfMissing) {
  auto folder = safetyFolderURL(setId, createIfMissing);
  if (!folder) return std::nullopt;
  return *folder / safetyFileName(stableId);
}

std::string BrowserClipsSafety::safetyFileName(std::string_view stableId) {
  return safetyStableKey(stableId) + std::string(kFileExtension);
}

std::string BrowserClipsSafety::safetyStableKey(std::string_view stableId) {
  constexpr std::string_view kUrlPrefix = "url:";
  const std::string_view trimmed = trimmedView(stableId);
  if (trimmed.starts_with(kUrlPrefix)) {
    // Lowered before the test, so a digest in capitals names the same file as its lower-case form.
    std::string digest = asciiLowercased(trimmed.substr(kUrlPrefix.size()));
    if (isLowerHexDigest(digest)) return digest;
  }
  // Hashes the whole trimmed id, including a "url:" whose rest is not a digest, so any id gets a
  // name of fixed length.
  return platform::sha256Hex(trimmed);
}

}  // namespace quorvel
