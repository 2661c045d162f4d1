// The last two onboarding pages without their widgets: the add-sources page's status text (does
// the current Set have a content source yet, and, once the user chose Safari, the extension's
// state) and the completion page's texts. Main queue only; observers and tasks hold the model
// weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shell/SourceLaunchAction.h"
#include "platform/NotificationCenter.h"
#include "ui/onboarding/OnboardingServices.h"

namespace quorvel {

struct OnboardingCopy {
  // Whether a refresh reads the Safari extension's state.
  static constexpr bool shouldRefreshSafariExtensionStatus(bool didSelectSafariAction,
                                                           bool isSourcesPageVisible) {
    return didSelectSafariAction && isSourcesPageVisible;
  }
  // Next's title on the add-sources step.
  static constexpr std::string_view sourceStepNavigationTitle(bool hasUserContentSource,
                                                              bool didSelectSourceAction) {
    return hasUserContentSource || didSelectSourceAction ? "Next" : "Skip for now";
  }
};

class OnboardingAddSourcesPageModel final
    : public std::enable_shared_from_this<OnboardingAddSourcesPageModel> {
 public:
  static constexpr std::string_view kLauncherTitle = "Add Sources";
  static constexpr std::string_view kLauncherSubtitle =
      "Browser Clips are included automatically in every Set. Choose a source type now, or add more sources "
      "later in Settings.";
  static constexpr std::string_view kHasSourceText =
      "At least one content source is connected for this Set. ";
  static constexpr std::string_view kNoSourceText =
      "No content source is connected yet. Browser Clips are always available, but Folder, Obsidian, Mail, "
      "or "
      "Feedbin will start filling this Set. ";
  static constexpr std::string_view kSafariHint =
      "Safari Extension: Select Safari to set up or check status.";
  static constexpr std::string_view kSafariStatusPrefix = "Safari Extension: ";

  // Registers the observers and shows the text of a Set without a content source. isShown tells
  // whether the page is shown in the onboarding window. services and everything they name must
  // outlive the model.
  static std::shared_ptr<OnboardingAddSourcesPageModel> create(const OnboardingServices& services,
                                                               std::function<bool()> isShown);

  // Recomputes the answer for the current Set (and the Safari state when wanted); the newest
  // refresh wins, an older one still reading shows nothing.
  void refreshUserSourceState();
  // Stores both (no status keeps the stored one) and rewrites the status text.
  void applyUserSourceState(bool hasUserContentSource, std::optional<SafariExtensionStatus> safariStatus);
  // The user chose the Safari tile: from now on refreshes while shown read its state.
  void enableSafariStatusRefresh() { isSafariStatusRefreshEnabled_ = true; }

  // The launcher's choice, passed on unchanged; nothing happens while unset.
  void selectAction(SourceLaunchAction action) {
    if (onSelectAction) onSelectAction(action);
  }

  bool hasUserContentSource() const { return hasUserContentSource_; }
  bool isSafariStatusRefreshEnabled() const { return isSafariStatusRefreshEnabled_; }
  SafariExtensionStatus safariStatus() const { return safariStatus_; }
  const OnboardingStatusText& status() const { return status_; }
  // How many refreshes read the database so far.
  std::uint64_t readCount() const { return readCount_; }

  std::function<void(SourceLaunchAction)> onSelectAction;
  // Called with the new value whenever the answer changes.
  std::function<void(bool)> onUserSourceAvailabilityChanged;
  // The status text changed.
  std::function<void()> onChanged;

 private:
  OnboardingAddSourcesPageModel(const OnboardingServices& services, std::function<bool()> isShown)
      : services_(services), isShown_(std::move(isShown)) {}
  void registerObservers();
  bool isShown() const { return isShown_ && isShown_(); }
  static asio::awaitable<void> runRefresh(std::weak_ptr<OnboardingAddSourcesPageModel> weak,
                                          std::uint64_t generation, std::string setId, bool readSafari);

  const OnboardingServices& services_;
  std::function<bool()> isShown_;
  std::vector<platform::NotificationCenter::Observation> notificationTokens_;
  // The newest refresh; older ones see a different number and stop.
  std::uint64_t refreshGeneration_ = 0;
  std::uint64_t readCount_ = 0;
  SafariExtensionStatus safariStatus_ = SafariExtensionStatus::unavailable;
  bool isSafariStatusRefreshEnabled_ = false;
  bool hasUserContentSource_ = false;
  OnboardingStatusText status_;
};

struct OnboardingCompletionPage {
  static constexpr std::string_view kTitle = "You\u2019re ready.";
  static constexpr std::string_view kBody =
      "Your Main set is ready. Demo stays available from the set selector in the top-left whenever you want "
      "sample content.";
  static constexpr std::string_view kStartFullTourTitle = "Start Full Tour";
};

}  // namespace quorvel
