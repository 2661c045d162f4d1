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

// The readings below give every match, as Regex::allMatches gives it, of an expression that reads a
// run of text up to a character which may never come ("[^)]*\)", "[^)\s>]+"): from every opening
// the expression runs through that text again, quadratic time in a run of openings. T stands for a
// time, "[0-9]{1,2}:[0-9]{2}(?::[0-9]{2})?"; the literals (a link prefix, a host) are ASCII.

// "\]\(\s*<?([^)\s>]+)>?\s*\)": a Markdown link's target, group 1 without its angle brackets.
std::vector<Regex::Match> linkTargetMatches(std::string_view text);
// "\[#\s*(\d+)\]\(([^)]*)\)": a citation marker with a link target; 1 the number, 2 the target.
std::vector<Regex::Match> markerLinkMatches(std::string_view text);
// "\[\[([^\]]+)\]\]": a wiki link; 1 its title.
std::vector<Regex::Match> wikiLinkMatches(std::string_view text);
// "\[(T)\s*-\s*T\]\((<prefix>[^)]+&t=\d+s)\)": a range of times linked to a video at a second;
// 1 its start, 2 the link target.
std::vector<Regex::Match> linkedTimeRangeMatches(std::string_view text, std::string_view prefix);
// "(\(<prefix>[^)]+&t=\d+s\))\s*(?=\[T(?:-T)?\]\(<prefix>)": a link target at a second with the
// white space after it, when another link of the same kind follows; 1 the target in parentheses.
std::vector<Regex::Match> adjacentTimeLinkMatches(std::string_view text, std::string_view prefix);
// "\[\\?\[#\s*(\d+)\\?\]\]\(\s*<?<prefix>(\d+)[^)]*\)": a citation link of the form
// "[\[#n\]](<prefix>m...)"; 1 the number, 2 the number after the prefix.
std::vector<Regex::Match> citationLinkMatches(std::string_view text, std::string_view prefix);
// "\[#\s*(\d+)\s*@\s*(T)\]\(\s*<?https?://<host>/watch\?[^)]*\)": a timed marker linked to a
// watch page; 1 the number, 2 the time.
std::vector<Regex::Match> timedMarkerWatchLinkMatches(std::string_view text, std::string_view host);
// "\[\s*#\s*(T)\s*\]\(\s*<?https?://<host>/watch\?[^)]*\)": a time written as a marker, linked to
// a watch page; 1 the time.
std::vector<Regex::Match> timeMarkerWatchLinkMatches(std::string_view text, std::string_view host);
// "(?<!\w)\[?\s*#?\s*(\d+)\s*@\s*(T)\s*\]?": a timed citation marker in any of the forms models
// write ("[#3 @ 12:34]", "3@12:34"); 1 the number, 2 the time. The expression tries every split of
// a run of white space between its two "\s*", from every position of the run: cubic time.
std::vector<Regex::Match> timedMarkerMatches(std::string_view text);

}  // namespace quorvel
