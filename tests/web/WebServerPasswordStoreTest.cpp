/*
 * Checks how the web password is read from the keychain, verified and replaced, and what session
 * tokens look like. The fixture plants raw entries in an in-memory keychain, lets the store work
 * on them, then reads the raw entry again to see what was written. An entry may be a prefixed
 * hash, a bare hash or plain text, and loading converts only the plain text. Observers are
 * registered on the class, not on a store object, so a test that adds one also ends its
 * registration.
 */
#include "web/credentials/WebServerPasswordStore.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Bcrypt.h"
#include "platform/Keychain.h"
#include "web/server/WebServer.h"

namespace quorvel {
namespace {

constexpr std::string_view kPasswordService = WebServerPasswordStore::kKeychainService;
constexpr std::string_view kPasswordAccountName = WebServerPasswordStore::kPasswordAccount;

// Reads like the in-memory keychain, but refuses every write.
class ReadOnlyKeychain final : public platform::Keychain {
 public:
  explicit ReadOnlyKeychain(platform::Keychain& inner) : inner_(inner) {}
  ReadResult copyPassword(std::string_view service, std::string_view account) override {
    return inner_.copyPassword(service, account);
  }
  // Refuses before the wrapped keychain is reached, so a test can look there afterwards and find
  // its entry as it was.
  platform::KeychainStatus updatePassword(std::string_view, std::string_view, std::string_view) override {
    return platform::kKeychainAuthFailed;
  }
  platform::KeychainStatus addPassword(std::string_view, std::string_view, std::string_view) override {
    return platform::kKeychainAuthFailed;
  }
  platform::KeychainStatus deletePassword(std::string_view, std::string_view) override {
    return platform::kKeychainAuthFailed;
  }
  platform::KeychainStatus deleteAllPasswords(std::string_view) override {
    return platform::kKeychainAuthFailed;
  }

 private:
  platform::Keychain& inner_;
};

class WebServerPasswordStoreTest : public ::testing::Test {
 protected:
  // Goes past the store, to plant forms that saving would not produce. A failing ASSERT_EQ leaves
  // only this helper; the calling test runs on.
  void storeEntry(std::string_view value) {
    ASSERT_EQ(keychain_.addPassword(kPasswordService, kPasswordAccountName, value),
              platform::kKeychainSuccess);
  }
  std::optional<std::string> entry() {
    return keychain_.copyPassword(kPasswordService, kPasswordAccountName).data;
  }

