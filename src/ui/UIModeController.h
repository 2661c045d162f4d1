// The mode machine of the main window's timeline: the library, one day's summary view, the items
// of one chat answer, or the built-in documentation. It decides which transitions are allowed,
// keeps the selection from before the documentation and the search namespaces in step, and tells
// its observers about every change. Main queue only; it presents nothing itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/shell/WeakObserverTable.h"
#include "database/ItemNotifications.h"
#include "knowledge/ChatCitationLink.h"
#include "knowledge/ConversationScope.h"
#include "knowledge/SelectionModel.h"
#include "platform/NotificationCenter.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"

namespace quorvel {

class HelpDocsReadinessProviding;
class SearchNamespaceScoping;
namespace platform {
class MainQueue;
}

inline constexpr std::string_view quorvelExitSummaryView = "quorvelExitSummaryView";

class UIModeController;

// Who caused a change; the sidebar reads it, the timeline and the scope resolver ignore it.
enum class UIModeTrigger { programmatic, chatSync, legacyNotification, userAction };
std::string_view toString(UIModeTrigger trigger);

struct SummaryViewState {
  std::string dayKey;  // "yyyy-MM-dd"
  std::optional<std::int64_t> startHour;
  std::optional<std::int64_t> endHour;
  bool operator==(const SummaryViewState&) const = default;
};

struct ChatRetrievalState {
  std::vector<std::int64_t> itemIds;
  std::vector<ChatSemanticCitation> semanticCitations;
  std::map<std::int64_t, std::int64_t> citationNumbers;
  std::map<std::int64_t, double> similarityScoresByItemId;
  std::int64_t sessionId = 0;
  // What the conversation is about, when the chat says so: the scope held while the mode lasts, in
  // place of the selection's (after a restart the selection is empty, the restored conversation is
  // about an item).
  std::optional<ConversationScope> conversationScope;
  bool operator==(const ChatRetrievalState&) const = default;
};

class UIMode {
 public:
  struct Normal {
    bool operator==(const Normal&) const = default;
  };
  struct HelpDocs {
    std::string namespaceName;
    bool operator==(const HelpDocs&) const = default;
  };
  using Value = std::variant<Normal, SummaryViewState, ChatRetrievalState, HelpDocs>;

  static UIMode normal() { return UIMode(Normal{}); }
  static UIMode summaryView(SummaryViewState state) { return UIMode(std::move(state)); }
  static UIMode chatRetrieval(ChatRetrievalState state) { return UIMode(std::move(state)); }
  static UIMode helpDocs(std::string namespaceName) { return UIMode(HelpDocs{std::move(namespaceName)}); }

  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  bool isNormal() const { return as<Normal>() != nullptr; }
  bool isSummaryView() const { return as<SummaryViewState>() != nullptr; }
  bool isChatRetrieval() const { return as<ChatRetrievalState>() != nullptr; }
  bool isHelpDocs() const { return as<HelpDocs>() != nullptr; }

  bool operator==(const UIMode&) const = default;

 private:
  explicit UIMode(Value value) : value_(std::move(value)) {}
  Value value_;
};

class UIModeControllerObserver {
 public:
  virtual ~UIModeControllerObserver() = default;
  // On the main queue, after mode() already holds the new mode.
  virtual void uiModeController(UIModeController& controller, const UIMode& mode,
                                const std::optional<UIMode>& previousMode, UIModeTrigger trigger) = 0;
};

class UIModeController final : public SourcesCoordinatorObserver {
 public:
  using Mode = UIMode;
  using Trigger = UIModeTrigger;

  struct Options {
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
  };

  // readiness: HelpDocsReadinessController::shared() when null. Starts normal, with no saved
  // selection and no namespaces, and observes the four legacy notices.
  UIModeController(SelectionModel& selectionModel, SearchNamespaceScoping& searchNamespaceScoper,
                   HelpDocsReadinessProviding* helpDocsReadiness, Options options);
  // The shared centre and main queue. (g++ cannot take "Options options = {}" as a default argument
  // while the class that nests Options is still incomplete.)
  UIModeController(SelectionModel& selectionModel, SearchNamespaceScoping& searchNamespaceScoper,
                   HelpDocsReadinessProviding* helpDocsReadiness = nullptr);
  ~UIModeController() override;
  UIModeController(const UIModeController&) = delete;
  UIModeController& operator=(const UIModeController&) = delete;

  const Mode& mode() const { return mode_; }
  bool isHelpDocsMode() const { return mode_.isHelpDocs(); }
  bool isChatRetrievalMode() const { return mode_.isChatRetrieval(); }
  bool isSummaryViewMode() const { return mode_.isSummaryView(); }

  // Held weakly; the same object registers once; there is no removal.
  void addObserver(const std::shared_ptr<UIModeControllerObserver>& observer);

  // False when the documentation is not ready; true when entered or already in help docs.
  bool enterHelpDocs(std::string namespaceName, Trigger trigger);
  void exitHelpDocs(Trigger trigger);
  void enterChatRetrieval(ChatRetrievalState state, Trigger trigger);
  void exitChatRetrieval(Trigger trigger);
  void enterSummaryView(SummaryViewState state, Trigger trigger);
  void exitSummaryView(Trigger trigger);

  void updateActiveSourceNamespaces(std::vector<std::string> namespaces);

  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>& namespaces,
                                                   bool isHydrated) override;
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>& namespaces) override;

 private:
  // Shared with the notice handlers' queued jobs, which act only while it still points at a live
  // controller.
  using Liveness = std::shared_ptr<UIModeController*>;

  void registerLegacyNotifications();
  void transition(Mode mode, Trigger trigger);
  void notifyObservers(const Mode& mode, const std::optional<Mode>& previousMode, Trigger trigger);
  void syncSearchNamespaces();

  SelectionModel& selectionModel_;
  SearchNamespaceScoping& searchNamespaceScoper_;
  HelpDocsReadinessProviding* helpDocsReadiness_;
  platform::NotificationCenter* center_;
  platform::MainQueue* mainQueue_;
  Liveness liveness_;
  WeakObserverTable<UIModeControllerObserver> observers_;
  std::vector<platform::NotificationCenter::Observation> notificationTokens_;
  std::optional<TimelineSelection> cachedSelectionBeforeHelpDocs_;
  std::vector<std::string> latestSourceNamespaces_;
  Mode mode_ = Mode::normal();
};

}  // namespace quorvel
