/*
 * Checks how clip tokens are made, stored as hashes, verified and withdrawn. The fixture sets the
 * store on a helper over an in-memory keychain, and tests plant or read raw items beside the
 * store's own calls. The hashes share one JSON list item, and a valid hash in the older single
 * item moves into that list when the store first reads it. With an unreadable list, verifying just
 * answers no while adding and removing throw, until revoking clears it.
 */
#include "web/credentials/WebServerShortcutTokenStore.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostics/PlatformError.h"
#include "platform/Crypto.h"
#include "platform/Keychain.h"

namespace quorvel {
namespace {

using Store = WebServerShortcutTokenStore;

constexpr std::string_view kTokenService = Store::kKeychainService;

// Has the form of a stored hash without being made from a token; the digit decides where it sorts.
std::string hashOf(char digit) { return "sha256:" + std::string(64, digit); }

class WebServerShortcutTokenStoreTest : public ::testing::Test {
 protected:
  std::optional<std::string> item(std::string_view account) {
    return keychain_.copyPassword(kTokenService, account).data;
  }
  void putItem(std::string_view account, std::string_view value) {
    // Clears the account first so that the new value replaces the old. The status is ignored
    // because there may be nothing to delete.
    keychain_.deletePassword(kTokenService, account);
    ASSERT_EQ(keychain_.addPassword(kTokenService, account, value), platform::kKeychainSuccess);
  }
  // Matches the store's own output character for character, since tests compare whole items: one
  // hash h gives {"hashes":["h"],"version":1}. It neither sorts nor drops duplicates, so callers
  // can plant untidy lists.
  static std::string listText(const std::vector<std::string>& hashes, int version = 1) {
    std::string text = "{\"hashes\":[";
    for (std::size_t i = 0; i < hashes.size(); ++i) text += (i ? ",\"" : "\"") + hashes[i] + "\"";
    return text + "],\"version\":" + std::to_string(version) + "}";
  }

