// The search language: which tree and which ordered error list a text gives, how characters and
// operator words are read, how deep nesting is refused without exhausting a small stack, and that
// parses on several threads at once agree.
#include "search/SearchParser.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unicode/locid.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Expr = SearchExpression;
using Error = SearchParserError;
using Op = DateComparisonOperator;

// The short builders from here on let an expected tree be written next to its text: "a NOT b"
// becomes allOf({any("a"), no(any("b"))}).
Expr any(std::string value) { return Expr::term(SearchField::any, std::move(value)); }
Expr title(std::string value) { return Expr::term(SearchField::title, std::move(value)); }
Expr tag(std::string value) { return Expr::term(SearchField::tag, std::move(value)); }
Expr allOf(std::vector<Expr> members) { return Expr::and_(std::move(members)); }
Expr oneOf(std::vector<Expr> members) { return Expr::or_(std::move(members)); }
Expr no(Expr operand) { return Expr::not_(std::move(operand)); }
// Takes whole seconds, negative before 1970. Going through sys_seconds instead of the system
// clock's own, often finer unit is what lets the years 1600 and 2500 below be written without
// overflow.
Expr modified(Op op, std::int64_t secondsSince1970) {
  return Expr::date({DateComparison::Field::modified, op,
                     std::chrono::sys_seconds(std::chrono::seconds(secondsSince1970))});
}
Error unexpected(std::string text) { return Error::unexpectedToken(std::move(text)); }

// Midnight UTC at the start of the day, 19783 days of 86400 seconds after the epoch; the
// neighbouring day is written as this value minus 86400.
constexpr std::int64_t kMarch1st2024 = 1709251200;

// Declared ahead because describe and describeList call each other, going one level down the tree
// each time.
std::string describe(const Expr& expression);

// Writes the members in order with a comma before all but the first, so the tree of "a b" reads
// and([any:"a", any:"b"]).
std::string describeList(const char* name, const std::vector<Expr>& members) {
  std::string text = std::string(name) + "([";
  for (std::size_t i = 0; i < members.size(); ++i) text += (i ? ", " : "") + describe(members[i]);
  return text + "])";
}

// Serves failure messages only. Trees are compared with their own ==, so a detail left out here,
// such as the field of a date comparison, can make two unequal trees print alike but can't make a
// test pass.
std::string describe(const Expr& expression) {
  const Expr::Node& node = expression.node();
  if (const auto* term = std::get_if<SearchTerm>(&node)) {
    const char* field = term->field == SearchField::title ? "title"
                        : term->field == SearchField::tag ? "tag"
                                                          : "any";
    return std::string(field) + ":\"" + term->value + "\"";
  }
  if (const auto* all = std::get_if<SearchAnd>(&node)) return describeList("and", all->members);
  if (const auto* either = std::get_if<SearchOr>(&node)) return describeList("or", either->members);
  if (const auto* negation = std::get_if<SearchNot>(&node))
    return "not(" + describe(negation->operand()) + ")";
  if (const auto* day = std::get_if<DayShortcut>(&node)) return "day(" + std::string(rawValue(*day)) + ")";
  if (const auto* date = std::get_if<DateComparison>(&node)) {
    return "date(" + std::to_string(static_cast<int>(date->op)) + ", " +
           std::to_string(date->date.time_since_epoch().count()) + ")";
  }
  if (const auto* flag = std::get_if<SearchFlag>(&node)) {
    return *flag == SearchFlag::starred ? "flag(starred)" : "flag(youtube)";
  }
  // The last alternative is taken without a test. If the node variant gains a kind that has no
  // branch above, std::get throws std::bad_variant_access here, so a new kind needs its own
  // branch.
  return "failure(" + std::string(rawValue(std::get<SearchFailureStage>(node))) + ")";
}

std::string describe(const std::optional<Expr>& expression) {
  return expression ? describe(*expression) : "none";
}

