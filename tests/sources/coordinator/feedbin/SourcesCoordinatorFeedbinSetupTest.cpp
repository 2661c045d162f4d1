// Adding the Feedbin account as a source and its manual refresh, on a coordinator in manual mode
// over a real database file, with a fake Feedbin login check, a keychain in memory and the fake
// Feedbin watcher.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/diagnostics/PlatformError.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/settings/FeedbinSourceConfig.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/Keychain.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/feedbin/FeedbinAuthenticating.h"
#include "sources/feedbin/FeedbinSetupError.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Strings = std::vector<std::string>;
using Creation = SourcesCoordinator::FeedbinSourceCreation;

// Records every check; throws the set error, after running the hook, when there is one.
struct FakeAuthenticator : FeedbinAuthenticating {
  // The credentials are recorded before anything can fail, so a rejected login still shows up in
  // `checked`. The hook runs next and the set error is thrown last, which lets one test change the
  // world in the middle of a login check. Because the function is a coroutine, the throw reaches
  // the caller where it awaits the result.
  asio::awaitable<void> authenticate(FeedbinCredentials credentials) override {
    checked.push_back(credentials.email + "|" + credentials.password);
    if (onAuthenticate) onAuthenticate();
    if (rejection) throw std::runtime_error(*rejection);
    co_return;
  }
  Strings checked;
  std::function<void()> onAuthenticate;
  std::optional<std::string> rejection;
};

// Rethrowing gives access to the object behind the pointer. A null pointer breaks the precondition
// of std::rethrow_exception, so the tests assert that an error is present before they ask for its
// text. An exception that does not derive from std::exception is not caught here and leaves the
// function.
std::string message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class FeedbinSetupTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  FeedbinSetupTest() {
    // Both Sets are in place before the coordinator is made. New sources are expected in S, while
    // W plays the other Set in the tests below.
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sets (id, name, created_at) VALUES ('S', 'Side', 1), ('W', 'Work', 2)", "test.setup");
    });
    // The coordinator gets the addresses of the fakes, not copies, so a test can still set a
    // rejection or switch the keychain off after construction.
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) {
      o.feedbinAuthenticator = &authenticator;
      o.feedbinCredentials = &credentials;
    });
  }

  Creation create(const std::string& email, const std::string& password,
                  FeedbinRefreshInterval interval = FeedbinRefreshInterval::hourly) {
    return run(coordinator->createFeedbinSource(email, password, interval));
  }
  // Counts straight from the database file and over all Sets, so a row that landed in the wrong
  // Set or was left inactive would be noticed too.
  std::int64_t feedbinRows() {
    return std::stoll(
        testing_support::queryText(db.file(), "SELECT COUNT(*) FROM sources WHERE type = 'feedbin'"));
  }

  FakeAuthenticator authenticator;
  platform::InMemoryKeychain keychain;
  // Built from `keychain`, and members are initialised in the order of their declaration, so this
  // one has to stay below it.
  FeedbinCredentialsStore credentials{keychain};
};

TEST_F(FeedbinSetupTest, TheAccountBecomesTheActiveFeedbinSourceWithItsPasswordInTheKeychain) {
  const Creation created = create(" John@Example.COM ", "pw");
  // The message is evaluated only when the assertion fails, and then the pointer is not null.
  ASSERT_FALSE(created.error) << message(created.error);
  const std::string ns = "feedbin:john@example.com";
  EXPECT_EQ(created.sourceNamespace, ns);
  EXPECT_EQ(authenticator.checked, Strings{"John@Example.COM|pw"});

  const auto info = db.onReadQueue([&] { return db->sources().getSourceInfo(ns); });
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, "feedbin");
  EXPECT_EQ(info->displayName, "Feedbin (John@Example.COM)");
  EXPECT_EQ(info->setId, "S");
  EXPECT_TRUE(info->isActive);
  const nlohmann::json config = nlohmann::json::parse(
      testing_support::queryText(db.file(), "SELECT config FROM sources WHERE namespace = '" + ns + "'"));
  EXPECT_EQ(config["email"], "John@Example.COM");
  // The account is "feedbin:" put in front of the whole namespace, which already starts with the
  // same word, hence the doubled prefix.
  EXPECT_EQ(config["keychainAccount"], "feedbin:feedbin:john@example.com");
  EXPECT_EQ(config["refreshInterval"], "1h");
  EXPECT_FALSE(config.contains("password"));
  EXPECT_EQ(keychain.copyPassword("qiv.quorvel.feedbin", "feedbin:feedbin:john@example.com").data, "pw");
  EXPECT_EQ(keychain.itemCount(), 1u);
  EXPECT_TRUE(coordinator->activeSourceNamespaces().contains(ns));
  // Nothing in this test calls start(): adding the source also starts its watcher, although the
  // coordinator is in manual mode.
  ASSERT_EQ(feedbinWatchers.size(), 1u);
  EXPECT_TRUE(feedbinWatchers[0]->running);
}

