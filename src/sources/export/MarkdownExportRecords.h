// What a Markdown export of items reports while it writes and when it ends, and the words the
// result alert gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct MarkdownExportProgress {
  std::int64_t completed = 0;
  std::int64_t total = 0;
  std::optional<std::string> currentFileName;

  bool operator==(const MarkdownExportProgress&) const = default;
};

struct MarkdownExportResult {
  std::int64_t exported = 0;
  std::int64_t skippedEmpty = 0;
  std::int64_t failed = 0;
  // One line per file that could not be written, in the order met.
  std::vector<std::string> failureDetails;
  // Set when the export stopped early on a cancellation; the counts are those reached.
  bool canceled = false;

  bool operator==(const MarkdownExportResult&) const = default;
};

// The result alert's text: "Export canceled", "Export completed with errors" or "Export complete",
// and the counts line by line, then the failure details after an empty line. A warning when files
// failed to write and the export was not cancelled.
struct MarkdownExportResultText {
  std::string title;
  std::string message;
  bool isWarning = false;
};
MarkdownExportResultText markdownExportResultText(const MarkdownExportResult& result);

}  // namespace quorvel
