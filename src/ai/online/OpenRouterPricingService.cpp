/*
 * Finds a model's prices in three steps: an entry cached on the same local day, then two listings
 * fetched over HTTP, then an older entry if one is left. pricing() moves each lookup onto the
 * serial queue, where lookup() does the rest. The cache is one JSON object in the settings, parsed
 * and written back as a whole. Failed requests, malformed listings and unreadable prompt prices
 * end as an empty optional. Lookups carry a copy of the alive flag and test it after a wait before
 * they touch members again.
 */
#include "ai/online/OpenRouterPricingService.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/Url.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/HttpClient.h"
#include "platform/JsonNesting.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

namespace quorvel {

namespace {

using json = nlohmann::json;
using Cache = std::map<std::string, OpenRouterPricingService::CachedPricing>;

// Prices use a point as the decimal sign, so parsing must not follow the process locale: under one
// with a decimal comma, "0.5" would stop at the point. The object is made once and kept.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An instant 978,307,260 seconds after the Unix epoch is stored as 60. fromReferenceSeconds() adds
// the same offset back, so the two must change together.
double referenceSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count() -
         static_cast<double>(OpenRouterPricingService::kReferenceDateOffset.count());
}

std::chrono::system_clock::time_point fromReferenceSeconds(double seconds) {
  const double unix = seconds + static_cast<double>(OpenRouterPricingService::kReferenceDateOffset.count());
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(unix)));
}

// The whole cache, or nothing when it is absent or unreadable as a whole.
std::optional<Cache> readCache(const platform::UserDefaults& defaults) {
  const std::optional<std::vector<std::uint8_t>> bytes = defaults.data(OpenRouterPricingService::kCacheKey);
  if (!bytes) return std::nullopt;
  const json value = platform::parseBoundedJson(*bytes);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  Cache cache;
  for (const auto& [model, entry] : value.items()) {
    // One malformed entry discards the cache for every model. The next saveToCache() then starts
    // from an empty map and replaces the stored data with its single entry.
    if (!entry.is_object()) return std::nullopt;
    const auto prompt = entry.find("prompt");
    const auto completion = entry.find("completion");
    const auto updated = entry.find("lastUpdated");
    if (prompt == entry.end() || !prompt->is_number() || completion == entry.end() ||
        !completion->is_number() || updated == entry.end() || !updated->is_number())
      return std::nullopt;
    cache[model] = {ModelPricing{prompt->get<double>(), completion->get<double>()},
                    fromReferenceSeconds(updated->get<double>())};
  }
  return cache;
}

// The prices of one model in a listing's body; nothing when the listing does not decode as a whole
// or does not price the model.
std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> listedPrices(
    std::string_view body, const std::string& modelId, bool& found) {
  found = false;
  const json listing = platform::parseBoundedJson(body);
  if (listing.is_discarded() || !listing.is_object()) return std::nullopt;
  const auto data = listing.find("data");
  if (data == listing.end() || !data->is_array()) return std::nullopt;
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> result;
  for (const json& model : *data) {
    if (!model.is_object()) return std::nullopt;
    const auto id = model.find("id");
    if (id == model.end() || !id->is_string()) return std::nullopt;
    const auto pricing = model.find("pricing");
    const bool hasPricing = pricing != model.end() && !pricing->is_null();
    if (hasPricing) {
      if (!pricing->is_object()) return std::nullopt;
      // One price that is not text fails the whole listing, whichever model it belongs to.
      for (const auto& [name, price] : pricing->items()) {
        if (!price.is_string()) return std::nullopt;
      }
    }
    // The first entry with this id wins and later duplicates are ignored. The loop still runs to
    // the end, because a malformed entry after the match must also reject the listing.
    if (found || id->get_ref<const std::string&>() != modelId) continue;
    found = true;
    if (!hasPricing) continue;
    std::pair<std::optional<std::string>, std::optional<std::string>> prices;
    if (auto prompt = pricing->find("prompt"); prompt != pricing->end())
      prices.first = prompt->get<std::string>();
    if (auto completion = pricing->find("completion"); completion != pricing->end())
      prices.second = completion->get<std::string>();
    result = std::move(prices);
  }
  return result;
}

}  // namespace

OpenRouterPricingService& OpenRouterPricingService::shared() {
  static OpenRouterPricingService* service = new OpenRouterPricingService(Options{});
  return *service;
}

OpenRouterPricingService::OpenRouterPricingService(Options options)
    : defaults_(options.defaults != nullptr ? options.defaults : &platform::UserDefaults::standard()),
      clock_(options.clock != nullptr ? options.clock : &platform::Clock::system()),
      timeZone_(std::move(options.timeZone)),
      endpoint_(OpenRouterEndpoint::resolve(options.endpoint)),
      session_(options.session != nullptr ? options.session : &platform::HttpClient::shared()),
      queue_(std::make_unique<platform::SerialQueue>(
          std::string(kQueueLabel),
          options.queueExecutor ? options.queueExecutor : platform::GlobalQueue::shared().executor())) {}

OpenRouterPricingService::~OpenRouterPricingService() { *alive_ = false; }

