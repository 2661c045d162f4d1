/*
 * Turns the counts of an export into the alert's title, message and warning flag.
 */
#include "sources/export/MarkdownExportRecords.h"

namespace quorvel {

MarkdownExportResultText markdownExportResultText(const MarkdownExportResult& result) {
  MarkdownExportResultText text;
  // Cancellation is tested first, so a cancelled run with failures keeps the cancelled title,
  // though its failures are still listed.
  if (result.canceled) {
    text.title = "Export canceled";
  } else if (result.failed > 0) {
    text.title = "Export completed with errors";
  } else {
    text.title = "Export complete";
  }
  text.message = "Exported " + std::to_string(result.exported) + " Markdown file(s).";
  if (result.skippedEmpty > 0)
    text.message += "\n" + std::to_string(result.skippedEmpty) + " empty item(s) were not exported.";
  if (result.failed > 0) text.message += "\n" + std::to_string(result.failed) + " file(s) failed to write.";
  if (!result.failureDetails.empty()) {
    // Together with the newline before each detail, this makes the empty line after the counts.
    text.message += "\n";
    for (const std::string& detail : result.failureDetails) text.message += "\n" + detail;
  }
  text.isWarning = !result.canceled && result.failed > 0;
  return text;
}

}  // namespace quorvel
