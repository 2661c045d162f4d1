/*
 * Checks how notices about changed sources and items are posted, built and read back, and when a
 * call must post nothing. Tests that post run on a shared fixture: a call goes through a
 * notification centre, the fixture's observer copies each notice, and the test compares the copy's
 * name and whole payload. The items-mutated writer also consults the lifecycle registry and feeds
 * the automation log, so its tests register a source first and read the log file back afterwards.
 * The remaining tests call text conversions, payload builders and decoders directly on hand-built
 * JSON. Each posted payload must stay readable by its decoder, so key names, value types and
 * trimming are pinned down on both sides.
 */
#include "sources/SourceChangeNotices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/UIAutomationEventLog.h"
#include "database/sources/SourceLifecycle.h"
#include "database/sources/SourceLifecycleRegistry.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using json = nlohmann::json;
using Reason = ItemsMutationReason;
using Kind = ActiveSourcesChangeKind;

// A copy of one notification, taken inside the observer so that tests can inspect it after the
// post has returned. The payload stays JSON null when the notification carried something other
// than JSON.
struct Notice {
  std::string name;
  json payload;
  bool payloadIsJson = false;
};

// Runs the body at full log level and returns what it wrote to stdout. GoogleTest allows one
// stdout capture at a time, so calls must not be nested, and the text has to be printed before the
// body returns to be part of the result.
std::string capturedAtFullLevel(const std::function<void()>& body) {
  testing_support::ScopedLogLevel level(LogLevel::full);
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// A notification centre, lifecycle registry and automation log of the test's own, all on one
// manual executor, with every notice of the centre collected.
class SourceChangeNoticesWorld : public ::testing::Test {
 protected:
  SourceChangeNoticesWorld() {
    // The callback captures this and appends to the fixture's own list, so it must not run once
    // that list has been destroyed.
    observation = center.addObserver("", [this](const platform::Notification& notification) {
      Notice notice{notification.name, json(), false};
      // The typed lookup gives a null pointer when the payload is not JSON; the notice is still
      // recorded then, so a test that counts notices does not miss it.
      if (const json* payload = notification.payloadAs<json>()) {
        notice.payload = *payload;
        notice.payloadIsJson = true;
      }
      notices.push_back(std::move(notice));
    });
  }

  // Registers a source and hands back the ingestion token out of the tokens the registry issues.
  // Registering is what makes the token current, so tests of the checked writer start here.
  SourceRunToken registeredToken(std::int64_t sourceId, const std::string& sourceNamespace,
                                 SourceLifecycleOwnership ownership, const std::string& type = "folder") {
    // Read before the ownership is moved into the identity below; afterwards the moved-from object
    // could no longer be relied on to answer.
    const bool internal = ownership.isGlobalInternal();
    const auto tokens = registry.registerIdentity(
        SourceIdentity(sourceId, sourceNamespace, std::move(ownership), type, true, internal));
    // A fatal assertion cannot be used in a function that returns a value, so a failed
    // registration is reported here and the caller goes on with a default token.
    EXPECT_TRUE(tokens.has_value());
    return tokens ? tokens->ingestion : SourceRunToken{};
  }

  // The automation events written so far, in order.
  std::vector<UIAutomationEvent> automationEvents() {
    // The log gets a queue that runs on this manual executor, so pending work has to be run before
    // the file is read.
    executor.runUntilIdle();
    std::vector<UIAutomationEvent> events;
    // If nothing was ever written and the file does not exist, the stream fails to open, the loop
    // ends at once and the result is empty. The refusal tests rely on this.
    std::ifstream in(automationPath);
    for (std::string line; std::getline(in, line);) {
      // A line that is not valid JSON makes the parser throw and fails the test, while valid JSON
      // that is no automation event is skipped.
      if (auto event = UIAutomationEvent::fromJson(json::parse(line))) events.push_back(*event);
    }
    return events;
  }

  // Member order matters here: members are built from top to bottom, and the later ones take the
  // earlier ones as arguments. The directory comes first because the paths below are formed from
  // it, and it is destroyed last, after the log that works in it.
  testing_support::TempDir dir;
  std::filesystem::path automationPath = dir / "automation.jsonl";
  platform::UserDefaults defaults{dir / "settings.json"};
  // Shared by the clock and the log's queue, so it has to be declared before both.
  platform::ManualExecutor executor;
  platform::ManualClock clock{executor};
  SourceLifecycleRegistry registry{clock};
  platform::NotificationCenter center;
  UIAutomationEventLog automation{
      true, automationPath, defaults, clock,
      std::make_unique<platform::SerialQueue>("qiv.quorvel.ui-automation-recorder", executor)};
  std::vector<Notice> notices;
  // Declared last and therefore destroyed first, while the list of notices and the centre still
  // exist.
  platform::NotificationCenter::Observation observation;
};

// ---- Reasons -------------------------------------------------------------------------------------

TEST(ItemsMutationReasonTest, RawValuesAreTheCaseNamesAndNothingElseNamesAReason) {
  // Each pair is checked in both directions, so a case whose text changed on one side only would
  // fail.
  const std::vector<std::pair<Reason, std::string>> cases = {
      {Reason::delta, "delta"},
      {Reason::reconcile, "reconcile"},
      {Reason::import, "import"},
      {Reason::safetySync, "safetySync"},
      {Reason::manual, "manual"},
      {Reason::reembedReset, "reembedReset"},
      {Reason::noContentFinalized, "noContentFinalized"},
  };
  for (const auto& [reason, raw] : cases) {
    EXPECT_EQ(toString(reason), raw);
    EXPECT_EQ(itemsMutationReasonFromString(raw), reason) << raw;
  }
  // Near misses show that matching is exact: a different letter case, as in "Delta" or
  // "safetysync", or one space before or after gives no reason.
  for (const std::string raw : {"bogus", "", "Delta", " delta", "delta ", "safetysync"}) {
    EXPECT_EQ(itemsMutationReasonFromString(raw), std::nullopt) << '"' << raw << '"';
  }
}

// ---- The checked writer --------------------------------------------------------------------------

TEST_F(SourceChangeNoticesWorld, ACurrentTokenPostsItsSetSourceAndGenerationAndRecordsTheAutomationEvent) {
  // The source belongs to "S1" while the post below passes "Current", so finding "S1" in the
  // payload proves that the token's Set wins over the current one.
  const SourceRunToken token = registeredToken(7, "folder:a", SourceLifecycleOwnership::set("S1"));

  postItemsMutated("folder:a", token, Reason::reconcile, 3, true, "Current", registry, center, automation);

  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].name, quorvelItemsMutated);
  // Whole objects are compared, so an additional key fails the test just as a missing one does.
  // The generation is taken from the token instead of being written as a fixed number.
  EXPECT_EQ(notices[0].payload, (json{{"namespace", "folder:a"},
                                      {"setId", "S1"},
                                      {"reason", "reconcile"},
                                      {"changedCount", 3},
                                      {"requiresSnapshotReload", true},
                                      {"sourceId", 7},
                                      {"sourceLifecycleGeneration", token.sourceGeneration}}));
  const ItemsMutatedEvent expected{"folder:a", "S1", 7, token.sourceGeneration, Reason::reconcile, 3, true};
  EXPECT_EQ(decodeItemsMutatedEvent(&notices[0].payload), expected);

  const std::vector<UIAutomationEvent> events = automationEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, UIAutomationEvent::Kind::itemsMutated);
  // The automation event holds texts only: the count 3 becomes "3" and true becomes "1". The
  // source id and generation of the notice are not part of it.
  EXPECT_EQ(events[0].data, (UIAutomationEvent::Data{{"namespace", "folder:a"},
                                                     {"setId", "S1"},
                                                     {"reason", "reconcile"},
                                                     {"changedCount", "3"},
                                                     {"requiresSnapshotReload", "1"}}));
}

