// What the program hands the AI rebuild services that ai/ cannot reach itself: the alert presenter
// of the windows, and the writer of the items-mutated notice, which belongs to the source
// coordinator. Installed once at start-up, before the first shared() of the guard, the language
// reprocess or the re-embed service; those read it when they are made. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace quorvel {

class AlertPresenter;

namespace platform {
class MainQueue;
class NotificationCenter;
}  // namespace platform

// The items-mutated notice a re-embed posts: reason reembedReset, no source id or generation, the
// snapshot to be reloaded.
struct ReembedResetMutation {
  std::string sourceNamespace;
  std::string setId;
  std::int64_t changedCount = 0;

  bool operator==(const ReembedResetMutation&) const = default;
};

struct AIRebuildWiring {
  AlertPresenter* alertPresenter = nullptr;
  // Posts the notice on the calling (main) thread; nothing is posted while it is empty.
  std::function<void(const ReembedResetMutation&)> postItemsMutated;

  static void install(AIRebuildWiring wiring);
  static AIRebuildWiring installed();
};

// The warning of a rebuild that lacks what it needs, shown from the main queue with "Open Settings"
// and "OK"; the first opens the AI settings. Returns once it was answered; nothing without a
// presenter.
asio::awaitable<void> presentAISettingsWarning(AlertPresenter* presenter,
                                               platform::NotificationCenter& center,
                                               platform::MainQueue& mainQueue, std::string_view title,
                                               std::string_view text);

}  // namespace quorvel
