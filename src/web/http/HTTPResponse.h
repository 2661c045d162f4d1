// One complete HTTP answer and the builders every handler answers with: JSON, HTML (with a fresh
// script nonce and the security headers), plain text and redirects.
#pragma once

#include "web/http/WebJson.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Header names exactly as they will be written: "Content-Type" and "content-type" are two entries.
using HTTPHeaders = std::map<std::string, std::string>;

class HTTPFileBody;

struct HTTPResponse {
  int statusCode = 200;
  HTTPHeaders headers;
  std::string body;
  // When set, the body instead of `body`: read from the file while the answer is sent, its length
  // the file's.
  std::shared_ptr<const HTTPFileBody> file;

  // The image sources of an HTML page's policy: its own origin and data, no other host. The pages
  // show outside text (notes, clips), whose images would otherwise have the owner's browser ask
  // any address, those of this machine and its network too.
  static constexpr std::string_view kDefaultImageSources = "'self' data:";

  // The record's JSON text (see webJSONText) with "Content-Type" "application/json; charset=utf-8"
  // and "Cache-Control" "no-store" unless the caller named them; a body of no bytes, status and
  // headers still the caller's, when the record holds a number JSON cannot write.
  template <typename Record>
  static HTTPResponse json(const Record& record, int statusCode, HTTPHeaders headers) {
    if constexpr (WebJSONStreamable<Record>) {
      return jsonFromText(webJSONText(record), statusCode, std::move(headers));
    } else {
      return jsonFromValue(webJSONValue(record), statusCode, std::move(headers));
    }
  }
  static HTTPResponse jsonFromValue(const nlohmann::json& value, int statusCode, HTTPHeaders headers);
  // The same for text webJSONText gave; nothing makes the body of no bytes.
  static HTTPResponse jsonFromText(std::optional<std::string> text, int statusCode, HTTPHeaders headers);

  // Every "{{CSP_NONCE}}" in the page replaced by a new nonce, which the default policy names, and
  // the eight default headers wherever the caller did not give that exact name.
  static HTTPResponse html(std::string_view page, int statusCode, HTTPHeaders headers,
                           std::string_view imageSources = kDefaultImageSources);
  // The text with every "{{CSP_NONCE}}" replaced by the nonce: for the parts of a page given to
  // htmlWithNonce.
  static std::string substitutingNonce(std::string_view text, std::string_view nonce);
  // The same for a page built with its nonce (from generateCSPNonce) already where its scripts name
  // it: taken as it is, so a large page is neither copied nor searched, and none of its text is
  // ever taken for the placeholder.
  static HTTPResponse htmlWithNonce(std::string page, std::string_view nonce, int statusCode,
                                    HTTPHeaders headers,
                                    std::string_view imageSources = kDefaultImageSources);
  static HTTPResponse text(std::string_view text, int statusCode, HTTPHeaders headers);
  // 302 to the location as given, never cached.
  static HTTPResponse redirect(std::string_view location);

  // A copy with every given header set, replacing a value of the same exact name.
  HTTPResponse withHeaders(const HTTPHeaders& extra) const;

  // The body read back as the record with the strict reader; nothing on any failure.
  template <WebJSONReadable Record>
  std::optional<Record> decodeJSON() const {
    return readWebJSONRecord<Record>(body);
  }

  // 16 secure random bytes in standard Base64 (24 characters); the hyphen-less text of a random
  // UUID when the random source fails, so a page is never refused for it.
  static std::string generateCSPNonce();
  static std::string defaultCSPHeader(std::string_view nonce,
                                      std::string_view imageSources = kDefaultImageSources);
};

}  // namespace quorvel
