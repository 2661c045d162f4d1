// What a chat covers and what the chat scope resolver publishes about it: the conversation scope,
// the committed search it may stand for, and the interface state derived from both. The resolver,
// the detail sidebar, the toolbar's chat buttons and the chat model share these values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knowledge/SelectionModel.h"

namespace quorvel {

// The stored context type of a chat session; raw values equal the case names.
enum class ChatSessionContextType { all, help, item, items, day, daypart, tag, search, unknown };

std::string_view toString(ChatSessionContextType type);
// Exact, case-sensitive match of a raw value.
std::optional<ChatSessionContextType> chatSessionContextTypeFromString(std::string_view raw);
// What a session's stored context type (trimmed) stands for, also when the web interface stored it:
// its chat with one item ("selection") is an item chat and its chat with the library ("web") a
// library chat. Unknown for anything else.
ChatSessionContextType storedChatSessionContextType(std::string_view raw);

// The committed search: its trimmed query text (possibly empty) and the row ids of its results in
// result order, duplicates kept.
struct ScopeSearchContext {
  std::string queryText;
  std::vector<std::int64_t> itemIds;
  bool operator==(const ScopeSearchContext&) const = default;
};

class ConversationScope {
 public:
  using Date = std::chrono::system_clock::time_point;
  struct Search {
    ScopeSearchContext context;
    bool operator==(const Search&) const = default;
  };
  // The selection's payloads, with its equality.
  using Item = TimelineSelection::Item;
  using Items = TimelineSelection::Items;
  using Day = TimelineSelection::Day;
  using Daypart = TimelineSelection::Daypart;
  using Tag = TimelineSelection::Tag;
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Help {
    bool operator==(const Help&) const = default;
  };
  using Value = std::variant<Search, Item, Items, Day, Daypart, Tag, All, Help>;

  static ConversationScope search(ScopeSearchContext context) {
    return ConversationScope(Search{std::move(context)});
  }
  static ConversationScope item(std::int64_t itemId) { return ConversationScope(Item{itemId}); }
  static ConversationScope items(std::vector<std::int64_t> ids) {
    return ConversationScope(Items{std::move(ids)});
  }
  static ConversationScope day(Date day) { return ConversationScope(Day{day}); }
  static ConversationScope daypart(Date day, std::int64_t startHour, std::int64_t endHour) {
    return ConversationScope(Daypart{day, startHour, endHour});
  }
  static ConversationScope tag(std::string name) { return ConversationScope(Tag{std::move(name)}); }
  static ConversationScope all() { return ConversationScope(All{}); }
  static ConversationScope help() { return ConversationScope(Help{}); }

  // No selection gives all; a list of items loses its repeated ids, each kept at its first place.
  static ConversationScope from(const std::optional<TimelineSelection>& selection);

  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }

  ChatSessionContextType contextType() const;
  // The chat header's caption ("Chatting with: 2 items").
  std::string displayLabel() const;

  // Same case and equal payloads: ids in order, dates as the same instant, tag names by canonical
  // equivalence (NFC).
  bool operator==(const ConversationScope&) const = default;

 private:
  explicit ConversationScope(Value value) : value_(std::move(value)) {}
  Value value_;
};

// The resolver's textual form of a scope, for its log line: "all", "help", "item(42)",
// "items(3,5)", "day(1718000000)", "daypart(1718000000,9,12)", "tag(\"x\")",
// "search(\"budget\",1)" (query text and number of result ids). Dates are seconds since 1970, with
// a fraction only when there is one; texts are quoted and escaped as JSON strings, so a line
// break in data never splits the line. Locale-free.
std::string describe(const ConversationScope& scope);

// What the sidebar tabs, the chat input and the toolbar's chat buttons show.
struct ScopeUIState {
  bool summaryEnabled = false;
  bool originalEnabled = false;
  bool chatEnabled = true;
  std::optional<std::string> chatInputDisabledReason;
  std::string displayLabel;
  bool selectionChatEnabled = false;
  std::string allChatButtonTitle;
  std::string allChatButtonToolTip;
  bool operator==(const ScopeUIState&) const = default;
};

// What one resolution is computed from.
struct ScopeResolverInputs {
  std::optional<TimelineSelection> selection;
  std::optional<ScopeSearchContext> searchContext;
  bool isHelpDocsMode = false;
  bool isChatRetrievalMode = false;
  std::optional<std::string> itemInputDisabledReason;
  bool operator==(const ScopeResolverInputs&) const = default;
};

struct ScopeResolution {
  static constexpr std::string_view kLibraryButtonTitle = "Library";
  static constexpr std::string_view kLibraryButtonToolTip = "Chat with Library";
  static constexpr std::string_view kFilteredButtonTitle = "Filtered";
  static constexpr std::string_view kFilteredButtonToolTip = "Chat with filtered results";

  ConversationScope conversationScope = ConversationScope::all();
  // Always the input selection, also while the scope is frozen.
  std::optional<TimelineSelection> inspectionSelection;
  std::optional<ScopeSearchContext> searchContext;
  // The scope is held at what it was when chat-retrieval mode began.
  bool isFrozenByChatRetrieval = false;
  ScopeUIState ui;

  bool operator==(const ScopeResolution&) const = default;

  // The value before the first resolution: the library, nothing selected, no search.
  static ScopeResolution initial();

  // Pure. The scope is, by the first rule that applies: help in help-docs mode, the frozen scope in
  // chat-retrieval mode, the committed search, the selection. The item's disabled reason applies
  // only to an item scope.
  static ScopeResolution resolve(const ScopeResolverInputs& inputs,
                                 const std::optional<ConversationScope>& frozenConversationScope);
};

}  // namespace quorvel