  platform::InMemoryKeychain keychain_;
  // Must stay declared after keychain_, from which it is built: members are constructed in
  // declaration order.
  WebServerPasswordStore store_{keychain_};
};

TEST_F(WebServerPasswordStoreTest, NoItemIsNotSetHasNoHashAndMatchesNothing) {
  EXPECT_FALSE(store_.isPasswordSet());
  EXPECT_EQ(store_.loadPasswordHash(), std::nullopt);
  EXPECT_FALSE(store_.verifyPassword(""));
  EXPECT_FALSE(store_.verifyPassword("pw"));
  EXPECT_EQ(keychain_.itemCount(), 0u);
}

TEST_F(WebServerPasswordStoreTest, EmptyOrUnreadableEntriesAreNotSet) {
  storeEntry("");
  EXPECT_FALSE(store_.isPasswordSet());
  EXPECT_EQ(store_.loadPasswordHash(), std::nullopt);

  // The empty entry is still there, but reading it now fails. That has to look like no password,
  // with no exception thrown.
  keychain_.setForcedStatus(platform::kKeychainInteractionNotAllowed);
  EXPECT_FALSE(store_.isPasswordSet());
  EXPECT_EQ(store_.loadPasswordHash(), std::nullopt);
  EXPECT_FALSE(store_.verifyPassword(""));
}

TEST_F(WebServerPasswordStoreTest, CurrentFormWithoutAHashAfterThePrefixIsNotSetAndLeftAlone) {
  // The prefix alone rules out a plain password: "xyz" must not match, and the text must not be
  // hashed and written back.
  storeEntry("bcrypt:xyz");
  EXPECT_FALSE(store_.isPasswordSet());
  EXPECT_EQ(store_.loadPasswordHash(), std::nullopt);
  EXPECT_FALSE(store_.verifyPassword("xyz"));
  EXPECT_EQ(entry(), "bcrypt:xyz");
}

TEST_F(WebServerPasswordStoreTest, BareHashIsUsedAsItIsAndNeverRewritten) {
  // Cost 4 keeps hashing quick. Replacing the first four characters, "$2b$", gives the same hash
  // under the other bcrypt marker: "$2y$04$...".
  const std::string bare = "$2y$" + platform::Bcrypt::hash("old secret", 4).substr(4);
  storeEntry(bare);
  EXPECT_TRUE(store_.isPasswordSet());
  EXPECT_EQ(store_.loadPasswordHash(), bare);
  EXPECT_TRUE(store_.verifyPassword("old secret"));
  EXPECT_FALSE(store_.verifyPassword("old secret "));
  EXPECT_EQ(entry(), bare);
}

TEST_F(WebServerPasswordStoreTest, PlainEntryIsConvertedAtTheFirstLoad) {
  storeEntry("pw");
  EXPECT_TRUE(store_.isPasswordSet());
  EXPECT_EQ(entry(), "pw");

  const auto hash = store_.loadPasswordHash();
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(hash->starts_with("$2b$12$"));
  // "$2b$12$" takes 7 characters, then come 22 of salt and 31 of digest: 60 in all.
  EXPECT_EQ(hash->size(), 7u + 53u);
  EXPECT_EQ(entry(), "bcrypt:" + *hash);

  // From now on the stored hash is read, not made again.
  EXPECT_EQ(store_.loadPasswordHash(), hash);
  EXPECT_TRUE(store_.verifyPassword("pw"));
  EXPECT_FALSE(store_.verifyPassword("PW"));
  EXPECT_TRUE(store_.isPasswordSet());
}

TEST_F(WebServerPasswordStoreTest, PlainEntryThatCannotBeWrittenBackStaysPlainButStillChecks) {
  storeEntry("pw");
  // Wraps the fixture's own keychain, so entry() shows whether a write got through. The hash is
  // returned even though writing it back fails.
  ReadOnlyKeychain readOnly(keychain_);
  const WebServerPasswordStore store(readOnly);
  EXPECT_TRUE(store.loadPasswordHash().has_value());
  EXPECT_TRUE(store.verifyPassword("pw"));
  EXPECT_EQ(entry(), "pw");
}

TEST_F(WebServerPasswordStoreTest, SavingStoresTheCurrentFormAndTellsTheObservers) {
  int told = 0;
  {
    // The registration ends with this block while told lives on, so the callback's reference stays
    // valid and the count can be read after the second save.
    const auto registration = WebServerPasswordStore::addPasswordChangedObserver([&told] { ++told; });
    storeEntry("pw");
    WebServerPasswordStore::savePasswordToKeychain("new password", keychain_);
    EXPECT_EQ(told, 1);
    const auto stored = entry();
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->starts_with("bcrypt:$2b$12$")) << *stored;
    EXPECT_EQ(stored->size(), 7u + 60u);
    EXPECT_TRUE(store_.verifyPassword("new password"));
    EXPECT_FALSE(store_.verifyPassword("pw"));
  }
  // The registration has ended.
  WebServerPasswordStore::savePasswordToKeychain("another", keychain_);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(store_.verifyPassword("another"));
}

TEST_F(WebServerPasswordStoreTest, RefusedPasswordsStoreNothingAndTellNoOne) {
  int told = 0;
  const auto registration = WebServerPasswordStore::addPasswordChangedObserver([&told] { ++told; });
  storeEntry("bcrypt:$2b$12$keep");
  // An empty text, one byte more than bcrypt's 72, and a NUL inside. The explicit length 3
  // matters: made from the literal alone, the string would end at "a".
  for (const std::string& refused : {std::string(), std::string(73, 'x'), std::string("a\0b", 3)}) {
    EXPECT_THROW(WebServerPasswordStore::savePasswordToKeychain(refused, keychain_), platform::BcryptError);
    EXPECT_EQ(entry(), "bcrypt:$2b$12$keep");
  }
  EXPECT_EQ(told, 0);

  // A keychain that refuses the write: the operation fails with its error.
  ReadOnlyKeychain readOnly(keychain_);
  // "fine" passes the hasher, so here it is the write that fails. Observers may hear only of a
  // password that was really stored.
  EXPECT_THROW(WebServerPasswordStore::savePasswordToKeychain("fine", readOnly), KeychainHelperError);
  EXPECT_EQ(entry(), "bcrypt:$2b$12$keep");
  EXPECT_EQ(told, 0);
}

TEST_F(WebServerPasswordStoreTest, TextsTheHasherRefusesNeverMatch) {
  // Would otherwise equal "a" (bcrypt stops at NUL) and the first 72 bytes.
  WebServerPasswordStore::savePasswordToKeychain("a", keychain_);
  EXPECT_TRUE(store_.verifyPassword("a"));
  EXPECT_FALSE(store_.verifyPassword(std::string("a\0b", 3)));
  const std::string long72(72, 'q');
  WebServerPasswordStore::savePasswordToKeychain(long72, keychain_);
  EXPECT_TRUE(store_.verifyPassword(long72));
  EXPECT_FALSE(store_.verifyPassword(long72 + "q"));
}

TEST_F(WebServerPasswordStoreTest, AnObserverMayEndItsOwnRegistration) {
  std::optional<WebServerPasswordStore::ObserverRegistration> registration;
  int told = 0;
  registration = WebServerPasswordStore::addPasswordChangedObserver([&] {
    ++told;
    // Destroys the registration while its callback is still running, so notifying has to cope with
    // an observer that leaves midway. The second save no longer reaches it.
    registration.reset();
  });
  WebServerPasswordStore::savePasswordToKeychain("one", keychain_);
  WebServerPasswordStore::savePasswordToKeychain("two", keychain_);
  EXPECT_EQ(told, 1);
}

TEST(WebServerSessionTokenTest, SixtyFourLowerCaseHexDigitsEveryTimeNew) {
  const std::string first = WebServer::generateSessionToken();
  const std::string second = WebServer::generateSessionToken();
  EXPECT_NE(first, second);
  for (const std::string& token : {first, second}) {
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
}

TEST(WebServerSessionTokenTest, AFailingRandomSourceGivesAUuidWithoutHyphens) {
  // The return type must be spelled out: the body only throws, so it would be deduced as void.
  const auto failing = [](std::size_t) -> std::vector<std::uint8_t> {
    throw std::runtime_error("no entropy");
  };
  const std::string first = WebServer::generateSessionToken(failing);
  const std::string second = WebServer::generateSessionToken(failing);
  EXPECT_NE(first, second);
  for (const std::string& token : {first, second}) {
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
    // The groups of a UUID are 8-4-4-4-12 digits long, and the version opens the third: index 8 +
    // 4 = 12 once the hyphens are gone.
    EXPECT_EQ(token[12], '4') << token;  // a version 4 UUID
  }
}

}  // namespace
}  // namespace quorvel
