// The values with which run-time work talks about a registered source: its identity, who owns it,
// the run token that proves a piece of work still belongs to the current incarnation of the source,
// and the outcome of a write made under such a token. Plain values, safe to copy between threads;
// the lifecycle registry issues and judges the tokens, the database re-checks them inside writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/FatalError.h"

namespace quorvel {

// The two families of source work. Tokens of one source in the two domains are distinct tokens.
enum class SourceRunDomain : std::uint8_t {
  // Watchers, reconciles, index sessions, clip intake.
  ingestion,
  // AI processing of the source's items.
  pipeline,
};

inline constexpr std::array<SourceRunDomain, 2> kAllSourceRunDomains = {SourceRunDomain::ingestion,
                                                                        SourceRunDomain::pipeline};

// "ingestion" or "pipeline"; the raw value, which is also the case name.
std::string_view toString(SourceRunDomain domain);
// Exactly one of the two raw values; anything else (other case, white space, empty) gives nothing.
std::optional<SourceRunDomain> sourceRunDomainFromString(std::string_view raw);

// Who owns a source: one Set, or no Set at all for internal sources visible from every Set (the
// built-in documentation).
class SourceLifecycleOwnership {
 public:
  enum class Kind : std::uint8_t { set, globalInternal };

  // A Set-owned source with an empty Set id, which is not valid; only so the values can sit in
  // aggregates and containers.
  SourceLifecycleOwnership() = default;

  static SourceLifecycleOwnership set(std::string setId) {
    return SourceLifecycleOwnership(Kind::set, std::move(setId));
  }
  static SourceLifecycleOwnership globalInternal() {
    return SourceLifecycleOwnership(Kind::globalInternal, {});
  }

  Kind kind() const { return kind_; }
  bool isGlobalInternal() const { return kind_ == Kind::globalInternal; }

  // The Set id of a Set-owned source; nothing for a global one.
  std::optional<std::string> owningSetId() const;
  // "set:<id>" or "global-internal"; what every registry log line shows.
  std::string diagnosticDescription() const;
  // A Set id that is blank after trimming names no Set.
  bool isValid() const;

  // Set ids compare exactly, letter case included.
  bool operator==(const SourceLifecycleOwnership&) const = default;

 private:
  friend struct std::hash<SourceLifecycleOwnership>;

  SourceLifecycleOwnership(Kind kind, std::string setId) : kind_(kind), setId_(std::move(setId)) {}

  Kind kind_ = Kind::set;
  // Always empty for globalInternal, so the defaulted comparison is the case-and-payload one.
  std::string setId_;
};

// A source as run-time work sees it, built from its row.
struct SourceIdentity {
  SourceIdentity() = default;
  SourceIdentity(std::int64_t sourceId, std::string sourceNamespace, SourceLifecycleOwnership ownership,
                 std::string type, bool isActive, bool isInternal)
      : sourceId(sourceId),
        sourceNamespace(std::move(sourceNamespace)),
        ownership(std::move(ownership)),
        type(std::move(type)),
        isActive(isActive),
        isInternal(isInternal) {}
  // Always Set-owned by this id, whatever the text; a row without a Set (empty id) therefore gives
  // an invalid ownership, and a global source's ownership must be read from its lifecycle identity.
  SourceIdentity(std::int64_t sourceId, std::string sourceNamespace, std::string setId, std::string type,
                 bool isActive, bool isInternal)
      : SourceIdentity(sourceId, std::move(sourceNamespace), SourceLifecycleOwnership::set(std::move(setId)),
                       std::move(type), isActive, isInternal) {}

  std::optional<std::string> owningSetId() const { return ownership.owningSetId(); }
  // The owning Set id. Only for Set-owned identities: reading it on a global one is a fatal error,
  // since every caller must have established the ownership first.
  std::string setId() const;

  bool operator==(const SourceIdentity&) const = default;

  std::int64_t sourceId = 0;
  std::string sourceNamespace;
  SourceLifecycleOwnership ownership;
  // "folder", "obsidian", "mail", "chrome", "feedbin", "helpdocs".
  std::string type;
  bool isActive = false;
  bool isInternal = false;
};

// Proof that a piece of work still belongs to the current incarnation of a source. Both generations
// and the domain take part in equality, so tokens can key the grouping of work.
struct SourceRunToken {
  std::optional<std::string> owningSetId() const { return ownership.owningSetId(); }

  bool operator==(const SourceRunToken&) const = default;

  std::int64_t sourceId = 0;
  std::string sourceNamespace;
  std::string type;
  bool isInternal = false;
  SourceLifecycleOwnership ownership;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t selectionGeneration = 0;
  SourceRunDomain domain = SourceRunDomain::ingestion;
};

// The result of a write made under a run token: the body's value, or stale when the token no longer
// held and nothing was written.
template <typename Value>
class SourceMutationResult {
 public:
  static SourceMutationResult applied(Value value) { return SourceMutationResult(std::move(value)); }
  static SourceMutationResult stale() { return SourceMutationResult(); }

  bool isApplied() const { return value_.has_value(); }
  bool isStale() const { return !value_.has_value(); }

  // The applied value; asking a stale result for it is a fatal error.
  const Value& value() const& { return requireValue(); }
  Value& value() & { return const_cast<Value&>(requireValue()); }
  Value&& value() && { return std::move(const_cast<Value&>(requireValue())); }
  // The applied value or nullptr.
  const Value* appliedValue() const { return value_ ? &*value_ : nullptr; }

  bool operator==(const SourceMutationResult&) const = default;

 private:
  SourceMutationResult() = default;
  explicit SourceMutationResult(Value value) : value_(std::move(value)) {}

  const Value& requireValue() const {
    if (!value_) platform::fatalError("SourceMutationResult: value read from a stale result");
    return *value_;
  }

  std::optional<Value> value_;
};

template <>
class SourceMutationResult<void> {
 public:
  static SourceMutationResult applied() { return SourceMutationResult(true); }
  static SourceMutationResult stale() { return SourceMutationResult(false); }

  bool isApplied() const { return applied_; }
  bool isStale() const { return !applied_; }

  bool operator==(const SourceMutationResult&) const = default;

 private:
  explicit SourceMutationResult(bool applied) : applied_(applied) {}

  bool applied_ = false;
};

namespace detail {
// Order-dependent mixing, so fields hashed in declaration order give distinct results for
// permutations.
inline void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <typename T>
void hashField(std::size_t& seed, const T& field) {
  hashCombine(seed, std::hash<T>{}(field));
}
}  // namespace detail

}  // namespace quorvel

template <>
struct std::hash<quorvel::SourceRunDomain> {
  std::size_t operator()(quorvel::SourceRunDomain domain) const noexcept;
};

template <>
struct std::hash<quorvel::SourceLifecycleOwnership> {
  std::size_t operator()(const quorvel::SourceLifecycleOwnership& ownership) const noexcept;
};

template <>
struct std::hash<quorvel::SourceIdentity> {
  std::size_t operator()(const quorvel::SourceIdentity& identity) const noexcept;
};

template <>
struct std::hash<quorvel::SourceRunToken> {
  std::size_t operator()(const quorvel::SourceRunToken& token) const noexcept;
};
