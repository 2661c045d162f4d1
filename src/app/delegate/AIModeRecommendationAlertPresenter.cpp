/*
 * Builds one three-button warning and shows it until an answer ends the wait. Both coroutines get
 * their text from the policy, then turn the chosen button's index into an effect: a settings
 * notice posted on the notification center, a page opened through the link callback, or nothing.
 * They differ in the middle button's label, the trigger sent with the link, and whether the caller
 * gets a decision back.
 */
#include "app/delegate/AIModeRecommendationAlertPresenter.h"

#include <string>
#include <utility>

#include "ai/AIModeRecommendationPolicy.h"
#include "core/shell/AlertPresenter.h"
#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {

// These are positions in the button list that recommendationAlert fills; reordering one without
// the other makes a click count as a different button.
constexpr std::size_t kOpenAISettingsButton = 0;
constexpr std::size_t kMiddleButton = 1;
constexpr std::size_t kReadWhyButton = 2;
// Escape or the window's close: neither of the three buttons, so a close never reopens the page.
constexpr std::size_t kRecommendationAlertClosed = 3;

Alert recommendationAlert(std::string text, std::string_view middleButton) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.title = std::string(AIModeRecommendationAlertPresenter::kTitle);
  alert.message = std::move(text);
  alert.buttons = {"Open AI Settings", std::string(middleButton), "Read Why..."};
  alert.closeChoice = kRecommendationAlertClosed;
  return alert;
}

}  // namespace

AIModeRecommendationAlertPresenter::AIModeRecommendationAlertPresenter(AlertPresenter& alerts,
                                                                       platform::NotificationCenter& center,
                                                                       OpenLink openLink)
    : alerts_(alerts), center_(center), openLink_(std::move(openLink)) {}

// Members are used again after the wait, so the presenter must outlive the coroutine.
asio::awaitable<AIModeRecommendationAlertPresenter::SourceAdditionDecision>
AIModeRecommendationAlertPresenter::runSourceAdditionWarning(
    std::int64_t currentItemCount, std::optional<std::int64_t> estimatedFinalItemCount,
    std::int64_t threshold) {
  const std::string text =
      AIModeRecommendationPolicy::sourceAdditionWarning(currentItemCount, estimatedFinalItemCount, threshold);
  for (;;) {
    auto asking = presentAwaitingChoice(alerts_, recommendationAlert(text, "Add Anyway"));
    const std::size_t choice = co_await std::move(asking);
    if (choice == kReadWhyButton) {
      // With an empty callback no page opens, yet the alert still returns.
      if (openLink_) openLink_(ExternalLinks::onlineModeRecommendationBlog(), kAdditionTrigger);
      continue;
    }
    if (choice == kMiddleButton) co_return SourceAdditionDecision::proceed;
    if (choice == kOpenAISettingsButton) center_.post(quorvelShowAITab);
    // Opening the settings and closing the alert (choice 3) both end here, so the source is added
    // only on the middle button.
    co_return SourceAdditionDecision::cancel;
  }
}

asio::awaitable<void> AIModeRecommendationAlertPresenter::runPostSourceThresholdWarning(
    std::int64_t currentItemCount, std::int64_t threshold) {
  // No estimate is passed here, only the current count.
  const std::string text =
      AIModeRecommendationPolicy::sourceAdditionWarning(currentItemCount, std::nullopt, threshold);
  for (;;) {
    auto asking = presentAwaitingChoice(alerts_, recommendationAlert(text, "OK"));
    const std::size_t choice = co_await std::move(asking);
    if (choice == kReadWhyButton) {
      if (openLink_) openLink_(ExternalLinks::onlineModeRecommendationBlog(), kPostThresholdTrigger);
      continue;
    }
    if (choice == kOpenAISettingsButton) center_.post(quorvelShowAITab);
    co_return;
  }
}

}  // namespace quorvel
