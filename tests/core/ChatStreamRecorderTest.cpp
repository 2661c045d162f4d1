/*
 * Checks the chat diagnostics from preview to file: cutting previews, turning events into JSON and
 * back, appending them to a file line by line, and emitting signposts. The recorder tests share a
 * fixture whose manual executor drives both the serial queue and the clock, so a recorded event
 * reaches the disk when a test runs the executor or advances the clock. File names come from the
 * manual clock, which lets the tests predict them to the second. The signpost tests hand in their
 * own log and sink, while the environment switch is tried in child processes.
 */
#include "core/diagnostics/ChatStreamRecorder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "RecorderTestSupport.h"
#include "core/diagnostics/ChatPerformanceSignposts.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/Signpost.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::capturedAtFullLevel;
using testing_support::filesIn;
using testing_support::readLines;

// Added on top of the limit, not counted in it: 241 characters cut at 240 give 240 characters
// followed by this text.
const std::string kMarker = "\u2026(truncated)";

TEST(ChatStreamRecordingPreview, CutsAtTheLimitInCharacters) {
  const std::string exact(240, 'a');
  const std::string longer(241, 'a');
  EXPECT_EQ(ChatStreamRecording::preview(exact, 240), exact);
  EXPECT_EQ(ChatStreamRecording::preview(longer, 240), exact + kMarker);
  EXPECT_EQ(ChatStreamRecording::preview(std::nullopt, 240), std::nullopt);
  // An empty text fits even a limit of 0, so it gets no marker. A negative limit acts like 0 and
  // leaves the marker alone.
  EXPECT_EQ(ChatStreamRecording::preview("", 0), "");
  EXPECT_EQ(ChatStreamRecording::preview("ab", 0), kMarker);
  EXPECT_EQ(ChatStreamRecording::preview("ab", -3), kMarker);
}

TEST(ChatStreamRecordingPreview, CountsUserPerceivedCharactersNotBytes) {
  // "é" written as e and a combining accent, a flag and a family emoji are one character each.
  const std::string text = "e\u0301\U0001F1E8\U0001F1ED\U0001F468\u200D\U0001F469\u200D\U0001F467xyz";
  // The six characters are the accented e, the flag, the family, x, y and z. Counted by code
  // points, a limit of 3 would stop after the first half of the flag.
  EXPECT_EQ(ChatStreamRecording::preview(text, 6), text);
  EXPECT_EQ(ChatStreamRecording::preview(text, 3),
            "e\u0301\U0001F1E8\U0001F1ED\U0001F468\u200D\U0001F469\u200D\U0001F467" + kMarker);
  // Each umlaut takes more than one byte in UTF-8, so a limit counted in bytes would keep at most
  // the first one.
  EXPECT_EQ(ChatStreamRecording::preview("äöü", 2), "äö" + kMarker);
}

TEST(ChatStreamEvent, AnEventWithOnlyTimeAndKindHasExactlyThoseKeys) {
  ChatStreamEvent event;
  event.t = 12.5;
  event.kind = ChatStreamEvent::Kind::reasoningComplete;
  // Compared as text, so an unset optional field must leave its key out; a null in its place would
  // fail.
  EXPECT_EQ(event.toJson().dump(), R"({"t":12.5,"kind":"reasoningComplete"})");
}

TEST(ChatStreamEvent, KeysFollowTheFieldOrderAndSlashesStayUnescaped) {
  ChatStreamEvent event;
  event.t = 1;
  event.kind = ChatStreamEvent::Kind::decodedDelta;
  event.len = 3;
  event.preview = "abc";
  event.ordinal = 1;
  event.model = "vendor/model";
  event.provider = "p";
  event.upstreamModel = "u";
  event.reasoningEnabled = true;
  event.path = "openrouter.stream.decoded";
  event.details = std::map<std::string, std::string>{{std::string("url"), std::string("a/b")}};
  event.sessionId = 9;
  event.itemIds = std::vector<std::int64_t>{1, 2};
  event.citedItemCount = 2;
  event.citationsCount = 4;
  // t is a double, so the 1 set above is written as 1.0.
  EXPECT_EQ(
      event.toJson().dump(),
      R"({"t":1.0,"kind":"decodedDelta","len":3,"preview":"abc","ordinal":1,"model":"vendor/model",)"
      R"("provider":"p","upstreamModel":"u","reasoningEnabled":true,"path":"openrouter.stream.decoded",)"
      R"("details":{"url":"a/b"},"sessionId":9,"itemIds":[1,2],"citedItemCount":2,"citationsCount":4})");
  // A plain nlohmann::json sorts its keys, so the order checked above is lost on parsing and
  // fromJson has to find the fields by name.
  EXPECT_EQ(ChatStreamEvent::fromJson(nlohmann::json::parse(event.toJson().dump())), event);
}