std::string describe(const std::vector<Error>& errors) {
  // Indexed by the numeric value of the error's kind, so the names must stay in the order of the
  // enumerators, and a new kind needs an entry here before it can be printed.
  static const char* const kKinds[] = {"unexpectedToken", "invalidDate", "unknownField",
                                       "unmatchedParenthesis", "emptyList"};
  std::string text = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    text += (i ? ", " : "") + std::string(kKinds[static_cast<int>(errors[i].kind)]);
    if (!errors[i].text.empty()) text += "(\"" + errors[i].text + "\")";
  }
  return text + "]";
}

// One text with everything its parse must give. A tree of nullopt means that no expression may
// come back, and errors must match in number, order and wording. Tree and errors are independent:
// a text can keep a partial tree and still report errors.
struct Case {
  std::string text;
  std::optional<Expr> tree;
  std::vector<Error> errors;
};

// Checks tree and errors separately and goes on after a mismatch, so one run shows each failing
// text of a table with both its actual and its wanted result.
void expectParses(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const SearchParser::Result result = SearchParser::parse(c.text);
    EXPECT_TRUE(result.expression == c.tree)
        << "text: " << c.text << "\n  tree: " << describe(result.expression)
        << "\n  want: " << describe(c.tree);
    EXPECT_EQ(result.errors, c.errors) << "text: " << c.text << "\n  errors: " << describe(result.errors)
                                       << "\n  want:   " << describe(c.errors);
  }
}

// AND binds tighter than OR, and words side by side count as joined by AND: "foo OR bar baz" is
// foo or (bar and baz). A chain of one operator becomes a single flat node, so "a AND b c" has
// three members. Parentheses around a group keep it as a node of its own, as in "(a b) (c)", while
// those around a single term leave no trace. NOT takes just the next operand, so "NOT foo bar"
// negates foo alone.
TEST(SearchParserTest, OperatorsPrecedenceAndGrouping) {
  expectParses({
      {"foo", any("foo"), {}},
      {"foo bar", allOf({any("foo"), any("bar")}), {}},
      {"foo OR bar baz", oneOf({any("foo"), allOf({any("bar"), any("baz")})}), {}},
      {"a OR b OR c", oneOf({any("a"), any("b"), any("c")}), {}},
      {"a AND b c", allOf({any("a"), any("b"), any("c")}), {}},
      {"a b OR c AND d", oneOf({allOf({any("a"), any("b")}), allOf({any("c"), any("d")})}), {}},
      {"NOT foo bar", allOf({no(any("foo")), any("bar")}), {}},
      {"NOT (foo bar)", no(allOf({any("foo"), any("bar")})), {}},
      {"NOT NOT a", no(no(any("a"))), {}},
      {"a NOT b", allOf({any("a"), no(any("b"))}), {}},
      {"(a OR b) c", allOf({oneOf({any("a"), any("b")}), any("c")}), {}},
      {"((a))", any("a"), {}},
      {"(a b) (c)", allOf({allOf({any("a"), any("b")}), any("c")}), {}},
      // An operator with nothing usable after it is dropped quietly.
      {"a AND OR b", oneOf({any("a"), any("b")}), {}},
  });
}

// A word is an operator only if the whole word matches, so ANDROID and ORBIT stay terms. Quotes
// take that meaning away, and also that of parentheses and colons inside them. An empty pair of
// quotes is a term with an empty value, not an absent one.
TEST(SearchParserTest, OperatorWordsInAnyCaseAndPhrasesStayTerms) {
  const Expr aOrB = oneOf({any("a"), any("b")});
  expectParses({
      {"a OR b", aOrB, {}},
      {"a or b", aOrB, {}},
      {"a Or b", aOrB, {}},
      {"a and b", allOf({any("a"), any("b")}), {}},
      {"a nOt b", allOf({any("a"), no(any("b"))}), {}},
      {"\"or\"", any("or"), {}},
      {"a \"AND\" b", allOf({any("a"), any("AND"), any("b")}), {}},
      {"\"a b\" c", allOf({any("a b"), any("c")}), {}},
      {"\"(x: y)\"", any("(x: y)"), {}},
      {"\"\"", any(""), {}},
      // Fullwidth letters upper-case to themselves, not to AND.
      {"a \uFF41\uFF4E\uFF44 b", allOf({any("a"), any("\uFF41\uFF4E\uFF44"), any("b")}), {}},
      {"ANDROID ORBIT NOTE", allOf({any("ANDROID"), any("ORBIT"), any("NOTE")}), {}},
  });
}

