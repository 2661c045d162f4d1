// What a streamed completion shows a developer who asks: each data payload in the chat log, bounded
// in number and length, and each payload recorded twice for the chat stream recorder, as received
// and as a summary of its JSON's structure. Neither changes what the stream does.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ai/online/OpenRouterClient.h"
#include "core/diagnostics/ChatStreamRecorder.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/JsonNesting.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

// A limit for one string inside a summary, while kRecordedCharacters bounds the whole dumped
// shape. Several long previews can together exceed the second limit, so a recorded shape may be
// cut in the middle and is for reading, not for parsing back.
constexpr std::int64_t kPreviewCharacters = 240;
constexpr std::int64_t kRecordedCharacters = 1200;
constexpr std::size_t kSummarizedItems = 4;

// A preview that comes back absent counts as empty text, so callers can append or store the result
// without a test.
std::string cut(std::string_view text, std::int64_t limit) {
  return ChatStreamRecording::preview(text, limit).value_or(std::string());
}

json sortedKeys(const json& object) {
  // nlohmann's objects keep their members sorted by name.
  json keys = json::array();
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The pointer leads into object, so it holds only while object lives unchanged. A member that is
// present with the value null still gives a pointer, which is how summaries tell null from absent.
const json* has(const json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

// A limit that is absent, zero or negative gives the default, so a limit cannot switch logging
// off; only logChunks does. A stored 0 for the chunk limit therefore means kDefaultChunkLimit, not
// "log nothing".
OpenRouterClient::StreamDebugSettings OpenRouterClient::StreamDebugSettings::read(
    const platform::UserDefaults& defaults) {
  StreamDebugSettings settings;
  settings.logChunks = defaults.boolean(ChatStreamRecording::kDebugChunksKey);
  const std::int64_t chunks = defaults.optionalInteger(kDebugChunksLimitKey).value_or(0);
  settings.chunkLimit = chunks < 1 ? kDefaultChunkLimit : chunks;
  const std::int64_t characters = defaults.optionalInteger(kDebugCharsLimitKey).value_or(0);
  settings.characterLimit = characters < 1 ? kDefaultCharacterLimit : characters;
  return settings;
}

// Replaces long or nested content by its type, size and a few samples, calling itself for array
// items and chosen members. Numbers, booleans and null fall through to the last line and are
// returned as they are.
nlohmann::json OpenRouterClient::summarizedJSONValue(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return json{
        {"type", "string"}, {"len", characterCount(text)}, {"preview", cut(text, kPreviewCharacters)}};
  }
  if (value.is_array()) {
    json items = json::array();
    // Only the first items are summarized, but count reports the full size: an array of 10 gives
    // count 10 with 4 items.
    for (std::size_t i = 0; i < value.size() && i < kSummarizedItems; ++i)
      items.push_back(summarizedJSONValue(value[i]));
    return json{{"type", "array"}, {"count", value.size()}, {"items", std::move(items)}};
  }
  if (value.is_object()) {
    json summary{{"type", "object"}, {"keys", sortedKeys(value)}};
    // Members outside this list show up by name in keys, without their values.
    for (const char* key : {"text", "content", "summary", "type", "name", "id"}) {
      if (const json* member = has(value, key)) summary[key] = summarizedJSONValue(*member);
    }
    return summary;
  }
  return value;
}

// Expects an object; streamPayloadShape checks that before passing a choice's delta or message,
// which share this summary.
nlohmann::json OpenRouterClient::summarizedDelta(const nlohmann::json& delta) {
  json summary{{"keys", sortedKeys(delta)}};
  for (const char* key : {"content", "text", "reasoning", "reasoning_details"}) {
    if (const json* member = has(delta, key)) summary[key] = summarizedJSONValue(*member);
  }
  return summary;
}

// Builds the outline from members that are present, so a missing member leaves no entry. Expects
// an object, as streamPayloadDiagnostics ensures.
nlohmann::json OpenRouterClient::streamPayloadShape(const nlohmann::json& payload) {
  json shape = json::object();
  for (const char* key : {"id", "type", "model", "provider"}) {
    if (const json* member = has(payload, key)) shape[key] = summarizedJSONValue(*member);
  }
  // One choice that is not an object drops the whole list from the shape. An empty array passes
  // the test and is recorded as an empty list.
  if (const json* choices = has(payload, "choices");
      choices != nullptr && choices->is_array() &&
      std::all_of(choices->begin(), choices->end(), [](const json& choice) { return choice.is_object(); })) {
    json summaries = json::array();
    for (const json& choice : *choices) {
      json summary = json::object();
      for (const char* key : {"index", "finish_reason", "native_finish_reason"}) {
        if (const json* member = has(choice, key)) summary[key] = summarizedJSONValue(*member);
      }
      if (const json* delta = has(choice, "delta"); delta != nullptr && delta->is_object())
        summary["delta"] = summarizedDelta(*delta);
      if (const json* message = has(choice, "message"); message != nullptr && message->is_object())
        summary["message"] = summarizedDelta(*message);
      // Stored as a plain shortened string, not as the type, len and preview object that text
      // inside a delta gets.
      if (const json* text = has(choice, "text"); text != nullptr && text->is_string())
        summary["text"] = cut(text->get_ref<const std::string&>(), kPreviewCharacters);
      summaries.push_back(std::move(summary));
    }
    shape["choices"] = std::move(summaries);
  }
  // Only the names of the usage members are kept, not their numbers.
  if (const json* usage = has(payload, "usage"); usage != nullptr && usage->is_object())
    shape["usageKeys"] = sortedKeys(*usage);
  return shape;
}

OpenRouterClient::StreamPayloadDiagnostics OpenRouterClient::streamPayloadDiagnostics(
    std::string_view payload) {
  StreamPayloadDiagnostics diagnostics;
  const json parsed = platform::parseBoundedJson(payload);
  // Valid JSON that is not an object, such as a bare number or an array, is reported just like
  // broken text, because the lookups below need named members.
  if (parsed.is_discarded() || !parsed.is_object()) {
    diagnostics.preview = "<unparseable json>";
    diagnostics.details = {{"decoded", "false"}};
    return diagnostics;
  }
  diagnostics.provider = providerIdentity(has(parsed, "provider"));
  diagnostics.upstreamModel = stringValue(has(parsed, "model"));
  // The second name is tried only when "model" yields no string value.
  if (!diagnostics.upstreamModel) diagnostics.upstreamModel = stringValue(has(parsed, "upstream_model"));
  std::optional<std::string> shape;
  // dump() throws on strings that are not valid UTF-8. Catching that here leaves shape empty, so
  // the provider and model are still reported and the stream is not disturbed by its diagnostics.
  try {
    shape = streamPayloadShape(parsed).dump();
  } catch (const json::exception&) {
  }
  diagnostics.details = {{"decoded", "true"}};
  if (const json* type = has(parsed, "type"); type != nullptr && type->is_string())
    diagnostics.details["type"] = type->get<std::string>();
  if (diagnostics.provider) diagnostics.details["provider"] = *diagnostics.provider;
  if (diagnostics.upstreamModel) diagnostics.details["upstreamModel"] = *diagnostics.upstreamModel;
  if (shape) {
    diagnostics.details["shape"] = cut(*shape, kRecordedCharacters);
    diagnostics.preview = cut(*shape, kRecordedCharacters);
  }
  return diagnostics;
}

void OpenRouterClient::StreamDiagnostics::payload(std::string_view afterPrefix, std::string_view payload) {
  // Counts each payload even when logging and recording are both off, so an ordinal gives the
  // position in the stream.
  ++ordinal_;
  if (settings_.logChunks) {
    // With a chunkLimit of 2, payloads 1 and 2 are logged, payload 3 logs the notice once, and
    // later ones log nothing. The recorder below is not bound by this limit.
    if (ordinal_ <= settings_.chunkLimit) {
      logger_.info("OpenRouter stream chunk " + std::to_string(ordinal_) + " model=" + model_ +
                       " reasoning=" + (reasoningEnabled_ ? "true" : "false") + ": " +
                       cut(payload, settings_.characterLimit),
                   LogCategory::chat);
    } else if (ordinal_ == settings_.chunkLimit + 1) {
      logger_.info("OpenRouter stream debug logging suppressed after " +
                       std::to_string(settings_.chunkLimit) +
                       " chunks (set UserDefaults 'openrouterStreamDebugChunksLimit' to increase).",
                   LogCategory::chat);
    }
  }
  if (ChatStreamRecording::enabled(defaults_)) {
    ChatStreamEvent raw;
    raw.t = ChatStreamEvent::uptimeSeconds(clock_);
    raw.kind = ChatStreamEvent::Kind::rawSSE;
    // Measured over the text after the prefix, including leading blanks, while the preview comes
    // from payload.
    raw.len = characterCount(afterPrefix);
    raw.preview = cut(payload, kRecordedCharacters);
    raw.ordinal = ordinal_;
    raw.model = model_;
    raw.reasoningEnabled = reasoningEnabled_;
    raw.path = "openrouter.stream.raw";
    std::size_t leading = 0;
    // Spaces and tabs are counted one by one up to the first other character: two spaces and a tab
    // before the JSON give 3.
    while (leading < afterPrefix.size() && (afterPrefix[leading] == ' ' || afterPrefix[leading] == '\t'))
      ++leading;
    raw.details = std::map<std::string, std::string>{{"rawLeadingWhitespace", std::to_string(leading)}};
    recorder_.record(std::move(raw));
  }
  if (ChatStreamRecording::enabled(defaults_)) {
    // The payload is parsed only while recording is on, so an ordinary stream does not pay for
    // this second reading.
    StreamPayloadDiagnostics diagnostics = streamPayloadDiagnostics(payload);
    ChatStreamEvent decoded;
    decoded.t = ChatStreamEvent::uptimeSeconds(clock_);
    decoded.kind = ChatStreamEvent::Kind::decodedDelta;
    // A size in bytes of payload, whereas the raw event uses characterCount on afterPrefix; the
    // two lengths of one payload can differ.
    decoded.len = static_cast<std::int64_t>(payload.size());
    decoded.preview = std::move(diagnostics.preview);
    // The same ordinal as the raw event, which lets a reader pair the two.
    decoded.ordinal = ordinal_;
    decoded.model = model_;
    decoded.provider = std::move(diagnostics.provider);
    decoded.upstreamModel = std::move(diagnostics.upstreamModel);
    decoded.reasoningEnabled = reasoningEnabled_;
    decoded.path = "openrouter.stream.decoded";
    decoded.details = std::move(diagnostics.details);
    recorder_.record(std::move(decoded));
  }
}

}  // namespace quorvel