// Checks the grammar by hand before converting, because strtod would also take leading blanks,
// hexadecimal, "inf" and "nan". "-1.5e-6", ".5" and "5." pass; ".", "1e" and "0x10" do not.
std::optional<double> OpenRouterPricingService::parsePrice(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t digits = 0;
  while (at < text.size() && isDigit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && isDigit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponentDigits = 0;
    while (at < text.size() && isDigit(text[at])) ++at, ++exponentDigits;
    if (exponentDigits == 0) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // strtod_l needs a terminated string, which a string_view does not promise. The scan above
  // accepts "1e999", but that converts to infinity and is refused below.
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Numbers each instant's local day since 1970 and compares the numbers. For example, 84,600,000 ms
// (23:30 UTC) plus an offset of 3,600,000 ms is 88,200,000 ms, which is day 1, while 12:00 UTC on
// the same date stays day 0.
bool OpenRouterPricingService::isSameDay(std::chrono::system_clock::time_point a,
                                         std::chrono::system_clock::time_point b,
                                         const std::string& timeZoneId) {
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
  auto localDay = [&](std::chrono::system_clock::time_point at) {
    const double milliseconds = std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
    std::int32_t raw = 0;
    std::int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The offset is asked for each instant separately, since daylight saving may differ between
    // them; false marks the time as UTC.
    zone->getOffset(milliseconds, false, raw, dst, status);
    if (U_FAILURE(status)) raw = dst = 0;
    // Using floor rather than truncation keeps instants before 1970 on their own day: one hour
    // before the epoch gives -1, not 0.
    return static_cast<std::int64_t>(std::floor((milliseconds + raw + dst) / 86'400'000.0));
  };
  return localDay(a) == localDay(b);
}

std::string OpenRouterPricingService::timeZoneId() const {
  if (timeZone_) return *timeZone_;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  zone->getID(id);
  std::string text;
  id.toUTF8String(text);
  return text;
}

std::optional<OpenRouterPricingService::CachedPricing> OpenRouterPricingService::cachedEntry(
    const std::string& modelId) const {
  const std::optional<Cache> cache = readCache(*defaults_);
  if (!cache) return std::nullopt;
  auto found = cache->find(modelId);
  if (found == cache->end()) return std::nullopt;
  return found->second;
}

// Merges one entry into the stored cache and writes all of it back. There is no suspension between
// the read and the write, so on the serial queue one lookup cannot drop what another has just
// stored.
void OpenRouterPricingService::saveToCache(const std::string& modelId, const CachedPricing& entry) {
  Cache cache = readCache(*defaults_).value_or(Cache{});
  cache[modelId] = entry;
  json value = json::object();
  for (const auto& [model, cached] : cache) {
    const double updated = referenceSeconds(cached.lastUpdated);
    // JSON has no such numbers: written as null they would make the whole cache unreadable.
    if (!std::isfinite(cached.pricing.prompt) || !std::isfinite(cached.pricing.completion) ||
        !std::isfinite(updated))
      return;
    value[model] = {{"prompt", cached.pricing.prompt},
                    {"completion", cached.pricing.completion},
                    {"lastUpdated", updated}};
  }
  std::string text;
  try {
    // dump() throws on text that is not valid UTF-8, such as a broken model id; the stored cache
    // then stays as it was.
    text = value.dump();
  } catch (const json::exception&) {
    return;
  }
  defaults_->setData(kCacheKey, std::vector<std::uint8_t>(text.begin(), text.end()));
}

asio::awaitable<std::optional<ModelPricing>> OpenRouterPricingService::pricing(std::string modelId) {
  co_return co_await platform::awaitOn(queue_->executor(), lookup(std::move(modelId), alive_));
}

asio::awaitable<std::optional<ModelPricing>> OpenRouterPricingService::lookup(std::string modelId,
                                                                              Alive alive) {
  // The service may be destroyed while the lookup is still queued, so the flag is read before any
  // member.
  if (!*alive) co_return std::nullopt;
  const std::optional<CachedPricing> entry = cachedEntry(modelId);
  if (entry && isSameDay(entry->lastUpdated, clock_->wallNow(), timeZoneId())) co_return entry->pricing;
  std::optional<ModelPricing> fetched = co_await fetchPricing(modelId, alive);
  if (!*alive) co_return std::nullopt;
  if (fetched) {
    saveToCache(modelId, CachedPricing{*fetched, clock_->wallNow()});
    co_return fetched;
  }
  // Read again because other lookups can store entries during the fetch. An older entry keeps its
  // date, so the next lookup tries the listings again.
  const std::optional<CachedPricing> earlier = cachedEntry(modelId);
  if (earlier) co_return earlier->pricing;
  co_return std::nullopt;
}

// The second listing is asked whenever the first gave no price, including after a failed request.
// modelId refers into lookup()'s coroutine frame, which lives until this returns.
asio::awaitable<std::optional<ModelPricing>> OpenRouterPricingService::fetchPricing(
    const std::string& modelId, Alive alive) {
  if (std::optional<ModelPricing> listed = co_await fetchPricing(modelId, endpoint_.url("/api/v1/models")))
    co_return listed;
  if (!*alive) co_return std::nullopt;
  co_return co_await fetchPricing(modelId, endpoint_.url("/api/v1/embeddings/models"));
}

// Reads no member once the request is sent, so it needs no alive flag.
asio::awaitable<std::optional<ModelPricing>> OpenRouterPricingService::fetchPricing(
    const std::string& modelId, std::string url) {
  if (!Url::parse(url)) co_return std::nullopt;
  platform::HttpRequest request;
  request.url = std::move(url);
  request.idleTimeout = kListingTimeout;
  std::string body;
  try {
    platform::HttpResponse response = co_await session_->send(std::move(request));
    if (response.status() < 200 || response.status() > 299) co_return std::nullopt;
    body = co_await response.readAll();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  bool found = false;
  const auto prices = listedPrices(body, modelId, found);
  if (!prices) co_return std::nullopt;
  const std::optional<double> prompt = parsePrice(prices->first.value_or(""));
  if (!prompt) co_return std::nullopt;
  // The prompt price is required, but a missing or unreadable completion price counts as 0:
  // "0.00000002" with no completion price gives {0.00000002, 0}.
  const double completion = prices->second ? parsePrice(*prices->second).value_or(0.0) : 0.0;
  co_return ModelPricing{*prompt, completion};
}

}  // namespace quorvel