// A term's value is not trimmed of punctuation, folded or normalized: "é" as one code point and
// "e" with a combining accent remain two different values. Most keywords act only with what must
// follow them: without a colon "is", "failed" and "day" are plain words, and a single "=" does not
// make "date" a comparison. A lone "title" is different and gives an error, as the error table
// shows.
TEST(SearchParserTest, ValuesStayExactlyAsTyped) {
  expectParses({
      {"e-mail v1.2 c++ -foo", allOf({any("e-mail"), any("v1.2"), any("c++"), any("-foo")}), {}},
      {"Foo*", any("Foo*"), {}},
      {"caf\u00E9 cafe\u0301", allOf({any("caf\u00E9"), any("cafe\u0301")}), {}},
      {"date=2024-03-01", any("date=2024-03-01"), {}},
      {"datetime", any("datetime"), {}},
      {"is failed day modified date",
       allOf({any("is"), any("failed"), any("day"), any("modified"), any("date")}),
       {}},
      // Bytes that are not UTF-8 are kept, not replaced.
      {"caf\xE9 x", allOf({any("caf\xE9"), any("x")}), {}},
  });
}

// The parser has to step by grapheme cluster, not by byte or code point. In the text with three
// quotes the middle one carries an accent, so it doesn't close the phrase, which runs on to the
// last quote.
TEST(SearchParserTest, CharactersAreUserPerceivedAndWhiteSpaceIsUnicode) {
  expectParses({
      // No-break, ideographic, line-separator and CR LF white space all separate words.
      {"a\u00A0b\u3000c\u2028d\r\ne", allOf({any("a"), any("b"), any("c"), any("d"), any("e")}), {}},
      {"\t\n a \u0085", any("a"), {}},
      // A parenthesis, colon or quote carrying a combining mark is another character, part of a word.
      {"x(\u0301y", any("x(\u0301y"), {}},
      {"a:\u0301b", any("a:\u0301b"), {}},
      {"\"\u0301abc", any("\"\u0301abc"), {}},
      {"\"a\"\u0301 b\"", any("a\"\u0301 b"), {}},
      // A date keyword whose last letter carries an accent is no keyword.
      {"date\u0301>2024-03-01", any("date\u0301>2024-03-01"), {}},
  });
}

// A list means different things per field: title values are joined by OR, tag values by AND. An
// unquoted value ends at white space, so "tag:a, b" is the tag a, its trailing comma dropped, and
// then the plain word b. Within quotes the commas still split, the pieces are trimmed, and the
// space doesn't end the list.
TEST(SearchParserTest, FieldPrefixesAndValueLists) {
  expectParses({
      {"title:foo", title("foo"), {}},
      {"title : foo", title("foo"), {}},
      {"TITLE:x", title("x"), {}},
      {"Tag:x", tag("x"), {}},
      {"title:foo,bar", oneOf({title("foo"), title("bar")}), {}},
      {"tag:foo,bar", allOf({tag("foo"), tag("bar")}), {}},
      {"tag:\"a, b\"", allOf({tag("a"), tag("b")}), {}},
      {"tag:a, b", allOf({tag("a"), any("b")}), {}},
      {"tag:a,,b,", allOf({tag("a"), tag("b")}), {}},
      {"title:\" machine learning \"", title("machine learning"), {}},
      {"title:\"x ,\u3000y\"", oneOf({title("x"), title("y")}), {}},
      {"foo title:bar baz", allOf({any("foo"), title("bar"), any("baz")}), {}},
      {"NOT tag:x", no(tag("x")), {}},
      // An empty pair of quotes is an empty value, not a missing one; a list of nothing stays missing.
      {"title:\"\"", title(""), {}},
      {"foo tag:\"\" bar", allOf({any("foo"), tag(""), any("bar")}), {}},
      {"NOT title : \"\"", no(title("")), {}},
  });
}

