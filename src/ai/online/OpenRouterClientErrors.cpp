// Reading failed replies of the OpenRouter API into OpenRouterError: the body's many shapes (the
// service's error object, a provider's error wrapped in it, JSON inside a message, an error object
// in a 2xx reply) and the headers that tell the retry delay and the request id.
#include "ai/online/OpenRouterClient.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include "core/text/IcuText.h"
#include "core/text/Regex.h"
#include "core/text/TextUtils.h"
#include "platform/JsonNesting.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kProviderTruncationMarker = "\u2026(truncated)";

// Null means that object is not a JSON object or lacks the key; a member that is present with the
// value null gives a non-null pointer. The pointer refers into object and is valid only as long as
// object lives unchanged.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Parses without throwing; nothing for text that is not one JSON document.
std::optional<json> parseJson(std::string_view text) {
  // This parse variant reports failure through a discarded value, which must be turned into
  // nothing before anyone reads it as JSON.
  json value = platform::parseBoundedJson(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Digits with an optional fraction (or a fraction alone) and an optional sign; nothing before or
// after. Exponents, "inf" and "nan" are not decimal numbers of seconds.
std::optional<double> decimalNumber(std::string_view text) {
  // The scan comes first because from_chars alone would take "1e3", "inf" and "nan". ".5" and "5."
  // pass, while "-", "." and "1.2.3" do not.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool sawDigit = false;
  bool sawPoint = false;
  for (char c : digits) {
    if (c >= '0' && c <= '9') {
      sawDigit = true;
    } else if (c == '.' && !sawPoint) {
      sawPoint = true;
    } else {
      return std::nullopt;
    }
  }
  if (!sawDigit) return std::nullopt;
  // from_chars refuses a leading "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not guarantee a value: a number too large for a double makes from_chars report
  // an error, and the result is nothing.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") in the fixed POSIX locale and GMT; the whole
// text must be the date.
std::optional<std::chrono::system_clock::time_point> httpDate(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8("EEE',' dd MMM yyyy HH':'mm':'ss z"),
                               icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status)) return std::nullopt;
  // The format takes ownership of the time zone, so it is not deleted here.
  format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8("GMT")));
  // A lenient parse would roll "32 Nov" over into December; a strict one rejects it.
  format.setLenient(false);
  const icu::UnicodeString value = toUnicode(text);
  icu::ParsePosition position(0);
  const UDate date = format.parse(value, position);
  // A failed parse sets the error index. A successful one may stop early, so text left after the
  // date is caught by comparing the end position with the length.
  if (position.getErrorIndex() >= 0 || position.getIndex() != value.length()) return std::nullopt;
  // UDate is a double counting milliseconds since the Unix epoch, hence the detour through a
  // floating-point duration.
  const auto milliseconds = std::chrono::duration<double, std::milli>(date);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(milliseconds));
}

// The first cut of text after limit user-perceived characters, ended with marker.
std::string cutCharacters(std::string_view text, std::int64_t limit, std::string_view marker) {
  // The limit covers the text without the marker, so a cut result is longer than limit by the
  // marker. Text of exactly limit characters comes back unchanged, without one.
  const std::string_view prefix = characterPrefix(text, limit);
  if (prefix.size() == text.size()) return std::string(text);
  return std::string(prefix) + std::string(marker);
}

}  // namespace

