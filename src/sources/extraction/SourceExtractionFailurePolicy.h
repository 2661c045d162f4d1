// Which kind of file a changed file of a folder or Obsidian source is for the watcher extraction:
// whether it gets a placeholder at once instead of being read, how often reading is tried, and what
// is stored when every reading attempt failed.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sources/extraction/ExtractionOutcome.h"

namespace quorvel {

class SourceExtractionFailurePolicy {
 public:
  enum class Case { obsidianMarkdown, folderText, folderHTML, folderImage, folderPDF };

  static constexpr std::string_view kHTMLPendingPlaceholder = "[HTML - Extraction pending]";
  static constexpr std::string_view kPDFUnreadablePlaceholder = "[PDF - Unable to read]";
  static constexpr std::string_view kImmediatePlaceholderReason = "immediate_placeholder";

  // The ten image extensions of folder sources, lower-case.
  static const std::set<std::string>& folderImageExtensions();

  // The policy of a source type ("folder", "obsidian") and a lower-case extension without dot; both
  // compared exactly. Nothing for files the watchers do not store.
  static std::optional<SourceExtractionFailurePolicy> resolve(std::string_view sourceType,
                                                              std::string_view fileExtension);

  constexpr SourceExtractionFailurePolicy(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }

  // HTML and image files are not read by the watchers: later stages extract their text.
  std::optional<std::string_view> immediatePlaceholder() const;
  // Reading attempts; 0 for the policies with an immediate placeholder, which never read.
  int maxAttempts() const;
  // The pause after a failed attempt that is not the last.
  static constexpr std::chrono::nanoseconds retryDelayNanoseconds() {
    return std::chrono::nanoseconds(150'000'000);
  }

  // What a file whose every reading attempt failed gives. A PDF that cannot be read keeps a stored
  // item, else gets a placeholder while the file is there. The policies that never read give their
  // immediate placeholder.
  ExtractionOutcome failureOutcome(bool fileExistsAtPath, bool hasSourceScopedExistingItem) const;

  bool operator==(const SourceExtractionFailurePolicy&) const = default;

 private:
  Case value_;
};

}  // namespace quorvel
