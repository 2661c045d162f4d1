/*
 * Checks the parts of tag consolidation that need no answer from a model. Most tests feed tables
 * to static functions: error texts, proposal ids, progress, cost, and the path from tag usage
 * through pre-groups to deterministic proposals. The fixture at the end runs the actor on a SQLite
 * library with an in-memory keychain, to check which sources are in scope and how an analysis ends
 * early. Its work is queued on a manual executor, so a test can see what has happened before and
 * after the queue runs.
 */
#include "knowledge/TagConsolidationActor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <asio/error.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/online/OpenRouterHealthMonitor.h"
#include "core/models/RemoteModelOption.h"
#include "core/secrets/KeychainHelper.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "core/text/LocalizedCaseInsensitiveOrder.h"
#include "database/DatabaseTestSupport.h"
#include "database/sources/SetManager.h"
#include "platform/Keychain.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Actor = TagConsolidationActor;
using Service = TagConsolidationService;
using ErrorKind = Service::Error::Kind;
using Origin = Service::TagConsolidationProposal::Origin;
using Phase = AnalysisProgressPhase;
using Usage = Actor::TagUsage;

// Consecutive item ids beginning at first: items(6, 5) is 6 to 10. A count of zero gives an empty
// set.
std::set<std::int64_t> items(std::int64_t first, std::int64_t count) {
  std::set<std::int64_t> ids;
  for (std::int64_t id = first; id < first + count; ++id) ids.insert(id);
  return ids;
}

// ---- Errors -------------------------------------------------------------------------------------------

TEST(TagConsolidationErrors, ConflictMessageNamesFiveKeysAndCountsTheRest) {
  // Up to five keys are written out in full. From the sixth on, a count of the rest is put inside
  // the same brackets, so seven keys end in "(and 2 more)" and exactly five have no such tail.
  const struct {
    std::vector<std::string> keys;
    std::string message;
  } cases[] = {
      {{"a", "b", "c", "d", "e", "f", "g"},
       "Selected mappings overlap on aliases (a, b, c, d, e (and 2 more)). Deselect overlapping mappings and "
       "retry."},
      {{"a", "b", "c", "d", "e", "f"},
       "Selected mappings overlap on aliases (a, b, c, d, e (and 1 more)). Deselect overlapping mappings and "
       "retry."},
      {{"a", "b", "c", "d", "e"},
       "Selected mappings overlap on aliases (a, b, c, d, e). Deselect overlapping mappings and retry."},
  };
  for (const auto& testCase : cases) {
    // what() returns a C string, so the texts are compared and not the pointers.
    EXPECT_STREQ(Service::Error::conflictingAliasMappings(testCase.keys).what(), testCase.message.c_str());
  }
  EXPECT_EQ(Service::Error::conflictingAliasMappings({"a", "b"}),
            Service::Error::conflictingAliasMappings({"a", "b"}));
  // The keys are part of the comparison, and so is their order.
  EXPECT_FALSE(Service::Error::conflictingAliasMappings({"a", "b"}) ==
               Service::Error::conflictingAliasMappings({"b", "a"}));
  EXPECT_FALSE(Service::Error(ErrorKind::noActiveSources) == Service::Error(ErrorKind::noLLMTagsFound));
  EXPECT_STREQ(Service::Error(ErrorKind::invalidModelResponse).what(),
               "Could not parse tag clustering response from OpenRouter");
}

// ---- Proposals, progress and cost --------------------------------------------------------------------

TEST(TagConsolidationProposals, IdUsesNormalisedKeysWithAliasesInCodePointOrder) {
  // Both parts use normalized keys: outer blanks are trimmed, inner runs become one space and
  // letters become lower case. The aliases are sorted afterwards, so "deep-learning" stands before
  // "dl".
  EXPECT_EQ(Actor::proposalId("  Deep   Learning ", {"DL", "deep-learning"}),
            "deep learning::deep-learning|dl");
  // The same aliases in another order must give the same id, otherwise one proposal could appear
  // under two ids.
  EXPECT_EQ(Actor::proposalId("  Deep   Learning ", {"deep-learning", "DL"}),
            "deep learning::deep-learning|dl");
  // The separator stays even when there are no aliases.
  EXPECT_EQ(Actor::proposalId("Machine Learning", {}), "machine learning::");
  // Duplicates stay.
  EXPECT_EQ(Actor::proposalId("A", {"b", "B"}), "a::b|b");
}

