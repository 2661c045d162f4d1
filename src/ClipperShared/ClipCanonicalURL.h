// The clip library's canonical address and stable id of a clipped page. It is the main program's
// CanonicalURL itself, so the id a receiver writes into a clip file is byte for byte the id the
// program derives again when it reads the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/net/CanonicalURL.h"

namespace quorvel {

class ClipCanonicalURL {
 public:
  using Result = CanonicalURL::Result;

  ClipCanonicalURL() = delete;

  // Nothing when the text cannot be canonicalised.
  static std::optional<Result> canonicalize(std::string_view text) {
    return CanonicalURL::canonicalize(text);
  }

  // The stable id of canonicalize(text); nothing when that gives nothing.
  static std::optional<std::string> makeStableId(std::string_view text) {
    std::optional<Result> result = canonicalize(text);
    if (!result) return std::nullopt;
    return std::move(result->stableId);
  }
};

}  // namespace quorvel
