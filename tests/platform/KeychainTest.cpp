/*
 * Checks keychain behaviour through the status codes its operations return, with a read pairing
 * its status with optional data. The in-memory tests each build their own keychain, so they share
 * no items, and they run the full cycle of storing, changing and deleting. The tests of the system
 * keychain work in child processes, because what they install or hand out lasts as long as the
 * process. The Secret Service tests need no running service: they cover the mapping of errors, a
 * bus that cannot be reached and names refused up front.
 */
#include "platform/Keychain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/DeathTests.h"
#include "support/TempDir.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(KeychainStatusMessage, TableHasMessagesForNotFoundAndInteractionNotAllowed) {
  EXPECT_EQ(keychainStatusMessage(kKeychainItemNotFound), "The item could not be found in the keyring.");
  EXPECT_EQ(keychainStatusMessage(kKeychainInteractionNotAllowed),
            "User interaction is not allowed: the keyring is locked.");
  // Only the presence of a text is pinned here, so its wording can change without breaking the
  // test.
  EXPECT_TRUE(keychainStatusMessage(kKeychainNotAvailable).has_value());
  // A status outside the table gives no text at all, so callers have to handle the empty result.
  EXPECT_EQ(keychainStatusMessage(-1), std::nullopt);
  EXPECT_EQ(keychainStatusMessage(12345), std::nullopt);
}

TEST(InMemoryKeychain, AddUpdateReadAndDeleteFollowTheKeychainContract) {
  InMemoryKeychain keychain;
  EXPECT_EQ(keychain.copyPassword("s", "a").status, kKeychainItemNotFound);
  // An update never creates an item: on an empty keychain it reports not found, and the add that
  // follows still succeeds.
  EXPECT_EQ(keychain.updatePassword("s", "a", "x"), kKeychainItemNotFound);
  EXPECT_EQ(keychain.addPassword("s", "a", "one"), kKeychainSuccess);
  // A second add under the same service and account is refused and leaves the stored value alone:
  // the next read still gives "one".
  EXPECT_EQ(keychain.addPassword("s", "a", "two"), kKeychainDuplicateItem);
  EXPECT_EQ(keychain.copyPassword("s", "a").data, "one");
  EXPECT_EQ(keychain.updatePassword("s", "a", "three"), kKeychainSuccess);
  EXPECT_EQ(keychain.copyPassword("s", "a").data, "three");
  // Service and account together make the key, so the same account name under another service
  // finds nothing.
  EXPECT_EQ(keychain.copyPassword("other", "a").status, kKeychainItemNotFound);
  EXPECT_EQ(keychain.itemCount(), 1u);
  EXPECT_EQ(keychain.deletePassword("s", "a"), kKeychainSuccess);
  EXPECT_EQ(keychain.deletePassword("s", "a"), kKeychainItemNotFound);
  EXPECT_EQ(keychain.itemCount(), 0u);
}

TEST(InMemoryKeychain, UnavailableAndForcedStatusesAnswerEveryOperation) {
  InMemoryKeychain keychain;
  ASSERT_EQ(keychain.addPassword("s", "a", "v"), kKeychainSuccess);
  // Being unavailable hides the items without dropping them: the "v" stored above is read again at
  // the end of the test.
  keychain.setAvailable(false);
  EXPECT_EQ(keychain.copyPassword("s", "a").status, kKeychainNotAvailable);
  EXPECT_EQ(keychain.copyPassword("s", "a").data, std::nullopt);
  EXPECT_EQ(keychain.updatePassword("s", "a", "w"), kKeychainNotAvailable);
  // Account "b" is new and would otherwise be added, so this status can come only from the
  // keychain being unavailable.
  EXPECT_EQ(keychain.addPassword("s", "b", "w"), kKeychainNotAvailable);
  EXPECT_EQ(keychain.deletePassword("s", "a"), kKeychainNotAvailable);
  keychain.setAvailable(true);
  // A forced status replaces the real outcome, even for an item that exists, until it is reset
  // with nullopt.
  keychain.setForcedStatus(kKeychainInteractionNotAllowed);
  EXPECT_EQ(keychain.copyPassword("s", "a").status, kKeychainInteractionNotAllowed);
  keychain.setForcedStatus(std::nullopt);
  EXPECT_EQ(keychain.copyPassword("s", "a").data, "v");
}

TEST(InMemoryKeychain, DeletingEveryItemOfAServiceLeavesOtherServices) {
  InMemoryKeychain keychain;
  ASSERT_EQ(keychain.addPassword("feedbin", "a", "1"), kKeychainSuccess);
  ASSERT_EQ(keychain.addPassword("feedbin", "b", "2"), kKeychainSuccess);
  ASSERT_EQ(keychain.addPassword("other", "a", "3"), kKeychainSuccess);
  EXPECT_EQ(keychain.deleteAllPasswords("feedbin"), kKeychainSuccess);
  EXPECT_EQ(keychain.copyPassword("feedbin", "a").status, kKeychainItemNotFound);
  EXPECT_EQ(keychain.copyPassword("feedbin", "b").status, kKeychainItemNotFound);
  EXPECT_EQ(keychain.copyPassword("other", "a").data, "3");
  // With both items gone, a second sweep of the service matches nothing and reports not found, not
  // success.
  EXPECT_EQ(keychain.deleteAllPasswords("feedbin"), kKeychainItemNotFound);
  keychain.setForcedStatus(kKeychainAuthFailed);
  // A forced failure must also leave the data untouched: the count of 1 below is the item of
  // "other" that survived this call.
  EXPECT_EQ(keychain.deleteAllPasswords("other"), kKeychainAuthFailed);
  keychain.setForcedStatus(std::nullopt);
  EXPECT_EQ(keychain.itemCount(), 1u);
}

