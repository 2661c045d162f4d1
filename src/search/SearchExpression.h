// The syntax tree of the search language and the values at its leaves. The parser builds it, the
// SQL builders and the searches read it; trees are immutable values that may be copied and read on
// any thread.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

// Which text of an item a term must match.
enum class SearchField {
  title,  // the title or the AI title
  tag,    // one of the item's tags
  any,    // the text fields that the query's scope selects
};

enum class SearchFlag {
  starred,
  youtube,  // the item is a YouTube video
};

// The step at which an item's processing failed: OCR text extraction, then the pipeline stages
// embeddings, summary, AI title and tags. The raw values are the case names.
enum class SearchFailureStage { ocr, embeddings, summaries, titles, tags };

inline constexpr std::array<SearchFailureStage, 5> kSearchFailureStages = {
    SearchFailureStage::ocr,    SearchFailureStage::embeddings, SearchFailureStage::summaries,
    SearchFailureStage::titles, SearchFailureStage::tags,
};

std::string_view rawValue(SearchFailureStage stage);
std::string_view toString(SearchFailureStage stage);
// Exact, case-sensitive match of a raw value ("OCR" names no stage).
std::optional<SearchFailureStage> searchFailureStageFromRawValue(std::string_view raw);

// Today, the last 7 days and the last 30 days, today included. The raw values are the case names.
enum class DayShortcut { today, week, month };

inline constexpr std::array<DayShortcut, 3> kDayShortcuts = {DayShortcut::today, DayShortcut::week,
                                                             DayShortcut::month};

std::string_view rawValue(DayShortcut shortcut);
std::string_view toString(DayShortcut shortcut);
// Exact, case-sensitive match of a raw value.
std::optional<DayShortcut> dayShortcutFromRawValue(std::string_view raw);

enum class DateComparisonOperator { equal, greater, greaterOrEqual, less, lessOrEqual };

// The item's modified time compared with one whole calendar day.
struct DateComparison {
  // Both keywords of the language, "date" and "modified", name the modified time.
  enum class Field { modified };

  Field field = Field::modified;
  DateComparisonOperator op = DateComparisonOperator::equal;
  // The instant at which the named day begins in UTC. Whole seconds rather than the nanosecond
  // system clock, whose range ends in 1677 and 2262, so every year the calendar accepts fits.
  std::chrono::sys_seconds date{};

  // The field has a single value, so it takes no part.
  bool operator==(const DateComparison& other) const { return op == other.op && date == other.date; }
};

// One word or phrase to find: a word as typed, a phrase without its quotes or one trimmed element
// of a value list.
struct SearchTerm {
  SearchField field = SearchField::any;
  std::string value;

  bool operator==(const SearchTerm&) const = default;
};

class SearchExpression;

// All members must hold. Members compare in order: and([a, b]) is not and([b, a]).
struct SearchAnd {
  std::vector<SearchExpression> members;
  bool operator==(const SearchAnd& other) const;
};

// At least one member must hold.
struct SearchOr {
  std::vector<SearchExpression> members;
  bool operator==(const SearchOr& other) const;
};

// The operand must not hold. The operand is shared and never changed, so copying a tree is cheap and
// a copy may be read on another thread.
class SearchNot {
 public:
  explicit SearchNot(SearchExpression operand);
  const SearchExpression& operand() const { return *operand_; }
  bool operator==(const SearchNot& other) const;

 private:
  std::shared_ptr<const SearchExpression> operand_;
};

class SearchExpression {
 public:
  // The cases in order; each is the index of its alternative in Node.
  enum class Kind { term, and_, or_, not_, day, date, flag, failure };
  using Node = std::variant<SearchTerm, SearchAnd, SearchOr, SearchNot, DayShortcut, DateComparison,
                            SearchFlag, SearchFailureStage>;

  static SearchExpression term(SearchField field, std::string value);
  static SearchExpression and_(std::vector<SearchExpression> members);
  static SearchExpression or_(std::vector<SearchExpression> members);
  static SearchExpression not_(SearchExpression operand);
  static SearchExpression day(DayShortcut shortcut);
  static SearchExpression date(DateComparison comparison);
  static SearchExpression flag(SearchFlag flag);
  static SearchExpression failure(SearchFailureStage stage);

  // A conjunction of the members, or nothing when no member is left. A member that is itself an and
  // is normalised by all() and dropped when that leaves nothing, but stays one member: all([and([a,
  // b]), c]) is and([and([a, b]), c]). A single member is returned as it is, not wrapped.
  static std::optional<SearchExpression> all(std::vector<SearchExpression> members);
  // The same for a disjunction and or members.
  static std::optional<SearchExpression> any(std::vector<SearchExpression> members);

  explicit SearchExpression(Node node) : node_(std::move(node)) {}

  Kind kind() const { return static_cast<Kind>(node_.index()); }
  const Node& node() const { return node_; }

  // Structural: the same case with equal payloads.
  bool operator==(const SearchExpression& other) const { return node_ == other.node_; }

 private:
  Node node_;
};

}  // namespace quorvel
