/*
 * Checks how the registry issues, renews and withdraws the pair of run tokens, one for ingestion
 * and one for the pipeline, that stand for one registration of a source. A token is judged by its
 * source generation and by whether its domain is still valid, and an ingestion token of a
 * Set-owned source also by the selection generation, which moves on with a Set switch. The fixture
 * gives each test a new registry on a manual clock, and one counter numbers the sources, so the
 * generations expected in a test depend on the exact order of the calls before them. Log lines are
 * captured from stdout, which lets a test assert silence as well as text. The later tests cover
 * tracked work, its cancel callbacks and the lock that spans a check and the body it guards.
 */
#include "database/sources/SourceLifecycleRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostics/LogManager.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Domains = SourceLifecycleRegistry::Domains;

const std::string kLinePrefix = ".sources - \u2139\uFE0F [SourceLifecycle] ";
const Domains kBoth = {SourceRunDomain::ingestion, SourceRunDomain::pipeline};

// Adds the newline too, so an expectation covers the complete captured output and an additional or
// missing log line makes it fail.
std::string line(const std::string& text) { return kLinePrefix + text + "\n"; }

// Active, not internal and of type "folder". The default namespace "ns" has to agree with the one
// passed to invalidateSource and to the look-ups by namespace.
SourceIdentity setSource(std::int64_t id, const std::string& setId,
                         const std::string& sourceNamespace = "ns") {
  return SourceIdentity(id, sourceNamespace, SourceLifecycleOwnership::set(setId), "folder", true, false);
}

// Active and internal without a Set, which is the combination that qualifies for registration as a
// global source.
SourceIdentity globalSource(std::int64_t id) {
  return SourceIdentity(id, "helpdocs://docs", SourceLifecycleOwnership::globalInternal(), "helpdocs", true,
                        true);
}

// Whether another thread can take the registry's lock now, i.e. nobody holds it.
bool lockIsFree(SourceLifecycleRegistry& registry) {
  bool acquired = false;
  // The probe needs a thread of its own because the registry's lock can be taken again by the
  // thread that holds it, so try_lock on the caller's thread would succeed even while the lock is
  // held. The join makes the result visible before it is read.
  std::thread probe([&] {
    acquired = registry.lock().try_lock();
    if (acquired) registry.lock().unlock();
  });
  probe.join();
  return acquired;
}

class SourceLifecycleRegistryTest : public ::testing::Test {
 protected:
  // The log manager is shared by the whole process and one test below changes its level, so the
  // level is set again before each test that compares captured lines.
  void SetUp() override { LogManager::shared().setLogLevel(LogLevel::full); }