  platform::InMemoryKeychain keychain_;
  // Each of these members is built from the one above it, so their order must stay.
  KeychainHelper helper_{std::string(kTokenService), keychain_};
  Store store_{helper_};
};

TEST_F(WebServerShortcutTokenStoreTest, MadeTokensHaveThePrefixAndAUrlSafeBody) {
  const std::string first = Store::generateToken();
  const std::string second = Store::generateToken();
  EXPECT_NE(first, second);
  for (const std::string& token : {first, second}) {
    // 13 characters of prefix and 43 of body, the length of 32 bytes in base64 without padding.
    EXPECT_EQ(token.size(), 56u);
    EXPECT_TRUE(token.starts_with("tessaro_clip_"));
    const std::string body = token.substr(13);
    EXPECT_EQ(body.find_first_of("+/="), std::string::npos) << token;
  }
  // The hash covers the whole token, prefix included.
  EXPECT_EQ(Store::storedHash(first), "sha256:" + platform::sha256Hex(first));
}

TEST_F(WebServerShortcutTokenStoreTest, VerifiesOnlyStoredTokensOfTheTokenForm) {
  const std::string first = store_.generateAndSaveToken();
  const std::string second = store_.generateAndSaveToken();
  const std::string third = store_.generateAndSaveToken();
  EXPECT_EQ(store_.storedHashes().size(), 3u);
  EXPECT_TRUE(store_.verifyToken(second));
  EXPECT_TRUE(store_.verifyToken(first));
  EXPECT_TRUE(store_.verifyToken(third));

  const std::string body43(43, 'A');
  EXPECT_FALSE(store_.verifyToken(std::nullopt));
  EXPECT_FALSE(store_.verifyToken(""));
  // One character short, then one too long, then the right length of 56 with a character the body
  // may not contain.
  EXPECT_FALSE(store_.verifyToken("tessaro_clip_" + std::string(42, 'A')));
  EXPECT_FALSE(store_.verifyToken("tessaro_clip_" + std::string(44, 'A')));
  EXPECT_FALSE(store_.verifyToken("tessaro_clip_" + std::string(42, 'A') + "."));
  EXPECT_FALSE(store_.verifyToken("tessaro_clip_" + body43));  // right shape, unknown
  // A stored token with only its last character changed; the choice between "A" and "B" makes sure
  // that it really differs.
  EXPECT_FALSE(store_.verifyToken(second.substr(0, 55) + (second.back() == 'A' ? "B" : "A")));
  EXPECT_FALSE(store_.verifyToken("dravik_clip_" + second.substr(13)));
}

TEST_F(WebServerShortcutTokenStoreTest, WritesTheListDeduplicatedAndSorted) {
  const std::string token = store_.generateAndSaveToken();
  // Overwrites the list that held the token's hash, which is why the token no longer verifies at
  // the end.
  putItem(Store::kHashesAccount, listText({hashOf('b'), hashOf('a'), hashOf('b')}));
  EXPECT_EQ(store_.storedHashes(), (std::vector<std::string>{hashOf('a'), hashOf('b')}));
  const std::string added = store_.generateAndSaveToken();
  std::vector<std::string> expected = {hashOf('a'), hashOf('b'), Store::storedHash(added)};
  std::sort(expected.begin(), expected.end());
  // The duplicate is gone from the item itself once the list is written again.
  EXPECT_EQ(item(Store::kHashesAccount), listText(expected));
  EXPECT_FALSE(store_.verifyToken(token));
}

TEST_F(WebServerShortcutTokenStoreTest, UpperCaseHexIsDroppedWhenReadAndMalformedEntriesAreSkipped) {
  const std::string upper = "sha256:" + std::string(64, 'A');
  // Strings of the wrong form are skipped one by one and the good entry survives, whereas a number
  // in the array makes the whole list corrupt.
  putItem(Store::kHashesAccount, listText({upper, hashOf('c'), "sha256:abc", "plain"}));
  EXPECT_EQ(store_.storedHashes(), (std::vector<std::string>{hashOf('c')}));
  EXPECT_TRUE(store_.isTokenSet());
}

TEST_F(WebServerShortcutTokenStoreTest, AListOfAnotherVersionVerifiesNothingAndRefusesAddingUntilRevoked) {
  const std::string token = store_.generateAndSaveToken();
  // The hash itself is right, so the version alone must be what stops the token from verifying.
  const std::string unreadable = listText({Store::storedHash(token)}, 2);
  putItem(Store::kHashesAccount, unreadable);

  EXPECT_FALSE(store_.verifyToken(token));
  EXPECT_FALSE(store_.isTokenSet());
  EXPECT_TRUE(store_.storedHashes().empty());
  try {
    store_.generateAndSaveToken();
    ADD_FAILURE() << "added to an unreadable list";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code, 259);
    EXPECT_EQ(error.domain, Store::kErrorDomain);
  }
  EXPECT_THROW(store_.removeToken(token), PlatformError);
  EXPECT_EQ(item(Store::kHashesAccount), unreadable);

