/*
 * Converts sidebar tabs to and from a segment number and a lower-case word; input that matches no
 * tab gives an empty optional.
 */
#include "ui/sidebar/SidebarTab.h"

#include <string>

#include "core/text/TextUtils.h"

namespace quorvel {

std::optional<SidebarTab> sidebarTabFromRawValue(std::int64_t rawValue) {
  if (rawValue < 0 || rawValue > 2) return std::nullopt;
  return static_cast<SidebarTab>(rawValue);
}

std::string_view persistedRawValue(SidebarTab tab) {
  switch (tab) {
    case SidebarTab::summary:
      return "summary";
    case SidebarTab::original:
      return "original";
    case SidebarTab::chat:
      return "chat";
  }
  return "summary";
}

std::optional<SidebarTab> sidebarTabFromPersistedRawValue(std::string_view text) {
  const std::string normalized = asciiLowercased(trimWhitespaceAndNewlines(text));
  // Comparing with persistedRawValue keeps both directions in step: " Chat " becomes "chat" and
  // matches.
  for (const SidebarTab tab : kAllSidebarTabs)
    if (normalized == persistedRawValue(tab)) return tab;
  return std::nullopt;
}

}  // namespace quorvel
