// The add-source flows a menu command, a notice or onboarding can start on the Sources pane. The
// raw values travel in notices ("flow") and are stable.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorvel {

enum class SourceLaunchAction { folder, obsidian, mail, feedbin, safari, chrome };

inline constexpr std::array<SourceLaunchAction, 6> kAllSourceLaunchActions = {
    SourceLaunchAction::folder,  SourceLaunchAction::obsidian, SourceLaunchAction::mail,
    SourceLaunchAction::feedbin, SourceLaunchAction::safari,   SourceLaunchAction::chrome};

constexpr std::string_view rawValue(SourceLaunchAction action) {
  switch (action) {
    case SourceLaunchAction::folder:
      return "folder";
    case SourceLaunchAction::obsidian:
      return "obsidian";
    case SourceLaunchAction::mail:
      return "mail";
    case SourceLaunchAction::feedbin:
      return "feedbin";
    case SourceLaunchAction::safari:
      return "safari";
    case SourceLaunchAction::chrome:
      return "chrome";
  }
  return "folder";
}

// Nothing for any text that is not exactly one of the raw values.
constexpr std::optional<SourceLaunchAction> sourceLaunchActionFromRawValue(std::string_view raw) {
  for (SourceLaunchAction action : kAllSourceLaunchActions) {
    if (rawValue(action) == raw) return action;
  }
  return std::nullopt;
}

}  // namespace quorvel
