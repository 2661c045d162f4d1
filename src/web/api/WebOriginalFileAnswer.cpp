#include "web/api/WebOriginalFileAnswer.h"

#include <utility>

#include "core/net/Url.h"

namespace quorvel::web_pages {

namespace {

// Characters that could end the quoted name, the header or a path piece, or hide the real name.
bool isOriginalDispositionSeparator(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '/' || c == ';' || c == ',';
}

}  // namespace

bool originalFileIsAttachment(std::string_view contentType) {
  // Only what a browser shows and never runs or applies to a page: plain text, PDF in its viewer,
  // raster images and fonts. Markup (HTML, SVG, XML), scripts, stylesheets, WebAssembly and every
  // type not known here come as downloads, so no file of the library is ever taken for a script or
  // a style of the interface's own origin.
  constexpr std::string_view kShownInline[] = {"text/plain; charset=utf-8",
                                               "application/pdf",
                                               "image/png",
                                               "image/jpeg",
                                               "image/gif",
                                               "image/webp",
                                               "image/bmp",
                                               "image/tiff",
                                               "image/heic",
                                               "image/heif"};
  if (contentType.starts_with("font/")) return false;
  for (const std::string_view shown : kShownInline) {
    if (contentType == shown) return false;
  }
  return true;
}

std::string attachmentContentDisposition(std::string_view fileName) {
  std::string cleaned;
  for (const char c : fileName) {
    if (!isOriginalDispositionSeparator(static_cast<unsigned char>(c))) cleaned += c;
  }
  std::string plain;
  for (const char c : cleaned) plain += static_cast<unsigned char>(c) < 0x80 ? c : '_';
  if (plain.empty()) plain = "download";
  std::string value = "attachment; filename=\"" + plain + "\"";
  if (!cleaned.empty()) value += "; filename*=UTF-8''" + percentEncoded(cleaned, UrlCharacters::unreserved);
  return value;
}

HTTPResponse originalFileResponse(std::shared_ptr<const HTTPFileBody> file, std::string_view fileName,
                                  std::string contentType) {
  HTTPHeaders headers = {{"Cache-Control", "no-store"},
                         {"Pragma", "no-cache"},
                         {"Expires", "0"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", "sandbox; frame-ancestors 'none'"}};
  if (originalFileIsAttachment(contentType)) {
    headers.emplace("Content-Disposition", attachmentContentDisposition(fileName));
  }
  // A download's disposition binds only a navigation: a page of the interface could still name
  // the file in a script or stylesheet element, and a browser takes a subresource by its type. Under
  // nosniff one of no script or style type is neither run nor applied.
  if (contentType.starts_with("application/javascript") || contentType.starts_with("text/javascript") ||
      contentType.starts_with("text/css")) {
    contentType = "application/octet-stream";
  }
  headers.emplace("Content-Type", std::move(contentType));
  return HTTPResponse{200, std::move(headers), {}, std::move(file)};
}

}  // namespace quorvel::web_pages