// With no token there is no source identity to report, yet the notice goes out all the same, even
// with a count of 0.
TEST_F(SourceChangeNoticesWorld, WithoutATokenTheCurrentSetIsUsedAndTheSourceKeysAreAbsent) {
  postItemsMutated("folder:a", std::nullopt, Reason::delta, 0, false, "Current", registry, center,
                   automation);

  ASSERT_EQ(notices.size(), 1u);
  const json& info = notices[0].payload;
  EXPECT_EQ(info, (json{{"namespace", "folder:a"},
                        {"setId", "Current"},
                        {"reason", "delta"},
                        {"changedCount", 0},
                        {"requiresSnapshotReload", false}}));
  // The keys must be missing altogether, not present with a null value.
  EXPECT_FALSE(info.contains("sourceId"));
  EXPECT_FALSE(info.contains("sourceLifecycleGeneration"));
  const auto decoded = decodeItemsMutatedEvent(&info);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->sourceId, std::nullopt);
  EXPECT_EQ(decoded->sourceLifecycleGeneration, std::nullopt);

  const std::vector<UIAutomationEvent> events = automationEvents();
  // Fatal, because the next lines index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data->at("requiresSnapshotReload"), "0");
  EXPECT_EQ(events[0].data->at("changedCount"), "0");
}