// Takes the whole text or nothing: "+12" gives 12 and "-7" gives -7, while "", "-", "12a", " 12"
// and values beyond 64 bits give nothing. The leading plus is removed because from_chars refuses
// it.
std::optional<std::int64_t> OpenRouterClient::decimalInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t digitsFrom = text.front() == '-' ? 1 : 0;
  if (digitsFrom == text.size()) return std::nullopt;
  for (std::size_t i = digitsFrom; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> OpenRouterClient::ReplyHead::header(std::string_view name) const {
  for (const platform::HttpHeader& candidate : headers) {
    // Names are compared without regard to ASCII case, as HTTP requires. When a header occurs more
    // than once, the first one wins.
    if (asciiLowercased(candidate.name) == asciiLowercased(name)) return candidate.value;
  }
  return std::nullopt;
}

OpenRouterClient::ReplyHead OpenRouterClient::ReplyHead::of(const platform::HttpResponse& response) {
  return {response.status(), response.headers()};
}

// Returns nothing only if requireErrorObject is set and the body holds no error object; that is
// how a success reply passes as no error. The raw bytes are parsed, while the preview uses the
// placeholder text for a body that is not UTF-8. A request id in the body goes before one in the
// headers, and now is the time against which a Retry-After date is measured.
std::optional<OpenRouterClient::OpenRouterError> OpenRouterClient::makeOpenRouterError(
    std::string_view data, const ReplyHead& response, bool requireErrorObject,
    std::chrono::system_clock::time_point now) {
  const std::string_view text = isValidUtf8(data) ? data : kNonUtf8Body;
  std::optional<ParsedErrorPayload> payload = parseErrorPayload(data, response.status, requireErrorObject);
  if (!payload) return std::nullopt;
  std::optional<std::string> requestId =
      payload->requestId ? payload->requestId : responseRequestId(response);
  return OpenRouterError(payload->effectiveStatus, bodyPreview(text), response.status,
                         std::move(payload->message), std::move(payload->providerCode),
                         retryAfter(response, now), std::move(requestId), std::move(payload->providerName));
}

// Gathers each field from the most specific place that has it. Without requireErrorObject there is
// always a payload, if need be one with the outer status and a fixed message.
std::optional<OpenRouterClient::ParsedErrorPayload> OpenRouterClient::parseErrorPayload(
    std::string_view data, int outerStatus, bool requireErrorObject) {
  std::optional<json> top = parseJson(data);
  if (!top || !top->is_object()) {
    if (requireErrorObject) return std::nullopt;
    return ParsedErrorPayload{outerStatus, std::string(kUnreadableErrorMessage), std::nullopt, std::nullopt,
                              std::nullopt};
  }
  const std::optional<json> errorObject = firstErrorObject(*top, 0);
  if (!errorObject && requireErrorObject) return std::nullopt;
  // Without an error object an empty one stands in, so the lookups below simply find nothing. The
  // const reference keeps the temporary alive to the end of the function, which the pointers taken
  // from it rely on.
  const json& error = errorObject ? *errorObject : json::object();

  std::string message =
      stringValue(member(error, "message"))
          .value_or(stringValue(member(*top, "message")).value_or(std::string(kRequestFailedMessage)));
  const json* rawCode = member(error, "code") != nullptr ? member(error, "code") : member(*top, "code");
  std::optional<std::string> code = normalizedCode(rawCode);

  // Both are read from the message before the nested error may replace it: in "HTTP 429: {...}"
  // the status stands in the wrapping text, which is lost afterwards.
  const std::optional<json> nested = nestedError(message);
  const std::optional<int> namedStatus = httpStatus(message);

  int effectiveStatus = outerStatus;
  // Only a 2xx outer status is overruled; a real failure status stays. In a 200 reply, code 429
  // gives 429; code "overloaded" with the message "HTTP 503 from upstream" gives 503; with neither
  // hint the status remains 200. The code used here is the outer one, since a nested code is taken
  // over only later.
  if (outerStatus >= 200 && outerStatus <= 299) {
    const std::optional<std::int64_t> codeNumber = code ? decimalInteger(*code) : std::nullopt;
    if (codeNumber && *codeNumber >= 400 && *codeNumber <= 599) {
      effectiveStatus = static_cast<int>(*codeNumber);
    } else if (namedStatus) {
      effectiveStatus = *namedStatus;
    }
  }

  // The innermost description wins, field by field. For the message 'HTTP 400:
  // {"error":{"message":"bad input","code":"x"}}' the result is the message "bad input" and the
  // code "x". A field the nested JSON lacks keeps its outer value, and members directly in the
  // nested object go before those in its "error".
  if (nested) {
    const json* inner = member(*nested, "error");
    if (inner != nullptr && !inner->is_object()) inner = nullptr;
    std::optional<std::string> nestedCode = normalizedCode(member(*nested, "code"));
    if (!nestedCode && inner != nullptr) nestedCode = normalizedCode(member(*inner, "code"));
    if (nestedCode) code = std::move(nestedCode);
    std::optional<std::string> nestedMessage = stringValue(member(*nested, "message"));
    if (!nestedMessage && inner != nullptr) nestedMessage = stringValue(member(*inner, "message"));
    if (nestedMessage) message = std::move(*nestedMessage);
  }

  const json* metadata = member(error, "metadata");
  // Anything but an object is treated as absent, so the checks below need only compare with null.
  if (metadata != nullptr && !metadata->is_object()) metadata = nullptr;

  // The first usable name wins: "provider" of the whole reply, then "provider" and lastly
  // "provider_name" in the metadata.
  std::optional<std::string> providerName = providerIdentity(member(*top, "provider"));
  if (!providerName && metadata != nullptr) providerName = providerIdentity(member(*metadata, "provider"));
  if (!providerName && metadata != nullptr) providerName = stringValue(member(*metadata, "provider_name"));

  std::optional<std::string> requestId = stringValue(member(*top, "id"));
  if (!requestId) requestId = stringValue(member(error, "request_id"));
  if (!requestId && metadata != nullptr) requestId = stringValue(member(*metadata, "request_id"));

  return ParsedErrorPayload{effectiveStatus, std::move(message), std::move(code), std::move(requestId),
                            std::move(providerName)};
}

// Searches depth first and returns a copy, so the result does not depend on value staying alive.
// An object's own "error" goes before anything deeper in it. In
// {"choices":[{"error":"overloaded"}]} the root is depth 0, the array 1 and its entry 2, where the
// string is found and returned as {"message":"overloaded"}. The depth limit bounds the recursion.
std::optional<nlohmann::json> OpenRouterClient::firstErrorObject(const nlohmann::json& value, int depth) {
  if (depth > kErrorObjectMaxDepth) return std::nullopt;
  if (value.is_object()) {
    if (const json* error = member(value, "error")) {
      if (error->is_object()) return *error;
      // A string is wrapped as an object so that the caller can read "message" in either case. An
      // "error" that is null, a number or an empty string does not count, and the search goes on
      // through the children.
      if (error->is_string() && !error->get_ref<const std::string&>().empty()) {
        return json{{"message", *error}};
      }
    }
    for (const auto& [key, child] : value.items()) {
      if (std::optional<json> found = firstErrorObject(child, depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const json& child : value) {
      if (std::optional<json> found = firstErrorObject(child, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

// An empty string counts as absent, so the chains of fallbacks move on to the next source instead
// of stopping at a blank value.
std::optional<std::string> OpenRouterClient::stringValue(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Brings codes to one text form, so that 429, 429.0 and " 429 " all become "429" and can be read
// by decimalInteger. Null, booleans, arrays, objects and blank strings give nothing.
std::optional<std::string> OpenRouterClient::normalizedCode(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    std::string trimmed = trimWhitespaceAndNewlines(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  // nlohmann counts unsigned numbers as integers too: ask for them first.
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // Inside the open bounds every integral double converts exactly; 2^63 itself does not fit.
    if (std::isfinite(number) && number == std::trunc(number) && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      return std::to_string(static_cast<std::int64_t>(number));
    }
    // Other numbers get the shortest text that reads back as the same double, such as "1.5".
    // to_chars writes no terminating zero, so the string is built from the start and end pointers.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    if (error != std::errc()) return std::nullopt;
    return std::string(buffer, end);
  }
  return std::nullopt;
}

// Everything from the first brace to the end must parse as one object. 'Upstream failed:
// {"code":"x"}' gives the object, but text after the closing brace gives nothing.
std::optional<nlohmann::json> OpenRouterClient::nestedError(std::string_view message) {
  const std::size_t brace = message.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  std::optional<json> parsed = parseJson(message.substr(brace));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<int> OpenRouterClient::httpStatus(std::string_view message) {
  // Compiled once, on the first call, and shared by later ones. White space must follow "HTTP", so
  // "http 502" matches and "HTTP/1.1 502" does not; only 4xx and 5xx numbers qualify.
  static const Regex pattern("HTTP\\s+([45][0-9]{2})", Regex::caseInsensitive);
  std::optional<Regex::Match> match = pattern.firstMatch(message);
  if (!match || match->groups.empty() || !match->groups[0]) return std::nullopt;
  return static_cast<int>(decimalInteger(*match->groups[0]).value_or(0));
}

// A plain string is the name itself. An object gives the first non-empty string among "name", "id"
// and "provider"; if it has none, its JSON text serves as the name, so {"region":"eu"} is still
// told apart from other providers. That text can be of any length and is therefore cut.
std::optional<std::string> OpenRouterClient::providerIdentity(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return stringValue(value);
  if (!value->is_object()) return std::nullopt;
  for (const char* key : {"name", "id", "provider"}) {
    if (std::optional<std::string> name = stringValue(member(*value, key))) return name;
  }
  std::string written;
  try {
    // nlohmann's objects keep their keys sorted, so this is the sorted compact form.
    written = value->dump();
  } catch (const json::exception&) {
    // dump throws on strings that are not valid UTF-8; the provider is then left unnamed, and the
    // error being built is not lost to a second one.
    return std::nullopt;
  }
  return cutCharacters(written, kProviderNameCharacters, kProviderTruncationMarker);
}

std::string OpenRouterClient::bodyPreview(std::string_view body) {
  // Trimming comes before cutting, so blank space at the start does not use up the character
  // limit.
  return cutCharacters(trimmedView(body), kBodyPreviewCharacters, kEllipsis);
}

// Gives seconds to wait from either form of the header. "120" gives 120, a date 30 seconds after
// now gives 30, and a date already past gives 0 rather than a negative delay. "-5" is refused as a
// number, is no date either, and gives nothing.
std::optional<double> OpenRouterClient::retryAfter(const ReplyHead& response,
                                                   std::chrono::system_clock::time_point now) {
  const std::optional<std::string> header = response.header("Retry-After");
  if (!header) return std::nullopt;
  const std::string value = trimWhitespaceAndNewlines(*header);
  if (value.empty()) return std::nullopt;
  // The number is tried first; text that is not a non-negative number falls through to the date.
  if (std::optional<double> seconds = decimalNumber(value); seconds && *seconds >= 0) return *seconds;
  const std::optional<std::chrono::system_clock::time_point> date = httpDate(value);
  if (!date) return std::nullopt;
  const double ahead = std::chrono::duration<double>(*date - now).count();
  return ahead > 0 ? ahead : 0.0;
}

std::optional<std::string> OpenRouterClient::responseRequestId(const ReplyHead& response) {
  // The names are tried in this order, and a header that is present but empty does not stop the
  // search.
  for (std::string_view name : {"x-request-id", "x-openrouter-request-id"}) {
    if (std::optional<std::string> value = response.header(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace quorvel
