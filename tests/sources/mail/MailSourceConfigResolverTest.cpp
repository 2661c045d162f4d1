/*
 * Checks how a mail source's date range becomes a cutoff date, and when that date is written back
 * to the settings. The fixture registers a source in a test database, resolves it against a chosen
 * reference time and a GMT calendar, and then reads the stored settings separately to see what was
 * saved. A limited range is worked out once and kept from then on, while a range of all gives no
 * cutoff. Sources without mail settings give no result.
 */
#include "sources/mail/MailSourceConfigResolver.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "core/settings/MailSourceConfig.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SourceRecords.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using std::chrono::sys_days;
using std::chrono::system_clock;
using testing_support::awaitResult;
using testing_support::TestDatabase;
using namespace std::chrono_literals;

// Midnight UTC at the start of the day, which matches the GMT calendar used for resolving.
system_clock::time_point day(int y, unsigned m, unsigned d) {
  return system_clock::time_point(sys_days{std::chrono::year(y) / m / d});
}

class MailSourceConfigResolverTest : public ::testing::Test {
 protected:
  MailSourceConfigResolverTest() {
    // ICU calls do nothing when the status they are given already holds an error, so it has to
    // start as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    utc_ = std::make_unique<icu::GregorianCalendar>(*icu::TimeZone::getGMT(), status);
  }

  void addMailSource(const std::string& sourceNamespace, const MailSourceConfig& config) {
    SourceRegistrationRequest request;
    request.type = "mail";
    request.sourceNamespace = sourceNamespace;
    request.setId = "A";
    request.displayName = config.accountName;
    request.config = config.toDictionary().dump();
    db.onWriteQueue([&] { db->sources().registerSource(request); });
  }
  // Reads the database directly rather than through the resolver, so a test can tell a saved
  // cutoff from one that was only returned.
  std::optional<MailSourceConfig> stored(const std::string& sourceNamespace) {
    return db.onReadQueue([&] { return db->sources().getMailConfig(sourceNamespace); });
  }
  std::optional<ResolvedMailSourceConfig> resolve(const std::string& sourceNamespace,
                                                  system_clock::time_point reference) {
    return awaitResult(MailSourceConfigResolver::resolve(sourceNamespace, db.db(), reference, *utc_));
  }

  static MailSourceConfig config(MailDateRange range) {
    MailSourceConfig config;
    config.accountPath = "V10/ACCOUNT";
    config.accountName = "Work";
    config.dateRange = range;
    return config;
  }

  TestDatabase db;
  std::unique_ptr<icu::Calendar> utc_;
};

TEST_F(MailSourceConfigResolverTest, FirstResolveFixesAndStoresTheCutoffWhichLaterResolvesKeep) {
  addMailSource("mail:work", config(MailDateRange::last30Days));
  const auto reference = day(2024, 6, 15) + 9h + 30min + 250ms;

  const auto first = resolve("mail:work", reference);
  ASSERT_TRUE(first);
  // The odd time of day, down to 250 milliseconds, shows that the cutoff is exactly 30 times 24
  // hours back and is not moved to midnight.
  EXPECT_EQ(first->cutoffDate, reference - 30 * 24h);
  EXPECT_EQ(first->config.initialCutoffDate, first->cutoffDate);
  ASSERT_TRUE(stored("mail:work"));
  EXPECT_EQ(stored("mail:work")->initialCutoffDate, reference - 30 * 24h);

  // Forty days later a fresh calculation would give a cutoff ten days after the first reference.
  // The stored one has to win.
  const auto later = resolve("mail:work", reference + 40 * 24h);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->cutoffDate, reference - 30 * 24h);
}

TEST_F(MailSourceConfigResolverTest, MonthsFollowTheCalendar) {
  addMailSource("mail:work", config(MailDateRange::last3Months));
  const auto resolved = resolve("mail:work", day(2024, 5, 31));
  ASSERT_TRUE(resolved);
  // Three months before 31 May would be 31 February, which is pulled back to the 29th in the leap
  // year 2024. Counting 90 days would give 2 March.
  EXPECT_EQ(resolved->cutoffDate, day(2024, 2, 29));
}

TEST_F(MailSourceConfigResolverTest, AllHasNoCutoffThoughOneIsStoredAndWritesNothing) {
  MailSourceConfig all = config(MailDateRange::all);
  all.initialCutoffDate = day(2024, 1, 1);
  addMailSource("mail:all", all);
  MailSourceConfig none = config(MailDateRange::all);
  addMailSource("mail:none", none);

  const auto resolved = resolve("mail:all", day(2024, 6, 1));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->cutoffDate, std::nullopt);
  EXPECT_EQ(resolved->config, all);
  EXPECT_EQ(resolve("mail:none", day(2024, 6, 1))->cutoffDate, std::nullopt);
  EXPECT_EQ(stored("mail:none"), none);
}

TEST_F(MailSourceConfigResolverTest, AStoredCutoffIsReturnedUnchanged) {
  MailSourceConfig fixed = config(MailDateRange::last6Months);
  // Six months before the reference is 1 December 2023, so a cutoff worked out anew would differ
  // from this stored one.
  fixed.initialCutoffDate = day(2023, 12, 24) + 123ms;
  addMailSource("mail:fixed", fixed);
  const auto resolved = resolve("mail:fixed", day(2024, 6, 1));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->cutoffDate, fixed.initialCutoffDate);
  EXPECT_EQ(stored("mail:fixed"), fixed);
}

TEST_F(MailSourceConfigResolverTest, NoMailSettingsResolveToNothing) {
  SourceRegistrationRequest folder;
  folder.type = "folder";
  folder.sourceNamespace = "/home/me/Notes";
  folder.setId = "A";
  folder.displayName = "Notes";
  db.onWriteQueue([&] { db->sources().registerSource(folder); });
  // One name is registered with another type and the other is not registered at all. Both give an
  // empty result rather than an error.
  for (const char* sourceNamespace : {"/home/me/Notes", "mail:missing"}) {
    EXPECT_EQ(resolve(sourceNamespace, day(2024, 6, 1)), std::nullopt) << sourceNamespace;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
