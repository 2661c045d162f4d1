// The text conversions of the original preview: a Feedbin item's stored content turned into an
// HTML page (its JSON envelope cleaned of raw control bytes, plain text split into paragraphs),
// YAML front matter cut off Markdown files, and the summary text the Quick Look window shows.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The page of a Feedbin item's stored text (an HTML fragment, plain text, or a JSON object with
// the optional string members "content" and "lead_image_url"); nothing when the page would have no
// body. The page still goes through the HTML sanitiser before it is shown.
std::optional<std::string> parseFeedbinHTML(std::string_view text);

// A byte-by-byte copy in which line feeds, carriage returns and the other bytes below 0x20 except
// the tab become JSON escapes ("\n", "\r", "\u001f"), inside and outside strings alike.
std::string sanitizeJSONControlCharacters(std::string_view data);

// True when the text holds anything shaped like a start or end tag: "<", an optional "/", a
// letter, and later a ">".
bool containsHTMLTags(std::string_view text);

// One "<p>" per block between blank lines ("\n\n"), line feeds inside a block as "<br>", blocks
// joined by line feeds; empty for a text without blocks. Nothing is escaped: the result only
// ever reaches the HTML sanitiser.
std::string convertPlainTextToHTML(std::string_view text);

// The text after a leading front-matter block (a first line "---" up to the next "---" line),
// trimmed; the text unchanged when it does not open such a block or the block never closes.
std::string stripYAMLFrontmatter(std::string_view text);

// The summary text worth showing: trimmed, nothing for a blank text or the failed-summary
// placeholder.
std::optional<std::string> normalizedSummaryText(const std::optional<std::string>& text);

}  // namespace quorvel
