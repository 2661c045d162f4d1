// What one role and one stored model choice resolve to: the catalog entry asked for, the entry
// used, its model id and capabilities, and the reasoning and provider objects of the request.
// Every online request carries one; RemoteModelOption::resolve() makes it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/models/OpenRouterProviderRouting.h"
#include "core/models/RemoteModelOption.h"
#include "core/models/RemoteModelRole.h"

namespace quorvel {

struct RemoteModelResolution {
  // Why the requested entry was not used.
  enum class FallbackReason {
    none,
    disabledLegacy,
    disabledForGeneration,
    roleNotAllowed,
    unknownStoredValue
  };

  // The entry the stored value names, or the role's default when it names none.
  RemoteModelOption requestedOption;
  // The entry the request uses.
  RemoteModelOption generationOption;
  RemoteModelRole role = RemoteModelRole::chat;
  // generationOption's model id and capabilities.
  std::string modelId;
  std::set<RemoteModelCapability> capabilities;
  std::optional<OpenRouterReasoningConfig> reasoningConfig;
  OpenRouterProviderRouting providerRouting;
  // True exactly when fallbackReason is not none.
  bool didFallback = false;
  FallbackReason fallbackReason = FallbackReason::none;

  bool hasCapability(RemoteModelCapability capability) const { return capabilities.count(capability) > 0; }

  friend bool operator==(const RemoteModelResolution&, const RemoteModelResolution&) = default;
};

std::string_view toString(RemoteModelResolution::FallbackReason reason);

}  // namespace quorvel