TEST(ChatStreamEvent, ReadsBackWithOnlyTimeAndKindRequired) {
  auto event = ChatStreamEvent::fromJson(nlohmann::json::parse(R"({"t":3,"kind":"final","len":5})"));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->t, 3.0);
  EXPECT_EQ(event->kind, ChatStreamEvent::Kind::final);
  EXPECT_EQ(event->len, 5);
  EXPECT_EQ(event->preview, std::nullopt);

  // Each text is valid JSON, so parse succeeds and the refusal comes from fromJson. An optional
  // key may be missing, but one present with the wrong type refuses the whole event, even if a
  // single element is off, like the "x" in itemIds.
  for (const char* bad : {R"({"kind":"final"})", R"({"t":1})", R"({"t":1,"kind":"nope"})",
                          R"({"t":1,"kind":"text","len":"5"})", R"({"t":1,"kind":"text","details":{"a":1}})",
                          R"({"t":1,"kind":"text","itemIds":[1,"x"]})", R"([1])"}) {
    EXPECT_EQ(ChatStreamEvent::fromJson(nlohmann::json::parse(bad)), std::nullopt) << bad;
  }
}

TEST(ChatStreamEvent, KindsUseTheirCaseNames) {
  for (const char* name : {"contextReady", "text", "reasoning", "reasoningComplete", "final", "rawSSE",
                           "decodedDelta", "controllerSegment", "accumulatorSnapshot", "citationTranslation",
                           "nonStreamFallback", "persistedAssistant"}) {
    // The names are part of the recorded lines. Renaming one would make existing recordings
    // unreadable, since fromJson refuses a kind it does not know.
    auto kind = chatStreamEventKindFromString(name);
    ASSERT_TRUE(kind) << name;
    EXPECT_EQ(toString(*kind), name);
  }
}

class ChatStreamRecorderTest : public ::testing::Test {
 protected:
  // The recorder's queue runs on the fixture's executor, so its work waits until a test runs it.
  // The switch is a lambda that captures this, so a recorder must not be used after the fixture is
  // gone; the tests keep it in a local variable. Passing nullopt selects the default private
  // folder.
  std::unique_ptr<ChatStreamRecorder> makeRecorder(std::optional<fs::path> folder) {
    return std::make_unique<ChatStreamRecorder>(
        defaults, clock,
        std::make_unique<platform::SerialQueue>("qiv.quorvel.chat.stream-recorder", executor),
        [this] { return enabled; }, std::move(folder));
  }
  static ChatStreamEvent event(ChatStreamEvent::Kind kind, double t) {
    ChatStreamEvent e;
    e.kind = kind;
    e.t = t;
    return e;
  }

  // The order of these members matters: defaults takes its path from dir and clock is built on
  // executor, so dir and executor have to come first. Destruction runs the other way round.
  testing_support::TempDir dir;
  platform::UserDefaults defaults{dir / "settings.json"};
  platform::ManualExecutor executor;
  // 2025-01-01 00:00:00 UTC.
  platform::ManualClock clock{executor};
  bool enabled = true;
  // The number is the clock's starting moment in seconds since 1970. It holds for a file opened
  // for an event recorded before the clock is moved.
  const std::string expectedName = "quorvel_chat_stream_1735689600.jsonl";
};

TEST_F(ChatStreamRecorderTest, TwoEventsLandInOneFileOneLineEachInOrder) {
  const fs::path folder = dir / "recordings";
  fs::create_directory(folder);
  auto recorder = makeRecorder(folder);
  ChatStreamEvent first = event(ChatStreamEvent::Kind::text, 1.5);
  first.details = std::map<std::string, std::string>{{std::string("path"), std::string("a/b")}};
  recorder->record(first);
  EXPECT_TRUE(filesIn(folder).empty());  // nothing is written on the caller's thread
  // Advancing runs the queue: the file is named after the first event's second.
  clock.advance(3s);
  // Recorded 3 s after the first event, yet it lands in the same file: the name is fixed when the
  // file is opened, not worked out for each event.
  recorder->record(event(ChatStreamEvent::Kind::final, 2.5));
  executor.runUntilIdle();

  ASSERT_EQ(filesIn(folder), (std::vector<fs::path>{folder / expectedName}));
  EXPECT_EQ(readLines(folder / expectedName),
            (std::vector<std::string>{R"({"t":1.5,"kind":"text","details":{"path":"a/b"}})",
                                      R"({"t":2.5,"kind":"final"})"}));
  EXPECT_EQ(recorder->url(), folder / expectedName);
  EXPECT_EQ(defaults.string(ChatStreamRecorder::kLastPathKey), (folder / expectedName).string());
}

