// Manual summary regeneration over a library file with items on known days of Berlin: normalising,
// checking and keying commands, one run per key with duplicates answered at once, the default
// execution over the store with a fake summary service, the phase logs and events, and the refresh
// notice posted on the main queue before the answer.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AIRuntimeTestSupport.h"
#include "ai/OpenRouterClientTestSupport.h"
#include "core/diagnostics/UIAutomationEventLog.h"
#include "core/text/TextUtils.h"
#include "core/time/DateStringCache.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemNotifications.h"
#include "knowledge/ManualSummaryRegenerationOrchestrator.h"
#include "knowledge/SummaryServicing.h"
#include "platform/Coroutines.h"
#include "platform/SerialQueue.h"
#include "support/PrintedLines.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Date = std::chrono::system_clock::time_point;
using Orchestrator = ManualSummaryRegenerationOrchestrator;
using Result = ManualRegenerationResult;
using Target = ManualRegenerationTarget;
using testing_support::printedLines;

// The cache and the calendar below both get this zone, so day keys and hours follow Berlin's local
// midnight and not UTC, where the day starting at kDayStart would begin at 23:00 on the 13th.
constexpr const char* kZone = "Europe/Berlin";
// 2025-03-14 00:00 in Berlin (UTC+1).
constexpr std::int64_t kDayStart = 1741906800;
// Answer for a command that fails the checks made before any run starts; such a command leaves the
// epoch alone and prints nothing.
constexpr const char* kInvalid = "Invalid manual regeneration request.";
// Answer for a command that passed the checks and got a run, but whose run gave no text to show.
// Tests tell the two kinds of rejection apart by this message.
constexpr const char* kNotCompleted = "Manual regeneration could not be completed.";

Date at(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }
// Plain addition is enough because Berlin changes no clock on 2025-03-14. hourOfDay(10) is
// 1741906800 + 36000 = 1741942800, which is 10:00 local time. A day with a clock change would need
// the calendar instead.
Date hourOfDay(int hour) { return at(kDayStart + hour * 3600); }

// "budget|3,12"
constexpr const char* kBudgetSignature = "13af0bb39bc187586efe3bb4227b6250c501bc18e9c3723ba575e7a179602325";

// Notes down each summary request and answers from two preset fields, without suspending, so the
// order in calls is the order in which the orchestrator asked. The dates passed in are not
// recorded; tests check the day through the command key and the notice's dayKey.
class FakeSummaries : public SummaryServicing {
 public:
  // One shape serves all recorded methods: kind names the method, hours stay at -1 where a method
  // has none, and itemIds stays empty for requests that carry no items. That lets one loop check
  // the flags of mixed calls.
  struct Call {
    std::string kind;
    std::vector<std::string> namespaces;
    std::vector<std::int64_t> itemIds;
    std::int64_t startHour = -1;
    std::int64_t endHour = -1;
    bool forced = false;
    bool suppressed = true;
  };

