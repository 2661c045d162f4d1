// The match-strictness setting with the minimum chunk score each level gives the chat engine's
// retrieval, the fixed score semantic search keeps, and the chunk limits a chat starts with. The
// setting is read again at every access, so a change takes effect at the next reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

namespace platform {
class UserDefaults;
}

class SemanticSearchConfig {
 public:
  // Raw values "broader", "balanced", "stricter"; the settings window lists them in this order.
  enum class MatchStrictness { broader, balanced, stricter };

  static constexpr std::array<MatchStrictness, 3> kAllMatchStrictness = {
      MatchStrictness::broader, MatchStrictness::balanced, MatchStrictness::stricter};
  static constexpr std::string_view kMatchStrictnessKey = "semanticMatchStrictness";

  SemanticSearchConfig() = delete;

  // The stored level; balanced when nothing is stored or the text is none of the raw values
  // (compared exactly). Over the standard settings store unless told.
  static MatchStrictness current(const platform::UserDefaults& defaults);
  static MatchStrictness current();
  // Stores the raw value; nothing is posted.
  static void setCurrent(MatchStrictness strictness, platform::UserDefaults& defaults);
  static void setCurrent(MatchStrictness strictness);

  // The minimum chunk score of the chat engine's retrieval: the current level's threshold.
  static double scoreThreshold(const platform::UserDefaults& defaults);
  static double scoreThreshold();
  // The minimum score of a strong semantic-search hit, whatever the strictness.
  static constexpr double searchScoreThreshold() { return 0.6; }

  // The seed and expansion limits of the default manual model option's context budget.
  static std::int64_t chatSeedChunkLimit();
  static std::int64_t chatExpansionChunkLimit();
};

std::string_view rawValue(SemanticSearchConfig::MatchStrictness strictness);
std::string_view toString(SemanticSearchConfig::MatchStrictness strictness);
// "Broader", "Balanced", "Stricter".
std::string_view displayName(SemanticSearchConfig::MatchStrictness strictness);
// 0.15, 0.35, 0.5.
double threshold(SemanticSearchConfig::MatchStrictness strictness);
// Exact, case-sensitive match of a raw value.
std::optional<SemanticSearchConfig::MatchStrictness> matchStrictnessFromRawValue(std::string_view raw);

}  // namespace quorvel
