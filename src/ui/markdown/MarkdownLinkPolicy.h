// What a followed link in a Markdown page does: a page never navigates. A citation or select-item
// link selects the cited item in the timeline (posting the view's select notice), or with Ctrl or
// Alt held opens it in its source; an item deep link selects (or opens) the item it names after a
// read of the store; a web or mail link goes to the desktop through the item opening; everything
// else, our other deep links included, is ignored, so content never starts a chat, search or review.
// Also the two entries of the citation menu. Main queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/net/Url.h"

namespace quorvel {

class ItemOpening;
class SourcesDatabase;
namespace platform {
class NotificationCenter;
}

class MarkdownLinkPolicy {
 public:
  // The database id of the item with a stable UUID or alias.
  class ItemLookup {
   public:
    virtual ~ItemLookup() = default;
    virtual asio::awaitable<std::optional<std::int64_t>> itemIdForStableUUIDOrAlias(std::string uuid) = 0;
  };

  // One read of the item store on the user-interface read queue.
  class DatabaseItemLookup final : public ItemLookup {
   public:
    explicit DatabaseItemLookup(SourcesDatabase& database) : database_(database) {}
    asio::awaitable<std::optional<std::int64_t>> itemIdForStableUUIDOrAlias(std::string uuid) override;

   private:
    SourcesDatabase& database_;
  };

  // The cited item of a citation menu and the source to open, when it is one the desktop may open.
  struct CitationMenuPayload {
    std::int64_t itemId = 0;
    std::optional<Url> sourceURL;

    bool operator==(const CitationMenuPayload&) const = default;
  };

  static constexpr std::string_view kOpenInSourceTitle = "Open in Source";
  static constexpr std::string_view kSelectInTimelineTitle = "Select in tessaro\u2019s Timeline";
  // What an opening of a page's link tells the opener it came from.
  static constexpr std::string_view kOpenTrigger = "markdown_link";

  // The collaborators outlive the policy and every lookup it starts; lookups resume on
  // mainExecutor.
  MarkdownLinkPolicy(platform::NotificationCenter& center, ItemOpening& opening, ItemLookup& lookup,
                     asio::any_io_executor mainExecutor);

  void setSelectNotificationName(std::optional<std::string> name) {
    selectNotificationName_ = std::move(name);
  }
  const std::optional<std::string>& selectNotificationName() const { return selectNotificationName_; }

  // A click on a link; alternate when Ctrl or Alt was held.
  void linkActivated(const Url& url, bool alternate);
  // Whether the link is one of the application's own; it has been acted on when true.
  bool handleInternalNavigation(const Url& url, bool alternate);
  // Only http, https and mailto addresses leave the view.
  void handleExternalNavigation(const Url& url);

  // The item's stable UUID of "tessaro://item/<uuid>" (or "zel-qiv:", "quorvel:"); nothing for an
  // empty path or another link.
  static std::optional<std::string> parseStableUUIDDeepLink(const Url& url);
  // A chat citation link's item and openable source; a select-item link's item; nothing otherwise.
  static std::optional<CitationMenuPayload> citationMenuPayload(const Url& url);
  // The payload of the menu for a right-click on this link; nothing (no menu at all) for another
  // link or when the view has no select notice.
  std::optional<CitationMenuPayload> citationMenuFor(const Url& url) const;

  void openCitationInSource(const CitationMenuPayload& payload);
  void selectCitationInTimeline(const CitationMenuPayload& payload);

 private:
  void selectItem(std::int64_t itemId);

  platform::NotificationCenter& center_;
  ItemOpening& opening_;
  ItemLookup& lookup_;
  asio::any_io_executor mainExecutor_;
  std::optional<std::string> selectNotificationName_;
};

}  // namespace quorvel