// Aliases are trimmed, and those left blank are dropped, so three inputs become one. The canonical
// tag keeps its leading space, while the id is built from its normalized form.
TEST(TagConsolidationProposals, MakeProposalTrimsAliasesAndSelectsFromTheThreshold) {
  const Service::TagConsolidationProposal proposal =
      Actor::makeProposal(" Machine Learning", {" ML ", "", "\n"}, 0.85, 3, Origin::llm);
  EXPECT_EQ(proposal.canonicalTag, " Machine Learning");
  EXPECT_EQ(proposal.aliases, std::vector<std::string>{"ML"});
  EXPECT_EQ(proposal.id, "machine learning::ml");
  EXPECT_EQ(proposal.affectedItemCount, 3);
  EXPECT_EQ(proposal.origin, Origin::llm);
  // The threshold is inclusive: 0.85 is selected, 0.8499 below is not.
  EXPECT_TRUE(proposal.isDefaultSelected);
  EXPECT_FALSE(Actor::makeProposal("A", {"a"}, 0.8499, 1, Origin::llm).isDefaultSelected);
}

// Item 2 has both spellings and counts once, so {1, 2} and {2, 3} give 3. Usage is looked up by
// exact text, an alias without usage adds nothing, and the canonical tag's items do not matter.
TEST(TagConsolidationProposals, AffectedItemsAreTheUnionOverAliasesOnly) {
  const Usage usage = {{"ML", {1, 2}}, {"ml", {2, 3}}, {"Machine Learning", {4, 5, 6}}};
  EXPECT_EQ(Actor::affectedItemCount({"ML", "ml", "unknown"}, usage), 3);
  EXPECT_EQ(Actor::affectedItemCount({}, usage), 0);
}

TEST(TagConsolidationProgress, WeightsPhasesClampsAndRoundsHalfAwayFromZero) {
  const struct {
    Phase phase;
    std::int64_t completed;
    std::int64_t total;
    std::int64_t percent;
    double fraction;
  } cases[] = {
      {Phase::preparing, 4, 4, 0, 0.0},        {Phase::llmFirstPass, 3, 4, 56, 0.5625},
      {Phase::llmFirstPass, 1, 8, 9, 0.09375}, {Phase::llmSecondPass, 1, 1, 95, 0.95},
      {Phase::finalizing, 0, 1, 95, 0.95},     {Phase::llmFirstPass, 5, 0, 75, 0.75},
      {Phase::llmFirstPass, 0, 0, 0, 0.0},     {Phase::llmFirstPass, -3, 4, 0, 0.0},
      {Phase::llmFirstPass, 9, 4, 75, 0.75},   {Phase::finalizing, 1, 1, 100, 1.0},
      {Phase::llmSecondPass, 1, 8, 78, 0.775},
  };
  // Counts out of range are clamped to their phase: 9 of 4 stops at 0.75 and -3 of 4 at 0. A total
  // of zero causes no division by zero; 5 of 0 counts as a full phase and 0 of 0 as an empty one.
  for (const auto& testCase : cases) {
    const Service::AnalysisProgressSnapshot snapshot =
        Actor::analysisProgress(testCase.phase, testCase.completed, testCase.total, "text");
    // Names the failing row, since the expectations below are the same for each case.
    SCOPED_TRACE(std::to_string(rawValue(testCase.phase)) + ": " + std::to_string(testCase.completed) +
                 " of " + std::to_string(testCase.total));
    EXPECT_EQ(snapshot.percent, testCase.percent);
    EXPECT_DOUBLE_EQ(snapshot.fractionCompleted, testCase.fraction);
    EXPECT_EQ(snapshot.detailText, "text");
  }
  EXPECT_EQ(Actor::completedAnalysisProgress(),
            (Service::AnalysisProgressSnapshot{100, 1.0, "Analysis complete"}));
  // A raw number outside the known phases gives no value instead of an invalid enum.
  EXPECT_EQ(analysisProgressPhaseFromRawValue(2), Phase::llmSecondPass);
  EXPECT_FALSE(analysisProgressPhaseFromRawValue(4));
  EXPECT_FALSE(analysisProgressPhaseFromRawValue(-1));
}