TEST_F(SourceChangeNoticesWorld, ATokenOfASourceWithoutASetTakesTheCurrentSet) {
  // Global internal ownership names no Set, so the writer has to fall back to the current one. The
  // id and generation still come from the token.
  const SourceRunToken token =
      registeredToken(2, "helpdocs:builtin", SourceLifecycleOwnership::globalInternal(), "helpdocs");

  postItemsMutated("helpdocs:builtin", token, Reason::delta, 1, false, "Current", registry, center,
                   automation);

  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload.at("setId"), "Current");
  EXPECT_EQ(notices[0].payload.at("sourceId"), 2);
  EXPECT_EQ(notices[0].payload.at("sourceLifecycleGeneration"), token.sourceGeneration);
}

// The token is current and its Set agrees with the call; the namespace alone differs, "folder:b"
// against "folder:a", so the refusal can be put down to that.
TEST_F(SourceChangeNoticesWorld, ATokenOfAnotherNamespacePostsNothingAndLogsTheRefusal) {
  const SourceRunToken token = registeredToken(7, "folder:a", SourceLifecycleOwnership::set("S1"));

  const std::string output = capturedAtFullLevel([&] {
    postItemsMutated("folder:b", token, Reason::delta, 1, true, "S1", registry, center, automation);
  });

  EXPECT_TRUE(notices.empty());
  // A refused post must leave no trace in the automation log either, since both outputs depend on
  // the same check.
  EXPECT_TRUE(automationEvents().empty());
  EXPECT_NE(output.find("Refusing source mutation notification with mismatched identity sourceId=7"),
            std::string::npos)
      << output;
}

TEST_F(SourceChangeNoticesWorld, AStaleTokenPostsNothingAndNotesTheRejectionUnderTheReason) {
  const SourceRunToken stale = registeredToken(7, "folder:a", SourceLifecycleOwnership::set("S1"));
  // Invalidates the ingestion domain, the one the token was issued for. The assertion is fatal
  // because the token would otherwise still be current and the rest would test nothing.
  ASSERT_TRUE(registry.invalidateSource(7, "folder:a", "S1", {SourceRunDomain::ingestion}, "test"));

  const std::string output = capturedAtFullLevel([&] {
    postItemsMutated("folder:a", stale, Reason::delta, 1, true, "S1", registry, center, automation);
  });

  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(automationEvents().empty());
  EXPECT_NE(output.find("stale mutation rejected sourceId=7"), std::string::npos) << output;
  // The operation name ends in the reason's raw text, here "delta". The trailing space in the
  // searched text keeps a longer name that merely starts the same way from matching.
  EXPECT_NE(output.find("operation=items-mutated-notification.delta "), std::string::npos) << output;

  // A fresh token of the same source is honoured again.
  const SourceRunToken fresh = registeredToken(7, "folder:a", SourceLifecycleOwnership::set("S1"));
  // Nothing was posted before this call, so the single notice counted below can come only from the
  // fresh token.
  postItemsMutated("folder:a", fresh, Reason::delta, 1, true, "S1", registry, center, automation);
  EXPECT_EQ(notices.size(), 1u);
}

