/*
 * Builds the Feedbin client's errors. Each factory composes the English sentence, passes it with
 * its kind to the private constructor, and then fills in the details that kind carries; the rest
 * stay empty, with a status of 0. A retry delay is checked by wholeSeconds before it is stored, so
 * readers of retryAfter() get a finite number or nothing.
 */
#include "sources/feedbin/FeedbinClientError.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace quorvel {

namespace {

// A delay shown as whole seconds, cut toward zero; nothing for one that has no such form
// (infinite, not a number, beyond the signed 64-bit range), which then reads as no delay at all.
std::optional<std::int64_t> wholeSeconds(const std::optional<double>& seconds) {
  // The finite test has to come before the range test: not-a-number compares false with both
  // bounds and would reach the cast.
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  const double truncated = std::trunc(*seconds);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) return std::nullopt;
  // The range is checked first because converting a double that does not fit the integer type is
  // undefined behaviour.
  return static_cast<std::int64_t>(truncated);
}

}  // namespace

FeedbinClientError::FeedbinClientError(Kind kind, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind) {}

FeedbinClientError FeedbinClientError::rateLimited(std::optional<double> retryAfter) {
  // Only the text is cut to whole seconds: 12.9 reads "Retry after 12s." while retryAfter() still
  // gives 12.9. A delay without a whole-second form is left out of both.
  const std::optional<std::int64_t> shown = wholeSeconds(retryAfter);
  FeedbinClientError error(Kind::rateLimited,
                           shown ? "Feedbin rate limit hit. Retry after " + std::to_string(*shown) + "s."
                                 : "Feedbin rate limit hit.");
  if (shown) error.retryAfter_ = retryAfter;
  return error;
}

FeedbinClientError FeedbinClientError::server(int status, std::optional<std::string> body,
                                              std::optional<double> retryAfter) {
  // The text is composed while body still holds the answer; the move into body_ must stay after
  // it. Status 503 with "busy" gives "Feedbin server error (503). busy".
  FeedbinClientError error(Kind::server,
                           "Feedbin server error (" + std::to_string(status) + "). " + body.value_or(""));
  error.status_ = status;
  error.body_ = std::move(body);
  // The delay is stored under the same test as for a rate limit, but the text does not mention it.
  if (wholeSeconds(retryAfter)) error.retryAfter_ = retryAfter;
  return error;
}

FeedbinClientError FeedbinClientError::decoding(DecodingError underlying) {
  // what() is copied into the text before underlying is moved from below.
  FeedbinClientError error(Kind::decoding,
                           std::string("Failed to decode Feedbin response: ") + underlying.what());
  error.underlying_ = std::move(underlying);
  return error;
}

FeedbinClientError FeedbinClientError::unauthorized() {
  return FeedbinClientError(Kind::unauthorized, "Feedbin authorization failed.");
}

FeedbinClientError FeedbinClientError::notFound() {
  return FeedbinClientError(Kind::notFound, "Feedbin returned 404 for the request.");
}

FeedbinClientError FeedbinClientError::invalidResponse() {
  return FeedbinClientError(Kind::invalidResponse, "Feedbin response was not valid HTTP.");
}

FeedbinClientError FeedbinClientError::foreignOrigin(std::string origin) {
  return FeedbinClientError(
      Kind::foreignOrigin, "Feedbin redirected the request to " + origin + ", which is not the Feedbin API.");
}

FeedbinClientError FeedbinClientError::tooLarge(std::size_t limitBytes) {
  // Integer division drops a part of a megabyte: 1572864 bytes show as 1 MB.
  return FeedbinClientError(Kind::tooLarge, "Feedbin sent an answer larger than " +
                                                std::to_string(limitBytes / (1024 * 1024)) +
                                                " MB, which was not read.");
}

FeedbinClientError FeedbinClientError::addressRefused(std::string origin, std::string_view reason) {
  return FeedbinClientError(
      Kind::addressRefused,
      "Feedbin named an article at " + origin + ", which is not fetched (" + std::string(reason) + ").");
}

std::string_view toString(FeedbinClientError::Kind kind) {
  // With no default case, a compiler can warn when a new kind has no name here. The views point to
  // string literals, so they stay valid.
  switch (kind) {
    case FeedbinClientError::Kind::rateLimited:
      return "rateLimited";
    case FeedbinClientError::Kind::server:
      return "server";
    case FeedbinClientError::Kind::decoding:
      return "decoding";
    case FeedbinClientError::Kind::unauthorized:
      return "unauthorized";
    case FeedbinClientError::Kind::notFound:
      return "notFound";
    case FeedbinClientError::Kind::invalidResponse:
      return "invalidResponse";
    case FeedbinClientError::Kind::foreignOrigin:
      return "foreignOrigin";
    case FeedbinClientError::Kind::tooLarge:
      return "tooLarge";
    case FeedbinClientError::Kind::addressRefused:
      return "addressRefused";
  }
  return "invalidResponse";
}

}  // namespace quorvel
