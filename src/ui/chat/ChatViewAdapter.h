// The one object through which the chat views see and drive the conversation model: it mirrors the
// model's messages, loading, statistics, restored context and thinking states into published
// values, keeps the saved sessions the history sheet lists, builds the current session's deep link
// and offers every command the views call. Every assignment to a published value is announced,
// equal or not; the views react to each. Main queue only; the tasks it starts find it gone when it
// was destroyed in the meantime.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/shell/Observable.h"
#include "database/knowledge/ChatStore.h"
#include "knowledge/chat/ChatModel.h"
#include "ui/chat/ChatViewAdapting.h"

namespace quorvel {

class Pasteboard;
class SourcesDatabase;
class AlertPresenter;
class DateStringCache;
class FolderPicker;
struct MarkdownExportRow;
namespace platform {
class Clock;
class MainQueue;
class NotificationCenter;
class UserDefaults;
}  // namespace platform

class ChatViewAdapter final : public ChatViewAdapting {
 public:
  using Date = std::chrono::system_clock::time_point;

  // One saved session as the history sheet lists it. Equality takes all nine fields.
  struct HistoryEntry {
    std::int64_t id = 0;
    std::string rawTitle;
    // The session's earliest message, empty without messages.
    std::string preview;
    Date updatedAt{};
    std::optional<Date> pinnedAt;
    std::int64_t messageCount = 0;
    std::string modelId;
    std::string contextTypeRaw;
    std::string contextMetadataJSON;

    bool operator==(const HistoryEntry&) const = default;

    // The trimmed title, else the trimmed preview, else "(No title)".
    std::string displayTitle() const;
    // "1 message • 5 min. ago", "3 messages • …": the count, then the update time relative to the
    // clock's now in the user's locale (short units; one formatter serves every entry).
    std::string metadataLine(const platform::Clock& clock) const;
    // unknown for a stored text that is no context type.
    ChatSessionContextType contextType() const;
    // The one-line caption of the saved scope.
    std::string contextSummary() const;
  };

  static HistoryEntry makeHistoryEntry(const ChatStore::ChatSessionRecord& record);
  // "tessaro://chat?session=42&set=S"; the Set is left out when absent or blank, and its value is
  // encoded so it cannot end the query item. Nothing for a session id below 1.
  static std::optional<std::string> buildChatSessionDeepLink(std::int64_t sessionId,
                                                             const std::optional<std::string>& setId);

  // What the views observe.
  struct Published {
    Observable<std::vector<ChatMessage>> messages;
    Observable<bool> isLoading;
    Observable<std::optional<std::string>> statusLine;
    // One line, or two joined by a line feed.
    Observable<std::string> contextDescription;
    Observable<ChatSessionContextType> contextKind{ChatSessionContextType::all};
    // Each increment asks the composer to take the focus / to clear its draft.
    Observable<std::int64_t> focusToken{0};
    Observable<std::int64_t> resetDraftToken{0};
    Observable<bool> showHistory{false};
    Observable<std::vector<HistoryEntry>> historySessions;
    // None while a live scope is shown.
    Observable<std::optional<RestoredContextState>> restoredContextState;
    Observable<ChatThinkingStates> thinkingStates;
    Observable<std::optional<std::string>> inputDisabledReason;
    Observable<std::optional<std::string>> currentChatSessionDeepLink;
    Observable<std::optional<std::string>> historyPresentationDisabledReason;
  };

  struct Services {
    SourcesDatabase* database = nullptr;                    // the shared database when null
    platform::NotificationCenter* notifications = nullptr;  // the shared centre when null
    Pasteboard* pasteboard = nullptr;                       // required
    platform::UserDefaults* defaults = nullptr;             // the standard settings when null
    platform::Clock* clock = nullptr;                       // the system clock when null
    platform::MainQueue* mainQueue = nullptr;               // the shared main queue when null
    // The transcript export's save dialog and alerts (no export without them) and where its file
    // work runs (the global queue when empty).
    FolderPicker* folderPicker = nullptr;
    AlertPresenter* alerts = nullptr;
    asio::any_io_executor fileWorkExecutor;
  };

  // On the main queue: takes the model's messages, loading and statistics, builds the status line
  // and registers with the model, which replays its state at once.
  ChatViewAdapter(std::shared_ptr<ChatModel> model, Services services);
  ~ChatViewAdapter() override;
  ChatViewAdapter(const ChatViewAdapter&) = delete;
  ChatViewAdapter& operator=(const ChatViewAdapter&) = delete;

