/*
 * Reads single values out of a request's header map. bearerToken() and cookies() both fetch their
 * text through header(), so they share its lower-casing of the name, and they work from it afresh
 * at each call.
 */
#include "web/http/HTTPRequest.h"

#include "core/text/TextUtils.h"

#include <algorithm>

namespace quorvel {

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
  const auto found = headers.find(asciiLowercased(name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> HTTPRequest::bearerToken() const {
  const std::optional<std::string> authorization = header("authorization");
  if (!authorization) return std::nullopt;
  // One split at the first space that ends a non-empty part; empty parts are not counted, so
  // "Bearer" alone has one part and leading spaces start nothing.
  std::string_view value = *authorization;
  // For a value of spaces alone the search gives npos; the minimum turns that into the whole size,
  // so the view ends up empty and has no space to split at.
  value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (asciiLowercased(value.substr(0, space)) != "bearer") return std::nullopt;
  std::string token(asciiTrimmedView(value.substr(space + 1)));
  if (token.empty()) return std::nullopt;
  return token;
}

std::map<std::string, std::string> HTTPRequest::cookies() const {
  std::map<std::string, std::string> result;
  const std::optional<std::string> cookieHeader = header("cookie");
  if (!cookieHeader) return result;
  for (const std::string& rawPiece : splitOmittingEmpty(*cookieHeader, ';')) {
    const std::string_view piece = asciiTrimmedView(rawPiece);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(asciiTrimmedView(piece.substr(0, equals)));
    if (name.empty()) continue;
    // Only the first "=" splits, so "a=b=c" stores "b=c" under "a"; "a=1; a=2" leaves "2".
    result[std::move(name)] = std::string(asciiTrimmedView(piece.substr(equals + 1)));
  }
  return result;
}

}  // namespace quorvel
