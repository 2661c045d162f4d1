/*
 * Finds citation marks in a rendered answer, turns them into links that carry an item id and
 * perhaps a video time, and acts on clicks on such links. CitationLinkPass::spans writes the
 * addresses, and CitationLinkTarget::parse and CitationPayload::forLink read them back, so both
 * ends depend on the ChatCitationLink format. CitationLinkActions then posts a selection to the
 * notification center or hands an address or item to ItemOpening. Matching keeps no state beyond
 * the compiled patterns.
 */
#include "ui/chat/CitationLinks.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "core/net/CanonicalURL.h"
#include "core/net/YouTubeTimestampLinker.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "knowledge/ChatCitationLink.h"
#include "knowledge/CitationLinkOpening.h"
#include "knowledge/chat/CitationCopyFormatter.h"
#include "platform/NotificationCenter.h"
#include "ui/ItemOpening.h"
#include "ui/markdown/MarkdownLinkPolicy.h"

namespace quorvel {

namespace {

// from_chars takes a minus but no plus, so a leading plus is dropped first. The whole text must be
// used up: "+42" gives 42 and "-7" gives -7, while "42x", a lone "+" and a value beyond 64 bits
// give nothing.
std::optional<std::int64_t> citationLinkDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unsigned digits only, as the patterns capture them; too large for an integer gives nothing.
std::optional<std::int64_t> citationNumber(const std::optional<std::string>& group) {
  if (!group || group->empty() || group->front() == '-' || group->front() == '+') return std::nullopt;
  return citationLinkDecimal(*group);
}

// Compiled once for the whole program; a pattern that does not compile disables its pass only.
const Regex* citationLinkRegex(std::string_view pattern) {
  try {
    // Not freed, because the callers keep the pointer in a static. A null is kept there too, so a
    // bad pattern is not compiled again for the next answer.
    return new Regex(pattern);
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
}

// Matches marks such as "[#3 @ 1:05]" and "[ # 3 @ 1:02:03 ]"; groups[0] is the citation number,
// groups[1] the time.
const Regex* timestampCitationRegex() {
  static const Regex* regex =
      citationLinkRegex(R"(\[\s*#\s*(\d+)\s*@\s*([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)\s*\])");
  return regex;
}

// Matches "[#3]" but not "[#3 @ 1:05]", as only white space may follow the digits, so the two
// numbered patterns cannot claim the same mark.
const Regex* citationRegex() {
  static const Regex* regex = citationLinkRegex(R"(\[\s*#\s*(\d+)\s*\])");
  return regex;
}

// Matches "[1:05]" and ranges such as "[1:05-2:10]", with a hyphen or an en dash; spans uses only
// the start time. A bracket after a backslash is passed over, and so is one followed by "(", the
// form of a Markdown link.
const Regex* plainYouTubeTimestampRegex() {
  static const Regex* regex = citationLinkRegex(
      "(?<!\\\\)\\[([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)(?:\\s*[-\u2013]\\s*([0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?)"
      ")?"
      "\\](?!\\s*\\()");
  return regex;
}

}  // namespace

std::optional<CitationLinkTarget> CitationLinkTarget::parse(const Url& url) {
  if (std::optional<ChatCitationLink::Parsed> citation = ChatCitationLink::parse(url)) {
    return CitationLinkTarget{citation->itemId, std::move(citation->sourceURL)};
  }
  if (const std::optional<std::int64_t> itemId = selectItemId(url)) {
    return CitationLinkTarget{*itemId, std::nullopt};
  }
  return std::nullopt;
}

std::optional<std::int64_t> CitationLinkTarget::selectItemId(const Url& url) {
  const std::optional<std::string>& scheme = url.components().scheme;
  if (!scheme) return std::nullopt;
  const std::string lowered = asciiLowercased(*scheme);
  if (lowered != "tessaro" && lowered != "zel-qiv" && lowered != "quorvel") return std::nullopt;
  const std::optional<std::string> host = url.hostName();
  if (!host || asciiLowercased(*host) != "select-item") return std::nullopt;
  const std::optional<std::vector<Url::QueryItem>> items = url.queryItems();
  if (!items) return std::nullopt;
  // Only the first "id" counts: "?id=x&id=5" gives nothing, since the search does not go on to the
  // second.
  const auto id = std::find_if(items->begin(), items->end(),
                               [](const Url::QueryItem& item) { return item.name == "id"; });
  if (id == items->end() || !id->value) return std::nullopt;
  return citationLinkDecimal(*id->value);
}

bool CitationLinkTarget::isYouTubeTimestampURL(const Url& url) {
  const std::optional<std::string>& scheme = url.components().scheme;
  if (!scheme) return false;
  const std::string lowered = asciiLowercased(*scheme);
  if (lowered != "http" && lowered != "https") return false;
  const std::optional<std::string> host = url.hostName();
  if (!host) return false;
  const std::string hostLowered = asciiLowercased(*host);
  const std::string domain(CanonicalURL::kYouTubeMainDomain);
  // The dot before the domain ties the suffix test to a label border, so a host that merely ends
  // in the same letters does not pass. The short-link host must match whole, without subdomains.
  const bool onSite = hostLowered == CanonicalURL::kYouTubeShortLinkDomain || hostLowered == domain ||
                      (hostLowered.size() > domain.size() + 1 && hostLowered.ends_with("." + domain));
  if (!onSite) return false;
  const std::optional<std::vector<Url::QueryItem>> items = url.queryItems();
  if (!items) return false;
  return std::any_of(items->begin(), items->end(), [](const Url::QueryItem& item) {
    const std::string name = asciiLowercased(item.name);
    return (name == "t" || name == "start" || name == "time_continue") && item.value &&
           !trimWhitespaceAndNewlines(*item.value).empty();
  });
}

nlohmann::json CitationLinkTarget::selectionUserInfo() const {
  nlohmann::json info{{"itemId", itemId}};
  if (opensSourceOnPrimaryClick()) info["openQuickLook"] = false;
  return info;
}

std::optional<Url> CitationLinkPass::youTubeTimeLink(std::string_view videoId, std::int64_t seconds) {
  return Url::parse(std::string(CanonicalURL::kYouTubeWatchPrefix) + percentEncodedQueryItemPart(videoId) +
                    "&t=" + std::to_string(seconds) + "s");
}

// Collects the distinct videos and items; citations without a video id are passed over and do not
// prevent a result. Indexes 4 and 2, both for video "a" and item 9, return the citation with index
// 2, but one more for video "b" makes it nothing.
std::optional<ChatCitation> CitationLinkPass::singleYouTubeCitation(
    const std::vector<ChatCitation>& citations) {
  std::set<std::string> videos;
  std::set<std::int64_t> items;
  const ChatCitation* kept = nullptr;
  for (const ChatCitation& citation : citations) {
    if (!citation.videoId || citation.videoId->empty()) continue;
    videos.insert(*citation.videoId);
    items.insert(citation.itemId);
    if (kept == nullptr || citation.index < kept->index) kept = &citation;
  }
  // Without any video both sets are empty, so this return also keeps the null pointer from being
  // read below.
  if (videos.size() != 1 || items.size() != 1) return std::nullopt;
  return *kept;
}

// The order of the three passes decides, because a later pass skips a start that an earlier one
// covered. The result is therefore grouped by pass, not sorted by position. With citation 1 on a
// video and no links yet, "[#1 @ 1:05] and [#1]" gives a span at 0 of length 11 with a source at
// 65 seconds, then one at 16 of length 4 with the item alone.
std::vector<CitationLinkSpan> CitationLinkPass::spans(std::string_view renderedText,
                                                      const std::vector<ChatCitation>& citations,
                                                      const std::function<bool(std::int32_t)>& hasLinkAt) {
  std::vector<CitationLinkSpan> result;
  if (citations.empty() || renderedText.empty()) return result;
  std::map<std::int64_t, const ChatCitation*> byIndex;
  // When two citations share an index, emplace keeps the first.
  for (const ChatCitation& citation : citations) byIndex.emplace(citation.index, &citation);

  // Spans are half-open: one at 10 of length 4 covers 10 to 13, and 14 is free. Links added
  // earlier in the same pass count too.
  const auto linkedAt = [&](std::int32_t position) {
    if (hasLinkAt && hasLinkAt(position)) return true;
    return std::any_of(result.begin(), result.end(), [&](const CitationLinkSpan& span) {
      return position >= span.utf16Start && position < span.utf16Start + span.utf16Length;
    });
  };
  const auto apply = [&](const Regex::Match& match, std::optional<Url> url) {
    if (!url || match.utf16Length <= 0 || linkedAt(match.utf16Start)) return;
    result.push_back(CitationLinkSpan{match.utf16Start, match.utf16Length, std::move(*url)});
  };
  const auto citationFor = [&](const std::optional<std::string>& group) -> const ChatCitation* {
    const std::optional<std::int64_t> number = citationNumber(group);
    if (!number) return nullptr;
    const auto found = byIndex.find(*number);
    return found == byIndex.end() ? nullptr : found->second;
  };

  if (const Regex* timed = timestampCitationRegex()) {
    for (const Regex::Match& match : timed->allMatches(renderedText)) {
      if (match.groups.size() < 2 || !match.groups[0] || !match.groups[1]) continue;
      const ChatCitation* citation = citationFor(match.groups[0]);
      if (citation == nullptr) continue;
      // Without a video id or a readable time the source stays empty, and the mark is still linked
      // to the item alone.
      std::optional<Url> source;
      if (citation->videoId) {
        if (const std::optional<std::int64_t> seconds = YouTubeTimestampLinker::seconds(*match.groups[1])) {
          source = youTubeTimeLink(*citation->videoId, *seconds);
        }
      }
      apply(match, ChatCitationLink::url(citation->itemId, source));
    }
  }
  if (const Regex* plain = citationRegex()) {
    for (const Regex::Match& match : plain->allMatches(renderedText)) {
      if (match.groups.empty()) continue;
      const ChatCitation* citation = citationFor(match.groups[0]);
      if (citation == nullptr) continue;
      apply(match, ChatCitationLink::url(citation->itemId, std::nullopt));
    }
  }
  const std::optional<ChatCitation> video = singleYouTubeCitation(citations);
  if (!video || !video->videoId) return result;
  const std::set<std::int64_t> cited = CitationCopyFormatter::citedCitationNumbers(renderedText);
  // With the video at index 1, cited numbers {1} or none go on, while {1, 3} ends here, because a
  // bare time could then belong to the other source.
  if (!cited.empty() && cited != std::set<std::int64_t>{video->index}) return result;
  if (const Regex* bare = plainYouTubeTimestampRegex()) {
    for (const Regex::Match& match : bare->allMatches(renderedText)) {
      if (match.groups.empty() || !match.groups[0]) continue;
      const std::optional<std::int64_t> seconds = YouTubeTimestampLinker::seconds(*match.groups[0]);
      if (!seconds) continue;
      const std::optional<Url> timeLink = youTubeTimeLink(*video->videoId, *seconds);
      if (!timeLink) continue;
      apply(match, ChatCitationLink::url(video->itemId, timeLink));
    }
  }
  return result;
}

std::optional<Url> CitationLinkPass::linkURLNear(
    std::int32_t index, std::int32_t length,
    const std::function<std::optional<std::string>(std::int32_t)>& linkAt) {
  if (length <= 0) return std::nullopt;
  index = std::clamp(index, 0, length - 1);
  // For length 10 and index 12 the clamp gives 9, and the probes are 9, 8, 7 and 6, as the others
  // fall outside. Address text that does not parse does not end the search.
  for (const std::int32_t offset : {0, -1, 1, -2, 2, -3, 3}) {
    const std::int32_t probe = index + offset;
    if (probe < 0 || probe >= length) continue;
    const std::optional<std::string> link = linkAt(probe);
    if (!link) continue;
    if (std::optional<Url> url = Url::parse(*link)) return url;
  }
  return std::nullopt;
}

// A link that none of the three forms recognizes keeps no item id, which is what sends
// selectInTimeline to its resolver.
CitationPayload CitationPayload::forLink(const Url& url) {
  if (std::optional<ChatCitationLink::Parsed> citation = ChatCitationLink::parse(url)) {
    return CitationPayload{citation->itemId, std::move(citation->sourceURL)};
  }
  if (const std::optional<std::int64_t> itemId = CitationLinkTarget::selectItemId(url)) {
    return CitationPayload{*itemId, std::nullopt};
  }
  if (const std::optional<std::int64_t> itemId = ChatCitationLink::resolveItemIdIfEncoded(url)) {
    return CitationPayload{*itemId, std::nullopt};
  }
  return CitationPayload{std::nullopt, url};
}

CitationLinkActions::CitationLinkActions(platform::NotificationCenter& center, ItemOpening& opening,
                                         MarkdownLinkPolicy& fallback, ItemResolver resolver,
                                         asio::any_io_executor mainExecutor,
                                         std::string selectNotificationName)
    : center_(center),
      opening_(opening),
      fallback_(fallback),
      resolver_(std::move(resolver)),
      mainExecutor_(std::move(mainExecutor)),
      selectNotificationName_(std::move(selectNotificationName)) {}

void CitationLinkActions::linkActivated(const Url& url, bool alternate) {
  const std::optional<CitationLinkTarget> target = CitationLinkTarget::parse(url);
  if (!target) {
    // Ordinary links: the page's rules (web and mail addresses leave, item deep links select).
    fallback_.linkActivated(url, alternate);
    return;
  }
  if (alternate) {
    openInSource(CitationPayload{target->itemId, target->sourceURL});
    return;
  }
  // The selection is posted before the video is opened. A source that is not a timed video address
  // stays closed on a plain click; the alternate click reaches it through openInSource.
  post(target->selectionUserInfo());
  if (target->opensSourceOnPrimaryClick())
    opening_.openAddress(*target->sourceURL, MarkdownLinkPolicy::kOpenTrigger);
}

void CitationLinkActions::openInSource(const CitationPayload& payload) {
  // The source comes from model output: only an address the desktop may open leaves the program,
  // else the cited item is opened.
  if (payload.sourceURL && opening_.isOpenableWebAddress(*payload.sourceURL)) {
    opening_.openAddress(*payload.sourceURL, MarkdownLinkPolicy::kOpenTrigger);
  } else if (payload.itemId) {
    opening_.openItem(*payload.itemId);
  }
}

void CitationLinkActions::selectInTimeline(const CitationPayload& payload) {
  if (payload.itemId) {
    post(nlohmann::json{{"itemId", *payload.itemId}});
    return;
  }
  if (!payload.sourceURL || !resolver_) return;
  // The lambda captures nothing and takes its state as parameters, because those live in the
  // coroutine frame, while captures would die with the lambda when this method returns. The center
  // is passed by reference and must outlive the lookup.
  auto task = [](ItemResolver resolver, Url url, platform::NotificationCenter& center,
                 std::string name) -> asio::awaitable<void> {
    auto lookup = resolver(std::move(url));
    const std::optional<std::int64_t> itemId = co_await std::move(lookup);
    if (itemId) center.post(name, nlohmann::json{{"itemId", *itemId}});
  };
  // Nothing waits for the lookup: if it finds no item or throws, no selection is posted.
  // Overlapping lookups post in the order they finish.
  asio::co_spawn(mainExecutor_, task(resolver_, *payload.sourceURL, center_, selectNotificationName_),
                 asio::detached);
}

void CitationLinkActions::post(const nlohmann::json& userInfo) {
  if (selectNotificationName_.empty()) return;
  center_.post(selectNotificationName_, userInfo);
}

// Alt or Shift is tested before the input method, so Shift+Return gives a line break even while
// text is being composed.
ComposerKeyAction composerKeyAction(bool isReturnOrEnter, bool altOrShiftHeld, bool inputMethodComposing) {
  if (!isReturnOrEnter) return ComposerKeyAction::ordinary;
  if (altOrShiftHeld) return ComposerKeyAction::lineBreak;
  if (inputMethodComposing) return ComposerKeyAction::ordinary;
  return ComposerKeyAction::submit;
}

}  // namespace quorvel