TEST(Keychain, FirstUnavailableReportIsTrueOncePerKeychain) {
  InMemoryKeychain first;
  InMemoryKeychain second;
  // Asking uses up the answer: the first call gives true and later ones false. The state belongs
  // to the object, so the second keychain still has its own first report.
  EXPECT_TRUE(first.firstUnavailableReport());
  EXPECT_FALSE(first.firstUnavailableReport());
  EXPECT_FALSE(first.firstUnavailableReport());
  EXPECT_TRUE(second.firstUnavailableReport());
}

// Each runs in a fresh process: the system keychain is installed or handed out once per process.
TEST(KeychainSystem, AnInstalledKeychainIsWhatEveryCallerGets) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking, so the
  // child inherits no system keychain from an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code carries the verdict: 0 only if the system keychain is the very object
  // installed and the password reads back through it. The keychain is static so that it outlives
  // the block, since the system keeps referring to it.
  EXPECT_EXIT(
      {
        static InMemoryKeychain installed;
        Keychain::installSystem(installed);
        (void)installed.addPassword("service", "account", "secret");
        const Keychain::ReadResult read = Keychain::system().copyPassword("service", "account");
        std::_Exit(
            &Keychain::system() == &installed && read.data == std::optional<std::string>("secret") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(KeychainSystem, InstallingAfterTheSystemKeychainWasHandedOutIsAFatalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Merely asking for the system keychain settles the choice, even with the result discarded, so
  // the later install has to end the child with this message.
  EXPECT_DEATH(
      {
        (void)Keychain::system();
        static InMemoryKeychain late;
        Keychain::installSystem(late);
      },
      testing_support::fatalMessage("Keychain.installSystem after the system keychain was handed out"));
}

TEST(SecretServiceKeychain, ErrorsMapToStatuses) {
  struct Case {
    std::string domain;
    int code;
    KeychainStatus status;
  };
  // Codes have meaning only within their domain: 2 is "not available" from D-Bus but "interaction
  // not allowed" from libsecret, and 19 is a cancellation in one domain and an internal error in
  // another. An unknown domain falls back to the internal error.
  const std::vector<Case> cases = {
      {"g-io-error-quark", 0, kKeychainNotAvailable},    // no session bus, no $DISPLAY to start one
      {"g-io-error-quark", 19, kKeychainUserCanceled},   // cancelled
      {"g-dbus-error-quark", 2, kKeychainNotAvailable},  // org.freedesktop.secrets not provided
      {"g-dbus-error-quark", 3, kKeychainNotAvailable},  // name has no owner
      {"g-dbus-error-quark", 9, kKeychainAuthFailed},    // access denied
      {"g-dbus-error-quark", 16, kKeychainInvalidParameter},
      {"g-dbus-error-quark", 19, kKeychainInternalComponent},  // unknown method
      {"secret-error", 2, kKeychainInteractionNotAllowed},     // collection locked
      {"secret-error", 3, kKeychainItemNotFound},
      {"secret-error", 4, kKeychainDuplicateItem},
      {"secret-error", 1, kKeychainInternalComponent},
      {"some-other-quark", 1, kKeychainInternalComponent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretServiceKeychain::statusForError(c.domain, c.code), c.status) << c.domain << " " << c.code;
  }
}

// CI has no session bus and no Secret Service: every operation must fail cleanly and fast, never
// fall back to storing anything elsewhere.
TEST(SecretServiceKeychain, WithoutASecretServiceEveryOperationReportsNotAvailable) {
  testing_support::TempDir dir;
  // Points libsecret at a bus that does not exist, so a developer's real keyring is never touched.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  unsetenv("DISPLAY");
  // Created only after the environment is changed, so that its first contact with the bus already
  // sees the dead address.
  SecretServiceKeychain keychain;
  const auto read = keychain.copyPassword("qiv.quorvel.test", "account");
  EXPECT_EQ(read.status, kKeychainNotAvailable);
  EXPECT_EQ(read.data, std::nullopt);
  EXPECT_EQ(keychain.addPassword("qiv.quorvel.test", "account", "secret"), kKeychainNotAvailable);
  EXPECT_EQ(keychain.updatePassword("qiv.quorvel.test", "account", "secret"), kKeychainNotAvailable);
  EXPECT_EQ(keychain.deletePassword("qiv.quorvel.test", "account"), kKeychainNotAvailable);
  EXPECT_EQ(keychain.deleteAllPasswords("qiv.quorvel.test"), kKeychainNotAvailable);
}

TEST(SecretServiceKeychain, NamesWithNulAreRefusedBeforeReachingTheService) {
  SecretServiceKeychain keychain;
  // The explicit length keeps all three bytes; built from the literal alone, the string would stop
  // at the NUL and be just "a". Cut short that way in a C string, the name could reach the item of
  // a different account.
  const std::string account("a\0b", 3);
  EXPECT_EQ(keychain.copyPassword("s", account).status, kKeychainInvalidParameter);
  // Here the NUL is in the service name, so both parts of the key are covered.
  EXPECT_EQ(keychain.addPassword(account, "a", "v"), kKeychainInvalidParameter);
  EXPECT_EQ(keychain.updatePassword("s", account, "v"), kKeychainInvalidParameter);
  EXPECT_EQ(keychain.deletePassword("s", account), kKeychainInvalidParameter);
  EXPECT_EQ(keychain.deleteAllPasswords(account), kKeychainInvalidParameter);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