  // Returns what the body wrote to stdout. Captures cannot be nested, and an expectation that
  // fails inside the body prints into the captured text as well, so it can cause a second mismatch
  // outside.
  std::string captured(const std::function<void()>& body) {
    CaptureStdout();
    body();
    return GetCapturedStdout();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller goes on with default tokens instead of reading an empty optional.
  SourceLifecycleRegistry::Tokens registered(const SourceIdentity& identity) {
    auto tokens = registry.registerIdentity(identity);
    EXPECT_TRUE(tokens.has_value());
    return tokens.value_or(SourceLifecycleRegistry::Tokens{});
  }

  // Members are constructed in the order of declaration: the clock needs the executor and the
  // registry needs the clock, so these lines must not be reordered.
  platform::ManualExecutor executor;
  platform::ManualClock clock{executor};
  SourceLifecycleRegistry registry{clock};
};

TEST_F(SourceLifecycleRegistryTest, RegisteringIssuesTwoDistinctTokensOnceAndKeepsTheGeneration) {
  std::optional<SourceLifecycleRegistry::Tokens> first;
  EXPECT_EQ(captured([&] { first = registry.registerIdentity(setSource(7, "A")); }),
            line("issued sourceId=7 ownership=set:A generation=1"));
  ASSERT_TRUE(first);
  EXPECT_NE(first->ingestion, first->pipeline);
  // Tokens also serve as hash keys, so the two domains of one source have to give different hashes
  // here, although their source and generation are equal.
  EXPECT_NE(std::hash<SourceRunToken>{}(first->ingestion), std::hash<SourceRunToken>{}(first->pipeline));
  EXPECT_EQ(first->ingestion.sourceGeneration, 1u);
  // The selection generation starts at zero and changes only with advanceSelection, not when a
  // source is registered.
  EXPECT_EQ(first->ingestion.selectionGeneration, 0u);
  EXPECT_EQ(first->ingestion.domain, SourceRunDomain::ingestion);
  EXPECT_EQ(first->pipeline.domain, SourceRunDomain::pipeline);
  EXPECT_EQ(first->ingestion.sourceNamespace, "ns");
  EXPECT_EQ(first->ingestion.owningSetId(), "A");

  std::optional<SourceLifecycleRegistry::Tokens> second;
  // Registering an unchanged identity again writes no line and returns equal tokens, so callers
  // may repeat it without making running work stale.
  EXPECT_EQ(captured([&] { second = registry.registerIdentity(setSource(7, "A")); }), "");
  EXPECT_EQ(second, first);
  EXPECT_TRUE(registry.isCurrent(first->ingestion));
  EXPECT_TRUE(registry.isCurrent(first->pipeline));
}

TEST_F(SourceLifecycleRegistryTest, IdentitiesThatDoNotQualifyAreNotRegisteredAndChangeNothing) {
  // Takes generation 1 for source 7. The refused identities below use the same id, so one that was
  // accepted or removed the entry would make these tokens stale.
  const auto tokens = registered(setSource(7, "A"));
  SourceIdentity inactive = setSource(7, "A", "other");
  inactive.isActive = false;
  SourceIdentity globalNotInternal = globalSource(7);
  globalNotInternal.isInternal = false;
  // The refusals cover an inactive source, a global one that is not internal, and a Set id that is
  // empty, blank or passed as an empty string in place of an ownership.
  const std::vector<SourceIdentity> refused = {
      inactive,
      globalNotInternal,
      setSource(7, ""),
      setSource(7, " \n"),
      SourceIdentity(7, "ns", std::string(), "folder", true, false),
  };
  for (const SourceIdentity& identity : refused) {
    EXPECT_EQ(captured([&] { EXPECT_EQ(registry.registerIdentity(identity), std::nullopt); }), "");
    EXPECT_EQ(registry.registerFresh(identity), std::nullopt);
  }
  EXPECT_TRUE(registry.isCurrent(tokens.ingestion));
  EXPECT_TRUE(registry.isCurrent(tokens.pipeline));
  EXPECT_EQ(registry.token(7, SourceRunDomain::ingestion), tokens.ingestion);

  // Generation 2 for the next accepted source shows that the ten refused calls above, five
  // identities through two methods, did not use up a number.
  std::optional<SourceLifecycleRegistry::Tokens> global;
  EXPECT_EQ(captured([&] { global = registry.registerIdentity(globalSource(3)); }),
            line("issued sourceId=3 ownership=global-internal generation=2"));
  ASSERT_TRUE(global);
  EXPECT_EQ(global->pipeline.owningSetId(), std::nullopt);
}

TEST_F(SourceLifecycleRegistryTest, ChangedRegistrationIssuesANewGenerationAndStalesOldTokens) {
  // Each change touches one field other than the id. Any one of them makes it a different
  // registration, even when the owning Set stays the same.
  const std::vector<std::function<void(SourceIdentity&)>> changes = {
      [](SourceIdentity& i) { i.sourceNamespace = "ns2"; },
      [](SourceIdentity& i) { i.type = "obsidian"; },
      [](SourceIdentity& i) { i.isInternal = true; },
      [](SourceIdentity& i) { i.ownership = SourceLifecycleOwnership::set("B"); },
  };
  for (std::size_t index = 0; index < changes.size(); ++index) {
    SCOPED_TRACE(index);
    // Each round uses its own source id, so entries of earlier rounds cannot interfere. A round
    // takes two generations, 1 and 2 for id 10, then 3 and 4 for id 11, hence the difference of
    // one below.
    const std::int64_t id = 10 + static_cast<std::int64_t>(index);
    const SourceIdentity original = setSource(id, "A");
    const auto before = registered(original);
    SourceIdentity changed = original;
    changes[index](changed);
    const auto after = registered(changed);
    EXPECT_EQ(after.ingestion.sourceGeneration, before.ingestion.sourceGeneration + 1);
    EXPECT_FALSE(registry.isCurrent(before.ingestion));
    EXPECT_FALSE(registry.isCurrent(before.pipeline));
    EXPECT_TRUE(registry.isCurrent(after.ingestion));
    // The look-up by identity follows the entry, not the stale description.
    EXPECT_EQ(registry.token(original, SourceRunDomain::pipeline), std::nullopt);
    EXPECT_EQ(registry.token(changed, SourceRunDomain::pipeline), after.pipeline);
  }
}

// registerIdentity would return the existing tokens for this unchanged identity. registerFresh
// replaces them, so work started under the old pair is cut off.
TEST_F(SourceLifecycleRegistryTest, RegisterFreshAlwaysMovesToANewGeneration) {
  const auto before = registered(setSource(7, "A"));
  std::optional<SourceLifecycleRegistry::Tokens> fresh;
  EXPECT_EQ(captured([&] { fresh = registry.registerFresh(setSource(7, "A")); }),
            line("issued fresh sourceId=7 ownership=set:A generation=2"));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(registry.isCurrent(before.ingestion));
  EXPECT_TRUE(registry.isCurrent(fresh->ingestion));
  EXPECT_TRUE(registry.isCurrent(fresh->pipeline));
}

TEST_F(SourceLifecycleRegistryTest, InvalidatingBothDomainsStalesEverythingAndTheNextRegisterIsNew) {
  const auto tokens = registered(setSource(7, "A"));
  // The id, the namespace and the Set must all match the entry for the invalidation to take
  // effect, and the line lists the withdrawn domains.
  EXPECT_EQ(captured([&] { EXPECT_TRUE(registry.invalidateSource(7, "ns", "A", kBoth, "source-remove")); }),
            line("invalidated sourceId=7 domains=ingestion,pipeline reason=source-remove"));
  EXPECT_FALSE(registry.isCurrent(tokens.ingestion));
  EXPECT_FALSE(registry.isCurrent(tokens.pipeline));
  EXPECT_EQ(registry.token(7, SourceRunDomain::ingestion), std::nullopt);
  EXPECT_EQ(registry.token(7, SourceRunDomain::pipeline), std::nullopt);
  // The look-up by namespace must agree with the look-up by id and must not return a withdrawn
  // entry.
  EXPECT_EQ(registry.token("ns", "A", SourceRunDomain::ingestion), std::nullopt);

  // The invalidation took generation 2.
  EXPECT_EQ(captured([&] { registered(setSource(7, "A")); }),
            line("issued sourceId=7 ownership=set:A generation=3"));
}

TEST_F(SourceLifecycleRegistryTest, InvalidatingOnlyThePipelineLeavesIngestionCurrent) {
  const auto tokens = registered(setSource(7, "A"));
  EXPECT_EQ(captured([&] {
              EXPECT_TRUE(registry.invalidateSource(7, "ns", "A", {SourceRunDomain::pipeline}, "drained"));
            }),
            line("invalidated sourceId=7 domains=pipeline reason=drained"));
  EXPECT_TRUE(registry.isCurrent(tokens.ingestion));
  EXPECT_FALSE(registry.isCurrent(tokens.pipeline));
  // The token still equals the first one, so withdrawing a single domain left the source
  // generation at 1. A new generation would have made the ingestion token stale too.
  EXPECT_EQ(registry.token(7, SourceRunDomain::ingestion), tokens.ingestion);
  EXPECT_EQ(registry.token(7, SourceRunDomain::pipeline), std::nullopt);
}

TEST_F(SourceLifecycleRegistryTest, InvalidationAimedAtAnotherIncarnationChangesNothing) {
  const auto tokens = registered(setSource(7, "A"));
  const auto global = registered(globalSource(3));
  struct Case {
    std::int64_t id;
    std::string sourceNamespace;
    std::string setId;
  };
  // In order: another namespace, another Set, a Set id that differs only in case, an id that was
  // not registered, and a global source addressed with an empty Set id. The last one shows that
  // this call does not reach global sources.
  const std::vector<Case> cases = {
      {7, "other", "A"}, {7, "ns", "B"}, {7, "ns", "a"}, {8, "ns", "A"}, {3, "helpdocs://docs", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captured([&] {
                EXPECT_FALSE(registry.invalidateSource(c.id, c.sourceNamespace, c.setId, kBoth, "x"));
              }),
              "");
  }
  EXPECT_TRUE(registry.isCurrent(tokens.ingestion));
  EXPECT_TRUE(registry.isCurrent(tokens.pipeline));
  EXPECT_TRUE(registry.isCurrent(global.ingestion));
}

TEST_F(SourceLifecycleRegistryTest, GenerationsComeFromOneCounterAcrossSources) {
  registered(setSource(7, "A"));                                     // 1
  registered(setSource(8, "A", "other"));                            // 2
  EXPECT_TRUE(registry.invalidateSource(7, "ns", "A", kBoth, "x"));  // 3
  // Nothing left to withdraw, yet a repeated invalidation still moves the generation on.
  EXPECT_TRUE(registry.invalidateSource(7, "ns", "A", kBoth, "x"));  // 4
  // An empty set of domains withdraws nothing itself, but both domains are already gone, so the
  // entry moves to a new generation as in the repeated call above.
  EXPECT_TRUE(registry.invalidateSource(7, "ns", "A", {}, "x"));     // 5
  EXPECT_EQ(captured([&] { registered(setSource(7, "A")); }),
            line("issued sourceId=7 ownership=set:A generation=6"));
  // The counter is shared but each entry keeps the number it was given, so the changes to source 7
  // leave source 8 at generation 2.
  EXPECT_EQ(registry.token(8, SourceRunDomain::ingestion)->sourceGeneration, 2u);
}

TEST_F(SourceLifecycleRegistryTest, ASetSwitchStalesIngestionTokensOfSetSourcesOnly) {
  const auto a = registered(setSource(7, "A"));
  const auto b = registered(setSource(8, "B"));
  const auto global = registered(globalSource(3));

  // The switch raises the selection generation from 0 to 1. Ingestion tokens of Set-owned sources
  // carry the old 0 and stop being current, whichever Set owns them, while pipeline tokens and
  // global sources are not held to it.
  EXPECT_EQ(captured([&] { registry.advanceSelection("A", "set-switch:B"); }),
            line("selection generation=1 outgoingSetId=A reason=set-switch:B"));
  EXPECT_FALSE(registry.isCurrent(a.ingestion));
  EXPECT_FALSE(registry.isCurrent(b.ingestion));
  EXPECT_TRUE(registry.isCurrent(a.pipeline));
  EXPECT_TRUE(registry.isCurrent(b.pipeline));
  EXPECT_TRUE(registry.isCurrent(global.ingestion));
  EXPECT_TRUE(registry.isCurrent(global.pipeline));

  // The outgoing Set lost its ingestion domain; the other Set only needs fresh tokens.
  EXPECT_EQ(registry.token(7, SourceRunDomain::ingestion), std::nullopt);
  // Source 8 needs no new registration: its ingestion domain is intact, so a look-up hands out a
  // token with the new selection generation.
  const auto bAgain = registry.token(8, SourceRunDomain::ingestion);
  ASSERT_TRUE(bAgain);
  EXPECT_EQ(bAgain->selectionGeneration, 1u);
  EXPECT_TRUE(registry.isCurrent(*bAgain));

  std::optional<SourceLifecycleRegistry::Tokens> aAgain;
  // No line is written because the pipeline domain of source 7 survived the switch. Registering
  // brings the ingestion domain back under the same source generation, unlike the case where both
  // domains are gone.
  EXPECT_EQ(captured([&] { aAgain = registry.registerIdentity(setSource(7, "A")); }), "");
  ASSERT_TRUE(aAgain);
  EXPECT_EQ(aAgain->ingestion.sourceGeneration, a.ingestion.sourceGeneration);
  EXPECT_EQ(aAgain->ingestion.selectionGeneration, 1u);
  EXPECT_TRUE(registry.isCurrent(aAgain->ingestion));
  // Only the selection generation may differ from the earlier pipeline token, so the expected
  // value is a copy with that one field changed.
  SourceRunToken expectedPipeline = a.pipeline;
  expectedPipeline.selectionGeneration = 1;
  EXPECT_EQ(aAgain->pipeline, expectedPipeline);
  // The pipeline token from before the switch is a different key but still honoured.
  EXPECT_TRUE(registry.isCurrent(a.pipeline));
}

TEST_F(SourceLifecycleRegistryTest, SelectionAdvancesWithoutAnOutgoingSetSilently) {
  const auto a = registered(setSource(7, "A"));
  const std::uint64_t snapshot = registry.selectionGenerationSnapshot();
  EXPECT_TRUE(registry.isSelectionGenerationCurrent(snapshot));
  // A missing and an empty outgoing Set are treated alike: each call moves the selection on by one
  // without a line, which gives the snapshot plus two.
  EXPECT_EQ(captured([&] {
              registry.advanceSelection(std::nullopt, "set-switch:A");
              registry.advanceSelection("", "set-switch:A");
            }),
            "");
  EXPECT_EQ(registry.selectionGenerationSnapshot(), snapshot + 2);
  EXPECT_FALSE(registry.isSelectionGenerationCurrent(snapshot));
  EXPECT_FALSE(registry.isCurrent(a.ingestion));
  // No Set lost its ingestion domain.
  const auto renewed = registry.token(7, SourceRunDomain::ingestion);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->selectionGeneration, 2u);
}

