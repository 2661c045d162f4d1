// Turns a Mail source's stored settings into the cutoff its readers apply (the indexer, the Mail
// watcher start, live Mail changes and the Mail reconcile), fixing and storing the cutoff the first
// time a source needs one.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <unicode/uversion.h>
#include <asio/awaitable.hpp>

#include "core/settings/MailSourceConfig.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace quorvel {

class SourcesDatabase;

struct ResolvedMailSourceConfig {
  MailSourceConfig config;
  // The earliest message date the source takes; nothing for the range all.
  std::optional<std::chrono::system_clock::time_point> cutoffDate;

  bool operator==(const ResolvedMailSourceConfig&) const = default;
};

class MailSourceConfigResolver {
 public:
  MailSourceConfigResolver() = delete;

  // After the database's start-up, reads the namespace's Mail settings on the read queue; nothing
  // when there are none. The range all resolves without a cutoff whatever is stored. A source whose
  // cutoff was never fixed gets it from the reference date and calendar, stored on the write queue
  // (a failed store is only logged by the store, and the next resolve computes it again). The
  // calendar must outlive the await: name it before the co_await.
  static asio::awaitable<std::optional<ResolvedMailSourceConfig>> resolve(
      std::string sourceNamespace, SourcesDatabase& database,
      std::chrono::system_clock::time_point referenceDate, const icu::Calendar& calendar);
};

}  // namespace quorvel
