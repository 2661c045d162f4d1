// Reading the OpenRouter key: what counts as a key, and that every keychain failure reads as none.
#include "core/OpenRouterAPIKeyStore.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/KeychainHelper.h"
#include "platform/Keychain.h"

namespace quorvel {
namespace {

struct LoadCase {
  const char* name;
  std::optional<std::string> stored;
  std::optional<std::string> expected;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class OpenRouterAPIKeyStoreLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(OpenRouterAPIKeyStoreLoad, GivesTheTrimmedKeyOrNothing) {
  const LoadCase& c = GetParam();
  platform::InMemoryKeychain keychain;
  KeychainHelper store(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain);
  if (c.stored) store.storePassword(*c.stored, OpenRouterAPIKeyStore::kKeychainAccount);
  EXPECT_EQ(OpenRouterAPIKeyStore::load(store), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    OpenRouterAPIKeyStore, OpenRouterAPIKeyStoreLoad,
    testing::Values(LoadCase{"no item", std::nullopt, std::nullopt}, LoadCase{"empty item", "", std::nullopt},
                    LoadCase{"white space only", " \t\n\r\u00a0\u2028 ", std::nullopt},
                    LoadCase{"plain key", "sk-or-v1-abc", "sk-or-v1-abc"},
                    LoadCase{"key with blanks and line breaks", "\n  sk-or-v1-abc \t\r\n", "sk-or-v1-abc"},
                    // Inner blanks belong to the text; only the ends are trimmed.
                    LoadCase{"inner blank kept", " sk or ", "sk or"}));

TEST(OpenRouterAPIKeyStore, LoadReadsOnlyItsOwnAccount) {
  platform::InMemoryKeychain keychain;
  KeychainHelper store(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain);
  store.storePassword("other", "openrouter_api_key_v0");
  EXPECT_EQ(OpenRouterAPIKeyStore::load(store), std::nullopt);
}

TEST(OpenRouterAPIKeyStore, EveryReadErrorLoadsAsNothing) {
  struct Case {
    const char* name;
    void (*breakIt)(platform::InMemoryKeychain&);
  };
  const std::vector<Case> cases = {
      {"no Secret Service", [](platform::InMemoryKeychain& k) { k.setAvailable(false); }},
      {"refused read",
       [](platform::InMemoryKeychain& k) { k.setForcedStatus(platform::kKeychainAuthFailed); }},
      {"interaction not allowed",
       [](platform::InMemoryKeychain& k) { k.setForcedStatus(platform::kKeychainInteractionNotAllowed); }},
  };
  for (const Case& c : cases) {
    platform::InMemoryKeychain keychain;
    KeychainHelper store(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain);
    store.storePassword("sk-or-v1-abc", OpenRouterAPIKeyStore::kKeychainAccount);
    c.breakIt(keychain);
    EXPECT_EQ(OpenRouterAPIKeyStore::load(store), std::nullopt) << c.name;
  }
}

TEST(OpenRouterAPIKeyStore, AStoredValueThatIsNotTextLoadsAsNothing) {
  platform::InMemoryKeychain keychain;
  ASSERT_EQ(keychain.addPassword(OpenRouterAPIKeyStore::kKeychainService,
                                 OpenRouterAPIKeyStore::kKeychainAccount, std::string("\xff\xfe key", 6)),
            platform::kKeychainSuccess);
  KeychainHelper store(std::string(OpenRouterAPIKeyStore::kKeychainService), keychain);
  EXPECT_EQ(OpenRouterAPIKeyStore::load(store), std::nullopt);
}

}  // namespace
}  // namespace quorvel