// Unlike title and tag values, which keep their case, the values of is, failed and day come from
// fixed sets and match in any case, quoted or not. They combine with operators like any other
// term.
TEST(SearchParserTest, FiltersFoldTheCaseOfTheirValues) {
  expectParses({
      {"is:starred", Expr::flag(SearchFlag::starred), {}},
      {"IS:YouTube", Expr::flag(SearchFlag::youtube), {}},
      {"is : \"starred\"", Expr::flag(SearchFlag::starred), {}},
      {"failed:OCR", Expr::failure(SearchFailureStage::ocr), {}},
      {"failed:embeddings", Expr::failure(SearchFailureStage::embeddings), {}},
      {"Failed:Summaries", Expr::failure(SearchFailureStage::summaries), {}},
      {"failed:titles", Expr::failure(SearchFailureStage::titles), {}},
      {"failed:TAGS", Expr::failure(SearchFailureStage::tags), {}},
      {"day:Week", Expr::day(DayShortcut::week), {}},
      {"day:today", Expr::day(DayShortcut::today), {}},
      {"DAY:MONTH", Expr::day(DayShortcut::month), {}},
      {"is:starred OR day:today",
       oneOf({Expr::flag(SearchFlag::starred), Expr::day(DayShortcut::today)}),
       {}},
  });
}

// "date" and "modified" give the same node. The parser stores the operator and the day's first
// second as typed; it doesn't turn "greater" into a bound at the next midnight, since that belongs
// to the step that makes predicates. The 29 February case is one day before 1 March because 2024
// is a leap year.
TEST(SearchParserTest, DateComparisonsNameWholeUtcDays) {
  expectParses({
      {"date>=2024-03-01", modified(Op::greaterOrEqual, kMarch1st2024), {}},
      {"modified>=2024-03-01", modified(Op::greaterOrEqual, kMarch1st2024), {}},
      {"date==2024-03-01", modified(Op::equal, kMarch1st2024), {}},
      {"DATE>2024-03-01", modified(Op::greater, kMarch1st2024), {}},
      {"Modified<2024-03-01", modified(Op::less, kMarch1st2024), {}},
      {"date<=2024-03-01", modified(Op::lessOrEqual, kMarch1st2024), {}},
      {"date>2024-02-29", modified(Op::greater, kMarch1st2024 - 86400), {}},
      {"date<1970-01-01", modified(Op::less, 0), {}},
      {"date>1969-12-31", modified(Op::greater, -86400), {}},
      // Outside the nanosecond clock's range (1677 to 2262), still exact.
      {"date<1600-01-01", modified(Op::less, -11676096000), {}},
      {"date>2500-01-01", modified(Op::greater, 16725225600), {}},
      {"foo date>=2024-03-01", allOf({any("foo"), modified(Op::greaterOrEqual, kMarch1st2024)}), {}},
  });
}

