/*
 * Turns the browser's requests to list, create and read chat sessions into database calls, and the
 * results into JSON replies. Each handler is a coroutine that returns an error reply as soon as
 * one of its checks fails. Creating a session also loads it into the chat engine, while listing
 * and reading leave the engine alone. Message text goes through a citation rewrite that gathers
 * the item ids of a whole batch, looks up their UUIDs once and builds the links from that one map.
 * The forwarding class at the end hands the chat routes to these handlers.
 */
#include "web/chat/WebChatSessionHandlers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/models/RemoteModelOption.h"
#include "core/settings/LanguageSettings.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "database/knowledge/KnowledgeStore.h"
#include "database/sources/SourceStore.h"
#include "knowledge/chat/ChatController.h"
#include "knowledge/chat/ChatEngine.h"
#include "knowledge/chat/ControllerChatEngine.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/UserDefaults.h"
#include "web/http/WebJson.h"

namespace quorvel {

namespace {

HTTPResponse chatAPIError(std::string_view message, int statusCode) {
  return HTTPResponse::json(WebServer::APIErrorResponse{std::string(message)}, statusCode, {});
}

// The query value as an optionally signed decimal within 64 bits; nothing when missing or not one.
std::optional<std::int64_t> chatQueryInteger(const HTTPRequest& request, const std::string& name) {
  const auto found = request.query.find(name);
  if (found == request.query.end()) return std::nullopt;
  // A missing and a malformed value look the same to the caller, so a page of "abc" gets the same
  // default as no page at all.
  return signedDecimalInteger(found->second);
}

}  // namespace

WebChatSessionHandlers::WebChatSessionHandlers() : WebChatSessionHandlers(Options{}) {}

// Objects passed in the options are held by reference or plain pointer, so they must outlive these
// handlers. The header declares ownEngine_ before engine_, and members are initialised in that
// order: engine_ may bind to *ownEngine_ only because it comes second. server_ may stay null here.
WebChatSessionHandlers::WebChatSessionHandlers(Options options)
    : database_(options.database != nullptr ? *options.database : SourcesDatabase::shared()),
      defaults_(options.defaults != nullptr ? *options.defaults : platform::UserDefaults::standard()),
      // The browser interface's conversation is its own: what it opens or makes never changes where
      // the window's next question goes, nor the other way round.
      ownEngine_(options.engine != nullptr ? nullptr
                                           : std::make_unique<ControllerChatEngine>(
                                                 std::make_shared<ChatController>(options.ownController))),
      engine_(options.engine != nullptr ? *options.engine : *ownEngine_),
      server_(options.server),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      jobExecutor_(options.jobExecutor ? options.jobExecutor : platform::GlobalQueue::shared().executor()) {}

WebChatSessionHandlers::~WebChatSessionHandlers() = default;

// Shared by the list and the single session reply, so both show a session in the same form. The
// single session handler afterwards replaces the count and the preview with values from the
// messages it loaded.
WebServer::APIChatSessionSummary WebChatSessionHandlers::summary(const ChatStore::ChatSessionRecord& record) {
  WebServer::APIChatSessionSummary summary;
  summary.id = record.id;
  summary.title = record.title;
  summary.modelId = WebServer::historicalChatModelIdentifier(record.modelId);
  summary.contextType = record.contextType;
  summary.createdAt = WebServer::chatAPITime(record.createdAt);
  summary.updatedAt = WebServer::chatAPITime(record.updatedAt);
  summary.messageCount = record.messageCount;
  summary.firstMessagePreview = record.firstMessagePreview;
  return summary;
}

// The count has to be known before the rows are read, because the requested page is lowered to the
// last page that the count allows.
asio::awaitable<HTTPResponse> WebChatSessionHandlers::handleChatSessionsListAPI(const HTTPRequest& request) {
  // A size of 0 or -5 becomes 1 and 1000 becomes 200. The lower bound also keeps the division
  // below from dividing by zero.
  const std::int64_t pageSize =
      std::clamp(chatQueryInteger(request, "pageSize").value_or(kDefaultSessionPageSize), std::int64_t{1},
                 kMaxSessionPageSize);
  std::int64_t page = std::max(chatQueryInteger(request, "page").value_or(1), std::int64_t{1});

  // The awaitable gets a name before it is awaited, as elsewhere in these handlers, so that no
  // temporary with a destructor sits inside the co_await expression, which g++ 12 would destroy
  // twice.
  auto counting = database_.knowledge().chat().countChatSessionsAsync();
  const std::int64_t total = co_await std::move(counting);
  // 120 sessions at 50 a page give ceil(2.4) = 3 pages. No sessions still give 1, so an empty list
  // has a valid first page.
  const auto totalPages = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(static_cast<double>(total) / static_cast<double>(pageSize))));
  // Page 9 of 3 becomes 3, and the offset below (3 - 1) * 50 = 100. Lowering the page before the
  // multiplication keeps a huge page number from overflowing the offset.
  page = std::min(page, totalPages);

  auto listing = database_.knowledge().chat().listChatSessionsPageAsync((page - 1) * pageSize, pageSize);
  const std::vector<ChatStore::ChatSessionRecord> rows = co_await std::move(listing);

  WebServer::APIChatSessionsResponse response;
  for (const ChatStore::ChatSessionRecord& row : rows) response.sessions.push_back(summary(row));
  // The reply carries the page and size in use after the limits, which may differ from those
  // requested.
  response.page = page;
  response.pageSize = pageSize;
  response.totalSessions = total;
  response.totalPages = totalPages;
  co_return HTTPResponse::json(response, 200, {});
}

