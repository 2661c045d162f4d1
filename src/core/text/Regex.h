// Regular expressions on ICU (same syntax and UTF-16 offsets as the patterns the program was
// designed with). std::regex is never used: it overflows its stack on large texts.
// A Regex is immutable after construction and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace quorvel {

class Regex {
 public:
  enum Flag : std::uint32_t {
    none = 0,
    caseInsensitive = 1u << 0,
    multiline = 1u << 1,
    dotMatchesLineSeparators = 1u << 2,
  };

  struct Match {
    std::string text;
    // Capture groups 1..n; nothing for a group that did not take part.
    std::vector<std::optional<std::string>> groups;
    // Offsets in UTF-16 code units, as the patterns' users expect.
    std::int32_t utf16Start = 0;
    std::int32_t utf16Length = 0;
  };

  // Throws std::invalid_argument when the pattern does not compile.
  explicit Regex(std::string_view pattern, std::uint32_t flags = none);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Every match, left to right, over the whole text.
  std::vector<Match> allMatches(std::string_view text) const;
  // The same, or nothing when the engine would take more than `limit` of ICU's time units, which it
  // counts in steps of its own (not clock time), so a text gives the same answer on any machine.
  std::optional<std::vector<Match>> allMatchesWithinSteps(std::string_view text, std::int32_t limit) const;
  std::optional<Match> firstMatch(std::string_view text) const;
  bool containsMatch(std::string_view text) const;

  // Every match replaced by the template, in which "$n" stands for capture group n (empty when it did
  // not take part) and "\" makes the next character literal. Throws std::invalid_argument when the
  // template names a group the pattern lacks.
  std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;

  // Every match replaced by what the function returns for it, or kept when it returns nothing. All
  // matches are found in the original text first, so a replacement never changes what matches later.
  std::string replaceMatches(
      std::string_view text,
      const std::function<std::optional<std::string>(const Match&)>& replacement) const;
  // The same over matches found another way (in order, not overlapping, with their UTF-16 offsets in
  // the text): what replaceMatches gives when the pattern finds those.
  static std::string replaceFoundMatches(
      std::string_view text, const std::vector<Match>& matches,
      const std::function<std::optional<std::string>(const Match&)>& replacement);

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace quorvel