// ---- Reading the items-mutated notice ------------------------------------------------------------

json completeUserInfo() {
  // The smallest payload that decodes: the five required keys and neither of the two optional
  // source keys. Tests alter a copy, so it has to stay valid for each failure to have one cause.
  return json{{"namespace", "folder:a"},
              {"setId", "S"},
              {"reason", "import"},
              {"changedCount", 4},
              {"requiresSnapshotReload", true}};
}

// One bad required key makes the whole event undecodable; no default is put in its place.
TEST(DecodeItemsMutatedEventTest, RequiredKeysMustBePresentWithTheirTypes) {
  struct Case {
    std::string label;
    std::function<void(json&)> change;
  };
  // Types are not converted: the text "4" is no count, the number 1 is no boolean and 4.5 is not
  // cut to 4. The largest unsigned 64-bit value is refused as a count because it does not fit a
  // signed one.
  const std::vector<Case> cases = {
      {"no namespace", [](json& info) { info.erase("namespace"); }},
      {"numeric namespace", [](json& info) { info["namespace"] = 5; }},
      {"no setId", [](json& info) { info.erase("setId"); }},
      {"null setId", [](json& info) { info["setId"] = nullptr; }},
      {"no reason", [](json& info) { info.erase("reason"); }},
      {"reason bogus", [](json& info) { info["reason"] = "bogus"; }},
      {"reason with a space", [](json& info) { info["reason"] = "import "; }},
      {"no changedCount", [](json& info) { info.erase("changedCount"); }},
      {"changedCount as text", [](json& info) { info["changedCount"] = "4"; }},
      {"changedCount with a fraction", [](json& info) { info["changedCount"] = 4.5; }},
      {"changedCount beyond 64-bit signed",
       [](json& info) { info["changedCount"] = std::numeric_limits<std::uint64_t>::max(); }},
      {"no requiresSnapshotReload", [](json& info) { info.erase("requiresSnapshotReload"); }},
      {"requiresSnapshotReload as a number", [](json& info) { info["requiresSnapshotReload"] = 1; }},
  };
  for (const Case& testCase : cases) {
    // Built anew for each case, so one case's change cannot carry over into the next.
    json info = completeUserInfo();
    testCase.change(info);
    EXPECT_EQ(decodeItemsMutatedEvent(&info), std::nullopt) << testCase.label;
  }

  // The cast states that the pointer overload is meant, since the decoder also accepts a
  // notification.
  EXPECT_EQ(decodeItemsMutatedEvent(static_cast<const json*>(nullptr)), std::nullopt);
  const json notAnObject = json::array({"namespace", "folder:a"});
  EXPECT_EQ(decodeItemsMutatedEvent(&notAnObject), std::nullopt);
  // The notification overload has to cope with no payload at all and, below, with a payload that
  // holds a plain string instead of JSON.
  const platform::Notification withoutPayload{std::string(quorvelItemsMutated), {}};
  EXPECT_EQ(decodeItemsMutatedEvent(withoutPayload), std::nullopt);
  const platform::Notification withOtherPayload{std::string(quorvelItemsMutated), std::string("x")};
  EXPECT_EQ(decodeItemsMutatedEvent(withOtherPayload), std::nullopt);
}