  asio::awaitable<ItemSummaryResult> itemSummaryResult(Item item, bool force, bool suppress) override {
    // An item without an id is noted as 0, which cannot be confused with a real target because ids
    // below 1 are rejected before the service is reached.
    calls.push_back({"item", {}, {item.id.value_or(0)}, -1, -1, force, suppress});
    co_return itemResult;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> dailySummary(Date,
                                                                      std::vector<std::string> namespaces,
                                                                      bool force, bool suppress) override {
    calls.push_back({"day", std::move(namespaces), {}, -1, -1, force, suppress});
    co_return digest;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> daypartSummary(Date, std::int64_t start,
                                                                        std::int64_t end,
                                                                        std::vector<std::string> namespaces,
                                                                        bool force, bool suppress) override {
    calls.push_back({"daypart", std::move(namespaces), {}, start, end, force, suppress});
    co_return digest;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> filteredDailySummary(
      Date, std::vector<std::string> namespaces, std::vector<Item> items, bool force,
      bool suppress) override {
    calls.push_back({"filteredDay", std::move(namespaces), ids(items), -1, -1, force, suppress});
    co_return digest;
  }
  asio::awaitable<std::optional<AggregateSummaryResult>> filteredDaypartSummary(
      Date, std::int64_t start, std::int64_t end, std::vector<std::string> namespaces,
      std::vector<Item> items, bool force, bool suppress) override {
    calls.push_back({"filteredDaypart", std::move(namespaces), ids(items), start, end, force, suppress});
    co_return digest;
  }
  // Recorded like the rest, so an unexpected invalidation during a manual run would change
  // calls.size() and fail the tests that count requests.
  asio::awaitable<void> invalidateDailySummary(std::string sourceNamespace, Date) override {
    calls.push_back({"invalidateDay", {std::move(sourceNamespace)}, {}, -1, -1, false, false});
    co_return;
  }
  asio::awaitable<std::optional<TagSummaryResult>> tagSummary(std::int64_t,
                                                              std::vector<std::string> namespaces) override {
    calls.push_back({"tag", std::move(namespaces), {}, -1, -1, false, false});
    co_return std::nullopt;
  }
  // Counted apart from calls, so that the number of requests and the number of epoch bumps can be
  // checked independently: one bump for each run that starts, none for a duplicate or an invalid
  // command.
  asio::awaitable<void> bumpManualEpoch() override {
    ++epoch;
    co_return;
  }

  // Keeps the order of the items, which the digest test relies on to check how the orchestrator
  // sorted them and not only which ones it picked.
  static std::vector<std::int64_t> ids(const std::vector<Item>& items) {
    std::vector<std::int64_t> out;
    for (const Item& item : items) out.push_back(item.id.value_or(0));
    return out;
  }

  // The second value is the error flag. It reaches the refresh notice as displayIsError and does
  // not turn a completed run into a rejected one.
  ItemSummaryResult itemResult{"Item text", false, AIActionResultOrigin::generated};
  // Empty by default, which the orchestrator takes as no digest: a day or daypart command is then
  // rejected with kNotCompleted. A test that expects such a command to complete must set this
  // first.
  std::optional<AggregateSummaryResult> digest;
  std::vector<Call> calls;
  int epoch = 0;
};

// Owns the store, calendar, event log, fake service and orchestrator, while queues, clock, logger
// and notification center come from the base. Nothing on the manual executor moves until a test
// drives it, which is what makes half-finished submissions observable.
class RegenerationWorld : public testing::Test, protected testing_support::AIRuntimeWorld {
 protected:
  // databaseOptions() is called while the members are still being built. That works because it
  // only takes addresses of base class members, which are complete by then; it must not touch
  // members declared in this class.
  RegenerationWorld() : db(databaseOptions()) {
    // All five items lie on 2025-03-14. In ns-a item 3 is at 7:00, item 12 at 8:00 and item 42 at
    // 10:00; ns-b has item 7 at 20:00; demo has only item 50 at 9:00, marked as bundled. The
    // filter and hour cases below depend on exactly these times and namespaces.
    exec(
        "INSERT INTO sets(id, name) VALUES('A', 'One');"
        "INSERT INTO sources(id, type, namespace, set_id, is_active) VALUES (1, 'folder', 'ns-a', 'A', 1),"
        " (2, 'folder', 'ns-b', 'A', 1), (3, 'folder', 'demo', 'A', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, content, word_count, modified_at, "
        "metadata_json) VALUES"
        " (3, 1, 'i3', 'Three', 'Three', 'three', 1, " +
        std::to_string(kDayStart + 7 * 3600) +
        ", NULL),"
        " (12, 1, 'i12', 'Twelve', 'Twelve', 'twelve', 1, " +
        std::to_string(kDayStart + 8 * 3600) +
        ", NULL),"
        " (42, 1, 'i42', 'Note', 'Note', 'note', 1, " +
        std::to_string(kDayStart + 10 * 3600) +
        ", NULL),"
        " (7, 2, 'i7', 'Seven', 'Seven', 'seven', 1, " +
        std::to_string(kDayStart + 20 * 3600) +
        ", NULL),"
        " (50, 3, 'd50', 'Demo', 'Demo', 'demo', 1, " +
        std::to_string(kDayStart + 9 * 3600) + ", '{\"bundled_demo_item\":1}');");
    makeOrchestrator({});
  }

  // Over the fake service and the world's store, queues and log; an empty handler is the default.
  void makeOrchestrator(Orchestrator::ExecutionHandler handler) {
    // The options hold plain pointers into this fixture, so everything named here has to outlive
    // the orchestrator. Calling the function again replaces the previous orchestrator, which is
    // how a derived fixture installs its own handler.
    Orchestrator::Options options;
    options.summaryService = &summaries;
    options.database = &db.db();
    options.notificationCenter = &center;
    options.mainQueue = &main;
    options.logger = &logger;
    options.automationLog = &events;
    options.days = &days;
    options.queueExecutor = manual.executor();
    options.executionHandler = std::move(handler);
    orchestrator = std::make_unique<Orchestrator>(std::move(options));
  }

  // Hands the store the same clock, defaults and manual executor as the rest of the world, so its
  // queued work also advances only when the test drives the executor.
  SourcesDatabase::Options databaseOptions() {
    SourcesDatabase::Options options;
    options.defaults = &defaults;
    options.clock = &clock;
    options.queueExecutor = &manual;
    return options;
  }
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }

  // Each call makes a fresh id, so two commands for the same target share a key but can still be
  // told apart in answers, log lines and events. The fixed time at(0) keeps the commands
  // independent of the real clock.
  static ManualSummaryRegenerationCommand command(
      Target target, std::optional<FilterContextPayload> filter = std::nullopt,
      ManualRegenerationSource source = ManualRegenerationSource::timelineContextMenu) {
    return {makeManualRegenerationCommandId(), std::move(target), source, at(0), std::move(filter)};
  }

  // Launches a submission and runs whatever can run without moving the clock, then returns even if
  // the answer is still pending. Callers look at finished to learn which of the two happened.
  std::shared_ptr<openrouter_test::Running<Result>> start(ManualSummaryRegenerationCommand c) {
    auto state = std::make_shared<openrouter_test::Running<Result>>();
    // Set before the spawn because the refresh observer reads it during the run to decide whether
    // the notice came ahead of the answer.
    current = state;
    platform::coSpawn(main.executor(), openrouter_test::capture(orchestrator->submit(std::move(c)), state));
    manual.runUntilIdle();
    return state;
  }
  // Drives the executor until the answer is there. If it does not come, the expectation fails and
  // a default Result is returned, so the caller's own comparison still runs instead of reading an
  // empty optional.
  Result submit(ManualSummaryRegenerationCommand c) {
    auto state = start(std::move(c));
    EXPECT_TRUE(testing_support::driveUntil(manual, [&] { return state->finished; }));
    return state->value.value_or(Result{});
  }

  // The data of the recorded manualSummary events.
  std::vector<nlohmann::json> recorded() {
    // The event log works on a serial queue over the manual executor, so pending writes have to be
    // run before the file is read; otherwise the last events could be absent.
    manual.runUntilIdle();
    std::vector<nlohmann::json> data;
    std::ifstream file(dir / "events.jsonl");
    for (std::string line; std::getline(file, line);) {
      const nlohmann::json event = nlohmann::json::parse(line);
      // Events of other kinds share the file and are skipped. An event without data counts as an
      // empty object, which keeps the number of entries equal to the number of manualSummary
      // events.
      if (event.at("kind") == "manualSummary") data.push_back(event.value("data", nlohmann::json::object()));
    }
    return data;
  }

  // Normalises before building the key, so tests compare what two differently written commands
  // have in common after trimming, sorting and filtering.
  std::string key(const ManualSummaryRegenerationCommand& c) {
    return Orchestrator::normalizedCommandKey(Orchestrator::normalize(c, days), days);
  }

  testing_support::TestDatabase db;
  // Has to stand before days, which is constructed over it.
  DateStringCache cache{kZone, "en_US"};
  SummaryDayCalendar days{cache, kZone};
  UIAutomationEventLog events{true, dir / "events.jsonl", defaults, clock,
                              std::make_unique<platform::SerialQueue>("events", manual)};
  FakeSummaries summaries;
  // Declared after the store, calendar, log and fake service it points to, so it is destroyed
  // before them.
  std::unique_ptr<Orchestrator> orchestrator;

  // Both flags are taken at the moment of delivery, since neither the current queue nor the
  // unfinished state could be recovered once the submission has ended.
  struct RefreshNotice {
    nlohmann::json userInfo;
    bool onMainQueue = false;
    bool beforeTheAnswer = false;
  };
  // The submission started last.
  std::shared_ptr<openrouter_test::Running<Result>> current;
  std::vector<RefreshNotice> refreshNotices;
  // Comes last among the members and is therefore destroyed first, while refreshNotices and
  // current, which its callback uses, still exist.
  platform::NotificationCenter::Observation refreshObservation = center.addObserver(
      std::string(quorvelSummaryDisplayNeedsRefresh), [this](const platform::Notification& notification) {
        // A notice with another payload type gives a null pointer and is stored as JSON null, so
        // the test fails on the comparison and not on a null dereference.
        const nlohmann::json* info = notification.payloadAs<nlohmann::json>();
        refreshNotices.push_back(
            {info != nullptr ? *info : nlohmann::json(), main.isCurrent(), current && !current->finished});
      });
};

// ---- Checks and keys ----------------------------------------------------------------------------

TEST_F(RegenerationWorld, InvalidCommandsAreRejectedWithOneEventAndNoLogLine) {
  // One case for each rule: ids must be at least 1, at least one namespace must remain after
  // trimming, the end hour may not precede the start hour, and hours stay within 0 to 23. The list
  // {" ", "", "\n"} trims to nothing and counts the same as {}.
  const std::vector<Target> invalid = {
      Target::item(0),
      Target::item(-3),
      Target::day(hourOfDay(10), {" ", "", "\n"}),
      Target::daypart(hourOfDay(10), 6, 5, {"ns-a"}),
      Target::daypart(hourOfDay(10), 24, 24, {"ns-a"}),
      Target::daypart(hourOfDay(10), -1, 3, {"ns-a"}),
      Target::daypart(hourOfDay(10), 6, 6, {}),
  };
  for (const Target& target : invalid) {
    const ManualSummaryRegenerationCommand c = command(target);
    Result result;
    // The command is captured together with its printed output, because this kind of rejection is
    // meant to show up in the event file only.
    const std::vector<std::string> lines = printedLines([&] { result = submit(c); });
    EXPECT_EQ(result, Result::rejected(kInvalid));
    EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
  }
  const std::vector<nlohmann::json> data = recorded();
  ASSERT_EQ(data.size(), invalid.size());
  // Comparing against the event's own id checks that the object holds these two fields and nothing
  // else: an invalid command is recorded without target or source.
  EXPECT_EQ(data[0], (nlohmann::json{{"phase", "rejected-invalid"}, {"commandId", data[0].at("commandId")}}));
  // 36 characters is the text form of a UUID, 32 hex digits and 4 hyphens.
  EXPECT_EQ(data[0].at("commandId").get<std::string>().size(), 36u);
  EXPECT_EQ(summaries.epoch, 0);

  // A digest is needed for the next command to complete; without one it would be rejected for want
  // of text and say nothing about the hour check.
  summaries.digest =
      SummaryServicing::AggregateSummaryResult{"Morning", 0.8, false, AIActionResultOrigin::generated};
  // The lower bound of the range rule: start 6 and end 6 is accepted and covers one hour, since
  // the end hour is inclusive.
  EXPECT_EQ(submit(command(Target::daypart(hourOfDay(10), 6, 6, {"ns-a"}))).kind, Result::Kind::completed);
}

TEST_F(RegenerationWorld, KeysNormaliseDaysNamespacesAndFilters) {
  // The namespaces " a" and "a" become one after trimming, the empty entry goes, and the rest is
  // sorted, giving "a,b". The hour is dropped too, so 1:00 and 23:00 fall under the same key.
  const auto first = command(Target::day(hourOfDay(1), {"b", " a", "a", ""}));
  const auto second = command(Target::day(hourOfDay(23), {"a", "b"}));
  EXPECT_EQ(key(first), "day:2025-03-14:a,b");
  EXPECT_EQ(key(second), "day:2025-03-14:a,b");
  EXPECT_EQ(key(command(Target::daypart(hourOfDay(9), 6, 11, {"ns-a"}))), "daypart:2025-03-14:6-11:ns-a");
  // The previous evening in Berlin is another day.
  EXPECT_EQ(key(command(Target::day(at(kDayStart - 1), {"a"}))), "day:2025-03-13:a");

  // The query is trimmed and lower-cased and the ids are sorted before hashing, so "  Budget  "
  // with {12, 3} and "budget" with {3, 12} both hash the text "budget|3,12".
  const FilterContextPayload budget{"  Budget  ", {12, 3}};
  EXPECT_EQ(budget.normalizedSignature(), kBudgetSignature);
  EXPECT_EQ(budget.normalizedSignature(), (FilterContextPayload{"budget", {3, 12}}).normalizedSignature());
  EXPECT_EQ(key(command(Target::day(hourOfDay(1), {"ns-a"}), budget)),
            std::string("day:2025-03-14:ns-a|filter:") + kBudgetSignature);
  EXPECT_NE(key(command(Target::day(hourOfDay(1), {"ns-a"}), FilterContextPayload{"other", {3}})),
            key(command(Target::day(hourOfDay(1), {"ns-a"}), budget)));
  // An item target ignores the filter, so regenerating item 42 from a filtered view and from an
  // unfiltered one shares a single key.
  EXPECT_EQ(key(command(Target::item(42), budget)), "item:42");
  // A query of only white space drops the whole filter even though id 3 is valid, leaving the key
  // of the plain day.
  EXPECT_EQ(key(command(Target::day(hourOfDay(1), {"ns-a"}), FilterContextPayload{" \n", {3}})),
            "day:2025-03-14:ns-a");
  // The opposite half is empty here: the query is fine, but 0 and -4 are both below 1, so no id
  // remains and the filter goes as well.
  EXPECT_EQ(key(command(Target::day(hourOfDay(1), {"ns-a"}), FilterContextPayload{"Budget", {0, -4}})),
            "day:2025-03-14:ns-a");
  // Ids below 1 leave the filter; the rest keep it.
  EXPECT_EQ(Orchestrator::normalize(
                command(Target::day(hourOfDay(1), {"ns-a"}), FilterContextPayload{" q ", {-1, 5}}), days)
                .filterContext,
            (FilterContextPayload{"q", {5}}));
}

// ---- One run per key ------------------------------------------------------------------------------

class HeldRegenerationWorld : public RegenerationWorld {
 protected:
  // The base constructor has already made a default orchestrator; this one replaces it. The
  // handler notes the command's id and then waits five seconds on the test clock, so a run stays
  // open until a test advances the clock.
  HeldRegenerationWorld() {
    makeOrchestrator(
        [this](ManualSummaryRegenerationCommand c) -> asio::awaitable<ManualRegenerationExecutionOutcome> {
          executed.push_back(c.id);
          auto waiting = clock.sleep(std::chrono::seconds(5));
          co_await std::move(waiting);
          co_return ManualRegenerationExecutionOutcome::completed(std::nullopt);
        });
  }
  // Ids in the order their runs started. A deduplicated command does not appear here, which proves
  // it did not reach the handler.
  std::vector<std::string> executed;
};

TEST_F(HeldRegenerationWorld, ASecondRequestForARunningKeyIsAnsweredAtOnceWithTheRunningId) {
  // Written differently on purpose: both normalise to "day:2025-03-14:a,b", so the second must
  // find the first one's run.
  const auto first = command(Target::day(hourOfDay(1), {"b", " a", "a", ""}));
  const auto second = command(Target::day(hourOfDay(23), {"a", "b"}));
  std::shared_ptr<openrouter_test::Running<Result>> running;
  std::vector<std::string> lines = printedLines([&] { running = start(first); });
  EXPECT_FALSE(running->finished);
  std::shared_ptr<openrouter_test::Running<Result>> duplicate;
  lines = printedLines([&] { duplicate = start(second); });
  // The clock has not moved since the first command started, so a finished answer here means the
  // duplicate did not wait for the running one.
  ASSERT_TRUE(duplicate->finished);
  // The answer carries the id of the run already in progress, not the id of the command that
  // asked, so the caller can match it to the later notice.
  EXPECT_EQ(duplicate->value, Result::deduped(first.id));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[ManualRegeneration] deduped id=" + second.id + " existing=" + first.id +
                                 " target=day:2025-03-14:a,b source=timelineContextMenu"))
      << lines[0];
  // Ids are generated in upper case; decoding a refresh event later brings lower-case ids back to
  // this form.
  EXPECT_EQ(second.id, asciiUppercased(second.id));