// A total that lacks one request would look complete but be too low. Once a cost is missing, the
// sum stays unknown, and the later 0.001 must not start it again.
TEST(TagConsolidationProgress, CostStaysNoneOnceOneRequestReportedNone) {
  std::optional<double> cost = 0.0;
  cost = Actor::mergedAnalysisCost(cost, 0.002);
  EXPECT_DOUBLE_EQ(*cost, 0.002);
  cost = Actor::mergedAnalysisCost(cost, std::nullopt);
  EXPECT_FALSE(cost);
  cost = Actor::mergedAnalysisCost(cost, 0.001);
  EXPECT_FALSE(cost);
}

// ---- Deterministic pre-grouping ----------------------------------------------------------------------

TEST(TagPreGrouping, KeyFoldsCaseAccentsAndSpacingButKeepsHyphens) {
  // The key removes white space altogether, drops accents and folds case, so it is coarser than
  // the normalized key used in ids. An accent counts the same whether it is part of the letter or
  // a separate combining mark, and the sharp s becomes "ss". A hyphen is kept.
  const struct {
    const char* tag;
    const char* key;
  } cases[] = {
      {"Machine Learning", "machinelearning"},
      {"machine  learning", "machinelearning"},
      {"MachineLearning", "machinelearning"},
      {"M\u00e1chine learning", "machinelearning"},
      {"Me\u0301tro", "metro"},
      {"machine-learning", "machine-learning"},
      {" Stra\u00dfe\n", "strasse"},
      {"", ""},
  };
  for (const auto& testCase : cases)
    EXPECT_EQ(Actor::deterministicPreGroupKey(testCase.tag), testCase.key) << testCase.tag;
}

// The scores fit two points for a capital, one for a space and one for having no punctuation:
// "Machine Learning" gets 2 + 1 + 1 = 4 and "MachineLearning" 2 + 0 + 1 = 3.
TEST(TagPreGrouping, StyleScoreRewardsCapitalsSpacesAndNoPunctuation) {
  EXPECT_EQ(Actor::canonicalStyleScore("Machine Learning"), 4);
  EXPECT_EQ(Actor::canonicalStyleScore("machine learning"), 2);
  EXPECT_EQ(Actor::canonicalStyleScore("MachineLearning"), 3);
  EXPECT_EQ(Actor::canonicalStyleScore("machine-learning"), 0);
  // An accented capital counts like any other, so the check for capitals is not limited to ASCII.
  EXPECT_EQ(Actor::canonicalStyleScore("\u00c9t\u00e9"), 3);
}

// Each row is decided by the next rule. "ml" wins with 3 items to 1 despite its plainer style,
// "New York" wins a 2 to 2 tie through its space, and "Cafe" wins by text order when usage and
// style are both equal.
TEST(TagPreGrouping, CanonicalPrefersUsageThenStyleThenText) {
  // The last tie-break is passed in, so the choice follows the same text order as the caller's
  // other sorting.
  const LocalizedCaseInsensitiveOrder byText;
  const struct {
    Usage usage;
    std::string canonical;
  } cases[] = {
      {{{"ml", items(1, 3)}, {"ML", items(10, 1)}}, "ml"},
      {{{"New York", items(1, 2)}, {"NewYork", items(10, 2)}}, "New York"},
      {{{"Caf\u00e9", items(1, 2)}, {"Cafe", items(10, 2)}}, "Cafe"},
  };
  for (const auto& testCase : cases) {
    std::vector<std::string> candidates;
    for (const auto& [tag, ids] : testCase.usage) candidates.push_back(tag);
    EXPECT_EQ(Actor::preferredCanonicalVariant(candidates, testCase.usage, byText), testCase.canonical);
  }
}