TEST(SearchParserTest, AnyDefaultLocaleReadsKeywordsAndDatesTheSame) {
  // Turkish lower-cases I to a dotless i, which would hide "IS:" and "TITLE:" from the keywords.
  const icu::Locale previous = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  // The default locale belongs to the whole process, so it would leak into later tests. That is
  // why the three parses only store their results and the old locale is put back before anything
  // is compared.
  icu::Locale::setDefault(icu::Locale("tr_TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const SearchParser::Result flag = SearchParser::parse("IS:STARRED");
  const SearchParser::Result field = SearchParser::parse("TITLE:x FAILED:TITLES");
  const SearchParser::Result date = SearchParser::parse("DATE>=2024-03-01");
  icu::Locale::setDefault(previous, status);

  EXPECT_TRUE(flag.expression == Expr::flag(SearchFlag::starred)) << describe(flag.expression);
  EXPECT_TRUE(field.expression == allOf({title("x"), Expr::failure(SearchFailureStage::titles)}))
      << describe(field.expression);
  EXPECT_TRUE(date.expression == modified(Op::greaterOrEqual, kMarch1st2024)) << describe(date.expression);
  EXPECT_TRUE(flag.errors.empty() && field.errors.empty() && date.errors.empty());
}

// Parsing stops at the first thing it can't use, keeps the tree built so far and reports only the
// first leftover token: "foo is:bogus bar" gives the tree foo, the unknown field and "bar". In
// "(is:bogus)" the failed filter leaves the group empty, so "Empty parentheses" follows, and the
// closing parenthesis is then left over as a third error. A bad date is gentler: it becomes a
// plain term of keyword, operator and text, and parsing continues. Messages name title and tag
// prefixes as typed, but "FAILED:Nope" is reported as "failed:Nope".
TEST(SearchParserTest, ErrorsKeepWhatWasBuiltAndComeInOrder) {
  expectParses({
      {"", std::nullopt, {}},
      {"   ", std::nullopt, {}},
      {"\n\t\u3000", std::nullopt, {}},
      {"(is:bogus)",
       std::nullopt,
       {Error::unknownField("is:bogus"), unexpected("Empty parentheses"), unexpected(")")}},
      {"foo is:bogus bar", any("foo"), {Error::unknownField("is:bogus"), unexpected("bar")}},
      {"is:Archived", std::nullopt, {Error::unknownField("is:Archived")}},
      {"is:", std::nullopt, {unexpected("Expected value after is:")}},
      {"failed:bogus", std::nullopt, {Error::unknownField("failed:bogus")}},
      {"FAILED:Nope", std::nullopt, {Error::unknownField("failed:Nope")}},
      {"failed:", std::nullopt, {unexpected("Expected stage after failed:")}},
      {"day:yesterday", std::nullopt, {unexpected("yesterday")}},
      {"day:", std::nullopt, {unexpected("Expected day literal")}},
      {"day:(today)", std::nullopt, {unexpected("Expected day literal"), unexpected("(")}},
      {"title", std::nullopt, {unexpected("Expected ':' after field name")}},
      {"title foo", std::nullopt, {unexpected("Expected ':' after field name"), unexpected("foo")}},
      {"TITLE:", std::nullopt, {unexpected("Expected value after TITLE:")}},
      {"tag:\",,\"", std::nullopt, {unexpected("Expected value after tag:")}},
      {"Tag:\" , \" x", std::nullopt, {unexpected("Expected value after Tag:"), unexpected("x")}},
      {"title:)", std::nullopt, {unexpected("Expected value after title:"), unexpected(")")}},
      {"date>2024-13-45", any("date>2024-13-45"), {Error::invalidDate("2024-13-45")}},
      {"date>=2024-02-30", any("date>=2024-02-30"), {Error::invalidDate("2024-02-30")}},
      {"modified<2023-02-29", any("modified<2023-02-29"), {Error::invalidDate("2023-02-29")}},
      {"date>2024-03-01T10:30",
       any("date>2024-03-01T10"),
       {Error::invalidDate("2024-03-01T10"), unexpected(":")}},
      {"date>2024/03/01", any("date>2024/03/01"), {Error::invalidDate("2024/03/01")}},
      {"date>", any("date>"), {Error::invalidDate("")}},
      {"date>>2024-03-01", any("date>>2024-03-01"), {Error::invalidDate(">2024-03-01")}},
      {"\"abc", any("abc"), {unexpected("Unterminated quote")}},
      {"a \"", allOf({any("a"), any("")}), {unexpected("Unterminated quote")}},
      {"(foo", any("foo"), {Error::unmatchedParenthesis()}},
      {"((a) b", allOf({any("a"), any("b")}), {Error::unmatchedParenthesis()}},
      {"foo)", any("foo"), {unexpected(")")}},
      {"()", std::nullopt, {unexpected("Empty parentheses"), unexpected(")")}},
      {"OR foo", std::nullopt, {unexpected("OR")}},
      {"AND", std::nullopt, {unexpected("AND")}},
      {"a OR OR b", any("a"), {unexpected("OR")}},
      {"foo AND", any("foo"), {}},
      {"foo OR", any("foo"), {}},
      {"NOT", std::nullopt, {unexpected("NOT without operand")}},
      {"NOT NOT", std::nullopt, {unexpected("NOT without operand"), unexpected("NOT without operand")}},
      {"a NOT", any("a"), {unexpected("NOT without operand")}},
      {"foo:bar", any("foo"), {unexpected(":")}},
      // The tokenizer's error comes first, a quoted leftover is shown in its quotes.
      {"(is:bogus \"x",
       std::nullopt,
       {unexpected("Unterminated quote"), Error::unknownField("is:bogus"), unexpected("Empty parentheses"),
        unexpected("\"x\"")}},
  });
}

// Repeats the piece with nothing between copies, so pieces such as "NOT " bring their own space.
std::string repeated(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// Wraps from the inside out: negated(any("a"), 2) is the tree of "NOT NOT a".
Expr negated(Expr operand, int count) {
  for (int i = 0; i < count; ++i) operand = no(std::move(operand));
  return operand;
}

// Each open parenthesis and each NOT costs one level, and both draw on the same budget. So 128
// times "NOT (" reaches exactly 256 levels, while its tree has only 128 negations, since
// parentheses around one term add no node. The last case leaves one parenthesis open at full depth
// and must still give its tree, with a single error for the missing one.
TEST(SearchParserNestingTest, DeepestAllowedNestingParsesAsWritten) {
  const int bound = SearchParser::kMaxNestingDepth;
  // Pins the number itself. The other cases scale with the bound and would pass with any even
  // value, yet a larger one needs more stack per parse.
  ASSERT_EQ(bound, 256);
  expectParses({
      {repeated("(", bound) + "a" + repeated(")", bound), any("a"), {}},
      {repeated("NOT ", bound) + "a", negated(any("a"), bound), {}},
      {repeated("NOT (", bound / 2) + "a" + repeated(")", bound / 2), negated(any("a"), bound / 2), {}},
      {repeated("(", bound) + "a b" + repeated(")", bound - 1),
       allOf({any("a"), any("b")}),
       {Error::unmatchedParenthesis()}},
  });
}

// The refusal is the only error reported: the parentheses still open above it add no
// unmatchedParenthesis of their own. 128 times "NOT (" plus one more NOT makes 257 levels, so a
// mixed chain is refused as well. The limit concerns parentheses the parser enters. Inside a quote
// they are mere text, and after "is:bogus" parsing has already stopped, so there the first "(" is
// a leftover token and not a nesting error.
TEST(SearchParserNestingTest, OneLevelDeeperIsRefusedWithoutTreeBelowTheBound) {
  const int bound = SearchParser::kMaxNestingDepth;
  const Error tooDeep = unexpected("Nesting too deep");
  expectParses({
      {repeated("(", bound + 1) + "a" + repeated(")", bound + 1), std::nullopt, {tooDeep}},
      {repeated("NOT ", bound + 1) + "a", std::nullopt, {tooDeep}},
      {repeated("NOT (", bound / 2) + "NOT a" + repeated(")", bound / 2), std::nullopt, {tooDeep}},
      // What was built above the bound stays; nothing after the refused level is examined.
      {"x " + repeated("(", 300) + "y" + repeated(")", 300) + " z", any("x"), {tooDeep}},
      {repeated("(", bound) + "a (b)" + repeated(")", bound), any("a"), {tooDeep}},
      {"\"q is:bogus " + repeated("(", bound + 1),
       any("q is:bogus " + repeated("(", bound + 1)),
       {unexpected("Unterminated quote")}},
      {"is:bogus (" + repeated("(", bound + 1),
       std::nullopt,
       {Error::unknownField("is:bogus"), unexpected("(")}},
      {"a OR " + repeated("(", bound + 1) + "b", any("a"), {tooDeep}},
      // A negation keeps the part of its operand built above the bound, as after any other error.
      {"NOT (a " + repeated("(", bound) + "b", no(any("a")), {tooDeep}},
  });
}

// AddressSanitizer's red zones make every frame several times larger, so the same bounded depth
// needs a larger (still small) stack there.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStackBytes = 2 * 1024 * 1024;
#else
// The size has to be at least the platform's minimum thread stack, and on some systems a multiple
// of the page size, or pthread_attr_setstacksize refuses it.
constexpr std::size_t kSmallStackBytes = 512 * 1024;
#endif

// Runs body on a new thread whose stack is only 512 KiB, far less than the usual 8 MiB.
void runOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStackBytes), 0);
  pthread_t thread;
  // pthread_create hands over just one untyped pointer, so body travels as its address; the
  // const_cast only gets it through void*, and the lambda restores the const. The reference stays
  // valid because this method joins the thread before it returns. The result is kept, not asserted
  // at once, so that the attributes are destroyed on failure too.
  const int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// A parser that recursed once per parenthesis would need 100,000 nested calls for the first text
// and overflow the stack, which ends the whole test program rather than failing one check. The
// texts therefore run on a small stack, where recursion has to stop at the bound.
TEST(SearchParserNestingTest, PastedDeepTextsEndWithOneErrorOnASmallStack) {
  struct Outcome {
    std::optional<Expr> tree;
    std::vector<Error> errors;
  };
  const std::vector<std::string> texts = {
      repeated("(", 100000),
      repeated("NOT ", 50000),
      repeated("(NOT ", 40000) + "x" + repeated(")", 40000),
  };
  // Sized beforehand so that the thread only fills existing slots. The join inside runOnSmallStack
  // makes them readable here afterwards; if the thread never started, the empty error lists fail
  // the checks below.
  std::vector<Outcome> outcomes(texts.size());
  std::optional<Expr> deepestAllowed;
  runOnSmallStack([&] {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SearchParser::Result result = SearchParser::parse(texts[i]);
      outcomes[i] = {std::move(result.expression), std::move(result.errors)};
    }
    // The deepest tree the parser still builds is built, compared and destroyed on the small stack.
    const int bound = SearchParser::kMaxNestingDepth;
    const SearchParser::Result allowed =
        SearchParser::parse(repeated("NOT (", bound / 2) + "a b" + repeated(")", bound / 2));
    // 128 times "NOT (" uses all 256 levels, and the pair "a b" sits inside without adding one.
    // The expected tree is built here too, so the comparison also runs on the small stack. A
    // mismatch leaves deepestAllowed empty, which the last check reports.
    if (allowed.expression == negated(allOf({any("a"), any("b")}), bound / 2))
      deepestAllowed = allowed.expression;
  });
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_FALSE(outcomes[i].tree.has_value()) << "text " << i;
    EXPECT_EQ(outcomes[i].errors, std::vector<Error>{unexpected("Nesting too deep")}) << "text " << i;
  }
  EXPECT_TRUE(deepestAllowed.has_value());
}