  // Another key runs beside it.
  const auto other = command(Target::day(hourOfDay(1), {"a", "b"}), FilterContextPayload{"q", {3}});
  // Same day and namespaces, but the filter adds its signature to the key, so this command gets a
  // run of its own while the first is still waiting.
  auto beside = start(other);
  EXPECT_FALSE(beside->finished);
  // Both runs began at the same clock time, so one step of five seconds ends both waits.
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return running->finished && beside->finished; }));
  EXPECT_EQ(running->value, Result::completed(first.id));
  EXPECT_EQ(beside->value, Result::completed(other.id));
  EXPECT_EQ(executed, (std::vector<std::string>{first.id, other.id}));
  // Two runs, two bumps. The duplicate added none.
  EXPECT_EQ(summaries.epoch, 2);

  // The key is free again.
  auto again = start(second);
  // The repeated command sleeps afresh, so the clock has to move another five seconds. Its
  // completion under its own id shows that finishing a run releases the key.
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(testing_support::driveUntil(manual, [&] { return again->finished; }));
  EXPECT_EQ(again->value, Result::completed(second.id));

  const std::vector<nlohmann::json> data = recorded();
  // Only the first two events are compared; those of the other runs follow them, hence the lower
  // bound and not an exact count.
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ(data[0], (nlohmann::json{{"phase", "started"},
                                     {"commandId", first.id},
                                     {"target", "day:2025-03-14:a,b"},
                                     {"source", "timelineContextMenu"}}));
  EXPECT_EQ(data[1], (nlohmann::json{{"phase", "deduped"},
                                     {"commandId", second.id},
                                     {"existingCommandId", first.id},
                                     {"target", "day:2025-03-14:a,b"},
                                     {"source", "timelineContextMenu"}}));
}

