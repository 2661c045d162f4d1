#include "knowledge/chat/CitationCopyFormatter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/IcuText.h"
#include "core/Regex.h"
#include "core/TextUtils.h"
#include "core/Url.h"
#include "knowledge/ChatCitationLink.h"

namespace quorvel {

namespace {

// A Markdown link with the white space before it: 1 the label, 2 a target in angle brackets, 3 a
// bare target.
constexpr std::string_view kCitationLinkPattern = R"(\s*\[((?:\\.|[^\]])+)\]\(\s*(?:<([^>]+)>|([^)]+))\s*\))";
// A whole link label that is a citation: #3, \[#3\], #3 @ 1:05.
constexpr std::string_view kCitationLabelPattern =
    R"(^(?:\\\[)?\s*#\s*\d+\s*(?:@\s*[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)?\s*(?:\\\])?$)";
// A bare marker with the white space before it, unless "(" follows directly.
constexpr std::string_view kCitationMarkerPattern =
    R"(\s*\[(?:\\\[)?\s*#\s*\d+\s*(?:@\s*[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)?\s*(?:\\\])?\](?!\())";
constexpr std::string_view kCitationLinkItemIdPattern = R"(quorvel-chat-citation://citation/(\d+))";
constexpr std::string_view kMarkdownLinkTargetPattern = R"(\]\(\s*<?([^)\s>]+)>?\s*\))";

// Lower-cased prefixes of the links that name a cited item.
constexpr std::array<std::string_view, 5> kCitationTargetPrefixes = {
    "quorvel-chat-citation://citation/",
    "tessaro://select-item?id=", "zel-qiv://select-item?id=", "quorvel://select-item?id=", "/item/"};

// Compiled once: a Regex is immutable and may be shared between threads. Nothing when the pattern
// does not compile, which leaves that step out.
std::optional<Regex> compiledCitationRegex(std::string_view pattern) {
  try {
    return Regex(pattern);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

const Regex* citationLinkRegex() {
  static const std::optional<Regex> regex = compiledCitationRegex(kCitationLinkPattern);
  return regex ? &*regex : nullptr;
}
const Regex* citationLabelRegex() {
  static const std::optional<Regex> regex = compiledCitationRegex(kCitationLabelPattern);
  return regex ? &*regex : nullptr;
}
const Regex* citationMarkerRegex() {
  static const std::optional<Regex> regex = compiledCitationRegex(kCitationMarkerPattern);
  return regex ? &*regex : nullptr;
}

bool isCitationLabel(std::string_view label) {
  const Regex* regex = citationLabelRegex();
  return regex != nullptr && regex->containsMatch(label);
}

bool isCitationLinkTarget(std::string_view target) {
  const std::string_view trimmed = trimmedView(target);
  if (trimmed.empty()) return false;
  const std::string lowered = unicodeLowercased(trimmed);
  for (std::string_view prefix : kCitationTargetPrefixes) {
    if (lowered.starts_with(prefix)) return true;
  }
  // A link to an item page of the program's web server, on whatever host it was reached.
  const std::optional<Url> url = Url::parse(trimmed);
  if (!url || !url->components().scheme) return false;
  const std::string scheme = asciiLowercased(*url->components().scheme);
  if (scheme != "http" && scheme != "https") return false;
  return unicodeLowercased(percentDecoded(url->components().path)).starts_with("/item/");
}

std::string removeLinkedCitations(std::string_view text) {
  const Regex* regex = citationLinkRegex();
  if (text.empty() || regex == nullptr) return std::string(text);
  return regex->replaceMatches(text, [](const Regex::Match& match) -> std::optional<std::string> {
    if (match.groups.empty() || !match.groups[0]) return std::nullopt;
    std::optional<std::string> target;
    if (match.groups.size() > 1 && match.groups[1]) {
      target = match.groups[1];
    } else if (match.groups.size() > 2 && match.groups[2]) {
      target = match.groups[2];
    }
    if (!target) return std::nullopt;
    if (isCitationLabel(*match.groups[0]) && isCitationLinkTarget(*target)) return std::string();
    return std::nullopt;
  });
}

std::string stripCitationTokens(std::string_view text) {
  std::string withoutLinks = removeLinkedCitations(text);
  const Regex* regex = citationMarkerRegex();
  if (regex == nullptr) return withoutLinks;
  return regex->replaceAll(withoutLinks, "");
}

// The length of the line end starting at position, 0 when none starts there: LF, VT, FF, CR (a CR
// LF pair counts once), NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
std::size_t citationLineEndLength(std::string_view text, std::size_t position) {
  const unsigned char c = static_cast<unsigned char>(text[position]);
  if (c == '\r') return position + 1 < text.size() && text[position + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (text.substr(position, 2) == "\xC2\x85") return 2;
  if (text.substr(position, 3) == "\xE2\x80\xA8" || text.substr(position, 3) == "\xE2\x80\xA9") return 3;
  return 0;
}

std::string citationLineWithoutTrailingBlanks(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  return std::string(line.substr(0, end));
}

std::optional<std::int64_t> citationAsciiDecimal(std::string_view digits) {
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void appendCitedIdOnce(std::vector<std::int64_t>& ids, std::int64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

std::string CitationCopyFormatter::stripCitations(std::string_view text) {
  const std::string stripped = stripCitationTokens(text);
  std::string result;
  result.reserve(stripped.size());
  const std::string_view view = stripped;
  std::size_t lineStart = 0;
  std::size_t position = 0;
  while (position < view.size()) {
    const std::size_t length = citationLineEndLength(view, position);
    if (length == 0) {
      ++position;
      continue;
    }
    result += citationLineWithoutTrailingBlanks(view.substr(lineStart, position - lineStart));
    result += '\n';
    position += length;
    lineStart = position;
  }
  result += citationLineWithoutTrailingBlanks(view.substr(lineStart));
  return result;
}

bool CitationCopyFormatter::hasRemovableCitations(std::string_view text) {
  return stripCitationTokens(text) != text;
}

asio::awaitable<std::vector<std::int64_t>> CitationCopyFormatter::citedItemIds(std::string linkifiedMarkdown,
                                                                               SourcesDatabase& database) {
  std::vector<std::int64_t> ids;
  if (linkifiedMarkdown.empty()) co_return ids;
  static const Regex citationLinks{kCitationLinkItemIdPattern};
  for (const Regex::Match& match : citationLinks.allMatches(linkifiedMarkdown)) {
    if (match.groups.empty() || !match.groups[0]) continue;
    if (const std::optional<std::int64_t> id = citationAsciiDecimal(*match.groups[0]))
      appendCitedIdOnce(ids, *id);
  }
  static const Regex linkTargets{kMarkdownLinkTargetPattern};
  for (const Regex::Match& match : linkTargets.allMatches(linkifiedMarkdown)) {
    if (match.groups.empty() || !match.groups[0]) continue;
    std::optional<Url> url = Url::parse(*match.groups[0]);
    if (!url) continue;
    std::optional<std::int64_t> id = ChatCitationLink::resolveItemIdIfEncoded(*url);
    if (!id) {
      auto resolving = ChatCitationLink::resolveItemId(std::move(*url), database);
      id = co_await std::move(resolving);
    }
    if (id) appendCitedIdOnce(ids, *id);
  }
  co_return ids;
}

}  // namespace quorvel
