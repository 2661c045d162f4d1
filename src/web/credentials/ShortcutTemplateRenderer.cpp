#include "web/credentials/ShortcutTemplateRenderer.h"

#include <utility>

#include "core/text/TextUtils.h"
#include "sources/mail/PropertyList.h"

namespace quorvel::ShortcutTemplateRenderer {

RenderError RenderError::missingPlaceholder(std::string placeholder) {
  const std::string description = "The Shortcut template is missing " + placeholder + ".";
  return RenderError(Kind::missingPlaceholder, std::move(placeholder), description);
}

RenderError RenderError::unresolvedPlaceholder() {
  return RenderError(Kind::unresolvedPlaceholder, std::string(),
                     "The generated Shortcut still contains template placeholders.");
}

namespace {

// Every non-overlapping occurrence of placeholder replaced; the count of them.
int replaceAllOccurrences(std::string& text, std::string_view placeholder, std::string_view replacement) {
  int count = 0;
  std::string result;
  std::size_t from = 0;
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
    result.append(text, from, at - from);
    result.append(replacement);
    from = at + placeholder.size();
    ++count;
  }
  if (count == 0) return 0;
  result.append(text, from, std::string::npos);
  text = std::move(result);
  return count;
}

}  // namespace

std::string replacingPlaceholders(std::string_view text, std::string_view serverURL, std::string_view token,
                                  ReplacementCounts& replacements) {
  std::string result(text);
  // Neither value holds a placeholder, so the order of the two does not matter.
  replacements[std::string(kServerURLPlaceholder)] +=
      replaceAllOccurrences(result, kServerURLPlaceholder, serverURL);
  replacements[std::string(kTokenPlaceholder)] += replaceAllOccurrences(result, kTokenPlaceholder, token);
  return result;
}

void replacePlaceholders(PropertyList& value, std::string_view serverURL, std::string_view token,
                         ReplacementCounts& replacements) {
  if (std::string* text = value.mutableString()) {
    *text = replacingPlaceholders(*text, serverURL, token, replacements);
  } else if (auto* items = value.mutableArray()) {
    for (PropertyList& item : *items) replacePlaceholders(item, serverURL, token, replacements);
  } else if (auto* entries = value.mutableDictionary()) {
    for (auto& entry : *entries) replacePlaceholders(entry.second, serverURL, token, replacements);
  }
}

std::string render(std::string_view templateData, std::string_view serverURL, std::string_view token) {
  std::optional<PropertyList> parsed = PropertyList::parse(templateData);
  if (!parsed) throw TemplateParseError();
  ReplacementCounts replacements{{std::string(kServerURLPlaceholder), 0},
                                 {std::string(kTokenPlaceholder), 0}};
  replacePlaceholders(*parsed, serverURL, token, replacements);
  for (const auto& [placeholder, count] : replacements) {
    if (count == 0) throw RenderError::missingPlaceholder(placeholder);
  }
  std::optional<std::string> xml = parsed->toXml();
  if (!xml) throw std::runtime_error("The generated Shortcut could not be written as a property list.");
  // A key is never replaced: a placeholder left there would reach the user's Shortcut.
  if (!isValidUtf8(*xml) || xml->find(kServerURLPlaceholder) != std::string::npos ||
      xml->find(kTokenPlaceholder) != std::string::npos)
    throw RenderError::unresolvedPlaceholder();
  return std::move(*xml);
}

}  // namespace quorvel::ShortcutTemplateRenderer