// ---- The default execution ----------------------------------------------------------------------

TEST_F(RegenerationWorld, AnItemCompletesWithItsTextAndTheNoticeComesBeforeTheAnswer) {
  // An error text from the service still counts as a displayable result: the command completes and
  // the flag travels on in the notice.
  summaries.itemResult = {"\u2022 excerpt", true, AIActionResultOrigin::error};
  // The filter is given to show that an item command drops it: the notice below holds no
  // filterSignature and the log target is just "item:42".
  const auto c =
      command(Target::item(42), FilterContextPayload{"q", {42}}, ManualRegenerationSource::sidebarButton);
  Result result;
  const std::vector<std::string> lines = printedLines([&] { result = submit(c); });
  EXPECT_EQ(result, Result::completed(c.id));
  ASSERT_EQ(refreshNotices.size(), 1u);
  EXPECT_TRUE(refreshNotices[0].onMainQueue);
  EXPECT_TRUE(refreshNotices[0].beforeTheAnswer);
  EXPECT_EQ(refreshNotices[0].userInfo, (nlohmann::json{{"commandId", c.id},
                                                        {"targetType", "item"},
                                                        {"itemId", 42},
                                                        {"displayText", "\u2022 excerpt"},
                                                        {"displayIsError", true}}));
  // A manual run asks exactly once, forces regeneration past an existing summary, and leaves
  // suppression off.
  ASSERT_EQ(summaries.calls.size(), 1u);
  EXPECT_TRUE(summaries.calls[0].forced);
  EXPECT_FALSE(summaries.calls[0].suppressed);
  EXPECT_EQ(summaries.epoch, 1);
  EXPECT_TRUE(lines.back().ends_with("[ManualRegeneration] completed id=" + c.id +
                                     " target=item:42 source=sidebarButton"))
      << testing::PrintToString(lines);
}

