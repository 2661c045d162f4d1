// The error of every step of a web clip (address policy, page fetch, clip file), whose description
// is what a failed clip job shows, and what clipping one URL comes to.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel {

struct ClipError {
  enum class Kind {
    urlNotAllowed,
    httpError,
    networkError,
    writeFailed,
    invalidURL,
    tooManyRedirects,
    redirectLoop,
    redirectBlocked,
    responseTooLarge,
    decodeFailed,
    // Part of the vocabulary only: no step produces it.
    extractionFailed,
  };

  static ClipError urlNotAllowed(std::string reason) { return {Kind::urlNotAllowed, std::move(reason), 0}; }
  static ClipError httpError(int statusCode) { return {Kind::httpError, {}, statusCode}; }
  static ClipError networkError(std::string message) { return {Kind::networkError, std::move(message), 0}; }
  static ClipError writeFailed(std::string message) { return {Kind::writeFailed, std::move(message), 0}; }
  static ClipError of(Kind kind) { return {kind, {}, 0}; }

  // "URL not allowed: scheme", "HTTP error 404.", "Redirect blocked." ...
  std::string description() const;

  bool operator==(const ClipError&) const = default;

  Kind kind;
  // The reason of urlNotAllowed, the message of networkError and writeFailed.
  std::string text;
  // The status of httpError.
  int statusCode = 0;
};

// The case name.
std::string_view toString(ClipError::Kind kind);

struct ClipResult {
  std::string stableId;
  std::string stableUUID;
  std::string outputFilename;

  bool operator==(const ClipResult&) const = default;
};

// A written clip file, or the expected failure that stopped the clip.
struct ClipOutcome {
  static ClipOutcome success(ClipResult result) { return {std::move(result)}; }
  static ClipOutcome expectedFailure(ClipError error) { return {std::move(error)}; }

  const ClipResult* result() const { return std::get_if<ClipResult>(&value); }
  const ClipError* error() const { return std::get_if<ClipError>(&value); }

  std::variant<ClipResult, ClipError> value;
};

}  // namespace quorvel
