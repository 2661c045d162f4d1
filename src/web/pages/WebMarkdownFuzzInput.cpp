/*
 * Runs the Markdown splitter and then the renderer on one input and reports the first check that
 * fails as a message, or nothing when all pass. The cut offsets are checked first, since their
 * number is then compared with the elements in the rendered page. The page is searched as plain
 * lower-cased text, not parsed.
 */
#include "web/pages/WebMarkdownFuzzInput.h"

#include <vector>

#include "core/text/TextUtils.h"
#include "web/pages/WebMarkdownPieces.h"

namespace quorvel::web_pages {

namespace {

// Counts without overlap; the part must not be empty, or the search would never advance.
std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// The values of every attribute written `name="…"` in the lower-cased page.
std::vector<std::string_view> attributeValues(std::string_view page, std::string_view name) {
  std::vector<std::string_view> values;
  // The leading space keeps a longer name such as "data-src" from matching "src".
  const std::string opening = " " + std::string(name) + "=\"";
  for (std::size_t at = page.find(opening); at != std::string_view::npos; at = page.find(opening, at + 1)) {
    const std::size_t begin = at + opening.size();
    const std::size_t end = page.find('"', begin);
    if (end == std::string_view::npos) break;
    values.push_back(page.substr(begin, end - begin));
  }
  // The values are views into the page, which must outlive them.
  return values;
}

// The scheme a browser reads at the start of the address, or "" for none.
std::string_view schemeOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = c >= 'a' && c <= 'z';
    // A character no scheme may hold before the colon means a relative address: "notes/a:b" gives
    // "" because of the slash.
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return {};
  }
  return url.substr(0, colon);
}

}  // namespace

std::optional<std::string> checkMarkdownPiecesInput(std::string_view input) {
  const std::vector<std::size_t> ends = markdownPieceEnds(input);
  if (ends.empty() || ends.back() != input.size()) return "the pieces do not end at the text's end";
  std::size_t begin = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    // Only empty input may have an empty piece. Ruling out a backward step here also keeps the
    // unsigned subtraction below from wrapping.
    if (ends[i] < begin || (ends[i] == begin && !input.empty())) return "a piece is empty or goes back";
    // The extra byte is a newline: a line of exactly 262144 bytes is not cut inside, and its
    // newline makes the piece 262145.
    if (ends[i] - begin > kMarkdownPieceHardBytes + 1) return "a piece is longer than its bound";
    begin = ends[i];
  }

  std::string page;
  appendMarkdownPiecesHTML(page, input);
  const std::string lowered = asciiLowercased(page);
  // Counting every div as well catches one that came from the text.
  if (countOf(lowered, "<div class=\"markdown-piece\">") != ends.size() ||
      countOf(lowered, "<div") != ends.size() || countOf(lowered, "</div>") != ends.size())
    return "the pieces are not one element each";
  for (const std::string_view element :
       {"<script", "<iframe", "<object", "<embed", "<style", "<form", "<svg"}) {
    if (lowered.find(element) != std::string::npos) return "an element of the text: " + std::string(element);
  }
  for (const std::string_view source : attributeValues(lowered, "src")) {
    // Browsers read a backslash here as a slash, so "/\host" names a host just as "//host" does.
    const bool otherHost = !schemeOf(source).empty() || source.starts_with("//") ||
                           source.starts_with("/\\") || source.starts_with("\\");
    if (otherHost) return "an image of another host: " + std::string(source);
  }
  for (const std::string_view target : attributeValues(lowered, "href")) {
    const std::string_view scheme = schemeOf(target);
    if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "message")
      return "a link to a " + std::string(scheme) + " address";
  }
  return std::nullopt;
}

}  // namespace quorvel::web_pages
