/*
 * Builds the consolidation's errors together with the text shown to the user. Both ways of making
 * one, by kind alone or with conflicting alias keys, end in the private constructor, which has
 * description() compose the message for the runtime_error base. That is why what() and
 * description() agree for the same kind and keys.
 */
#include "knowledge/TagConsolidationService.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

// The conflict message names this many keys and counts the rest.
constexpr std::size_t kNamedConflictKeys = 5;

// Seven keys give the first five and "(and 2 more)"; with five or fewer the suffix is left out.
std::string conflictDescription(const std::vector<std::string>& keys) {
  std::string named;
  for (std::size_t index = 0; index < keys.size() && index < kNamedConflictKeys; ++index) {
    if (index > 0) named += ", ";
    named += keys[index];
  }
  if (keys.size() > kNamedConflictKeys) {
    named += " (and " + std::to_string(keys.size() - kNamedConflictKeys) + " more)";
  }
  return "Selected mappings overlap on aliases (" + named + "). Deselect overlapping mappings and retry.";
}

}  // namespace

TagConsolidationService::Error::Error(Kind kind) : Error(kind, {}) {}

// The base class is initialised before the members, so the message is composed from aliasKeys
// before the list is moved away.
TagConsolidationService::Error::Error(Kind kind, std::vector<std::string> aliasKeys)
    : std::runtime_error(description(kind, aliasKeys)), kind_(kind), aliasKeys_(std::move(aliasKeys)) {}

TagConsolidationService::Error TagConsolidationService::Error::conflictingAliasMappings(
    std::vector<std::string> aliasKeys) {
  return Error(Kind::conflictingAliasMappings, std::move(aliasKeys));
}

std::string TagConsolidationService::Error::description(Kind kind,
                                                        const std::vector<std::string>& aliasKeys) {
  // Without a default label, compilers can warn when a new kind has no text; the empty return
  // after the switch serves values outside the enumeration.
  switch (kind) {
    case Kind::conflictingAliasMappings:
      return conflictDescription(aliasKeys);
    case Kind::openRouterAPIKeyMissing:
      return "OpenRouter API key required";
    case Kind::noActiveSources:
      return "No active sources found in the current Set";
    case Kind::noLLMTagsFound:
      return "No AI-generated tags found in active sources";
    case Kind::noMappingsSelected:
      return "No tag mappings selected";
    case Kind::invalidModelResponse:
      return "Could not parse tag clustering response from OpenRouter";
    case Kind::scopeChangedSinceAnalysis:
      return "The active Set or active sources changed since analysis";
  }
  return {};
}

}  // namespace quorvel
