// The per-Set safety copies of browser clips: a Markdown copy of each clip, written beside the
// database before the clip file is consumed, so a failed intake never loses a clip. This type
// names the folders and files; the clip intake writes them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class BrowserClipsSafety {
 public:
  static constexpr std::string_view kFolderName = "BrowserClipsSafety";
  static constexpr std::string_view kFileExtension = ".md";
  static constexpr std::string_view kBrowserSourceNamespacePrefix = "browser-clips:";

  BrowserClipsSafety() = delete;

  // The Set a Browser Clips namespace belongs to: what follows "browser-clips:", trimmed of white
  // space and line breaks. Nothing without that prefix (letter case counts) or when the rest is blank.
  static std::optional<std::string> setId(std::string_view fromBrowserSourceNamespace);

  // support folder / "BrowserClipsSafety" / trimmed Set id. Nothing for an id that is blank or could
  // leave that folder (holds "/" or NUL, or starts with "."), or when the database location is
  // unknown. A failure to create the folder is ignored; the writer meets it.
  static std::optional<std::filesystem::path> safetyFolderURL(std::string_view setId, bool createIfMissing);

  // The Set's safety folder and safetyFileName(stableId) in it, or nothing when the folder is nothing.
  static std::optional<std::filesystem::path> safetyFileURL(std::string_view setId, std::string_view stableId,
                                                            bool createIfMissing);

  static std::string safetyFileName(std::string_view stableId);

  // 64 lower-case hex digits: a web clip's own digest when the id is "url:" and that digest (any
  // letter case), else the SHA-256 of the trimmed id.
  static std::string safetyStableKey(std::string_view stableId);
};

}  // namespace quorvel
