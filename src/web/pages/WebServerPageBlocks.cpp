/*
 * Small shared helpers for the web pages and routes: HTML fragments and links on one side, readers
 * of flags, route paths and metadata on the other. They keep no state of their own and report
 * unusable input by an empty optional or a plain default. Text for a page goes through escapeHTML,
 * while links are percent-encoded first by buildRelativeURL and still need HTML escaping when set
 * into an attribute. The route readers only take paths apart and leave it to the caller to judge
 * the pieces.
 */
#include "web/server/WebServer.h"

#include "core/net/Url.h"
#include "core/text/CharacterIterator.h"
#include "core/text/HtmlEscaping.h"
#include "core/text/IcuText.h"
#include "core/text/TextUtils.h"
#include "core/text/YAMLFrontmatter.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>

namespace quorvel {

namespace {

constexpr std::int64_t kMaxMCPMetadataCharacters = 64;

// Each user-perceived character must be "_" or start with a letter or number of any script, so a
// letter with its accents counts as one letter.
bool isMCPMetadataText(const icu::UnicodeString& text) {
  icu::BreakIterator* characters = threadCharacterIterator();
  // Without an iterator the text can't be checked, so it is refused, not let through.
  if (characters == nullptr) return false;
  // The iterator keeps referring to this text, so the text must stay unchanged until the loop
  // ends.
  characters->setText(text);
  std::int32_t start = characters->first();
  for (std::int32_t end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    // Only a bare underscore passes here. One with a combining mark spans more than one unit,
    // falls to the test below and fails, as an underscore is punctuation.
    if (end - start == 1 && text.charAt(start) == u'_') continue;
    // Reads a whole code point, so a letter stored as a surrogate pair is judged as one letter.
    const UChar32 first = text.char32At(start);
    if ((U_GET_GC_MASK(first) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) return false;
  }
  return true;
}

// The root locale keeps the result independent of the machine's language settings.
std::string titleCased(std::string_view text) {
  icu::UnicodeString unicode = toUnicode(text);
  unicode.toTitle(nullptr, icu::Locale::getRoot());
  return toUtf8(unicode);
}

std::vector<std::string> segmentsAfterPrefix(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return {};
  return splitOmittingEmpty(path.substr(prefix.size()), '/');
}

// Exactly two segments match; one or three give nullopt, as does a path without the prefix, whose
// segment list is empty.
std::optional<std::pair<std::string, std::string>> twoSegmentsAfterPrefix(std::string_view prefix,
                                                                          std::string_view path) {
  std::vector<std::string> segments = segmentsAfterPrefix(prefix, path);
  if (segments.size() != 2) return std::nullopt;
  return std::pair{std::move(segments[0]), std::move(segments[1])};
}

}  // namespace

std::string WebPageBlocks::escapeHTML(std::string_view text) { return htmlEscaped(text); }

// Leaves the head element open so that a page can add its own styles or scripts; the caller must
// write the closing head tag.
std::string WebPageBlocks::standardPageHead(std::string_view title) {
  std::string head =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\" />\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n<title>";
  head += escapeHTML(title);
  head +=
      " \xE2\x80\x94 tessaro</title>\n"
      "<link rel=\"stylesheet\" href=\"/static/styles.css\" />\n"
      "<link rel=\"stylesheet\" href=\"/static/phosphor/style.css\" />\n"
      "<link rel=\"icon\" href=\"/favicon.ico\" type=\"image/x-icon\" />\n";
  return head;
}

std::string WebPageBlocks::simpleErrorPage(std::string_view title, std::string_view message) {
  const std::string escapedTitle = escapeHTML(title);
  // The raw title goes in because standardPageHead escapes it itself. The escaped copy would be
  // escaped twice, turning "&" into "&amp;amp;".
  std::string page = standardPageHead(title);
  page +=
      "</head>\n<body>\n<div class=\"wrap\">\n<div class=\"card\">\n"
      "<div style=\"font-size:16px;font-weight:700;\">";
  page += escapedTitle;
  page += "</div>\n<div class=\"muted\" style=\"margin-top:8px;\">";
  page += escapeHTML(message);
  page +=
      "</div>\n<div style=\"margin-top:12px;\"><a href=\"/\">Back</a></div>\n"
      "</div>\n</div>\n</body>\n</html>\n";
  return page;
}

// Absent and unrecognized values are both false, and "on" is not among the true words here, unlike
// in parseBoolean.
bool WebRequestReaders::truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string flag = unicodeLowercased(trimmedView(*value));
  return flag == "1" || flag == "true" || flag == "yes";
}

// Keeps unrecognized text, the empty string included, apart from a clear no, so a caller can
// refuse it or use its own default.
std::optional<bool> WebRequestReaders::parseBoolean(std::string_view value) {
  const std::string flag = unicodeLowercased(trimmedView(value));
  if (flag == "1" || flag == "true" || flag == "yes" || flag == "on") return true;
  if (flag == "0" || flag == "false" || flag == "no" || flag == "off") return false;
  return std::nullopt;
}

// The length and character rules apply to the trimmed, lowercased text, which is also what is
// returned: " My_Tool2 " gives "my_tool2", while "my tool" is refused for its inner space. UTF-8
// is checked before any Unicode work on the bytes.
std::optional<std::string> WebRouteRules::safeMCPMetadataValue(const std::optional<std::string>& value) {
  if (!value || !isValidUtf8(*value)) return std::nullopt;
  std::string cleaned = unicodeLowercased(trimmedView(*value));
  if (cleaned.empty() || characterCount(cleaned) > kMaxMCPMetadataCharacters) return std::nullopt;
  if (!isMCPMetadataText(toUnicode(cleaned))) return std::nullopt;
  return cleaned;
}

// The path is copied as it stands; only names and values are encoded. A null value drops its name,
// while an empty one stays as "name=". With page "1", q null and source "all", the path "/"
// becomes "/?page=1&source=all".
std::string WebPageBlocks::buildRelativeURL(std::string_view path,
                                        const std::map<std::string, std::optional<std::string>>& query) {
  std::string url(path);
  bool first = true;
  // The map is ordered by the bytes of the names, which for UTF-8 is code-point order.
  for (const auto& [name, value] : query) {
    if (!value) continue;
    url += first ? '?' : '&';
    first = false;
    url += percentEncodedQueryItemPart(name);
    url += '=';
    url += percentEncodedQueryItemPart(*value);
  }
  // The item encoding already escapes "+"; this keeps the promise should that ever change.
  if (const std::size_t mark = url.find('?'); mark != std::string::npos) {
    // Starting at the question mark leaves any plus in the path alone.
    for (std::size_t plus = url.find('+', mark); plus != std::string::npos; plus = url.find('+', plus)) {
      url.replace(plus, 1, "%2B");
    }
  }
  return url;
}

std::string WebPageBlocks::queryByAddingTag(std::string_view currentQuery, std::string_view tag) {
  std::string name(tag);
  // A quote inside the tag would end the quoted token early. Tag big "idea" added to the query
  // rust gives rust tag:"big idea".
  std::erase(name, '"');
  const std::string token = "tag:\"" + name + "\"";
  const std::string_view current = trimmedView(currentQuery);
  if (current.empty()) return token;
  return std::string(current) + " " + token;
}

WebServer::SourceIcon WebPageBlocks::sourceIcon(const std::optional<std::string>& sourceType,
                                            const std::optional<std::string>& url) {
  // The address is tried before the type, so a YouTube link kept as a bookmark gets the YouTube
  // icon.
  if (url) {
    const std::string lowered = lowercasedIgnoringLocale(*url);
    if (lowered.find("youtube.com") != std::string::npos || lowered.find("youtu.be") != std::string::npos) {
      return {"ph-play-circle", "source-icon-youtube", "YouTube"};
    }
  }
  const std::string type = lowercasedIgnoringLocale(trimmedView(sourceType.value_or(std::string())));
  struct Row {
    std::string_view type;
    std::string_view phClass;
    std::string_view cssClass;
    std::string_view label;
  };
  // Types must be written in lowercase, as they are compared with lowercased input. Keep the array
  // size equal to the number of rows: a spare row would have an empty type and catch items without
  // a type before the "Item" default.
  static constexpr std::array<Row, 11> kRows = {{
      {"obsidian", "ph-file-text", "source-icon-obsidian", "Obsidian"},
      {"folder", "ph-folder", "source-icon-folder", "Folder"},
      {"chrome", "ph-globe", "source-icon-chrome", "Chrome"},
      {"safari", "ph-compass", "source-icon-safari", "Safari"},
      {"mail", "ph-envelope", "source-icon-mail", "Mail"},
      {"gmail", "ph-envelope", "source-icon-mail", "Mail"},
      {"feed", "ph-rss", "source-icon-rss", "RSS"},
      {"feedbin", "ph-rss", "source-icon-rss", "RSS"},
      {"rss", "ph-rss", "source-icon-rss", "RSS"},
      {"bookmark", "ph-globe", "source-icon-bookmark", "Bookmark"},
      {"helpdocs", "ph-book", "source-icon-default", "Help"},
  }};
  for (const Row& row : kRows) {
    if (row.type == type)
      return {std::string(row.phClass), std::string(row.cssClass), std::string(row.label)};
  }
  if (type.empty()) return {"ph-file-text", "source-icon-default", "Item"};
  return {"ph-file-text", "source-icon-default", titleCased(type)};
}

std::string WebPageBlocks::stripYAMLFrontmatterForDisplay(std::string_view text) {
  // The namespace qualifier is needed: without it the name would find this member and call itself
  // forever.
  return quorvel::stripYAMLFrontmatterForDisplay(text);
}

// Accepts exactly one non-empty segment and returns it undecoded. With prefix "/item/", "/item/ab"
// gives "ab", while "/item/" and "/item/ab/" give nullopt.
std::optional<std::string> WebRequestReaders::pathComponent(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

// Only the number of segments is checked; the first is not tested for being a UUID.
std::optional<std::pair<std::string, std::string>> WebRequestReaders::parseStableUUIDSubroute(std::string_view prefix,
                                                                                      std::string_view path) {
  return twoSegmentsAfterPrefix(prefix, path);
}

std::optional<std::pair<std::string, std::string>> WebRequestReaders::parseDaypartSummaryRoute(
    std::string_view path) {
  return twoSegmentsAfterPrefix("/api/summaries/daypart/", path);
}

}  // namespace quorvel
