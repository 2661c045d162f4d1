// What the batch upserts write for one changed file: the text to store, nothing new (keep the stored
// item), or nothing at all; each with a snake_case reason code for the batch's logs.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

struct MaterializationDecision {
  enum class Kind { upsert, preserveExisting, noOp };

  static MaterializationDecision upsert(std::string content, std::string reason) {
    return {Kind::upsert, std::move(content), std::move(reason)};
  }
  static MaterializationDecision preserveExisting(std::string reason) {
    return {Kind::preserveExisting, {}, std::move(reason)};
  }
  static MaterializationDecision noOp(std::string reason) { return {Kind::noOp, {}, std::move(reason)}; }

  // The key under which batch results count decisions of this kind; reasons are not counted.
  std::string_view counterKey() const {
    switch (kind) {
      case Kind::upsert:
        return "upsert";
      case Kind::preserveExisting:
        return "preserve_existing";
      case Kind::noOp:
        return "noop";
    }
    return "noop";
  }

  bool operator==(const MaterializationDecision&) const = default;

  Kind kind = Kind::noOp;
  // The text to store (upsert only), untrimmed.
  std::string content;
  std::string reason;
};

}  // namespace quorvel
