// The local AI start-up gate: its decisions, the revision that moves only with a real change, the
// decision in force at a moment, and consistent reads while another thread publishes.
#include "ai/LocalAIStartupGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using Decision = LocalAIStartupDecision;

// Exercises a store that hands out a decision together with a revision number, and the rules for
// reading such a snapshot. Publishing compares the new decision with the stored one and raises the
// revision only if they differ; a snapshot then judges its decision against a moment the caller
// passes in. One test reads while a second thread publishes, to show that decision and revision
// travel as a pair. This fixed instant serves as the back-off date throughout, so no result
// depends on the real time.
const std::chrono::system_clock::time_point kT{std::chrono::seconds(1735689600)};

TEST(LocalAIStartupGateStore, RevisionMovesOnlyWhenTheDecisionChanges) {
  LocalAIStartupGateStore store;
  EXPECT_EQ(store.snapshot(), (LocalAIStartupGateSnapshot{Decision::allowed(), 0}));

  struct Step {
    Decision publish;
    std::uint64_t revision;
  };
  // A decision with the same kind and payload keeps the revision, as the second backingOff(kT)
  // stays at 1. A back-off one second later or another pause text is a real change and adds one.
  const Step steps[] = {
      {Decision::allowed(), 0},
      {Decision::backingOff(kT), 1},
      {Decision::backingOff(kT), 1},
      {Decision::backingOff(kT + 1s), 2},
      {Decision::terminalPaused("gave up"), 3},
      {Decision::terminalPaused("gave up"), 3},
      {Decision::terminalPaused("gave up again"), 4},
      {Decision::allowed(), 5},
  };
  for (const Step& step : steps) {
    const LocalAIStartupGateSnapshot published = store.publish(step.publish);
    EXPECT_EQ(published, (LocalAIStartupGateSnapshot{step.publish, step.revision}));
    EXPECT_EQ(store.snapshot(), published);
  }
}

TEST(LocalAIStartupGateSnapshot, EffectiveDecisionAtAMoment) {
  struct Case {
    const char* name;
    Decision stored;
    std::chrono::system_clock::time_point at;
    Decision expected;
  };
  // The back-off ends exactly at its date: 1 ms before kT it still holds, at kT start-up is
  // allowed. A terminal pause has no date and does not lapse, even a year on.
  const Case cases[] = {
      {"backing off, before the date", Decision::backingOff(kT), kT - 1ms, Decision::backingOff(kT)},
      {"backing off, at the date", Decision::backingOff(kT), kT, Decision::allowed()},
      {"backing off, after the date", Decision::backingOff(kT), kT + 1h, Decision::allowed()},
      {"paused for good, much later", Decision::terminalPaused("why"), kT + 24h * 365,
       Decision::terminalPaused("why")},
      {"allowed", Decision::allowed(), kT, Decision::allowed()},
  };
  for (const Case& c : cases) {
    const LocalAIStartupGateSnapshot snapshot{c.stored, 4};
    EXPECT_EQ(snapshot.effectiveDecision(c.at), c.expected) << c.name;
    // Judging never changes what is stored.
    EXPECT_EQ(snapshot.decision, c.stored) << c.name;
  }
}

TEST(LocalAIStartupDecision, EqualByCaseAndTheCasesOwnPayload) {
  EXPECT_EQ(Decision::backingOff(kT), Decision::backingOff(kT));
  EXPECT_NE(Decision::backingOff(kT), Decision::backingOff(kT + 1ns));
  EXPECT_NE(Decision::terminalPaused("a"), Decision::terminalPaused("b"));
  EXPECT_NE(Decision::allowed(), Decision::terminalPaused(""));
  // A payload the case does not carry takes no part.
  Decision allowedWithStrayDate = Decision::allowed();
  allowedWithStrayDate.until = kT;
  allowedWithStrayDate.detail = "stray";
  EXPECT_EQ(allowedWithStrayDate, Decision::allowed());
}

TEST(LocalAIStartupGateStore, ReadersNeverSeeADecisionWithAnotherRevision) {
  // The writer alternates, so odd revisions always hold the back-off and even ones "allowed".
  LocalAIStartupGateStore store;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    // Neighbouring publishes differ, so each raises the revision by one: i = 0 gives revision 1
    // with the back-off, i = 1 gives 2 with "allowed", and the last gives 20000.
    for (int i = 0; i < 20000; ++i)
      store.publish(i % 2 == 0 ? Decision::backingOff(kT) : Decision::allowed());
    done = true;
  });
  std::uint64_t lastRevision = 0;
  bool consistent = true;
  while (!done && consistent) {
    const LocalAIStartupGateSnapshot snapshot = store.snapshot();
    // A torn read would pair, say, revision 7 with "allowed" and fail the first half. The second
    // half demands that revisions never run backwards for one reader.
    consistent = (snapshot.revision % 2 == 1) == (snapshot.decision.kind == Decision::Kind::backingOff) &&
                 snapshot.revision >= lastRevision;
    // EXPECT rather than ASSERT: returning early would destroy a thread not yet joined, which ends
    // the program. The loop condition stops at the first failure instead.
    EXPECT_TRUE(consistent) << "revision " << snapshot.revision << " after " << lastRevision;
    lastRevision = snapshot.revision;
  }
  writer.join();
  EXPECT_EQ(store.snapshot().revision, 20000u);
}

TEST(LocalAIStartupGateDependencies, OneProductionStoreForTheProgram) {
  EXPECT_EQ(&LocalAIStartupGateDependencies::productionStore(),
            &LocalAIStartupGateDependencies::productionStore());
  // This store is shared by the whole process, so the check relies on no earlier test having
  // published to it.
  EXPECT_EQ(LocalAIStartupGateDependencies::productionStore().snapshot().decision, Decision::allowed());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
