/*
 * Builds complete answers in memory: each builder fills status, caller headers and body, then adds
 * defaults only under names the caller left out. HTML takes one more step first, since a single
 * nonce has to reach both the page's script tags and the policy header. It is generated,
 * substituted into the page, then passed on with the page to the step that writes the headers. No
 * state is shared between calls.
 */
#include "web/http/HTTPResponse.h"

#include "core/text/TextUtils.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"

#include <exception>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

constexpr std::string_view kCSPNoncePlaceholder = "{{CSP_NONCE}}";

// try_emplace leaves an existing entry alone, so calling this after the caller's headers are in
// place is what lets them win. The value argument is still built even when it goes unused.
void setUnlessNamed(HTTPHeaders& headers, const std::string& name, std::string value) {
  headers.try_emplace(name, std::move(value));
}

// Copies the text between matches and puts the replacement in place of each match. With
// "a{{CSP_NONCE}}b" and "N", the match is at 1, start becomes 1 + 13 = 14, and the tail "b"
// completes "aNb". The placeholder must not be empty, or start would never advance.
std::string replacingEvery(std::string_view text, std::string_view placeholder,
                           std::string_view replacement) {
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found = text.find(placeholder); found != std::string_view::npos;
       found = text.find(placeholder, start)) {
    result.append(text.substr(start, found - start));
    result.append(replacement);
    // Continues behind the match in the source text, so a replacement is never searched itself.
    start = found + placeholder.size();
  }
  result.append(text.substr(start));
  return result;
}

}  // namespace

HTTPResponse HTTPResponse::jsonFromValue(const nlohmann::json& value, int statusCode, HTTPHeaders headers) {
  return jsonFromText(webJSONText(value), statusCode, std::move(headers));
}

HTTPResponse HTTPResponse::jsonFromText(std::optional<std::string> text, int statusCode,
                                        HTTPHeaders headers) {
  // The file member stays null here, so the body string is what counts.
  HTTPResponse response{statusCode, std::move(headers), std::move(text).value_or(std::string())};
  setUnlessNamed(response.headers, "Content-Type", "application/json; charset=utf-8");
  setUnlessNamed(response.headers, "Cache-Control", "no-store");
  return response;
}

HTTPResponse HTTPResponse::html(std::string_view page, int statusCode, HTTPHeaders headers,
                                std::string_view imageSources) {
  // Made and substituted even under a caller's own policy, so no placeholder is ever sent.
  const std::string nonce = generateCSPNonce();
  return htmlWithNonce(substitutingNonce(page, nonce), nonce, statusCode, std::move(headers), imageSources);
}

std::string HTTPResponse::substitutingNonce(std::string_view text, std::string_view nonce) {
  return replacingEvery(text, kCSPNoncePlaceholder, nonce);
}

HTTPResponse HTTPResponse::htmlWithNonce(std::string page, std::string_view nonce, int statusCode,
                                         HTTPHeaders headers, std::string_view imageSources) {
  HTTPResponse response{statusCode, std::move(headers), std::move(page)};
  // The nonce must be the one already in the page, because browsers run inline scripts only when
  // the two match.
  setUnlessNamed(response.headers, "Content-Security-Policy", defaultCSPHeader(nonce, imageSources));
  setUnlessNamed(response.headers, "X-Content-Type-Options", "nosniff");
  // Nothing of a page's address goes to other origins, while the pages' own form posts keep their
  // origin: a browser that reaches the server by a name that is not trustworthy to it (an address
  // on the network) sends no Sec-Fetch-Site, and that origin is all that tells the pages' posts
  // from another site's.
  setUnlessNamed(response.headers, "Referrer-Policy", "same-origin");
  setUnlessNamed(response.headers, "X-Frame-Options", "DENY");
  setUnlessNamed(response.headers, "Content-Type", "text/html; charset=utf-8");
  setUnlessNamed(response.headers, "Cache-Control", "no-store");
  setUnlessNamed(response.headers, "Pragma", "no-cache");
  setUnlessNamed(response.headers, "Expires", "0");
  return response;
}

HTTPResponse HTTPResponse::text(std::string_view text, int statusCode, HTTPHeaders headers) {
  HTTPResponse response{statusCode, std::move(headers), std::string(text)};
  setUnlessNamed(response.headers, "Content-Type", "text/plain; charset=utf-8");
  setUnlessNamed(response.headers, "Cache-Control", "no-store");
  return response;
}

HTTPResponse HTTPResponse::redirect(std::string_view location) {
  return HTTPResponse{302,
                      {{"Location", std::string(location)},
                       {"Cache-Control", "no-store"},
                       {"Pragma", "no-cache"},
                       {"Expires", "0"}},
                      {}};
}

HTTPResponse HTTPResponse::withHeaders(const HTTPHeaders& extra) const {
  HTTPResponse copy = *this;
  // Assignment overwrites, unlike the defaults above; the copy shares the same file body, if one
  // is set.
  for (const auto& [name, value] : extra) copy.headers[name] = value;
  return copy;
}

std::string HTTPResponse::generateCSPNonce() {
  try {
    return platform::base64Encode(platform::randomBytes(16));
  } catch (const std::exception&) {
    // Dropping the 4 hyphens from the 36 characters leaves 32 hex digits, which are valid in a
    // nonce source. An exception thrown here reaches the caller.
    std::string uuid = asciiUppercased(platform::randomUuidString());
    std::erase(uuid, '-');
    return uuid;
  }
}

// Both arguments go in verbatim, so imageSources must be space-separated CSP sources without a
// semicolon, which would end the img-src directive.
std::string HTTPResponse::defaultCSPHeader(std::string_view nonce, std::string_view imageSources) {
  std::string policy =
      "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'; img-src ";
  policy.append(imageSources);
  policy.append("; style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self' 'nonce-");
  policy.append(nonce);
  policy.append("'; connect-src 'self'");
  return policy;
}

}  // namespace quorvel
