/*
 * Turns a shown content into a copy configuration and carries that configuration out. Markdown,
 * plain text and pages yield text, while images and PDFs yield the stored text together with their
 * bytes. The button action, the menu entries and the two copy functions read nothing but the
 * configuration, so they need neither the content nor its descriptor again. Text that isBlank
 * rejects is not offered as an enabled entry and not put on the clipboard.
 */
#include "ui/preview/OriginalPreviewCopy.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "core/shell/Pasteboard.h"
#include "core/text/TextUtils.h"
#include "ui/markdown/LocalFileSchemeResolver.h"

namespace quorvel {

namespace {

// Blank text gives the default configuration, whose kind is unavailable; other text is kept as it
// stands, outer spaces included.
OriginalCopyConfiguration textOnlyUnlessBlank(const std::string& text) {
  if (isBlank(text)) return {};
  return {OriginalCopyConfiguration::Kind::textOnly, text, std::nullopt};
}

OriginalCopyConfiguration textAndOriginal(const std::string& text, OriginalBinaryPayload::Kind kind,
                                          const std::string& data,
                                          const std::optional<std::filesystem::path>& fileURL) {
  return {OriginalCopyConfiguration::Kind::textAndOriginal, text, OriginalBinaryPayload{kind, data, fileURL}};
}

}  // namespace

OriginalCopyConfiguration originalCopyConfiguration(const OriginalLoadedContent& content,
                                                    const OriginalItemDescriptor& descriptor) {
  // The last branch takes every alternative not named before it, so a type added to the variant
  // copies the stored text until it gets a branch of its own.
  return std::visit(
      [&descriptor](const auto& shown) -> OriginalCopyConfiguration {
        using Shown = std::decay_t<decltype(shown)>;
        if constexpr (std::is_same_v<Shown, OriginalMarkdownContent> ||
                      std::is_same_v<Shown, OriginalPlainTextContent>) {
          return textOnlyUnlessBlank(shown.text);
        } else if constexpr (std::is_same_v<Shown, OriginalImageContent>) {
          // The stored text may be blank here: the kind stays textAndOriginal because the bytes
          // can still be copied.
          return textAndOriginal(descriptor.content, OriginalBinaryPayload::Kind::image, shown.data,
                                 shown.fileURL);
        } else if constexpr (std::is_same_v<Shown, OriginalPdfContent>) {
          return textAndOriginal(descriptor.content, OriginalBinaryPayload::Kind::pdf, shown.data,
                                 shown.fileURL);
        } else {
          // A page's markup is not what the user reads: the stored text is.
          return textOnlyUnlessBlank(descriptor.content);
        }
      },
      content);
}

OriginalCopyButtonAction originalCopyButtonAction(const OriginalCopyConfiguration& configuration) {
  switch (configuration.kind) {
    case OriginalCopyConfiguration::Kind::textOnly:
      return OriginalCopyButtonAction::copyText;
    case OriginalCopyConfiguration::Kind::textAndOriginal:
      // With blank text one choice is left, so the press copies the original directly instead of
      // opening a menu whose text entry is disabled.
      return isBlank(configuration.text) ? OriginalCopyButtonAction::copyOriginal
                                         : OriginalCopyButtonAction::showMenu;
    case OriginalCopyConfiguration::Kind::unavailable:
      break;
  }
  return OriginalCopyButtonAction::none;
}

std::vector<OriginalPreviewMenuEntry> originalCopyMenuEntries(
    const OriginalCopyConfiguration& configuration) {
  const bool hasText = !isBlank(configuration.text);
  switch (configuration.kind) {
    case OriginalCopyConfiguration::Kind::textOnly:
      return {{std::string(kCopyTextContentTitle), OriginalPreviewMenuAction::copyTextContent, hasText}};
    case OriginalCopyConfiguration::Kind::textAndOriginal:
      return {{std::string(kCopyTextContentTitle), OriginalPreviewMenuAction::copyTextContent, hasText},
              {std::string(kCopyOriginalTitle), OriginalPreviewMenuAction::copyOriginal, true}};
    case OriginalCopyConfiguration::Kind::unavailable:
      break;
  }
  return {};
}

bool copyOriginalTextContent(const OriginalCopyConfiguration& configuration, Pasteboard& pasteboard) {
  // Tested before the pasteboard is touched, so a false result leaves the clipboard as it was.
  if (configuration.kind == OriginalCopyConfiguration::Kind::unavailable || isBlank(configuration.text))
    return false;
  pasteboard.clearAndSetString(configuration.text);
  return true;
}

bool copyOriginalContent(const OriginalCopyConfiguration& configuration, Pasteboard& pasteboard) {
  // The payload is tested apart from the kind because the struct does not tie the two fields
  // together, and the code below dereferences it.
  if (configuration.kind != OriginalCopyConfiguration::Kind::textAndOriginal || !configuration.payload)
    return false;
  const OriginalBinaryPayload& payload = *configuration.payload;
  if (payload.kind == OriginalBinaryPayload::Kind::pdf) {
    if (pasteboard.clearAndSetData("application/pdf", payload.data)) return true;
  } else {
    if (pasteboard.clearAndSetImage(payload.data)) return true;
    // The raw bytes need a type a reader can know them by: the file's, by its extension.
    if (payload.fileURL) {
      const std::string type = LocalFileSchemeResolver::mimeType(payload.fileURL->string());
      if (type != LocalFileSchemeResolver::kUnknownMimeType && pasteboard.clearAndSetData(type, payload.data))
        return true;
    }
  }
  // Reached when the attempts above were refused. For an image without a file the typed attempt is
  // skipped too, so a failed clearAndSetImage alone gives false.
  return payload.fileURL && pasteboard.clearAndSetFileURLs({*payload.fileURL});
}

}  // namespace quorvel