// Checks a promise instead of exact trees: text that is not blank gives a tree, an error or both,
// and blank text gives neither. A parse that silently swallowed input would fail here.
TEST(SearchParserTest, EveryTextGivesATreeOrSaysWhyNot) {
  // Pieces that meet in every order: operators, filters, dates, quotes, parentheses, Unicode.
  const std::vector<std::string> pieces = {
      "foo",     " ",    "\"",     "(",      ")",      ":",     "AND",        "or",         "NOT",
      "title",   "tag",  "is",     "failed", "day",    "date>", "modified==", "2024-03-01", ",",
      "starred", "week", "\u3000", "\u0301", "e-mail", "\xFF",  "\n"};
  // A fixed start value gives the same 3000 texts in each run, so a failure can be repeated. The
  // arithmetic wraps at 32 bits by design of unsigned types, and the shift drops the low bits,
  // which repeat soonest in such a generator.
  std::uint32_t state = 12345;
  const auto nextRandom = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Blank: only white space, where a combining mark after a space or an ideographic space joins
    // that white-space character (a line feed takes none).
    bool blank = true;
    bool marksJoinWhiteSpace = false;
    // Between 0 and 11 pieces; zero gives the empty text, which counts as blank.
    const std::uint32_t length = nextRandom() % 12;
    for (std::uint32_t i = 0; i < length; ++i) {
      const std::string& piece = pieces[nextRandom() % pieces.size()];
      text += piece;
      if (piece == " " || piece == "\u3000") {
        marksJoinWhiteSpace = true;
      } else if (piece == "\n") {
        // A mark after a line feed stands by itself and makes the text a word, so " \n" followed
        // by U+0301 is not blank, while "\n " followed by it is.
        marksJoinWhiteSpace = false;
      } else if (!(piece == "\u0301" && marksJoinWhiteSpace)) {
        blank = false;
      }
    }
    const SearchParser::Result result = SearchParser::parse(text);
    if (blank) {
      EXPECT_FALSE(result.expression.has_value()) << text;
      EXPECT_TRUE(result.errors.empty()) << text;
    } else {
      EXPECT_TRUE(result.expression.has_value() || !result.errors.empty()) << text;
    }
    // The quote error comes from splitting the text into tokens, which ends before the tree is
    // built, so it may only stand at index 0; the loop starts at 1 for that reason.
    for (std::size_t i = 1; i < result.errors.size(); ++i) {
      EXPECT_NE(result.errors[i], unexpected("Unterminated quote")) << "only first: " << text;
    }
  }
}