TEST_F(SourceLifecycleRegistryTest, PipelineDrainAfterASwitchRetiresTheOutgoingSet) {
  // The registrations take generations 1 to 4 in this order. Source 9 comes before source 3 so
  // that the sorted result further down cannot be mistaken for the order of registration.
  registered(setSource(9, "A", "n9"));
  const auto a3 = registered(setSource(3, "A", "n3"));
  registered(setSource(5, "B", "n5"));
  registered(globalSource(1));

  // A Set without registered sources gives an empty list and writes nothing.
  EXPECT_EQ(captured([&] { EXPECT_TRUE(registry.invalidateSet("C", kBoth, "x").empty()); }), "");

  // This withdraws the ingestion domain of the two sources of A, so the pipeline invalidation that
  // follows removes the last domain they have.
  registry.advanceSelection("A", "set-switch:B");
  std::vector<std::int64_t> ids;
  EXPECT_EQ(captured([&] {
              ids = registry.invalidateSet("A", {SourceRunDomain::pipeline}, "set-switch-superseded");
            }),
            line("invalidated setId=A sources=2 reason=set-switch-superseded"));
  // The returned ids are in ascending order although source 9 was registered first. Source 5 of
  // Set B and the global source 1 are not among them.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 9}));
  EXPECT_FALSE(registry.isCurrent(a3.pipeline));
  EXPECT_TRUE(registry.token(5, SourceRunDomain::pipeline).has_value());
  EXPECT_TRUE(registry.token(1, SourceRunDomain::pipeline).has_value());

  // Both domains gone: each retired source took a generation (5, 6) and coming back to the Set
  // starts a new incarnation.
  EXPECT_EQ(captured([&] { registered(setSource(3, "A", "n3")); }),
            line("issued sourceId=3 ownership=set:A generation=7"));
}

