/*
 * Sorts a file into a case by source type and extension, then answers from that case how the file
 * is handled. A caller starts with resolve; immediatePlaceholder settles whether the file is read
 * at all, and maxAttempts follows from it. failureOutcome applies once the attempts are used up.
 */
#include "sources/extraction/SourceExtractionFailurePolicy.h"

#include "sources/extraction/TextExtractor.h"

namespace quorvel {

namespace {

constexpr std::string_view kObsidian = "obsidian";
constexpr std::string_view kFolder = "folder";
constexpr int kReadingAttempts = 3;

}  // namespace

const std::set<std::string>& SourceExtractionFailurePolicy::folderImageExtensions() {
  static const std::set<std::string> kExtensions{"png",  "jpg", "jpeg", "gif",  "bmp",
                                                 "tiff", "tif", "heic", "heif", "webp"};
  return kExtensions;
}

// The source type decides first: "md" is obsidianMarkdown in one source and folderText in the
// other, and a PDF in an Obsidian source has no policy.
std::optional<SourceExtractionFailurePolicy> SourceExtractionFailurePolicy::resolve(
    std::string_view sourceType, std::string_view fileExtension) {
  if (sourceType == kObsidian) {
    if (fileExtension == "md") return Case::obsidianMarkdown;
    return std::nullopt;
  }
  if (sourceType != kFolder) return std::nullopt;
  if (fileExtension == "html" || fileExtension == "htm") return Case::folderHTML;
  if (folderImageExtensions().contains(std::string(fileExtension))) return Case::folderImage;
  if (fileExtension == "pdf") return Case::folderPDF;
  if (fileExtension == "txt" || fileExtension == "md" || fileExtension == "rtf") return Case::folderText;
  return std::nullopt;
}

std::optional<std::string_view> SourceExtractionFailurePolicy::immediatePlaceholder() const {
  switch (value_) {
    case Case::folderHTML:
      return kHTMLPendingPlaceholder;
    case Case::folderImage:
      return TextExtractor::kOCRPendingPlaceholder;
    case Case::obsidianMarkdown:
    case Case::folderText:
    case Case::folderPDF:
      return std::nullopt;
  }
  return std::nullopt;
}

int SourceExtractionFailurePolicy::maxAttempts() const {
  // Derived from the placeholder, so the two cannot disagree: HTML and images give 0, the other
  // cases 3.
  return immediatePlaceholder() ? 0 : kReadingAttempts;
}

ExtractionOutcome SourceExtractionFailurePolicy::failureOutcome(bool fileExistsAtPath,
                                                                bool hasSourceScopedExistingItem) const {
  switch (value_) {
    case Case::obsidianMarkdown:
      return ExtractionOutcome::skip("obsidian_markdown_unreadable");
    case Case::folderText:
      return ExtractionOutcome::skip("folder_text_unreadable");
    case Case::folderPDF:
      // Tested before the file's presence, so a stored item is kept even when the PDF is gone.
      if (hasSourceScopedExistingItem) {
        return ExtractionOutcome::preserveExisting("folder_pdf_unreadable_preserve_existing");
      }
      if (fileExistsAtPath) {
        return ExtractionOutcome::placeholder(std::string(kPDFUnreadablePlaceholder),
                                              "folder_pdf_unreadable_placeholder");
      }
      return ExtractionOutcome::skip("folder_pdf_missing_skip_placeholder");
    case Case::folderHTML:
    case Case::folderImage:
      break;
  }
  // Only folderHTML and folderImage get here, and both have a placeholder. A new case that breaks
  // out of the switch needs one too, or this dereferences an empty optional.
  return ExtractionOutcome::placeholder(std::string(*immediatePlaceholder()),
                                        std::string(kImmediatePlaceholderReason));
}

}  // namespace quorvel
