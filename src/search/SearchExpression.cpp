/*
 * Builds and compares the nodes of the search tree and maps two of its enums to and from their raw
 * strings. Both directions of a mapping scan the same table, so the spellings cannot drift apart.
 * The factories and_ and or_ wrap whatever list they get, even an empty one, whereas all and any
 * go through combine, which drops empty groups and unwraps a lone member. Member functions of
 * SearchAnd, SearchOr and SearchNot are defined here because they need the complete
 * SearchExpression, which the header declares in full only after them.
 */
#include "search/SearchExpression.h"

namespace quorvel {

namespace {

// One row of a table read in both directions. Values and strings must each be unique, since a scan
// stops at the first match.
template <class Enum>
struct RawValueEntry {
  Enum value;
  std::string_view raw;
};

// The extent must equal the number of rows: a larger one would add a zero-filled row, whose empty
// string would make an empty input match the first enumerator.
constexpr std::array<RawValueEntry<SearchFailureStage>, 5> kStageRawValues = {{
    {SearchFailureStage::ocr, "ocr"},
    {SearchFailureStage::embeddings, "embeddings"},
    {SearchFailureStage::summaries, "summaries"},
    {SearchFailureStage::titles, "titles"},
    {SearchFailureStage::tags, "tags"},
}};

constexpr std::array<RawValueEntry<DayShortcut>, 3> kDayRawValues = {{
    {DayShortcut::today, "today"},
    {DayShortcut::week, "week"},
    {DayShortcut::month, "month"},
}};

template <class Enum, std::size_t N>
std::string_view rawValueIn(const std::array<RawValueEntry<Enum>, N>& table, Enum value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.raw;
  }
  // A value without a row gives an empty view, not an error, so a new enumerator needs its row in
  // the table.
  return {};
}

template <class Enum, std::size_t N>
std::optional<Enum> valueIn(const std::array<RawValueEntry<Enum>, N>& table, std::string_view raw) {
  for (const auto& entry : table) {
    if (entry.raw == raw) return entry.value;
  }
  return std::nullopt;
}

// Members that are themselves of the combining kind are normalised in place, never spliced, and
// dropped only when nothing is left of them.
template <class Combination>
std::optional<SearchExpression> combine(std::vector<SearchExpression> members) {
  std::vector<SearchExpression> kept;
  kept.reserve(members.size());
  for (SearchExpression& member : members) {
    if (const auto* inner = std::get_if<Combination>(&member.node())) {
      // The recursion works on a copy, as node() is const. With SearchAnd, the members
      // [and([and([])]), a] lose the first one, since its inner group leaves nothing, and the
      // result is plain a. Groups of the other kind are not looked into: an empty or inside all()
      // stays a member.
      if (auto normalised = combine<Combination>(inner->members)) kept.push_back(std::move(*normalised));
      continue;
    }
    kept.push_back(std::move(member));
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return std::move(kept.front());
  return SearchExpression(Combination{std::move(kept)});
}

}  // namespace

std::string_view rawValue(SearchFailureStage stage) { return rawValueIn(kStageRawValues, stage); }
std::string_view toString(SearchFailureStage stage) { return rawValue(stage); }
std::optional<SearchFailureStage> searchFailureStageFromRawValue(std::string_view raw) {
  return valueIn(kStageRawValues, raw);
}

std::string_view rawValue(DayShortcut shortcut) { return rawValueIn(kDayRawValues, shortcut); }
std::string_view toString(DayShortcut shortcut) { return rawValue(shortcut); }
std::optional<DayShortcut> dayShortcutFromRawValue(std::string_view raw) {
  return valueIn(kDayRawValues, raw);
}

bool SearchAnd::operator==(const SearchAnd& other) const { return members == other.members; }
bool SearchOr::operator==(const SearchOr& other) const { return members == other.members; }

// Holding the operand through a pointer is what lets a node contain an expression although the
// expression's own variant contains the node.
SearchNot::SearchNot(SearchExpression operand)
    : operand_(std::make_shared<const SearchExpression>(std::move(operand))) {}

bool SearchNot::operator==(const SearchNot& other) const {
  // Copies share their operand, so the pointer test settles them without walking the subtree;
  // separately built operands are compared by structure.
  return operand_ == other.operand_ || *operand_ == *other.operand_;
}

SearchExpression SearchExpression::term(SearchField field, std::string value) {
  return SearchExpression(SearchTerm{field, std::move(value)});
}
SearchExpression SearchExpression::and_(std::vector<SearchExpression> members) {
  return SearchExpression(SearchAnd{std::move(members)});
}
SearchExpression SearchExpression::or_(std::vector<SearchExpression> members) {
  return SearchExpression(SearchOr{std::move(members)});
}
SearchExpression SearchExpression::not_(SearchExpression operand) {
  return SearchExpression(SearchNot(std::move(operand)));
}
// The argument's own enum type selects the variant alternative here and in the factories below,
// and kind() reads its index, so the order of Node and of Kind must change together.
SearchExpression SearchExpression::day(DayShortcut shortcut) { return SearchExpression(shortcut); }
SearchExpression SearchExpression::date(DateComparison comparison) { return SearchExpression(comparison); }
SearchExpression SearchExpression::flag(SearchFlag flag) { return SearchExpression(flag); }
SearchExpression SearchExpression::failure(SearchFailureStage stage) { return SearchExpression(stage); }

std::optional<SearchExpression> SearchExpression::all(std::vector<SearchExpression> members) {
  return combine<SearchAnd>(std::move(members));
}

std::optional<SearchExpression> SearchExpression::any(std::vector<SearchExpression> members) {
  return combine<SearchOr>(std::move(members));
}

}  // namespace quorvel
