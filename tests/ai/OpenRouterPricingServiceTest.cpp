// The pricing service against the fake listings on a manual executor and clock: the day rule in
// the user's time zone across midnight, the fallback to the embeddings listing and to an earlier
// day's entry, strict listings and price texts, the cache's recovery, concurrent first lookups.
#include "ai/online/OpenRouterPricingService.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "platform/HttpClient.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeOpenRouterServer.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing_support::FakeOpenRouterServer;
using testing_support::FakeReply;
namespace Fake = testing_support::FakeOpenRouter;

// The same strings queue replies and count requests, so both refer to one path on the fake server.
const std::string kModels = "/api/v1/models";
const std::string kEmbeddings = "/api/v1/embeddings/models";

// The tests look prices up through one service on the world's clock and defaults. A lookup moves
// on only while price() or a test drives the manual executor.
class OpenRouterPricingServiceTest : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  OpenRouterPricingServiceTest() : service(options()) {}

  // Each call makes equal options over the same server and defaults, so a second service built
  // from them shares the cache with the fixture's own.
  OpenRouterPricingService::Options options() {
    OpenRouterPricingService::Options options;
    options.defaults = &defaults;
    options.clock = &clock;
    // Berlin is an hour ahead of UTC in January, which lets the day tests tell the user's day from
    // the UTC day.
    options.timeZone = "Europe/Berlin";
    options.endpoint = OpenRouterEndpoint{server.baseURL(), ""};
    options.session = &http;
    options.queueExecutor = manual.executor();
    return options;
  }

  std::optional<ModelPricing> price(const std::string& model) {
    // The outer optional says that the lookup has ended, the inner one whether it found a price.
    // Without the outer one a lookup that never ended would look like a model without a price.
    std::optional<std::optional<ModelPricing>> result;
    platform::coSpawn(main.executor(),
                      [&]() -> asio::awaitable<void> { result = co_await service.pricing(model); });
    EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return result.has_value(); }));
    return result ? *result : std::nullopt;
  }

  std::optional<std::vector<std::uint8_t>> cacheBytes() const {
    return defaults.data(OpenRouterPricingService::kCacheKey);
  }

  // Each entry is an id with its prompt and completion price as texts, in that order: {"y/500",
  // {"0.5", "0.25"}} prices the prompt at 0.5.
  static FakeReply listing(
      const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& models) {
    return FakeReply::json(200, Fake::modelListing(models));
  }

  // The order matters: options() reads the server's address and takes the HTTP client's address
  // while the service is being constructed, so both must come before it. They also outlive it on
  // the way down.
  FakeOpenRouterServer server;
  platform::HttpClient http;
  OpenRouterPricingService service;
};

TEST(OpenRouterPriceText, TheWholeTextIsOneNumber) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // A sign, an exponent and a bare point on either side are accepted. The rest must fail as a
  // whole: strtod alone would take the leading blank, inf, nan and 0x10, and would stop early at
  // "1,5" with the value 1.
  const Case cases[] = {
      {"0.0000001", 0.0000001},
      {"0", 0.0},
      {"-1.5", -1.5},
      {"+2", 2.0},
      {"1e-7", 1e-7},
      {".5", 0.5},
      {"5.", 5.0},
      {"", std::nullopt},
      {" 0.1", std::nullopt},
      {"0.1 ", std::nullopt},
      {"abc", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OpenRouterPricingService::parsePrice(c.text), c.value);
  }
}

TEST_F(OpenRouterPricingServiceTest, OneDownloadPerDayInTheUsersZone) {
  // 10:00 in Berlin.
  clock.advance(9h);
  const std::optional<ModelPricing> first = price(std::string(Fake::kChatModel));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ModelPricing{0.0000001, 0.0000004}));
  EXPECT_EQ(server.requestCount(kModels), 1u);
  // No header of ours on the listings.
  EXPECT_FALSE(server.requests().back().header("Authorization"));
  EXPECT_FALSE(server.requests().back().header("Accept"));

  // 18:00: the cached entry.
  clock.advance(8h);
  EXPECT_EQ(price(std::string(Fake::kChatModel)), first);
  EXPECT_EQ(server.requestCount(kModels), 1u);

  // Just after midnight in Berlin, both listings failing: the previous entry, nothing written.
  clock.advance(6h + 1min);
  const auto before = cacheBytes();
  const auto entryBefore = service.cachedEntry(std::string(Fake::kChatModel));
  server.enqueue(kModels, Fake::error(500, "down"));
  server.enqueue(kEmbeddings, Fake::error(503, "down"));
  EXPECT_EQ(price(std::string(Fake::kChatModel)), first);
  EXPECT_EQ(server.requestCount(kModels), 2u);
  // One request in total: the embeddings listing was not asked while the models listing could
  // answer.
  EXPECT_EQ(server.requestCount(kEmbeddings), 1u);
  // Comparing the raw bytes also shows that the old entry did not get a new date.
  EXPECT_EQ(cacheBytes(), before);
  EXPECT_EQ(service.cachedEntry(std::string(Fake::kChatModel)), entryBefore);
}