TEST_F(SourceLifecycleRegistryTest, NamespaceLookUpTakesTheLowestCurrentSetOwnedId) {
  registered(setSource(9, "A"));
  registered(setSource(4, "A"));
  // The global source has the lowest id and the same namespace, so it would win if the look-up did
  // not restrict itself to sources owned by the Set asked for.
  registered(SourceIdentity(2, "ns", SourceLifecycleOwnership::globalInternal(), "helpdocs", true, true));

  EXPECT_EQ(registry.token("ns", "A", SourceRunDomain::pipeline)->sourceId, 4);
  EXPECT_EQ(registry.token("ns", "a", SourceRunDomain::pipeline), std::nullopt);
  EXPECT_EQ(registry.token("ns", "", SourceRunDomain::pipeline), std::nullopt);
  EXPECT_EQ(registry.token("NS", "A", SourceRunDomain::pipeline), std::nullopt);

  // Withdrawing only the pipeline domain of source 4 shows that the candidates are chosen for each
  // domain: the pipeline look-up moves on to 9 while ingestion still finds 4.
  registry.invalidateSource(4, "ns", "A", {SourceRunDomain::pipeline}, "x");
  EXPECT_EQ(registry.token("ns", "A", SourceRunDomain::pipeline)->sourceId, 9);
  EXPECT_EQ(registry.token("ns", "A", SourceRunDomain::ingestion)->sourceId, 4);
}

