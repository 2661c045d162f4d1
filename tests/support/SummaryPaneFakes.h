// Fakes for the services the Summary pane's model asks, shared by the model's tests and the
// widget's: a summary service that answers no day or item summary, hands back a scripted tag
// digest and counts what it is asked, and a regeneration orchestrator that keeps every command and
// answers a scripted result, after an optional wait on the test's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knowledge/ManualSummaryRegenerationOrchestrating.h"
#include "knowledge/SummaryServicing.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"

namespace quorvel::testing_support {

class SummaryPaneSummaries final : public SummaryServicing {
 public:
  using Date = std::chrono::system_clock::time_point;

  asio::awaitable<ItemSummaryResult> itemSummaryResult(Item, bool, bool) override {
    co_return ItemSummaryResult{};
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> dailySummary(Date, std::vector<std::string>, bool,
                                                                      bool) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> daypartSummary(Date, std::int64_t, std::int64_t,
                                                                        std::vector<std::string>, bool,
                                                                        bool) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> filteredDailySummary(Date, std::vector<std::string>,
                                                                              std::vector<Item>, bool,
                                                                              bool) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> filteredDaypartSummary(
      Date, std::int64_t, std::int64_t, std::vector<std::string>, std::vector<Item>, bool, bool) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> invalidateDailySummary(std::string, Date) override { co_return; }
  asio::awaitable<std::optional<TagSummaryResult>> tagSummary(std::int64_t tagId,
                                                              std::vector<std::string> namespaces) override {
    tagCalls.push_back({tagId, std::move(namespaces)});
    co_return tagDigest;
  }
  asio::awaitable<void> bumpManualEpoch() override {
    ++epochBumps;
    co_return;
  }

  struct TagCall {
    std::int64_t tagId = 0;
    std::vector<std::string> namespaces;
  };
  std::optional<TagSummaryResult> tagDigest;
  std::vector<TagCall> tagCalls;
  int epochBumps = 0;
};

class SummaryPaneOrchestrator final : public ManualSummaryRegenerationOrchestrating {
 public:
  explicit SummaryPaneOrchestrator(platform::Clock& clock) : clock_(clock) {}
  asio::awaitable<ManualRegenerationResult> submit(ManualSummaryRegenerationCommand command) override {
    commands.push_back(command);
    if (hold > std::chrono::seconds{0}) co_await clock_.sleep(hold);
    co_return result;
  }
  std::vector<ManualSummaryRegenerationCommand> commands;
  ManualRegenerationResult result = ManualRegenerationResult::completed("id");
  std::chrono::seconds hold{0};

 private:
  platform::Clock& clock_;
};

}  // namespace quorvel::testing_support
