// An error reported the way the platform's own frameworks report theirs: a domain named after the
// component, a numeric code and a fixed English description (what()). Components whose callers
// tell failures apart by domain and code throw this instead of a bare runtime_error.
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
