// The first three pages of onboarding without their widgets: the welcome text, the demo page's
// one-time installation of the demo Set (which it then makes current for the walkthrough
// excerpt) and the walkthrough page's excerpt controls. Main queue only; a task still running when
// its model is gone does nothing more.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/NotificationCenter.h"
#include "ui/onboarding/OnboardingServices.h"

namespace quorvel {

struct OnboardingWelcomePage {
  static constexpr std::string_view kText =
      "tessaro helps you build a second memory from files, browser clips, and notes. This onboarding "
      "first prepares a demo you can explore immediately, then applies your settings.";
};

class OnboardingDemoPageModel final : public std::enable_shared_from_this<OnboardingDemoPageModel> {
 public:
  static constexpr std::string_view kTitle = "Bundled Demo Setup";
  static constexpr std::string_view kBody =
      "The Demo set contains pre-processed English content so you can immediately explore timeline "
      "summaries without adding sources or buying API credits first.";
  static constexpr std::string_view kPreparing = "Preparing bundled demo set\u2026";
  static constexpr std::string_view kFailed =
      "Demo installation failed. You can add it later in Settings \u2192 Sources.";
  static constexpr std::string_view kInstalled = "Demo set installed successfully.";
  static constexpr std::string_view kUpToDate = "Demo set is up to date and ready.";
  static constexpr std::string_view kUpdated = "Demo set updated to the latest bundled version.";

  // services and everything they name must outlive the model.
  static std::shared_ptr<OnboardingDemoPageModel> create(const OnboardingServices& services);

  bool isBusy() const { return isBusy_; }
  // Stores the value, tells onChanged (the spinner) and onBusyStateChanged.
  void setBusy(bool busy);
  bool hasAttemptedInstall() const { return hasAttemptedInstall_; }
  const OnboardingStatusText& status() const { return status_; }

  // Called on every entry into the demo step; installs at most once per model.
  void beginInstallIfNeeded();

  // The outcome's status for the demo Set's id before and after installing.
  static OnboardingStatusText outcomeStatus(const std::optional<std::string>& before,
                                            const std::optional<std::string>& installed);

  // Set by the step controller: Next stays disabled while busy.
  std::function<void(bool)> onBusyStateChanged;
  // The busy state or the status changed.
  std::function<void()> onChanged;

 private:
  explicit OnboardingDemoPageModel(const OnboardingServices& services) : services_(services) {}
  static asio::awaitable<void> runInstall(std::weak_ptr<OnboardingDemoPageModel> weak);
  void changed() {
    if (onChanged) onChanged();
  }

  const OnboardingServices& services_;
  bool isBusy_ = false;
  bool hasAttemptedInstall_ = false;
  OnboardingStatusText status_;
};

class OnboardingWalkthroughPageModel final
    : public std::enable_shared_from_this<OnboardingWalkthroughPageModel> {
 public:
  static constexpr std::string_view kTitle = "Auto-play Walkthrough Excerpt";
  static constexpr std::string_view kBody =
      "tessaro highlights 6 key interface points. Each step auto-advances every 3 seconds. Click anywhere or "
      "press Esc to skip and continue onboarding.";
  static constexpr std::string_view kReplayTitle = "Replay excerpt";
  static constexpr std::string_view kRunning = "Running walkthrough excerpt\u2026";
  static constexpr std::string_view kFinished = "Excerpt finished. You can continue or replay it.";

  // Observes the excerpt's end at once. services and everything they name must outlive the model.
  static std::shared_ptr<OnboardingWalkthroughPageModel> create(const OnboardingServices& services);

  const OnboardingStatusText& status() const { return status_; }

  void beginExcerpt();
  // Stops the running excerpt and starts it afresh.
  void replayTapped();
  // The step is left, or the sheet goes away while it shows.
  void endExcerpt();

  std::function<void()> onChanged;

 private:
  explicit OnboardingWalkthroughPageModel(const OnboardingServices& services) : services_(services) {}
  void post(std::string_view name);
  void showStatus(OnboardingStatusText status);

  const OnboardingServices& services_;
  OnboardingStatusText status_;
  std::optional<platform::NotificationCenter::Observation> observerToken_;
};

}  // namespace quorvel
