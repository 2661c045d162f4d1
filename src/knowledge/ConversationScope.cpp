/*
 * Turns the interface's current state into one chat scope and into the captions, button texts and
 * enabled flags derived from it. ScopeResolution::resolve picks the scope, calling
 * ConversationScope::from when the timeline selection decides, and then fills the interface state,
 * partly from that scope and partly from the raw inputs. The functions over a scope visit its
 * variant with one branch per case, and a static_assert in the last branch stops the build when a
 * case is added without one. Nothing here keeps state between calls, so equal inputs give equal
 * results.
 */
#include "knowledge/ConversationScope.h"

#include "core/text/TextUtils.h"

#include <array>
#include <charconv>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorvel {

namespace {

// Both directions of the name conversion read this table, so a value and its name cannot drift
// apart. The size is written out: a new enum case needs a row and a size of 10. Raising the size
// without the row would leave an entry pairing the first case, all, with an empty name, and an
// empty string would then read as all.
constexpr std::array<std::pair<ChatSessionContextType, std::string_view>, 9> kContextTypeNames = {{
    {ChatSessionContextType::all, "all"},
    {ChatSessionContextType::help, "help"},
    {ChatSessionContextType::item, "item"},
    {ChatSessionContextType::items, "items"},
    {ChatSessionContextType::day, "day"},
    {ChatSessionContextType::daypart, "daypart"},
    {ChatSessionContextType::tag, "tag"},
    {ChatSessionContextType::search, "search"},
    {ChatSessionContextType::unknown, "unknown"},
}};

constexpr std::string_view kLabelPrefix = "Chatting with: ";

// to_chars ignores the locale and writes no terminating zero, so the string is cut at result.ptr.
// The longest value, the lowest 64-bit integer, takes 20 characters with its sign and fits the 24.
std::string decimal(std::int64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

// Separate from decimal because the magnitude in secondsText can be 2^63, one more than a signed
// 64-bit integer holds.
std::string unsignedDecimal(std::uint64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

// "1 item", otherwise "<n> items" (so "0 items").
std::string countText(std::size_t count) {
  return decimal(static_cast<std::int64_t>(count)) + (count == 1 ? " item" : " items");
}

// insert reports whether the id was new, and only then is it appended: 3, 5, 3 becomes 3, 5. The
// set answers the membership question while the vector keeps the order, which scope equality
// depends on.
std::vector<std::int64_t> dedupePreservingOrder(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> unique;
  unique.reserve(ids.size());
  std::unordered_set<std::int64_t> seen;
  for (const std::int64_t id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  return unique;
}

// Seconds since 1970 with a fraction only when there is one; the sign stands before the whole
// value, so 1.5 seconds before 1970 reads "-1.5".
std::string secondsText(ConversationScope::Date date) {
  const std::int64_t sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  // The sign is kept apart from the digits because the whole part can be 0: half a second before
  // 1970 must read "-0.5", and a zero carries no sign of its own.
  const bool negative = sinceEpoch < 0;
  // Unsigned, so the most negative count has a magnitude too.
  const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(sinceEpoch)
                                           : static_cast<std::uint64_t>(sinceEpoch);
  constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
  std::string text = negative ? "-" : "";
  text += unsignedDecimal(magnitude / kNanosecondsPerSecond);
  const std::uint64_t fraction = magnitude % kNanosecondsPerSecond;
  if (fraction == 0) return text;
  std::string digits = unsignedDecimal(fraction);
  // The fraction is a count of nanoseconds, so its leading zeros have to be restored before the
  // trailing ones go. 0.05 s is 50000000, eight digits; padded to "050000000" and trimmed it gives
  // "05", where without the padding it would read as 0.5 s. The trimming loop ends because a zero
  // fraction has already returned.
  digits.insert(0, 9 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

// Invalid UTF-8 is shown with replacement characters rather than failing the log line.
std::string quoted(const std::string& text) {
  // The indent of -1 keeps the output on one line. With the default error handler, dump would
  // throw on invalid UTF-8.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string idList(const std::vector<std::int64_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text.push_back(',');
    text += decimal(ids[i]);
  }
  return text;
}

}  // namespace

// Also gives "unknown" for a value that has no row in the table.
std::string_view toString(ChatSessionContextType type) {
  for (const auto& [value, name] : kContextTypeNames) {
    if (value == type) return name;
  }
  return "unknown";
}

std::optional<ChatSessionContextType> chatSessionContextTypeFromString(std::string_view raw) {
  for (const auto& [value, name] : kContextTypeNames) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

// The exact names are tried first, and the two additional spellings only when none fits. Only the
// surrounding whitespace is forgiven: " item " is an item chat, while "Item" is unknown.
ChatSessionContextType storedChatSessionContextType(std::string_view raw) {
  const std::string trimmed = trimWhitespaceAndNewlines(raw);
  if (const auto type = chatSessionContextTypeFromString(trimmed)) return *type;
  // The web interface's own values: it starts a chat with one item or with its sources.
  if (trimmed == "selection") return ChatSessionContextType::item;
  if (trimmed == "web") return ChatSessionContextType::all;
  return ChatSessionContextType::unknown;
}

// Repeated ids are removed here and not in the items factory, so a scope built directly with items
// keeps the list it is given. The removal makes the caption count distinct items: a selection of
// 3, 5, 3 reads "2 items".
ConversationScope ConversationScope::from(const std::optional<TimelineSelection>& selection) {
  if (!selection) return all();
  return std::visit(
      [](const auto& chosen) {
        using Case = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<Case, TimelineSelection::Item>) {
          return item(chosen.itemId);
        } else if constexpr (std::is_same_v<Case, TimelineSelection::Items>) {
          return items(dedupePreservingOrder(chosen.ids));
        } else if constexpr (std::is_same_v<Case, TimelineSelection::Day>) {
          return day(chosen.day);
        } else if constexpr (std::is_same_v<Case, TimelineSelection::Daypart>) {
          return daypart(chosen.day, chosen.startHour, chosen.endHour);
        } else {
          static_assert(std::is_same_v<Case, TimelineSelection::Tag>);
          return tag(chosen.name);
        }
      },
      selection->value());
}

// Derived from the variant on each call, so it cannot disagree with the payload. It never gives
// unknown, which only a stored value can stand for.
ChatSessionContextType ConversationScope::contextType() const {
  return std::visit(
      [](const auto& scope) {
        using Case = std::decay_t<decltype(scope)>;
        if constexpr (std::is_same_v<Case, Search>) {
          return ChatSessionContextType::search;
        } else if constexpr (std::is_same_v<Case, Item>) {
          return ChatSessionContextType::item;
        } else if constexpr (std::is_same_v<Case, Items>) {
          return ChatSessionContextType::items;
        } else if constexpr (std::is_same_v<Case, Day>) {
          return ChatSessionContextType::day;
        } else if constexpr (std::is_same_v<Case, Daypart>) {
          return ChatSessionContextType::daypart;
        } else if constexpr (std::is_same_v<Case, Tag>) {
          return ChatSessionContextType::tag;
        } else if constexpr (std::is_same_v<Case, All>) {
          return ChatSessionContextType::all;
        } else {
          static_assert(std::is_same_v<Case, Help>);
          return ChatSessionContextType::help;
        }
      },
      value_);
}

std::string ConversationScope::displayLabel() const {
  const std::string prefix(kLabelPrefix);
  return std::visit(
      [&prefix](const auto& scope) -> std::string {
        using Case = std::decay_t<decltype(scope)>;
        if constexpr (std::is_same_v<Case, Search>) {
          // Search results keep their duplicates, so this counts result rows: ids 7, 7 read "2
          // items". The query goes into the caption as it is, whereas describe escapes it.
          const std::string count = countText(scope.context.itemIds.size());
          if (scope.context.queryText.empty()) return prefix + "Search results - " + count;
          return prefix + "Search \"" + scope.context.queryText + "\" - " + count;
        } else if constexpr (std::is_same_v<Case, Item>) {
          return prefix + "Current item";
        } else if constexpr (std::is_same_v<Case, Items>) {
          return prefix + countText(scope.ids.size());
        } else if constexpr (std::is_same_v<Case, Day>) {
          return prefix + "Selected day";
        } else if constexpr (std::is_same_v<Case, Daypart>) {
          return prefix + "Selected time range";
        } else if constexpr (std::is_same_v<Case, Tag>) {
          return prefix + "#" + scope.name;
        } else if constexpr (std::is_same_v<Case, All>) {
          return prefix + "Library";
        } else {
          static_assert(std::is_same_v<Case, Help>);
          return prefix + "tessaro Documentation";
        }
      },
      value_);
}

// Every free text goes through quoted and every number through decimal or secondsText, which is
// what keeps the form on one line and independent of the locale. A new case should keep to these
// helpers.
std::string describe(const ConversationScope& scope) {
  using S = ConversationScope;
  return std::visit(
      [](const auto& value) -> std::string {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, S::Search>) {
          return "search(" + quoted(value.context.queryText) + "," +
                 decimal(static_cast<std::int64_t>(value.context.itemIds.size())) + ")";
        } else if constexpr (std::is_same_v<Case, S::Item>) {
          return "item(" + decimal(value.itemId) + ")";
        } else if constexpr (std::is_same_v<Case, S::Items>) {
          return "items(" + idList(value.ids) + ")";
        } else if constexpr (std::is_same_v<Case, S::Day>) {
          return "day(" + secondsText(value.day) + ")";
        } else if constexpr (std::is_same_v<Case, S::Daypart>) {
          return "daypart(" + secondsText(value.day) + "," + decimal(value.startHour) + "," +
                 decimal(value.endHour) + ")";
        } else if constexpr (std::is_same_v<Case, S::Tag>) {
          return "tag(" + quoted(value.name) + ")";
        } else if constexpr (std::is_same_v<Case, S::All>) {
          return "all";
        } else {
          static_assert(std::is_same_v<Case, S::Help>);
          return "help";
        }
      },
      scope.value());
}

// Only the texts need filling in. The member defaults already give the library scope, no
// selection, an enabled chat and disabled summary, original and selection chat, and the label is
// computed from that default scope.
ScopeResolution ScopeResolution::initial() {
  ScopeResolution resolution;
  resolution.ui.displayLabel = resolution.conversationScope.displayLabel();
  resolution.ui.allChatButtonTitle = std::string(kLibraryButtonTitle);
  resolution.ui.allChatButtonToolTip = std::string(kLibraryButtonToolTip);
  return resolution;
}

ScopeResolution ScopeResolution::resolve(const ScopeResolverInputs& inputs,
                                         const std::optional<ConversationScope>& frozenConversationScope) {
  // Both conditions are needed: a frozen scope left over outside chat-retrieval mode is ignored,
  // and the mode without a frozen scope follows the live search and selection.
  const bool isFrozen = inputs.isChatRetrievalMode && frozenConversationScope.has_value();
  ScopeResolution resolution;
  // The order of the branches is the precedence. With help mode on, a frozen scope and a search
  // both lose; with a frozen scope and a new search, the frozen scope stays.
  if (inputs.isHelpDocsMode) {
    resolution.conversationScope = ConversationScope::help();
  } else if (isFrozen) {
    resolution.conversationScope = *frozenConversationScope;
  } else if (inputs.searchContext) {
    resolution.conversationScope = ConversationScope::search(*inputs.searchContext);
  } else {
    resolution.conversationScope = ConversationScope::from(inputs.selection);
  }

  // The flags for the summary and the original follow the live selection, not the resolved scope,
  // so those tabs keep tracking what is selected while a search or a frozen scope decides what the
  // chat covers.
  const std::optional<TimelineSelection>& selection = inputs.selection;
  const bool selectsItems = selection && selection->as<TimelineSelection::Items>() != nullptr;
  const bool selectsOneItem = selection && selection->as<TimelineSelection::Item>() != nullptr;

  ScopeUIState& ui = resolution.ui;
  // One item, a day, a daypart or a tag has a summary; a list of items has none. The original
  // needs exactly the one-item case, so it is never enabled without the summary.
  ui.summaryEnabled = !inputs.isHelpDocsMode && selection.has_value() && !selectsItems;
  ui.originalEnabled = !inputs.isHelpDocsMode && selectsOneItem;
  ui.chatEnabled = true;
  // Tests the resolved scope, not the selection: a frozen item scope takes the reason even when a
  // day is now selected, and a selected item under a search scope does not.
  if (resolution.conversationScope.as<ConversationScope::Item>() != nullptr) {
    ui.chatInputDisabledReason = inputs.itemInputDisabledReason;
  }
  ui.displayLabel = resolution.conversationScope.displayLabel();
  // Needs only a selection, so it stays true for a list of items and in help-docs mode.
  ui.selectionChatEnabled = selection.has_value();
  // The button texts depend on the search alone. They read "Filtered" while one is present even if
  // help or a frozen scope has decided the conversation scope.
  ui.allChatButtonTitle = std::string(inputs.searchContext ? kFilteredButtonTitle : kLibraryButtonTitle);
  ui.allChatButtonToolTip =
      std::string(inputs.searchContext ? kFilteredButtonToolTip : kLibraryButtonToolTip);

  resolution.inspectionSelection = selection;
  resolution.searchContext = inputs.searchContext;
  // Reports that the freezing conditions hold, computed before the precedence is applied, so it
  // can be true while help-docs mode gives the scope.
  resolution.isFrozenByChatRetrieval = isFrozen;
  return resolution;
}

}  // namespace quorvel
