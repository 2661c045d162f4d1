// Waiting for the Mail folder to become readable again, and what follows when it does.
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>

#include "core/diagnostics/LogManager.h"
#include "core/shell/AlertPresenter.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/UserActivity.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/coordinator/mail/SourcesCoordinatorMailSteps.h"
#include "sources/indexing/MailSourceIndexer.h"

namespace quorvel {

namespace {

constexpr std::int64_t kFirstButtonResponse = 1000;
constexpr std::int64_t kSecondButtonResponse = 1001;
constexpr std::string_view kNoWindowLine =
    "Mail Full Disk Access missing, but no window available to present an alert (will skip Mail indexing for "
    "now).";

// The state is fetched once per coroutine but reflects later requests, so asking it again on each
// loop round notices a cancellation that arrived in between.
bool taskCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// The caller counts the probe before asking, so the first value is 1. Attempts 1 to 10 wait 0.5 s
// each (5 s in all), 11 to 70 wait 2 s (120 s), 71 to 190 wait 5 s (600 s). After about 725 s of
// pauses, attempt 191 and later wait 15 s, and the polling has no upper limit.
std::chrono::nanoseconds SourcesCoordinatorRules::mailAccessPollDelayNs(std::int64_t attempts) {
  if (attempts <= 10) return std::chrono::milliseconds(500);
  if (attempts <= 70) return std::chrono::seconds(2);
  if (attempts <= 190) return std::chrono::seconds(5);
  return std::chrono::seconds(15);
}

// True only when the probe reads the folder during this call. Showing the alert still gives false,
// because the answer arrives later through the response handler and access is then picked up by
// the poll.
bool SourcesCoordinator::ensureMailAccess(const std::string& sourceNamespace,
                                          const std::string& accountPath) {
  assertOnMain("ensureMailAccess");
  if (!activeSourceNamespaces_.contains(sourceNamespace)) return false;
  const MailPermissionProbeResult probe = options_.mailPermissionProbe
                                              ? options_.mailPermissionProbe(accountPath)
                                              : mailPermissionProbe(accountPath);
  if (probe.isReadable()) return true;
  const std::string subject = sourceNamespace + " (" + accountPath + "): " + probe.logDescription();
  // A failure other than denied permission leaves the namespace unmarked, so a later denial can
  // still raise the alert.
  if (!probe.isPermissionDenied()) {
    LogWarning("Mail permission probe failed for " + subject, LogCategory::mail);
    return false;
  }
  // A poll already waits for access, or the user was asked once this run.
  if (mailAccessPollTasks_.contains(sourceNamespace) ||
      mailAccessPromptedNamespaces_.contains(sourceNamespace)) {
    return false;
  }
  // Marked before the alert is tried, so a namespace counts as asked even when no alert could be
  // shown.
  mailAccessPromptedNamespaces_.insert(sourceNamespace);
  LogWarning("Mail permission probe indicates Full Disk Access is missing for " + subject, LogCategory::mail);

  // No settings pane grants the access here: the user fixes the folder's permissions.
  const std::optional<std::filesystem::path> folder = MailSourceIndexer::accountFolder(accountPath);
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.title = "Mail source needs read access";
  alert.message = "tessaro cannot read Apple Mail data in " + (folder ? folder->string() : accountPath) +
                  ". Check that your user account can read this folder and the folders above it, then re-run "
                  "the Mail sync.";
  alert.buttons = {"Check Again", "Cancel"};
  auto respond = mailAccessAlertResponseHandler(sourceNamespace, accountPath);
  // The index follows the order of the buttons above: 0 is "Check Again" and becomes 1000, while
  // index 1 becomes 1001, which the handler ignores. Reordering the buttons would swap their
  // meaning.
  auto onChoice = [respond = std::move(respond)](std::size_t index) {
    respond(index == 0 ? kFirstButtonResponse : kSecondButtonResponse);
  };
  // Without a presenter the call is skipped and counts as not shown, which leads to the same log
  // line.
  const bool shown =
      options_.alertPresenter != nullptr && options_.alertPresenter->presentSheet(alert, onChoice);
  if (!shown) LogWarning(kNoWindowLine, LogCategory::mail);
  return false;
}

// The handler holds the coordinator weakly, so an alert left unanswered does not keep it alive.
std::function<void(std::int64_t)> SourcesCoordinator::mailAccessAlertResponseHandler(
    std::string sourceNamespace, std::string accountPath) {
  return
      [weak = weak_from_this(), main = mainQueue_->executor(), sourceNamespace = std::move(sourceNamespace),
       accountPath = std::move(accountPath)](std::int64_t response) {
        // "Check Again": there is no settings pane to open here; the poll notices the access.
        if (response != kFirstButtonResponse) return;
        // pollMailAccess asserts the main queue, so the call is moved there whichever thread
        // delivers the response.
        platform::coSpawn(main, [weak, sourceNamespace, accountPath]() -> asio::awaitable<void> {
          if (auto self = weak.lock()) self->pollMailAccess(sourceNamespace, accountPath);
          co_return;
        });
      };
}

void SourcesCoordinator::pollMailAccess(std::string sourceNamespace, std::string accountPath) {
  assertOnMain("pollMailAccess");
  // At most one poll per namespace stays registered. The replaced one ends at its next loop check
  // and leaves the new entry alone, since the handles differ.
  if (const auto it = mailAccessPollTasks_.find(sourceNamespace); it != mailAccessPollTasks_.end()) {
    it->second.cancel();
  }
  // The handle exists only once the coroutine has been spawned, yet the poll needs it to recognise
  // its own map entry. The shared slot is handed over empty and filled afterwards.
  auto slot = std::make_shared<platform::TaskHandle>();
  MailAccessPoll poll{weak_from_this(),       sourceNamespace, std::move(accountPath),      slot,
                      mainQueue_->executor(), clock_,          options_.mailPermissionProbe};
  if (!poll.probe) {
    poll.probe = [](const std::string& path) { return mailPermissionProbe(path); };
  }
  *slot = platform::coSpawn(utilityExecutor(), MailSteps::runMailAccessPoll(std::move(poll)));
  // The poll compares the slot with this entry on the main queue, which this method occupies until
  // it returns, so both are set by then.
  mailAccessPollTasks_[sourceNamespace] = *slot;
}

asio::awaitable<void> SourcesCoordinator::MailSteps::runMailAccessPoll(MailAccessPoll poll) {
  // Cancellation is noticed at the loop's own check, never as an exception out of a hop.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // The coordinator is only ever locked on the main queue, so it is never released elsewhere.
  const std::weak_ptr<SourcesCoordinator> weak = poll.coordinator;
  const std::string& sourceNamespace = poll.sourceNamespace;
  const asio::any_io_executor main = poll.main;

  std::int64_t attempts = 0;
  while (!taskCancelled(cancellation)) {
    auto stillActive = [weak, sourceNamespace] {
      auto self = weak.lock();
      return self && self->activeSourceNamespaces_.contains(sourceNamespace);
    };
    if (!co_await platform::runOn(main, std::move(stillActive))) break;
    // The probe runs on the utility executor, keeping file access off the main queue.
    if (poll.probe(poll.accountPath).isReadable()) {
      // The weak pointer is a parameter, not a capture, so it lives in the coroutine's own frame
      // across suspensions.
      auto restore = [](std::weak_ptr<SourcesCoordinator> weak) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->onMailAccessRestored();
      };
      // Detached: the restore cancels every poll, this one among them, and still queues the
      // re-index and tells the user.
      co_await platform::detachedFromCancellation(platform::awaitOn(main, restore(weak)));
      break;
    }
    ++attempts;
    try {
      co_await poll.clock->sleep(mailAccessPollDelayNs(attempts));
    } catch (const std::system_error&) {
      // A pause cut short by cancellation is no failure: the check above ends the loop.
    }
  }

