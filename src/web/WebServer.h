#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// The web server: the records it answers and the helpers its handlers share.
class WebServer {
 public:
  // ---- form and query decoding ----
  // URL-encoded form bytes (a query text or a form body) as name → value: pieces at "&", each
  // split at its first "="; "+" read as a space, then escapes decoded (a piece whose escapes are
  // broken or not UTF-8 keeps them as written); empty names skipped; the last value of a name wins.
  // Bytes that are empty or not UTF-8 give an empty map.
  static std::map<std::string, std::string> parseFormURLEncoded(std::string_view bytes);
  // ---- end form and query decoding ----

  // ---- page building blocks ----
  // "&", "<", ">", '"' and "'" as character references, the ampersand first, so an entity already
  // in the text is escaped again. Every value a page inserts, in text and attributes, goes through.
  static std::string escapeHTML(std::string_view text);
  // The opening every page shares, from "<!doctype html>" to the last element of the head, which
  // stays open for the page's own additions: charset, viewport, the escaped title followed by
  // " — tessaro", the two style sheets and the site icon.
  static std::string standardPageHead(std::string_view title);
  // A whole page with the escaped title and message in one card and a link back to "/"; the
  // caller picks the status code.
  static std::string simpleErrorPage(std::string_view title, std::string_view message);

  // True exactly for "1", "true" and "yes" (trimmed, any case); nothing is false.
  static bool truthy(const std::optional<std::string>& value);
  // "1", "true", "yes", "on" and "0", "false", "no", "off" (trimmed, any case); nothing for
  // anything else, which callers report as an invalid value.
  static std::optional<bool> parseBoolean(std::string_view value);
  // A value fit for usage telemetry: trimmed and lower-cased, 1 to 64 characters, each a letter or
  // a number of any script or "_"; nothing otherwise.
  static std::optional<std::string> safeMCPMetadataValue(const std::optional<std::string>& value);

  // The path, then the present items sorted by name as a query, every name and value escaped so
  // that nothing inside them can split, end or change the query ("+" written "%2B"). No "?" when
  // no item is present.
  static std::string buildRelativeURL(std::string_view path,
                                      const std::map<std::string, std::optional<std::string>>& query);
  // The search text with the token tag:"name" appended (the name's own double quotes dropped).
  static std::string queryByAddingTag(std::string_view currentQuery, std::string_view tag);

  struct SourceIcon {
    std::string phClass;   // icon class of the icon style sheet, "ph-folder"
    std::string cssClass;  // colour class of the page style sheet, "source-icon-folder"
    std::string label;     // text shown beside or over the icon

    bool operator==(const SourceIcon&) const = default;
  };
  // The YouTube icon for any item whose URL is on YouTube, else the icon of the source type.
  static SourceIcon sourceIcon(const std::optional<std::string>& sourceType,
                               const std::optional<std::string>& url);

  // The note's text without a leading YAML front-matter block (see core/YAMLFrontmatter.h).
  static std::string stripYAMLFrontmatterForDisplay(std::string_view text);
  // ---- end page building blocks ----

  // ---- route-path parsers ----
  // None of them decodes or checks the pieces; the handlers do.
  // The rest of a path after the exact prefix, when it is not empty and holds no "/".
  static std::optional<std::string> pathComponent(std::string_view prefix, std::string_view path);
  // The two non-empty segments after the prefix (empty segments skipped): (stable UUID, sub-route).
  static std::optional<std::pair<std::string, std::string>> parseStableUUIDSubroute(std::string_view prefix,
                                                                                    std::string_view path);
  // The two segments after "/api/summaries/daypart/": (dayKey, part).
  static std::optional<std::pair<std::string, std::string>> parseDaypartSummaryRoute(std::string_view path);
  // ---- end route-path parsers ----
};

}  // namespace quorvel
