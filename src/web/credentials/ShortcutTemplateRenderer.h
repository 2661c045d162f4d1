// Fills the Shortcut template: the server's address and the clip token go into the string values
// of the parsed property list, never into its raw bytes, so the writer escapes whatever they hold.
// The result is always an XML property list.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

class PropertyList;

namespace ShortcutTemplateRenderer {

inline constexpr std::string_view kServerURLPlaceholder = "__TESSARO_SERVER_URL__";
inline constexpr std::string_view kTokenPlaceholder = "__TESSARO_SHORTCUT_TOKEN__";

class RenderError : public std::runtime_error {
 public:
  enum class Kind { missingPlaceholder, unresolvedPlaceholder };
  static RenderError missingPlaceholder(std::string placeholder);
  static RenderError unresolvedPlaceholder();

  Kind kind() const { return kind_; }
  // The placeholder of missingPlaceholder; empty otherwise.
  const std::string& placeholder() const { return placeholder_; }

 private:
  RenderError(Kind kind, std::string placeholder, const std::string& description)
      : std::runtime_error(description), kind_(kind), placeholder_(std::move(placeholder)) {}
  Kind kind_;
  std::string placeholder_;
};

// A template that does not parse as a property list of either format.
class TemplateParseError : public std::runtime_error {
 public:
  TemplateParseError() : std::runtime_error("The Shortcut template is not a property list.") {}
};

// Replacement counts by placeholder text.
using ReplacementCounts = std::map<std::string, int, std::less<>>;

// The rendered template as XML bytes. Throws TemplateParseError, RenderError, or std::runtime_error
// when the writer fails.
std::string render(std::string_view templateData, std::string_view serverURL, std::string_view token);
// Every string value of value (keys are left as they are), counting each replacement.
void replacePlaceholders(PropertyList& value, std::string_view serverURL, std::string_view token,
                         ReplacementCounts& replacements);
// One text with both placeholders replaced, counting each replacement.
std::string replacingPlaceholders(std::string_view text, std::string_view serverURL, std::string_view token,
                                  ReplacementCounts& replacements);

}  // namespace ShortcutTemplateRenderer
}  // namespace quorvel
