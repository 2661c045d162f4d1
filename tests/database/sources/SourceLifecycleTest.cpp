/*
 * Pins the value behaviour of the types that name a source, a run of work on it and the outcome of
 * a change to it. Ownership is the shared building block: it is either Set-owned with an exact id
 * or global-internal, and both identities and run tokens embed it. Equality and hashing are
 * checked side by side because these values serve as keys in unordered containers, where a field
 * missing from either would merge or lose entries. Death tests cover the accessors that end the
 * process when the value they promise is absent.
 */
#include "database/sources/SourceLifecycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/sources/SourceRecords.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// T is deduced from the argument, so a test runs the same std::hash specialization that an
// unordered container would pick for that type.
template <typename T>
std::size_t hashOf(const T& value) {
  return std::hash<T>{}(value);
}

// Returns a fresh but equal token on each call, which lets a test tell value equality from object
// identity. The two generations must stay different (1 and 2), or the swap case further down would
// leave the token unchanged.
SourceRunToken sampleToken() {
  SourceRunToken token;
  token.sourceId = 7;
  token.sourceNamespace = "ns";
  token.type = "folder";
  token.isInternal = false;
  token.ownership = SourceLifecycleOwnership::set("A");
  token.sourceGeneration = 1;
  token.selectionGeneration = 2;
  token.domain = SourceRunDomain::ingestion;
  return token;
}

// Parsing is an exact match with no trimming and no case folding; anything else gives nullopt
// instead of a default domain.
TEST(SourceLifecycleDomainTest, ParsesOnlyTheExactRawValues) {
  EXPECT_EQ(sourceRunDomainFromString("ingestion"), SourceRunDomain::ingestion);
  EXPECT_EQ(sourceRunDomainFromString("pipeline"), SourceRunDomain::pipeline);
  // Each text breaks the match in one way: letter case, emptiness, leading space, trailing
  // newline, or a mere prefix ("ingest").
  for (const char* raw : {"Ingestion", "PIPELINE", "", " ingestion", "pipeline\n", "ingest"}) {
    EXPECT_EQ(sourceRunDomainFromString(raw), std::nullopt) << '"' << raw << '"';
  }
  // Round trip: the text a domain prints must parse back to the same domain, so toString and the
  // parser have to change together.
  for (const SourceRunDomain domain : kAllSourceRunDomains) {
    EXPECT_EQ(sourceRunDomainFromString(toString(domain)), domain);
  }
  // The order of the array is part of the contract too, not just its contents.
  EXPECT_EQ(kAllSourceRunDomains[0], SourceRunDomain::ingestion);
  EXPECT_EQ(kAllSourceRunDomains[1], SourceRunDomain::pipeline);
}

// The hash must come from the text "pipeline", not from the enumerator's number, so renumbering
// the enum would not change it.
TEST(SourceLifecycleDomainTest, HashIsTheHashOfTheRawValue) {
  EXPECT_EQ(hashOf(SourceRunDomain::pipeline), std::hash<std::string_view>{}("pipeline"));
  EXPECT_NE(hashOf(SourceRunDomain::pipeline), hashOf(SourceRunDomain::ingestion));
}

