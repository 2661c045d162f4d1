// The chat sessions of the browser interface: listing the current Set's stored sessions, creating
// one over the active sources or one item, and reading one with its messages, whose citations are
// rewritten into web links. The same stored sessions as the desktop history, through a chat engine
// of its own that holds the browser's open session apart from the window's.
// WebContentHandlersWithChat hands the chat routes here and every other route on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "database/knowledge/ChatStore.h"
#include "knowledge/chat/ChatControllerTypes.h"
#include "knowledge/chat/ChatEngine.h"
#include "knowledge/chat/ChatRecords.h"
#include "platform/Coroutines.h"
#include "web/api/WebContentHandlers.h"
#include "web/http/HTTPHandlerResult.h"
#include "web/http/HTTPRequest.h"
#include "web/http/HTTPResponse.h"
#include "web/server/WebServer.h"

namespace quorvel {

class SourcesDatabase;
namespace platform {
class Clock;
class UserDefaults;
}  // namespace platform

class WebChatSessionHandlers {
 public:
  // Each null member means the program's own.
  struct Options {
    SourcesDatabase* database = nullptr;         // SourcesDatabase::shared()
    platform::UserDefaults* defaults = nullptr;  // the standard settings store
    // When null, one forwarding to a chat controller of the browser interface's own, made with
    // ownController: not the window's, so that neither changes the other's open session.
    ChatEngine* engine = nullptr;
    // ---- message sending and the event stream: options ----
    // The server whose hub carries streamed answers and whose time limit bounds a plain answer:
    // WebServer::shared() when null, looked up at the first message.
    WebServer* server = nullptr;
    platform::Clock* clock = nullptr;  // Clock::system(): the coalescing and the keep-alive
    // Where streamed answers and stream connections run: the global queue when empty.
    asio::any_io_executor jobExecutor;
    // ---- end message sending and the event stream: options ----
    // The collaborators of the controller made when engine is null (each null one the program's).
    ChatControllerTypes::Options ownController;
  };

  static constexpr std::int64_t kDefaultSessionPageSize = 50;
  static constexpr std::int64_t kMaxSessionPageSize = 200;
  // Bounds the work a stored message's citations can cause.
  static constexpr std::size_t kMaxStoredCitations = 512;

  static constexpr std::string_view kWebContextType = "web";
  static constexpr std::string_view kSelectionContextType = "selection";

  WebChatSessionHandlers();
  explicit WebChatSessionHandlers(Options options);
  // stop() first when an answer may be streaming or a left stream waiting for a reload.
  ~WebChatSessionHandlers();
  WebChatSessionHandlers(const WebChatSessionHandlers&) = delete;
  WebChatSessionHandlers& operator=(const WebChatSessionHandlers&) = delete;

  // GET "/api/chat/sessions": the page of "page" (from 1, lowered to the last page) of "pageSize"
  // (1 to 200, 50 when missing or unreadable) sessions, newest update first. Always 200.
  asio::awaitable<HTTPResponse> handleChatSessionsListAPI(const HTTPRequest& request);
  // POST "/api/chat/sessions": 201 with the new session, which these handlers' chat engine then
  // holds as its current one; 400, 404 or 500 with the reason. A body that does not read asks for nothing.
  asio::awaitable<HTTPResponse> handleChatSessionCreateAPI(const HTTPRequest& request);
  // GET "/api/chat/sessions/{id}": 200 with the session and every message, oldest first; 404 "Not
  // found" for a session that is not the current Set's. The chat engine is not touched.
  asio::awaitable<HTTPResponse> handleChatSessionGetAPI(std::int64_t sessionId);

  // ---- message sending, the event stream and the chat page ----
  static constexpr double kPlainAnswerTimeoutSeconds = 180;
  static constexpr std::int64_t kRetrievalLimit = 100;
  // How long an answer whose last stream client has gone waits for one to come back before it stops.
  static constexpr std::chrono::seconds kLeftSessionGrace{3};
  static constexpr std::size_t kMaxContextItemIds = 512;
  // The fixed context of a selection session whose items give none of their own.
  static constexpr std::string_view kSelectionOverrideContext = "### Context\n\nNo relevant notes found.";

  // How a session's stored context becomes the engine's arguments, read from its record for every
  // message: the trimmed type ("web" when blank), the metadata ("{}" when blank) and at most 512 ids.
  struct MessageContext {
    std::string contextType;
    std::string contextMetadataJSON;
    std::optional<std::string> overrideContext;
    std::optional<std::vector<std::int64_t>> overrideItemIds;
    std::optional<std::vector<std::int64_t>> filterItemIds;

