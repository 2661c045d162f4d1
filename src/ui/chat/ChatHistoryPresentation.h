// What the chat history sheet and its rows need to present the adapter's saved sessions, apart from
// the widgets: the scope categories with their labels and tints, the time groups, the section
// model, the named colours, and pure functions that match, filter, count and group entries.
// Nothing here keeps state or touches storage.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/calendar.h>

#include "database/Item.h"
#include "knowledge/ConversationScope.h"
#include "ui/chat/ChatViewAdapter.h"

namespace quorvel {

// The context a saved session was held in, in the filter bar's order.
enum class ChatHistoryScopeCategory { library, notes, search, day, tag, help, context };

inline constexpr ChatHistoryScopeCategory kAllChatHistoryScopeCategories[] = {
    ChatHistoryScopeCategory::library, ChatHistoryScopeCategory::notes, ChatHistoryScopeCategory::search,
    ChatHistoryScopeCategory::day,     ChatHistoryScopeCategory::tag,   ChatHistoryScopeCategory::help,
    ChatHistoryScopeCategory::context};

// "library", "notes", … "context".
std::string_view rawValue(ChatHistoryScopeCategory category);
// "Library", "Items", …; the empty text for context.
std::string_view label(ChatHistoryScopeCategory category);
// The category's sRGB tint; none for context, which is drawn in the secondary foreground colour.
std::optional<TimelineColor> tint(ChatHistoryScopeCategory category);
// False for context only.
bool isFilterable(ChatHistoryScopeCategory category);
bool showsRowLabel(ChatHistoryScopeCategory category);
ChatHistoryScopeCategory chatHistoryScopeCategory(ChatSessionContextType type);

enum class ChatHistoryTimeGroup { pinned, today, yesterday, earlier };

std::string_view rawValue(ChatHistoryTimeGroup group);
// "Pinned", "Today", "Yesterday", "Earlier".
std::string_view title(ChatHistoryTimeGroup group);
// "star.fill" for pinned, none for the others.
std::optional<std::string_view> symbolName(ChatHistoryTimeGroup group);

struct ChatHistorySectionModel {
  ChatHistoryTimeGroup group = ChatHistoryTimeGroup::today;
  std::vector<ChatViewAdapter::HistoryEntry> entries;

  ChatHistoryTimeGroup id() const { return group; }
  bool operator==(const ChatHistorySectionModel&) const = default;
};

// The named colours of the history views: a system colour, optionally at an opacity. The widget
// layer maps each base to its palette role, so they follow light and dark appearance.
struct ChatHistoryTokenColor {
  enum class Base { windowBackground, textBackground, separator, label, controlBackground };
  Base base = Base::windowBackground;
  double opacity = 1;
  bool operator==(const ChatHistoryTokenColor&) const = default;
};

struct ChatHistoryTokens {
  using Base = ChatHistoryTokenColor::Base;
  static constexpr ChatHistoryTokenColor sheetBackground{Base::windowBackground, 1};
  static constexpr ChatHistoryTokenColor fieldBackground{Base::textBackground, 1};
  static constexpr ChatHistoryTokenColor fieldBorder{Base::separator, 1};
  static constexpr ChatHistoryTokenColor iconButtonBackground{Base::label, 0.045};
  static constexpr ChatHistoryTokenColor cardBackground{Base::controlBackground, 1};
  static constexpr ChatHistoryTokenColor cardBorder{Base::separator, 0.85};
  static constexpr ChatHistoryTokenColor rowHoverBackground{Base::label, 0.06};
};

struct ChatHistorySheetPresentation {
  using Entry = ChatViewAdapter::HistoryEntry;

  // A blank search matches everything; otherwise the trimmed text must occur in the title, the
  // stored preview or the scope caption (joined by line feeds) after full case folding of both
  // texts in the locale (Turkic folding for Turkish and Azerbaijani). Accents and widths count.
  static bool matchesSearch(const Entry& entry, std::string_view searchText);
  static bool matchesSearch(const Entry& entry, std::string_view searchText, std::string_view localeId);
  static ChatHistoryScopeCategory scopeCategory(const Entry& entry);
  // The search matches that belong to the selected category, when one is, in input order.
  static std::vector<Entry> filteredEntries(const std::vector<Entry>& entries, std::string_view searchText,
                                            std::optional<ChatHistoryScopeCategory> selectedScope);
  // The number of search matches per category; categories without one are absent.
  static std::map<ChatHistoryScopeCategory, int> scopeCounts(const std::vector<Entry>& entries,
                                                             std::string_view searchText);
  // Pinned (latest pin first), then today, yesterday and earlier by update time (latest first),
  // ties by the larger id first; empty groups left out. The calendar is moved to the day bounds.
  static std::vector<ChatHistorySectionModel> sections(const std::vector<Entry>& entries,
                                                       icu::Calendar& calendar,
                                                       std::chrono::system_clock::time_point now);
};

// What a history row derives from its entry and view state.
struct ChatHistoryRowPresentation {
  using Entry = ChatViewAdapter::HistoryEntry;

  // "book", "calendar", "doc.on.doc", … by the stored context type.
  static std::string_view symbolName(ChatSessionContextType type);
  // The preview trimmed of white space and line breaks.
  static std::string preview(const Entry& entry);
  // The trimmed preview when it is not empty and not the display title (letter case counts).
  static std::optional<std::string> previewLine(const Entry& entry);
  static bool showsActions(bool isLoading, bool isHovered, bool isContentFocused, const Entry& entry);
  static std::string_view pinSymbolName(const Entry& entry);
  // "Unpin chat" or "Pin chat".
  static std::string_view pinToolTip(const Entry& entry);
  // "Unpin" or "Pin".
  static std::string_view pinMenuText(const Entry& entry);
  // The rename field's first text: the trimmed title, else the trimmed preview (maybe empty).
  static std::string initialRenameTitle(const Entry& entry);
};

}  // namespace quorvel
