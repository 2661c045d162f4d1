/*
 * Turns the counts of the documentation items into one readiness value and publishes it on the
 * main queue. Construction subscribes to four notices and starts a first refresh; each later
 * notice posts a job that asks for a debounced one. A refresh cancels its predecessor, waits,
 * reads a snapshot from the database, classifies it and stores the result, posting a change notice
 * if the value differs. A generation number drops answers to outdated requests, and a shared
 * liveness pointer, nulled by the destructor, keeps late jobs away from a destroyed controller.
 */
#include "database/sources/HelpDocsReadinessController.h"

#include <system_error>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "core/net/ProductWebsite.h"
#include "database/ItemNotifications.h"
#include "database/SourcesDatabase.h"
#include "database/items/ItemStore.h"
#include "platform/Clock.h"
#include "platform/FatalError.h"
#include "platform/MainQueue.h"

namespace quorvel {

// ---- The value --------------------------------------------------------------------------------------

HelpDocsReadiness HelpDocsReadiness::classify(const HelpDocsReadinessSnapshot& snapshot) {
  // The order decides: 9 ready of 10 with 1 terminal failure gives terminalFailure(1), not
  // preparing(9, 10). Without failures 10 of 10 is ready, while 0 of 0 falls through to
  // preparing(0, 0).
  if (snapshot.terminalFailures >= 1) return terminalFailure(snapshot.terminalFailures);
  if (snapshot.total >= 1 && snapshot.ready == snapshot.total) return ready(snapshot.total);
  return preparing(snapshot.ready, snapshot.total);
}

std::string HelpDocsReadiness::disabledReason() const {
  switch (kind_) {
    case Kind::preparing:
      if (total_ < 1) return "Preparing documentation\u2026";
      return "Preparing documentation\u2026 " + std::to_string(ready_) + " of " + std::to_string(total_);
    case Kind::ready:
      return "";
    case Kind::terminalFailure:
      return "Documentation processing failed.";
  }
  // Reached only if kind_ holds a value outside the enumeration.
  return "";
}

// ---- The controller ---------------------------------------------------------------------------------

HelpDocsReadinessController& HelpDocsReadinessController::shared() {
  // Never destroyed: notices and refreshes may still arrive while the program exits.
  static auto* const controller = new HelpDocsReadinessController(SourcesDatabase::shared(), Options{});
  return *controller;
}

HelpDocsReadinessController::HelpDocsReadinessController(SourcesDatabase& database, Options options)
    : database_(database),
      center_(options.notificationCenter != nullptr ? options.notificationCenter
                                                    : &platform::NotificationCenter::shared()),
      mainQueue_(options.mainQueue != nullptr ? options.mainQueue : &platform::MainQueue::shared()),
      clock_(options.clock != nullptr ? options.clock : &database.clock()),
      liveness_(std::make_shared<HelpDocsReadinessController*>(this)) {
  assertOnMainQueue("init(database:)");
  // Observers come before the first read, so a change that lands while that read runs asks for
  // another refresh instead of going unnoticed.
  installObservers();
  refresh(std::chrono::nanoseconds::zero());
}

HelpDocsReadinessController::~HelpDocsReadinessController() {
  // A job already posted, or the refresh task, finds the controller gone.
  *liveness_ = nullptr;
  // Cancelling only asks the coroutine to stop; it may still resume later, so it also checks the
  // liveness pointer for itself.
  refreshTask_.cancel();
  for (platform::NotificationCenter::Observation& observation : notificationObservers_) observation.reset();
}

void HelpDocsReadinessController::assertOnMainQueue(std::string_view operation) const {
  if (!mainQueue_->isCurrent()) {
    platform::fatalError("HelpDocsReadinessController." + std::string(operation) + " ran off the main queue");
  }
}

void HelpDocsReadinessController::installObservers() {
  struct Observed {
    std::string_view name;
    bool onMainQueue;
  };
  constexpr Observed kObserved[] = {
      {quorvelIndexingEnded, true},
      {quorvelItemsMutated, true},
      {quorvelItemProcessingComplete, false},
      {quorvelEmbeddingTerminalFailurePersisted, false},
  };
  for (const Observed& observed : kObserved) {
    // Whatever the delivery thread, the refresh itself is asked for in a main-queue job of its own.
    auto handler = [weak = std::weak_ptr(liveness_), mainQueue = mainQueue_](const platform::Notification&) {
      // Liveness is tested inside the job, not in the handler: the destructor runs on the main
      // queue too, so there the controller cannot vanish between the test and the call.
      mainQueue->post([weak] {
        const Liveness alive = weak.lock();
        if (alive && *alive != nullptr) (*alive)->refresh(kNotificationDebounce);
      });
    };
    notificationObservers_.push_back(
        observed.onMainQueue
            ? center_->addObserver(std::string(observed.name), mainQueue_->executor(), std::move(handler))
            : center_->addObserver(std::string(observed.name), std::move(handler)));
  }
}

void HelpDocsReadinessController::refresh(std::chrono::nanoseconds debounce) {
  assertOnMainQueue("refresh(debounceNanoseconds:)");
  // Marks this request as the newest before its task exists. Cancellation alone would not do, as
  // the older task's read may already have finished.
  const std::uint64_t generation = ++refreshGeneration_;
  refreshTask_.cancel();
  refreshTask_ = platform::coSpawn(
      mainQueue_->executor(), runRefresh(database_, *clock_, debounce, generation, std::weak_ptr(liveness_)));
}

asio::awaitable<void> HelpDocsReadinessController::runRefresh(
    SourcesDatabase& database, platform::Clock& clock, std::chrono::nanoseconds debounce,
    std::uint64_t generation, std::weak_ptr<HelpDocsReadinessController*> controller) {
  // Cancellation is checked at the two points below rather than thrown from every wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&cancellation] {
    return cancellation.cancelled() != asio::cancellation_type::none;
  };

  // Each new notice replaces the waiting task: notices at 0, 50 and 100 ms lead to one read, at
  // about 220 ms. A zero debounce goes straight to the read.
  if (debounce > std::chrono::nanoseconds::zero()) {
    try {
      co_await clock.sleep(debounce);
    } catch (const std::system_error&) {
      // An interrupted wait is not an error; the check below ends a cancelled refresh.
    }
    if (cancelled()) co_return;
  }

  auto read = [](SourcesDatabase& db) { return db.items().helpDocsReadinessSnapshot(helpDocsNamespace); };
  const HelpDocsReadinessSnapshot snapshot = co_await database.performRead(std::move(read));
  if (cancelled()) co_return;

  // Back on the main queue: only the answer to the newest request may be published.
  const Liveness alive = controller.lock();
  if (!alive || *alive == nullptr) co_return;
  HelpDocsReadinessController& self = **alive;
  // If request 4 resumes from its read after request 5 was made, the numbers differ and its older
  // counts are dropped.
  if (self.refreshGeneration_ != generation) co_return;
  self.publish(HelpDocsReadiness::classify(snapshot));
}

void HelpDocsReadinessController::publish(const HelpDocsReadiness& readiness) {
  if (readiness == helpDocsReadiness_) return;
  // Stored before the notice goes out, because observers read the new value back from the
  // controller.
  helpDocsReadiness_ = readiness;
  center_->post(quorvelHelpDocsReadinessChanged, this);
}

}  // namespace quorvel
