// The two alerts that recommend Online Mode for a mixed-mode Set that grows large: before a source
// joins it and after its item count passed the threshold. The source coordinator decides when to
// ask; the wording is the recommendation policy's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/deeplinks/ExternalLinkOpener.h"

namespace quorvel {

class AlertPresenter;
namespace platform {
class NotificationCenter;
}

class AIModeRecommendationAlertPresenter {
 public:
  enum class SourceAdditionDecision { proceed, cancel };

  // Opens an outside page with the place of the click; the program's ExternalLinkOpener.
  using OpenLink = std::function<void(const ExternalLink& link, std::string_view trigger)>;

  AIModeRecommendationAlertPresenter(AlertPresenter& alerts, platform::NotificationCenter& center,
                                     OpenLink openLink);

  // Main queue, both. Each awaits the user's answer; "Read Why..." opens the explanation and asks
  // again, as often as it is chosen.
  asio::awaitable<SourceAdditionDecision> runSourceAdditionWarning(
      std::int64_t currentItemCount, std::optional<std::int64_t> estimatedFinalItemCount,
      std::int64_t threshold);
  asio::awaitable<void> runPostSourceThresholdWarning(std::int64_t currentItemCount, std::int64_t threshold);

  static constexpr std::string_view kTitle = "Online Mode recommended for this Set";
  static constexpr std::string_view kAdditionTrigger = "mixed_mode_source_addition_warning";
  static constexpr std::string_view kPostThresholdTrigger = "mixed_mode_post_index_threshold_warning";

 private:
  AlertPresenter& alerts_;
  platform::NotificationCenter& center_;
  OpenLink openLink_;
};

}  // namespace quorvel
