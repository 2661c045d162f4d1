/*
 * Builds the provider and reasoning parts of a request and turns them into JSON or a log line. The
 * presets are layered: each stricter one starts from a simpler one and sets more fields, so a
 * change to a base preset reaches those built on it. The two policy functions pick a preset from
 * the model, role, reasoning config or embedding purpose, and bulk work then loses its pinned
 * order and is sorted by throughput. Everything is passed by value, so no state is shared between
 * requests.
 */
#include "core/models/OpenRouterProviderRouting.h"

#include "core/net/Url.h"
#include "core/text/TextUtils.h"

namespace quorvel {

namespace {

// The same routing with no pinned provider order, sorted by throughput.
OpenRouterProviderRouting throughputSortedUnpinned(OpenRouterProviderRouting routing) {
  routing.order.reset();
  routing.sort = "throughput";
  return routing;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(name);
  out.push_back('=');
  out.append(value);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr shortens the count to what the text holds, so a text shorter than the prefix compares
  // unequal and nothing throws.
  return text.substr(0, prefix.size()) == prefix;
}

std::string listText(const std::vector<std::string>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(values[i]);
  }
  text.push_back(']');
  return text;
}

}  // namespace

OpenRouterProviderRouting OpenRouterProviderRouting::zeroDataRetention() {
  OpenRouterProviderRouting routing;
  routing.zdr = true;
  return routing;
}

OpenRouterProviderRouting OpenRouterProviderRouting::zeroDataRetentionStrict() {
  OpenRouterProviderRouting routing = zeroDataRetention();
  routing.requireParameters = true;
  return routing;
}

OpenRouterProviderRouting OpenRouterProviderRouting::deepSeek() {
  OpenRouterProviderRouting routing = zeroDataRetention();
  routing.quantizations = std::vector<std::string>{"fp8"};
  return routing;
}

OpenRouterProviderRouting OpenRouterProviderRouting::deepSeekStrict() {
  OpenRouterProviderRouting routing = deepSeek();
  routing.requireParameters = true;
  return routing;
}

OpenRouterProviderRouting OpenRouterProviderRouting::deepSeekCleanView() {
  OpenRouterProviderRouting routing = deepSeekStrict();
  routing.allowFallbacks = true;
  routing.sort = "latency";
  return routing;
}

OpenRouterProviderRouting OpenRouterProviderRouting::policy(
    std::string_view modelId, std::optional<RemoteModelRole> role,
    const std::optional<OpenRouterReasoningConfig>& reasoningConfig) {
  // The presence of the object decides, not its content: a config with both fields absent still
  // selects the strict form.
  const bool strict = reasoningConfig.has_value();
  OpenRouterProviderRouting routing;
  if (startsWith(lowercasedIgnoringLocale(modelId), "deepseek/deepseek-v4-flash")) {
    // Returns before the strict choice matters, since this preset already requires all parameters.
    // On other models the clean view takes the ordinary path below.
    if (role == RemoteModelRole::htmlCleanView) return deepSeekCleanView();
    routing = strict ? deepSeekStrict() : deepSeek();
  } else {
    routing = strict ? zeroDataRetentionStrict() : zeroDataRetention();
  }
  // Only order and sort change here. AI tags on DeepSeek V4 Flash with a reasoning config end as
  // zdr=true quantizations=[fp8] require_parameters=true sort=throughput.
  if (role == RemoteModelRole::microSummary || role == RemoteModelRole::aiTitle ||
      role == RemoteModelRole::aiTags) {
    return throughputSortedUnpinned(std::move(routing));
  }
  return routing;
}

OpenRouterProviderRouting OpenRouterProviderRouting::queryEmbedding() {
  OpenRouterProviderRouting routing;
  routing.zdr = true;
  routing.order = std::vector<std::string>{"nebius", "deepinfra", "siliconflow/fp8"};
  routing.allowFallbacks = true;
  return routing;
}

OpenRouterProviderRouting OpenRouterProviderRouting::embeddingPolicy(std::string_view /*modelId*/,
                                                                     EmbeddingPurpose purpose) {
  // A query must not pass through throughputSortedUnpinned(), which would drop its pinned
  // providers.
  if (purpose == EmbeddingPurpose::query) return queryEmbedding();
  return throughputSortedUnpinned(zeroDataRetention());
}

nlohmann::ordered_json OpenRouterReasoningConfig::toJson() const {
  // Starting from object() makes an empty config {} and not null.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // Tests whether the field is set, not its value, so an explicit false is still sent.
  if (enabled) json["enabled"] = *enabled;
  if (exclude) json["exclude"] = *exclude;
  return json;
}

nlohmann::ordered_json OpenRouterProviderRouting::toJson() const {
  // ordered_json keeps insertion order, so the order of these statements is the order of the keys
  // in the request.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (zdr) json["zdr"] = *zdr;
  if (order) json["order"] = *order;
  if (allowFallbacks) json["allow_fallbacks"] = *allowFallbacks;
  if (quantizations) json["quantizations"] = *quantizations;
  if (requireParameters) json["require_parameters"] = *requireParameters;
  if (sort) json["sort"] = *sort;
  return json;
}

std::string OpenRouterProviderRouting::description() const {
  std::string text;
  if (zdr) appendField(text, "zdr", boolText(*zdr));
  if (order) appendField(text, "order", listText(*order));
  if (allowFallbacks) appendField(text, "allow_fallbacks", boolText(*allowFallbacks));
  if (quantizations) appendField(text, "quantizations", listText(*quantizations));
  if (requireParameters) appendField(text, "require_parameters", boolText(*requireParameters));
  if (sort) appendField(text, "sort", *sort);
  return text;
}

}  // namespace quorvel
