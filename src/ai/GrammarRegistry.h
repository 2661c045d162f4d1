// Finds the grammar files that would constrain local generation, by kind, in the folder of the
// files the program ships. No grammar file ships, so in this program every lookup finds none and
// local requests go on without a grammar.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

enum class GrammarKind { microSummary, itemSummary, tags, titleAndTags };

// The case name, which log lines show ("microSummary").
std::string_view toString(GrammarKind kind);

class GrammarRegistry {
 public:
  // The subfolders searched, in order; the empty name is the folder itself.
  static constexpr std::array<std::string_view, 3> kSearchSubdirectories = {"Resources/AIGrammars",
                                                                            "AIGrammars", ""};
  static constexpr std::string_view kExtension = "gbnf";

  // The kind's base file name ("micro_summary").
  static std::string_view filename(GrammarKind kind);

  // The first regular file named after the kind with the extension "gbnf" in the searched
  // subfolders of resources, or nothing (also without a resources folder).
  static std::optional<std::filesystem::path> url(GrammarKind kind,
                                                  const std::optional<std::filesystem::path>& resources);
  static std::optional<std::string> path(GrammarKind kind,
                                         const std::optional<std::filesystem::path>& resources);
};

}  // namespace quorvel
