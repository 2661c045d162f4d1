// One-pass readings of markup in outside text (mail, saved pages, documents, model replies): each
// gives exactly what a backtracking regular expression over the same text gives, in time linear in
// the text, where the expression would retry from every opening and cost quadratic or worse time on
// text with many openings and no close. Where a pattern is quoted below, its ICU meaning is meant:
// "\s" is White_Space, a letter in a case-insensitive literal matches whatever folds to it in full.
// Like ICU's replacement, a scan that changes nothing returns the bytes it was given, and one that
// changes something returns UTF-8 with ill-formed bytes as U+FFFD.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/Regex.h"

namespace quorvel {

// The end of `literal` (lower-case ASCII) read at `at` as a case-insensitive ICU literal reads it:
// every character folded in full (so "ſ" is an "s" and "ﬆ" is "st"), a fold that runs past the
// literal's end not matching. Nothing when the text there does not match.
std::optional<std::size_t> foldedLiteralEnd(std::string_view text, std::size_t at, std::string_view literal);

// The position after the run of White_Space ("\s") that begins at `at`, and the position where the
// run that ends at `end` begins, not before `begin`. The text is UTF-8.
std::size_t whiteSpaceRunEnd(std::string_view text, std::size_t at);
std::size_t whiteSpaceRunStart(std::string_view text, std::size_t begin, std::size_t end);

// Every match of "<[^>]+>" replaced by `replacement`.
std::string replaceAngleTags(std::string_view text, std::string_view replacement);

// Every match of "<opening>([^\]]*)\]\(<targetPrefix>([^)]*)\)", a Markdown link or image, replaced by
// what `replacement` makes of its label and its target (the part after the prefix); either "*" may
// be asked to be "+".
struct BracketLinkShape {
  std::string_view opening;
  bool labelRequired = false;
  std::string_view targetPrefix;
  bool targetRequired = false;
};
std::string replaceBracketLinks(
    std::string_view text, const BracketLinkShape& shape,
    const std::function<std::string(std::string_view label, std::string_view target)>& replacement);

// What group 1 of every match of "```(?:json)?\s*([\s\S]*?)\s*```", case-insensitive, holds: the
// body of each fenced block, without the white space at its ends.
std::vector<std::string> fencedBlockBodies(std::string_view text);

// Every match, as Regex::allMatches gives it, of
// "\s*\[((?:\\.|[^\]])+)\]\(\s*(?:<([^>]+)>|([^)]+))\s*\)": a Markdown link with the white space before
// it, whose label may hold a "]" escaped by a backslash; group 1 the label, 2 a target in angle
// brackets, 3 a bare target. The expression tries a label's readings one by one, time exponential
// in its backslashes when no link follows.
std::vector<Regex::Match> markdownLinkMatches(std::string_view text);

}  // namespace quorvel