TEST_F(ChatStreamRecorderTest, RecordingOffCreatesAndWritesNothing) {
  enabled = false;
  const fs::path folder = dir / "recordings";
  fs::create_directory(folder);
  auto recorder = makeRecorder(folder);
  // The capture spans the queue run as well as the call, so a message logged from the queue would
  // be caught too.
  const std::string output = capturedAtFullLevel([&] {
    recorder->record(event(ChatStreamEvent::Kind::text, 1));
    executor.runUntilIdle();
  });
  EXPECT_TRUE(filesIn(folder).empty());
  EXPECT_EQ(recorder->url(), std::nullopt);
  EXPECT_FALSE(defaults.contains(ChatStreamRecorder::kLastPathKey));
  EXPECT_EQ(output, "");
}

TEST_F(ChatStreamRecorderTest, TheDefaultFileIsPrivateToTheUser) {
  auto recorder = makeRecorder(std::nullopt);
  recorder->record(event(ChatStreamEvent::Kind::text, 1));
  executor.runUntilIdle();
  const fs::path folder = platform::privateTemporaryDirectory();
  const fs::path file = folder / expectedName;
  EXPECT_EQ(recorder->url(), file);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 lets the owner alone read
  // and write the file, 0700 lets the owner alone use the folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(readLines(file).size(), 1u);
  // The manual clock gives this file the same name on each run, so a leftover could be met again
  // by the next one.
  fs::remove(file);
}

TEST_F(ChatStreamRecorderTest, AnExistingFileOfThatNameIsEmptied) {
  const fs::path folder = dir / "recordings";
  fs::create_directory(folder);
  // Names are exact to the second, so a recorder can meet a file that is already there. Its old
  // lines must not end up mixed with the new ones.
  std::ofstream(folder / expectedName) << "old line\nanother\n";
  auto recorder = makeRecorder(folder);
  recorder->record(event(ChatStreamEvent::Kind::text, 1));
  executor.runUntilIdle();
  EXPECT_EQ(readLines(folder / expectedName), (std::vector<std::string>{R"({"t":1.0,"kind":"text"})"}));
}

TEST_F(ChatStreamRecorderTest, ALinkAtThePathIsNotFollowedAndTheNextEventTriesAgain) {
  const fs::path folder = dir / "recordings";
  fs::create_directory(folder);
  std::ofstream(dir / "target") << "keep\n";
  // The clock has not moved, so the link sits at exactly the name the first event will get. If it
  // were followed, opening would empty the target, just as an ordinary file is emptied.
  fs::create_symlink(dir / "target", folder / expectedName);
  auto recorder = makeRecorder(folder);
  const std::string output = capturedAtFullLevel([&] {
    recorder->record(event(ChatStreamEvent::Kind::text, 1));
    executor.runUntilIdle();
  });
  EXPECT_NE(output.find(".performance - "), std::string::npos) << output;
  EXPECT_NE(output.find("ChatStreamRecorder failed: "), std::string::npos) << output;
  EXPECT_EQ(readLines(dir / "target"), (std::vector<std::string>{"keep"}));
  // No file was opened, so there is no path to report; the failure shows in the log.
  EXPECT_EQ(recorder->url(), std::nullopt);

  // A later event opens anew, under the name of its own second.
  clock.advance(1s);
  // One second later the name ends in 1735689601, clear of the link that still occupies the first
  // name. One failed open therefore does not end recording.
  recorder->record(event(ChatStreamEvent::Kind::text, 2));
  executor.runUntilIdle();
  EXPECT_EQ(recorder->url(), folder / "quorvel_chat_stream_1735689601.jsonl");
}

TEST_F(ChatStreamRecorderTest, AnEventThatCannotBeEncodedIsDroppedAndTheFileStaysOpen) {
  const fs::path folder = dir / "recordings";
  fs::create_directory(folder);
  auto recorder = makeRecorder(folder);
  ChatStreamEvent bad = event(ChatStreamEvent::Kind::text, 1);
  // The last two bytes begin a three-byte UTF-8 sequence that never ends. By default nlohmann's
  // dump throws on such text instead of replacing it.
  bad.preview = std::string("cut in the middle \xE2\x82");
  const std::string output = capturedAtFullLevel([&] {
    recorder->record(bad);
    recorder->record(event(ChatStreamEvent::Kind::final, 2));
    executor.runUntilIdle();
  });
  EXPECT_NE(output.find("ChatStreamRecorder failed: "), std::string::npos) << output;
  // Both events were queued before the run. The good one is the sole line, so the failed one left
  // no partial text behind and did not stop the work after it.
  EXPECT_EQ(readLines(folder / expectedName), (std::vector<std::string>{R"({"t":2.0,"kind":"final"})"}));
}