// Results from one thread serve as the reference, and four threads then parse the same texts.
// State shared between parses, such as a common calendar or text iterator, could show up as a
// differing tree or error list.
TEST(SearchParserConcurrencyTest, ParsesOnSeveralThreadsAgree) {
  const std::vector<std::string> texts = {
      "date>=2024-03-01 title:\"a, b\" OR NOT tag:x,y",
      "modified<1999-12-31 is:starred (foo OR \"bar baz\") day:week",
      "failed:OCR date>2024-13-45 (x",
  };
  std::vector<SearchParser::Result> expected;
  for (const std::string& text : texts) expected.push_back(SearchParser::parse(text));

  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread writes
    // only its own element of mismatches and merely reads texts and expected, so no lock is
    // needed.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Starting at different offsets makes the threads parse different texts at the same time:
        // in round 0 they take texts 0, 1, 2 and 0.
        const std::size_t i = (t + static_cast<std::size_t>(round)) % texts.size();
        const SearchParser::Result result = SearchParser::parse(texts[i]);
        if (!(result.expression == expected[i].expression) || result.errors != expected[i].errors)
          ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // Agreement alone would also hold if each parse failed in the same way, so the reference results
  // are checked as well: the first text must parse without errors and the third must give exactly
  // its two.
  EXPECT_TRUE(expected[0].expression.has_value() && expected[0].errors.empty());
  EXPECT_EQ(expected[2].errors,
            (std::vector<Error>{Error::invalidDate("2024-13-45"), Error::unmatchedParenthesis()}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
