// Builds the documentation manifest from the hand-written help pages: a folder holding "index.json"
// (sections and their pages, in order) and one Markdown file per page at "<section>/<page>.md".
// The build's manifest generator (tools/) uses it; it reads files and writes none.
#pragma once

#include "database/sources/HelpDocsManifest.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

// A refusal to build: the index or a page cannot give a sound manifest. The message names the
// offending path.
class HelpDocsManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HelpDocsManifestBuilder {
 public:
  static constexpr std::string_view kIndexFileName = "index.json";
  static constexpr std::int64_t kManifestVersion = 1;

  // The manifest of every page the index lists, in index order. "generated_at" is the newest page
  // time (0 without pages), so the same pages always give the same manifest. Throws
  // HelpDocsManifestError for a malformed index, a slug or page path that is not a plain relative
  // path, two pages with one path, and a page file that is missing, unreadable or not UTF-8.
  static HelpDocsManifest build(const std::filesystem::path& folder);

  // The hash the item store keeps for a page of this text, which the installer compares with the
  // manifest's: over the text as it is stored, with inline data-URI images reduced.
  static std::string storedContentHash(std::string_view content);
};

}  // namespace quorvel