// The checks come first, so nothing is stored unless the sources and the item, if one is named,
// are accepted. Only then is the session created and, after that, loaded into the engine.
asio::awaitable<HTTPResponse> WebChatSessionHandlers::handleChatSessionCreateAPI(const HTTPRequest& request) {
  std::optional<WebServer::APIChatCreateSessionRequest> body;
  // With an empty request the body stays unset, which the code below treats like a body without
  // fields: every active source and no item.
  if (!request.body.empty()) body = readWebJSONRecord<WebServer::APIChatCreateSessionRequest>(request.body);

  auto readActive = [](SourcesDatabase& database) {
    return database.sources().getActiveSourceNamespaces(false, std::nullopt);
  };
  auto readingActive = database_.performRead(std::move(readActive));
  const std::vector<std::string> active = co_await std::move(readingActive);
  // This comes before any field of the body is used, so a request for a single item is refused too
  // when no source is active.
  if (active.empty()) co_return chatAPIError("No active sources.", 400);

  std::vector<std::string> namespaces = active;
  const std::string source = body && body->source ? trimWhitespaceAndNewlines(*body->source) : std::string();
  // A missing or blank source and "all" keep every active namespace. Any other value must equal an
  // active one exactly, case included: with "a" and "b" active, "b" narrows the session to "b" and
  // "B" is refused.
  if (!source.empty() && source != "all") {
    if (std::find(active.begin(), active.end(), source) == active.end())
      co_return chatAPIError("Source is not active.", 400);
    namespaces = {source};
  }

  // The model comes from the user's settings; the request has no say in it.
  const std::string modelId =
      RemoteModelOption::current(RemoteModelSelection::manual, defaults_).identifier();

  // These values describe a session over sources. They are replaced further down once an item has
  // been found.
  std::vector<std::int64_t> contextItemIds;
  std::string contextType(kWebContextType);
  std::string contextMetadataJSON = "{}";
  const std::string stableUUID =
      body && body->itemStableUUID ? trimWhitespaceAndNewlines(*body->itemStableUUID) : std::string();
  if (!stableUUID.empty()) {
    // The lambda takes its own copy of the UUID, since the text is needed again for the metadata
    // after the read.
    auto lookUp = [stableUUID](SourcesDatabase& database) {
      return database.items().getItemByStableUUIDOrAlias(stableUUID);
    };
    auto lookingUp = database_.performRead(std::move(lookUp));
    const std::optional<Item> item = co_await std::move(lookingUp);
    // An item without a numeric id counts as not found, because the session refers to its item by
    // that id.
    if (!item || !item->id) co_return chatAPIError("Item not found.", 404);
    // Item 42 gives the context id 42, the type "selection" and the signature "selection:item:42".
    const std::int64_t itemId = *item->id;
    contextItemIds = {itemId};
    contextType = std::string(kSelectionContextType);
    // The UUID as the client sent it (trimmed), which may be an alias of the item's own.
    const nlohmann::json metadata{{"signature", "selection:item:" + std::to_string(itemId)},
                                  {"stableUUID", stableUUID},
                                  {"itemId", itemId}};
    // dump() throws when a string is not valid UTF-8. The session is then still created, with "{}"
    // as its metadata.
    try {
      std::string written = metadata.dump();
      if (!written.empty()) contextMetadataJSON = std::move(written);
    } catch (const nlohmann::json::exception&) {
    }
  }

  auto creating = database_.knowledge().chat().createChatSession(
      std::move(namespaces), modelId, std::move(contextItemIds), {}, {}, contextType, contextMetadataJSON);
  const std::optional<std::int64_t> sessionId = co_await std::move(creating);
  // The engine is given only an id that was really stored, so a failed creation leaves the
  // browser's open session as it was.
  if (!sessionId) co_return chatAPIError("Could not create session.", 500);

  // The new session becomes the browser interface's current one, which stops an answer it was giving
  // in another of its sessions.
  auto loading = engine_.loadSession(*sessionId);
  // The reply waits for the load, so the client does not receive the new id while the engine is
  // still switching.
  co_await std::move(loading);

  co_return HTTPResponse::json(WebServer::APIChatCreateSessionResponse{true, *sessionId}, 201, {});
}