// Follows one example through both steps: usage to pre-groups, then pre-groups to proposals.
TEST(TagPreGrouping, WorkedCaseGivesOneDeterministicProposal) {
  // The first two spellings tie at five items each, with ids 1 to 5 and 6 to 10, so style has to
  // decide between them.
  const Usage usage = {
      {"Machine Learning", items(1, 5)}, {"machine learning", items(6, 5)}, {"MachineLearning", {20}}};
  const std::vector<Actor::PreGroup> groups = Actor::buildDeterministicPreGroups(usage);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].key, "machinelearning");
  EXPECT_EQ(groups[0].members,
            (std::vector<std::string>{"Machine Learning", "machine learning", "MachineLearning"}));
  EXPECT_EQ(groups[0].canonical, "Machine Learning");
  EXPECT_EQ(groups[0].representative, "Machine Learning");
  // The group holds the union of its members' items: 5 + 5 + 1, with no id shared.
  EXPECT_EQ(groups[0].itemIds.size(), 11u);
  // This set holds the normalized key, which keeps the space, and not the group key
  // "machinelearning".
  EXPECT_EQ(groups[0].sourceRepresentativeKeys, std::set<std::string>{"machine learning"});

  const std::vector<Service::TagConsolidationProposal> proposals =
      Actor::buildDeterministicProposals(groups, usage);
  // "machine learning" is in the group but not among the aliases, because its normalized key
  // equals that of the canonical tag. Only "MachineLearning" is left to map, and with it the
  // single item 20.
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0], (Service::TagConsolidationProposal{"machine learning::machinelearning",
                                                             "Machine Learning",
                                                             {"MachineLearning"},
                                                             1.0,
                                                             1,
                                                             true,
                                                             Origin::deterministic}));
}

// Being in one group is not enough for a proposal. "AI" and "ai" share a group, but their
// normalized keys are equal, so there is nothing to map; accents and spacing do change that key
// and give an alias.
TEST(TagPreGrouping, VariantCases) {
  const struct {
    const char* name;
    Usage usage;
    std::size_t groupCount;
    // The single proposal's canonical, aliases and affected items; none when there is no proposal.
    std::optional<std::tuple<std::string, std::vector<std::string>, std::int64_t>> proposal;
  } cases[] = {
      {"AccentVariant", {{"Caf\u00e9", items(1, 3)}, {"cafe", {9}}}, 1, {{"Caf\u00e9", {"cafe"}, 1}}},
      {"CaseOnlyVariant", {{"AI", items(1, 2)}, {"ai", {9}}}, 1, std::nullopt},
      {"SpacingVariant", {{"New York", {1}}, {"NewYork", {2}}}, 1, {{"New York", {"NewYork"}, 1}}},
      {"HyphenKeepsItsOwnGroup", {{"e-mail", {1}}, {"email", {2}}}, 2, std::nullopt},
      {"NoUsage", {}, 0, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::vector<Actor::PreGroup> groups = Actor::buildDeterministicPreGroups(testCase.usage);
    EXPECT_EQ(groups.size(), testCase.groupCount);
    const std::vector<Service::TagConsolidationProposal> proposals =
        Actor::buildDeterministicProposals(groups, testCase.usage);
    // Rows without an expected proposal end here, before the code below reads the optional and the
    // first element.
    if (!testCase.proposal) {
      EXPECT_TRUE(proposals.empty());
      continue;
    }
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].canonicalTag, std::get<0>(*testCase.proposal));
    EXPECT_EQ(proposals[0].aliases, std::get<1>(*testCase.proposal));
    EXPECT_EQ(proposals[0].affectedItemCount, std::get<2>(*testCase.proposal));
    // Deterministic proposals have full confidence, which puts them above the threshold for being
    // selected from the start.
    EXPECT_DOUBLE_EQ(proposals[0].confidence, 1.0);
    EXPECT_TRUE(proposals[0].isDefaultSelected);
  }
}

