/*
 * Runs the password helper against an in-memory keychain and checks what comes back, what is
 * stored and which error is raised. Most tests go through the helper alone; some reach behind it,
 * to the keychain, to force a status, take the service away, count items or plant bytes the helper
 * would refuse. The last tests cover the error kinds' names and the service and account under
 * which the OpenRouter key is kept.
 */
#include "core/secrets/KeychainHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Keychain.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Gives each test an empty keychain with one helper on it. The keychain is declared first because
// members are initialised in declaration order and the helper is built from it.
class KeychainHelperTest : public ::testing::Test {
 protected:
  platform::InMemoryKeychain keychain;
  KeychainHelper helper{"qiv.quorvel.test", keychain};
};

// Runs the body and hands back the error it threw, so that a test can examine kind, status and
// text together. Any other exception type passes through and fails the test.
template <class F>
KeychainHelperError caught(F&& body) {
  try {
    body();
  } catch (const KeychainHelperError& error) {
    return error;
  }
  ADD_FAILURE() << "no KeychainHelperError thrown";
  // Only satisfies the return type: ADD_FAILURE has already failed the test but does not end the
  // function.
  return KeychainHelperError::encodingFailed();
}

TEST_F(KeychainHelperTest, ReadingANeverStoredAccountThrowsItemNotFound) {
  const auto error = caught([&] { helper.readPassword("never"); });
  EXPECT_EQ(error.kind(), KeychainHelperErrorKind::itemNotFound);
  EXPECT_STREQ(error.what(), "No keyring item found for the requested account.");
}

TEST_F(KeychainHelperTest, StoringTwiceLeavesOneItemWithTheSecondValue) {
  helper.storePassword("first", "account");
  helper.storePassword("second", "account");
  // A count of one shows that the second store replaced the first item instead of adding another
  // beside it.
  EXPECT_EQ(keychain.itemCount(), 1u);
  EXPECT_EQ(helper.readPassword("account"), "second");
}

TEST_F(KeychainHelperTest, DeletingAMissingAccountReturns) {
  EXPECT_NO_THROW(helper.deletePassword("missing"));
  helper.storePassword("v", "present");
  helper.deletePassword("present");
  // Reading again proves that the item is gone, since deletePassword returns normally whether or
  // not there was one.
  EXPECT_EQ(caught([&] { helper.readPassword("present"); }).kind(), KeychainHelperErrorKind::itemNotFound);
}

TEST_F(KeychainHelperTest, NonAsciiSecretsReadBackUnchanged) {
  helper.storePassword("pässwörd", "account");
  EXPECT_EQ(helper.readPassword("account"), "pässwörd");
  helper.storePassword("鍵🔑", "account");
  EXPECT_EQ(helper.readPassword("account"), "鍵🔑");
}

TEST_F(KeychainHelperTest, ServicesKeepTheirItemsApart) {
  KeychainHelper other("qiv.quorvel.other", keychain);
  // Both helpers use the same account name on one keychain, so only the service can tell the items
  // apart.
  helper.storePassword("mine", "account");
  other.storePassword("theirs", "account");
  EXPECT_EQ(helper.readPassword("account"), "mine");
  EXPECT_EQ(other.readPassword("account"), "theirs");
  EXPECT_EQ(helper.service(), "qiv.quorvel.test");
}

TEST_F(KeychainHelperTest, OtherStatusesBecomeUnexpectedStatusWithTheirMessage) {
  // From here on the keychain answers with this status, so reading, storing and deleting must all
  // report it in the same way.
  keychain.setForcedStatus(-25308);
  for (const auto& error :
       {caught([&] { helper.readPassword("a"); }), caught([&] { helper.storePassword("v", "a"); }),
        caught([&] { helper.deletePassword("a"); })}) {
    EXPECT_EQ(error.kind(), KeychainHelperErrorKind::unexpectedStatus);
    EXPECT_EQ(error.status(), -25308);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // test for the prefix.
    EXPECT_EQ(std::string(error.what()).rfind("Keyring error (-25308): ", 0), 0u) << error.what();
    EXPECT_EQ(std::string(error.what()),
              "Keyring error (-25308): " + std::string(*platform::keychainStatusMessage(-25308)));
  }
}

