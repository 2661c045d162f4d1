// The small records of live changes: the notice names, the errors of adding a Feedbin source, the
// identity of a system Mail account and the published bootstrap state of the active sources.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/ItemNotifications.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/feedbin/FeedbinSetupError.h"
#include "sources/mail/MailSystemAccountIdentity.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Compares small value types with literals written out in the tests, without a fixture, database
// or executor, so the tests share no state and can run in any order. Two of them walk a table of
// cases with non-fatal expectations, so one bad row does not hide the rows after it. The error,
// account identity and bootstrap state checks rest on the types' own equality operators, while the
// change event is judged by the JSON it produces. Text is matched exactly, including spaces,
// letter case and the curly quotes in a description.
TEST(NoticeNames, EachRawNameIsItsDeclaredName) {
  const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {quorvelDidUpdateModelTitle, "quorvelDidUpdateModelTitle"},
      {quorvelNoteSummaryUpdated, "quorvelNoteSummaryUpdated"},
      {quorvelNoteTagsUpdated, "quorvelNoteTagsUpdated"},
      {quorvelDidUpdateSummary, "quorvelDidUpdateSummary"},
      {quorvelDidUpdateTags, "quorvelDidUpdateTags"},
      {quorvelIndexingBegan, "quorvelIndexingBegan"},
      {quorvelIndexingEnded, "quorvelIndexingEnded"},
      {quorvelIndexingProgress, "quorvelIndexingProgress"},
      {quorvelSourceIndexingBegan, "quorvelSourceIndexingBegan"},
      {quorvelSourceIndexingEnded, "quorvelSourceIndexingEnded"},
      {quorvelSourceActivated, "quorvelSourceActivated"},
      {quorvelSummaryWorkBegan, "quorvelSummaryWorkBegan"},
      {quorvelSummaryWorkEnded, "quorvelSummaryWorkEnded"},
      {quorvelTitleQueueIdle, "quorvelTitleQueueIdle"},
      {quorvelActiveSourcesChanged, "quorvelActiveSourcesChanged"},
      {quorvelItemDeleted, "quorvelItemDeleted"},
      {quorvelItemProcessingComplete, "quorvelItemProcessingComplete"},
      {quorvelItemsMutated, "quorvelItemsMutated"},
      {quorvelFeedbinConfigUpdated, "quorvelFeedbinConfigUpdated"},
      {quorvelFeedbinSyncFailed, "quorvelFeedbinSyncFailed"},
  };
  // Both sides are string views, so characters are compared and not addresses; a constant whose
  // text drifts from its identifier fails on its own row.
  for (const auto& [declared, raw] : names) EXPECT_EQ(declared, raw);
}

TEST(FeedbinSetupErrorTest, DescriptionsNameTheSetOnlyWhenItHasText) {
  struct Case {
    std::string label;
    FeedbinSetupError error;
    std::string description;
  };
  // Shared by the three cases without a usable name: spaces only, line breaks only and no name at
  // all give the same sentence, which mentions no Set.
  const std::string onlyOne =
      "Only one Feedbin source is supported. Remove the existing Feedbin entry first.";
  // The padding of " Work " must survive into the text: whitespace decides only whether a name
  // counts as blank, and is not trimmed from a name that has letters.
  const std::vector<Case> cases = {
      {"named with spaces kept", FeedbinSetupError::alreadyExists(" Work "),
       "A Feedbin source already belongs to the Set “ Work ”. Remove it there before adding it again."},
      {"blank name", FeedbinSetupError::alreadyExists("   "), onlyOne},
      {"line breaks only", FeedbinSetupError::alreadyExists("\n\t"), onlyOne},
      {"no name", FeedbinSetupError::alreadyExists(std::nullopt), onlyOne},
      {"missing credentials", FeedbinSetupError::missingCredentials(),
       "Enter both email and password to add Feedbin."},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(testCase.error.errorDescription(), testCase.description) << testCase.label;
    EXPECT_EQ(std::string(testCase.error.what()), testCase.description) << testCase.label;
  }
  EXPECT_EQ(FeedbinSetupError::alreadyExists(" Work ").ownerSetName(), " Work ");
  EXPECT_EQ(FeedbinSetupError::alreadyExists("A"), FeedbinSetupError::alreadyExists("A"));
  // Both sides are alreadyExists errors, so this shows that equality also looks at the stored name
  // and not just at the kind of error.
  EXPECT_FALSE(FeedbinSetupError::alreadyExists("A") == FeedbinSetupError::alreadyExists(std::nullopt));
  EXPECT_THROW(throw FeedbinSetupError::missingCredentials(), std::runtime_error);
}

TEST(MailSystemAccountIdentityTest, AllFourFieldsCompareAsStored) {
  const MailSystemAccountIdentity base{"me@example.com", "Work", std::nullopt, std::nullopt};
  EXPECT_EQ(base, (MailSystemAccountIdentity{"me@example.com", "Work", std::nullopt, std::nullopt}));
  // An absent field and an empty string are different values: only the last field differs here,
  // and the next line does the same for the third.
  EXPECT_NE(base, (MailSystemAccountIdentity{"me@example.com", "Work", std::nullopt, ""}));
  EXPECT_NE(base, (MailSystemAccountIdentity{"me@example.com", "Work", "", std::nullopt}));
  EXPECT_NE(base, (MailSystemAccountIdentity{"me@example.com", "work", std::nullopt, std::nullopt}));
  EXPECT_NE(base, (MailSystemAccountIdentity{std::nullopt, "Work", std::nullopt, std::nullopt}));
  EXPECT_EQ(MailSystemAccountIdentity{},
            (MailSystemAccountIdentity{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ActiveSourcesRecords, EmptyBootstrapStateAndAnEventWithoutNamespaces) {
  EXPECT_EQ(ActiveSourcesBootstrapState::empty(), (ActiveSourcesBootstrapState{{}, false, 0}));
  // This line and the next change one field each, so the number and the flag are both shown to
  // take part in equality.
  EXPECT_NE(ActiveSourcesBootstrapState::empty(), (ActiveSourcesBootstrapState{{}, false, 1}));
  EXPECT_NE(ActiveSourcesBootstrapState::empty(), (ActiveSourcesBootstrapState{{}, true, 0}));

  const ActiveSourcesChangeEvent event{{}, "S", ActiveSourcesChangeKind::refreshed};
  // An event without namespaces still carries the key, with an empty array; json::array() is
  // spelled out because empty braces would give null.
  EXPECT_EQ(event.userInfo(), (nlohmann::json{{"changedNamespaces", nlohmann::json::array()},
                                              {"setId", "S"},
                                              {"changeKind", "refreshed"}}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