// "zeta" comes first with three members although it is last by text. "alpha" and "beta" have two
// each and fall back to text order, and "gamma" with one member ends the list.
TEST(TagPreGrouping, GroupsOrderByMemberCountThenRepresentative) {
  const Usage usage = {{"zeta", {1}},  {"Zeta", {2}}, {"ZETA", {3}}, {"alpha", {4}},
                       {"Alpha", {5}}, {"beta", {6}}, {"Beta", {7}}, {"gamma", {8}}};
  const std::vector<Actor::PreGroup> groups = Actor::buildDeterministicPreGroups(usage);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].key, "zeta");
  EXPECT_EQ(groups[1].key, "alpha");
  EXPECT_EQ(groups[2].key, "beta");
  EXPECT_EQ(groups[3].key, "gamma");
  // Every exact text is in exactly one group.
  std::size_t members = 0;
  // The group sizes 3 + 2 + 2 + 1 add up to the eight tags, so none is lost or placed twice.
  for (const Actor::PreGroup& group : groups) members += group.members.size();
  EXPECT_EQ(members, usage.size());
}

// ---- The actor over a library on a SQLite file --------------------------------------------------------

// Set "A": active sources "a" and "b", inactive "c", internal "d"; Set "B": active "e". Items 1 to 6
// carry model tags (item 4 is deleted), item 7 only an explicit tag.
constexpr const char* kLibrary =
    "INSERT INTO sets(id, name) VALUES('A', 'One'), ('B', 'Two');"
    "INSERT INTO sources(id, type, namespace, set_id, is_active, is_internal) VALUES"
    "  (1, 'folder', 'b', 'A', 1, 0), (2, 'folder', 'a', 'A', 1, 0), (3, 'folder', 'c', 'A', 0, 0),"
    "  (4, 'folder', 'd', 'A', 1, 1), (5, 'folder', 'e', 'B', 1, 0);"
    "INSERT INTO items(id, source_id, item_id, display_name, title, deleted) VALUES"
    "  (1, 1, 'i1', 'One', 'One', 0), (2, 1, 'i2', 'Two', 'Two', 0), (3, 2, 'i3', 'Three', 'Three', 0),"
    "  (4, 2, 'i4', 'Four', 'Four', 1), (5, 3, 'i5', 'Five', 'Five', 0), (6, 5, 'i6', 'Six', 'Six', 0),"
    "  (7, 2, 'i7', 'Seven', 'Seven', 0);"
    "INSERT INTO tags(id, name) VALUES (1, 'Machine Learning'), (2, 'machine learning'),"
    "  (3, 'MachineLearning'), (4, 'Caf\u00e9'), (5, 'cafe'), (6, 'Python'), (7, 'Explicit');"
    "INSERT INTO item_tags(item_id, tag_id, source, confidence) VALUES"
    "  (1, 1, 'llm', 0.7), (2, 1, 'llm', 0.7), (3, 2, 'llm', 0.6), (3, 3, 'llm', 0.6),"
    "  (1, 4, 'llm', 0.5), (2, 4, 'llm', 0.5), (3, 5, 'llm', 0.5), (2, 6, 'llm', 0.9),"
    "  (4, 3, 'llm', 0.5), (5, 3, 'llm', 0.5), (6, 3, 'llm', 0.5), (7, 7, 'explicit', 1.0);";

