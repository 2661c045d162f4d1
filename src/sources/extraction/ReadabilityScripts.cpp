/*
 * Loads four script texts once, at construction, and keeps them as strings, with an empty string
 * standing for a script that is missing, unreadable or blank. Only the two Readability scripts
 * count towards jsLoaded().
 */
#include "sources/extraction/ReadabilityScripts.h"

#include <system_error>
#include <utility>

#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "platform/Resources.h"
#include "platform/WholeFile.h"

namespace quorvel {

ReadabilityScripts& ReadabilityScripts::shared() {
  // Never deleted, so references to it stay valid while other static objects are destroyed at
  // exit.
  static ReadabilityScripts* scripts = new ReadabilityScripts(platform::resourcesDirectory());
  return *scripts;
}

ReadabilityScripts::ReadabilityScripts(std::optional<std::filesystem::path> resourcesDirectory) {
  readabilityJS_ = loadResourceText(resourcesDirectory, "Readability", "js").value_or("");
  readerableJS_ = loadResourceText(resourcesDirectory, "Readability-readerable", "js").value_or("");
  turndownJS_ = loadResourceText(resourcesDirectory, "turndown", "js").value_or("");
  quorvelMarkdownJS_ = loadResourceText(resourcesDirectory, "markdown", "js").value_or("");
}

std::optional<std::string> ReadabilityScripts::loadResourceText(
    const std::optional<std::filesystem::path>& resourcesDirectory, std::string_view name,
    std::string_view ext) {
  if (!resourcesDirectory) return std::nullopt;
  const std::string fileName = std::string(name) + "." + std::string(ext);
  for (const std::filesystem::path& folder :
       {*resourcesDirectory, *resourcesDirectory / "Resources" / "Readability",
        *resourcesDirectory / "Readability"}) {
    const std::filesystem::path file = folder / fileName;
    std::error_code error;
    // With an error code, a folder that cannot be checked counts as not having the file instead of
    // throwing.
    if (!std::filesystem::exists(file, error)) continue;
    std::optional<std::string> text = platform::readWholeFileIfPresent(file);
    // The first file found decides: if it cannot be read or is not UTF-8, later folders are not
    // tried.
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

bool ReadabilityScripts::jsLoaded() {
  // Runs once per object, so the warning is logged at most once, and concurrent callers wait until
  // jsLoaded_ is set.
  std::call_once(checked_, [this] {
    jsLoaded_ = !readabilityJS_.empty() && !readerableJS_.empty();
    if (!jsLoaded_) LogWarning(kMissingScriptsWarning, LogCategory::indexing);
  });
  return jsLoaded_;
}

}  // namespace quorvel