TEST_F(RegenerationWorld, WhatCannotBeRegeneratedIsRejectedAndFreesItsKey) {
  // With a digest ready, the rejections in the table can only come from the choice of items, not
  // from an empty answer of the service.
  summaries.digest = SummaryServicing::AggregateSummaryResult{"Digest", std::nullopt, false,
                                                              AIActionResultOrigin::generated};
  struct Case {
    const char* name;
    ManualSummaryRegenerationCommand command;
  };
  // Item 50 is bundled, item 999 has no row, and namespace demo holds nothing but the bundled
  // item. Filter id 7 exists but belongs to ns-b, not ns-a. Item 3 is in ns-a but at 7:00, ahead
  // of the daypart 9 to 11.
  const std::vector<Case> cases = {
      {"demo item", command(Target::item(50))},
      {"missing item", command(Target::item(999))},
      {"day of demo items", command(Target::day(hourOfDay(3), {"demo"}))},
      {"filter keeping nothing",
       command(Target::day(hourOfDay(3), {"ns-a"}), FilterContextPayload{"q", {7}})},
      {"daypart filter outside its hours",
       command(Target::daypart(hourOfDay(3), 9, 11, {"ns-a"}), FilterContextPayload{"q", {3}})},
  };
  for (const Case& c : cases) {
    Result result;
    const std::vector<std::string> lines = printedLines([&] { result = submit(c.command); });
    EXPECT_EQ(result, Result::rejected(kNotCompleted)) << c.name;
    ASSERT_FALSE(lines.empty()) << c.name;
    // Unlike an invalid command, one that was started and then rejected does print a line, with
    // its normalised key as the target.
    EXPECT_TRUE(lines.back().ends_with("[ManualRegeneration] rejected id=" + c.command.id +
                                       " target=" + key(c.command) + " source=timelineContextMenu"))
        << lines.back();
    // The key is free: the same request runs again.
    EXPECT_EQ(submit(c.command).kind, Result::Kind::rejected) << c.name;
  }
  // None of the cases reached the service or posted a notice; the decision falls before any text
  // is requested, so a display keeps what it shows.
  EXPECT_TRUE(refreshNotices.empty());
  EXPECT_TRUE(summaries.calls.empty());

  // Now the selection is fine and the service is asked but has nothing to give. The answer is the
  // same kNotCompleted.
  summaries.digest.reset();
  EXPECT_EQ(submit(command(Target::day(hourOfDay(3), {"ns-a"}))), Result::rejected(kNotCompleted));
}