TEST_F(SourceLifecycleRegistryTest, IdentityLookUpIgnoresTheActiveFlag) {
  const auto tokens = registered(setSource(7, "A"));
  // Registration refuses an inactive identity, but this look-up still finds the entry by it,
  // because the active flag is not part of what is compared. The unregistered id 8 shows that the
  // id is.
  SourceIdentity inactive = setSource(7, "A");
  inactive.isActive = false;
  EXPECT_EQ(registry.token(inactive, SourceRunDomain::ingestion), tokens.ingestion);
  EXPECT_EQ(registry.token(setSource(8, "A"), SourceRunDomain::ingestion), std::nullopt);
}

TEST_F(SourceLifecycleRegistryTest, StaleRejectionsAreLoggedOncePerWindowWithTheSwallowedCount) {
  const auto tokens = registered(setSource(7, "A"));
  const std::string expected =
      "stale mutation rejected sourceId=7 ownership=set:A domain=ingestion generation=1 "
      "operation=ingestion.upsert";

  const auto reject = [&] { registry.noteStaleRejection(tokens.ingestion, "ingestion.upsert"); };

  EXPECT_EQ(captured([&] {
              // The first rejection at 0 ms writes a line. The nine at 500 to 4500 ms fall inside
              // the five seconds and are only counted, so the one at 5000 ms reports suppressed=9
              // and starts a new window.
              for (int i = 0; i < 10; ++i) {
                if (i > 0) clock.advance(500ms);
                reject();
              }
            }),
            line(expected + " suppressed=0"));
  clock.advance(500ms);
  EXPECT_EQ(captured(reject), line(expected + " suppressed=9"));

  // The window is measured from the last line written, and ends at exactly five seconds.
  clock.advance(4999ms);
  EXPECT_EQ(captured(reject), "");
  clock.advance(1ms);
  EXPECT_EQ(captured(reject), line(expected + " suppressed=1"));
}

