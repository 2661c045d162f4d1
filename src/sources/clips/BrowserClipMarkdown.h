// The Markdown form of one browser clip: a frontmatter of "key: value" lines between two "---"
// lines, then the clip's text. The clip intake writes every clip's safety copy in this form, and the
// clip export, import and safety-folder sync share it. Every value but the schema version is compact
// JSON text, so each entry stays on one line and reads back unchanged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {

// What one clip file says. The intake passes no AI title, summary or tags.
struct BrowserClipMarkdownFields {
  std::string stableId;
  std::string url;  // the page's address as clipped
  std::string canonicalURL;
  std::chrono::system_clock::time_point timestamp;  // the clip time
  std::string originalTitle;                        // as clipped; may be empty
  std::string aiTitle;                              // written when not empty
  std::string summaryLang;                          // written only with a summary
  std::string summary;                              // written when not empty
  std::vector<std::string> tags;
  std::string content;  // written trimmed of white space and line breaks at both ends
  // The item metadata, whose YouTube facts become lines of their own; nothing counts as empty.
  std::optional<nlohmann::json> metadata;
};

// The whole file: "---", "schema_version: 1", source, stable_id, url, canonical_url, timestamp (UTC
// with milliseconds and "Z"), original_title, the YouTube lines, ai_title, summary_lang and summary
// when there is a summary, tags, "---", an empty line, the body and one final line feed; lines are
// joined by "\n" alone. Never fails.
std::string browserClipMarkdown(const BrowserClipMarkdownFields& fields);

// Compact JSON text with "/" written as "\/"; characters beyond ASCII stay as they are. `""` when
// the text is not valid UTF-8, for a list as well.
std::string jsonLiteral(std::string_view text);
std::string jsonLiteral(const std::vector<std::string>& texts);

// The same form for an array or an object; nothing for any other value or one that cannot be
// written (text that is not valid UTF-8 inside).
std::optional<std::string> jsonAnyLiteral(const nlohmann::json& value);

// For metadata that marks a YouTube video: "isYouTubeVideo: true", then, when known, the video id,
// "youtubeContentSource", "transcriptLanguage", "transcriptSource", "transcriptMissing",
// "transcriptFailureReason" and "transcriptSegments". A key missing from the metadata (or, for a text
// or flag, holding another type) is read from its "source_metadata". Nothing, not an empty list,
// for any other metadata.
std::optional<std::vector<std::string>> youTubeFrontmatterLines(
    const std::optional<nlohmann::json>& metadata);

}  // namespace quorvel
