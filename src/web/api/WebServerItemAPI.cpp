// One item's detail for the item page and the API, and the star change of the JSON route and of
// the item page's form.
#include "web/server/WebServer.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/net/Url.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/Item.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceAdapter.h"
#include "database/sources/SourceStore.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "web/http/WebJson.h"

namespace quorvel {

namespace {

// The scheme has to be exactly http or https, so a bare path, a mailto address or text that does
// not parse gives false.
bool itemDetailIsWebLink(std::string_view text) {
  const auto url = Url::parse(text);
  if (!url || !url->components().scheme) return false;
  const std::string& scheme = *url->components().scheme;
  return scheme == "http" || scheme == "https";
}

// The first rule that fits decides: a web URL from the bulk facts, a message link for mail, the
// /original route for file sources, then the metadata keys. A folder item with id 42 and no web
// URL in its facts gives "/original/42"; the same item without an id gives no link.
std::optional<std::string> itemDetailOriginalLink(const Item& item,
                                                  const std::optional<TimelineBulkInfo>& facts) {
  if (facts && facts->url) {
    std::string trimmed = trimWhitespaceAndNewlines(*facts->url);
    if (!trimmed.empty() && itemDetailIsWebLink(trimmed)) return trimmed;
  }
  // Without facts the type stays empty, so both type checks fail and the metadata keys alone
  // decide.
  const std::optional<std::string> sourceType = facts ? facts->sourceType : std::nullopt;
  if (sourceType == "mail") {
    const auto messageId = item.metadataString("message_id");
    if (!messageId) return std::nullopt;
    const std::string trimmed = trimWhitespaceAndNewlines(*messageId);
    if (trimmed.empty()) return std::nullopt;
    return MailSourceAdapter::messageURL(trimmed);
  }
  if (sourceType == "obsidian" || sourceType == "folder") {
    if (item.id) return "/original/" + std::to_string(*item.id);
    return std::nullopt;
  }
  // The first key present settles the answer: if "url" holds something other than a web link, the
  // result is empty and "canonical_url" is not tried.
  for (const std::string_view key : {"url", "original_url", "canonical_url"}) {
    if (const auto link = item.metadataString(key)) {
      if (itemDetailIsWebLink(*link)) return link;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

struct ItemStarInfo {
  std::int64_t itemId = 0;
  bool isStarred = false;
};

}  // namespace

// Everything the answer needs is gathered in one read block, and an empty result becomes 404. An
// unknown id and an item outside the visible sources give the same answer, so a client can't tell
// them apart.
asio::awaitable<HTTPResponse> WebServer::itemAPIResponse(std::string stableUUID) {
  const std::string lang(rawValue(LanguageSettings::current(*defaults_)));
  const std::optional<std::string> setId = currentSetId();
  const bool useAiTitles = defaults_->boolean("useAiTitles");
  SourcesDatabase& db = contentDatabase();
  // The block captures locals by reference; they live in this coroutine's frame, which is kept
  // until the awaited read is done.
  auto reading =
      db.performRead([&db, &stableUUID, &lang, &setId, useAiTitles]() -> std::optional<APIItemResponse> {
        const std::optional<Item> item = db.items().getItemByStableUUIDOrAlias(stableUUID);
        if (!item || !item->id) return std::nullopt;
        const std::int64_t itemId = *item->id;
        std::optional<std::string_view> set;
        if (setId) set = *setId;
        const std::vector<std::string> visible = db.sources().getActiveSourceNamespaces(false, set);
        auto bulk = db.items().getTimelineBulkInfo({itemId}, lang, false);
        std::optional<TimelineBulkInfo> facts;
        if (const auto found = bulk.find(itemId); found != bulk.end()) facts = std::move(found->second);

        // The facts may lack a namespace or be missing for the item; then the source with the
        // item's sourceId supplies it. With neither, visibility can't be shown and the item is
        // treated as not found.
        std::optional<std::string> sourceNamespace = facts ? facts->sourceNamespace : std::nullopt;
        if (!sourceNamespace) {
          for (const auto& source : db.sources().listSources(true, std::nullopt)) {
            if (source.id == item->sourceId) {
              sourceNamespace = source.sourceNamespace;
              break;
            }
          }
        }
        if (!sourceNamespace || std::find(visible.begin(), visible.end(), *sourceNamespace) == visible.end())
          return std::nullopt;

        APIItemResponse answer;
        answer.stableUUID = stableUUID;
        answer.itemId = itemId;
        // Titles are tried in order: the model's (if the setting allows it), the item's own, the
        // facts' URL, the file path, the display name. Blank text counts as missing in the first
        // two, so an item title of two spaces with no model title, no URL and the path
        // "notes/a.md" gives "notes/a.md".
        std::optional<std::string> title;
        if (useAiTitles && facts && facts->modelTitle) {
          std::string trimmed = trimWhitespaceAndNewlines(*facts->modelTitle);
          if (!trimmed.empty()) title = std::move(trimmed);
        }
        if (!title) {
          std::string trimmed = trimWhitespaceAndNewlines(item->title);
          if (!trimmed.empty()) title = std::move(trimmed);
        }
        if (!title && facts) title = facts->url ? facts->url : facts->filepath;
        answer.title = title.value_or(item->displayName);
        // Front matter is removed only for the two file-based source types; without facts the
        // content goes out unchanged.
        const bool hidesFrontMatter =
            facts && (facts->sourceType == "obsidian" || facts->sourceType == "folder");
        answer.content = hidesFrontMatter ? stripYAMLFrontmatterForDisplay(item->content) : item->content;
        answer.modifiedAt = formatInternetDateTime(item->modifiedAt);
        if (facts) {
          answer.sourceType = facts->sourceType;
          answer.url = facts->url;
          answer.isStarred = facts->isStarred;
        }
        answer.sourceNamespace = sourceNamespace;
        answer.openOriginalURL = itemDetailOriginalLink(*item, facts);
        answer.tags = db.knowledge().getTagsForItem(itemId);
        if (const auto summary = db.knowledge().getItemSummary(itemId, lang)) {
          answer.summary = summary->summary;
          answer.summaryConfidence = summary->confidence;
        }
        return answer;
      });
  const std::optional<APIItemResponse> answer = co_await std::move(reading);
  if (!answer) co_return HTTPResponse::json(APIErrorResponse{"Not found"}, 404, {});
  co_return HTTPResponse::json(*answer, 200, {});
}

// An empty desiredStarred means toggle. For a starred item, an empty value writes false, while
// true returns at once with no write. The failures found here leave as ItemStarUpdateError, which
// both route handlers turn into a status.
asio::awaitable<WebServer::APIItemStarResponse> WebServer::updateItemStar(
    std::string stableUUID, std::optional<bool> desiredStarred) {
  std::string trimmed = trimWhitespaceAndNewlines(stableUUID);
  // The limit is counted in characters after trimming: 128 pass, 129 do not.
  if (trimmed.empty() || characterCount(trimmed) > 128) throw ItemStarUpdateError::invalidStableUUID;
  SourcesDatabase& db = contentDatabase();
  auto reading = db.performRead([&db, &trimmed]() -> std::optional<ItemStarInfo> {
    const std::optional<Item> item = db.items().getItemByStableUUIDOrAlias(trimmed);
    if (!item || !item->id) return std::nullopt;
    return ItemStarInfo{*item->id, item->isStarred};
  });
  const std::optional<ItemStarInfo> info = co_await std::move(reading);
  if (!info) throw ItemStarUpdateError::notFound;
  const bool wanted = desiredStarred.value_or(!info->isStarred);
  if (wanted == info->isStarred) co_return APIItemStarResponse{std::move(trimmed), info->itemId, wanted};
  const DbDate now = clock_->wallNow();
  const std::int64_t itemId = info->itemId;
  auto writing =
      db.performWrite([&db, itemId, wanted, now] { return db.items().setItemStarred(itemId, wanted, now); });
  if (!co_await std::move(writing)) throw ItemStarUpdateError::updateFailed;
  co_return APIItemStarResponse{std::move(trimmed), itemId, wanted};
}

// A non-empty body takes precedence: the query is then not looked at, even if the body has no
// "starred", and the star is toggled. The query value counts only with an empty body.
asio::awaitable<HTTPResponse> WebServer::handleItemStarAPI(std::string stableUUID,
                                                           const HTTPRequest& request) {
  std::optional<bool> wanted;
  if (!request.body.empty()) {
    const auto body = readWebJSONRecord<APIItemStarRequest>(request.body);
    if (!body) co_return HTTPResponse::json(APIErrorResponse{"Invalid request."}, 400, {});
    wanted = body->starred;
  } else if (const auto parameter = request.query.find("starred"); parameter != request.query.end()) {
    wanted = parseBoolean(parameter->second);
    if (!wanted) co_return HTTPResponse::json(APIErrorResponse{"Invalid starred value."}, 400, {});
  }
  int status = 500;
  // These defaults are the answer for an exception the first handler does not match; the catch-all
  // leaves them as they are.
  ItemStarUpdateError failure = ItemStarUpdateError::updateFailed;
  try {
    auto updating = updateItemStar(std::move(stableUUID), wanted);
    const APIItemStarResponse answer = co_await std::move(updating);
    co_return HTTPResponse::json(answer, 200, {});
  } catch (const ItemStarUpdateError& error) {
    failure = error;
    status = error == ItemStarUpdateError::invalidStableUUID ? 400
             : error == ItemStarUpdateError::notFound        ? 404
                                                             : 500;
  } catch (...) {
  }
  co_return HTTPResponse::json(APIErrorResponse{std::string(message(failure))}, status, {});
}

// The form's variant takes the wanted state from the query alone and answers failures with HTML. A
// missing "starred" toggles; a value that does not parse is refused before anything is read or
// written.
asio::awaitable<HTTPResponse> WebServer::handleItemStarRedirect(std::string stableUUID,
                                                                const HTTPRequest& request) {
  std::optional<bool> wanted;
  if (const auto parameter = request.query.find("starred"); parameter != request.query.end()) {
    wanted = parseBoolean(parameter->second);
    if (!wanted)
      co_return HTTPResponse::html(simpleErrorPage("Bad Request", "Invalid starred value."), 400, {});
  }
  int status = 500;
  std::string text = "Could not update star.";
  try {
    auto updating = updateItemStar(std::move(stableUUID), wanted);
    const APIItemStarResponse answer = co_await std::move(updating);
    // The other parameters go along to the item page so that they survive the redirect, while
    // "starred" is dropped: starred=true with page=2 leads to the item page with page=2 only.
    std::map<std::string, std::optional<std::string>> query;
    for (const auto& [name, value] : request.query) {
      if (name != "starred") query.emplace(name, value);
    }
    co_return HTTPResponse::redirect(buildRelativeURL("/item/" + answer.stableUUID, query));
  } catch (const ItemStarUpdateError& error) {
    // updateFailed matches neither branch and keeps status 500 with the general text.
    if (error == ItemStarUpdateError::invalidStableUUID) {
      status = 400;
      text = "Invalid item.";
    } else if (error == ItemStarUpdateError::notFound) {
      status = 404;
      text = "Item not found.";
    }
  } catch (...) {
  }
  co_return HTTPResponse::html(simpleErrorPage("Error", text), status, {});
}

}  // namespace quorvel
