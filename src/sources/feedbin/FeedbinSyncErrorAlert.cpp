/*
 * Turns the exception a failed Feedbin sync ended with into the title, reason, body text and
 * signature of an alert. The exception is first sorted into a kind that carries just the numbers
 * the text needs: a delay, a network code or a status. A switch over that kind then writes the
 * wording, and the collected paragraphs are joined into one body. Types are found by rethrowing
 * the exception pointer and catching, so a helper that rethrows needs a pointer that is not null.
 * Incomplete and unclassified failures are opened a second time, because their text and signature
 * come from the exception itself and not from the kind.
 */
#include "sources/feedbin/FeedbinSyncErrorAlert.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/PlatformError.h"
#include "core/json/JsonCoding.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/KeyringLockedText.h"
#include "core/text/TextUtils.h"
#include "platform/UrlError.h"
#include "sources/feedbin/FeedbinClientError.h"
#include "sources/feedbin/FeedbinSyncIncomplete.h"

namespace quorvel {

namespace {

using Case = FeedbinSyncErrorAlertKind::Case;

// Compared with a PlatformError's domain in classify: a match makes the error a network failure,
// worded by the same code table as a UrlError.
constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";
constexpr std::string_view kRetryParagraph =
    "You can open Manage Sources and click Refresh to retry manually.";

// The C++ name of a type, with the project's own namespaces left out ("PlatformError").
std::string typeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter. When it fails,
  // the raw mangled name is used instead, so the result still tells types apart.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
  // The longer prefix has to come first: "quorvel::platform::UrlError" also starts with
  // "quorvel::", and trying that one first would leave "platform::UrlError".
  for (const std::string_view prefix : {"quorvel::platform::", "quorvel::"}) {
    if (name.starts_with(prefix)) return name.substr(prefix.size());
  }
  return name;
}

std::string errorTypeName(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // A catch-all handler has no object to ask for its type, so the C++ runtime is asked for the
    // type being handled; it can give null for an exception that did not come from C++.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? typeName(*type) : std::string("unknown");
  }
}

// Whole seconds cut toward zero; nothing for a delay without such a form.
std::optional<std::int64_t> truncatedSeconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double truncated = std::trunc(seconds);
  // The bound is 2^63. It is itself excluded, since the largest int64 is one less, while -2^63
  // still fits; casting a double outside this range would be undefined behaviour.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

// Whether a Refresh would ask for any of the missing entries again: one too large to read is not
// asked for while it stays starred.
bool incompleteIsTriedAgain(const std::exception_ptr& error) {
  // Reached from build only for Case::incomplete, which classify never gives for a null pointer,
  // so the rethrow is valid here.
  try {
    std::rethrow_exception(error);
  } catch (const FeedbinSyncIncomplete& incomplete) {
    return incomplete.isTriedAgain();
  } catch (...) {
  }
  return true;
}

std::string incompleteSignature(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FeedbinSyncIncomplete& incomplete) {
    return incomplete.signature();
  } catch (...) {
  }
  // Fallback for an exception of another type, so the signature is not left without a value.
  return "incomplete";
}

// The error's type, and for the client's own errors their case (and a status's number): each cause
// keys an alert of its own, so a new one is shown even while another is held back.
std::string otherSignature(const std::exception_ptr& error) {
  std::string signature = "other:" + errorTypeName(error);
  // A null pointer ends here as "other:unknown", before the rethrow below, which must not be given
  // one.
  if (!error) return signature;
  try {
    std::rethrow_exception(error);
  } catch (const FeedbinClientError& failure) {
    signature += ":" + std::string(toString(failure.kind()));
    // Server statuses under 500 are classified as other and share one kind, so the number is what
    // separates them: a 404 and a 409 get different signatures.
    if (failure.kind() == FeedbinClientError::Kind::server)
      signature += ":" + std::to_string(failure.status());
  } catch (const PlatformError& failure) {
    signature += ":" + failure.domain + ":" + std::to_string(failure.code);
  } catch (...) {
  }
  return signature;
}

}  // namespace