    bool operator==(const MessageContext&) const = default;
  };
  static MessageContext messageContext(const ChatStore::ChatSessionRecord& record);
  // Streams for exactly "1", "true" and "yes" in any case, the value untrimmed.
  static bool wantsStreaming(const HTTPRequest& request);

  // POST "/api/chat/sessions/{id}/messages": the checks, then either the whole answer (200, at
  // most 180 s: 504 after, 500 with the engine's failure) or 202 with the job id at once while the
  // answer streams into the hub. Never fails.
  asio::awaitable<HTTPResponse> handleChatMessageSendAPI(std::int64_t sessionId, const HTTPRequest& request);
  // GET "/api/chat/sessions/{id}/stream": "retry: 1000", then the hub's events of the session with a
  // keep-alive comment every 15 s, until a write fails, the hub's stream ends or the stream's task
  // is cancelled (the connection handler does so when the client goes). No lookup. A client that
  // goes while an answer of the session is being generated stops that generation through the
  // engine's cancel, as a desktop user's Stop would, unless a client follows the session again
  // within kLeftSessionGrace (a reload).
  HTTPHandlerResult handleChatStreamSSE(std::int64_t sessionId);
  // GET "/chat": the page shell with the escaped "sid" and "item" and the chat client script.
  static HTTPResponse handleChatPage(const HTTPRequest& request);
  // Ends the jobs these handlers start and nothing else awaits, and returns once they have ended:
  // the answers being streamed stop through the engine's cancel (as a user's Stop would), the
  // waits of left streams for a reload end at once. No such job starts afterwards: a streamed
  // message then fails in the hub. After the server's stop(), which ends the streams, and before
  // these handlers or the server go.
  asio::awaitable<void> stop();
  // The chat page's image sources: no remote image, whose address could carry chat text away.
  static constexpr std::string_view kChatPageImageSources = "'self' data:";
  // ---- end message sending, the event stream and the chat page ----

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

  // ---- message sending and the event stream: internals ----
  WebServer& server();
  asio::awaitable<std::vector<std::string>> activeNamespaces();
  ChatEngine::SendRequest sendRequest(std::int64_t sessionId, const std::string& text,
                                      const std::vector<std::string>& namespaces,
                                      const MessageContext& context) const;
  asio::awaitable<HTTPResponse> plainAnswer(ChatEngine::SendRequest request);
  asio::awaitable<void> streamingJob(std::int64_t sessionId, std::string jobId, std::string text,
                                     std::vector<std::string> namespaces);
  asio::awaitable<void> streamEvents(std::int64_t sessionId, HTTPStreamingResponse::ChunkWriter write);
  // Starts the job on the executor and keeps it in jobs, unless stop() came: false then.
  bool startJob(std::vector<platform::TaskHandle>& jobs, asio::any_io_executor executor,
                asio::awaitable<void> job);
  // Once a stream's client has gone: the engine's send stops when it is the session's answer in
  // the making and no other client follows the session.
  asio::awaitable<void> stopGenerationOfLeftSession(std::int64_t sessionId, std::string clientId);
  // ---- end message sending and the event stream: internals ----

  SourcesDatabase& database_;
  platform::UserDefaults& defaults_;
  std::unique_ptr<ChatEngine> ownEngine_;
  ChatEngine& engine_;
  // ---- message sending and the event stream: state ----
  WebServer* server_ = nullptr;
  platform::Clock& clock_;
  asio::any_io_executor jobExecutor_;
  // Session id → the job whose answer the engine is generating now, from any job's thread.
  std::mutex generatingMutex_;
  std::map<std::int64_t, std::string> generatingJobBySession_;
  // Under generatingMutex_: the jobs started and not known to have ended, and whether stop() came.
  std::vector<platform::TaskHandle> answerJobs_;
  std::vector<platform::TaskHandle> reloadWaits_;
  bool stopped_ = false;
  // ---- end message sending and the event stream: state ----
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
  asio::awaitable<HTTPResponse> handleChatMessageSendAPI(std::int64_t sessionId,
                                                         const HTTPRequest& request) override;
  HTTPHandlerResult handleChatStreamSSE(std::int64_t sessionId) override;
  asio::awaitable<HTTPResponse> handleChatPage(const HTTPRequest& request) override;

 private:
  WebChatSessionHandlers& chat_;
};

}  // namespace quorvel
