// An error with a domain named after the component that reports it, a numeric code and a fixed
// English description (what()), for callers that tell failures apart by domain and code rather
// than by message text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel {

struct PlatformError : std::runtime_error {
  PlatformError(std::string errorDomain, std::int64_t errorCode, const std::string& description)
      : std::runtime_error(description), domain(std::move(errorDomain)), code(errorCode) {}

  std::string domain;
  std::int64_t code;
};

}  // namespace quorvel