// In contrast to the required keys, an unusable source id or generation only leaves that one field
// empty; the event itself still decodes.
TEST(DecodeItemsMutatedEventTest, OptionalSourceKeysAndUntrimmedTexts) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string label;
    // JSON null in either of these two fields stands for leaving the key out, as the loop below
    // adds only values that are not null.
    json sourceId;
    json generation;
    std::optional<std::int64_t> expectedSourceId;
    std::optional<std::uint64_t> expectedGeneration;
  };
  // The two keys follow different rules. The source id must be an integer, so -3 is kept and 2.5
  // gives none. The generation accepts numbers more freely: 3.9 becomes 3 and -1 becomes
  // 18446744073709551615, but 1e30 is out of range and gives none. Texts give none for both, and
  // so does a boolean generation.
  const std::vector<Case> cases = {
      {"both absent", json(), json(), std::nullopt, std::nullopt},
      {"both whole numbers", 9, 12, 9, 12},
      {"sourceId as text, generation as text", "9", "12", std::nullopt, std::nullopt},
      {"generation at the unsigned maximum", 9, max, 9, max},
      {"negative generation wraps to its unsigned value", 9, -1, 9, max},
      {"fractional generation is cut", 9, 3.9, 9, 3},
      {"negative sourceId is still an integer", -3, 1, -3, 1},
      {"fractional sourceId is none", 2.5, 1, std::nullopt, 1},
      {"boolean generation is none", 9, true, 9, std::nullopt},
      {"generation beyond the 64-bit range", 9, 1e30, 9, std::nullopt},
  };
  for (const Case& testCase : cases) {
    json info = completeUserInfo();
    if (!testCase.sourceId.is_null()) info["sourceId"] = testCase.sourceId;
    if (!testCase.generation.is_null()) info["sourceLifecycleGeneration"] = testCase.generation;
    const auto decoded = decodeItemsMutatedEvent(&info);
    // Fatal, because the following lines dereference the decoded event.
    ASSERT_TRUE(decoded.has_value()) << testCase.label;
    EXPECT_EQ(decoded->sourceId, testCase.expectedSourceId) << testCase.label;
    EXPECT_EQ(decoded->sourceLifecycleGeneration, testCase.expectedGeneration) << testCase.label;
  }

  // Parsed text gives unsigned numbers for non-negative values; they read the same.
  const json parsed = json::parse(
      R"({"namespace":" folder:a ","setId":"","reason":"manual","changedCount":0,)"
      R"("requiresSnapshotReload":false,"sourceId":11,"sourceLifecycleGeneration":18446744073709551615})");
  // The spaces around the namespace and the empty Set id come through untouched. This decoder
  // neither trims nor refuses blank text, unlike the one for active sources.
  const ItemsMutatedEvent expected{" folder:a ", "", 11, max, Reason::manual, 0, false};
  EXPECT_EQ(decodeItemsMutatedEvent(&parsed), expected);
}

TEST(DecodeItemsMutatedEventTest, EveryEventSurvivesItsOwnUserInfo) {
  // The rows cover the edges of the format: a source id and generation that are absent, a count of
  // 0, and a last row with empty texts, a negative id and count and the largest generation.
  // Anything the encoder dropped or narrowed would show up as an unequal event.
  const std::vector<ItemsMutatedEvent> events = {
      {"folder:a", "S", std::nullopt, std::nullopt, Reason::safetySync, 2, true},
      {"mail:x", "S2", 5, 1, Reason::reembedReset, 0, false},
      {"", "", -1, std::numeric_limits<std::uint64_t>::max(), Reason::noContentFinalized, -4, true},
  };
  for (const ItemsMutatedEvent& event : events) {
    const json info = event.userInfo();
    EXPECT_EQ(decodeItemsMutatedEvent(&info), event) << info.dump();
  }
}

// ---- Payload builders and indexing notices -------------------------------------------------------

TEST(SourceChangePayloadTest, ItemDeletedUserInfoCarriesTheGivenValues) {
  EXPECT_EQ(itemDeletedUserInfo("note-1", "/a/b.md", "folder:a"),
            (json{{"itemId", "note-1"}, {"filepath", "/a/b.md"}, {"namespace", "folder:a"}}));
}

TEST(SourceChangePayloadTest, IndexingContextNamesTheNamespaceOnlyWhenItHasText) {
  // Absent, empty and whitespace-only namespaces all lead to the same object without the key, so a
  // reader can take the key's presence to mean real text. Otherwise the text is trimmed: "
  // folder:a\n" becomes "folder:a".
  const std::vector<std::pair<std::optional<std::string>, json>> cases = {
      {std::nullopt, json{{"setId", "S"}}},
      {"", json{{"setId", "S"}}},
      {" \n\t", json{{"setId", "S"}}},
      {" folder:a\n", json{{"setId", "S"}, {"namespace", "folder:a"}}},
  };
  for (const auto& [sourceNamespace, expected] : cases) {
    EXPECT_EQ(indexingContext(sourceNamespace, "S"), expected) << sourceNamespace.value_or("<none>");
  }
}