TEST_F(SourceLifecycleRegistryTest, StaleRejectionWindowsAreKeptPerSourceDomainAndOperation) {
  const auto a = registered(setSource(7, "A"));
  const auto other = registered(setSource(17, "A", "n17"));
  // Opens the window for source 7, ingestion and "op" outside the capture. The clock does not move
  // after that, so the last call in the captured body is swallowed, while the other three differ
  // in domain, operation or source and write their own lines.
  registry.noteStaleRejection(a.ingestion, "op");
  const std::string out = captured([&] {
    registry.noteStaleRejection(a.pipeline, "op");
    registry.noteStaleRejection(a.ingestion, "op2");
    registry.noteStaleRejection(other.ingestion, "op");
    registry.noteStaleRejection(a.ingestion, "op");
  });
  EXPECT_EQ(
      out,
      line("stale mutation rejected sourceId=7 ownership=set:A domain=pipeline generation=1 operation=op "
           "suppressed=0") +
          line("stale mutation rejected sourceId=7 ownership=set:A domain=ingestion generation=1 "
               "operation=op2 suppressed=0") +
          line("stale mutation rejected sourceId=17 ownership=set:A domain=ingestion generation=2 "
               "operation=op suppressed=0"));
}

TEST_F(SourceLifecycleRegistryTest, WorkIsRecordedOnlyForCurrentTokensAndCancelledByDomain) {
  const auto tokens = registered(setSource(7, "A"));
  const auto other = registered(setSource(8, "A", "n8"));
  std::vector<std::string> cancelled;
  // Work is recorded under the source and domain of its token, which is how cancelTrackedWork
  // later selects the callbacks to run.
  const auto ingestionWork = registry.registerWork(tokens.ingestion, "filesystem-reconcile",
                                                   [&] { cancelled.push_back("ingestion"); });
  const auto pipelineWork =
      registry.registerWork(tokens.pipeline, "stage", [&] { cancelled.push_back("pipeline"); });
  const auto otherWork =
      registry.registerWork(other.ingestion, "scan", [&] { cancelled.push_back("other"); });
  ASSERT_TRUE(ingestionWork && pipelineWork && otherWork);
  EXPECT_NE(*ingestionWork, *pipelineWork);
  // The id has the text form of a version 4 UUID: 36 characters, with the version digit at index
  // 14, after groups of 8 and 4 digits and their two hyphens.
  EXPECT_EQ(ingestionWork->size(), 36u);
  EXPECT_EQ((*ingestionWork)[14], '4');

  // An empty set of domains selects no work and writes no line. It does not mean all domains.
  EXPECT_EQ(captured([&] { EXPECT_EQ(registry.cancelTrackedWork(7, {}), 0); }), "");
  EXPECT_EQ(captured([&] { EXPECT_EQ(registry.cancelTrackedWork(7, {SourceRunDomain::pipeline}), 1); }),
            line("cancelling sourceId=7 work=stage"));
  EXPECT_EQ(cancelled, std::vector<std::string>{"pipeline"});

  // Unregistering removes the work without running its callback, so "other" must not appear in the
  // list. An empty id and the id of cancelled work are accepted and ignored.
  registry.unregisterWork(otherWork);
  registry.unregisterWork(std::nullopt);
  registry.unregisterWork(pipelineWork);  // already gone
  EXPECT_EQ(registry.cancelTrackedWork(8, kBoth), 0);
  EXPECT_EQ(registry.cancelTrackedWork(7, kBoth), 1);
  // Cancelling takes the work off the record, so a second call finds nothing and the callback runs
  // only once.
  EXPECT_EQ(registry.cancelTrackedWork(7, kBoth), 0);
  EXPECT_EQ(cancelled, (std::vector<std::string>{"pipeline", "ingestion"}));

  registry.advanceSelection("A", "set-switch:B");
  // The switch made this token stale, so the work is refused with no id, and the callback would
  // not be reached by a later cancellation. The caller must check for that before it starts.
  EXPECT_EQ(registry.registerWork(tokens.ingestion, "filesystem-reconcile", [] {}), std::nullopt);
  EXPECT_EQ(registry.cancelTrackedWork(7, kBoth), 0);
}

