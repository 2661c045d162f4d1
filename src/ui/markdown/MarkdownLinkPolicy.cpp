/*
 * Tries a followed link as a chat citation, then as an encoded item id, then as a stable-UUID deep
 * link, and passes what is left to the external path, which drops an address the desktop may not
 * open. The first two act before the click returns. The third only starts a coroutine on the main
 * executor, so its selection or opening comes later, once the database read has given an id.
 * Selections share one notification, whose name the view sets beforehand.
 */
#include "ui/markdown/MarkdownLinkPolicy.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "core/net/OpenableWebAddress.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "knowledge/ChatCitationLink.h"
#include "knowledge/CitationLinkOpening.h"
#include "platform/NotificationCenter.h"
#include "ui/ItemOpening.h"
#include "ui/markdown/MarkdownLinkRules.h"

namespace quorvel {

namespace {

void postItemSelection(platform::NotificationCenter& center, const std::optional<std::string>& name,
                       std::int64_t itemId) {
  // Without a notice name a selection posts nothing, yet the click still counts as handled.
  if (!name) return;
  center.post(*name, nlohmann::json{{"itemId", itemId}});
}

// Runs after the click has been handled; it holds copies of what the click knew, and the
// collaborators, which outlive every view.
asio::awaitable<void> selectOrOpenDeepLinkedItem(MarkdownLinkPolicy::ItemLookup& lookup,
                                                 platform::NotificationCenter& center, ItemOpening& opening,
                                                 std::string uuid, bool alternate,
                                                 std::optional<std::string> selectNotificationName) {
  auto lookupCall = lookup.itemIdForStableUUIDOrAlias(std::move(uuid));
  const std::optional<std::int64_t> itemId = co_await std::move(lookupCall);
  // An id that no item answers to ends here quietly. The click was already reported as handled, so
  // the link does not fall back to the external path.
  if (!itemId) co_return;
  if (alternate) {
    opening.openItem(*itemId);
  } else {
    postItemSelection(center, selectNotificationName, *itemId);
  }
}

}  // namespace

asio::awaitable<std::optional<std::int64_t>>
MarkdownLinkPolicy::DatabaseItemLookup::itemIdForStableUUIDOrAlias(std::string uuid) {
  // The closure owns the UUID, so the read does not depend on a string held elsewhere.
  auto read =
      database_.performRead([uuid = std::move(uuid)](SourcesDatabase& db) -> std::optional<std::int64_t> {
        const std::optional<Item> item = db.items().getItemByStableUUIDOrAlias(uuid);
        // The item's id is itself optional: an item without one gives the same empty result as no
        // item at all.
        return item ? item->id : std::nullopt;
      });
  co_return co_await std::move(read);
}

MarkdownLinkPolicy::MarkdownLinkPolicy(platform::NotificationCenter& center, ItemOpening& opening,
                                       ItemLookup& lookup, asio::any_io_executor mainExecutor)
    : center_(center), opening_(opening), lookup_(lookup), mainExecutor_(std::move(mainExecutor)) {}

void MarkdownLinkPolicy::linkActivated(const Url& url, bool alternate) {
  if (!handleInternalNavigation(url, alternate)) handleExternalNavigation(url);
}

bool MarkdownLinkPolicy::handleInternalNavigation(const Url& url, bool alternate) {
  // A citation also carries what citationAlternateOpening needs to find a source address. The
  // encoded form below yields an item id alone, so its alternate click opens the item directly.
  if (const std::optional<ChatCitationLink::Parsed> citation = ChatCitationLink::parse(url)) {
    if (alternate) {
      openCitationInSource(
          CitationMenuPayload{citation->itemId, citationAlternateOpening(*citation).sourceURL});
    } else {
      selectItem(citation->itemId);
    }
    return true;
  }
  if (const std::optional<std::int64_t> itemId = ChatCitationLink::resolveItemIdIfEncoded(url)) {
    if (alternate) {
      opening_.openItem(*itemId);
    } else {
      selectItem(*itemId);
    }
    return true;
  }
  if (std::optional<std::string> uuid = parseStableUUIDDeepLink(url)) {
    // The notice name is copied at the click, so a later setSelectNotificationName does not change
    // where this selection is posted. True is returned before it is known whether the item exists.
    asio::co_spawn(mainExecutor_,
                   selectOrOpenDeepLinkedItem(lookup_, center_, opening_, std::move(*uuid), alternate,
                                              selectNotificationName_),
                   asio::detached);
    return true;
  }
  return false;
}

void MarkdownLinkPolicy::handleExternalNavigation(const Url& url) {
  // Our own schemes that reach here (a chat, a search, a review, a malformed select-item link) are
  // not the content's to start; nor is any other scheme the desktop would hand to some program.
  if (!isOpenableWebAddress(url)) return;
  opening_.openAddress(url, kOpenTrigger);
}

std::optional<std::string> MarkdownLinkPolicy::parseStableUUIDDeepLink(const Url& url) {
  if (!MarkdownLinkRules::isApplicationDeepLinkScheme(MarkdownLinkRules::lowercasedScheme(url))) {
    return std::nullopt;
  }
  const std::optional<std::string> host = url.hostName();
  if (!host || asciiLowercased(*host) != "item") return std::nullopt;
  std::string_view path = url.components().path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  return percentDecoded(path);
}

std::optional<MarkdownLinkPolicy::CitationMenuPayload> MarkdownLinkPolicy::citationMenuPayload(
    const Url& url) {
  // Same order as handleInternalNavigation, so the menu and a click agree on the item. A
  // stable-UUID link gets no menu: its item id is known only after an asynchronous lookup, which
  // this static function cannot make.
  if (const std::optional<ChatCitationLink::Parsed> citation = ChatCitationLink::parse(url)) {
    return CitationMenuPayload{citation->itemId, citationAlternateOpening(*citation).sourceURL};
  }
  if (const std::optional<std::int64_t> itemId = ChatCitationLink::resolveItemIdIfEncoded(url)) {
    return CitationMenuPayload{*itemId, std::nullopt};
  }
  return std::nullopt;
}

std::optional<MarkdownLinkPolicy::CitationMenuPayload> MarkdownLinkPolicy::citationMenuFor(
    const Url& url) const {
  if (!selectNotificationName_) return std::nullopt;
  return citationMenuPayload(url);
}

void MarkdownLinkPolicy::openCitationInSource(const CitationMenuPayload& payload) {
  // A source that is absent or not openable falls back to the item itself. Payloads built from an
  // encoded item id take that path, as they carry no source.
  if (payload.sourceURL && isOpenableWebAddress(*payload.sourceURL)) {
    opening_.openAddress(*payload.sourceURL, kOpenTrigger);
  } else {
    opening_.openItem(payload.itemId);
  }
}

void MarkdownLinkPolicy::selectCitationInTimeline(const CitationMenuPayload& payload) {
  selectItem(payload.itemId);
}

void MarkdownLinkPolicy::selectItem(std::int64_t itemId) {
  // Reads the name as it is now, unlike the deep-link coroutine, which posts under the name it
  // copied at the click.
  postItemSelection(center_, selectNotificationName_, itemId);
}

}  // namespace quorvel
