/*
 * Splits a request target by lending it an origin so the general URL parser can read it, and maps
 * status codes to phrases; neither function keeps state.
 */
#include "web/HTTPConnectionHandler.h"

#include "core/TextUtils.h"
#include "core/Url.h"
#include "web/WebServer.h"

namespace quorvel {

std::pair<std::string, std::map<std::string, std::string>> HTTPConnectionHandler::parseTarget(
    std::string_view target) {
  const std::optional<Url> url = Url::parse("http://localhost" + std::string(target));
  if (!url) return {std::string(target), {}};
  std::string path = percentDecoded(url->components().path);
  // Checked after decoding, since escapes can hide bad bytes: "/%FF?x=1" decodes to a lone 0xFF
  // byte, so the raw target comes back, query included, with an empty map.
  if (!isValidUtf8(path)) return {std::string(target), {}};
  if (path.empty()) path = "/";
  const std::optional<std::string>& query = url->components().query;
  if (!query || query->empty()) return {std::move(path), {}};
  return {std::move(path), WebServer::parseFormURLEncoded(*query)};
}

// The views point at string literals, so callers may keep them.
std::string_view HTTPConnectionHandler::reasonPhrase(int statusCode) {
  switch (statusCode) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // A newly used code, say 409, reads "409 OK" until it gets a case above.
    default:
      return "OK";
  }
}

}  // namespace quorvel