TEST_F(SourceLifecycleRegistryTest, CancelCallbacksRunAfterTheLineWithTheLockReleased) {
  const auto tokens = registered(setSource(7, "A"));
  // Declared ahead of registerWork because the callback captures it by reference and reads it
  // later, when the id has been assigned.
  std::optional<SourceLifecycleRegistry::WorkId> id;
  bool lockWasFree = false;
  bool stillCurrent = false;
  id = registry.registerWork(tokens.ingestion, "filesystem-reconcile", [&] {
    // If the callbacks ran under the lock, the probe from another thread would fail here, and a
    // callback that waits for a thread needing the registry could block for good.
    lockWasFree = lockIsFree(registry);
    registry.unregisterWork(id);
    // Cancelling work does not withdraw the token. That takes an invalidation or a Set switch.
    stillCurrent = registry.isCurrent(tokens.ingestion);
    // Written to the same captured stream and flushed, so the comparison below proves that the log
    // line came before the callback.
    std::fputs("callback done\n", stdout);
    std::fflush(stdout);
  });
  ASSERT_TRUE(id);
  EXPECT_EQ(captured([&] { EXPECT_EQ(registry.cancelTrackedWork(7, kBoth), 1); }),
            line("cancelling sourceId=7 work=filesystem-reconcile") + "callback done\n");
  EXPECT_TRUE(lockWasFree);
  EXPECT_TRUE(stillCurrent);
}

