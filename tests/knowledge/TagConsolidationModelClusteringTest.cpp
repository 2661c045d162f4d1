/*
 * Checks how a chat model's answers about similar tags turn into consolidation proposals. The
 * first tests call static functions of the actor on plain data: reply clusters are validated
 * against a batch, joined into connected components and turned into proposals. The others run the
 * actor against a fake chat server and a manually driven executor. Their replies are queued before
 * the call and used in request order, so the number and order of reply() calls must match the
 * requests that batching, splitting and the second pass produce. Request bodies, printed lines,
 * progress text and summed cost then show which path was taken.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>

#include <nlohmann/json.hpp>

#include "core/models/RemoteModelOption.h"
#include "core/models/RemoteModelResolution.h"
#include "database/sources/SetManager.h"
#include "knowledge/TagConsolidationActor.h"
#include "knowledge/TagServiceWorld.h"
#include "platform/Coroutines.h"
#include "support/DriveManualExecutor.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Actor = TagConsolidationActor;
using Service = TagConsolidationService;
using Cluster = Actor::RepresentativeCluster;
using Origin = Service::TagConsolidationProposal::Origin;
using testing_support::FakeReply;
namespace Fake = testing_support::FakeOpenRouter;

// Writes the JSON text of a reply that holds one cluster. Without a confidence the key is left out
// altogether, not written as null.
std::string clusterReply(const std::string& canonical, const std::vector<std::string>& members,
                         std::optional<double> confidence = std::nullopt) {
  // Each inner list is a pair that begins with a string, so nlohmann::json builds an object here
  // and not an array of arrays.
  nlohmann::json cluster = {{"canonical", canonical}, {"members", members}};
  if (confidence) cluster["confidence"] = *confidence;
  // The explicit array call keeps "clusters" an array even though it has a single element.
  return nlohmann::json{{"clusters", nlohmann::json::array({cluster})}}.dump();
}

// ---- Pure steps ---------------------------------------------------------------------------------------

Actor::GroupByRepresentativeKey batchOf(const std::vector<std::string>& tags, const Actor::TagUsage& usage) {
  (void)usage;
  // Gives each tag a pre-group of its own, so that whatever is merged later comes from the
  // clusters under test and not from pre-grouping. Item ids are not filled in.
  std::vector<Actor::PreGroup> groups;
  for (const std::string& tag : tags) {
    Actor::PreGroup group;
    group.key = tag;
    group.members = {tag};
    group.canonical = tag;
    group.representative = tag;
    // Keys are normalized, so tag "A" is known as "a". That is why the expected clusters and
    // components below are written in lower case.
    group.sourceRepresentativeKeys = {KnowledgeStore::normalizedTagKey(tag)};
    groups.push_back(group);
  }
  return Actor::groupByRepresentativeKey(groups);
}

// Members are matched by normalized key, and those outside the batch are dropped before the
// cluster is judged. What remains must be at least two distinct keys with the canonical among
// them: {"A", "X", "Y"} shrinks to "a" alone and is rejected, while {"a", "X", " b "} still leaves
// the pair a and b.
TEST(TagModelClusters, ReplyClustersAreCheckedAgainstTheirBatch) {
  const Actor::GroupByRepresentativeKey batch = batchOf({"A", "B", "C", "D", "E"}, {});
  // JSON text has no literal for NaN, so this value is put straight into the parsed cluster
  // instead of going through a reply. The result must be the number 1.0, as a NaN would compare
  // unequal even to itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<LLMCluster> reply;
    std::vector<Cluster> expected;
  } cases[] = {
      {"CanonicalOutsideItsMembers", {{"C", {"A", "B"}, 0.9}}, {}},
      {"MembersOutsideTheBatchDroppedFirst", {{"A", {"A", "X", "Y"}, 0.9}}, {}},
      {"OutsideMembersDroppedKeepsTheRest", {{" a ", {"a", "X", " b "}, 0.9}}, {{{"a", "b"}, 0.9}}},
      {"OverlappingClusterIgnoredWhole",
       {{"A", {"A", "B"}, 0.9}, {"C", {"C", "B", "D"}, 0.9}},
       {{{"a", "b"}, 0.9}}},
      {"NoConfidenceIsThreeQuarters", {{"A", {"A", "B"}, std::nullopt}}, {{{"a", "b"}, 0.75}}},
      {"ConfidenceClamped",
       {{"A", {"A", "B"}, 1.4}, {"C", {"C", "D"}, -0.2}},
       {{{"a", "b"}, 1.0}, {{"c", "d"}, 0.0}}},
      {"NotANumberIsOne", {{"A", {"A", "B"}, nan}}, {{{"a", "b"}, 1.0}}},
      {"DuplicateMembersCountOnce", {{"A", {"A", "a", "A "}, 0.9}}, {}},
  };
  // Clusters are taken in reply order. In the overlap case the first one claims "b", so the second
  // is dropped whole, although "c" and "d" are still free.
  for (const auto& testCase : cases) {
    EXPECT_EQ(Actor::validatedClusters(testCase.reply, batch), testCase.expected) << testCase.name;
  }
}

// Two clusters that share a key belong together even when they come from different requests. Here
// a-b and b-c meet in "b" and form one component, while "d" stays alone and yields no proposal.
TEST(TagModelClusters, ComponentsJoinClustersAcrossRequestsAtTheirLargestConfidence) {
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  const std::vector<Cluster> clusters = {{{"a", "b"}, 0.9}, {{"b", "c"}, 0.7}};
  EXPECT_EQ(Actor::connectedComponents(keys, clusters),
            (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d"}}));

  // "A" has two items against one each for "B" and "C", which makes it the canonical tag of the
  // joined component.
  const Actor::TagUsage usage = {{"A", {1, 2}}, {"B", {3}}, {"C", {4}}, {"D", {5}}};
  const std::vector<Service::TagConsolidationProposal> proposals =
      Actor::proposalsFromRepresentativeClusters(clusters, keys, batchOf({"A", "B", "C", "D"}, usage), usage);
  // Stops the test here if the size is wrong, because the lines below index the first element.
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].canonicalTag, "A");
  EXPECT_EQ(proposals[0].aliases, (std::vector<std::string>{"B", "C"}));
  // The component takes the larger of 0.9 and 0.7, not their mean or the last one seen.
  EXPECT_DOUBLE_EQ(proposals[0].confidence, 0.9);
  // Counts the items of the aliases, 3 and 4. Items 1 and 2 already carry the canonical tag and
  // would not change.
  EXPECT_EQ(proposals[0].affectedItemCount, 2);
  EXPECT_EQ(proposals[0].origin, Origin::llm);
  EXPECT_TRUE(proposals[0].isDefaultSelected);
}

// The last slice may be shorter, as with {5}. A size of zero gives no slices instead of looping or
// dividing by zero, and an empty input gives no slices rather than one empty slice.
TEST(TagModelClusters, ChunksAreConsecutiveSlices) {
  const std::vector<int> items = {1, 2, 3, 4, 5};
  EXPECT_EQ(Actor::chunked(items, 2), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
  EXPECT_TRUE(Actor::chunked(items, 0).empty());
  EXPECT_TRUE(Actor::chunked(std::vector<int>{}, 3).empty());
}

// ---- Against the fake online service ------------------------------------------------------------------

class TagModelClustering : public testing_support::TagServiceWorld {
 protected:
  // Both executors handed to the actor are the manual one, so work queued on them waits until a
  // test drives it. That lets a test stop in the middle of an analysis and change something.
  TagModelClustering() {
    defaults.setString(SetManager::kCurrentSetIdKey, "A");
    Actor::Options options;
    options.database = &db.db();
    options.defaults = &defaults;
    options.loadAPIKey = [] { return std::optional<std::string>(openrouter_test::kKey); };
    // The qualified name selects the monitor as seen from the OpenRouterClientTest base, even if a
    // class nearer to this one has a member of the same name.
    options.healthMonitor = &(this->openrouter_test::OpenRouterClientTest::monitor);
    options.pipelineClient = pipeline.get();
    options.reportExecutor = manual.executor();
    options.clock = &clock;
    options.logger = &logger;
    options.queueExecutor = manual.executor();
    consolidation = std::make_unique<Actor>(std::move(options));
  }
  // Work still queued may refer to the actor, so the queue is emptied before the actor goes. The
  // database, defaults, clock and logger it was given by pointer belong to base classes and
  // outlive it.
  ~TagModelClustering() override {
    manual.runUntilIdle();
    consolidation.reset();
  }

  // Queues one successful chat completion; call it once per expected request, before the run. The
  // default cost is 0.0 and not none, because a single request without a cost makes the whole
  // total unknown.
  void reply(const std::string& text, std::optional<double> cost = 0.0) {
    Fake::Usage usage;
    usage.cost = cost;
    server.enqueue(openrouter_test::kChatPath, FakeReply::json(200, Fake::chatCompletion(text, usage)));
  }

  // count distinct tags "tag000"… in one item each.
  static Actor::TagUsage distinctTags(int count) {
    Actor::TagUsage usage;
    for (int index = 0; index < count; ++index) {
      // Pads the number to three digits by cutting the leading 1: index 7 gives "1007" and then
      // "007". Text order therefore equals number order, which the batch tests rely on. It holds
      // for counts up to 1000; index 1000 would give "000" again.
      std::string name = std::to_string(1000 + index).substr(1);
      usage["tag" + name].insert(index + 1);
    }
    return usage;
  }

  // Runs pre-grouping and the model step directly, without analyze(). An unreadable answer is
  // therefore seen here as an error, whereas analyze() carries on with the deterministic
  // proposals.
  openrouter_test::Running<std::vector<Service::TagConsolidationProposal>> cluster(
      const Actor::TagUsage& usage) {
    return run(consolidation->buildLLMProposals(Actor::buildDeterministicPreGroups(usage), usage,
                                                Actor::automaticModelStorageId("A", defaults)));
  }

  // Two model tags in two pre-groups: the analysis sends one request.
  void twoPreGroups() {
    // The two tags must fall into different pre-groups, since with a single group no request would
    // be sent and a test waiting for one would fail.
    addTag(10, "Machine Learning", "llm");
    addTag(11, "Python", "llm");
  }

  // A clustering reply held back until the gate opens.
  testing_support::FakeGate holdReply(const std::string& text) {
    // The caller opens the returned gate to release the body. It is the same gate the queued reply
    // waits on, so the copies act as one.
    testing_support::FakeGate gate;
    FakeReply held;
    held.header("Content-Type", "application/json");
    // The wait stands before the body, so the server has already counted the request while the
    // client is still waiting for its answer.
    held.waitFor(gate);
    held.bytes(Fake::chatCompletion(text).dump());
    server.enqueue(openrouter_test::kChatPath, std::move(held));
    return gate;
  }

  // Drives the manual executor until the server has seen exactly one chat request. It suits only a
  // test that has sent none before.
  bool requestArrived() {
    return testing_support::driveUntil(manual,
                                       [&] { return server.requestCount(openrouter_test::kChatPath) == 1; });
  }

  std::unique_ptr<Actor> consolidation;
};

// The scope is taken at the start and compared again after the model has answered. A plan made for
// set "A" must not be returned once "B" is current.
TEST_F(TagModelClustering, SetSwitchedWhileTheModelAnswersEndsTheAnalysis) {
  twoPreGroups();
  testing_support::FakeGate gate = holdReply(R"({"clusters":[]})");
  auto running = start(consolidation->analyze(Service::Scope::currentSetActiveSources));
  ASSERT_TRUE(requestArrived());
  // The switch has to fall between the arrival of the request and the opening of the gate;
  // earlier, the analysis could start on "B", and later, it could finish on "A".
  defaults.setString(SetManager::kCurrentSetIdKey, "B");
  gate.open();
  EXPECT_EQ(openrouter_test::errorAs<Service::Error>(finish(running).error),
            Service::Error(Service::Error::Kind::scopeChangedSinceAnalysis));
}

TEST_F(TagModelClustering, CancelledAnalysisEndsWithOperationAborted) {
  twoPreGroups();
  testing_support::FakeGate gate = holdReply(R"({"clusters":[]})");
  // Shared between the spawned coroutine, which stores its result or error there, and the test,
  // which reads it afterwards.
  auto state = std::make_shared<openrouter_test::Running<Service::TagConsolidationPlan>>();
  // Spawned by hand because the test needs the task handle to cancel the analysis.
  const platform::TaskHandle task = platform::coSpawn(
      main.executor(),
      openrouter_test::capture(consolidation->analyze(Service::Scope::currentSetActiveSources), state));
  ASSERT_TRUE(requestArrived());
  // Cancelling before the gate opens makes sure that the reply cannot complete the analysis first.
  task.cancel();
  gate.open();
  finish(state);
  // Cancellation surfaces as a system_error with Asio's abort code, not as one of the service's
  // own errors, so callers can tell it from a failed analysis.
  const std::optional<std::system_error> error = openrouter_test::errorAs<std::system_error>(state->error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), asio::error::operation_aborted);
  EXPECT_NE(run(consolidation->currentAnalysisProgressSnapshot()).value->detailText, "Analysis complete");
}

// Both spellings fold to the same pre-group key, which leaves nothing for the model to compare. No
// reply is queued, and the result is an empty list rather than an error.
TEST_F(TagModelClustering, OnePreGroupNeedsNoRequest) {
  const auto result = cluster({{"Python", {1}}, {"python", {2}}});
  ASSERT_TRUE(result.value);
  EXPECT_TRUE(result.value->empty());
  EXPECT_TRUE(chatBodies().empty());
  EXPECT_EQ(run(consolidation->currentAnalysisProgressSnapshot()).value->detailText,
            "LLM clustering pass 2 not needed");
}

// Three groups fit in one batch, so one request answers everything and no second pass follows.
TEST_F(TagModelClustering, OneRequestClustersASmallBatch) {
  reply(clusterReply("Machine Learning", {"Machine Learning", "ML"}, 0.9));
  const auto result = cluster({{"Machine Learning", {1, 2, 3}}, {"ML", {4}}, {"Python", {5}}});
  ASSERT_TRUE(result.value) << "error";
  ASSERT_EQ(result.value->size(), 1u);
  const Service::TagConsolidationProposal& proposal = result.value->front();
  EXPECT_EQ(proposal.canonicalTag, "Machine Learning");
  EXPECT_EQ(proposal.aliases, std::vector<std::string>{"ML"});
  EXPECT_DOUBLE_EQ(proposal.confidence, 0.9);
  // Only item 4 carries the alias "ML"; the three items of the canonical tag are not counted.
  EXPECT_EQ(proposal.affectedItemCount, 1);
  EXPECT_EQ(proposal.origin, Origin::llm);

  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string storageId = Actor::automaticModelStorageId("A", defaults);
  // The model in the request must be the one the set's automatic option resolves to for the tag
  // consolidation role.
  EXPECT_EQ(bodies[0].at("model"),
            RemoteModelOption::resolve(storageId, RemoteModelRole::tagConsolidation).modelId);
  EXPECT_EQ(bodies[0].at("max_tokens"), 2200);
  EXPECT_EQ(bodies[0].at("temperature"), 0);
  EXPECT_TRUE(bodies[0]
                  .at("messages")
                  .at(0)
                  .at("content")
                  .get<std::string>()
                  .starts_with("Please respond in English.\nYou are a taxonomy normalization assistant."));
  // The user message ends with one line per pre-group, giving its name and the number of its
  // items. Checking the end also proves that no further candidates follow.
  EXPECT_TRUE(
      bodies[0]
          .at("messages")
          .at(1)
          .at("content")
          .get<std::string>()
          .ends_with("Candidates:\n- Machine Learning (3 items)\n- ML (1 items)\n- Python (1 items)"));
  EXPECT_EQ(run(consolidation->currentAnalysisProgressSnapshot()).value->detailText,
            "LLM clustering pass 2 not needed");
}

// One readable piece is enough for the call to succeed. The two named tags sort before "tag000",
// so both are in the first half of 25 and the cluster that joins them passes validation there.
TEST_F(TagModelClustering, MalformedBatchIsRetriedInHalves) {
  Actor::TagUsage usage = distinctTags(48);
  usage["ML"] = {100};
  usage["Machine Learning"] = {101, 102};
  // 50, then its first half of 25 (readable), then its second half, split again into 20 and 5.
  reply("Sorry, no JSON here.");
  reply(clusterReply("Machine Learning", {"Machine Learning", "ML"}, 0.95));
  reply("Still not JSON.");
  reply("Still not JSON.");
  reply("Still not JSON.");
  std::optional<openrouter_test::Running<std::vector<Service::TagConsolidationProposal>>> result;
  // The run happens inside the lambda so that its printed lines are captured; the optional carries
  // the result out.
  const std::vector<std::string> lines = testing_support::printedLines([&] { result = cluster(usage); });
  ASSERT_TRUE(result->value);
  ASSERT_EQ(result->value->size(), 1u);
  EXPECT_EQ(result->value->front().aliases, std::vector<std::string>{"ML"});
  EXPECT_EQ(chatBodies().size(), 5u);
  // Only line endings are compared, since the logger puts its own text in front of the message.
  EXPECT_TRUE(openrouter_test::hasLineEnding(
      lines,
      "Tag consolidation: retrying malformed OpenRouter response with smaller batches (size=50 -> 25)"));
  // Half of 25 would be 12, but the piece size stays at 20, which leaves a second piece of 5.
  EXPECT_TRUE(openrouter_test::hasLineEnding(
      lines,
      "Tag consolidation: retrying malformed OpenRouter response with smaller batches (size=25 -> 20)"));
  EXPECT_TRUE(openrouter_test::hasLineEnding(
      lines, "Tag consolidation: sub-batch still malformed after split (size=25)"));
}

TEST_F(TagModelClustering, EveryPieceMalformedIsAnInvalidResponseAndEveryReplyIsPaidFor) {
  // 50, 25 (20 and 5), 25 (20 and 5).
  for (int index = 0; index < 7; ++index) reply("no", 0.001);
  const auto result = cluster(distinctTags(50));
  // With no readable piece at all the whole call fails, unlike the test above where one half
  // succeeded.
  EXPECT_EQ(openrouter_test::errorAs<Service::Error>(result.error),
            Service::Error(Service::Error::Kind::invalidModelResponse));
  EXPECT_EQ(chatBodies().size(), 7u);
  // There are two layers of optional: the outer one says that the call returned a value, the inner
  // one whether the cost is known.
  const std::optional<double> cost = *run(consolidation->currentAnalysisCostSoFarUSD()).value;
  ASSERT_TRUE(cost);
  // Seven replies at 0.001 each. The sum is compared with a tolerance because repeated adding of
  // 0.001 is not exact in binary.
  EXPECT_NEAR(*cost, 0.007, 1e-12);
}

// Twenty is the size at which splitting stops, so the first unreadable reply is final and one
// queued reply is enough.
TEST_F(TagModelClustering, MalformedBatchOfTwentyIsNotSplit) {
  reply("no");
  const auto result = cluster(distinctTags(20));
  EXPECT_TRUE(result.error);
  EXPECT_EQ(chatBodies().size(), 1u);
}

// 97 tags are one more than a batch holds, which is the smallest input that brings in the second
// pass. No first-pass cluster merges anything, so all 97 groups reach it.
TEST_F(TagModelClustering, LargeSetsGoInBatchesWithAMergingPassAndTheCostAddsUp) {
  reply(R"({"clusters":[]})", 0.001);
  reply(R"({"clusters":[]})", 0.002);
  std::optional<openrouter_test::Running<std::vector<Service::TagConsolidationProposal>>> result;
  const std::vector<std::string> lines =
      testing_support::printedLines([&] { result = cluster(distinctTags(97)); });
  ASSERT_TRUE(result->value);
  EXPECT_TRUE(result->value->empty());
  EXPECT_TRUE(openrouter_test::hasLineEnding(
      lines, "\u2139\ufe0f Tag consolidation: batching OpenRouter clustering (groups=97, batchSize=96)"));
  // The first pass asks for the first 96 only (the batch of one needs no request); the second pass
  // for all 97 groups it formed.
  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(
      bodies[0].at("messages").at(1).at("content").get<std::string>().ends_with("- tag095 (1 items)"));
  EXPECT_TRUE(
      bodies[1].at("messages").at(1).at("content").get<std::string>().ends_with("- tag096 (1 items)"));
  const std::optional<double> cost = *run(consolidation->currentAnalysisCostSoFarUSD()).value;
  ASSERT_TRUE(cost);
  EXPECT_NEAR(*cost, 0.003, 1e-12);
}

TEST_F(TagModelClustering, SynonymsInDifferentFirstPassBatchesMeetInTheSecondPass) {
  // 95 numbered tags and the two below make 97 groups, so the batch limit of 96 falls just before
  // the last one.
  Actor::TagUsage usage = distinctTags(95);
  usage["AI"] = {200, 201};
  usage["Yapay Zeka"] = {202};
  // In group order "AI" opens the first batch of 96 and "Yapay Zeka" is the second batch alone.
  reply(R"({"clusters":[]})");
  // This cluster is valid only in the second pass, where both names are candidates of the same
  // request. In the first pass "Yapay Zeka" was never offered together with "AI".
  reply(clusterReply("AI", {"AI", "Yapay Zeka"}, 0.88));
  const auto result = cluster(usage);
  ASSERT_TRUE(result.value);
  ASSERT_EQ(result.value->size(), 1u);
  EXPECT_EQ(result.value->front().canonicalTag, "AI");
  EXPECT_EQ(result.value->front().aliases, std::vector<std::string>{"Yapay Zeka"});
  EXPECT_DOUBLE_EQ(result.value->front().confidence, 0.88);
  EXPECT_EQ(chatBodies().size(), 2u);
}

TEST_F(TagModelClustering, AnalysisJoinsDeterministicAndModelProposalsOfTheScopeOnly) {
  // Item 14 is deleted, item 15 sits in an inactive source and item 16 in a source of set "B". The
  // tags given to them below must reach neither the counts nor the prompt.
  exec(
      "INSERT INTO sets(id, name) VALUES('B', 'Two');"
      "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES"
      "  (2, 'folder', 'ns-inactive', 'A', 0), (3, 'folder', 'ns-other', 'B', 1);"
      "INSERT INTO items(id, source_id, item_id, display_name, title, content, modified_at, deleted) VALUES"
      "  (12, 1, 'c', 'c', 'C', 'c', 1735600000, 0), (13, 1, 'd', 'd', 'D', 'd', 1735600000, 0),"
      "  (14, 1, 'e', 'e', 'E', 'e', 1735600000, 1), (15, 2, 'f', 'f', 'F', 'f', 1735600000, 0),"
      "  (16, 3, 'g', 'g', 'G', 'g', 1735600000, 0);");
  addTag(10, "Machine Learning", "llm");
  addTag(10, "Python", "llm");
  addTag(11, "MachineLearning", "llm");
  addTag(11, "ML", "llm");
  addTag(12, "AI", "llm");
  addTag(12, "Explicit", "explicit");
  addTag(13, "Artificial Intelligence", "llm");
  addTag(14, "Deleted Tag", "llm");
  addTag(15, "Inactive Tag", "llm");
  addTag(16, "Other Set Tag", "llm");
  reply(clusterReply("AI", {"AI", "Artificial Intelligence"}, 0.9), 0.0004);

  const auto result = run(consolidation->analyze(Service::Scope::currentSetActiveSources));
  ASSERT_TRUE(result.value);
  const Service::TagConsolidationPlan& plan = *result.value;
  EXPECT_EQ(plan.scopeSignature, (Service::ScopeSignature{"A", {"ns-folder"}}));
  // Items 10 and 11 bring two model tags each, items 12 and 13 one each, and no text repeats, so
  // both totals are 6. "Explicit" is left out because it was not assigned by the model.
  EXPECT_EQ(plan.totalDistinctLLMTags, 6);
  EXPECT_EQ(plan.totalLLMTagAssignments, 6);
  ASSERT_EQ(plan.proposals.size(), 2u);
  // Equal affected counts: the deterministic 1.0 before the model's 0.9.
  EXPECT_EQ(plan.proposals[0].canonicalTag, "Machine Learning");
  EXPECT_EQ(plan.proposals[0].aliases, std::vector<std::string>{"MachineLearning"});
  EXPECT_EQ(plan.proposals[0].origin, Origin::deterministic);
  // At equal usage the better styled text is kept, whatever the model named.
  EXPECT_EQ(plan.proposals[1].canonicalTag, "Artificial Intelligence");
  EXPECT_EQ(plan.proposals[1].aliases, std::vector<std::string>{"AI"});
  EXPECT_EQ(plan.proposals[1].affectedItemCount, 1);
  EXPECT_EQ(plan.proposals[1].origin, Origin::llm);

  const std::vector<nlohmann::json> bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The two spellings of Machine Learning are one candidate with the items 10 and 11 together. It
  // comes first because its group has two members; the single-member groups follow in text order.
  EXPECT_TRUE(bodies[0]
                  .at("messages")
                  .at(1)
                  .at("content")
                  .get<std::string>()
                  .ends_with("- Machine Learning (2 items)\n- AI (1 items)\n- Artificial Intelligence (1 "
                             "items)\n- ML (1 items)\n- Python "
                             "(1 items)"));
  EXPECT_EQ(*run(consolidation->currentAnalysisProgressSnapshot()).value, Actor::completedAnalysisProgress());
  const std::optional<double> cost = *run(consolidation->currentAnalysisCostSoFarUSD()).value;
  ASSERT_TRUE(cost);
  EXPECT_NEAR(*cost, 0.0004, 1e-12);
}

// An unreadable model answer does not fail the analysis: the plan still holds what pre-grouping
// found. Two pre-groups are too few to split, so one reply is all that is asked for.
TEST_F(TagModelClustering, AnalysisKeepsDeterministicProposalsWhenEveryBatchIsMalformed) {
  addTag(10, "Machine Learning", "llm");
  addTag(10, "Python", "llm");
  addTag(11, "MachineLearning", "llm");
  reply("unreadable");
  std::optional<openrouter_test::Running<Service::TagConsolidationPlan>> result;
  const std::vector<std::string> lines = testing_support::printedLines(
      [&] { result = run(consolidation->analyze(Service::Scope::currentSetActiveSources)); });
  ASSERT_TRUE(result->value);
  ASSERT_EQ(result->value->proposals.size(), 1u);
  EXPECT_EQ(result->value->proposals[0].canonicalTag, "Machine Learning");
  EXPECT_EQ(result->value->proposals[0].origin, Origin::deterministic);
  // Counts the matching lines instead of looking for one, so that a repeated warning fails the
  // test too.
  int warnings = 0;
  for (const std::string& line : lines) {
    warnings += line.ends_with(
                    "\u26a0\ufe0f Tag consolidation: OpenRouter clustering was malformed for all attempted "
                    "batches; continuing with deterministic proposals only")
                    ? 1
                    : 0;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(run(consolidation->currentAnalysisProgressSnapshot()).value->detailText, "Analysis complete");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
