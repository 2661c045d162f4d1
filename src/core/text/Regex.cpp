/*
 * Compiles a pattern once and matches UTF-8 text with it by way of ICU's UTF-16 strings: matched
 * text is converted back, offsets stay in UTF-16 units. The matching methods make a matcher of
 * their own per call, so no match state lives in the object. Replacement by function first
 * collects the matches, then splices the results into the text.
 */
#include "core/text/Regex.h"

#include "core/text/IcuText.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace quorvel {

namespace {

Regex::Match currentMatch(icu::RegexMatcher& matcher, UErrorCode& status) {
  Regex::Match match;
  match.utf16Start = matcher.start(status);
  // The end is exclusive. In "😀b" a match of "b" starts at 2 with length 1, though it is byte 4 of
  // the UTF-8.
  match.utf16Length = matcher.end(status) - match.utf16Start;
  match.text = toUtf8(matcher.group(status));
  const std::int32_t groupCount = matcher.groupCount();
  for (std::int32_t g = 1; g <= groupCount; ++g) {
    // ICU gives -1 for a group that took no part; a group that matched nothing has a real start
    // and becomes "".
    if (matcher.start(g, status) < 0) {
      match.groups.emplace_back(std::nullopt);
    } else {
      match.groups.emplace_back(toUtf8(matcher.group(g, status)));
    }
  }
  return match;
}

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t flags) {
  std::uint32_t icuFlags = 0;
  if (flags & caseInsensitive) icuFlags |= UREGEX_CASE_INSENSITIVE;
  if (flags & multiline) icuFlags |= UREGEX_MULTILINE;
  if (flags & dotMatchesLineSeparators) icuFlags |= UREGEX_DOTALL;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  pattern_.reset(icu::RegexPattern::compile(toUnicode(pattern), icuFlags, parseError, status));
  if (U_FAILURE(status) || !pattern_) {
    throw std::invalid_argument("invalid regular expression: " + std::string(u_errorName(status)));
  }
}

// Defaulted here because destroying the unique_ptr needs the complete RegexPattern, which the
// header only declares. A moved-from Regex holds no pattern and may only be assigned to or
// destroyed, since the matching methods dereference pattern_ unchecked.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
  std::vector<Match> matches;
  // The matcher refers to this string without copying it, so it has to be a named local that
  // outlives the matcher.
  const icu::UnicodeString subject = toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(subject, status));
  if (U_FAILURE(status)) return matches;
  // An empty match does not stall the loop, as ICU's find moves on past it. An engine error ends
  // it, and the matches found so far are returned.
  while (matcher->find(status) && U_SUCCESS(status)) {
    Match match = currentMatch(*matcher, status);
    if (U_FAILURE(status)) break;
    matches.push_back(std::move(match));
  }
  return matches;
}

std::optional<std::vector<Regex::Match>> Regex::allMatchesWithinSteps(std::string_view text,
                                                                      std::int32_t limit) const {
  std::vector<Match> matches;
  const icu::UnicodeString subject = toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(subject, status));
  if (U_FAILURE(status)) return std::nullopt;
  matcher->setTimeLimit(limit, status);
  while (matcher->find(status) && U_SUCCESS(status)) {
    Match match = currentMatch(*matcher, status);
    if (U_FAILURE(status)) break;
    matches.push_back(std::move(match));
  }
  // Reaching the limit also makes find return false, just as running out of matches does; only the
  // status tells them apart. The matches collected by then are a partial list and are dropped.
  if (U_FAILURE(status)) return std::nullopt;
  return matches;
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
  const icu::UnicodeString subject = toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(subject, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  Match match = currentMatch(*matcher, status);
  if (U_FAILURE(status)) return std::nullopt;
  return match;
}

bool Regex::containsMatch(std::string_view text) const { return firstMatch(text).has_value(); }

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
  const icu::UnicodeString subject = toUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(subject, status));
  if (U_FAILURE(status)) return std::string(text);
  // Text without a match comes back byte for byte, even where it is not valid UTF-8.
  if (!matcher->find(status) || U_FAILURE(status)) return std::string(text);
  matcher->reset();
  // The template is first read here, once a match is known to exist, so a bad one throws only for
  // text that matches.
  const icu::UnicodeString replaced = matcher->replaceAll(toUnicode(replacementTemplate), status);
  if (U_FAILURE(status)) {
    throw std::invalid_argument("invalid replacement template: " + std::string(u_errorName(status)));
  }
  return toUtf8(replaced);
}

std::string Regex::replaceMatches(
    std::string_view text, const std::function<std::optional<std::string>(const Match&)>& replacement) const {
  return replaceFoundMatches(text, allMatches(text), replacement);
}

std::string Regex::replaceFoundMatches(
    std::string_view text, const std::vector<Match>& matches,
    const std::function<std::optional<std::string>(const Match&)>& replacement) {
  icu::UnicodeString result;
  std::optional<icu::UnicodeString> subject;
  std::int32_t copiedUpTo = 0;
  for (const Match& match : matches) {
    std::optional<std::string> replacementText = replacement(match);
    // copiedUpTo stays where it is, so a kept match is copied along with the text before the next
    // replacement, or with the tail.
    if (!replacementText) continue;
    if (!subject) subject = toUnicode(text);
    // Copies the gap since the last replacement; overlapping or unordered matches would make its
    // length negative. For "a1b2" with both digits replaced by "X", it appends "a", "X", "b", "X",
    // and the tail is empty.
    result.append(*subject, copiedUpTo, match.utf16Start - copiedUpTo);
    result.append(toUnicode(*replacementText));
    copiedUpTo = match.utf16Start + match.utf16Length;
  }
  if (!subject) return std::string(text);
  result.append(*subject, copiedUpTo, subject->length() - copiedUpTo);
  return toUtf8(result);
}

}  // namespace quorvel