TEST_F(RegenerationWorld, DaysAndDaypartsReachTheirDigestsWithTheFilteredItems) {
  summaries.digest =
      SummaryServicing::AggregateSummaryResult{"Digest", 0.8, true, AIActionResultOrigin::error};
  // The namespaces are unsorted and the filter includes the bundled item 50. A bundled item is
  // kept when ordinary items stand beside it, in contrast to the day made up of bundled items
  // alone.
  const auto filteredDay = command(Target::day(hourOfDay(22), {"ns-b", "ns-a", "demo"}),
                                   FilterContextPayload{"Budget", {12, 3, 50}});
  EXPECT_EQ(submit(filteredDay).kind, Result::Kind::completed);
  // Hours 8 to 10 include both ends: item 12 at 8:00 and item 42 at 10:00 stay, item 3 at 7:00
  // falls out. The filter's order {42, 3, 12} does not matter.
  const auto filteredPart =
      command(Target::daypart(hourOfDay(0), 8, 10, {"ns-a"}), FilterContextPayload{"Budget", {42, 3, 12}});
  EXPECT_EQ(submit(filteredPart).kind, Result::Kind::completed);
  EXPECT_EQ(submit(command(Target::day(hourOfDay(5), {"ns-a"}))).kind, Result::Kind::completed);
  // No item of ns-a lies between 0 and 5, yet the command reaches the service and completes. Only
  // a filter that keeps nothing causes a rejection on account of the hours.
  EXPECT_EQ(submit(command(Target::daypart(hourOfDay(5), 0, 5, {"ns-a"}))).kind, Result::Kind::completed);

  ASSERT_EQ(summaries.calls.size(), 4u);
  EXPECT_EQ(summaries.calls[0].kind, "filteredDay");
  EXPECT_EQ(summaries.calls[0].namespaces, (std::vector<std::string>{"demo", "ns-a", "ns-b"}));
  // Neither the filter's order nor plain time order, which would put item 50 at 9:00 last: demo
  // sorts ahead of ns-a, and within ns-a item 3 at 7:00 precedes item 12 at 8:00.
  EXPECT_EQ(summaries.calls[0].itemIds, (std::vector<std::int64_t>{50, 3, 12}));
  EXPECT_EQ(summaries.calls[1].kind, "filteredDaypart");
  EXPECT_EQ(summaries.calls[1].itemIds, (std::vector<std::int64_t>{12, 42}));
  EXPECT_EQ(summaries.calls[1].startHour, 8);
  EXPECT_EQ(summaries.calls[1].endHour, 10);
  EXPECT_EQ(summaries.calls[2].kind, "day");
  EXPECT_EQ(summaries.calls[3].kind, "daypart");
  for (const FakeSummaries::Call& call : summaries.calls) {
    EXPECT_TRUE(call.forced);
    EXPECT_FALSE(call.suppressed);
  }

  ASSERT_EQ(refreshNotices.size(), 4u);
  // Compared as a whole, so an extra field would fail too. The signature is that of the normalised
  // filter, with the query in lower case and the ids as 3, 12, 50.
  EXPECT_EQ(refreshNotices[0].userInfo,
            (nlohmann::json{
                {"commandId", filteredDay.id},
                {"targetType", "day"},
                {"dayKey", "2025-03-14"},
                {"namespaces", {"demo", "ns-a", "ns-b"}},
                {"filterSignature", (FilterContextPayload{"budget", {3, 12, 50}}).normalizedSignature()},
                {"displayText", "Digest"},
                {"displayIsError", true}}));
  // The third command had no filter; its notice leaves the field out instead of sending an empty
  // one.
  EXPECT_FALSE(refreshNotices[2].userInfo.contains("filterSignature"));
}

