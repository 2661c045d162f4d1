#include "sources/extraction/ExtractedTextNormalization.h"

#include <cstddef>

#include "core/text/TextUtils.h"

namespace quorvel {

std::string normalizeExtractedText(std::string_view text) {
  if (text.empty()) return {};
  // One pass does the rules in their order: runs of spaces and tabs and runs of line feeds are
  // made of different characters, so collapsing one never joins or splits a run of the other.
  std::string out;
  out.reserve(text.size());
  std::size_t lineFeeds = 0;
  bool inSpaces = false;
  // The spaces that open a line are its indentation (the page's preformatted text keeps its line
  // breaks): they stay as they are.
  bool atLineStart = false;
  auto flushLineFeeds = [&] {
    out.append(lineFeeds >= 3 ? 2 : lineFeeds, '\n');
    lineFeeds = 0;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool noBreakSpace = false;
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      c = '\n';
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      ++i;
      noBreakSpace = true;
    }
    if (c == '\n') {
      inSpaces = false;
      atLineStart = true;
      ++lineFeeds;
      continue;
    }
    flushLineFeeds();
    if (noBreakSpace || c == ' ' || c == '\t') {
      if (atLineStart) {
        out += noBreakSpace ? ' ' : c;
      } else if (!inSpaces) {
        out += ' ';
      }
      inSpaces = true;
      continue;
    }
    inSpaces = false;
    atLineStart = false;
    out += c;
  }
  flushLineFeeds();
  return trimWhitespaceAndNewlines(out);
}

}  // namespace quorvel