TEST_F(FeedbinSetupTest, MissingCredentialsAndARejectedLoginWriteNothing) {
  struct Case {
    std::string email;
    std::string password;
    std::optional<std::string> rejection;
    std::string error;
    Strings checked;
  };
  // The first two cases must stop before the login check, so their `checked` is empty: one has no
  // password, the other an email that is nothing but white space once trimmed.
  const std::vector<Case> cases = {
      {"a@b.c", "", std::nullopt, "Enter both email and password to add Feedbin.", {}},
      {"  \n", "pw", std::nullopt, "Enter both email and password to add Feedbin.", {}},
      // Spaces are a password: sent unchanged, here to a Feedbin that turns them down.
      {"a@b.c", "   ", "Invalid email or password.", "Invalid email or password.", {"a@b.c|   "}},
  };
  for (const Case& c : cases) {
    // One fixture serves the three cases, so the recorded checks have to be cleared. Rows and
    // keychain items need no reset, because each case must leave both at zero.
    authenticator.checked.clear();
    authenticator.rejection = c.rejection;
    const Creation result = create(c.email, c.password);
    ASSERT_TRUE(result.error) << c.email;
    EXPECT_EQ(message(result.error), c.error);
    EXPECT_EQ(authenticator.checked, c.checked);
    EXPECT_EQ(feedbinRows(), 0);
    EXPECT_EQ(keychain.itemCount(), 0u);
  }
}

TEST_F(FeedbinSetupTest, AFeedbinSourceOfAnotherSetBlocksASecondOne) {
  // The blocking row is inactive, has another email and belongs to W, so neither its state nor its
  // address matters for the refusal.
  addRow("feedbin", "feedbin:old@example.com", false, std::nullopt, std::nullopt, "W");
  const Creation result = create("new@example.com", "pw");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(message(result.error),
            "A Feedbin source already belongs to the Set “Work”. Remove it there before adding it again.");
  // The refusal comes before the login check: the password is not sent anywhere for a source that
  // could not be added.
  EXPECT_TRUE(authenticator.checked.empty());
  EXPECT_EQ(feedbinRows(), 1);
}

TEST_F(FeedbinSetupTest, ASetSwitchDuringTheLoginCheckRegistersNothing) {
  // Runs after the command noted the Set, before its registration reaches the write queue.
  authenticator.onAuthenticate = [this] {
    // Posted, so that the change of Set is a turn of its own on the main queue and not part of the
    // login check that triggers it.
    main.post([this] { db.defaults().setString("dataSets.currentSetId", "W"); });
  };
  const Creation result = create("a@b.c", "pw");
  ASSERT_TRUE(result.error);
  // message() would give the text alone; rethrowing here reaches the domain and the code as well.
  // The specific handler must stand before the catch-all.
  try {
    std::rethrow_exception(result.error);
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain, "SourcesCoordinator");
    EXPECT_EQ(error.code, 41);
    EXPECT_EQ(std::string(error.what()), "The selected Set changed before Feedbin could be added.");
  } catch (...) {
    ADD_FAILURE() << "not the Set-changed error: " << message(result.error);
  }
  EXPECT_EQ(feedbinRows(), 0);
  EXPECT_EQ(keychain.itemCount(), 0u);
}

