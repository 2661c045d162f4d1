// Generation lookups: what the service recorded about one finished generation, read leniently
// number by number, since the service writes its counts and costs now as numbers, now as text.
#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ai/online/OpenRouterClient.h"
#include "ai/online/OpenRouterClientWire.h"
#include "core/net/Url.h"
#include "core/text/TextUtils.h"
#include "platform/Clock.h"
#include "platform/JsonNesting.h"
#include "platform/UrlError.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

// The C locale, whatever the program's: the service writes "0.5", never "0,5".
locale_t cLocale() {
  // Made once, on the first call, and kept for the rest of the program, so each later number is
  // read with the same locale object.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Text is read strictly: a member that presentMember does not find gives nothing, but one of
// another type, such as a number under "id", throws and fails the whole lookup.
std::optional<std::string> stringMember(const json& record, const char* key) {
  const json* value = openrouter_wire::presentMember(record, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string())
    throw std::invalid_argument(std::string("The generation's \"") + key + "\" is not a string.");
  return value->get<std::string>();
}

// Only the reply's frame and its two text members can make this throw. A count or cost that the
// flexible readers cannot make out leaves just that field empty, so one odd number does not cost
// the caller the rest of the record.
OpenRouterClient::GenerationMetadata decodeGeneration(std::string_view body) {
  // A reply that is not JSON throws nlohmann's parse error, which the caller receives unchanged.
  const json reply = platform::parseBoundedJsonOrThrow(body);
  const json* data = openrouter_wire::presentMember(reply, "data");
  if (data == nullptr || !data->is_object())
    throw std::invalid_argument("The generation reply has no \"data\" object.");
  auto integer = [&](const char* key) {
    return OpenRouterClient::flexibleInteger(openrouter_wire::presentMember(*data, key));
  };
  auto number = [&](const char* key) {
    return OpenRouterClient::flexibleDouble(openrouter_wire::presentMember(*data, key));
  };
  OpenRouterClient::GenerationMetadata metadata;
  metadata.id = stringMember(*data, "id");
  metadata.providerName = stringMember(*data, "provider_name");
  metadata.tokensPrompt = integer("tokens_prompt");
  metadata.tokensCompletion = integer("tokens_completion");
  metadata.nativeTokensPrompt = integer("native_tokens_prompt");
  metadata.nativeTokensCompletion = integer("native_tokens_completion");
  metadata.nativeTokensReasoning = integer("native_tokens_reasoning");
  metadata.latency = number("latency");
  metadata.generationTime = number("generation_time");
  metadata.totalCost = number("total_cost");
  return metadata;
}

}  // namespace

// Takes a JSON integer, a JSON float or text, and gives nothing for every other type and for a
// null pointer. It does not throw for a value it cannot fit.
std::optional<std::int64_t> OpenRouterClient::flexibleInteger(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // The unsigned case has to come first, because nlohmann's is_number_integer is also true for
  // unsigned values. A value above the signed maximum, such as 9223372036854775808, would
  // otherwise turn negative in the conversion.
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(value->get<std::uint64_t>());
    return std::nullopt;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    const double rounded = std::round(value->get<double>());
    // The lower bound, -2^63, is itself a valid result, while the upper one, 2^63, is one more
    // than the largest std::int64_t, hence ">=". Casting a double outside this range, or one that
    // is not finite, is undefined behaviour, so the test must stay ahead of the cast.
    if (!std::isfinite(rounded) || rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(rounded);
  }
  if (value->is_string()) {
    const std::string text = trimWhitespaceAndNewlines(value->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return decimalInteger(text);
  }
  return std::nullopt;
}

// Takes any JSON number as it is and reads text as a decimal with or without a dollar sign:
// "$0.0125" gives 0.0125.
std::optional<double> OpenRouterClient::flexibleDouble(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;
  std::string text = trimWhitespaceAndNewlines(value->get_ref<const std::string&>());
  // Dollar signs go after the trimming, so "$ 0.5" becomes " 0.5" and is then refused for its
  // leading blank.
  std::erase(text, '$');
  // The C library would skip leading blanks that the whole-text reading refuses.
  if (text.empty() || std::string_view(" \t\n\r\v\f").find(text.front()) != std::string_view::npos)
    return std::nullopt;
  char* end = nullptr;
  const double number = strtod_l(text.c_str(), &end, cLocale());
  // The number must use up the whole text: "0.5 USD" stops after "0.5" and gives nothing. Empty
  // text had to be turned away earlier, since it would pass this test and read as 0.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return number;
}

// The hard limit is one second longer than the request's own time-out and at least one second: 30
// gives 31, while 0 and -5 both give 1. An infinite time-out stays infinite.
double OpenRouterClient::generationHardLimitSeconds(double timeoutSeconds) {
  // std::max would hand a NaN first argument straight back, because every comparison with it is
  // false.
  if (std::isnan(timeoutSeconds)) return 1.0;
  return std::max(timeoutSeconds + 1.0, 1.0);
}

asio::awaitable<OpenRouterClient::GenerationMetadata> OpenRouterClient::generationMetadata(
    std::string apiKey, std::string id, double timeoutSeconds) {
  platform::HttpRequest request = baseRequest("GET", "/api/v1/generation", apiKey, false);
  // The id is encoded so that a character such as "&" in it cannot start another query item.
  request.url += "?id=" + percentEncodedQueryItemPart(id);
  if (!Url::parse(request.url)) throw platform::UrlError(platform::UrlError::Code::badURL);

  std::optional<std::chrono::milliseconds> requestTimeout;
  // A time-out of 0 or less sets no limit of its own: the hard limit of 1 s bounds the lookup.
  if (std::isfinite(timeoutSeconds) && timeoutSeconds > 0) {
    // Rounding up keeps a tiny time-out from becoming zero: 0.0004 s gives 1 ms.
    requestTimeout =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(timeoutSeconds));
  }
  const double hardLimit = generationHardLimitSeconds(timeoutSeconds);
  const auto started = clock_->steadyNow();
  Reply reply;
  // Infinity cannot be converted to a count of nanoseconds, so an infinite time-out takes this
  // branch. It has no request time-out either, since the test above lets only finite values
  // through.
  if (std::isinf(hardLimit)) {
    reply = co_await fetch(std::move(request), requestTimeout, apiKey);
  } else {
    const auto limit = std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(hardLimit));
    reply = co_await withHardTimeout(limit, fetch(std::move(request), requestTimeout, apiKey));
  }
  const int status = reply.head.status;
  if (!openrouter_wire::isSuccessStatus(status)) {
    // The same text goes into the log line and the error, so a body that is not valid UTF-8 is
    // replaced by a fixed text before either is built.
    const std::string text = isValidUtf8(reply.body) ? reply.body : std::string(kNonUtf8Body);
    logError("OpenRouter generation metadata error: status=" + std::to_string(status) +
             " elapsed=" + std::to_string(elapsedMilliseconds(started)) + "ms body=" + text);
    throw OpenRouterError(status, text, status, text);
  }
  co_return decodeGeneration(reply.body);
}

}  // namespace quorvel
