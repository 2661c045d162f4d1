// Which newly added sources the online cost meter watches, and the threshold it holds them to. A
// folder or vault can hold thousands of documents, each of which costs money online; past the
// threshold the meter pauses the source and asks the user. Stateless; every function is
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace quorvel {

// A source admitted to metering, with the item count it was expected to produce when added.
struct OnlineSourceCostWarningRegistration {
  bool operator==(const OnlineSourceCostWarningRegistration&) const = default;

  std::int64_t sourceId = 0;
  // The generation of the source's run token when it was registered.
  std::optional<std::uint64_t> sourceLifecycleGeneration;
  std::string setId;
  std::string sourceNamespace;
  std::string displayName;
  std::string sourceType;
  std::int64_t totalItemCount = 0;
  // The threshold in force at registration; the warning compares against this value.
  double thresholdUSD = 0;
  std::chrono::system_clock::time_point registeredAt;
};

struct OnlineSourceCostWarningPolicy {
  static constexpr double kThresholdUSD = 5.0;
  // A source needs more items than this to be metered.
  static constexpr std::int64_t kMinimumItemCountExclusive = 10;

  OnlineSourceCostWarningPolicy() = delete;

  // The threshold for new registrations, in US dollars.
  static asio::awaitable<double> currentThresholdUSD();
  // Finite and above 0.
  static bool isEnabled(double thresholdUSD);
  // An enabled threshold, a "folder" or "obsidian" source and more than 10 items.
  static bool shouldRegisterSource(std::string_view sourceType, std::int64_t totalItemCount,
                                   double thresholdUSD);
};

}  // namespace quorvel