TEST_F(SourceLifecycleRegistryTest, WithCurrentTokenRunsTheBodyOnlyForCurrentTokensUnderTheLock) {
  const auto tokens = registered(setSource(7, "A"));
  bool heldDuringBody = false;
  // The result of the body comes back inside an optional, so a caller can tell a stale token from
  // the value the body returned.
  const std::optional<int> value = registry.withCurrentToken(tokens.pipeline, [&] {
    heldDuringBody = !lockIsFree(registry);
    return 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(heldDuringBody);
  // With a body that returns nothing, the result only tells whether the body ran.
  EXPECT_TRUE(registry.withCurrentToken(tokens.pipeline, [] {}));

  registry.advanceSelection("A", "set-switch:B");
  bool ran = false;
  EXPECT_EQ(registry.withCurrentToken(tokens.ingestion,
                                      [&] {
                                        ran = true;
                                        return 1;
                                      }),
            std::nullopt);
  EXPECT_FALSE(registry.withCurrentToken(tokens.ingestion, [&] { ran = true; }));
  EXPECT_FALSE(ran);
  // The refusal path must release the lock as well, or the next thread would wait for it without
  // end.
  EXPECT_TRUE(lockIsFree(registry));
}

TEST_F(SourceLifecycleRegistryTest, WithCurrentTokenPassesTheBodysErrorOutWithTheLockReleased) {
  const auto tokens = registered(setSource(7, "A"));
  // The return type is spelled out because a lambda that only throws would be deduced as void, and
  // the test is about a body with a value.
  EXPECT_THROW(registry.withCurrentToken(tokens.ingestion, []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(lockIsFree(registry));
  EXPECT_TRUE(registry.isCurrent(tokens.ingestion));
}

TEST_F(SourceLifecycleRegistryTest, AGuardedMutationCanHoldTheLockAcrossCheckAndBody) {
  const auto tokens = registered(setSource(7, "A"));
  {
    // Holding the lock from the check to the end of the work keeps another thread from
    // invalidating the source in between. isCurrentLocked expects the caller to hold the lock
    // already.
    std::lock_guard guard(registry.lock());
    EXPECT_TRUE(registry.isCurrentLocked(tokens.ingestion));
    // Re-entry from the same thread, as the mutation's body and its callees do.
    EXPECT_TRUE(registry.isCurrent(tokens.ingestion));
    EXPECT_FALSE(lockIsFree(registry));
  }
  registry.invalidateSource(7, "ns", "A", kBoth, "source-remove");
  // The invalidation happened outside the guarded block, so the lock is taken again before
  // isCurrentLocked is called.
  std::lock_guard guard(registry.lock());
  EXPECT_FALSE(registry.isCurrentLocked(tokens.ingestion));
}

TEST_F(SourceLifecycleRegistryTest, ConcurrentRegistrationsNeverShareAGeneration) {
  LogManager::shared().setLogLevel(LogLevel::focused);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  // One list for each thread, created before the threads start, so push_back needs no lock and the
  // outer vector does not move while it is in use.
  std::vector<std::vector<std::uint64_t>> generations(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread reuses five ids of its own, for example 2000 to 2004 for thread 2, so the
        // threads meet only at the shared counter and not on the same source.
        const auto tokens = registry.registerFresh(setSource(t * 1000 + i % 5, "A", "n" + std::to_string(t)));
        generations[t].push_back(tokens->ingestion.sourceGeneration);
        // Mixes Set switches into the registrations. They move the selection generation only and
        // must not use up source generations, or the maximum checked below would exceed 400.
        if (i % 3 == 0) registry.advanceSelection("A", "x");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : generations) all.insert(list.begin(), list.end());
  // Four threads with 100 registrations each give 400 distinct numbers. Since the highest is also
  // 400, the numbers 1 to 400 were each issued once, without a duplicate or a gap.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread));
}

TEST(SourceLifecycleRegistrySharedTest, IsOneInstance) {
  // Comparing addresses shows that repeated calls return the same object. The tests above use
  // their own registry, so they leave no state in this one.
  EXPECT_EQ(&SourceLifecycleRegistry::shared(), &SourceLifecycleRegistry::shared());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
