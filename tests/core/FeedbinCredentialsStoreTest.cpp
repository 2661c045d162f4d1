// Feedbin passwords in the keychain: account names, save / load / delete through the service
// "qiv.quorvel.feedbin", and how keychain failures reach the caller.
#include "core/secrets/FeedbinCredentialsStore.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Keychain.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// The keychain must stay declared before the store: members are built in declaration order, and
// the store is built from the keychain. Each test gets a fresh pair, so items, forced statuses and
// availability never carry over.
class FeedbinCredentialsStoreTest : public ::testing::Test {
 protected:
  platform::InMemoryKeychain keychain;
  FeedbinCredentialsStore store{keychain};
};

// Turns the error a call throws into its kind, so a test can compare it in one line. When nothing
// is thrown, the recorded failure fails the test even if the expected kind happens to be the
// unexpectedStatus returned here. Exceptions of another type pass through to the test.
template <class F>
KeychainHelperErrorKind errorKind(F&& body) {
  try {
    body();
  } catch (const KeychainHelperError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no KeychainHelperError thrown";
  return KeychainHelperErrorKind::unexpectedStatus;
}

TEST(FeedbinAccountIdentifierTest, PrefixesTheTextUnchanged) {
  EXPECT_EQ(FeedbinCredentialsStore::accountIdentifier(""), "feedbin:");
  EXPECT_EQ(FeedbinCredentialsStore::accountIdentifier(" Me@Example.com "), "feedbin: Me@Example.com ");
  // Text that already begins with the prefix gets it a second time, so calling this twice does not
  // give the same name as calling it once.
  EXPECT_EQ(FeedbinCredentialsStore::accountIdentifier("feedbin:me@example.com"),
            "feedbin:feedbin:me@example.com");
}

TEST_F(FeedbinCredentialsStoreTest, SaveReplacesAndEveryInstanceSeesTheSameItemOfTheService) {
  EXPECT_EQ(store.service(), "qiv.quorvel.feedbin");
  store.savePassword("first", "feedbin:feedbin:a@b.c");
  store.savePassword("sëcond", "feedbin:feedbin:a@b.c");
  EXPECT_EQ(keychain.itemCount(), 1u);
  EXPECT_EQ(FeedbinCredentialsStore(keychain).loadPassword("feedbin:feedbin:a@b.c"), "sëcond");
  // Stored under the Feedbin service, not some other one.
  EXPECT_EQ(keychain.copyPassword("qiv.quorvel.feedbin", "feedbin:feedbin:a@b.c").data, "sëcond");

  const FeedbinCredentialsStoreProtocol& watcherView = store;
  EXPECT_EQ(watcherView.loadPassword("feedbin:feedbin:a@b.c"), "sëcond");
}

TEST_F(FeedbinCredentialsStoreTest, DeletingAMissingItemSucceedsAndLoadingItFailsNotFound) {
  EXPECT_NO_THROW(store.deletePassword("feedbin:none"));
  EXPECT_EQ(errorKind([&] { store.loadPassword("feedbin:none"); }), KeychainHelperErrorKind::itemNotFound);

  store.savePassword("pw", "feedbin:x");
  store.deletePassword("feedbin:x");
  EXPECT_EQ(keychain.itemCount(), 0u);
  EXPECT_EQ(errorKind([&] { store.loadPassword("feedbin:x"); }), KeychainHelperErrorKind::itemNotFound);
}

TEST_F(FeedbinCredentialsStoreTest, DataThatIsNotTextFailsToLoad) {
  // These bytes are not valid UTF-8. They go straight into the keychain because savePassword
  // refuses such text itself, as the last check shows with a lead byte that lacks its
  // continuation.
  ASSERT_EQ(keychain.addPassword("qiv.quorvel.feedbin", "feedbin:bad", "\xff\xfe"),
            platform::kKeychainSuccess);
  EXPECT_EQ(errorKind([&] { store.loadPassword("feedbin:bad"); }), KeychainHelperErrorKind::encodingFailed);
  EXPECT_EQ(errorKind([&] { store.savePassword("\xc3", "feedbin:bad"); }),
            KeychainHelperErrorKind::encodingFailed);
}

TEST_F(FeedbinCredentialsStoreTest, KeychainFailuresReachTheCallerUnchanged) {
  keychain.setForcedStatus(platform::kKeychainAuthFailed);
  // The three calls run while the list is being built, before the first pass of the loop, so the
  // forced status must already be set here.
  for (const auto& [name, kind] : {
           std::pair{"save", errorKind([&] { store.savePassword("pw", "feedbin:x"); })},
           std::pair{"load", errorKind([&] { store.loadPassword("feedbin:x"); })},
           std::pair{"delete", errorKind([&] { store.deletePassword("feedbin:x"); })},
       }) {
    EXPECT_EQ(kind, KeychainHelperErrorKind::unexpectedStatus) << name;
  }
  // errorKind keeps only the kind, so the status code carried by the error needs a catch of its
  // own.
  try {
    store.deletePassword("feedbin:x");
    ADD_FAILURE() << "delete did not throw";
  } catch (const KeychainHelperError& error) {
    EXPECT_EQ(error.status(), platform::kKeychainAuthFailed);
  }
}

TEST_F(FeedbinCredentialsStoreTest, WithoutASecretServiceDeletingSucceedsAndSavingFails) {
  keychain.setAvailable(false);
  EXPECT_NO_THROW(store.deletePassword("feedbin:x"));
  EXPECT_EQ(errorKind([&] { store.loadPassword("feedbin:x"); }), KeychainHelperErrorKind::itemNotFound);
  // Unlike deleting, saving must report the missing service, or the caller would take the password
  // as stored.
  EXPECT_EQ(errorKind([&] { store.savePassword("pw", "feedbin:x"); }),
            KeychainHelperErrorKind::unexpectedStatus);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
