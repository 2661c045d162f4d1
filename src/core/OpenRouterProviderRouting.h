// The "reasoning" and "provider" objects of an online request: what a model resolution hands to
// each request, and the provider presets the routers choose from. Plain values, in core/ beside
// the model catalog.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/EmbeddingPurpose.h"

namespace quorvel {

// The request's reasoning parameters; an absent field is left out of the request.
struct OpenRouterReasoningConfig {
  std::optional<bool> enabled;
  std::optional<bool> exclude;

  friend bool operator==(const OpenRouterReasoningConfig&, const OpenRouterReasoningConfig&) = default;
};

// The request's provider preferences; an absent field is left out of the request.
struct OpenRouterProviderRouting {
  std::optional<bool> zdr;
  // Provider names, tried in this order.
  std::optional<std::vector<std::string>> order;
  std::optional<bool> allowFallbacks;
  std::optional<std::vector<std::string>> quantizations;
  std::optional<bool> requireParameters;
  std::optional<std::string> sort;

  // Zero data retention required, nothing else set.
  static OpenRouterProviderRouting zeroDataRetention();
  // Zero data retention, the providers "nebius", "deepinfra", "siliconflow/fp8" in this order,
  // fallbacks allowed: query embeddings go to the providers that answer them fastest.
  static OpenRouterProviderRouting queryEmbedding();
  // The provider object of an embeddings request: a document gets zeroDataRetention() sorted by
  // throughput with no order, a query queryEmbedding(). The model id plays no part.
  static OpenRouterProviderRouting embeddingPolicy(std::string_view modelId, EmbeddingPurpose purpose);

  // The set fields in their declaration order, each as name=value with the request's names and
  // lists in brackets: "zdr=true order=[nebius,deepinfra] allow_fallbacks=true sort=throughput".
  // One fixed form whatever the locale, for log lines; empty when nothing is set.
  std::string description() const;

  friend bool operator==(const OpenRouterProviderRouting&, const OpenRouterProviderRouting&) = default;
};

}  // namespace quorvel
