/*
 * Prepares text for the preview: it turns a feed entry into HTML, takes the front matter off a
 * Markdown text and filters out summaries not worth showing. The feed path is the only chain of
 * steps: parseFeedbinHTML repairs and reads an optional JSON wrapper, then converts the body to
 * paragraphs unless it already holds tags. The functions share no state and return new strings,
 * with an empty optional where there is nothing to show.
 */
#include "ui/preview/OriginalPreviewText.h"

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/HtmlEscaping.h"
#include "core/text/TextUtils.h"
#include "knowledge/SummaryService.h"
#include "platform/JsonNesting.h"

namespace quorvel {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A member that is missing or null is absent; one of another kind than text fails the decode.
bool readOptionalFeedbinMember(const nlohmann::json& object, const char* key,
                               std::optional<std::string>& out) {
  auto it = object.find(key);
  // The output is left as it was, so the caller's empty optional goes on meaning that the member
  // is absent.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The line-break characters a text is split at: U+000A to U+000D, U+0085, U+2028 and U+2029.
std::size_t frontMatterLineBreakLength(std::string_view text, std::size_t at) {
  // Works on UTF-8 bytes: U+0085 is C2 85 and U+2028 is E2 80 A8, giving lengths of 2 and 3. The
  // size checks keep a sequence cut off at the end of the text from being read past it.
  unsigned char c = static_cast<unsigned char>(text[at]);
  if (c >= 0x0A && c <= 0x0D) return 1;
  if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) return 2;
  if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 || static_cast<unsigned char>(text[at + 2]) == 0xA9))
    return 3;
  return 0;
}

// Spaces and tabs around the dashes are allowed, so "  --- " is a fence, while "----" is not.
bool isFrontMatterFence(std::string_view line) {
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  std::size_t end = line.find_last_not_of(" \t");
  return line.substr(start, end - start + 1) == "---";
}

}  // namespace

std::optional<std::string> parseFeedbinHTML(std::string_view text) {
  std::string trimmed = trimWhitespaceAndNewlines(text);
  std::string body = trimmed;
  std::optional<std::string> leadImage;
  if (!trimmed.empty() && trimmed.front() == '{') {
    std::string cleaned = sanitizeJSONControlCharacters(trimmed);
    nlohmann::json parsed = platform::parseBoundedJson(cleaned);
    std::optional<std::string> content;
    std::optional<std::string> lead;
    // Both members are read before either is used. With {"content":"Hi","lead_image_url":5} the
    // second read fails, so neither is taken and the body stays the whole trimmed input.
    if (parsed.is_object() && readOptionalFeedbinMember(parsed, "content", content) &&
        readOptionalFeedbinMember(parsed, "lead_image_url", lead)) {
      if (lead) leadImage = trimWhitespaceAndNewlines(*lead);
      if (content) body = trimWhitespaceAndNewlines(*content);
    }
  }
  // A blank body ends here even when a lead image was found, so an image alone yields no page.
  if (body.empty()) return std::nullopt;
  std::string html = containsHTMLTags(body) ? body : convertPlainTextToHTML(body);
  if (!leadImage || leadImage->empty()) return html;
  // The URL lands inside a quoted attribute and is escaped for it; the body is markup by now and
  // is added as it is.
  return "<p><img src=\"" + htmlEscaped(*leadImage) + "\" /></p>\n" + html;
}

std::string sanitizeJSONControlCharacters(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char ch : data) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the comparison
    // with 0x20; the cast lets them through unchanged.
    unsigned char byte = static_cast<unsigned char>(ch);
    if (byte == 0x09 || byte >= 0x20) {
      out += ch;
    } else if (byte == 0x0A) {
      out += "\\n";
    } else if (byte == 0x0D) {
      out += "\\r";
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
      out += escape;
    }
  }
  return out;
}

// Looks for "<", an optional "/" and a letter, with a ">" somewhere later. "</p>" counts as a tag,
// but "a < b > c" does not, because a space follows the "<".
bool containsHTMLTags(std::string_view text) {
  // Once a candidate finds no ">" after it, no later candidate can either.
  const std::size_t lastClose = text.rfind('>');
  if (lastClose == std::string_view::npos) return false;
  for (std::size_t at = text.find('<'); at != std::string_view::npos && at < lastClose;
       at = text.find('<', at + 1)) {
    std::size_t name = at + 1;
    if (name < text.size() && text[name] == '/') ++name;
    if (name < lastClose && isAsciiLetter(text[name])) return true;
  }
  return false;
}

// Blank lines separate paragraphs and single newlines become breaks: "a\nb\n\n\nc" gives
// "<p>a<br>b</p>" and "<p>c</p>" on two lines. The third newline is trimmed off the second block.
std::string convertPlainTextToHTML(std::string_view text) {
  std::vector<std::string> paragraphs;
  std::size_t start = 0;
  // Equality is allowed because a text ending in two newlines leaves start at its size; the piece
  // is then empty and is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string block = trimWhitespaceAndNewlines(piece);
    if (!block.empty()) {
      std::string paragraph = "<p>";
      for (char c : block) {
        if (c == '\n')
          paragraph += "<br>";
        else
          paragraph += c;
      }
      paragraph += "</p>";
      paragraphs.push_back(std::move(paragraph));
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) out += '\n';
    out += paragraphs[i];
  }
  return out;
}

std::string stripYAMLFrontmatter(std::string_view text) {
  // Line starts: a CR LF pair counts as two breaks, so it leaves an empty line between.
  std::vector<std::string_view> lines;
  std::size_t lineStart = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t breakLength = frontMatterLineBreakLength(text, at);
    if (breakLength == 0) {
      ++at;
      continue;
    }
    lines.push_back(text.substr(lineStart, at - lineStart));
    at += breakLength;
    lineStart = at;
  }
  // The rest after the last break is added even when empty, so there is at least one line and
  // front() is valid for an empty text.
  lines.push_back(text.substr(lineStart));

  // Front matter has to open on the very first line; a fence after a blank line leaves the text
  // unchanged.
  if (!isFrontMatterFence(lines.front())) return std::string(text);
  for (std::size_t closing = 1; closing < lines.size(); ++closing) {
    if (!isFrontMatterFence(lines[closing])) continue;
    std::string rest;
    for (std::size_t i = closing + 1; i < lines.size(); ++i) {
      if (i > closing + 1) rest += '\n';
      rest += lines[i];
    }
    // Only what follows the closing fence is kept, so "---\na: 1\n---\nBody" gives "Body".
    return trimWhitespaceAndNewlines(rest);
  }
  // An opening fence that is never closed is not front matter, so the text comes back whole and
  // untrimmed.
  return std::string(text);
}

std::optional<std::string> normalizedSummaryText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = trimWhitespaceAndNewlines(*text);
  // The placeholder test runs on the trimmed text, so surrounding whitespace does not let a
  // failure message pass as a summary.
  if (trimmed.empty() || SummaryService::isMicroSummaryFailurePlaceholder(trimmed)) return std::nullopt;
  return trimmed;
}

}  // namespace quorvel
