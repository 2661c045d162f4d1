/*
 * Turns a grammar kind into a fixed base name, adds the extension and tries the result in each
 * search folder in turn; the first regular file wins. The string form of the lookup runs the same
 * search and converts its answer. Nothing is remembered, so each call asks the file system again.
 */
#include "ai/GrammarRegistry.h"

#include <system_error>

namespace quorvel {

std::string_view toString(GrammarKind kind) {
  switch (kind) {
    case GrammarKind::microSummary:
      return "microSummary";
    case GrammarKind::itemSummary:
      return "itemSummary";
    case GrammarKind::tags:
      return "tags";
    case GrammarKind::titleAndTags:
      return "titleAndTags";
  }
  return "microSummary";
}

std::string_view GrammarRegistry::filename(GrammarKind kind) {
  switch (kind) {
    case GrammarKind::microSummary:
      return "micro_summary";
    case GrammarKind::itemSummary:
      return "item_summary";
    case GrammarKind::tags:
      return "tags";
    case GrammarKind::titleAndTags:
      return "title_and_tags";
  }
  return "micro_summary";
}

std::optional<std::filesystem::path> GrammarRegistry::url(
    GrammarKind kind, const std::optional<std::filesystem::path>& resources) {
  if (!resources) return std::nullopt;
  const std::string name = std::string(filename(kind)) + "." + std::string(kExtension);
  for (std::string_view subdirectory : kSearchSubdirectories) {
    std::filesystem::path candidate = *resources;
    // For tags under /r this tries /r/Resources/AIGrammars/tags.gbnf, /r/AIGrammars/tags.gbnf,
    // then /r/tags.gbnf.
    if (!subdirectory.empty()) candidate /= std::filesystem::path(subdirectory);
    candidate /= name;
    // With an error code, a missing or unreadable folder counts as not found instead of throwing.
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> GrammarRegistry::path(GrammarKind kind,
                                                 const std::optional<std::filesystem::path>& resources) {
  std::optional<std::filesystem::path> found = url(kind, resources);
  if (!found) return std::nullopt;
  return found->string();
}

}  // namespace quorvel
