// How the web server hands out a file from a watched folder. A served file would otherwise run with
// the user's session: an HTML or SVG note could read every page and call the API. So every file
// answer is sandboxed (an opaque origin, no cookies, no access to the pages) and never sniffed, and
// the kinds a browser would run come as downloads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "web/http/HTTPResponse.h"

namespace quorvel::web_pages {

// Whether the file, by its content type, goes as a download: every type a browser would run or
// apply (markup, scripts, stylesheets, WebAssembly) and every type it is not known to show inert.
bool originalFileIsAttachment(std::string_view contentType);

// `attachment; filename="…"; filename*=UTF-8''…`: the name without quotes, backslashes, control
// characters or separators; the plain form only ASCII (others as "_", "download" when nothing is
// left), the starred form the whole cleaned name escaped.
std::string attachmentContentDisposition(std::string_view fileName);

// 200 with the file's bytes, the content type, the no-cache headers, "X-Content-Type-Options"
// "nosniff", "Content-Security-Policy" "sandbox; frame-ancestors 'none'" (no other page frames it,
// as none frames the pages) and, for a download, the disposition with the file's name.
HTTPResponse originalFileResponse(std::shared_ptr<const HTTPFileBody> file, std::string_view fileName,
                                  std::string contentType);

}  // namespace quorvel::web_pages
