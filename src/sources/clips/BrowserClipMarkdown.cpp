/*
 * Turns one clip's fields into a single text by collecting lines in a vector and joining them at
 * the end. Free text reaches the frontmatter through the JSON helpers, so a title holding a line
 * break followed by "---" cannot close the block early; the body is added raw, after the closing
 * delimiter. YouTube lines come from a lookup that reads the metadata first and its nested object
 * second. JSON exceptions while a value is written are caught by the helpers, which then give a
 * fallback or leave the entry out.
 */
#include "sources/clips/BrowserClipMarkdown.h"

#include <chrono>
#include <utility>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/json/JsonText.h"
#include "core/net/YouTubeMetadata.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"

namespace quorvel {

namespace {

constexpr std::string_view kDelimiter = "---";
constexpr std::string_view kSourceValue = "chrome";

// Gives a pointer into the object, valid only while that object lives unchanged. A key holding
// JSON null still gives a pointer; nullptr means a missing key or a value that is no object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Where the YouTube keys are read: the metadata, then its "source_metadata" for a key the metadata
// lacks or holds with the wrong type.
class YouTubeFacts {
 public:
  explicit YouTubeFacts(const nlohmann::json& metadata) : metadata_(metadata) {
    if (const nlohmann::json* nested = member(metadata, "source_metadata"); nested && nested->is_object()) {
      nested_ = nested;
    }
  }

  // A text that is not blank after trimming, as it stands.
  std::optional<std::string> text(std::string_view key) const {
    // The type alone decides which object answers, and blankness is tested afterwards. An own
    // "transcriptLanguage" of "  " therefore gives nothing even when the nested one is "en".
    const nlohmann::json* value = typed(key, [](const nlohmann::json& v) { return v.is_string(); });
    if (value == nullptr) return std::nullopt;
    std::string found = value->get<std::string>();
    if (isBlank(found)) return std::nullopt;
    return found;
  }
  // An empty result means unknown and differs from a stored false, which the caller writes out.
  std::optional<bool> flag(std::string_view key) const {
    const nlohmann::json* value = typed(key, [](const nlohmann::json& v) { return v.is_boolean(); });
    if (value == nullptr) return std::nullopt;
    return value->get<bool>();
  }
  // Any value; the nested one only when the metadata has none at all.
  const nlohmann::json* any(std::string_view key) const {
    // An own JSON null also counts as present here and hides the nested value.
    if (const nlohmann::json* own = member(metadata_, key)) return own;
    return nested_ != nullptr ? member(*nested_, key) : nullptr;
  }

 private:
  // An own value of the wrong type does not block the search: with 1 at the top and true nested, a
  // Boolean lookup finds true.
  template <class IsType>
  const nlohmann::json* typed(std::string_view key, IsType isType) const {
    if (const nlohmann::json* own = member(metadata_, key); own && isType(*own)) return own;
    if (nested_ == nullptr) return nullptr;
    const nlohmann::json* nested = member(*nested_, key);
    return nested && isType(*nested) ? nested : nullptr;
  }

  // Held by reference, and nested_ points inside it, so the metadata must outlive this object.
  const nlohmann::json& metadata_;
  const nlohmann::json* nested_ = nullptr;
};

}  // namespace

std::string jsonLiteral(std::string_view text) {
  try {
    return jsonTextEscapingSlashes(nlohmann::json(std::string(text)));
  } catch (const nlohmann::json::exception&) {
    return "\"\"";
  }
}

std::string jsonLiteral(const std::vector<std::string>& texts) {
  try {
    return jsonTextEscapingSlashes(nlohmann::json(texts));
  } catch (const nlohmann::json::exception&) {
    // A list that cannot be written becomes an empty text, not an empty array; an empty list that
    // can be written gives [].
    return "\"\"";
  }
}

std::optional<std::string> jsonAnyLiteral(const nlohmann::json& value) {
  if (!value.is_array() && !value.is_object()) return std::nullopt;
  try {
    return jsonTextEscapingSlashes(value);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> youTubeFrontmatterLines(
    const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !YouTubeMetadata::isYouTube(*metadata)) return std::nullopt;
  const YouTubeFacts facts(*metadata);
  std::vector<std::string> lines{"isYouTubeVideo: true"};
  if (const auto videoId = YouTubeMetadata::videoId(*metadata); videoId && !videoId->empty()) {
    lines.push_back("youTubeVideoId: " + jsonLiteral(*videoId));
  }
  for (const std::string_view key : {"youtubeContentSource", "transcriptLanguage", "transcriptSource"}) {
    if (const auto value = facts.text(key)) lines.push_back(std::string(key) + ": " + jsonLiteral(*value));
  }
  // Tests whether the flag exists, not its value, so a known false still gets its line.
  if (const auto missing = facts.flag("transcriptMissing")) {
    lines.push_back(std::string("transcriptMissing: ") + (*missing ? "true" : "false"));
  }
  if (const auto reason = facts.text("transcriptFailureReason")) {
    lines.push_back("transcriptFailureReason: " + jsonLiteral(*reason));
  }
  // Segments stored as a text or number are dropped, since only arrays and objects have a literal
  // here.
  if (const nlohmann::json* segments = facts.any("transcriptSegments")) {
    if (const auto text = jsonAnyLiteral(*segments)) lines.push_back("transcriptSegments: " + *text);
  }
  return lines;
}

std::string browserClipMarkdown(const BrowserClipMarkdownFields& fields) {
  std::vector<std::string> lines{std::string(kDelimiter), "schema_version: 1"};
  lines.push_back("source: " + jsonLiteral(kSourceValue));
  lines.push_back("stable_id: " + jsonLiteral(fields.stableId));
  lines.push_back("url: " + jsonLiteral(fields.url));
  lines.push_back("canonical_url: " + jsonLiteral(fields.canonicalURL));
  // A stored date comes back from its REAL seconds a few hundred nanoseconds off: ...56.123 reads
  // as ...56.122999906, which the millisecond cut would write as ".122". Rounding to the
  // microsecond first undoes that and still cuts a real fraction of a millisecond away.
  const auto timestamp = std::chrono::round<std::chrono::microseconds>(fields.timestamp);
  lines.push_back("timestamp: " + jsonLiteral(formatInternetDateTimeWithFractionalSeconds(timestamp)));
  lines.push_back("original_title: " + jsonLiteral(fields.originalTitle));
  if (auto youTube = youTubeFrontmatterLines(fields.metadata)) {
    for (std::string& line : *youTube) lines.push_back(std::move(line));
  }
  if (!fields.aiTitle.empty()) lines.push_back("ai_title: " + jsonLiteral(fields.aiTitle));
  // The language means nothing without the summary it names.
  if (!fields.summary.empty()) {
    lines.push_back("summary_lang: " + jsonLiteral(fields.summaryLang));
    lines.push_back("summary: " + jsonLiteral(fields.summary));
  }
  lines.push_back("tags: " + jsonLiteral(fields.tags));
  lines.push_back(std::string(kDelimiter));
  lines.emplace_back();
  lines.push_back(trimWhitespaceAndNewlines(fields.content));
  // The join puts "\n" between elements, so this empty last one yields the final line feed: "---",
  // "", "Hi", "" ends the file as "---\n\nHi\n".
  lines.emplace_back();

  std::string text;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) text.push_back('\n');
    text += lines[index];
  }
  return text;
}

}  // namespace quorvel