TEST_F(FeedbinSetupTest, AKeychainThatRefusesThePasswordRemovesTheRowAgain) {
  // The login check still succeeds, so the command gets as far as storing the password and fails
  // there.
  keychain.setAvailable(false);
  captureOutput();
  const Creation result = create("a@b.c", "pw");
  const Strings lines = output();
  ASSERT_TRUE(result.error);
  EXPECT_FALSE(message(result.error).empty());
  // No row at the end would also be true if none had been written. The next test shows that one
  // was, since there its removal is refused and the row stays.
  EXPECT_EQ(feedbinRows(), 0);
  EXPECT_TRUE(coordinator->activeSourceNamespaces().empty());
  EXPECT_TRUE(feedbinWatchers.empty());
  for (const std::string& line : lines) EXPECT_EQ(line.find("rollback failed"), std::string::npos) << line;
}

TEST_F(FeedbinSetupTest, AFailedRollbackIsLoggedAndTheKeychainErrorStillReturned) {
  keychain.setAvailable(false);
  // Any DELETE on the table is aborted, which makes the removal of the fresh row fail while its
  // insertion still works.
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "CREATE TRIGGER refuse_removal BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'refused by "
        "test'); END",
        "test.setup");
  });
  captureOutput();
  const Creation result = create("a@b.c", "pw");
  const Strings lines = output();
  ASSERT_TRUE(result.error);
  // The row outlives the failed rollback, so its id can be read afterwards to build the expected
  // log line.
  const std::string id =
      testing_support::queryText(db.file(), "SELECT id FROM sources WHERE type = 'feedbin'");
  const std::string prefix = error("database", "Feedbin registration rollback failed sourceId=" + id + ": ");
  // The line is matched in two parts: the fixed beginning with the id, then the trigger's own text
  // somewhere in the database error that follows.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(prefix) && line.find("refused by test") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  // Two errors happened. The keychain's is the one returned, and the rollback's must appear in the
  // log alone.
  EXPECT_EQ(message(result.error).find("refused by test"), std::string::npos);
}

TEST_F(FeedbinSetupTest, AManualRefreshNeedsAnActiveSourceWithItsFeedbinWatcher) {
  FeedbinSourceConfig config;
  config.email = "a@b.c";
  config.keychainAccount = "feedbin:feedbin:a@b.c";
  const SourceIdentity identity = addRow("feedbin", "feedbin:a@b.c", true, config.toDictionary());
  captureOutput();
  std::optional<platform::TaskHandle> inactive;
  std::optional<platform::TaskHandle> unwatched;
  // The row is marked active in the database, but the coordinator has not been told of it. Its own
  // list of active namespaces decides, so the refresh is refused.
  onMain([&] { inactive = coordinator->refreshFeedbinSource("feedbin:a@b.c"); });
  activate({"feedbin:a@b.c"});
  // Now the namespace is listed but no watcher was started, which leads to the second warning
  // instead of the first.
  onMain([&] { unwatched = coordinator->refreshFeedbinSource("feedbin:a@b.c"); });
  const Strings lines = output();
  EXPECT_FALSE(inactive.has_value());
  EXPECT_FALSE(unwatched.has_value());
  // The captured output spans both calls, so a count of one for each warning shows that neither
  // call logged the other's line.
  EXPECT_EQ(count(lines, warning("fileWatcher",
                                 "Ignoring manual Feedbin refresh for inactive/stale source: feedbin:a@b.c")),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(
      count(lines, warning("fileWatcher", "No active Feedbin watcher for manual refresh: feedbin:a@b.c")), 1);

  // With its watcher running the refresh is a task.
  ASSERT_TRUE(registry.registerFresh(identity).has_value());
  ASSERT_EQ(start("feedbin:a@b.c"), Result::started);
  std::optional<platform::TaskHandle> refresh;
  onMain([&] { refresh = coordinator->refreshFeedbinSource("feedbin:a@b.c"); });
  EXPECT_TRUE(refresh.has_value());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
