#include "web/api/WebOriginalFileAnswer.h"

#include <utility>

#include "core/net/Url.h"

namespace quorvel::web_pages {

namespace {

constexpr std::string_view kOriginalOctetStreamType = "application/octet-stream";

// Characters that could end the quoted name, the header or a path piece, or hide the real name.
bool isOriginalDispositionSeparator(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '/' || c == ';' || c == ',';
}

}  // namespace

bool originalFileIsAttachment(std::string_view extension, std::string_view contentType) {
  return extension == "html" || extension == "htm" || extension == "svg" ||
         contentType == kOriginalOctetStreamType;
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
                                  std::string_view extension, std::string contentType) {
  HTTPHeaders headers = {{"Cache-Control", "no-store"},
                         {"Pragma", "no-cache"},
                         {"Expires", "0"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", "sandbox"}};
  if (originalFileIsAttachment(extension, contentType)) {
    headers.emplace("Content-Disposition", attachmentContentDisposition(fileName));
  }
  headers.emplace("Content-Type", std::move(contentType));
  return HTTPResponse{200, std::move(headers), {}, std::move(file)};
}

}  // namespace quorvel::web_pages