  // Revoking works even though the list cannot be read, and so clears the way for adding again.
  store_.revokeToken();
  EXPECT_EQ(item(Store::kHashesAccount), std::nullopt);
  const std::string fresh = store_.generateAndSaveToken();
  EXPECT_TRUE(store_.verifyToken(fresh));
}

TEST_F(WebServerShortcutTokenStoreTest, UnreadableListTextsCountAsCorrupt) {
  for (const std::string text :
       {"", "not json", "[]", "{\"version\":1}", "{\"hashes\":[]}", "{\"hashes\":[1],\"version\":1}",
        "{\"hashes\":[],\"version\":\"1\"}", "{\"hashes\":{},\"version\":1}"}) {
    putItem(Store::kHashesAccount, text);
    EXPECT_THROW(store_.generateAndSaveToken(), PlatformError) << text;
  }
  // Members it does not know are ignored.
  putItem(Store::kHashesAccount, "{\"version\":1,\"extra\":true,\"hashes\":[\"" + hashOf('d') + "\"]}");
  EXPECT_EQ(store_.storedHashes(), (std::vector<std::string>{hashOf('d')}));
}

TEST_F(WebServerShortcutTokenStoreTest, TheOlderItemMovesIntoTheListAtTheFirstRead) {
  const std::string token = Store::generateToken();
  // The older item holds the hash itself, with no JSON around it.
  putItem(Store::kLegacyHashAccount, Store::storedHash(token));

  EXPECT_TRUE(store_.verifyToken(token));
  EXPECT_EQ(item(Store::kLegacyHashAccount), std::nullopt);
  EXPECT_EQ(item(Store::kHashesAccount), listText({Store::storedHash(token)}));
  // The older item is gone by now, so this answer comes from the list.
  EXPECT_TRUE(store_.verifyToken(token));
}

TEST_F(WebServerShortcutTokenStoreTest, AnOlderItemThatIsNoHashIsLeftInPlace) {
  // Upper-case digits do not count as a hash, so nothing is moved, no list is created and the item
  // is not deleted.
  putItem(Store::kLegacyHashAccount, "sha256:" + std::string(64, 'F'));
  EXPECT_TRUE(store_.storedHashes().empty());
  EXPECT_FALSE(store_.isTokenSet());
  EXPECT_EQ(item(Store::kLegacyHashAccount), "sha256:" + std::string(64, 'F'));
  EXPECT_EQ(item(Store::kHashesAccount), std::nullopt);
}

TEST_F(WebServerShortcutTokenStoreTest, RemovingTheLastTokenDeletesBothItems) {
  const std::string first = store_.generateAndSaveToken();
  const std::string second = store_.generateAndSaveToken();
  store_.removeToken(first);
  EXPECT_FALSE(store_.verifyToken(first));
  EXPECT_TRUE(store_.verifyToken(second));
  EXPECT_EQ(store_.storedHashes(), (std::vector<std::string>{Store::storedHash(second)}));

  // An older item that was not a hash lingers until the last token goes.
  putItem(Store::kLegacyHashAccount, "leftover");
  // With no hash left, the list item is deleted rather than written back empty, and the older item
  // goes with it.
  store_.removeToken(second);
  EXPECT_EQ(keychain_.itemCount(), 0u);
  EXPECT_FALSE(store_.isTokenSet());
  // Removing what is not there, or a text of another form, is no error.
  store_.removeToken(second);
  store_.removeToken("tessaro_clip_short");
}

TEST_F(WebServerShortcutTokenStoreTest, RevokingRemovesEveryTokenAndStopsAtTheFirstKeychainError) {
  const std::string token = store_.generateAndSaveToken();
  putItem(Store::kLegacyHashAccount, hashOf('e'));
  store_.revokeToken();
  EXPECT_EQ(keychain_.itemCount(), 0u);
  EXPECT_FALSE(store_.verifyToken(token));
  store_.revokeToken();  // nothing there: no error

  const std::string again = store_.generateAndSaveToken();
  // From here on the keychain reports failure. Changes must throw, while reads answer as if
  // nothing were stored, although the token was saved just before.
  keychain_.setForcedStatus(platform::kKeychainAuthFailed);
  EXPECT_THROW(store_.revokeToken(), KeychainHelperError);
  EXPECT_THROW(store_.generateAndSaveToken(), KeychainHelperError);
  EXPECT_FALSE(store_.verifyToken(again));
  EXPECT_TRUE(store_.storedHashes().empty());
}

TEST_F(WebServerShortcutTokenStoreTest, ConcurrentAdditionsKeepEveryHash) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  // Sized before the threads start: each one appends to its own inner vector, and the outer one
  // never reallocates under them.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &made, t] {
      // An addition extends the list already stored. If two threads could start from the same
      // list, the later write would drop the other's hash and fewer than 4 * 10 = 40 would remain.
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(store_.generateAndSaveToken());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(store_.storedHashes().size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& tokens : made) {
    for (const std::string& token : tokens) EXPECT_TRUE(store_.verifyToken(token));
  }
}

}  // namespace
}  // namespace quorvel