TEST(SourceLifecycleOwnershipTest, ComparesCaseAndExactSetId) {
  struct Case {
    SourceLifecycleOwnership left;
    SourceLifecycleOwnership right;
    bool equal;
  };
  // Ids are compared as raw text, so "A", "a" and "A " are three different Sets. The last two rows
  // keep global-internal apart from a Set whose id is empty or happens to spell the same words.
  const std::vector<Case> cases = {
      {SourceLifecycleOwnership::set("A"), SourceLifecycleOwnership::set("A"), true},
      {SourceLifecycleOwnership::set("A"), SourceLifecycleOwnership::set("a"), false},
      {SourceLifecycleOwnership::set("A"), SourceLifecycleOwnership::set("A "), false},
      {SourceLifecycleOwnership::globalInternal(), SourceLifecycleOwnership::globalInternal(), true},
      {SourceLifecycleOwnership::globalInternal(), SourceLifecycleOwnership::set(""), false},
      {SourceLifecycleOwnership::globalInternal(), SourceLifecycleOwnership::set("global-internal"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.diagnosticDescription() + " vs " + c.right.diagnosticDescription());
    // Both directions are compared, so an operator that inspects just its left side's case would
    // be caught.
    EXPECT_EQ(c.left == c.right, c.equal);
    EXPECT_EQ(c.right == c.left, c.equal);
    if (c.equal) {
      EXPECT_EQ(hashOf(c.left), hashOf(c.right));
    } else {
      // The hash contract allows unequal values to collide. This asks for more: the case and the
      // exact id must both feed the hash for these samples.
      EXPECT_NE(hashOf(c.left), hashOf(c.right));
    }
  }
}

// Validity depends on whether a Set id has a non-blank character, yet the id itself is never
// trimmed: " A\n" is valid and comes back with its space and newline.
TEST(SourceLifecycleOwnershipTest, ValidityDescriptionAndSetId) {
  struct Case {
    SourceLifecycleOwnership ownership;
    bool valid;
    std::string description;
    std::optional<std::string> owningSetId;
  };
  // A no-break space (U+00A0) counts as blank like a tab does. A default-constructed ownership
  // behaves as Set-owned with an empty id, hence invalid. For owningSetId, nullopt means
  // global-internal, while an empty string means a Set-owned value with no id.
  const std::vector<Case> cases = {
      {SourceLifecycleOwnership::set("A"), true, "set:A", "A"},
      {SourceLifecycleOwnership::set(" A\n"), true, "set: A\n", " A\n"},
      {SourceLifecycleOwnership::set(""), false, "set:", ""},
      {SourceLifecycleOwnership::set(" \n"), false, "set: \n", " \n"},
      {SourceLifecycleOwnership::set("\t\u00A0"), false, "set:\t\u00A0", "\t\u00A0"},
      {SourceLifecycleOwnership::globalInternal(), true, "global-internal", std::nullopt},
      {SourceLifecycleOwnership(), false, "set:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.ownership.isValid(), c.valid);
    EXPECT_EQ(c.ownership.diagnosticDescription(), c.description);
    EXPECT_EQ(c.ownership.owningSetId(), c.owningSetId);
  }
}

// The constructor taking a string wraps it as Set ownership whatever the text; global ownership
// has to be passed as an ownership value.
TEST(SourceLifecycleIdentityTest, SetIdConstructorAlwaysGivesSetOwnership) {
  const SourceIdentity fromText(7, "ns", std::string("A"), "folder", true, false);
  const SourceIdentity fromOwnership(7, "ns", SourceLifecycleOwnership::set("A"), "folder", true, false);
  EXPECT_EQ(fromText, fromOwnership);
  EXPECT_EQ(hashOf(fromText), hashOf(fromOwnership));
  EXPECT_EQ(fromText.setId(), "A");
  EXPECT_EQ(fromText.owningSetId(), "A");

  // A row without a Set lists the empty id; its identity is Set-owned and not valid.
  const SourceIdentity withoutSet(3, "helpdocs://docs", std::string(), "helpdocs", true, true);
  // Even with isInternal set, an empty id does not turn into global-internal ownership.
  EXPECT_EQ(withoutSet.ownership, SourceLifecycleOwnership::set(""));
  EXPECT_FALSE(withoutSet.ownership.isValid());
  EXPECT_EQ(withoutSet.setId(), "");
}

TEST(SourceLifecycleIdentityTest, EqualityAndHashCoverEveryField) {
  const SourceIdentity base(7, "ns", SourceLifecycleOwnership::set("A"), "folder", true, false);
  // Each entry alters one field of a copy of the base. A field added to the identity needs an
  // entry here, or its absence from == or the hash goes unnoticed.
  const std::vector<std::function<void(SourceIdentity&)>> changes = {
      [](SourceIdentity& i) { i.sourceId = 8; },
      [](SourceIdentity& i) { i.sourceNamespace = "NS"; },
      [](SourceIdentity& i) { i.ownership = SourceLifecycleOwnership::set("B"); },
      [](SourceIdentity& i) { i.ownership = SourceLifecycleOwnership::globalInternal(); },
      [](SourceIdentity& i) { i.type = "obsidian"; },
      [](SourceIdentity& i) { i.isActive = false; },
      [](SourceIdentity& i) { i.isInternal = true; },
  };
  std::unordered_set<SourceIdentity> all = {base};
  for (std::size_t index = 0; index < changes.size(); ++index) {
    SourceIdentity changed = base;
    changes[index](changed);
    EXPECT_NE(changed, base) << "change " << index;
    EXPECT_NE(hashOf(changed), hashOf(base)) << "change " << index;
    all.insert(changed);
  }
  // Seven changes plus the base must give eight entries, which proves that the variants also
  // differ from one another and not just from the base.
  EXPECT_EQ(all.size(), changes.size() + 1);
}

// owningSetId answers nullopt for a global identity, whereas setId has no value to return and ends
// the process. EXPECT_DEATH runs the call in a child process and matches its error output, so the
// test itself carries on.
TEST(SourceLifecycleIdentityDeathTest, ReadingSetIdOfAGlobalIdentityStops) {
  const SourceIdentity global(3, "helpdocs://docs", SourceLifecycleOwnership::globalInternal(), "helpdocs",
                              true, true);
  EXPECT_EQ(global.owningSetId(), std::nullopt);
  EXPECT_DEATH((void)global.setId(), "global-internal identity sourceId=3");
}

// The domain is part of the key: two tokens that agree in everything else still stand for separate
// work.
TEST(SourceLifecycleTokenTest, IngestionAndPipelineTokensOfOneMomentAreDifferentKeys) {
  SourceRunToken ingestion = sampleToken();
  SourceRunToken pipeline = ingestion;
  pipeline.domain = SourceRunDomain::pipeline;
  EXPECT_NE(ingestion, pipeline);
  EXPECT_NE(hashOf(ingestion), hashOf(pipeline));

  std::unordered_map<SourceRunToken, int> work;
  ++work[ingestion];
  ++work[pipeline];
  // This token is built anew but equals the ingestion one, so it raises that counter to 2 instead
  // of adding a third entry.
  ++work[sampleToken()];
  // The size is checked before the reads below, since operator[] would insert a missing key and
  // hide the error.
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work[ingestion], 2);
  EXPECT_EQ(sampleToken(), ingestion);
  EXPECT_EQ(hashOf(sampleToken()), hashOf(ingestion));
  EXPECT_EQ(ingestion.owningSetId(), "A");
}

TEST(SourceLifecycleTokenTest, EqualityAndHashCoverEveryFieldInOrder) {
  const SourceRunToken base = sampleToken();
  // The base holds generations (1, 2). The changes give (2, 2), (1, 3) and, swapped, (2, 1), so a
  // hash that mixes the two without regard to position would fail on the swap.
  const std::vector<std::function<void(SourceRunToken&)>> changes = {
      [](SourceRunToken& t) { t.sourceId = 8; },
      [](SourceRunToken& t) { t.sourceNamespace = "other"; },
      [](SourceRunToken& t) { t.type = "mail"; },
      [](SourceRunToken& t) { t.isInternal = true; },
      [](SourceRunToken& t) { t.ownership = SourceLifecycleOwnership::set("a"); },
      [](SourceRunToken& t) { t.sourceGeneration = 2; },
      [](SourceRunToken& t) { t.selectionGeneration = 3; },
      // The two generations swapped: same numbers, different fields.
      [](SourceRunToken& t) { std::swap(t.sourceGeneration, t.selectionGeneration); },
      [](SourceRunToken& t) { t.domain = SourceRunDomain::pipeline; },
  };
  std::unordered_set<SourceRunToken> all = {base};
  for (std::size_t index = 0; index < changes.size(); ++index) {
    SourceRunToken changed = base;
    changes[index](changed);
    EXPECT_NE(changed, base) << "change " << index;
    EXPECT_NE(hashOf(changed), hashOf(base)) << "change " << index;
    all.insert(changed);
  }
  // Nine changes plus the base: ten distinct keys.
  EXPECT_EQ(all.size(), changes.size() + 1);
}

// A result is either applied with a value or stale without one. appliedValue is the accessor that
// tolerates both, returning a null pointer when stale.
TEST(SourceLifecycleMutationResultTest, AppliedCarriesTheValueAndStaleNone) {
  const auto applied = SourceMutationResult<int>::applied(5);
  const auto stale = SourceMutationResult<int>::stale();
  EXPECT_TRUE(applied.isApplied());
  EXPECT_EQ(applied.value(), 5);
  ASSERT_NE(applied.appliedValue(), nullptr);
  EXPECT_TRUE(stale.isStale());
  EXPECT_EQ(stale.appliedValue(), nullptr);
  EXPECT_EQ(applied, SourceMutationResult<int>::applied(5));
  EXPECT_NE(applied, SourceMutationResult<int>::applied(6));
  EXPECT_NE(applied, stale);
  EXPECT_EQ(stale, SourceMutationResult<int>::stale());

  // The void form has no payload, so the case alone decides equality.
  EXPECT_TRUE(SourceMutationResult<void>::applied().isApplied());
  EXPECT_TRUE(SourceMutationResult<void>::stale().isStale());
  EXPECT_NE(SourceMutationResult<void>::applied(), SourceMutationResult<void>::stale());
}

// Calling value() on a stale result ends the process, so callers must check the case first or go
// through appliedValue.
TEST(SourceLifecycleMutationResultDeathTest, ReadingTheValueOfAStaleResultStops) {
  EXPECT_DEATH((void)SourceMutationResult<std::string>::stale().value(), "stale result");
}

// Created and duplicate results can carry the same identity, so the case has to take part in
// equality and hashing.
TEST(SourceLifecycleRecordsTest, RegistrationResultsCompareCaseAndPayload) {
  const SourceIdentity identity(7, "ns", std::string("A"), "folder", true, false);
  const auto created = SourceRegistrationResult::created(identity);
  const auto duplicate = SourceRegistrationResult::duplicate(SourceOwnership{identity, "Main"});
  // A duplicate may have no Set name; nullopt there is a distinct value from "Main".
  const auto duplicateWithoutSetRow =
      SourceRegistrationResult::duplicate(SourceOwnership{identity, std::nullopt});

  ASSERT_NE(created.createdIdentity(), nullptr);
  EXPECT_EQ(*created.createdIdentity(), identity);
  EXPECT_EQ(created.duplicateOwnership(), nullptr);
  ASSERT_NE(duplicate.duplicateOwnership(), nullptr);
  EXPECT_EQ(duplicate.duplicateOwnership()->setName, "Main");

  const std::vector<SourceRegistrationResult> distinct = {created, duplicate, duplicateWithoutSetRow};
  std::unordered_set<SourceRegistrationResult> set(distinct.begin(), distinct.end());
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(created, SourceRegistrationResult::created(identity));
  EXPECT_EQ(hashOf(created), hashOf(SourceRegistrationResult::created(identity)));
  EXPECT_NE(duplicate, duplicateWithoutSetRow);
}

TEST(SourceLifecycleRecordsTest, DeletionValuesCompareCaseAndPayload) {
  const SourceDeletionTarget target{7, "ns", "A", "folder"};
  // The extra parentheses keep the commas of the braced list from being read as macro argument
  // separators.
  EXPECT_EQ(target, (SourceDeletionTarget{7, "ns", "A", "folder"}));
  EXPECT_NE(target, (SourceDeletionTarget{7, "ns", "a", "folder"}));
  EXPECT_EQ(hashOf(target), hashOf(SourceDeletionTarget{7, "ns", "A", "folder"}));
  // Set id and type trade places here: the same texts in other positions must hash differently.
  EXPECT_NE(hashOf(target), hashOf(SourceDeletionTarget{7, "ns", "folder", "A"}));

  const auto deleted = SourceDeletionOutcome::deleted({7, 12});
  EXPECT_EQ(deleted, SourceDeletionOutcome::deleted({7, 12}));
  EXPECT_NE(deleted, SourceDeletionOutcome::deleted({7, 11}));
  EXPECT_NE(SourceDeletionOutcome::alreadyAbsent(true), SourceDeletionOutcome::alreadyAbsent(false));
  // replacementPresent has three answers: true or false when the source was already absent, and
  // nullopt when this call deleted it.
  EXPECT_EQ(SourceDeletionOutcome::alreadyAbsent(true).replacementPresent(), true);
  EXPECT_EQ(deleted.replacementPresent(), std::nullopt);
  EXPECT_EQ(deleted.deletedReport()->deletedItemCount, 12);

  const SetDeletionReport report{"A", {3, 7}, 4};
  EXPECT_EQ(SetDeletionOutcome::deleted(report), SetDeletionOutcome::deleted({"A", {3, 7}, 4}));
  // The source list compares in order.
  EXPECT_NE(SetDeletionOutcome::deleted(report), SetDeletionOutcome::deleted({"A", {7, 3}, 4}));
  // Deleting an empty Set with no items is still a deletion, not the same outcome as finding no
  // Set.
  EXPECT_NE(SetDeletionOutcome::deleted({"A", {}, 0}), SetDeletionOutcome::alreadyAbsent());
  EXPECT_EQ(SetDeletionOutcome::alreadyAbsent(), SetDeletionOutcome::alreadyAbsent());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
