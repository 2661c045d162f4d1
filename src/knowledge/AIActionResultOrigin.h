// Where the text of a summary answer came from: the stored row, the model just now, or the
// model-free stand-in made because no summary could be generated.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel {

enum class AIActionResultOrigin { cache, generated, error };

// The raw value, the case name.
constexpr std::string_view toString(AIActionResultOrigin origin) {
  switch (origin) {
    case AIActionResultOrigin::cache:
      return "cache";
    case AIActionResultOrigin::generated:
      return "generated";
    case AIActionResultOrigin::error:
      return "error";
  }
  return "error";
}

constexpr std::optional<AIActionResultOrigin> aiActionResultOriginFromString(std::string_view raw) {
  if (raw == "cache") return AIActionResultOrigin::cache;
  if (raw == "generated") return AIActionResultOrigin::generated;
  if (raw == "error") return AIActionResultOrigin::error;
  return std::nullopt;
}

}  // namespace quorvel