TEST_F(KeychainHelperTest, AStatusWithoutAMessageIsDescribedByItsNumberAlone) {
  // For -1 there is no message, so the text ends after the number, without the colon that the test
  // above expects.
  keychain.setForcedStatus(-1);
  EXPECT_STREQ(caught([&] { helper.readPassword("a"); }).what(), "Keyring error (-1)");
}

TEST_F(KeychainHelperTest, TextThatIsNotUtf8FailsToEncode) {
  const auto error = caught([&] { helper.storePassword("bad\xff", "account"); });
  EXPECT_EQ(error.kind(), KeychainHelperErrorKind::encodingFailed);
  EXPECT_STREQ(error.what(), "Failed to encode secret for storage.");
  // The count shows that the text was rejected before anything reached the keychain.
  EXPECT_EQ(keychain.itemCount(), 0u);

  // Written straight to the keychain, because the helper would not store it. C3 opens a two-byte
  // sequence and 28 cannot continue one, so the failure now comes from reading.
  ASSERT_EQ(keychain.addPassword("qiv.quorvel.test", "raw", "\xc3\x28"), platform::kKeychainSuccess);
  EXPECT_EQ(caught([&] { helper.readPassword("raw"); }).kind(), KeychainHelperErrorKind::encodingFailed);
}

TEST_F(KeychainHelperTest, WithoutASecretServiceStoringFailsReadingFindsNothingAndDeletingSucceeds) {
  keychain.setAvailable(false);
  CaptureStdout();
  // The three operations differ on purpose in the outcome: storing reports the status, reading
  // reports a missing item, and deleting returns as if done.
  const auto storeError = caught([&] { helper.storePassword("secret", "account"); });
  const auto readError = caught([&] { helper.readPassword("account"); });
  helper.deletePassword("account");
  // A second helper for another service meets the same missing keychain, yet adds no line to the
  // output compared below.
  KeychainHelper("qiv.quorvel.other", keychain).deletePassword("account");
  const std::string output = GetCapturedStdout();

  EXPECT_EQ(storeError.kind(), KeychainHelperErrorKind::unexpectedStatus);
  EXPECT_EQ(storeError.status(), platform::kKeychainNotAvailable);
  EXPECT_EQ(std::string(storeError.what()),
            "Keyring error (-25291): " + std::string(*platform::keychainStatusMessage(-25291)));
  EXPECT_EQ(readError.kind(), KeychainHelperErrorKind::itemNotFound);
  // One warning per run, however many operations meet the missing service.
  EXPECT_EQ(output, ".startup - \u26A0\uFE0F " + std::string(KeychainHelper::kUnavailableWarning) + "\n");
}

TEST_F(KeychainHelperTest, HoldsAsBothStoreInterfaces) {
  // One object serves both interfaces, so what is stored through one reference can be read through
  // the other.
  OpenRouterAPIKeyKeychainStore& openRouter = helper;
  InstallationIDKeychainStore& installation = helper;
  openRouter.storePassword("key", "openrouter_api_key_v1");
  installation.storePassword("id", "installation");
  EXPECT_EQ(installation.readPassword("openrouter_api_key_v1"), "key");
  EXPECT_EQ(openRouter.readPassword("installation"), "id");
}

TEST(KeychainHelperErrorKind, CaseNames) {
  EXPECT_EQ(toString(KeychainHelperErrorKind::unexpectedStatus), "unexpectedStatus");
  EXPECT_EQ(toString(KeychainHelperErrorKind::encodingFailed), "encodingFailed");
  EXPECT_EQ(toString(KeychainHelperErrorKind::itemNotFound), "itemNotFound");
}

TEST(OpenRouterAPIKeyStore, KeyLivesInItsOwnServiceAndAccount) {
  EXPECT_EQ(OpenRouterAPIKeyStore::kKeychainService, "qiv.quorvel.openrouter");
  EXPECT_EQ(OpenRouterAPIKeyStore::kKeychainAccount, "openrouter_api_key_v1");
  // Behind the store that keeps what it read.
  auto* caching = dynamic_cast<CachingOpenRouterAPIKeyKeychainStore*>(&OpenRouterAPIKeyStore::keychain());
  // The assertion has to stop the test here, since the next statement dereferences the pointer.
  ASSERT_NE(caching, nullptr);
  auto* helper = dynamic_cast<const KeychainHelper*>(&caching->store());
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(helper->service(), "qiv.quorvel.openrouter");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
