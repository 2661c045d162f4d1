// The Feedbin client's failures other than the transport's own, each with the English text the user
// is shown (what()). The add sheet shows it under "Could not add Feedbin"; the sync alerts sort the
// errors into kinds.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json/JsonCoding.h"

namespace quorvel {

class FeedbinClientError : public std::runtime_error {
 public:
  enum class Kind {
    rateLimited,
    server,
    decoding,
    unauthorized,
    notFound,
    invalidResponse,
    foreignOrigin,
    tooLarge,
    addressRefused
  };

  // Status 429; retryAfter in seconds when the answer named a delay.
  static FeedbinClientError rateLimited(std::optional<double> retryAfter);
  // Any status outside 200 to 299 that no other case names; body is the answer read as UTF-8, and
  // retryAfter (seconds) the delay its "Retry-After" named, as a 503 may.
  static FeedbinClientError server(int status, std::optional<std::string> body,
                                   std::optional<double> retryAfter = std::nullopt);
  // A JSON answer that did not decode as the expected type.
  static FeedbinClientError decoding(DecodingError underlying);
  static FeedbinClientError unauthorized();
  static FeedbinClientError notFound();
  // No HTTP answer, or a request address that could not be formed.
  static FeedbinClientError invalidResponse();
  // A request of the API itself redirected away from the API's origin (scheme, host and port) to
  // this one: whoever answers there is not Feedbin, so the request is not sent on.
  static FeedbinClientError foreignOrigin(std::string origin);
  // An answer longer than limitBytes; the rest of it was not read.
  static FeedbinClientError tooLarge(std::size_t limitBytes);
  // An article address at this origin, or a redirect of an article request to it, that is never
  // fetched: not a web address, or a host on this machine or its private networks (the reason
  // names which). Nothing was sent there.
  static FeedbinClientError addressRefused(std::string origin, std::string_view reason);

  Kind kind() const { return kind_; }
  const std::optional<double>& retryAfter() const { return retryAfter_; }
  int status() const { return status_; }
  const std::optional<std::string>& body() const { return body_; }
  const std::optional<DecodingError>& underlying() const { return underlying_; }
  std::string errorDescription() const { return what(); }

 private:
  FeedbinClientError(Kind kind, std::string description);

  Kind kind_;
  std::optional<double> retryAfter_;
  int status_ = 0;
  std::optional<std::string> body_;
  std::optional<DecodingError> underlying_;
};

std::string_view toString(FeedbinClientError::Kind kind);

}  // namespace quorvel