// ---- The refresh event ----------------------------------------------------------------------------

class RefreshEventTest : public testing::Test {
 protected:
  // Midnight in Auckland on the 14th is 11:00 UTC on the 13th, so code that formed day keys in UTC
  // would give the wrong date in these tests.
  DateStringCache cache{"Pacific/Auckland", "en_US"};
  SummaryDayCalendar days{cache, "Pacific/Auckland"};
  const std::string id = makeManualRegenerationCommandId();
  // 2025-03-14 00:00 in Auckland (UTC+13).
  const Date dayStart = at(1741863600);
};

TEST_F(RefreshEventTest, TheDictionaryDecodesToAnEqualEvent) {
  const ManualSummaryDisplayRefreshEvent item(id, Target::item(42), std::nullopt, std::nullopt);
  // Without a filter or display override the dictionary has just these three entries; optional
  // parts are left out, not written as null.
  EXPECT_EQ(item.userInfo(days), (nlohmann::json{{"commandId", id}, {"targetType", "item"}, {"itemId", 42}}));

  // Covers the edge values of a day event: an empty namespace list is written as an empty array,
  // and the signature loses its surrounding white space.
  const ManualSummaryDisplayRefreshEvent day(id, Target::day(dayStart, {}), std::string(" sig \n"),
                                             ManualSummaryDisplayOverride{"Text", false});
  const nlohmann::json dayInfo = day.userInfo(days);
  EXPECT_EQ(dayInfo.at("dayKey"), "2025-03-14");
  EXPECT_EQ(dayInfo.at("namespaces"), nlohmann::json::array());
  EXPECT_EQ(dayInfo.at("filterSignature"), "sig");
  const ManualSummaryDisplayRefreshEvent part(id, Target::daypart(dayStart, 6, 11, {"ns-a", "ns-b"}),
                                              std::nullopt, ManualSummaryDisplayOverride{"Err", true});

  // Covers each target type, with and without an override, and both values of the error flag.
  // Equality after the round trip means no field is lost or altered on the way.
  for (const ManualSummaryDisplayRefreshEvent& event : {item, day, part}) {
    const nlohmann::json info = event.userInfo(days);
    EXPECT_EQ(ManualSummaryDisplayRefreshEvent::decode(&info, days), event) << info.dump();
  }
}

TEST_F(RefreshEventTest, DecodingRefusesMissingOrMistypedRequiredValues) {
  // A complete daypart dictionary. Each refused variant built from it differs in one field, so a
  // refusal can be traced to that field.
  const nlohmann::json base = {{"commandId", id}, {"targetType", "daypart"}, {"dayKey", "2025-03-14"},
                               {"startHour", 6},  {"endHour", 11},           {"namespaces", {"ns-a"}}};
  auto without = [&](const char* key) {
    nlohmann::json info = base;
    info.erase(key);
    return info;
  };
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json info = base;
    info[key] = std::move(value);
    return info;
  };
  // Decoding does not convert or repair: the type name is case-sensitive, 1.5 is not cut to 1,
  // "11" and "42" are not read as numbers, and 30 February does not roll over into March.
  const std::vector<nlohmann::json> refused = {
      without("commandId"),
      with("commandId", "not-a-uuid"),
      with("targetType", "Daypart"),
      without("endHour"),
      with("startHour", 1.5),
      with("endHour", "11"),
      with("dayKey", "2025-02-30"),
      with("dayKey", "14.03.2025"),
      without("dayKey"),
      {{"commandId", id}, {"targetType", "item"}, {"itemId", "42"}},
  };
  for (const nlohmann::json& info : refused)
    EXPECT_EQ(ManualSummaryDisplayRefreshEvent::decode(&info, days), std::nullopt) << info.dump();
  EXPECT_EQ(ManualSummaryDisplayRefreshEvent::decode(nullptr, days), std::nullopt);

  // Case is the one thing decoding evens out: a lower-case id is accepted and comes back in upper
  // case, so it compares equal to the id of the command.
  const nlohmann::json lowerCase = with("commandId", asciiLowercased(id));
  const std::optional<ManualSummaryDisplayRefreshEvent> lower =
      ManualSummaryDisplayRefreshEvent::decode(&lowerCase, days);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->commandId(), id);

  // Decoding checks that hours are whole numbers but not their range or order, so 30 to 2 passes
  // through unchanged. The range rule belongs to submitting a command, where hour 24 is rejected.
  nlohmann::json hours = with("startHour", 30);
  hours["endHour"] = 2;
  const auto odd = ManualSummaryDisplayRefreshEvent::decode(&hours, days);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->target(), Target::daypart(dayStart, 30, 2, {"ns-a"}));
}

