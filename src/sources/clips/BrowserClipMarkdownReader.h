// The reading side of the browser clip Markdown file (BrowserClipMarkdown.h writes it): the file
// text split into its frontmatter values and its body, the decoding of one value, the rules by
// which a reader takes each field, and the YouTube facts merged back into item metadata. The
// Browser Clips import applies every rule; the safety-folder sync applies the identity, time and
// title rules in its own order. Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/CanonicalURL.h"

namespace quorvel {

// Key to value: what decodeFrontmatterScalar gave (a string, number, boolean, null, array or
// object), or the raw value text as a string when it gave nothing. A raw text and a decoded JSON
// string are the same to every rule.
using BrowserClipFrontmatter = std::map<std::string, nlohmann::json, std::less<>>;

struct BrowserClipMarkdownFile {
  BrowserClipFrontmatter frontmatter;
  // Every line after the closing "---", joined by "\n"; empty when that line is the last.
  std::string body;
};

// The file when its first line, trimmed, is "---" and a later line, trimmed, is "---" again with
// at least one line between them; nothing otherwise. Lines end at "\n" only. Inside the block a
// line is trimmed and skipped when empty, a "#" comment, or not "key: value" with both sides
// non-empty (so "title:" says nothing); the value may hold further colons. A later key replaces
// an earlier one.
std::optional<BrowserClipMarkdownFile> parseMarkdownWithFrontmatter(std::string_view text);

// The value, trimmed, as one JSON value (fragments allowed), or the empty string for an empty
// value; nothing when it is not JSON, so an unquoted URL stays the caller's raw text.
std::optional<nlohmann::json> decodeFrontmatterScalar(std::string_view text);

// When canonicalURL is a YouTube video: "isYouTubeVideo" true, "youTubeVideoId" from the
// frontmatter's "youTubeVideoId", else its "videoId" (each only as non-blank text, kept
// untrimmed), else the address's own id; the transcript texts when non-blank, "transcriptMissing"
// when a boolean, "transcriptSegments" whatever it holds. Other keys keep their values; metadata
// that is not an object becomes one. Nothing changes for any other address.
void mergeYouTubeFrontmatter(nlohmann::json& metadata, const BrowserClipFrontmatter& frontmatter,
                             std::string_view canonicalURL);

// What a usable clip file says, every identity taken from the canonical result, never the file.
struct BrowserClipMarkdownClip {
  CanonicalURL::Result canonical;
  // "original_title", else "title", trimmed; may be empty.
  std::string originalTitle;
  // originalTitle, else the canonical host, else the original address.
  std::string title;
  std::chrono::system_clock::time_point timestamp;
  // The "timestamp" value as it stands in the file.
  std::string timestampText;
  // Trimmed; never empty.
  std::string body;
  std::int64_t wordCount = 0;
  std::string aiTitle;
  std::string summary;
  std::string summaryLang;
  // As the file gives them: the storing reader passes them through the tag sanitiser.
  std::vector<std::string> tags;
};

// The field-reading rules one at a time, for readers that check them in an order of their own.
struct BrowserClipReadingRules {
  BrowserClipReadingRules() = delete;

  // "schema_version" as a whole number, a number cut toward zero, or a decimal integer text with
  // an optional sign; 0 for anything else (booleans included). Only 1 is readable.
  static std::int64_t schemaVersion(const BrowserClipFrontmatter& frontmatter);
  static bool hasReadableSchemaVersion(const BrowserClipFrontmatter& frontmatter);
  // False only for a text "source" other than "chrome" in any letter case.
  static bool hasAcceptableSource(const BrowserClipFrontmatter& frontmatter);
  // The canonical result of the text of "url", else of "canonical_url".
  static std::optional<CanonicalURL::Result> canonicalResult(const BrowserClipFrontmatter& frontmatter);
  // False only for a text "stable_id" that is not exactly the canonical stable id.
  static bool hasMatchingStableId(const BrowserClipFrontmatter& frontmatter,
                                  const CanonicalURL::Result& canonical);
  // The internet date-time of a text "timestamp"; its fractional seconds are required.
  static std::optional<std::chrono::system_clock::time_point> timestamp(
      const BrowserClipFrontmatter& frontmatter);
  static std::string originalTitle(const BrowserClipFrontmatter& frontmatter);
  // The item title for a trimmed original title: itself, else the host, else the original address.
  static std::string titleOrFallback(const std::string& originalTitle, const CanonicalURL::Result& canonical);
  // The body trimmed of white space and line breaks; nothing when that leaves nothing.
  static std::optional<std::string> body(const BrowserClipMarkdownFile& file);
  static std::string aiTitle(const BrowserClipFrontmatter& frontmatter);
  static std::string summary(const BrowserClipFrontmatter& frontmatter);
  // The trimmed text of "summary_lang" when not empty, else the current output language's code.
  static std::string summaryLang(const BrowserClipFrontmatter& frontmatter, std::string_view currentLanguage);
  // The text elements of a list in order, or a text split at "," (empty pieces dropped, each
  // piece trimmed afterwards, so "a, , b" keeps an empty tag); no tags otherwise.
  static std::vector<std::string> tags(const BrowserClipFrontmatter& frontmatter);
};

// Every rule applied: the clip, or nothing when the file is unusable.
std::optional<BrowserClipMarkdownClip> readBrowserClipMarkdown(const BrowserClipMarkdownFile& file,
                                                               std::string_view currentLanguage);
std::optional<BrowserClipMarkdownClip> readBrowserClipMarkdown(std::string_view text,
                                                               std::string_view currentLanguage);

// The text of a clip file: nothing unless the path itself (not followed when it is a link) is a
// regular file that can be read whole and holds valid UTF-8.
std::optional<std::string> readBrowserClipMarkdownFileText(const std::filesystem::path& file);

}  // namespace quorvel
