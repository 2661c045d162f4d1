// The per-token prices of OpenRouter models, for requests whose reply carried no cost: read from
// the service's public model listings (the models listing, then the embeddings listing), kept in a
// cache in the settings under "openrouterPricingCacheV1" and refreshed at most once per calendar
// day in the user's time zone. An actor on its own queue; a lookup never fails, it may only find
// no price.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ai/online/OnlineModelServices.h"
#include "ai/online/OpenRouterEndpoint.h"

namespace quorvel {

namespace platform {
class Clock;
class HttpClient;
class SerialQueue;
class UserDefaults;
}  // namespace platform

class OpenRouterPricingService {
 public:
  static constexpr std::string_view kCacheKey = "openrouterPricingCacheV1";
  static constexpr std::string_view kQueueLabel = "qiv.quorvel.openrouter.pricing";
  static constexpr std::chrono::seconds kListingTimeout{60};
  // lastUpdated counts seconds from 2001-01-01 00:00:00 UTC.
  static constexpr std::chrono::seconds kReferenceDateOffset{978'307'200};

  struct Options {
    platform::UserDefaults* defaults = nullptr;  // the standard settings when null
    platform::Clock* clock = nullptr;            // the system clock when null
    // An ICU time zone id ("Europe/Berlin"); the user's current zone when absent.
    std::optional<std::string> timeZone;
    std::optional<OpenRouterEndpoint> endpoint;  // OpenRouterEndpoint::standard() when absent
    platform::HttpClient* session = nullptr;     // HttpClient::shared() when null
    // What the actor's queue runs on: the global queue when empty, or a test's manual executor.
    asio::any_io_executor queueExecutor;
  };

  // One cache entry: the prices and when they were read.
  struct CachedPricing {
    ModelPricing pricing;
    std::chrono::system_clock::time_point lastUpdated;

    friend bool operator==(const CachedPricing&, const CachedPricing&) = default;
  };

  // The program's service, made on first use and never released.
  static OpenRouterPricingService& shared();

  explicit OpenRouterPricingService(Options options);
  // A lookup still under way ends with nothing once it resumes, touching nothing of the service.
  ~OpenRouterPricingService();
  OpenRouterPricingService(const OpenRouterPricingService&) = delete;
  OpenRouterPricingService& operator=(const OpenRouterPricingService&) = delete;

  // Today's cached prices; else fresh ones from the listings, cached; else an earlier day's; else
  // nothing. From any executor.
  asio::awaitable<std::optional<ModelPricing>> pricing(std::string modelId);

  // The cached entry of a model; nothing for an absent or unreadable cache.
  std::optional<CachedPricing> cachedEntry(const std::string& modelId) const;

  // A price text as the C library reads a number in the C locale (sign, digits, point and
  // fraction, exponent), the whole text and nothing else; nothing for a non-finite value.
  static std::optional<double> parsePrice(std::string_view text);
  // Whether two instants fall on one calendar day in the ICU time zone of that id.
  static bool isSameDay(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b,
                        const std::string& timeZoneId);

 private:
  using Alive = std::shared_ptr<const std::atomic<bool>>;

  // Both take the flag by value, so a lookup resumed after the service is gone can read it.
  asio::awaitable<std::optional<ModelPricing>> lookup(std::string modelId, Alive alive);
  asio::awaitable<std::optional<ModelPricing>> fetchPricing(const std::string& modelId, Alive alive);
  asio::awaitable<std::optional<ModelPricing>> fetchPricing(const std::string& modelId, std::string url);
  void saveToCache(const std::string& modelId, const CachedPricing& entry);
  std::string timeZoneId() const;

  platform::UserDefaults* defaults_;
  platform::Clock* clock_;
  std::optional<std::string> timeZone_;
  OpenRouterEndpoint endpoint_;
  platform::HttpClient* session_;
  std::unique_ptr<platform::SerialQueue> queue_;
  // False from the destructor on: a lookup waiting on a listing when the service goes must not
  // come back into it.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace quorvel