  const Published& published() const { return published_; }
  ChatModel& model() const { return *model_; }
  const ChatViewAdapterHooks& hooks() const { return hooks_; }
  // The model's last context statistics.
  const std::optional<ChatContextStats>& contextStats() const { return contextStats_; }
  bool hasDeferredHistoryMessages() const { return deferredHistoryMessages_.has_value(); }

  // ---- ChatViewAdapting ------------------------------------------------------------------------
  void setHooks(ChatViewAdapterHooks hooks) override { hooks_ = std::move(hooks); }
  // No statistics, restored context or deep link; the status line again; draft reset, then focus.
  void handleStartNewChat() override;
  const std::optional<std::string>& inputDisabledReason() const override {
    return published_.inputDisabledReason.get();
  }
  void setInputDisabledReason(std::optional<std::string> reason) override {
    setInputDisabled(std::move(reason));
  }
  // Readiness hook, existence check, bracket, preparation hook, the model's load, the snapshot, the
  // loaded state, completion hook, bracket closed: true when the session was loaded. False, with
  // nothing changed, when the hook declines or no session has the id.
  asio::awaitable<bool> loadHistorySession(std::int64_t id) override;
  asio::awaitable<bool> loadHistorySessionForDeepLink(std::int64_t id) override;
  // Drops the restored context, then shows the caption and kind.
  void setContext(std::string description, ChatSessionContextType kind) override;
  // Assigns only a different reason.
  void setHistoryPresentationDisabledReason(std::optional<std::string> reason) override;
  void requestFocus() override;

  // ---- Commands ----------------------------------------------------------------------------------
  void setInputDisabled(std::optional<std::string> reason);
  // The views write it when the sheet is dismissed; false publishes the messages held back while the
  // sheet was shown.
  void setShowHistory(bool shown);
  asio::awaitable<void> send(std::string text);
  asio::awaitable<void> editLastPrompt(std::string text);
  // Each starts a main-queue task and returns at once.
  void cancelSend();
  // The preparation hook alone when set, else the model's reset keeping the scope, then
  // handleStartNewChat().
  void startNewChat();
  // Nothing while a disabled reason is set; else the sheet opens on the last list and the list is
  // reloaded.
  void presentHistory();
  // The last reload to finish sets the list.
  asio::awaitable<void> reloadHistorySessions();
  // The title is trimmed first.
  asio::awaitable<void> renameHistorySession(std::int64_t id, std::string title);
  asio::awaitable<void> setHistorySessionPinned(std::int64_t id, bool isPinned);
  asio::awaitable<void> deleteHistorySession(std::int64_t id);
  asio::awaitable<void> deleteAllHistorySessions();
  bool canCopyCurrentChatSessionLink() const { return published_.currentChatSessionDeepLink->has_value(); }
  // False, with the pasteboard untouched, without a link.
  bool copyCurrentChatSessionLink();

  // ---- Transcript copy and export ------------------------------------------------------------------
  enum class TranscriptExportMode { chatOnly, chatWithSources };

  // One message as the export sees it.
  struct TranscriptExportMessage {
    bool isUser = false;
    std::string content;
    std::vector<ChatCitation> citations;
    bool operator==(const TranscriptExportMessage&) const = default;
  };

  // One section of the sources appendix.
  struct TranscriptExportSourceSection {
    std::int64_t citationNumber = 0;
    std::string title;
    std::optional<std::string> summary;
    std::optional<std::string> content;
    bool operator==(const TranscriptExportSourceSection&) const = default;
  };

  // The number an answer shows and the database id of the item behind it.
  struct CitationReference {
    std::int64_t citationNumber = 0;
    std::int64_t itemId = 0;
    bool operator==(const CitationReference&) const = default;
  };

  // Some answer has markers or citation links a copy without citations would drop.
  bool canCopyTranscriptWithCitations() const;
  // The whole conversation as Markdown; with no messages the pasteboard keeps what it held.
  void copyTranscript(bool includeCitations);
  // An answer with its citations as links, or with them stripped; a prompt as it is.
  void copyMessage(const ChatMessage& message, bool includeCitations);
  // Fixes the messages, the mode and the instant, then starts a main-queue task that asks for the
  // file and writes it; returns at once.
  void exportTranscript(TranscriptExportMode mode);