TEST_F(OpenRouterPricingServiceTest, ListingsThatPriceNothing) {
  // Only in the embeddings listing, without a completion price.
  server.enqueue(kEmbeddings,
                 FakeReply::json(200, {{"data", {{{"id", "e/1"}, {"pricing", {{"prompt", "0.02"}}}}}}}));
  EXPECT_EQ(price("e/1"), (ModelPricing{0.02, 0.0}));

  struct Case {
    const char* name;
    json pricing;
  };
  const Case unpriced[] = {
      {"no prompt", {{"completion", "0.1"}}},
      {"prompt after a blank", {{"prompt", " 0.1"}}},
      {"prompt a word", {{"prompt", "abc"}}},
  };
  for (const Case& c : unpriced) {
    SCOPED_TRACE(c.name);
    // Both listings need a reply, because a model without a usable prompt price in the first sends
    // the lookup to the second. One id can serve the three cases since none of them leaves a cache
    // entry.
    server.enqueue(kModels, FakeReply::json(200, {{"data", {{{"id", "x/1"}, {"pricing", c.pricing}}}}}));
    server.enqueue(kEmbeddings, FakeReply::json(200, {{"data", json::array()}}));
    EXPECT_EQ(price("x/1"), std::nullopt);
    EXPECT_FALSE(service.cachedEntry("x/1"));
  }

  // A refused models listing leads to the embeddings listing.
  for (int status : {500, 429}) {
    server.enqueue(kModels, Fake::error(status, "no"));
    // The status is part of the id so that the second round cannot be answered from the entry the
    // first one cached.
    server.enqueue(kEmbeddings, listing({{"y/" + std::to_string(status), {"0.5", "0.25"}}}));
    EXPECT_EQ(price("y/" + std::to_string(status)), (ModelPricing{0.5, 0.25}));
  }

  // One numeric price anywhere fails the whole listing.
  server.enqueue(kModels, FakeReply::json(200, {{"data",
                                                 {{{"id", "z/1"}, {"pricing", {{"prompt", "0.1"}}}},
                                                  {{"id", "other"}, {"pricing", {{"image", 0}}}}}}}));
  server.enqueue(kEmbeddings, FakeReply::json(200, {{"data", json::array()}}));
  EXPECT_EQ(price("z/1"), std::nullopt);
}

TEST_F(OpenRouterPricingServiceTest, AnUnreadableCacheIsReplacedByTheNextPrice) {
  const std::string garbage = "not json";
  defaults.setData(OpenRouterPricingService::kCacheKey,
                   std::vector<std::uint8_t>(garbage.begin(), garbage.end()));
  EXPECT_EQ(price(std::string(Fake::kChatModel)), (ModelPricing{0.0000001, 0.0000004}));
  const auto bytes = cacheBytes();
  ASSERT_TRUE(bytes);
  const json cache = json::parse(bytes->begin(), bytes->end());
  // One entry means the unreadable bytes were replaced and not kept in some form.
  ASSERT_EQ(cache.size(), 1u);
  const json& entry = cache.at(std::string(Fake::kChatModel));
  // The cache holds prices as JSON numbers, unlike the listings, where they are texts.
  EXPECT_EQ(entry.at("prompt"), 0.0000001);
  EXPECT_EQ(entry.at("completion"), 0.0000004);
  // 2025-01-01 00:00:00 UTC in seconds since 2001.
  EXPECT_EQ(entry.at("lastUpdated"), 757'382'400.0);

  // An entry without one of its keys makes the whole cache unreadable.
  const std::string partial = R"({"a":{"prompt":1,"completion":2}})";
  defaults.setData(OpenRouterPricingService::kCacheKey,
                   std::vector<std::uint8_t>(partial.begin(), partial.end()));
  EXPECT_FALSE(service.cachedEntry("a"));
}

// Both lookups start before either has stored an entry, so each goes through both listings by
// itself: two requests per path. The entries have the same key, so the later write leaves the
// cache at one.
TEST_F(OpenRouterPricingServiceTest, ConcurrentFirstLookupsDownloadTwiceAndKeepOneEntry) {
  std::vector<std::optional<ModelPricing>> results;
  for (int i = 0; i < 2; ++i) {
    platform::coSpawn(main.executor(), [&]() -> asio::awaitable<void> {
      results.push_back(co_await service.pricing(std::string(Fake::kEmbeddingModel)));
    });
  }
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return results.size() == 2; }));
  EXPECT_EQ(results[0], (ModelPricing{0.00000001, 0.0}));
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(server.requestCount(kModels), 2u);
  EXPECT_EQ(server.requestCount(kEmbeddings), 2u);
  const auto bytes = cacheBytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(json::parse(bytes->begin(), bytes->end()).size(), 1u);
}

// The cost books ask for prices in the background; a service that goes while a listing is on its
// way (a test world ending, the program quitting) must not be come back into when it arrives.
TEST_F(OpenRouterPricingServiceTest, ALookupUnderWayWhenTheServiceGoesEndsWithNothing) {
  testing_support::FakeGate gate;
  FakeReply held = listing({{"vendor/held", {"0.000001", "0.000002"}}});
  // The gate goes in front of the reply's other steps, so the server has counted the request but
  // sends nothing until the gate opens.
  held.script.insert(held.script.begin(), FakeReply::Step{FakeReply::Step::Kind::gate, {}, {}, gate});
  server.enqueue(kModels, std::move(held));
  // A service of its own is needed here because the fixture's one cannot be destroyed in the
  // middle of a test.
  auto going = std::make_unique<OpenRouterPricingService>(options());
  std::optional<std::optional<ModelPricing>> result;
  platform::coSpawn(main.executor(),
                    [&]() -> asio::awaitable<void> { result = co_await going->pricing("vendor/held"); });
  // Waiting for the request makes sure that the service goes during the download and not before it
  // has begun.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return server.requestCount(kModels) == 1; }));

  // The service must go before the gate opens; the other way round the lookup could end normally
  // with a price.
  going.reset();
  gate.open();
  // The waiting caller must still get an answer, even though the service it asked is gone.
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return result.has_value(); }));
  EXPECT_EQ(*result, std::nullopt);
  // An empty result from the models listing would normally lead to the embeddings listing; here
  // the lookup stops instead.
  EXPECT_EQ(server.requestCount(kEmbeddings), 0u);
  EXPECT_FALSE(cacheBytes()) << "nothing is cached for a service that is gone";
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
