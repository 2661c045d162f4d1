/*
 * Keeps one process-wide wiring value behind a mutex and shows the settings warning through a
 * presenter. Installing replaces the whole value and reading returns a copy, so a service that
 * took its copy earlier does not see a later install. The warning runs as a coroutine on the main
 * queue, and its caller resumes once the choice is in.
 */
#include "ai/AIRebuildWiring.h"

#include <mutex>
#include <utility>

#include "core/shell/AlertPresenter.h"
#include "database/ItemNotifications.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {

std::mutex& wiringMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

AIRebuildWiring& wiring() {
  static AIRebuildWiring* const installed = new AIRebuildWiring();
  return *installed;
}

}  // namespace

void AIRebuildWiring::install(AIRebuildWiring next) {
  std::lock_guard lock(wiringMutex());
  wiring() = std::move(next);
}

AIRebuildWiring AIRebuildWiring::installed() {
  std::lock_guard lock(wiringMutex());
  return wiring();
}

asio::awaitable<void> presentAISettingsWarning(AlertPresenter* presenter,
                                               platform::NotificationCenter& center,
                                               platform::MainQueue& mainQueue, std::string_view title,
                                               std::string_view text) {
  if (presenter == nullptr) co_return;
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.title = std::string(title);
  alert.message = std::string(text);
  // The order matters: the choice comes back as an index, and 0 below means "Open Settings".
  alert.buttons = {"Open Settings", "OK"};
  // Captures nothing and takes what it needs as parameters, which the coroutine frame keeps across
  // suspension.
  auto ask = [](AlertPresenter* presenter, platform::NotificationCenter* center,
                Alert alert) -> asio::awaitable<void> {
    auto presenting = presentAwaitingChoice(*presenter, std::move(alert));
    if (co_await std::move(presenting) == 0) center->post(quorvelShowAITab);
  };
  // Named first: a temporary holding the alert inside the co_await would be destroyed twice.
  auto asking = ask(presenter, &center, std::move(alert));
  co_await platform::awaitOn(mainQueue.executor(), std::move(asking));
}

}  // namespace quorvel
