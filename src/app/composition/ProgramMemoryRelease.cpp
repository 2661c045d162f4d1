/*
 * Listens for two notices and answers them by posting a release of freed memory to the executor.
 * The flag running_ is set when a request is accepted and cleared once the release has run, so
 * requests made while it waits or runs post nothing.
 */
#include "app/composition/ProgramMemoryRelease.h"

#include <string>
#include <utility>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "database/ItemNotifications.h"
#include "platform/AllocatorMemory.h"
#include "platform/GlobalQueue.h"

namespace quorvel {

namespace {

// The pipeline gate's reason once nothing is left to do.
constexpr std::string_view kIdleReason = "Idle";

}  // namespace

ProgramMemoryRelease::ProgramMemoryRelease(platform::NotificationCenter& center,
                                           asio::any_io_executor executor, std::function<void()> release)
    : executor_(std::move(executor)), release_(std::move(release)) {
  firstSnapshot_ = center.addObserver(std::string(quorvelTimelineFirstSnapshotRendered),
                                      [this](const platform::Notification&) { requestRelease(); });
  gate_ = center.addObserver(
      std::string(quorvelPipelineGateReasonChanged), [this](const platform::Notification& notice) {
        const auto* payload = notice.payloadAs<nlohmann::json>();
        // A missing reason reads as an empty string, which is not idle.
        if (payload != nullptr && payload->is_object() && payload->value("reason", "") == kIdleReason)
          requestRelease();
      });
}

void ProgramMemoryRelease::installShared() {
  // Never deleted, so the handlers' captured this stays valid; later calls make nothing new.
  static ProgramMemoryRelease* const shared =
      new ProgramMemoryRelease(platform::NotificationCenter::shared(),
                               platform::GlobalQueue::shared().executor(), platform::releaseFreedMemory);
  (void)shared;
}

void ProgramMemoryRelease::requestRelease() {
  if (running_->exchange(true)) return;
  // Copies release_ and the shared flag instead of capturing this, so the task doesn't depend on
  // the object's lifetime.
  asio::post(executor_, [release = release_, running = running_] {
    release();
    running->store(false);
  });
}

}  // namespace quorvel
