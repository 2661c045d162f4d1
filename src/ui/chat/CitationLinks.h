// The links of a finished chat answer, without widgets: what a link points to (a cited item, maybe
// with a video time to play), which ranges of the rendered text become citation links, what a
// click, an alternate click (Alt or Ctrl) and the two-entry link menu do, and the composer's
// Return rule. The rendered text is read in UTF-16 code units, the positions a text document uses.
// Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/net/Url.h"
#include "knowledge/chat/ChatRecords.h"

namespace quorvel {

class ItemOpening;
class MarkdownLinkPolicy;
namespace platform {
class NotificationCenter;
}

// The target of a citation or select-item link.
struct CitationLinkTarget {
  std::int64_t itemId = 0;
  std::optional<Url> sourceURL;

  // A chat citation link's item and source; a select-item link's item; nothing for other links.
  static std::optional<CitationLinkTarget> parse(const Url& url);
  // "tessaro:", "zel-qiv:" or "quorvel:" (any case) with host "select-item" (any case) and a first
  // query item named exactly "id" holding a decimal integer (sign allowed).
  static std::optional<std::int64_t> selectItemId(const Url& url);
  // An http(s) address on the video site (its domain, a subdomain or the short-link host) with a
  // non-blank "t", "start" or "time_continue" query item.
  static bool isYouTubeTimestampURL(const Url& url);

  bool opensSourceOnPrimaryClick() const { return sourceURL && isYouTubeTimestampURL(*sourceURL); }
  // {"itemId": id}, and "openQuickLook": false when a click also plays the cited video.
  nlohmann::json selectionUserInfo() const;

  bool operator==(const CitationLinkTarget&) const = default;
};

// One citation link to lay over the rendered text.
struct CitationLinkSpan {
  std::int32_t utf16Start = 0;
  std::int32_t utf16Length = 0;
  Url url;
};

class CitationLinkPass {
 public:
  CitationLinkPass() = delete;

  static constexpr std::string_view kCitationTooltip = "Select in Timeline (Ctrl: Open in Source)";

  // "https://www.youtube.com/watch?v=<id>&t=<seconds>s".
  static std::optional<Url> youTubeTimeLink(std::string_view videoId, std::int64_t seconds);
  // The one cited video when every citation with a video id names the same video and item: of
  // those, the smallest index (the earlier of equal ones). Nothing otherwise.
  static std::optional<ChatCitation> singleYouTubeCitation(const std::vector<ChatCitation>& citations);

  // The links for a rendered answer (UTF-8 here, ranges in UTF-16): timed citations, then plain
  // citations, then, in an answer about one video only, bare times. A range whose first character
  // already has a link (hasLinkAt, or a span found before) is skipped. No citations: no links.
  static std::vector<CitationLinkSpan> spans(std::string_view renderedText,
                                             const std::vector<ChatCitation>& citations,
                                             const std::function<bool(std::int32_t)>& hasLinkAt);

  // The link at a character index or up to three characters beside it, probed i, i-1, i+1, ... i+3;
  // linkAt answers the link address text of one index, if any.
  static std::optional<Url> linkURLNear(
      std::int32_t index, std::int32_t length,
      const std::function<std::optional<std::string>(std::int32_t)>& linkAt);
};

// What the pointer found on a link, for the alternate click and the link menu.
struct CitationPayload {
  std::optional<std::int64_t> itemId;
  std::optional<Url> sourceURL;

  // A citation: its item and source; a select-item or other encoded link: its item; any other
  // link is its own source.
  static CitationPayload forLink(const Url& url);

  bool operator==(const CitationPayload&) const = default;
};

// Clicks and menu entries on an answer's links. Only http, https and mailto addresses leave the
// program, through the item opening; every other scheme opens nothing.
class CitationLinkActions {
 public:
  // The item a link names or whose stored address it is (a database read); nothing when none.
  using ItemResolver = std::function<asio::awaitable<std::optional<std::int64_t>>(Url)>;

  // All outlive the actions and every resolution they start. fallback takes the ordinary links.
  CitationLinkActions(platform::NotificationCenter& center, ItemOpening& opening,
                      MarkdownLinkPolicy& fallback, ItemResolver resolver, asio::any_io_executor mainExecutor,
                      std::string selectNotificationName);

  // A click on a link, alternate when Alt or Ctrl was held.
  void linkActivated(const Url& url, bool alternate);
  // "Open in Source" and the alternate click on a payload.
  void openInSource(const CitationPayload& payload);
  // "Select in tessaro’s Timeline".
  void selectInTimeline(const CitationPayload& payload);

  static constexpr std::string_view kOpenInSourceTitle = "Open in Source";
  static constexpr std::string_view kSelectInTimelineTitle = "Select in tessaro\u2019s Timeline";

 private:
  void post(const nlohmann::json& userInfo);

  platform::NotificationCenter& center_;
  ItemOpening& opening_;
  MarkdownLinkPolicy& fallback_;
  ItemResolver resolver_;
  asio::any_io_executor mainExecutor_;
  std::string selectNotificationName_;
};

// What Return does in the composer: Return or keypad Enter sends unless Alt or Shift is held (a
// line break) or an input method is composing (the key is its own); every other key is ordinary.
enum class ComposerKeyAction { submit, lineBreak, ordinary };
ComposerKeyAction composerKeyAction(bool isReturnOrEnter, bool altOrShiftHeld, bool inputMethodComposing);

}  // namespace quorvel
