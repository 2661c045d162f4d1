/*
 * Turns chat stream events into ordered JSON objects and back. One table pairs each kind with its
 * text and serves both directions, so the written and the accepted names cannot drift apart.
 * Writing skips unset optionals, and reading accepts a missing key as unset. Reading is all or
 * nothing: one bad value rejects the whole event.
 */
#include "core/diagnostics/ChatStreamEvent.h"

#include <array>
#include <chrono>

#include "platform/Clock.h"

namespace quorvel {

namespace {

using Kind = ChatStreamEvent::Kind;

constexpr std::array<std::pair<Kind, std::string_view>, 12> kKindNames = {{
    {Kind::contextReady, "contextReady"},
    {Kind::text, "text"},
    {Kind::reasoning, "reasoning"},
    {Kind::reasoningComplete, "reasoningComplete"},
    {Kind::final, "final"},
    {Kind::rawSSE, "rawSSE"},
    {Kind::decodedDelta, "decodedDelta"},
    {Kind::controllerSegment, "controllerSegment"},
    {Kind::accumulatorSnapshot, "accumulatorSnapshot"},
    {Kind::citationTranslation, "citationTranslation"},
    {Kind::nonStreamFallback, "nonStreamFallback"},
    {Kind::persistedAssistant, "persistedAssistant"},
}};

// Leaves the key out when the optional is empty, so an unset field differs from one set to 0,
// false or an empty string.
template <class T>
void put(nlohmann::ordered_json& json, const char* key, const std::optional<T>& value) {
  if (value) json[key] = *value;
}

// Reads an optional key; false when it is present with the wrong type.
template <class T>
bool take(const nlohmann::json& json, const char* key, std::optional<T>& out) {
  auto it = json.find(key);
  // An explicit null counts as absent: out stays unset and the read succeeds.
  if (it == json.end() || it->is_null()) return true;
  try {
    // The type is checked before get because the library converts between number types: 3.7 read
    // as an integer would quietly become 3. Here 3.7 is refused, and so is 3.0.
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return false;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (!it->is_number_integer()) return false;
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      if (!it->is_object()) return false;
      for (const auto& [name, value] : it->items()) {
        if (!value.is_string()) return false;
      }
    } else {
      if (!it->is_array()) return false;
      for (const auto& value : *it) {
        if (!value.is_number_integer()) return false;
      }
    }
    // An empty array or object passes the checks above and gives a set but empty value, not an
    // unset one.
    out = it->get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

std::string_view toString(ChatStreamEvent::Kind kind) {
  for (const auto& [value, name] : kKindNames) {
    if (value == kind) return name;
  }
  // Reached only for a value outside the table, so a kind added to the enum without a table row
  // would be written as "text" and read back as the wrong kind.
  return "text";
}

std::optional<ChatStreamEvent::Kind> chatStreamEventKindFromString(std::string_view raw) {
  for (const auto& [value, name] : kKindNames) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

double ChatStreamEvent::uptimeSeconds(const platform::Clock& clock) {
  // The steady clock does not jump when the wall time is changed, so differences between events
  // stay meaningful. A reading of 1500 ms gives 1.5.
  return std::chrono::duration<double>(clock.steadyNow().time_since_epoch()).count();
}

nlohmann::ordered_json ChatStreamEvent::toJson() const {
  // ordered_json keeps insertion order, so the order of the calls below is the key order of the
  // line.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["t"] = t;
  json["kind"] = std::string(toString(kind));
  put(json, "len", len);
  put(json, "preview", preview);
  put(json, "ordinal", ordinal);
  put(json, "model", model);
  put(json, "provider", provider);
  put(json, "upstreamModel", upstreamModel);
  put(json, "reasoningEnabled", reasoningEnabled);
  put(json, "path", path);
  put(json, "details", details);
  put(json, "sessionId", sessionId);
  put(json, "itemIds", itemIds);
  put(json, "citedItemCount", citedItemCount);
  put(json, "citationsCount", citationsCount);
  return json;
}

std::optional<ChatStreamEvent> ChatStreamEvent::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto t = json.find("t");
  auto kind = json.find("kind");
  // Any number will do for "t", so an integer 12 is read as 12.0.
  if (t == json.end() || !t->is_number() || kind == json.end() || !kind->is_string()) return std::nullopt;
  auto parsedKind = chatStreamEventKindFromString(kind->get<std::string>());
  if (!parsedKind) return std::nullopt;
  ChatStreamEvent event;
  event.t = t->get<double>();
  event.kind = *parsedKind;
  // The chain stops at the first wrong type, and the half-filled event is then discarded. Unknown
  // keys are ignored. A new field needs a line here and in toJson, or it is lost on the round
  // trip.
  const bool ok =
      take(json, "len", event.len) && take(json, "preview", event.preview) &&
      take(json, "ordinal", event.ordinal) && take(json, "model", event.model) &&
      take(json, "provider", event.provider) && take(json, "upstreamModel", event.upstreamModel) &&
      take(json, "reasoningEnabled", event.reasoningEnabled) && take(json, "path", event.path) &&
      take(json, "details", event.details) && take(json, "sessionId", event.sessionId) &&
      take(json, "itemIds", event.itemIds) && take(json, "citedItemCount", event.citedItemCount) &&
      take(json, "citationsCount", event.citationsCount);
  if (!ok) return std::nullopt;
  return event;
}

}  // namespace quorvel
