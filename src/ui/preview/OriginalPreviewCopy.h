// What the original preview's copy button copies: the shown content's text, and for images and
// PDFs the original file's bytes too. The configuration of a shown content, what a press of the
// button does, the entries of its menu and the two copy actions onto the clipboard. Main queue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/preview/OriginalPreviewContent.h"

namespace quorvel {

class Pasteboard;

// The bytes of an image or PDF original and the file they were read from.
struct OriginalBinaryPayload {
  enum class Kind { image, pdf };
  Kind kind = Kind::image;
  std::string data;
  std::optional<std::filesystem::path> fileURL;

  bool operator==(const OriginalBinaryPayload&) const = default;
};

struct OriginalCopyConfiguration {
  enum class Kind {
    // The button copies text.
    textOnly,
    // The text and the original file's content can be copied.
    textAndOriginal,
    // Nothing to copy: the button is hidden.
    unavailable,
  };
  Kind kind = Kind::unavailable;
  // Untrimmed, as it is copied.
  std::string text;
  // Only for textAndOriginal.
  std::optional<OriginalBinaryPayload> payload;

  bool operator==(const OriginalCopyConfiguration&) const = default;
};

// What can be copied of a content shown for the descriptor's item: Markdown and plain text their
// text, an HTML page the stored text, images and PDFs the stored text (even blank) and the bytes.
OriginalCopyConfiguration originalCopyConfiguration(const OriginalLoadedContent& content,
                                                    const OriginalItemDescriptor& descriptor);

// What a press of the copy button does.
enum class OriginalCopyButtonAction { none, copyText, showMenu, copyOriginal };
OriginalCopyButtonAction originalCopyButtonAction(const OriginalCopyConfiguration& configuration);

enum class OriginalPreviewMenuAction { copyTextContent, copyOriginal, openInDefaultApp, showFileInFolder };

struct OriginalPreviewMenuEntry {
  std::string title;
  OriginalPreviewMenuAction action = OriginalPreviewMenuAction::copyTextContent;
  bool enabled = true;
  // The file an entry acts on ("Show file in folder").
  std::optional<std::string> path;

  bool operator==(const OriginalPreviewMenuEntry&) const = default;
};

inline constexpr std::string_view kCopyTextContentTitle = "Copy text content";
inline constexpr std::string_view kCopyOriginalTitle = "Copy original";

// The copy menu; empty (no menu) when nothing can be copied.
std::vector<OriginalPreviewMenuEntry> originalCopyMenuEntries(const OriginalCopyConfiguration& configuration);

// Puts the configuration's text on the clipboard as plain text, unless it is blank; false when
// nothing was copied.
bool copyOriginalTextContent(const OriginalCopyConfiguration& configuration, Pasteboard& pasteboard);

// Puts the original's bytes on the clipboard: a PDF as "application/pdf", an image as an image
// (else its bytes under the file's image type), falling back to the file's address
// ("text/uri-list") when the clipboard refuses them. False when nothing was copied.
bool copyOriginalContent(const OriginalCopyConfiguration& configuration, Pasteboard& pasteboard);

}  // namespace quorvel
