// Content normalisation applied before item content is stored or hashed. Inline images carried as
// data URIs can be megabytes of base64 that no reader searches for and no model should be sent, so
// each is reduced to a placeholder; the hash is taken after this, so it describes what is stored.
#include "database/processing/ProcessingStateStore.h"

#include "database/SourcesDatabase.h"

#include "core/text/IcuText.h"
#include "core/text/MarkupScan.h"

#include <optional>
#include <vector>

namespace quorvel {

namespace {

constexpr std::string_view kDataURIMarker = "data:";
constexpr std::string_view kImagePlaceholder = "[image]";

// Every HTML img tag whose src is a data URI in single or double quotes, matched in any letter
// case as HTML tag and attribute names are: what "<img\s[^>]*src\s*=\s*(['"])data:[^'"]*\1[^>]*>"
// matches, read in one pass. The expression takes the last such src before the tag's first ">",
// and its URI runs to the next quote, which must be the opening one, and a ">" after that ends the
// tag. An opening whose tag has none fails, and so does every opening before that first ">".
std::string withoutHtmlDataImages(std::string_view original) {
  std::string converted;
  const std::string_view text = wellFormedUtf8(original, converted);
  const std::size_t lastClose = text.rfind('>');
  if (lastClose == std::string_view::npos) return std::string(original);
  struct Source {
    char quote;
    std::size_t uriStart;
  };
  std::vector<Source> sources;
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  std::size_t search = 0;
  while (true) {
    const std::size_t start = text.find('<', search);
    if (start == std::string_view::npos) break;
    const std::optional<std::size_t> name = foldedLiteralEnd(text, start, "<img");
    const std::size_t headStart = name ? whiteSpaceRunEnd(text, *name) : start;
    if (headStart == start || headStart == *name) {
      search = start + 1;
      continue;
    }
    const std::size_t headEnd = text.find('>', headStart);
    if (headEnd == std::string_view::npos) break;
    sources.clear();
    for (std::size_t at = headStart; at < headEnd; ++at) {
      const std::optional<std::size_t> attribute = foldedLiteralEnd(text, at, "src");
      if (!attribute) continue;
      std::size_t value = whiteSpaceRunEnd(text, *attribute);
      if (value >= text.size() || text[value] != '=') continue;
      value = whiteSpaceRunEnd(text, value + 1);
      if (value >= text.size() || (text[value] != '\'' && text[value] != '"')) continue;
      if (const std::optional<std::size_t> uri = foldedLiteralEnd(text, value + 1, "data:"))
        sources.push_back({text[value], *uri});
    }
    std::optional<std::size_t> tagEnd;
    for (auto source = sources.rbegin(); source != sources.rend() && !tagEnd; ++source) {
      const std::size_t quote = text.find_first_of("'\"", source->uriStart);
      if (quote < lastClose && text[quote] == source->quote) tagEnd = text.find('>', quote + 1);
    }
    if (!tagEnd) {
      search = headEnd + 1;
      continue;
    }
    out.append(text, copied, start - copied);
    out.append(kImagePlaceholder);
    copied = search = *tagEnd + 1;
    changed = true;
  }
  if (!changed) return std::string(original);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string ProcessingStateStore::stripDataURIImages(std::string_view text) {
  if (text.find(kDataURIMarker) == std::string_view::npos) return std::string(text);
  // A Markdown image whose target is a data URI: "!\[[^\]]*\]\(data:[^)]+\)".
  const std::string withoutMarkdown =
      replaceBracketLinks(text, {.opening = "![", .targetPrefix = "data:", .targetRequired = true},
                          [](std::string_view, std::string_view) { return std::string(kImagePlaceholder); });
  return withoutHtmlDataImages(withoutMarkdown);
}

}  // namespace quorvel