TEST(ChatStreamRecording, TheSettingSwitchesRecordingOnWithoutTheEnvironment) {
  // A variable set outside could already have switched the flags on, and the checks before setBool
  // would then fail for no fault of the setting.
  if (std::getenv(ChatDebugFlags::kEnvironmentVariable) != nullptr) GTEST_SKIP() << "chat debug set outside";
  testing_support::TempDir dir;
  platform::UserDefaults defaults(dir / "settings.json");
  EXPECT_FALSE(ChatDebugFlags::enabled());
  EXPECT_FALSE(ChatStreamRecording::enabled(defaults));
  defaults.setBool(ChatStreamRecording::kDebugChunksKey, true);
  EXPECT_TRUE(ChatStreamRecording::enabled(defaults));
  // Recording by the setting alone emits no signposts.
  EXPECT_FALSE(ChatPerformanceSignposts::enabled());
  EXPECT_FALSE(ChatPerformanceSignposts::log().enabled());
}

TEST(ChatDebugFlagsDeathTest, ZeroLeavesSignpostsOffAndEmptyOrOneSwitchesThemOn) {
  // The threadsafe style starts the test program anew for each child, so nothing this process has
  // already worked out about the flags carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {"0", "", "1"}) {
    // Of the three values just "0" means off; a variable that is set but empty counts as on.
    const bool on = std::string(value) != "0";
    // setenv runs in the child, so the other tests keep their environment. The exit code carries
    // the result back: 0 if all three switches agree with the expected state, otherwise 1. _Exit
    // leaves at once, without running static destructors.
    EXPECT_EXIT(
        {
          setenv(ChatDebugFlags::kEnvironmentVariable, value, 1);
          const bool all = ChatDebugFlags::enabled() == on && ChatPerformanceSignposts::enabled() == on &&
                           ChatPerformanceSignposts::log().enabled() == on;
          std::_Exit(all ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << value;
  }
}

TEST(ChatPerformanceSignposts, OnLogRecordsIntervalsAndEvents) {
  platform::ManualExecutor executor;
  platform::ManualClock clock(executor);
  platform::SignpostSink sink;
  // The true switches this log on directly, so the test does not depend on the environment.
  platform::SignpostLog log("ch.halvenor.Quorvel", "chat.perf", true, sink, clock);

  const auto id = ChatPerformanceSignposts::begin(ChatPerformanceSignposts::kChatSend, log);
  ChatPerformanceSignposts::event(ChatPerformanceSignposts::kChatFinal, "len=12 citations=3", log);
  ChatPerformanceSignposts::event(ChatPerformanceSignposts::kChatFinal, "", log);
  ChatPerformanceSignposts::event(ChatPerformanceSignposts::kChatFinal, std::nullopt, log);
  ChatPerformanceSignposts::end(ChatPerformanceSignposts::kChatSend, id, log);

  const auto records = sink.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].type, platform::SignpostType::begin);
  EXPECT_EQ(records[0].name, "ChatSend");
  EXPECT_EQ(records[0].id, id.value);
  EXPECT_EQ(records[1].message, "len=12 citations=3");
  // A single event has no partner to be matched with and carries the shared exclusive id, while
  // begin and end carry the same id of their own.
  EXPECT_EQ(records[1].id, platform::kSignpostIdExclusive);
  // An empty message and a missing one give the same record.
  EXPECT_EQ(records[2].message, "");
  EXPECT_EQ(records[3].message, "");
  EXPECT_EQ(records[4].type, platform::SignpostType::end);
  EXPECT_EQ(records[4].id, id.value);
  EXPECT_EQ(records[0].category, "chat.perf");
}

TEST(ChatPerformanceSignposts, OffLogStillMakesNewIdsButRecordsNothing) {
  platform::ManualExecutor executor;
  platform::ManualClock clock(executor);
  platform::SignpostSink sink;
  platform::SignpostLog log("ch.halvenor.Quorvel", "chat.perf", false, sink, clock);
  const auto first = ChatPerformanceSignposts::begin(ChatPerformanceSignposts::kMarkdownRender, log);
  const auto second = ChatPerformanceSignposts::begin(ChatPerformanceSignposts::kMarkdownLayout, log);
  ChatPerformanceSignposts::end(ChatPerformanceSignposts::kMarkdownRender, first, log);
  ChatPerformanceSignposts::event(ChatPerformanceSignposts::kChatFinal, "x", log);
  // Code that holds an id from begin to end can run the same way with the log off, as intervals
  // stay distinct even when none is recorded.
  EXPECT_NE(first.value, second.value);
  EXPECT_TRUE(sink.records().empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
