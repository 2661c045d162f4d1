// Why an export of items as Markdown did not start: the destination cannot be used, or the one
// item asked for cannot be exported. Thrown before any file is written; its what() is the fixed
// text the user is shown.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

class MarkdownExportError : public std::runtime_error {
 public:
  enum class Kind { ioError, invalidFolder, invalidFile, itemNotFound, missingStableUUID };

  static constexpr std::string_view kInvalidFolderDescription = "Please choose a valid folder.";
  static constexpr std::string_view kInvalidFileDescription = "Please choose a valid file location.";
  static constexpr std::string_view kItemNotFoundDescription = "Item not found.";
  static constexpr std::string_view kMissingStableUUIDDescription =
      "Item is missing a stable identifier and cannot be exported.";

  // The description is the message itself.
  static MarkdownExportError ioError(std::string message);
  static MarkdownExportError invalidFolder();
  static MarkdownExportError invalidFile();
  static MarkdownExportError itemNotFound();
  static MarkdownExportError missingStableUUID();

  Kind kind() const { return kind_; }

 private:
  MarkdownExportError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}

  Kind kind_;
};

}  // namespace quorvel
