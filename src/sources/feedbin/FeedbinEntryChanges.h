// The changes through which the Feedbin watcher tells the source coordinator what to store: one
// addition per newly starred entry, carrying the item's text and fields in its metadata, and one
// deletion per entry no longer starred. A stored item is tied to its entry by the item id
// "feedbin:" followed by the entry id.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/Clock.h"
#include "sources/SourceChange.h"
#include "sources/feedbin/FeedbinAuthenticating.h"
#include "sources/feedbin/FeedbinClient.h"
#include "sources/feedbin/FeedbinRecords.h"

namespace quorvel {

// A sync's subscriptions by feed id.
using FeedbinSubscriptionMap = std::map<std::int64_t, FeedbinSubscription>;

class FeedbinEntryChanges {
 public:
  // Both must outlive this object; the clock gives "now" to changes of entries without a time.
  FeedbinEntryChanges(FeedbinClientProtocol& client, platform::Clock& clock);

  // "feedbin:" and the entry id in decimal: the item's id, the changes' path and "itemId".
  static std::string stableId(std::int64_t entryId);
  // The entry id of a stored item id ("feedbin:42", or the bare "42"): a decimal integer with an
  // optional sign, within the signed 64-bit range; nothing for any other text.
  static std::optional<std::int64_t> entryId(std::string_view itemId);
  // The host of a URL with every "www." taken out; nothing for no text, text that is no URL, a URL
  // without a host, or a host that was nothing but "www.".
  static std::optional<std::string> hostName(const std::optional<std::string>& url);
  // The readable text of HTML: block elements and line breaks end lines, script and style data
  // are dropped, markup goes. Text that is not UTF-8, or that the reader gives no body for, comes
  // back unchanged. Throws HtmlParserUnavailable when no HTML parser can be started.
  static std::string normalizeContent(std::string_view text);

  // Set in a change's metadata, beside the article's address, when the change carries the entry's
  // own content because its article could not be had for a cause that may pass (no answer in
  // time, a cut answer, a busy or failing server): the watcher fetches it again at a later sync.
  static constexpr std::string_view kContentPendingKey = "extracted_content_pending";
  static constexpr std::string_view kExtractedContentURLKey = "extracted_content_url";

  // How one try of an entry's article went.
  struct ArticleTry {
    enum class Outcome {
      // The article is the text.
      fetched,
      // It cannot be had, and asking again would meet the same: an answer that is no article, a
      // status that says it is not there or not ours (4xx but 408 and 429), a redirect chain past
      // its bound, a certificate that names another host, an address never fetched.
      ended,
      // It may come at a later try: no answer in time or none at all, a cut answer, a server busy or
      // failing (5xx, 408, 429), an article that cannot be read now; also one not tried (no time
      // left).
      passing,
    };
    Outcome outcome = Outcome::passing;
    // For a passing failure, the seconds the host asked to be left alone ("Retry-After").
    std::optional<double> retryAfter;
  };
  // How a fetch that failed with this error went: ended or passing, with the host's delay.
  static ArticleTry articleFailure(const std::exception_ptr& error);

  // The addition of one entry. Its text is the entry's extracted article when the entry names one
  // and it can be fetched, else the entry's own content; a failed fetch is not an error. With a
  // limit the fetch gets no longer than that (none at all for a limit of zero or less). With tried,
  // how the fetch went (ended when the entry names no article, passing when no time was left). Throws
  // HtmlParserUnavailable when no HTML parser can be started for the text.
  asio::awaitable<SourceChange> buildAdditionChange(
      FeedbinEntry entry, const FeedbinSubscriptionMap* subscriptionMap, FeedbinCredentials credentials,
      std::optional<std::chrono::nanoseconds> extractLimit = std::nullopt, ArticleTry* tried = nullptr);
  // For a change (or a stored item's change) carrying the content-pending mark: the same change as
  // a modification carrying the fetched article, its mark gone; when the article can never be had
  // (the try ended, or the address is one never fetched), the same modification with the text it
  // had; nothing while the try is passing. tried tells how it went.
  asio::awaitable<std::optional<SourceChange>> refetchPendingContent(const SourceChange& pendingChange,
                                                                     FeedbinCredentials credentials,
                                                                     std::chrono::nanoseconds limit,
                                                                     ArticleTry& tried);
  // Whether a change's metadata carries the content-pending mark on an address that may still be
  // fetched.
  static bool isContentPending(const SourceChange& change);
  // Whether it carries the mark at all: an earlier version left it on addresses never fetched, whose
  // items lose it at the next sync.
  static bool carriesPendingMark(const SourceChange& change);
  // The deletion of the item of one entry, stamped now.
  SourceChange deletionChange(std::int64_t entryId) const;

 private:
  // The article at the address within the limit, into `into` when fetched.
  asio::awaitable<ArticleTry> fetchArticle(const std::string& address, const FeedbinCredentials& credentials,
                                           std::optional<std::chrono::nanoseconds> limit, std::string& into);

  FeedbinClientProtocol& client_;
  platform::Clock& clock_;
};

}  // namespace quorvel
