// The Appearance pane without its widgets: the date and time format menus rendered from one sample
// date, which item each shows selected, the preview line, and storing a choice. Main queue only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/settings/SettingsPaneServices.h"

namespace quorvel {

// One entry of a settings pop-up menu: its title and the raw value it stands for.
struct SettingsMenuItem {
  std::string title;
  std::string representedObject;
  bool operator==(const SettingsMenuItem&) const = default;
};

class AppearanceSettingsModel {
 public:
  static constexpr std::string_view kTitle = "Appearance";
  static constexpr std::string_view kCaption =
      "Control how dates and times are displayed throughout tessaro.";
  static constexpr std::string_view kGroupHeader = "Date and Time format";
  static constexpr std::string_view kDateRowTitle = "Date";
  static constexpr std::string_view kTimeRowTitle = "Time";
  static constexpr std::string_view kPreviewRowTitle = "Preview";
  static constexpr int kStackSpacing = 16;

  // Reads services.defaults, posts on services.notificationCenter; both must outlive the model.
  explicit AppearanceSettingsModel(const SettingsPaneServices& services);

  // 4 March 2025, 16:02 in the pane's time zone, Gregorian; now when that date cannot be formed.
  std::chrono::system_clock::time_point sampleDate() const { return sampleDate_; }

  // One item per format, in the formats' order.
  const std::vector<SettingsMenuItem>& dateItems() const { return dateItems_; }
  const std::vector<SettingsMenuItem>& timeItems() const { return timeItems_; }
  // The item of the stored format (its default when nothing usable is stored).
  std::size_t selectedDateIndex() const;
  std::size_t selectedTimeIndex() const;
  // The sample date in the stored date format, " • ", then in the stored time format.
  std::string previewText() const;

  // The user chose the item at index (none: no item selected). Stores its raw value, even when it
  // is already stored, and posts quorvelAppearanceDateTimeFormatChanged; an index without an item
  // does nothing.
  void dateFormatChanged(std::optional<std::size_t> index);
  void timeFormatChanged(std::optional<std::size_t> index);

 private:
  void store(std::string_view key, const std::vector<SettingsMenuItem>& items,
             std::optional<std::size_t> index);

  const SettingsPaneServices& services_;
  std::string localeId_;
  std::string timeZoneId_;
  std::chrono::system_clock::time_point sampleDate_;
  std::vector<SettingsMenuItem> dateItems_;
  std::vector<SettingsMenuItem> timeItems_;
};

}  // namespace quorvel