// Sorts by exception type first and by the error's own kind, status or domain second. Whatever
// matches nothing, a null pointer included, becomes Case::other.
FeedbinSyncErrorAlertKind FeedbinSyncErrorAlertDescriptor::classify(const std::exception_ptr& error) {
  if (!error) return {Case::other};
  try {
    std::rethrow_exception(error);
  } catch (const FeedbinClientError& failure) {
    switch (failure.kind()) {
      case FeedbinClientError::Kind::rateLimited:
        return {Case::rateLimited, failure.retryAfter(), 0, 0};
      case FeedbinClientError::Kind::server:
        // Only 5xx counts as a server error: 503 keeps its status for the text, while 404 becomes
        // Case::other and its number shows up through otherSignature.
        if (failure.status() >= 500) return {Case::server, std::nullopt, 0, failure.status()};
        return {Case::other};
      case FeedbinClientError::Kind::decoding:
        return {Case::decoding};
      case FeedbinClientError::Kind::unauthorized:
        return {Case::auth};
      case FeedbinClientError::Kind::notFound:
      case FeedbinClientError::Kind::invalidResponse:
      case FeedbinClientError::Kind::foreignOrigin:
      case FeedbinClientError::Kind::tooLarge:
      case FeedbinClientError::Kind::addressRefused:
        return {Case::other};
    }
  } catch (const FeedbinSyncIncomplete&) {
    return {Case::incomplete};
  } catch (const KeychainHelperError& failure) {
    // A keyring that keeps the password locked says nothing of the password itself.
    if (failure.kind() == KeychainHelperErrorKind::unexpectedStatus &&
        isKeyringLockedStatus(failure.status()))
      return {Case::keyringLocked};
    // Every other keychain failure means the password could not be had, so it gets the same advice
    // as a refused login: remove the account and add it again.
    return {Case::auth};
  } catch (const DecodingError&) {
    return {Case::decoding};
  } catch (const platform::UrlError& failure) {
    return {Case::network, std::nullopt, static_cast<std::int64_t>(failure.code()), 0};
  } catch (const PlatformError& failure) {
    // A PlatformError of another domain leaves the handler without returning and reaches the final
    // Case::other.
    if (failure.domain == kURLErrorDomain) return {Case::network, std::nullopt, failure.code, 0};
  } catch (...) {
  }
  return {Case::other};
}

