// The fast check of one local model file: present, its attributes readable, its size exact. The
// digest is not computed. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ai/ModelMetadata.h"

namespace quorvel {

struct LocalModelValidationIssueKind {
  enum class Case { sizeMismatch, unreadable, missing, checksumMismatch };

  Case kind = Case::missing;
  // sizeMismatch only.
  std::int64_t expected = 0;
  std::int64_t actual = 0;
  // unreadable only.
  std::string text;

  static LocalModelValidationIssueKind sizeMismatch(std::int64_t expected, std::int64_t actual) {
    return {Case::sizeMismatch, expected, actual, {}};
  }
  static LocalModelValidationIssueKind unreadable(std::string text) {
    return {Case::unreadable, 0, 0, std::move(text)};
  }
  static LocalModelValidationIssueKind missing() { return {Case::missing, 0, 0, {}}; }
  // Never produced: no digest is computed.
  static LocalModelValidationIssueKind checksumMismatch() { return {Case::checksumMismatch, 0, 0, {}}; }

  bool operator==(const LocalModelValidationIssueKind&) const = default;
};

struct LocalModelValidationIssue {
  ModelMetadata::Part part;
  LocalModelValidationIssueKind kind;

  bool operator==(const LocalModelValidationIssue&) const = default;
};

class LocalModelValidator {
 public:
  static constexpr const char* kUnreadableText = "Could not read file attributes.";

  LocalModelValidator() = delete;

  // The folder (the models folder when none) with the part's file name appended.
  static std::filesystem::path url(const ModelMetadata::Part& part,
                                   const std::optional<std::filesystem::path>& directoryURL = std::nullopt);
  // missing, unreadable or sizeMismatch; nothing when the file is in place.
  static std::optional<LocalModelValidationIssue> fastIssue(
      const ModelMetadata::Part& part,
      const std::optional<std::filesystem::path>& directoryURL = std::nullopt);
  static bool isPartValidFast(const ModelMetadata::Part& part,
                              const std::optional<std::filesystem::path>& directoryURL = std::nullopt);
};

}  // namespace quorvel