TEST_F(SourceChangeNoticesWorld, IndexingNoticesCarryTheContext) {
  // The three calls differ in namespace and Set id, so a notice that carried another call's
  // context would be noticed.
  postGlobalIndexingBegan(std::nullopt, "S", center);
  postGlobalIndexingProgress(std::string(" mail:x "), "S", center);
  postGlobalIndexingEnded(std::nullopt, "", center);

  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].name, quorvelIndexingBegan);
  EXPECT_EQ(notices[0].payload, (json{{"setId", "S"}}));
  EXPECT_EQ(notices[1].name, quorvelIndexingProgress);
  EXPECT_EQ(notices[1].payload, (json{{"setId", "S"}, {"namespace", "mail:x"}}));
  EXPECT_EQ(notices[2].name, quorvelIndexingEnded);
  // An empty Set id is still posted here, whereas the active-sources writer posts nothing for a
  // blank one.
  EXPECT_EQ(notices[2].payload, (json{{"setId", ""}}));
}

// ---- Active-sources notice -----------------------------------------------------------------------

TEST(ActiveSourcesChangeEventTest, KindsRoundTripAndOtherTextsGiveNone) {
  for (const auto& [kind, raw] : std::vector<std::pair<Kind, std::string>>{{Kind::hydrated, "hydrated"},
                                                                           {Kind::refreshed, "refreshed"},
                                                                           {Kind::added, "added"},
                                                                           {Kind::removed, "removed"}}) {
    EXPECT_EQ(toString(kind), raw);
    EXPECT_EQ(activeSourcesChangeKindFromString(raw), kind);
  }
  // As with the reasons, unknown text and a different letter case both give no kind.
  EXPECT_EQ(activeSourcesChangeKindFromString("bogus"), std::nullopt);
  EXPECT_EQ(activeSourcesChangeKindFromString("Added"), std::nullopt);
}

TEST(ActiveSourcesChangeEventTest, DecodingTrimsAndRefusesBlankOrMalformedValues) {
  struct Case {
    std::string label;
    json info;
    std::optional<ActiveSourcesChangeEvent> expected;
  };
  // Builds a payload with all three keys from values of any JSON type, so that a row can put a
  // wrong type under a correct key. Rows that need a missing key or no object at all write their
  // JSON out themselves.
  const auto info = [](json namespaces, json setId, json kind) {
    return json{{"changedNamespaces", std::move(namespaces)},
                {"setId", std::move(setId)},
                {"changeKind", std::move(kind)}};
  };
  // Decoding is all or nothing: one blank or non-text entry refuses the event instead of being
  // skipped, so ["a", " \n"] gives none and not just "a". An empty list is valid and means that no
  // namespace changed. Accepted entries are trimmed and keep their order; "z", "a" is not sorted.
  const std::vector<Case> cases = {
      {"trimmed", info({" a", "b "}, " S ", "added"), ActiveSourcesChangeEvent{{"a", "b"}, "S", Kind::added}},
      {"no namespaces", info(json::array(), "S", "hydrated"),
       ActiveSourcesChangeEvent{{}, "S", Kind::hydrated}},
      {"order kept", info({"z", "a"}, "S", "removed"),
       ActiveSourcesChangeEvent{{"z", "a"}, "S", Kind::removed}},
      {"blank namespace", info({"a", " \n"}, "S", "added"), std::nullopt},
      {"empty namespace", info({""}, "S", "added"), std::nullopt},
      {"blank Set id", info({"a"}, " \t", "added"), std::nullopt},
      {"kind bogus", info({"a"}, "S", "bogus"), std::nullopt},
      {"namespace not text", info({"a", 3}, "S", "added"), std::nullopt},
      {"namespaces not a list", info("a", "S", "added"), std::nullopt},
      {"Set id not text", info({"a"}, 1, "added"), std::nullopt},
      {"kind not text", info({"a"}, "S", 2), std::nullopt},
      {"missing kind", json{{"changedNamespaces", {"a"}}, {"setId", "S"}}, std::nullopt},
      {"not an object", json::array({"a"}), std::nullopt},
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(ActiveSourcesChangeEvent::decode(&testCase.info), testCase.expected) << testCase.label;
  }
  EXPECT_EQ(ActiveSourcesChangeEvent::decode(static_cast<const json*>(nullptr)), std::nullopt);
  // A notification with the right name but no payload gives none as well; the name alone is not
  // enough.
  const platform::Notification withoutPayload{std::string(quorvelActiveSourcesChanged), {}};
  EXPECT_EQ(ActiveSourcesChangeEvent::decode(withoutPayload), std::nullopt);
}

