// Content normalisation applied before item content is stored or hashed. Inline images carried as
// data URIs can be megabytes of base64 that no reader searches for and no model should be sent, so
// each is reduced to a placeholder; the hash is taken after this, so it describes what is stored.
#include "database/processing/ProcessingStateStore.h"

#include "database/SourcesDatabase.h"

#include "core/text/Regex.h"

#include <initializer_list>
#include <optional>
#include <stdexcept>

namespace quorvel {

namespace {

constexpr std::string_view kDataURIMarker = "data:";
constexpr std::string_view kImagePlaceholder = "[image]";
// A Markdown image whose target is a data URI.
constexpr std::string_view kMarkdownDataImagePattern = R"(!\[[^\]]*\]\(data:[^)]+\))";
// An HTML img tag whose src is a data URI in single or double quotes (matched in any letter case,
// as HTML tag and attribute names are).
constexpr std::string_view kHTMLDataImagePattern = R"(<img\s[^>]*src\s*=\s*(['"])data:[^'"]*\1[^>]*>)";

// Compiled once; nothing when the pattern does not compile, which skips that step.
std::optional<Regex> compile(std::string_view pattern, std::uint32_t flags) {
  try {
    return Regex(pattern, flags);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

const std::optional<Regex>& markdownDataImage() {
  static const std::optional<Regex> regex = compile(kMarkdownDataImagePattern, Regex::none);
  return regex;
}

const std::optional<Regex>& htmlDataImage() {
  static const std::optional<Regex> regex = compile(kHTMLDataImagePattern, Regex::caseInsensitive);
  return regex;
}

}  // namespace

std::string ProcessingStateStore::stripDataURIImages(std::string_view text) {
  if (text.find(kDataURIMarker) == std::string_view::npos) return std::string(text);
  std::string result(text);
  for (const std::optional<Regex>* regex : {&markdownDataImage(), &htmlDataImage()}) {
    if (!*regex) continue;
    // A match the engine gives up on (its stack limit on a pathological text) leaves that step's
    // text as it was: normalisation never fails.
    try {
      result = (*regex)->replaceAll(result, kImagePlaceholder);
    } catch (const std::invalid_argument&) {
    }
  }
  return result;
}

}  // namespace quorvel
