// The add-source flows a menu command, a notice, onboarding or a launcher tile can start. The
// raw values travel in notices ("flow") and are stable.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct SourceLaunchActionText {
  std::string_view title;
  // The tile's tooltip.
  std::string_view caption;
  // The symbol of the tile's icon.
  std::string_view systemSymbolName;
};

constexpr SourceLaunchActionText sourceLaunchActionText(SourceLaunchAction action) {
  switch (action) {
    case SourceLaunchAction::folder:
      return {"Folder", "Index documents, PDFs, images, and HTML files.", "folder"};
    case SourceLaunchAction::obsidian:
      return {"Obsidian", "Connect a Markdown vault as a source.", "leaf"};
    case SourceLaunchAction::mail:
      return {"Mail", "Import selected Apple Mail accounts.", "envelope"};
    case SourceLaunchAction::feedbin:
      return {"Feedbin", "Sync starred Feedbin RSS articles.", "dot.radiowaves.left.and.right"};
    case SourceLaunchAction::safari:
      return {"Safari", "Enable the bundled Safari clipper.", "safari"};
    case SourceLaunchAction::chrome:
      return {"Chrome", "Install or refresh Chromium browser setup.", "puzzlepiece.extension"};
  }
  return {};
}

// "ui.source_launcher." and the raw value: the tile's accessibility identifier (its object name).
inline std::string accessibilityIdentifier(SourceLaunchAction action) {
  return "ui.source_launcher." + std::string(rawValue(action));
}

// The tile chip's colour, 8-bit sRGB and opaque, the same in light and dark.
struct SourceLaunchChipColor {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  friend constexpr bool operator==(const SourceLaunchChipColor&, const SourceLaunchChipColor&) = default;
};

constexpr SourceLaunchChipColor chipColor(SourceLaunchAction action) {
  switch (action) {
    case SourceLaunchAction::folder:
      return {10, 132, 255};
    case SourceLaunchAction::obsidian:
      return {123, 97, 255};
    case SourceLaunchAction::mail:
      return {52, 199, 89};
    case SourceLaunchAction::feedbin:
      return {255, 55, 95};
    case SourceLaunchAction::safari:
      return {48, 176, 199};
    case SourceLaunchAction::chrome:
      return {255, 159, 10};
  }
  return {0, 0, 0};
}

// The source types whose presence in a Set counts as progress in onboarding; browser clips do not.
inline constexpr std::array<std::string_view, 4> kOnboardingProgressSourceTypes = {"folder", "obsidian",
                                                                                   "mail", "feedbin"};

inline bool hasOnboardingProgressSource(const std::vector<std::string>& types) {
  return std::any_of(types.begin(), types.end(), [](const std::string& type) {
    return std::find(kOnboardingProgressSourceTypes.begin(), kOnboardingProgressSourceTypes.end(), type) !=
           kOnboardingProgressSourceTypes.end();
  });
}

}  // namespace quorvel
