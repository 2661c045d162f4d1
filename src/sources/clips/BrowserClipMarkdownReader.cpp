/*
 * Reads a browser clip in two stages: the text is split into decoded frontmatter values and a
 * body, then the field rules turn those into a clip or refuse the file. The values sit in a map of
 * JSON values, and a rule that wants text treats any other type like a missing key. Version,
 * source, address, stable id, time and body can refuse the file, while titles, summary, language
 * and tags fall back or stay empty. The splitting works on views into the caller's text, and what
 * is kept is copied out of it.
 */
#include "sources/clips/BrowserClipMarkdownReader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "platform/JsonNesting.h"
#include "platform/WholeFile.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDelimiter = "---";

// Narrows the view without copying, so the result lives no longer than the characters behind text.
// For blank text begin is npos, and without the early return substr would throw std::out_of_range.
std::string_view trimSpacesAndTabs(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return text.substr(0, 0);
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Gives at least one line, also for empty text, which parseMarkdownWithFrontmatter relies on when
// it calls front(). A final "\n" yields one more, empty line: "a\n" becomes "a" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The key and value of a "key: value" line: split at its first ":" after any leading colons
// (empty pieces do not count), so both sides are present and the value keeps later colons.
std::optional<std::pair<std::string_view, std::string_view>> keyAndValue(std::string_view line) {
  const std::size_t keyStart = line.find_first_not_of(':');
  if (keyStart == std::string_view::npos) return std::nullopt;
  const std::size_t colon = line.find(':', keyStart);
  if (colon == std::string_view::npos || colon + 1 == line.size()) return std::nullopt;
  return std::pair{line.substr(keyStart, colon - keyStart), line.substr(colon + 1)};
}

// Null means the key is absent; a key that holds JSON null gives a pointer to that null value
// instead. The pointer leads into the map and ends with its entry.
const nlohmann::json* valueOf(const BrowserClipFrontmatter& frontmatter, std::string_view key) {
  const auto found = frontmatter.find(key);
  return found == frontmatter.end() ? nullptr : &found->second;
}

// Numbers, booleans, lists and null count as no text, although the file shows characters there: an
// unquoted title of 2024 is decoded as a number and gives nothing here.
std::optional<std::string> textOf(const BrowserClipFrontmatter& frontmatter, std::string_view key) {
  const nlohmann::json* value = valueOf(frontmatter, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A text that says something, kept as it stands.
std::optional<std::string> nonBlankTextOf(const BrowserClipFrontmatter& frontmatter, std::string_view key) {
  std::optional<std::string> text = textOf(frontmatter, key);
  if (!text || isBlank(*text)) return std::nullopt;
  return text;
}

std::string trimmedTextOf(const BrowserClipFrontmatter& frontmatter, std::string_view key) {
  const std::optional<std::string> text = textOf(frontmatter, key);
  return text ? trimWhitespaceAndNewlines(*text) : std::string();
}

// A decimal integer with at most one leading sign; nothing for anything else or an overflow.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  // std::from_chars takes a "-" but no "+", so the plus is removed by hand. The digit check that
  // follows keeps "+-1" from passing as -1.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<nlohmann::json> decodeFrontmatterScalar(std::string_view text) {
  const std::string_view trimmed = trimmedView(text);
  if (trimmed.empty()) return nlohmann::json(std::string());
  try {
    return platform::parseBoundedJsonOrThrow(trimmed);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<BrowserClipMarkdownFile> parseMarkdownWithFrontmatter(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  if (trimmedView(lines.front()) != kDelimiter) return std::nullopt;
  std::size_t closing = 1;
  while (closing < lines.size() && trimmedView(lines[closing]) != kDelimiter) ++closing;
  // No closing line, or nothing between the two.
  if (closing == lines.size() || closing == 1) return std::nullopt;

  BrowserClipMarkdownFile file;
  for (std::size_t index = 1; index < closing; ++index) {
    const std::string_view line = trimmedView(lines[index]);
    if (line.empty() || line.starts_with('#')) continue;
    const auto pair = keyAndValue(line);
    if (!pair) continue;
    const std::string_view key = trimSpacesAndTabs(pair->first);
    const std::string_view value = trimSpacesAndTabs(pair->second);
    // A key can still be blank here: in ": : x" the leading colon is skipped and the key is the
    // single space before the second one.
    if (key.empty()) continue;
    // An unquoted "a, b" is not JSON and stays raw text, which the tags rule splits later, while a
    // bracketed list of quoted names arrives there as a JSON array.
    std::optional<nlohmann::json> decoded = decodeFrontmatterScalar(value);
    file.frontmatter.insert_or_assign(std::string(key),
                                      decoded ? std::move(*decoded) : nlohmann::json(std::string(value)));
  }
  // The line break goes before every line but the first, so the body gains none at its end. With
  // the lines "---", "a: b", "---", "x", "y", closing is 2, indexes 3 and 4 are joined, and the
  // body is "x\ny".
  for (std::size_t index = closing + 1; index < lines.size(); ++index) {
    if (index > closing + 1) file.body.push_back('\n');
    file.body.append(lines[index]);
  }
  return file;
}

void mergeYouTubeFrontmatter(nlohmann::json& metadata, const BrowserClipFrontmatter& frontmatter,
                             std::string_view canonicalURL) {
  const std::optional<Url> url = Url::parse(canonicalURL);
  // Both returns come before the first write, so metadata stays untouched, even when it is not an
  // object.
  if (!url) return;
  std::optional<CanonicalURL::YouTubeInfo> video = CanonicalURL::extractYouTube(*url);
  if (!video) return;
  // Text keys need an object: on an array or a string, operator[] with a key would throw. Whatever
  // such a value held is dropped.
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  metadata["isYouTubeVideo"] = true;
  std::optional<std::string> videoId = nonBlankTextOf(frontmatter, "youTubeVideoId");
  // An unquoted id of digits alone, such as 12345678901, was decoded as a number, so it counts as
  // missing and the next choice is taken.
  if (!videoId) videoId = nonBlankTextOf(frontmatter, "videoId");
  metadata["youTubeVideoId"] = videoId ? std::move(*videoId) : std::move(video->videoId);
  for (const std::string_view key :
       {"youtubeContentSource", "transcriptLanguage", "transcriptSource", "transcriptFailureReason"}) {
    if (std::optional<std::string> text = nonBlankTextOf(frontmatter, key)) {
      metadata[std::string(key)] = std::move(*text);
    }
  }
  if (const nlohmann::json* missing = valueOf(frontmatter, "transcriptMissing");
      missing && missing->is_boolean()) {
    metadata["transcriptMissing"] = *missing;
  }
  // The pointer tests for presence alone, so a JSON null also replaces the segments in metadata.
  if (const nlohmann::json* segments = valueOf(frontmatter, "transcriptSegments")) {
    metadata["transcriptSegments"] = *segments;
  }
}

// ---- The field-reading rules ---------------------------------------------------------------------

std::int64_t BrowserClipReadingRules::schemaVersion(const BrowserClipFrontmatter& frontmatter) {
  const nlohmann::json* value = valueOf(frontmatter, "schema_version");
  if (value == nullptr) return 0;
  if (value->is_number_integer()) {
    // The JSON library also calls unsigned numbers integers and converts them without a range
    // check, so 18446744073709551615 would come out as -1.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return 0;
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    const double truncated = std::trunc(value->get<double>());
    // Beyond the integers, no cut gives a version.
    if (!(std::fabs(truncated) < 9.2e18)) return 0;
    // The bound lies just under 2^63, about 9.22e18, from where the cast would be undefined. The
    // negated test above also turns NaN away, as a less-than comparison with NaN is false.
    return static_cast<std::int64_t>(truncated);
  }
  if (value->is_string()) {
    // Reached by a quoted "1" and by an unquoted +1, which is not JSON and stayed raw text. The
    // text "1.0" gives 0, though the number 1.0 gives 1.
    return decimalInteger(trimmedView(value->get_ref<const std::string&>())).value_or(0);
  }
  return 0;
}

bool BrowserClipReadingRules::hasReadableSchemaVersion(const BrowserClipFrontmatter& frontmatter) {
  return schemaVersion(frontmatter) == 1;
}

bool BrowserClipReadingRules::hasAcceptableSource(const BrowserClipFrontmatter& frontmatter) {
  const std::optional<std::string> source = textOf(frontmatter, "source");
  return !source || asciiLowercased(*source) == "chrome";
}

std::optional<CanonicalURL::Result> BrowserClipReadingRules::canonicalResult(
    const BrowserClipFrontmatter& frontmatter) {
  std::optional<std::string> url = textOf(frontmatter, "url");
  // The second key is tried when "url" is missing or not text. An empty or unusable "url" text is
  // still the one handed to canonicalize.
  if (!url) url = textOf(frontmatter, "canonical_url");
  if (!url) return std::nullopt;
  return CanonicalURL::canonicalize(*url);
}

bool BrowserClipReadingRules::hasMatchingStableId(const BrowserClipFrontmatter& frontmatter,
                                                  const CanonicalURL::Result& canonical) {
  const std::optional<std::string> stableId = textOf(frontmatter, "stable_id");
  return !stableId || *stableId == canonical.stableId;
}

std::optional<std::chrono::system_clock::time_point> BrowserClipReadingRules::timestamp(
    const BrowserClipFrontmatter& frontmatter) {
  const std::optional<std::string> text = textOf(frontmatter, "timestamp");
  if (!text) return std::nullopt;
  return parseInternetDateTimeWithFractionalSeconds(*text);
}

std::string BrowserClipReadingRules::originalTitle(const BrowserClipFrontmatter& frontmatter) {
  std::optional<std::string> title = textOf(frontmatter, "original_title");
  // A blank "original_title" does not lead to "title": it trims to nothing, and titleOrFallback
  // then goes on to the host.
  if (!title) title = textOf(frontmatter, "title");
  return title ? trimWhitespaceAndNewlines(*title) : std::string();
}

std::string BrowserClipReadingRules::titleOrFallback(const std::string& originalTitle,
                                                     const CanonicalURL::Result& canonical) {
  if (!originalTitle.empty()) return originalTitle;
  if (std::optional<std::string> host = canonical.canonicalURL.hostName()) return *host;
  return canonical.originalURL.absoluteString();
}

std::optional<std::string> BrowserClipReadingRules::body(const BrowserClipMarkdownFile& file) {
  std::string body = trimWhitespaceAndNewlines(file.body);
  if (body.empty()) return std::nullopt;
  return body;
}

std::string BrowserClipReadingRules::aiTitle(const BrowserClipFrontmatter& frontmatter) {
  return trimmedTextOf(frontmatter, "ai_title");
}

std::string BrowserClipReadingRules::summary(const BrowserClipFrontmatter& frontmatter) {
  return trimmedTextOf(frontmatter, "summary");
}

std::string BrowserClipReadingRules::summaryLang(const BrowserClipFrontmatter& frontmatter,
                                                 std::string_view currentLanguage) {
  std::string lang = trimmedTextOf(frontmatter, "summary_lang");
  return lang.empty() ? std::string(currentLanguage) : lang;
}

std::vector<std::string> BrowserClipReadingRules::tags(const BrowserClipFrontmatter& frontmatter) {
  const nlohmann::json* value = valueOf(frontmatter, "tags");
  std::vector<std::string> tags;
  if (value == nullptr) return tags;
  if (value->is_array()) {
    for (const nlohmann::json& element : *value) {
      if (element.is_string()) tags.push_back(element.get<std::string>());
    }
  } else if (value->is_string()) {
    // Bound to the stored string, not to a copy, so the view has characters to point at for the
    // whole loop.
    const std::string_view text = value->get_ref<const std::string&>();
    std::size_t start = 0;
    // Traced with "a,,b", size 4: 0 to 1 gives "a", 2 to 2 is dropped, 3 to 4 gives "b", then
    // start is 5 and the loop ends. Each round puts start past end, so the loop finishes.
    while (start <= text.size()) {
      std::size_t end = text.find(',', start);
      if (end == std::string_view::npos) end = text.size();
      // A piece of white space alone is not empty: it becomes an empty tag once trimmed.
      if (end > start) tags.push_back(trimWhitespaceAndNewlines(text.substr(start, end - start)));
      start = end + 1;
    }
  }
  return tags;
}

// ---- The whole reading -----------------------------------------------------------------------------

std::optional<BrowserClipMarkdownClip> readBrowserClipMarkdown(const BrowserClipMarkdownFile& file,
                                                               std::string_view currentLanguage) {
  using Rules = BrowserClipReadingRules;
  const BrowserClipFrontmatter& frontmatter = file.frontmatter;
  if (!Rules::hasReadableSchemaVersion(frontmatter) || !Rules::hasAcceptableSource(frontmatter)) {
    return std::nullopt;
  }
  std::optional<CanonicalURL::Result> canonical = Rules::canonicalResult(frontmatter);
  if (!canonical || !Rules::hasMatchingStableId(frontmatter, *canonical)) return std::nullopt;
  const std::optional<std::chrono::system_clock::time_point> timestamp = Rules::timestamp(frontmatter);
  if (!timestamp) return std::nullopt;
  std::optional<std::string> body = Rules::body(file);
  if (!body) return std::nullopt;

  // From here canonical is moved from, so the lines below read clip.canonical.
  BrowserClipMarkdownClip clip{.canonical = std::move(*canonical)};
  clip.originalTitle = Rules::originalTitle(frontmatter);
  clip.title = Rules::titleOrFallback(clip.originalTitle, clip.canonical);
  clip.timestamp = *timestamp;
  // Dereferenced without a test: Rules::timestamp gave a value above, which it does for a text
  // alone.
  clip.timestampText = *textOf(frontmatter, "timestamp");
  clip.body = std::move(*body);
  clip.wordCount = wordCount(clip.body);
  clip.aiTitle = Rules::aiTitle(frontmatter);
  clip.summary = Rules::summary(frontmatter);
  clip.summaryLang = Rules::summaryLang(frontmatter, currentLanguage);
  clip.tags = Rules::tags(frontmatter);
  return clip;
}

std::optional<BrowserClipMarkdownClip> readBrowserClipMarkdown(std::string_view text,
                                                               std::string_view currentLanguage) {
  const std::optional<BrowserClipMarkdownFile> file = parseMarkdownWithFrontmatter(text);
  if (!file) return std::nullopt;
  return readBrowserClipMarkdown(*file, currentLanguage);
}

std::optional<std::string> readBrowserClipMarkdownFileText(const fs::path& file) {
  // A link, folder, pipe or device is no clip file; a pipe would even hold the read forever.
  std::error_code error;
  // symlink_status looks at the link itself, and with the error code it reports a missing path
  // through its result, without throwing.
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
  std::optional<std::string> text = platform::readWholeFileIfPresent(file);
  // Checked on the whole text at once, as parseMarkdownWithFrontmatter copies raw values and body
  // without looking at their encoding.
  if (!text || !isValidUtf8(*text)) return std::nullopt;
  return text;
}

}  // namespace quorvel