// Builds the actor on a real database and a keychain held in memory. The database starts without
// sources; a test that needs content loads kLibrary itself.
class TagConsolidationActorTest : public ::testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  // The options are built before the members of this class exist, so databaseOptions() may use
  // only what the base classes provide.
  TagConsolidationActorTest() : db(databaseOptions()) {
    // The monitor is created on the main queue and destroyed there as well; keep both ends on that
    // queue.
    main.queue().sync([&] { monitor = std::make_unique<OpenRouterHealthMonitor>(healthMonitorOptions()); });
    keychainStore.storePassword("sk-or-test", OpenRouterAPIKeyStore::kKeychainAccount);
    // The blanks around the id are there on purpose: the scope test expects plain "A", which shows
    // that the stored value is trimmed.
    defaults.setString(SetManager::kCurrentSetIdKey, " A ");
    Actor::Options options;
    options.database = &db.db();
    options.defaults = &defaults;
    // The key is read from the keychain when it is asked for, so a test can replace the stored
    // password after the actor has been built.
    options.loadAPIKey = [this] { return OpenRouterAPIKeyStore::load(keychainStore); };
    options.healthMonitor = monitor.get();
    options.reportExecutor = manual.executor();
    options.clock = &clock;
    options.logger = &logger;
    options.queueExecutor = manual.executor();
    service = std::make_unique<Actor>(std::move(options));
  }

  // The order matters: queued work may use the actor, and the actor holds a plain pointer to the
  // monitor. So the queue is run out first, then the actor goes, and the monitor last.
  ~TagConsolidationActorTest() override {
    manual.runUntilIdle();
    service.reset();
    main.queue().sync([&] { monitor.reset(); });
  }

  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.defaults = &defaults;
    options.clock = &clock;
    options.queueExecutor = &manual;
    return options;
  }

  // Runs on the database's write queue and uses the throwing call, so a mistake in the setup SQL
  // ends the test instead of leaving it with missing rows.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

  // The error an operation ended with, as the service's own error.
  template <class T>
  std::optional<Service::Error> failure(asio::awaitable<T> operation) {
    // Only the service's own errors are caught. Any other exception passes through and fails the
    // test, and an operation that succeeds gives an empty optional, which compares unequal to an
    // expected error.
    try {
      run(std::move(operation));
    } catch (const Service::Error& error) {
      return error;
    }
    return std::nullopt;
  }

  testing_support::TestDatabase db;
  platform::InMemoryKeychain keychain;
  // Built from the keychain declared above it. Members are constructed in declaration order, so
  // the two must not change places.
  KeychainHelper keychainStore{std::string(OpenRouterAPIKeyStore::kKeychainService), keychain};
  std::unique_ptr<OpenRouterHealthMonitor> monitor;
  std::unique_ptr<Actor> service;
};

// Set "A" has four sources, of which "c" is inactive and "d" internal. The other two are stored as
// "b", then "a", so the expected order shows the sorting.
TEST_F(TagConsolidationActorTest, ScopeIsTheCurrentSetsActiveNonInternalSourcesSorted) {
  exec(kLibrary);
  EXPECT_EQ(run(service->currentScopeSignature(Service::Scope::currentSetActiveSources)),
            (Service::ScopeSignature{"A", {"a", "b"}}));
  // The current set is read again for each call; no new actor is needed after a switch.
  defaults.setString(SetManager::kCurrentSetIdKey, "B");
  EXPECT_EQ(run(service->currentScopeSignature(Service::Scope::currentSetActiveSources)),
            (Service::ScopeSignature{"B", {"e"}}));
}

// A failed analysis does not reset its progress, so the text still tells how far it came. With no
// sources at all it stops before the step that resolves them.
TEST_F(TagConsolidationActorTest, AnalysisFailuresKeepTheLastStepReached) {
  EXPECT_EQ(failure(service->analyze(Service::Scope::currentSetActiveSources)),
            Service::Error(ErrorKind::noActiveSources));
  EXPECT_EQ(run(service->currentAnalysisProgressSnapshot()).detailText, "Preparing tags\u2026");

  // Only an explicit tag, a deleted item's and other sources' model tags.
  exec(kLibrary);
  // What remains are the tags of item 4, which is deleted, item 5 in an inactive source, item 6 in
  // set "B", and the explicit tag of item 7. The sources are found, but no model tag in scope.
  exec("DELETE FROM item_tags WHERE item_id IN (1, 2, 3)");
  EXPECT_EQ(failure(service->analyze(Service::Scope::currentSetActiveSources)),
            Service::Error(ErrorKind::noLLMTagsFound));
  const Service::AnalysisProgressSnapshot snapshot = run(service->currentAnalysisProgressSnapshot());
  EXPECT_EQ(snapshot.detailText, "Preparing tags: resolving active sources");
  // The preparing phase has no share of the bar, so the percentage is still 0 although the text
  // has moved on.
  EXPECT_EQ(snapshot.percent, 0);
}