  // The date line: the instant in the date display setting's pattern, Gregorian, in the locale
  // and time zone.
  static std::string formattedExportDateString(Date date, const platform::UserDefaults& defaults,
                                               std::string_view localeId, std::string_view timeZoneId);
  // The sanitised title (or "tessaro-chat"), a space, the instant's day key and ".md".
  static std::string suggestedExportFilename(const std::optional<std::string>& title, Date date,
                                             const DateStringCache& dates);
  // The title without characters a file name cannot hold, white space collapsed, no spaces or full
  // stops at the ends, at most 120 characters and short enough that the suggested name keeps
  // within 255 bytes; nothing when nothing is left.
  static std::optional<std::string> sanitizedExportFilenameBase(const std::optional<std::string>& title);
  // For every number the answers cite, the item of the first answer whose citations hold it;
  // ascending by number.
  static std::vector<CitationReference> resolvedCitationReferences(
      const std::vector<TranscriptExportMessage>& messages);
  // One read of the rows and summaries of the cited items; a missing item, or one with neither
  // summary nor content, has no section.
  static asio::awaitable<std::vector<TranscriptExportSourceSection>> resolveSourceSections(
      std::vector<TranscriptExportMessage> messages, SourcesDatabase& database);
  // The AI title, else the title, else the display name, trimmed; "Untitled Note" when all are blank.
  static std::string sourceTitle(const MarkdownExportRow& row);
  // Title, date line, transcript and, with sources, the appendix; no final line feed.
  static std::string buildExportMarkdown(const std::vector<TranscriptExportMessage>& messages,
                                         TranscriptExportMode mode, const std::string& dateString,
                                         std::vector<TranscriptExportSourceSection> sourceSections);
  // Resolves the sections (with sources), builds the text and writes it atomically as UTF-8.
  // Throws the write's error.
  static asio::awaitable<void> exportTranscriptToFile(std::vector<TranscriptExportMessage> messages,
                                                      TranscriptExportMode mode, std::string dateString,
                                                      std::filesystem::path file, SourcesDatabase& database);

 private:
  class ModelObserver;
  friend class ModelObserver;
  using Liveness = std::weak_ptr<ChatViewAdapter*>;

  static ChatViewAdapter* alive(const Liveness& liveness);
  // Runs the task on the main queue after the caller has returned.
  void startTask(std::function<asio::awaitable<void>()> makeTask);
  static asio::awaitable<void> runStartNewChat(Liveness liveness, std::shared_ptr<ChatModel> model,
                                               std::function<asio::awaitable<void>()> preparation);
  static asio::awaitable<void> runCancelSend(std::shared_ptr<ChatModel> model);
  static asio::awaitable<void> runReload(Liveness liveness);

  // The model's notifications.
  void modelDidUpdateMessages(const std::vector<ChatMessage>& messages);
  void modelDidChangeLoading(bool isLoading);
  void modelDidUpdateContextStats(const std::optional<ChatContextStats>& stats);
  void modelDidRestoreContext(const RestoredContextState& state);
  void modelDidUpdateThinkingStates(const ChatThinkingStates& states);
  void modelDidUpdateContextItems(std::int64_t sessionId);

  void updateStatusLine();
  void publishDeferredHistoryMessagesIfNeeded();
  void applyRestoredContext(const std::optional<RestoredContextState>& state);
  void applyLoadedHistoryState(const RestoredContextState& state);
  std::optional<std::string> currentSetId() const;
  void assertOnMainQueue(const char* operation) const;

  // Transcript copy and export.
  void copyToPasteboard(const std::string& text);
  void presentExportInfoAlert(const std::string& message);
  std::vector<TranscriptExportMessage> transcriptExportMessages() const;
  static asio::awaitable<void> runExportTranscript(Liveness liveness, TranscriptExportMode mode,
                                                   std::vector<TranscriptExportMessage> messages,
                                                   std::string dateString, Date date);

  std::shared_ptr<ChatModel> model_;
  SourcesDatabase& database_;
  platform::NotificationCenter& notifications_;
  Pasteboard& pasteboard_;
  platform::UserDefaults& defaults_;
  platform::Clock& clock_;
  platform::MainQueue& mainQueue_;

  Published published_;
  std::optional<ChatContextStats> contextStats_;
  std::optional<std::vector<ChatMessage>> deferredHistoryMessages_;
  ChatViewAdapterHooks hooks_;
  std::shared_ptr<ModelObserver> observer_;
  // Dropped first in the destructor: a task under way then finds nothing.
  std::shared_ptr<ChatViewAdapter*> liveness_;

  FolderPicker* folderPicker_ = nullptr;
  AlertPresenter* alerts_ = nullptr;
  asio::any_io_executor fileWorkExecutor_;
};

}  // namespace quorvel
