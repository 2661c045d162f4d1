#include "sources/clips/ClipError.h"

namespace quorvel {

std::string ClipError::description() const {
  switch (kind) {
    case Kind::urlNotAllowed:
      return "URL not allowed: " + text;
    case Kind::httpError:
      return "HTTP error " + std::to_string(statusCode) + ".";
    case Kind::networkError:
      return "Network error: " + text;
    case Kind::writeFailed:
      return "Write failed: " + text;
    case Kind::invalidURL:
      return "Invalid URL.";
    case Kind::tooManyRedirects:
      return "Too many redirects.";
    case Kind::redirectLoop:
      return "Redirect loop detected.";
    case Kind::redirectBlocked:
      return "Redirect blocked.";
    case Kind::responseTooLarge:
      return "Response too large.";
    case Kind::decodeFailed:
      return "Could not decode response.";
    case Kind::extractionFailed:
      return "Could not extract readable content.";
  }
  return {};
}

std::string_view toString(ClipError::Kind kind) {
  switch (kind) {
    case ClipError::Kind::urlNotAllowed:
      return "urlNotAllowed";
    case ClipError::Kind::httpError:
      return "httpError";
    case ClipError::Kind::networkError:
      return "networkError";
    case ClipError::Kind::writeFailed:
      return "writeFailed";
    case ClipError::Kind::invalidURL:
      return "invalidURL";
    case ClipError::Kind::tooManyRedirects:
      return "tooManyRedirects";
    case ClipError::Kind::redirectLoop:
      return "redirectLoop";
    case ClipError::Kind::redirectBlocked:
      return "redirectBlocked";
    case ClipError::Kind::responseTooLarge:
      return "responseTooLarge";
    case ClipError::Kind::decodeFailed:
      return "decodeFailed";
    case ClipError::Kind::extractionFailed:
      return "extractionFailed";
  }
  return "unknown";
}

}  // namespace quorvel