// Gives the account to show in the alert. The prefix is matched without regard to ASCII case but
// cut from the original text, so "Feedbin:Joe" gives "Joe" with its capital kept. "feedbin:" alone
// gives nothing, and a namespace without the prefix is returned whole.
std::optional<std::string> FeedbinSyncErrorAlertDescriptor::feedbinAccount(
    const std::optional<std::string>& sourceNamespace) {
  if (!sourceNamespace || sourceNamespace->empty()) return std::nullopt;
  if (asciiLowercased(*sourceNamespace).starts_with("feedbin:")) {
    std::string rest = sourceNamespace->substr(8);
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  return sourceNamespace;
}

// Rounds to the nearest unit at each step, from seconds to minutes to hours: 45 gives "in 45
// seconds", 90 is 1.5 minutes and gives "in 2 minutes", 5400 is 90 minutes and gives "in 2 hours".
// Hours are the largest unit, so two days read as "in 48 hours".
std::optional<std::string> FeedbinSyncErrorAlertDescriptor::formatRetryAfter(
    const std::optional<double>& seconds) {
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  const double rounded = std::round(*seconds);
  // A delay that rounds to zero, such as 0.4, has no wording and counts as absent. The upper limit
  // lies just under 2^63 and keeps the cast below defined.
  if (rounded <= 0 || rounded >= 9.2e18) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(rounded);
  if (whole < 60) return "in " + std::to_string(whole) + " seconds";
  const auto minutes = static_cast<std::int64_t>(std::round(static_cast<double>(whole) / 60.0));
  if (minutes < 60) return "in " + std::to_string(minutes) + " minutes";
  const auto hours = static_cast<std::int64_t>(std::round(static_cast<double>(minutes) / 60.0));
  return "in " + std::to_string(hours) + " hours";
}

std::string FeedbinSyncErrorAlertDescriptor::networkReason(std::int64_t code) {
  struct Row {
    std::int64_t code;
    const char* reason;
  };
  static constexpr Row kRows[] = {
      {-1009, "No internet connection."},
      {-1001, "Request timed out."},
      {-1005, "Network connection was lost."},
      {-1003, "Can’t find host."},
      {-1004, "Can’t connect to host."},
      {-1006, "DNS lookup failed."},
      {-1018, "International roaming is off."},
      {-1019, "Call is active."},
      {-1020, "Data usage is not allowed."},
      {-1200, "Secure connection failed."},
      {-1202, "Server certificate is untrusted."},
      {-1201, "Server certificate has an invalid date."},
      {-1203, "Server certificate has an unknown root."},
      {-1204, "Server certificate is not yet valid."},
      {-1013, "User authentication required."},
  };
  for (const Row& row : kRows) {
    if (row.code == code) return row.reason;
  }
  // Codes without a row above take the text UrlError has for them. Only these listed values are
  // looked up; any other code is quoted as a number, as in "Unknown network error (-42).".
  for (const platform::UrlError::Code known :
       {platform::UrlError::Code::unknown, platform::UrlError::Code::cancelled,
        platform::UrlError::Code::badURL, platform::UrlError::Code::unsupportedURL,
        platform::UrlError::Code::httpTooManyRedirects, platform::UrlError::Code::badServerResponse,
        platform::UrlError::Code::serverCertificateHostMismatch}) {
    if (static_cast<std::int64_t>(known) == code) return std::string(platform::UrlError::description(known));
  }
  return "Unknown network error (" + std::to_string(code) + ").";
}

FeedbinSyncErrorAlertDescriptor FeedbinSyncErrorAlertDescriptor::build(
    const std::exception_ptr& error, const std::optional<std::string>& sourceNamespace) {
  FeedbinSyncErrorAlertDescriptor descriptor;
  descriptor.kind = classify(error);
  std::vector<std::string> paragraphs;
  if (const std::optional<std::string> account = feedbinAccount(sourceNamespace)) {
    paragraphs.push_back("Account: " + *account);
  }
  // A reference into the descriptor being filled, so descriptor.kind must stay unchanged while the
  // switch reads from it.
  const FeedbinSyncErrorAlertKind& kind = descriptor.kind;
  switch (kind.kind) {
    case Case::rateLimited: {
      descriptor.title = "Feedbin rate limited";
      descriptor.reason = "Feedbin asked tessaro to slow down.";
      paragraphs.push_back(descriptor.reason);
      const std::optional<std::string> delay = formatRetryAfter(kind.retryAfter);
      // The signature uses the delay cut to whole seconds, the text the rounded one: 90.7 shows
      // "in 2 minutes" and signs as "rate_limited:90". A delay of another length is thus a
      // signature of its own.
      const std::optional<std::int64_t> whole =
          kind.retryAfter ? truncatedSeconds(*kind.retryAfter) : std::nullopt;
      if (delay && whole) {
        paragraphs.push_back("Try again " + *delay + ".");
        descriptor.signature = "rate_limited:" + std::to_string(*whole);
      } else {
        paragraphs.emplace_back("Try again later.");
        descriptor.signature = "rate_limited";
      }
      paragraphs.emplace_back(kRetryParagraph);
      break;
    }
    case Case::network:
      descriptor.title = "Feedbin sync failed";
      descriptor.reason = "Network error: " + networkReason(kind.code);
      paragraphs.push_back(descriptor.reason);
      paragraphs.emplace_back("Check your internet connection and try again later.");
      paragraphs.emplace_back(kRetryParagraph);
      descriptor.signature = "network:" + std::to_string(kind.code);
      break;
    case Case::server:
      descriptor.title = "Feedbin sync failed";
      descriptor.reason = "Feedbin returned a server error (" + std::to_string(kind.status) + ").";
      paragraphs.push_back(descriptor.reason);
      paragraphs.emplace_back("Try again later.");
      paragraphs.emplace_back(kRetryParagraph);
      descriptor.signature = "server:" + std::to_string(kind.status);
      break;
    // Leaves out the retry paragraph: the advice here is to enter the account again.
    case Case::auth:
      descriptor.title = "Feedbin sync needs attention";
      descriptor.reason = "tessaro couldn’t authenticate with Feedbin.";
      paragraphs.push_back(descriptor.reason);
      paragraphs.emplace_back(
          "Open Manage Sources to remove and add Feedbin again (to update your password).");
      descriptor.signature = "auth";
      break;
    case Case::keyringLocked:
      descriptor.title = std::string(kKeyringLockedTitle);
      // The hint to click Refresh is passed into this text, so the general retry paragraph is not
      // added after it.
      descriptor.reason =
          keyringLockedReadText("your Feedbin password", "open Manage Sources and click Refresh");
      paragraphs.push_back(descriptor.reason);
      descriptor.signature = "keyring_locked";
      break;
    case Case::decoding:
      descriptor.title = "Feedbin sync failed";
      descriptor.reason = "tessaro received an unexpected response from Feedbin and couldn’t parse it.";
      paragraphs.push_back(descriptor.reason);
      paragraphs.emplace_back("Try again later. If this keeps happening, update tessaro or report a bug.");
      paragraphs.emplace_back(kRetryParagraph);
      descriptor.signature = "decoding";
      break;
    case Case::incomplete:
      descriptor.title = "Feedbin sync incomplete";
      descriptor.reason = describeException(error);
      paragraphs.push_back(descriptor.reason);
      if (incompleteIsTriedAgain(error)) paragraphs.emplace_back(kRetryParagraph);
      descriptor.signature = incompleteSignature(error);
      break;
    case Case::other:
      descriptor.title = "Feedbin sync failed";
      paragraphs.emplace_back("tessaro couldn’t sync your starred items from Feedbin.");
      descriptor.reason = describeException(error);
      paragraphs.push_back(descriptor.reason);
      paragraphs.emplace_back(kRetryParagraph);
      descriptor.signature = otherSignature(error);
      break;
  }
  // Paragraphs are separated by a blank line, with none before the first or after the last; the
  // account, when known, was pushed first and so leads the body.
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) descriptor.informativeText += "\n\n";
    descriptor.informativeText += paragraphs[i];
  }
  return descriptor;
}

}  // namespace quorvel
