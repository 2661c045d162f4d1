// The three tabs of the detail sidebar, in the order of its tab control (the raw value is the
// segment index), with the text form the tab preference and the deep links use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

enum class SidebarTab { summary = 0, original = 1, chat = 2 };

inline constexpr std::array<SidebarTab, 3> kAllSidebarTabs = {SidebarTab::summary, SidebarTab::original,
                                                              SidebarTab::chat};

// The segment index; nothing outside 0 to 2.
inline constexpr int rawValue(SidebarTab tab) { return static_cast<int>(tab); }
std::optional<SidebarTab> sidebarTabFromRawValue(std::int64_t rawValue);

// "summary", "original", "chat".
std::string_view persistedRawValue(SidebarTab tab);
// Trims white space and line breaks at both ends and lower-cases before comparing; anything else
// gives nothing.
std::optional<SidebarTab> sidebarTabFromPersistedRawValue(std::string_view text);

}  // namespace quorvel
