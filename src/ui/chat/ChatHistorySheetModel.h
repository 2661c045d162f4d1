// The chat history sheet's state and derived lists, apart from its widgets: search text, selected
// scope, the current Set's name, the session being opened or renamed and the delete-all
// confirmation; the pills, the content to show and the sections, recomputed from the adapter's
// saved sessions on every read. History changes only through the adapter's commands. One model
// lives while the sheet is shown; its tasks find it gone once it is destroyed. Main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shell/Observable.h"
#include "database/sources/SetManager.h"
#include "platform/NotificationCenter.h"
#include "ui/chat/ChatHistoryPresentation.h"
#include "ui/chat/ChatViewAdapter.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
class UserDefaults;
}  // namespace platform

class ChatHistorySheetModel {
 public:
  using Entry = ChatViewAdapter::HistoryEntry;
  using ListSets = std::function<asio::awaitable<std::vector<SetManager::DataSet>>()>;

  static constexpr std::string_view kDeleteAllAlertTitle = "Delete all chat history across all Sets?";
  static constexpr std::chrono::milliseconds kLoadDelay{80};

  struct Services {
    platform::UserDefaults* defaults = nullptr;             // the standard settings when null
    platform::NotificationCenter* notifications = nullptr;  // the shared centre when null
    platform::Clock* clock = nullptr;                       // the system clock when null
    platform::MainQueue* mainQueue = nullptr;               // the shared main queue when null
    ListSets listSets;                                      // the shared Set manager's when empty
    // The user's calendar for the day groups; the current one when empty.
    std::function<std::unique_ptr<icu::Calendar>()> makeCalendar;
  };

  // One pill of the filter bar: "All" has no category and no dot.
  struct ScopePill {
    std::optional<ChatHistoryScopeCategory> category;
    std::string label;
    int count = 0;
    bool isSelected = false;
    bool operator==(const ScopePill&) const = default;
  };

  enum class Content { noHistory, noMatches, list };

  // "This permanently deletes saved chat sessions in every Set, not only <name>."
  static std::string deleteAllAlertMessage(std::string_view setName);
  // The first Set whose id equals the trimmed id: its name when not blank, else its id; without
  // one the trimmed id, else "Current Set".
  static std::string resolveCurrentSetName(std::string_view storedId,
                                           const std::vector<SetManager::DataSet>& sets);

  // Observes the adapter's list and the Set notices; nothing is loaded until appeared().
  ChatHistorySheetModel(ChatViewAdapter& adapter, Services services);
  ~ChatHistorySheetModel();
  ChatHistorySheetModel(const ChatHistorySheetModel&) = delete;
  ChatHistorySheetModel& operator=(const ChatHistorySheetModel&) = delete;

  // Called after every change of the state or of the adapter's list; the view re-renders.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  // Closes the sheet.
  void setOnDismiss(std::function<void()> onDismiss) { onDismiss_ = std::move(onDismiss); }

  // ---- State -------------------------------------------------------------------------------------
  const std::string& searchText() const { return searchText_; }
  const std::optional<ChatHistoryScopeCategory>& selectedScope() const { return selectedScope_; }
  const std::string& currentSetName() const { return currentSetName_; }
  const std::optional<std::int64_t>& loadingEntryId() const { return loadingEntryId_; }
  const std::optional<Entry>& sessionBeingRenamed() const { return sessionBeingRenamed_; }
  bool showingDeleteAllConfirmation() const { return showingDeleteAllConfirmation_; }

  // ---- Derived, never cached ------------------------------------------------------------------
  const std::vector<Entry>& historySessions() const;
  std::vector<Entry> searchMatchedEntries() const;
  std::vector<Entry> filteredEntries() const;
  std::map<ChatHistoryScopeCategory, int> scopeCounts() const;
  std::vector<ChatHistorySectionModel> sections() const;
  // "All" with the match count, then each filterable category with matches.
  std::vector<ScopePill> scopePills() const;
  Content content() const;
  // "Set · " and the name.
  std::string setLine() const { return "Set · " + currentSetName_; }
  std::string deleteAllAlertMessage() const { return deleteAllAlertMessage(currentSetName_); }
  bool canDeleteAll() const { return !historySessions().empty(); }
  bool showsClearSearch() const { return !searchText_.empty(); }

  // ---- Actions --------------------------------------------------------------------------------
  // The sheet came on screen: one task reloads the history, then the Set name.
  void appeared();
  void setSearchText(std::string text);
  // "All" selects none; a category selects it, or none when it already was selected.
  void selectPill(std::optional<ChatHistoryScopeCategory> category);
  // Empties the search and selects "All".
  void showAll();
  // Nothing while a session is being opened; else waits the short delay on the clock, loads the
  // session and closes the sheet when it was opened. The loading mark is cleared in every case.
  void activate(const Entry& entry);
  void togglePin(const Entry& entry);
  void deleteEntry(const Entry& entry);
  void beginRename(const Entry& entry);
  // Renames with the text as typed and closes the rename sheet once the rename and reload ended.
  void saveRename(std::string title);
  void cancelRename();
  void requestDeleteAll();
  void cancelDeleteAll();
  // Deletes every Set's sessions; the sheet stays open.
  void confirmDeleteAll();

 private:
  using Liveness = std::weak_ptr<ChatHistorySheetModel*>;
  static ChatHistorySheetModel* alive(const Liveness& liveness);
  void startTask(std::function<asio::awaitable<void>()> makeTask);
  void changed();
  static asio::awaitable<void> refreshHistoryAndSetName(Liveness liveness);
  static asio::awaitable<void> refreshCurrentSetName(Liveness liveness);
  static asio::awaitable<void> runActivate(Liveness liveness, std::int64_t id);
  static asio::awaitable<void> runRename(Liveness liveness, std::int64_t id, std::string title);

  ChatViewAdapter& adapter_;
  platform::UserDefaults& defaults_;
  platform::NotificationCenter& notifications_;
  platform::Clock& clock_;
  platform::MainQueue& mainQueue_;
  ListSets listSets_;
  std::function<std::unique_ptr<icu::Calendar>()> makeCalendar_;

  std::function<void()> onChange_;
  std::function<void()> onDismiss_;
  std::optional<Entry> sessionBeingRenamed_;
  bool showingDeleteAllConfirmation_ = false;
  std::string searchText_;
  std::optional<ChatHistoryScopeCategory> selectedScope_;
  std::string currentSetName_ = "Current Set";
  std::optional<std::int64_t> loadingEntryId_;

  ObservationToken historyObservation_;
  platform::NotificationCenter::Observation currentSetObservation_;
  platform::NotificationCenter::Observation dataSetsObservation_;
  // Dropped first in the destructor: a task under way then finds nothing.
  std::shared_ptr<ChatHistorySheetModel*> liveness_;
};

}  // namespace quorvel
