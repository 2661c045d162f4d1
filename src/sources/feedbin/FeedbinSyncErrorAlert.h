// What a failed Feedbin sync tells the user: the error sorted into a kind, and the alert's title,
// text and the signature that makes a repeat of the same problem recognisable. A pure function of
// the error and the source's namespace.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace quorvel {

struct FeedbinSyncErrorAlertKind {
  enum class Case { rateLimited, network, server, auth, keyringLocked, decoding, incomplete, other };

  Case kind = Case::other;
  std::optional<double> retryAfter;  // rateLimited
  std::int64_t code = 0;             // network: the URL error code
  int status = 0;                    // server

  bool operator==(const FeedbinSyncErrorAlertKind&) const = default;
};

struct FeedbinSyncErrorAlertDescriptor {
  FeedbinSyncErrorAlertKind kind;
  std::string title;
  // Paragraphs joined by a blank line.
  std::string informativeText;
  std::string signature;
  // The paragraph that says what went wrong (the error's own words for the other kind), as the
  // source's row quotes it.
  std::string reason;

  bool operator==(const FeedbinSyncErrorAlertDescriptor&) const = default;

  static FeedbinSyncErrorAlertDescriptor build(const std::exception_ptr& error,
                                               const std::optional<std::string>& sourceNamespace);

  static FeedbinSyncErrorAlertKind classify(const std::exception_ptr& error);
  // The namespace without its "feedbin:" prefix (letter case of the prefix ignored); nothing for no,
  // an empty, or a bare-prefix namespace.
  static std::optional<std::string> feedbinAccount(const std::optional<std::string>& sourceNamespace);
  // "in 2 minutes"; nothing for no delay or one that rounds to 0 seconds or less.
  static std::optional<std::string> formatRetryAfter(const std::optional<double>& seconds);
  static std::string networkReason(std::int64_t code);
};

}  // namespace quorvel
