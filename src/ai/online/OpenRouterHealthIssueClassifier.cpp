// Turns the error of an online request into the status bar's issue: HTTP statuses first, then the
// words of the message and body; stream errors by their code first; URL errors as network trouble.
#include "ai/online/OpenRouterHealthIssue.h"

#include <unicode/locid.h>

#include <cstdint>
#include <initializer_list>

#include "ai/online/OpenRouterClient.h"
#include "core/diagnostics/ErrorDescription.h"
#include "core/text/IcuText.h"

namespace quorvel {

namespace {

using Classification = OpenRouterHealthIssueClassification;
using Kind = OpenRouterHealthIssueKind;
using Classifier = OpenRouterHealthIssueClassifier;

// Full Unicode lower-casing in the root locale, as the service's texts come in any language.
std::string lowercased(std::string_view text) {
  icu::UnicodeString value = toUnicode(text);
  // The root locale keeps the result independent of the user's language: Turkish rules would turn
  // the "I" of "INVALID" into a dotless letter, and a search for "invalid" would miss it.
  value.toLower(icu::Locale::getRoot());
  return toUtf8(value);
}

// A plain, case-sensitive substring search, so the text must be lower-cased first and the words
// written in lower case. A word also matches inside a longer one: "credit" is found in "credits".
bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// Like the three helpers below, puts a fixed sentence in the message and the service's own text in
// the details.
Classification invalidApiKey(std::optional<std::string> details) {
  return {Kind::invalidApiKey(), std::string(Classifier::kInvalidApiKeyMessage), std::move(details)};
}
Classification noCredits(std::optional<std::string> details) {
  return {Kind::noCredits(), std::string(Classifier::kNoCreditsMessage), std::move(details)};
}
Classification rateLimited(std::optional<std::string> details) {
  return {Kind::rateLimited(), std::string(Classifier::kRateLimitedMessage), std::move(details)};
}
Classification server(int status, std::optional<std::string> details) {
  return {Kind::server(status), Classifier::serverMessage(status), std::move(details)};
}

}  // namespace

std::string_view toString(OpenRouterHealthIssueKind::Case kind) {
  switch (kind) {
    case Kind::Case::network:
      return "network";
    case Kind::Case::server:
      return "server";
    case Kind::Case::missingApiKey:
      return "missingApiKey";
    case Kind::Case::invalidApiKey:
      return "invalidApiKey";
    case Kind::Case::noCredits:
      return "noCredits";
    case Kind::Case::rateLimited:
      return "rateLimited";
    case Kind::Case::other:
      return "other";
  }
  // Reached for a value outside the listed enumerators. The switch has no default label, which
  // lets a compiler warn about a new enumerator that has no case.
  return "other";
}

std::string OpenRouterHealthIssueClassifier::serverMessage(int status) {
  return "OpenRouter server error (" + std::to_string(status) + "). Please try again later.";
}

OpenRouterHealthIssueClassification OpenRouterHealthIssueClassifier::classify(
    const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr. A null pointer throws
    // nothing and, like an exception of a type not listed here, ends at the last return.
    if (error) std::rethrow_exception(error);
  } catch (const OpenRouterClient::OpenRouterError& failure) {
    return classifyOpenRouterHTTPError(failure.status, failure.message, failure.providerCode, failure.body);
  } catch (const OpenRouterClient::OpenRouterStreamError& failure) {
    return classifyOpenRouterStreamError(failure.code, failure.message);
  } catch (const platform::UrlError& failure) {
    return classifyURLError(failure);
  } catch (...) {
  }
  return {Kind::other(), describeException(error), std::nullopt};
}

OpenRouterHealthIssueClassification OpenRouterHealthIssueClassifier::classifyOpenRouterHTTPError(
    int status, const std::string& message, const std::optional<std::string>& code, const std::string& body) {
  const std::string text = lowercased(message + "\n" + body);
  // The status settles the case before the words do: a 402 whose body speaks of a rate limit is
  // still noCredits.
  switch (status) {
    case 401:
      return invalidApiKey(message);
    case 402:
      return noCredits(message);
    case 429:
      return rateLimited(message);
    case 403:
      return invalidApiKey(message);
    default:
      break;
  }
  // Tested before the words, so a 503 whose body mentions a quota stays a server issue.
  if (status >= 500) return server(status, message);
  // The second half needs both words but not side by side: "Invalid value for API key" matches.
  if (containsAny(text, {"unauthorized", "invalid_api_key", "invalid api key"}) ||
      (containsAny(text, {"api key"}) && containsAny(text, {"invalid"}))) {
    return invalidApiKey(message);
  }
  if (containsAny(text, {"rate limit", "rate limited", "rate-limit", "too many requests", "rate_limited",
                         "rate_limit"})) {
    return rateLimited(message);
  }
  // Must follow the rate limit test: "Rate limit reached, quota used up" holds words of both and
  // is to end as rateLimited.
  if (containsAny(text, {"credit", "insufficient", "quota", "payment"})) return noCredits(message);
  // An empty code counts as none, or the message would show a gap. Code "bad_input" with status
  // 400 gives "OpenRouter error (bad_input, status 400)."
  if (code && !code->empty()) {
    return {Kind::other(), "OpenRouter error (" + *code + ", status " + std::to_string(status) + ").",
            message};
  }
  return {Kind::other(), "OpenRouter error (status " + std::to_string(status) + ").", message};
}

OpenRouterHealthIssueClassification OpenRouterHealthIssueClassifier::classifyOpenRouterStreamError(
    const std::optional<std::string>& code, const std::string& message) {
  if (code && !code->empty()) {
    // The code may be a number or a word. A word, or a number that none of these tests takes, goes
    // on to the word search below.
    if (const std::optional<std::int64_t> number = OpenRouterClient::decimalInteger(*code)) {
      if (*number == 401 || *number == 403) return invalidApiKey(message);
      if (*number == 402) return noCredits(message);
      if (*number == 429) return rateLimited(message);
      // The upper bound also keeps the narrowing cast to int from losing anything.
      if (*number >= 500 && *number <= 599) return server(static_cast<int>(*number), message);
    }
  }
  // The code joins the searched text, so a code such as "rate_limit_exceeded" is recognised even
  // when the message is empty.
  const std::string text = lowercased(code.value_or("") + "\n" + message);
  // Goes before the key test, since "Rate limit reached for this key" contains "key" as well.
  if (containsAny(text, {"429", "rate limit", "rate limited", "rate-limit", "too many requests",
                         "rate_limited", "rate_limit"})) {
    return rateLimited(message);
  }
  if (containsAny(text, {"auth", "key", "unauthorized", "401", "403"})) return invalidApiKey(message);
  if (containsAny(text, {"credit", "quota", "payment", "402"})) return noCredits(message);
  return {Kind::other(), std::string(kStreamErrorMessage), message};
}

OpenRouterHealthIssueClassification OpenRouterHealthIssueClassifier::classifyURLError(
    const platform::UrlError& error) {
  const bool timedOut = error.code() == platform::UrlError::Code::timedOut;
  // The kind carries the URL error's code, so network issues with different codes stay distinct
  // although those other than a time-out share one message.
  return {Kind::network(error.code()), std::string(timedOut ? kTimedOutMessage : kNetworkMessage),
          error.what()};
}

}  // namespace quorvel
