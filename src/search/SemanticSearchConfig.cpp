/*
 * Keeps the match-strictness level in the settings store as text and turns it into a score
 * threshold on demand. Reading goes from stored text to level to number, with balanced standing in
 * wherever a step finds nothing usable. The overloads without a store forward to the standard one,
 * and the chat limits come from the default manual model option instead.
 */
#include "search/SemanticSearchConfig.h"

#include "core/models/RemoteModelOption.h"
#include "platform/UserDefaults.h"

namespace quorvel {

using MatchStrictness = SemanticSearchConfig::MatchStrictness;

// These strings are also the stored form, so changing one would make settings saved under the old
// text read as balanced.
std::string_view rawValue(MatchStrictness strictness) {
  switch (strictness) {
    case MatchStrictness::broader:
      return "broader";
    case MatchStrictness::balanced:
      return "balanced";
    case MatchStrictness::stricter:
      return "stricter";
  }
  return "balanced";
}

std::string_view toString(MatchStrictness strictness) { return rawValue(strictness); }

std::string_view displayName(MatchStrictness strictness) {
  switch (strictness) {
    case MatchStrictness::broader:
      return "Broader";
    case MatchStrictness::balanced:
      return "Balanced";
    case MatchStrictness::stricter:
      return "Stricter";
  }
  return "Balanced";
}

double threshold(MatchStrictness strictness) {
  switch (strictness) {
    case MatchStrictness::broader:
      return 0.15;
    case MatchStrictness::balanced:
      return 0.35;
    case MatchStrictness::stricter:
      return 0.5;
  }
  // Matches the balanced case, as do the other fallbacks after the switches, so a value outside
  // the enumerators behaves as balanced throughout.
  return 0.35;
}

std::optional<MatchStrictness> matchStrictnessFromRawValue(std::string_view raw) {
  // Compares against rawValue itself, so reading and writing cannot drift apart; a level left out
  // of kAllMatchStrictness could be stored but not read back.
  for (MatchStrictness strictness : SemanticSearchConfig::kAllMatchStrictness) {
    if (rawValue(strictness) == raw) return strictness;
  }
  return std::nullopt;
}

MatchStrictness SemanticSearchConfig::current(const platform::UserDefaults& defaults) {
  const std::optional<std::string> stored = defaults.string(kMatchStrictnessKey);
  if (!stored) return MatchStrictness::balanced;
  // A stored "stricter" leads to the threshold 0.5, while "Stricter" matches no raw value and
  // leads to balanced, 0.35.
  return matchStrictnessFromRawValue(*stored).value_or(MatchStrictness::balanced);
}

MatchStrictness SemanticSearchConfig::current() { return current(platform::UserDefaults::standard()); }

void SemanticSearchConfig::setCurrent(MatchStrictness strictness, platform::UserDefaults& defaults) {
  defaults.setString(kMatchStrictnessKey, rawValue(strictness));
}

void SemanticSearchConfig::setCurrent(MatchStrictness strictness) {
  setCurrent(strictness, platform::UserDefaults::standard());
}

double SemanticSearchConfig::scoreThreshold(const platform::UserDefaults& defaults) {
  return threshold(current(defaults));
}

double SemanticSearchConfig::scoreThreshold() { return scoreThreshold(platform::UserDefaults::standard()); }

std::int64_t SemanticSearchConfig::chatSeedChunkLimit() {
  // Evaluated on the first call and kept for the life of the process; C++ makes this
  // initialisation safe when several threads call at once.
  static const std::int64_t limit = RemoteModelOption::manualDefault().contextBudget.seedLimit;
  return limit;
}

std::int64_t SemanticSearchConfig::chatExpansionChunkLimit() {
  static const std::int64_t limit = RemoteModelOption::manualDefault().contextBudget.expansionLimit;
  return limit;
}

}  // namespace quorvel