// The writer is more lenient than the decoder: it drops a blank namespace and posts the rest, so
// three entries go in and two come out.
TEST_F(SourceChangeNoticesWorld, PostingTrimsTheSetIdAndNamespacesAndDropsBlankOnes) {
  postActiveSourcesChanged({"folder:a", "   ", "mail:x "}, " S1 ", Kind::added, center);

  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].name, quorvelActiveSourcesChanged);
  EXPECT_EQ(notices[0].payload,
            (json{{"changedNamespaces", {"folder:a", "mail:x"}}, {"setId", "S1"}, {"changeKind", "added"}}));
  // Reading the posted payload back shows that what the writer cleans up meets the decoder's
  // stricter rules.
  EXPECT_EQ(ActiveSourcesChangeEvent::decode(&notices[0].payload),
            (ActiveSourcesChangeEvent{{"folder:a", "mail:x"}, "S1", Kind::added}));
}

TEST_F(SourceChangeNoticesWorld, ABlankSetIdPostsNothing) {
  // Three blank Set ids go through three ways of posting, nine calls in all, and the list must
  // still be empty at the end. The namespaces are valid and the refresh has a real difference, so
  // the blank Set id is the only ground for silence.
  for (const std::string setId : {"", "  ", "\n\t"}) {
    postActiveSourcesChanged({"folder:a"}, setId, Kind::removed, center);
    postActiveSourcesAdded({"folder:a"}, setId, center);
    postActiveSourcesRefreshed({"a"}, {"b"}, setId, center);
  }
  EXPECT_TRUE(notices.empty());
}

TEST_F(SourceChangeNoticesWorld, ShorthandsPostTheirKindsAndRefreshSendsTheSortedDifference) {
  postActiveSourcesAdded({"a"}, "S", center);
  postActiveSourcesRemoved({"b"}, "S", center);
  postActiveSourcesHydrated({}, "S", center);
  // "a" and "m" are in both lists and drop out. "c" is only in the first, "b" and "d" only in the
  // second, which gives "b", "c", "d" in sorted order, whatever order the inputs had. The event
  // does not tell which side a namespace came from.
  postActiveSourcesRefreshed({"c", "a", "m"}, {"m", "b", "a", "d"}, "S", center);
  postActiveSourcesRefreshed({"a"}, {"a"}, "S", center);

  // Holds optionals so that a notice that fails to decode appears as an empty entry in the
  // comparison below, at its own position.
  std::vector<std::optional<ActiveSourcesChangeEvent>> events;
  for (const Notice& notice : notices) {
    EXPECT_EQ(notice.name, quorvelActiveSourcesChanged);
    events.push_back(ActiveSourcesChangeEvent::decode(&notice.payload));
  }
  // The expected events stand in the order of the calls above, so the order of posting is checked
  // too.
  EXPECT_EQ(events, (std::vector<std::optional<ActiveSourcesChangeEvent>>{
                        ActiveSourcesChangeEvent{{"a"}, "S", Kind::added},
                        ActiveSourcesChangeEvent{{"b"}, "S", Kind::removed},
                        ActiveSourcesChangeEvent{{}, "S", Kind::hydrated},
                        ActiveSourcesChangeEvent{{"b", "c", "d"}, "S", Kind::refreshed},
                        // An unchanged set still announces the refresh, with nothing changed.
                        ActiveSourcesChangeEvent{{}, "S", Kind::refreshed},
                    }));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
