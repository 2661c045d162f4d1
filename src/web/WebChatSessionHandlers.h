// The chat sessions of the browser interface: listing the current Set's stored sessions, creating
// one over the active sources or one item, and reading one with its messages, whose citations are
// rewritten into web links. The same sessions as the desktop history, through the same chat engine.
// WebContentHandlersWithChat hands the chat routes here and every other route on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/knowledge/ChatStore.h"
#include "knowledge/chat/ChatRecords.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/WebContentHandlers.h"
#include "web/WebServer.h"

namespace quorvel {

class ChatEngine;
class SourcesDatabase;
namespace platform {
class UserDefaults;
}

class WebChatSessionHandlers {
 public:
  // Each null member means the program's own.
  struct Options {
    SourcesDatabase* database = nullptr;         // SourcesDatabase::shared()
    platform::UserDefaults* defaults = nullptr;  // the standard settings store
    ChatEngine* engine = nullptr;                // one forwarding to the shared chat controller
  };

  static constexpr std::int64_t kDefaultSessionPageSize = 50;
  static constexpr std::int64_t kMaxSessionPageSize = 200;
  // Bounds the work a stored message's citations can cause.
  static constexpr std::size_t kMaxStoredCitations = 512;

  static constexpr std::string_view kWebContextType = "web";
  static constexpr std::string_view kSelectionContextType = "selection";

  WebChatSessionHandlers();
  explicit WebChatSessionHandlers(Options options);
  ~WebChatSessionHandlers();
  WebChatSessionHandlers(const WebChatSessionHandlers&) = delete;
  WebChatSessionHandlers& operator=(const WebChatSessionHandlers&) = delete;

  // GET "/api/chat/sessions": the page of "page" (from 1, lowered to the last page) of "pageSize"
  // (1 to 200, 50 when missing or unreadable) sessions, newest update first. Always 200.
  asio::awaitable<HTTPResponse> handleChatSessionsListAPI(const HTTPRequest& request);
  // POST "/api/chat/sessions": 201 with the new session, which the chat engine then holds as its
  // current one; 400, 404 or 500 with the reason. A body that does not read asks for nothing.
  asio::awaitable<HTTPResponse> handleChatSessionCreateAPI(const HTTPRequest& request);
  // GET "/api/chat/sessions/{id}": 200 with the session and every message, oldest first; 404 "Not
  // found" for a session that is not the current Set's. The chat engine is not touched.
  asio::awaitable<HTTPResponse> handleChatSessionGetAPI(std::int64_t sessionId);

  // An answer's citation links and markers as web links: one UUID lookup for all its ids, none
  // when it has none (the Markdown then comes back as it is).
  asio::awaitable<std::string> rewriteChatMarkdownForWeb(std::string markdown,
                                                         std::vector<ChatCitation> citations,
                                                         std::vector<std::int64_t> citedItemIds);
  // Every stored message, whatever its role, with its own citations linked; one UUID lookup for the
  // whole list, none when no message holds a link or a citation.
  asio::awaitable<std::vector<WebServer::APIChatMessage>> rewriteChatMessagesForWeb(
      std::vector<ChatStore::ChatMessageRecord> records);

 private:
  // The UUIDs of the ids (repeats dropped, ascending) in one bulk read after the start-up; no
  // read at all for no ids.
  asio::awaitable<WebServer::StableUUIDByItemId> stableUUIDs(std::vector<std::int64_t> itemIds);
  static WebServer::APIChatSessionSummary summary(const ChatStore::ChatSessionRecord& record);

  SourcesDatabase& database_;
  platform::UserDefaults& defaults_;
  std::unique_ptr<ChatEngine> ownEngine_;
  ChatEngine& engine_;
};

// The content handlers with the chat session routes answered by WebChatSessionHandlers and every
// other route by the handlers given.
class WebContentHandlersWithChat final : public ForwardingWebContentHandlers {
 public:
  WebContentHandlersWithChat(WebContentHandlers& others, WebChatSessionHandlers& chat)
      : ForwardingWebContentHandlers(others), chat_(chat) {}

  asio::awaitable<HTTPResponse> handleChatSessionsListAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleChatSessionCreateAPI(const HTTPRequest& request) override;
  asio::awaitable<HTTPResponse> handleChatSessionGetAPI(std::int64_t sessionId) override;

 private:
  WebChatSessionHandlers& chat_;
};

}  // namespace quorvel