TEST_F(RefreshEventTest, OptionalValuesOfAnotherTypeCountAsAbsent) {
  // Unusable optional parts do not spoil the event: an error flag without text gives no override,
  // a blank signature counts as none, and a string in place of the namespace array gives an empty
  // list.
  const nlohmann::json errorOnly = {{"commandId", id},          {"targetType", "day"},
                                    {"dayKey", "2025-03-14"},   {"displayIsError", true},
                                    {"filterSignature", "   "}, {"namespaces", "ns-a"}};
  const auto decoded = ManualSummaryDisplayRefreshEvent::decode(&errorOnly, days);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->displayOverride(), std::nullopt);
  EXPECT_EQ(decoded->filterSignature(), std::nullopt);
  EXPECT_EQ(decoded->target(), Target::day(dayStart, {}));

  // Text without a flag is taken as ordinary text, and a signature on an item event is dropped
  // even though it is well formed, as items take no filter.
  const nlohmann::json textOnly = {{"commandId", id},
                                   {"targetType", "item"},
                                   {"itemId", 42},
                                   {"displayText", "T"},
                                   {"filterSignature", "sig"}};
  const auto item = ManualSummaryDisplayRefreshEvent::decode(&textOnly, days);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->displayOverride(), (ManualSummaryDisplayOverride{"T", false}));
  EXPECT_EQ(item->filterSignature(), std::nullopt);
}

TEST_F(RefreshEventTest, MatchingComparesTheSelectionSourcesAndFilter) {
  const ManualSummaryDisplayRefreshEvent item(id, Target::item(42), std::nullopt, std::nullopt);
  // For an item only the id counts; the differing sources and filter are ignored. A selection of
  // several items does not match even when 42 is among them.
  EXPECT_TRUE(item.matches(TimelineSelection::item(42), {"x"}, std::string("f"), days));
  EXPECT_FALSE(item.matches(TimelineSelection::items({42, 7}), {}, std::nullopt, days));
  EXPECT_FALSE(item.matches(TimelineSelection::item(7), {}, std::nullopt, days));
  EXPECT_FALSE(item.matches(std::nullopt, {}, std::nullopt, days));

  const ManualSummaryDisplayRefreshEvent day(id, Target::day(dayStart, {"ns-a", "ns-b"}), std::nullopt,
                                             std::nullopt);
  // 21:00 on the same local day, so a match shows that days are compared by date and not by exact
  // time.
  const Date evening = dayStart + std::chrono::hours(21);
  // Sources are compared as sets: order and the repeated "ns-a" make no difference, but a source
  // left out, as two lines further down, does.
  EXPECT_TRUE(day.matches(TimelineSelection::day(evening), {"ns-b", "ns-a", "ns-a"}, std::nullopt, days));
  EXPECT_TRUE(day.matches(TimelineSelection::day(evening), {"ns-b", "ns-a"}, std::string("  "), days));
  EXPECT_FALSE(day.matches(TimelineSelection::day(evening), {"ns-a"}, std::nullopt, days));
  EXPECT_FALSE(day.matches(TimelineSelection::day(evening), {"ns-a", "ns-b"}, std::string("sig"), days));
  EXPECT_FALSE(day.matches(TimelineSelection::day(evening + std::chrono::hours(24)), {"ns-a", "ns-b"},
                           std::nullopt, days));
  // Hours 0 to 23 cover the same time as the day, yet a daypart selection does not match a day
  // event.
  EXPECT_FALSE(day.matches(TimelineSelection::daypart(evening, 0, 23), {"ns-a", "ns-b"}, std::nullopt, days));

  const ManualSummaryDisplayRefreshEvent part(id, Target::daypart(dayStart, 6, 11, {"ns-a"}),
                                              std::string("sig"), std::nullopt);
  // A daypart needs day, both hours, sources and signature to agree. The cases below change one at
  // a time: end hour 12, no signature, and a tag selection.
  EXPECT_TRUE(part.matches(TimelineSelection::daypart(evening, 6, 11), {"ns-a"}, std::string("sig"), days));
  EXPECT_FALSE(part.matches(TimelineSelection::daypart(evening, 6, 12), {"ns-a"}, std::string("sig"), days));
  EXPECT_FALSE(part.matches(TimelineSelection::daypart(evening, 6, 11), {"ns-a"}, std::nullopt, days));
  EXPECT_FALSE(part.matches(TimelineSelection::tag("ns-a"), {"ns-a"}, std::string("sig"), days));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
