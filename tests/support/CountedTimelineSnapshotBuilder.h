// A timeline snapshot builder that counts the library builds it is asked for and hands them to
// another builder, after a build time on the clock when given one: rows are patched while a build
// runs, as they are while the program builds a large library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "ui/timeline/TimelineSnapshotBuilder.h"

namespace quorvel::testing_support {

class CountedTimelineSnapshotBuilder final : public TimelineSnapshotBuilder {
 public:
  explicit CountedTimelineSnapshotBuilder(std::shared_ptr<const TimelineSnapshotBuilder> inner,
                                          platform::Clock* clock = nullptr,
                                          std::chrono::milliseconds buildTime = std::chrono::milliseconds(0))
      : inner_(std::move(inner)), clock_(clock), buildTime_(buildTime) {}

  asio::awaitable<BuildResult> buildSnapshot(
      TimelineQuery query, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders) const override {
    ++builds;
    if (clock_ != nullptr && buildTime_.count() > 0) co_await clock_->sleep(buildTime_);
    co_return co_await inner_->buildSnapshot(std::move(query), previousSectionsHash,
                                             std::move(overrideHeaders));
  }
  asio::awaitable<BuildResult> buildHelpDocsSnapshot(
      std::string sourceNamespace, std::optional<std::int64_t> previousSectionsHash,
      std::optional<std::vector<ItemHeader>> overrideHeaders) const override {
    return inner_->buildHelpDocsSnapshot(std::move(sourceNamespace), previousSectionsHash,
                                         std::move(overrideHeaders));
  }

  // Library builds started.
  mutable int builds = 0;

 private:
  std::shared_ptr<const TimelineSnapshotBuilder> inner_;
  platform::Clock* clock_;
  std::chrono::milliseconds buildTime_;
};

}  // namespace quorvel::testing_support