TEST_F(TagConsolidationActorTest, MissingKeyIsReportedWithoutWaitingForTheMonitor) {
  exec(kLibrary);
  // A password made of blanks alone counts as a missing key.
  keychainStore.storePassword("   ", OpenRouterAPIKeyStore::kKeychainAccount);
  // Thrown on the test thread with no queue run: the report is only queued.
  try {
    // The check throws to its caller at once. Telling the monitor is left to the queue, so a slow
    // monitor cannot hold up the error.
    service->requireOpenRouterKey();
    FAIL() << "no error";
  } catch (const Service::Error& error) {
    EXPECT_EQ(error, Service::Error(ErrorKind::openRouterAPIKeyMissing));
    EXPECT_STREQ(error.what(), "OpenRouter API key required");
  }
  manual.runUntilIdle();
  // After the queue has run, the monitor knows about the missing key. Read before that, the
  // snapshot could lack the issue.
  const OpenRouterHealthMonitor::Snapshot afterOne = run(monitor->snapshot());
  ASSERT_TRUE(afterOne.issue);
  EXPECT_EQ(afterOne.issue->kind.kind, OpenRouterHealthIssueKind::Case::missingApiKey);

  // The analysis makes the same check, so it ends with the key error although the library has
  // usable tags.
  EXPECT_EQ(failure(service->analyze(Service::Scope::currentSetActiveSources)),
            Service::Error(ErrorKind::openRouterAPIKeyMissing));
}

// The log excerpt is cut after trimming, so blanks at the start do not use up any of the 400
// characters.
TEST_F(TagConsolidationActorTest, UnreadableReplyLogsItsFirst400CharactersAndFails) {
  // Three white-space characters followed by 100 pieces of ten characters make 1003 in all. That
  // is well over the limit, and the changing digit shows where the excerpt was cut.
  std::string reply = "  \n";
  for (int index = 0; index < 100; ++index) reply += "no json " + std::to_string(index % 10) + ".";
  reply.resize(1003);
  std::optional<Service::Error> error;
  const std::vector<std::string> lines = testing_support::printedLines([&] {
    try {
      service->parseClusters(reply);
    } catch (const Service::Error& thrown) {
      error = thrown;
    }
  });
  EXPECT_EQ(error, Service::Error(ErrorKind::invalidModelResponse));
  // The only line break is in the part that is trimmed away, so the message must print as a single
  // line.
  ASSERT_EQ(lines.size(), 1u);
  // Skips the three leading blanks and takes the next 400 characters, as the log is expected to
  // do.
  const std::string expected = std::string(Actor::kInvalidResponseLogPrefix) + reply.substr(3, 400);
  EXPECT_TRUE(lines[0].starts_with(".openrouter")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(expected)) << lines[0];

  // A readable reply with no clusters is a valid answer: it gives an empty list, no error and no
  // log line.
  const std::vector<std::string> quiet = testing_support::printedLines(
      [&] { EXPECT_TRUE(service->parseClusters(R"({"clusters":[]})").empty()); });
  EXPECT_TRUE(quiet.empty());
}

TEST_F(TagConsolidationActorTest, AutomaticModelStorageIdIsTheSetsAutomaticOption) {
  EXPECT_EQ(Actor::automaticModelStorageId("A", defaults),
            RemoteModelOption::model("A", RemoteModelSelection::automatic, defaults).storageId);
  // Guards the comparison above, which would also hold if both sides were empty.
  EXPECT_FALSE(Actor::automaticModelStorageId("A", defaults).empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
