// Folder web/pages/: the browser pages (login, timeline, item, chat), their blocks, scripts, stylesheet,
// assets and forms. It may include the other web/ folders, the stores and search.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/HTTPResponse.h"

namespace quorvel {

// The pieces every page is built from, and the fixed answers pages share.
struct WebPageBlocks {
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

  // The note's text without a leading YAML front-matter block (see core/text/YAMLFrontmatter.h).
  static std::string stripYAMLFrontmatterForDisplay(std::string_view text);

  // 429 with "Retry-After" n and the JSON error "Too many requests. Try again in ns.".
  static HTTPResponse rateLimitedAPIResponse(std::int64_t retryAfterSeconds);
  // 429 with "Retry-After" n and the error page "Too Many Requests" / "Try again in ns.".
  static HTTPResponse rateLimitedHTMLResponse(std::int64_t retryAfterSeconds);
  // 503 with "Retry-After" n: a login refused without a check while the login queue is full. The
  // JSON error "Too many logins at once. Try again in ns.", or the error page "Service
  // Unavailable" with that message.
  static HTTPResponse loginQueueFullAPIResponse(std::int64_t retryAfterSeconds);
  static HTTPResponse loginQueueFullHTMLResponse(std::int64_t retryAfterSeconds);
  // 405 with "Allow" and the JSON error "Method Not Allowed".
  static HTTPResponse methodNotAllowedJSONResponse(std::string_view allow);
  // 500 with the JSON error "Internal Server Error": the answer of a handler that threw.
  static HTTPResponse internalServerErrorResponse();
  // The content type of a file extension (any letter case); "application/octet-stream" for any
  // other, and for none.
  static std::string contentType(std::string_view fileExtension);

  // The one style sheet of every page, never cached.
  static HTTPResponse handleStylesheet();
  static std::string_view stylesheet();
};

}  // namespace quorvel