asio::awaitable<HTTPResponse> WebChatSessionHandlers::handleChatSessionGetAPI(std::int64_t sessionId) {
  auto loading = database_.knowledge().chat().loadChatSessionAsync(sessionId);
  ChatStore::ChatSessionLoad load = co_await std::move(loading);
  if (!load.session) co_return chatAPIError("Not found", 404);

  WebServer::APIChatSessionDetailResponse response;
  response.session = summary(*load.session);
  // The count and the preview are taken from the loaded messages, so they agree with the list in
  // the same reply; no messages give 0 and an empty preview. Both must be read before the messages
  // are moved into the rewrite below. The preview is the stored text, without rewritten links.
  response.session.messageCount = static_cast<std::int64_t>(load.messages.size());
  response.session.firstMessagePreview =
      load.messages.empty() ? std::string() : load.messages.front().content;
  auto rewriting = rewriteChatMessagesForWeb(std::move(load.messages));
  response.messages = co_await std::move(rewriting);
  co_return HTTPResponse::json(response, 200, {});
}

asio::awaitable<WebServer::StableUUIDByItemId> WebChatSessionHandlers::stableUUIDs(
    std::vector<std::int64_t> itemIds) {
  // unique() removes only neighbouring repeats, so the sort must come first: 7, 3, 7 becomes 3, 7.
  std::sort(itemIds.begin(), itemIds.end());
  itemIds.erase(std::unique(itemIds.begin(), itemIds.end()), itemIds.end());
  WebServer::StableUUIDByItemId uuids;
  // Leaving here also spares text without citations the wait for the database's start-up.
  if (itemIds.empty()) co_return uuids;
  auto waiting = database_.waitForStartupReady();
  co_await std::move(waiting);
  const std::string language(rawValue(LanguageSettings::current(defaults_)));
  auto reading = database_.items().getTimelineBulkInfoAsync(std::move(itemIds), language, false);
  const ItemStore::TimelineBulkInfoMap infos = co_await std::move(reading);
  for (const auto& [itemId, info] : infos) {
    // An item without a UUID gets no entry, so the map can be smaller than the list of ids.
    if (info.stableUUID && !info.stableUUID->empty()) uuids.emplace(itemId, *info.stableUUID);
  }
  co_return uuids;
}

