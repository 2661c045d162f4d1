// The article-extraction scripts the readability host installs: "Readability.js" (the extraction
// engine), "Readability-readerable.js" (its readability test), "turndown.js" (HTML to Markdown)
// and "markdown.js", read once from the program's resources folder. Each is looked for at the
// folder's top level, then in "Resources/Readability", then in "Readability". None ship with the
// program; a missing or unreadable script is an empty text.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class ReadabilityScripts {
 public:
  static constexpr std::string_view kMissingScriptsWarning =
      "Readability JS not found in bundle; HTML extraction will use fallback";

  // The scripts of platform::resourcesDirectory(), read on first use; never destroyed.
  static ReadabilityScripts& shared();

  // Reads the four scripts from the folder (none without one).
  explicit ReadabilityScripts(std::optional<std::filesystem::path> resourcesDirectory);
  ReadabilityScripts(const ReadabilityScripts&) = delete;
  ReadabilityScripts& operator=(const ReadabilityScripts&) = delete;

  // The text of "<name>.<ext>" at the first of the three places that has the file; nothing when
  // none has it, or when the file found first cannot be read as UTF-8 (no later place is tried).
  static std::optional<std::string> loadResourceText(
      const std::optional<std::filesystem::path>& resourcesDirectory, std::string_view name,
      std::string_view ext);

  const std::string& readabilityJS() const { return readabilityJS_; }
  const std::string& readerableJS() const { return readerableJS_; }
  const std::string& turndownJS() const { return turndownJS_; }
  const std::string& quorvelMarkdownJS() const { return quorvelMarkdownJS_; }

  // Whether both Readability scripts are there. Decided once, at the first call, which logs the
  // warning (Indexing) when they are not. Thread-safe.
  bool jsLoaded();

 private:
  std::string readabilityJS_;
  std::string readerableJS_;
  std::string turndownJS_;
  std::string quorvelMarkdownJS_;
  std::once_flag checked_;
  bool jsLoaded_ = false;
};

}  // namespace quorvel
