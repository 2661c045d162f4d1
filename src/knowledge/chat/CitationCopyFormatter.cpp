#include "knowledge/chat/CitationCopyFormatter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/net/CanonicalURL.h"
#include "core/net/Url.h"
#include "core/net/YouTubeTimestampLinker.h"
#include "core/text/IcuText.h"
#include "core/text/MarkupScan.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "knowledge/ChatCitationLink.h"

namespace quorvel {

namespace {

// The white space after a marker's number is taken whole ("\s*+"): the "\s*" after the optional
// time could only take what it leaves, so the matches are those of "\s*", without trying every
// split of a long run of white space. A marker's leading white space starts where its run does
// ("(?<!\s)"), so a long run is not tried again from each of its characters: a start inside it
// finds the same "[" after it as the run's first character.
// A whole link label that is a citation: #3, \[#3\], #3 @ 1:05.
constexpr std::string_view kCitationLabelPattern =
    R"(^(?:\\\[)?\s*#\s*\d+\s*+(?:@\s*[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)?\s*(?:\\\])?$)";
// A bare marker with the white space before it, unless "(" follows directly.
constexpr std::string_view kCitationMarkerPattern =
    R"((?<!\s)\s*+\[(?:\\\[)?\s*#\s*\d+\s*+(?:@\s*[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)?\s*(?:\\\])?\](?!\())";
// A marker in any form: 1 the number.
constexpr std::string_view kCitedNumberPattern =
    R"(\[(?:\\\[)?\s*#\s*(\d+)\s*+(?:@\s*[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)?\s*(?:\\\])?\])";
// A marker with a time: 1 the number, 2 the time.
constexpr std::string_view kTimedMarkerPattern =
    R"(\[\s*#\s*(\d+)\s*@\s*([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)\s*\])";
// A marker without a time: 1 the number.
constexpr std::string_view kPlainMarkerPattern = R"(\[\s*#\s*(\d+)\s*\])";
// A time or a range of two in square brackets, not escaped and not already a link: 1 the start.
constexpr std::string_view kBareTimePattern =
    R"((?<!\\)\[([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)(?:\s*[-–]\s*([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?))?\](?!\s*\())";
constexpr std::string_view kCitationLinkItemIdPattern = R"(quorvel-chat-citation://citation/(\d+))";

// Lower-cased prefixes of the links that name a cited item.
constexpr std::array<std::string_view, 5> kCitationTargetPrefixes = {
    "quorvel-chat-citation://citation/",
    "tessaro://select-item?id=", "zel-qiv://select-item?id=", "quorvel://select-item?id=", "/item/"};

// Compiled afresh for every call: the texts are single answers or transcripts copied by hand.
// Nothing when the pattern does not compile, which leaves that step out.
std::optional<Regex> compiledCitationRegex(std::string_view pattern) {
  try {
    return Regex(pattern);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

bool isCitationLabel(std::string_view label) {
  const std::optional<Regex> regex = compiledCitationRegex(kCitationLabelPattern);
  return regex && regex->containsMatch(label);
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
  if (text.empty()) return std::string(text);
  return Regex::replaceFoundMatches(
      text, markdownLinkMatches(text), [](const Regex::Match& match) -> std::optional<std::string> {
        const std::optional<std::string>& target = match.groups[1] ? match.groups[1] : match.groups[2];
        if (!target) return std::nullopt;
        if (isCitationLabel(*match.groups[0]) && isCitationLinkTarget(*target)) return std::string();
        return std::nullopt;
      });
}

std::string stripCitationTokens(std::string_view text) {
  std::string withoutLinks = removeLinkedCitations(text);
  const std::optional<Regex> regex = compiledCitationRegex(kCitationMarkerPattern);
  if (!regex) return withoutLinks;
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

// Spaces and tabs at the end of one line.
std::string citationLineWithoutTrailingBlanks(std::string_view line,
                                              const std::optional<Regex>& trailingBlanks) {
  if (!trailingBlanks) return std::string(line);
  return trailingBlanks->replaceAll(line, "");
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

// The watch page of a video at a second; the id goes in as it is.
std::optional<Url> citationYouTubeWatchURL(std::string_view videoId, std::int64_t seconds) {
  return Url::parse(std::string(CanonicalURL::kYouTubeWatchPrefix) + std::string(videoId) +
                    "&t=" + std::to_string(seconds) + "s");
}

// The URL's absolute text with the characters that could end a Markdown link target early
// percent-encoded.
std::string citationMarkdownLinkTarget(const Url& url) {
  std::string target;
  for (const char c : url.absoluteString()) {
    switch (c) {
      case '(':
        target += "%28";
        break;
      case ')':
        target += "%29";
        break;
      case '[':
        target += "%5B";
        break;
      case ']':
        target += "%5D";
        break;
      case '<':
        target += "%3C";
        break;
      case '>':
        target += "%3E";
        break;
      case '"':
        target += "%22";
        break;
      case '\'':
        target += "%27";
        break;
      case ' ':
        target += "%20";
        break;
      default:
        target += c;
    }
  }
  return target;
}

// The one video an answer cites: among the citations with a video, exactly one video and one item;
// the lowest number wins, the first of equal numbers.
std::optional<ChatCitation> singleYouTubeCitation(const std::vector<ChatCitation>& citations) {
  std::set<std::string> videoIds;
  std::set<std::int64_t> itemIds;
  std::optional<ChatCitation> pick;
  for (const ChatCitation& citation : citations) {
    if (!citation.videoId || citation.videoId->empty()) continue;
    videoIds.insert(*citation.videoId);
    itemIds.insert(citation.itemId);
    if (!pick || citation.index < pick->index) pick = citation;
  }
  if (videoIds.size() != 1 || itemIds.size() != 1) return std::nullopt;
  return pick;
}

}  // namespace

std::string CitationCopyFormatter::stripCitations(std::string_view text) {
  const std::string stripped = stripCitationTokens(text);
  // Only from the start of a run: a start inside one that does not end the line fails as its
  // start did.
  const std::optional<Regex> trailingBlanks = compiledCitationRegex(R"((?<![ \t])[ \t]+$)");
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
    result += citationLineWithoutTrailingBlanks(view.substr(lineStart, position - lineStart), trailingBlanks);
    result += '\n';
    position += length;
    lineStart = position;
  }
  result += citationLineWithoutTrailingBlanks(view.substr(lineStart), trailingBlanks);
  return result;
}

bool CitationCopyFormatter::hasRemovableCitations(std::string_view text) {
  return stripCitationTokens(text) != text;
}

asio::awaitable<std::vector<std::int64_t>> CitationCopyFormatter::citedItemIds(std::string linkifiedMarkdown,
                                                                               SourcesDatabase& database) {
  std::vector<std::int64_t> ids;
  if (linkifiedMarkdown.empty()) co_return ids;
  const std::optional<Regex> citationLinks = compiledCitationRegex(kCitationLinkItemIdPattern);
  if (!citationLinks) co_return ids;
  for (const Regex::Match& match : citationLinks->allMatches(linkifiedMarkdown)) {
    if (match.groups.empty() || !match.groups[0]) continue;
    if (const std::optional<std::int64_t> id = citationAsciiDecimal(*match.groups[0]))
      appendCitedIdOnce(ids, *id);
  }
  // The targets of the page's links: the expression "\]\(\s*<?([^)\s>]+)>?\s*\)" read them in time
  // quadratic in a run of "](" without a close.
  for (const Regex::Match& match : linkTargetMatches(linkifiedMarkdown)) {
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

namespace quorvel {

std::set<std::int64_t> CitationCopyFormatter::citedCitationNumbers(std::string_view text) {
  std::set<std::int64_t> numbers;
  if (text.empty()) return numbers;
  const std::optional<Regex> regex = compiledCitationRegex(kCitedNumberPattern);
  if (!regex) return numbers;
  for (const Regex::Match& match : regex->allMatches(text)) {
    if (match.groups.empty() || !match.groups[0]) continue;
    if (const std::optional<std::int64_t> number = citationAsciiDecimal(*match.groups[0]))
      numbers.insert(*number);
  }
  return numbers;
}

std::string CitationCopyFormatter::linkifyCitations(std::string_view text,
                                                    const std::vector<ChatCitation>& citations) {
  if (text.empty() || citations.empty()) return std::string(text);
  std::map<std::int64_t, ChatCitation> byIndex;
  for (const ChatCitation& citation : citations) byIndex.emplace(citation.index, citation);
  const std::set<std::int64_t> cited = citedCitationNumbers(text);

  const auto makeCitationURL = [&](std::int64_t index,
                                   const std::optional<std::string>& timestamp) -> std::optional<Url> {
    const auto found = byIndex.find(index);
    if (found == byIndex.end()) return std::nullopt;
    std::optional<Url> source;
    if (timestamp && found->second.videoId) {
      if (const std::optional<std::int64_t> seconds = YouTubeTimestampLinker::seconds(*timestamp)) {
        source = citationYouTubeWatchURL(*found->second.videoId, *seconds);
      }
    }
    return ChatCitationLink::url(found->second.itemId, source);
  };

  std::string result(text);
  if (const std::optional<Regex> timed = compiledCitationRegex(kTimedMarkerPattern)) {
    result = timed->replaceMatches(result, [&](const Regex::Match& match) -> std::optional<std::string> {
      if (match.groups.size() < 2 || !match.groups[0] || !match.groups[1]) return std::nullopt;
      const std::optional<std::int64_t> number = citationAsciiDecimal(*match.groups[0]);
      if (!number) return std::nullopt;
      const std::optional<Url> link = makeCitationURL(*number, match.groups[1]);
      if (!link) return std::nullopt;
      return "[\\[#" + std::to_string(*number) + " @ " + *match.groups[1] + "\\]](<" +
             citationMarkdownLinkTarget(*link) + ">)";
    });
  }
  if (const std::optional<Regex> plain = compiledCitationRegex(kPlainMarkerPattern)) {
    result = plain->replaceMatches(result, [&](const Regex::Match& match) -> std::optional<std::string> {
      if (match.groups.empty() || !match.groups[0]) return std::nullopt;
      const std::optional<std::int64_t> number = citationAsciiDecimal(*match.groups[0]);
      if (!number) return std::nullopt;
      const std::optional<Url> link = makeCitationURL(*number, std::nullopt);
      if (!link) return std::nullopt;
      return "[\\[#" + std::to_string(*number) + "\\]](<" + citationMarkdownLinkTarget(*link) + ">)";
    });
  }

  // Bare times link to the video only when the answer cites nothing but that video.
  const std::optional<ChatCitation> video = singleYouTubeCitation(citations);
  if (!video) return result;
  if (!cited.empty() && cited != std::set<std::int64_t>{video->index}) return result;
  const std::optional<Regex> bareTimes = compiledCitationRegex(kBareTimePattern);
  if (!bareTimes) return result;
  return bareTimes->replaceMatches(result, [&](const Regex::Match& match) -> std::optional<std::string> {
    if (match.groups.empty() || !match.groups[0]) return std::nullopt;
    const std::optional<std::int64_t> seconds = YouTubeTimestampLinker::seconds(*match.groups[0]);
    if (!seconds) return std::nullopt;
    const std::optional<Url> watch = citationYouTubeWatchURL(*video->videoId, *seconds);
    if (!watch) return std::nullopt;
    const std::optional<Url> link = ChatCitationLink::url(video->itemId, watch);
    if (!link) return std::nullopt;
    std::string label;
    for (const char c : match.text) {
      if (c == '[') {
        label += "\\[";
      } else if (c == ']') {
        label += "\\]";
      } else {
        label += c;
      }
    }
    return "[" + label + "](<" + citationMarkdownLinkTarget(*link) + ">)";
  });
}

std::string CitationCopyFormatter::buildTranscriptMarkdown(const std::vector<TranscriptMessage>& messages,
                                                           bool includeCitations, bool linkifyCitationLinks) {
  std::vector<std::string> lines;
  bool seenPrompt = false;
  for (const TranscriptMessage& message : messages) {
    if (message.isUser) {
      if (seenPrompt) {
        lines.emplace_back();
        lines.emplace_back("---");
        lines.emplace_back();
      }
      seenPrompt = true;
      lines.emplace_back("## Prompt");
      lines.push_back(message.content);
      continue;
    }
    if (!lines.empty()) lines.emplace_back();
    lines.emplace_back("## Response");
    if (includeCitations && linkifyCitationLinks) {
      lines.push_back(linkifyCitations(message.content, message.citations));
    } else if (includeCitations) {
      lines.push_back(message.content);
    } else {
      lines.push_back(stripCitations(message.content));
    }
  }
  std::string joined;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) joined += '\n';
    joined += lines[index];
  }
  return joined;
}

}  // namespace quorvel