  // Only while the entry is still this poll's: a newer poll's entry stays.
  auto forget = [weak, sourceNamespace, slot = poll.slot] {
    auto self = weak.lock();
    if (!self) return;
    const auto it = self->mailAccessPollTasks_.find(sourceNamespace);
    if (it != self->mailAccessPollTasks_.end() && it->second == *slot) self->mailAccessPollTasks_.erase(it);
  };
  co_await platform::runOn(main, std::move(forget));
}

asio::awaitable<void> SourcesCoordinator::onMailAccessRestored() {
  assertOnMain("onMailAccessRestored");
  const std::shared_ptr<SourcesCoordinator> keepAlive = shared_from_this();
  // The map is emptied before the awaits below, so a poll started meanwhile gets a fresh entry
  // that this cancellation does not touch.
  const std::map<std::string, platform::TaskHandle, std::less<>> polls =
      std::exchange(mailAccessPollTasks_, {});
  for (const auto& [sourceNamespace, poll] : polls) poll.cancel();

  // A copy, because the set may change while the loop is suspended, which could invalidate an
  // iterator into it.
  const std::set<std::string> active = activeSourceNamespaces_;
  for (const std::string& sourceNamespace : active) {
    auto readType = [sourceNamespace](SourcesDatabase& db) {
      return db.sources().getSourceType(sourceNamespace);
    };
    if (co_await read(std::move(readType)) != "mail") continue;
    co_await queueFullReindex(sourceNamespace);
  }

  const platform::UserActivity& activity =
      options_.userActivity != nullptr ? *options_.userActivity : platform::UserActivity::shared();
  if (activity.isActive()) {
    co_await MailSteps::presentMailAccessRestoredAlert(*this);
  } else {
    // Several restores while the user is away collapse into one later alert.
    shouldNotifyMailAccessRestored_ = true;
  }
}

void SourcesCoordinator::presentDeferredMailAccessRestoredAlertIfNeeded() {
  assertOnMain("presentDeferredMailAccessRestoredAlertIfNeeded");
  if (!shouldNotifyMailAccessRestored_) return;
  // Cleared before the spawn, so a second call cannot queue the same alert again.
  shouldNotifyMailAccessRestored_ = false;
  // The strong pointer keeps the coordinator alive while the alert is awaited, as the step
  // receives only a reference.
  platform::coSpawn(mainQueue_->executor(), [self = shared_from_this()]() -> asio::awaitable<void> {
    co_await MailSteps::presentMailAccessRestoredAlert(*self);
  });
}

asio::awaitable<void> SourcesCoordinator::MailSteps::presentMailAccessRestoredAlert(
    SourcesCoordinator& self) {
  if (self.options_.alertPresenter == nullptr) co_return;
  Alert alert;
  alert.style = Alert::Style::informational;
  alert.title = "Mail access restored";
  alert.message = "tessaro can read the Mail folder again and will rescan Mail now.";
  alert.buttons = {"OK"};
  (void)co_await presentAwaitingChoice(*self.options_.alertPresenter, std::move(alert));
}

// This is the live map, not a copy: a reference kept by the caller sees it emptied when access
// returns.
const std::map<std::string, platform::TaskHandle, std::less<>>& SourcesCoordinator::mailAccessPollTasks()
    const {
  return mailAccessPollTasks_;
}

// True from a restore that found the user inactive until the deferred alert is taken up.
bool SourcesCoordinator::shouldNotifyMailAccessRestored() const { return shouldNotifyMailAccessRestored_; }

}  // namespace quorvel
