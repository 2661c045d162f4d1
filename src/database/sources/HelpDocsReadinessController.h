// Whether the built-in documentation is ready for the help mode and the documentation chat: a
// value recomputed on the main queue from the count of the documentation items by processing
// outcome, whenever indexing ends, items change or the pipeline finishes or gives up on an item
// (debounced), once at creation and after every documentation installation. The toolbar, the menu
// validation, the timeline's mode controller and the chat model read it through
// HelpDocsReadinessProviding.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/HelpDocsReadinessSnapshot.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace platform {
class Clock;
class MainQueue;
}  // namespace platform

class SourcesDatabase;

// Posted on the main queue by the controller when its value changed; the payload is the
// controller (HelpDocsReadinessController*), from which observers read the new value.
inline constexpr std::string_view quorvelHelpDocsReadinessChanged = "quorvelHelpDocsReadinessChanged";

// The documentation's readiness: still being prepared (ready of total pages done), ready (all
// total pages done) or failed for good (count pages). Equal by case and payload.
class HelpDocsReadiness {
 public:
  enum class Kind { preparing, ready, terminalFailure };

  // preparing with 0 of 0: the value before anything was counted.
  HelpDocsReadiness() = default;

  static HelpDocsReadiness preparing(std::int64_t ready, std::int64_t total) {
    return HelpDocsReadiness(Kind::preparing, ready, total, 0);
  }
  static HelpDocsReadiness ready(std::int64_t total) { return HelpDocsReadiness(Kind::ready, 0, total, 0); }
  static HelpDocsReadiness terminalFailure(std::int64_t count) {
    return HelpDocsReadiness(Kind::terminalFailure, 0, 0, count);
  }

  // A page failed for good outweighs everything; an empty documentation is never ready. The
  // snapshot's retryableIncomplete plays no part.
  static HelpDocsReadiness classify(const HelpDocsReadinessSnapshot& snapshot);

  Kind kind() const { return kind_; }
  // The payloads: ready and total of preparing, total of ready, count of terminalFailure; 0 where
  // the case has no such payload.
  std::int64_t readyCount() const { return ready_; }
  std::int64_t total() const { return total_; }
  std::int64_t failureCount() const { return count_; }

  bool isReady() const { return kind_ == Kind::ready; }
  // Why the documentation features are off: "Preparing documentation…" (with " <ready> of
  // <total>" once something is counted), "Documentation processing failed.", or "" when ready.
  std::string disabledReason() const;

  bool operator==(const HelpDocsReadiness&) const = default;

 private:
  HelpDocsReadiness(Kind kind, std::int64_t ready, std::int64_t total, std::int64_t count)
      : kind_(kind), ready_(ready), total_(total), count_(count) {}

  Kind kind_ = Kind::preparing;
  std::int64_t ready_ = 0;
  std::int64_t total_ = 0;
  std::int64_t count_ = 0;
};

// What consumers of the documentation's readiness read.
class HelpDocsReadinessProviding {
 public:
  virtual ~HelpDocsReadinessProviding() = default;
  virtual HelpDocsReadiness helpDocsReadiness() const = 0;
};

// A main-queue object: it is created, refreshed, read and destroyed on the main queue; only the
// debounce wait and the snapshot read happen elsewhere.
class HelpDocsReadinessController final : public HelpDocsReadinessProviding {
 public:
  // The debounce of a refresh asked for by a notice: one snapshot read per burst of notices.
  static constexpr std::chrono::nanoseconds kNotificationDebounce = std::chrono::milliseconds(120);

  struct Options {
    platform::NotificationCenter* notificationCenter = nullptr;  // the shared centre when null
    platform::MainQueue* mainQueue = nullptr;                    // the shared main queue when null
    platform::Clock* clock = nullptr;                            // the database's clock when null
  };

  // The program's controller over the shared database, created on first use (on the main queue)
  // and never destroyed.
  static HelpDocsReadinessController& shared();

  // On the main queue: installs the observers, then refreshes at once.
  HelpDocsReadinessController(SourcesDatabase& database, Options options);
  // On the main queue: cancels the running refresh and removes the observers.
  ~HelpDocsReadinessController() override;
  HelpDocsReadinessController(const HelpDocsReadinessController&) = delete;
  HelpDocsReadinessController& operator=(const HelpDocsReadinessController&) = delete;

  HelpDocsReadiness helpDocsReadiness() const override { return helpDocsReadiness_; }

  // On the main queue: replaces any refresh still running with one that waits the debounce, reads
  // the snapshot and publishes the result unless a newer refresh was asked for meanwhile.
  void refresh(std::chrono::nanoseconds debounce);

 private:
  // Shared with the refresh task and the observers' jobs, which may outlive the controller: they
  // act only while it still points at a live controller, checked on the main queue.
  using Liveness = std::shared_ptr<HelpDocsReadinessController*>;

  void installObservers();
  void publish(const HelpDocsReadiness& readiness);
  void assertOnMainQueue(std::string_view operation) const;

  static asio::awaitable<void> runRefresh(SourcesDatabase& database, platform::Clock& clock,
                                          std::chrono::nanoseconds debounce, std::uint64_t generation,
                                          std::weak_ptr<HelpDocsReadinessController*> controller);

  SourcesDatabase& database_;
  platform::NotificationCenter* center_;
  platform::MainQueue* mainQueue_;
  platform::Clock* clock_;
  Liveness liveness_;

  // Main-queue state.
  std::vector<platform::NotificationCenter::Observation> notificationObservers_;
  platform::TaskHandle refreshTask_;
  std::uint64_t refreshGeneration_ = 0;
  HelpDocsReadiness helpDocsReadiness_;
};

}  // namespace quorvel