// The parameters are taken by value because the coroutine's frame must own them while the lookup
// is suspended. Existing citation links are rewritten first, and the markers are then linked in
// the resulting text.
asio::awaitable<std::string> WebChatSessionHandlers::rewriteChatMarkdownForWeb(
    std::string markdown, std::vector<ChatCitation> citations, std::vector<std::int64_t> citedItemIds) {
  std::vector<std::int64_t> itemIds = std::move(citedItemIds);
  for (const std::int64_t id : WebServer::extractChatCitationItemIds(markdown)) itemIds.push_back(id);
  for (const ChatCitation& citation : citations) itemIds.push_back(citation.itemId);
  if (itemIds.empty()) co_return markdown;
  auto looking = stableUUIDs(std::move(itemIds));
  const WebServer::StableUUIDByItemId uuids = co_await std::move(looking);
  co_return WebServer::linkifyChatCitationMarkersToWeb(
      WebServer::rewriteChatCitationLinksToWeb(markdown, uuids), citations, uuids);
}

// Works in two passes around a single lookup: the first collects the ids of all messages, the
// second builds the replies. The first adds exactly one citation list per record, even an empty
// one, so that index i means the same message in both vectors.
asio::awaitable<std::vector<WebServer::APIChatMessage>> WebChatSessionHandlers::rewriteChatMessagesForWeb(
    std::vector<ChatStore::ChatMessageRecord> records) {
  std::vector<std::vector<ChatCitation>> citationsByRecord;
  citationsByRecord.reserve(records.size());
  std::vector<std::int64_t> itemIds;
  for (const ChatStore::ChatMessageRecord& record : records) {
    citationsByRecord.push_back(
        WebServer::decodeChatCitationsJSON(record.citationsJSON, kMaxStoredCitations));
    for (const std::int64_t id : WebServer::extractChatCitationItemIds(record.content)) itemIds.push_back(id);
    for (const ChatCitation& citation : citationsByRecord.back()) itemIds.push_back(citation.itemId);
  }
  auto looking = stableUUIDs(std::move(itemIds));
  const WebServer::StableUUIDByItemId uuids = co_await std::move(looking);

  std::vector<WebServer::APIChatMessage> messages;
  messages.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChatStore::ChatMessageRecord& record = records[i];
    WebServer::APIChatMessage message;
    message.id = record.id;
    message.role = record.role;
    message.content = WebServer::linkifyChatCitationMarkersToWeb(
        WebServer::rewriteChatCitationLinksToWeb(record.content, uuids), citationsByRecord[i], uuids);
    message.createdAt = WebServer::chatAPITime(record.createdAt);
    messages.push_back(std::move(message));
  }
  co_return messages;
}

// ---- the combined handlers ----

asio::awaitable<HTTPResponse> WebContentHandlersWithChat::handleChatSessionsListAPI(
    const HTTPRequest& request) {
  // The inner coroutine is returned as it is and starts only when awaited. It holds the request by
  // reference, so the request must live until the awaitable has finished.
  return chat_.handleChatSessionsListAPI(request);
}
asio::awaitable<HTTPResponse> WebContentHandlersWithChat::handleChatSessionCreateAPI(
    const HTTPRequest& request) {
  return chat_.handleChatSessionCreateAPI(request);
}
asio::awaitable<HTTPResponse> WebContentHandlersWithChat::handleChatSessionGetAPI(std::int64_t sessionId) {
  return chat_.handleChatSessionGetAPI(sessionId);
}
asio::awaitable<HTTPResponse> WebContentHandlersWithChat::handleChatMessageSendAPI(
    std::int64_t sessionId, const HTTPRequest& request) {
  return chat_.handleChatMessageSendAPI(sessionId, request);
}
HTTPHandlerResult WebContentHandlersWithChat::handleChatStreamSSE(std::int64_t sessionId) {
  return chat_.handleChatStreamSSE(sessionId);
}
// The page is built at once by a static function; the coroutine only gives it the awaitable form
// that the route expects.
asio::awaitable<HTTPResponse> WebContentHandlersWithChat::handleChatPage(const HTTPRequest& request) {
  co_return WebChatSessionHandlers::handleChatPage(request);
}

}  // namespace quorvel
