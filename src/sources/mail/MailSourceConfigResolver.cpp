#include "sources/mail/MailSourceConfigResolver.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"

namespace quorvel {

asio::awaitable<std::optional<ResolvedMailSourceConfig>> MailSourceConfigResolver::resolve(
    std::string sourceNamespace, SourcesDatabase& database,
    std::chrono::system_clock::time_point referenceDate, const icu::Calendar& calendar) {
  auto read = [sourceNamespace](SourcesDatabase& db) { return db.sources().getMailConfig(sourceNamespace); };
  auto reading = database.performRead(std::move(read));
  std::optional<MailSourceConfig> config = co_await std::move(reading);
  if (!config) co_return std::nullopt;
  if (config->dateRange == MailDateRange::all) {
    co_return ResolvedMailSourceConfig{std::move(*config), std::nullopt};
  }
  if (!config->initialCutoffDate) {
    config->resetInitialCutoffDate(referenceDate, calendar);
    auto store = [&database, sourceNamespace, dictionary = config->toDictionary()] {
      database.sources().updateSourceConfig(sourceNamespace, dictionary);
    };
    auto storing = database.performWrite(std::move(store));
    co_await std::move(storing);
  }
  std::optional<std::chrono::system_clock::time_point> cutoff = config->initialCutoffDate;
  co_return ResolvedMailSourceConfig{std::move(*config), cutoff};
}

}  // namespace quorvel
