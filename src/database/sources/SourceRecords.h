// The values exchanged when sources are registered and when sources or whole Sets are deleted: what
// a caller asks to register, who already holds a namespace, and what a deletion did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "database/sources/SourceLifecycle.h"

namespace quorvel {

// What a caller asks to register.
struct SourceRegistrationRequest {
  bool operator==(const SourceRegistrationRequest&) const = default;

  std::string type;
  std::string sourceNamespace;
  std::string setId;
  std::string displayName;
  // Source configuration as JSON text.
  std::optional<std::string> config;
  // Bookmark of the granted folder.
  std::optional<std::vector<std::uint8_t>> bookmark;
  bool isActive = false;
  bool isInternal = false;
};

// Who already holds a namespace.
struct SourceOwnership {
  bool operator==(const SourceOwnership&) const = default;

  SourceIdentity identity;
  // Absent when the owning Set's row is missing.
  std::optional<std::string> setName;
};

// A new row, or the namespace was already registered.
class SourceRegistrationResult {
 public:
  static SourceRegistrationResult created(SourceIdentity identity) {
    return SourceRegistrationResult(Payload(std::in_place_index<0>, std::move(identity)));
  }
  static SourceRegistrationResult duplicate(SourceOwnership ownership) {
    return SourceRegistrationResult(Payload(std::in_place_index<1>, std::move(ownership)));
  }

  bool isCreated() const { return payload_.index() == 0; }
  bool isDuplicate() const { return payload_.index() == 1; }
  // The payload of the case, or nullptr for the other case.
  const SourceIdentity* createdIdentity() const { return std::get_if<0>(&payload_); }
  const SourceOwnership* duplicateOwnership() const { return std::get_if<1>(&payload_); }

  bool operator==(const SourceRegistrationResult&) const = default;

 private:
  using Payload = std::variant<SourceIdentity, SourceOwnership>;
  explicit SourceRegistrationResult(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

// The source a removal is aimed at.
struct SourceDeletionTarget {
  bool operator==(const SourceDeletionTarget&) const = default;

  std::int64_t sourceId = 0;
  std::string sourceNamespace;
  std::string setId;
  std::string type;
};

struct SourceDeletionReport {
  bool operator==(const SourceDeletionReport&) const = default;

  std::int64_t sourceId = 0;
  std::int64_t deletedItemCount = 0;
};

// Deleted, or already gone; then `replacementPresent` tells whether another source now holds the
// target's namespace.
class SourceDeletionOutcome {
 public:
  static SourceDeletionOutcome deleted(SourceDeletionReport report) {
    return SourceDeletionOutcome(Payload(std::in_place_index<0>, report));
  }
  static SourceDeletionOutcome alreadyAbsent(bool replacementPresent) {
    return SourceDeletionOutcome(Payload(std::in_place_index<1>, AlreadyAbsent{replacementPresent}));
  }

  bool isDeleted() const { return payload_.index() == 0; }
  bool isAlreadyAbsent() const { return payload_.index() == 1; }
  const SourceDeletionReport* deletedReport() const { return std::get_if<0>(&payload_); }
  // Nothing when the source was deleted.
  std::optional<bool> replacementPresent() const {
    if (const auto* absent = std::get_if<1>(&payload_)) return absent->replacementPresent;
    return std::nullopt;
  }

  bool operator==(const SourceDeletionOutcome&) const = default;

 private:
  struct AlreadyAbsent {
    bool operator==(const AlreadyAbsent&) const = default;
    bool replacementPresent = false;
  };
  using Payload = std::variant<SourceDeletionReport, AlreadyAbsent>;
  explicit SourceDeletionOutcome(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

struct SetDeletionReport {
  bool operator==(const SetDeletionReport&) const = default;

  std::string setId;
  // In the order the deletion produced them.
  std::vector<std::int64_t> deletedSourceIds;
  std::int64_t deletedItemCount = 0;
};

class SetDeletionOutcome {
 public:
  static SetDeletionOutcome deleted(SetDeletionReport report) {
    return SetDeletionOutcome(std::move(report));
  }
  static SetDeletionOutcome alreadyAbsent() { return SetDeletionOutcome(std::nullopt); }

  bool isDeleted() const { return report_.has_value(); }
  bool isAlreadyAbsent() const { return !report_.has_value(); }
  const SetDeletionReport* deletedReport() const { return report_ ? &*report_ : nullptr; }

  bool operator==(const SetDeletionOutcome&) const = default;

 private:
  explicit SetDeletionOutcome(std::optional<SetDeletionReport> report) : report_(std::move(report)) {}

  std::optional<SetDeletionReport> report_;
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::SourceOwnership> {
  std::size_t operator()(const quorvel::SourceOwnership& ownership) const noexcept;
};

template <>
struct std::hash<quorvel::SourceRegistrationResult> {
  std::size_t operator()(const quorvel::SourceRegistrationResult& result) const noexcept;
};

template <>
struct std::hash<quorvel::SourceDeletionTarget> {
  std::size_t operator()(const quorvel::SourceDeletionTarget& target) const noexcept;
};
