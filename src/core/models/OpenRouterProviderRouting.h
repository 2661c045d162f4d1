// The "reasoning" and "provider" objects of an online request: what a model resolution hands to
// each request, and the provider presets the routers choose from. Plain values, in core/ beside
// the model catalog.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/models/EmbeddingPurpose.h"
#include "core/models/RemoteModelRole.h"

namespace quorvel {

// The request's reasoning parameters; an absent field is left out of the request.
struct OpenRouterReasoningConfig {
  std::optional<bool> enabled;
  std::optional<bool> exclude;

  // {"enabled":…,"exclude":…} with absent fields left out; {} when both are.
  nlohmann::ordered_json toJson() const;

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

  // The presets; every field not named is absent.
  // Zero data retention required, nothing else set.
  static OpenRouterProviderRouting zeroDataRetention();
  // Zero data retention, and only providers that honour every request parameter.
  static OpenRouterProviderRouting zeroDataRetentionStrict();
  // DeepSeek V4 Flash: zero data retention on fp8 providers, and the strict form of it.
  static OpenRouterProviderRouting deepSeek();
  static OpenRouterProviderRouting deepSeekStrict();
  // The clean reading view: deepSeekStrict() with fallbacks allowed, sorted by latency, since a
  // reader waits for it.
  static OpenRouterProviderRouting deepSeekCleanView();
  // Zero data retention, the providers "nebius", "deepinfra", "siliconflow/fp8" in this order,
  // fallbacks allowed: query embeddings go to the providers that answer them fastest.
  static OpenRouterProviderRouting queryEmbedding();
  // The provider object of a chat-completion request for a model and role. DeepSeek V4 Flash (any
  // case) gets its fp8 presets, the clean view its own; other models zero data retention. With a
  // reasoning object the strict form is taken. Pipeline roles (micro summaries, AI titles, AI tags)
  // drop any pinned order and sort by throughput, as they run in bulk.
  static OpenRouterProviderRouting policy(std::string_view modelId, std::optional<RemoteModelRole> role,
                                          const std::optional<OpenRouterReasoningConfig>& reasoningConfig);
  // The provider object of an embeddings request: a document gets zeroDataRetention() sorted by
  // throughput with no order, a query queryEmbedding(). The model id plays no part.
  static OpenRouterProviderRouting embeddingPolicy(std::string_view modelId, EmbeddingPurpose purpose);

  // The request's "provider" object: the set fields in declaration order under "zdr", "order",
  // "allow_fallbacks", "quantizations", "require_parameters", "sort"; absent fields left out.
  nlohmann::ordered_json toJson() const;

  // The set fields in their declaration order, each as name=value with the request's names and
  // lists in brackets: "zdr=true order=[nebius,deepinfra] allow_fallbacks=true sort=throughput".
  // One fixed form whatever the locale, for log lines; empty when nothing is set.
  std::string description() const;

  friend bool operator==(const OpenRouterProviderRouting&, const OpenRouterProviderRouting&) = default;
};

}  // namespace quorvel
