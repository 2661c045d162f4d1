/*
 * Builds the provider presets for online requests and renders a routing as one line of text. Each
 * preset starts from an empty routing and sets a few fields, so whatever it does not assign stays
 * absent. embeddingPolicy() chooses between them by purpose.
 */
#include "core/OpenRouterProviderRouting.h"

namespace quorvel {

namespace {

// The same routing with no pinned provider order, sorted by throughput.
OpenRouterProviderRouting throughputSortedUnpinned(OpenRouterProviderRouting routing) {
  // The routing came in by value, so the caller's preset is untouched; resetting order drops a pin
  // even if the preset passed in gains one later.
  routing.order.reset();
  routing.sort = "throughput";
  return routing;
}

// The space depends on out being non-empty, so the first field written gets none and out must
// start empty.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(name);
  out.push_back('=');
  out.append(value);
}

std::string_view boolText(bool value) { return value ? "true" : "false"; }

// An empty list gives "[]", which differs in the text from an absent one. Names are not escaped.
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

OpenRouterProviderRouting OpenRouterProviderRouting::queryEmbedding() {
  OpenRouterProviderRouting routing;
  routing.zdr = true;
  routing.order = std::vector<std::string>{"nebius", "deepinfra", "siliconflow/fp8"};
  routing.allowFallbacks = true;
  return routing;
}

OpenRouterProviderRouting OpenRouterProviderRouting::embeddingPolicy(std::string_view /*modelId*/,
                                                                     EmbeddingPurpose purpose) {
  if (purpose == EmbeddingPurpose::query) return queryEmbedding();
  return throughputSortedUnpinned(zeroDataRetention());
}

std::string OpenRouterProviderRouting::description() const {
  std::string text;
  // The tests ask whether a field is present, not whether it is true: zdr set to false still
  // prints "zdr=false".
  if (zdr) appendField(text, "zdr", boolText(*zdr));
  if (order) appendField(text, "order", listText(*order));
  if (allowFallbacks) appendField(text, "allow_fallbacks", boolText(*allowFallbacks));
  if (quantizations) appendField(text, "quantizations", listText(*quantizations));
  if (requireParameters) appendField(text, "require_parameters", boolText(*requireParameters));
  if (sort) appendField(text, "sort", *sort);
  return text;
}

}  // namespace quorvel
