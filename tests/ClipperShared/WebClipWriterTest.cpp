/*
 * Writes clips through WebClipWriter into a temporary container and checks the resulting files,
 * their names, their modes and the failures reported. The fixture joins a file system whose write
 * and move steps can be made to fail with a clock that moves when told to, so file names are
 * predictable. A clip's path follows from its time in whole seconds and its page identity, which
 * is why several tests vary just one of the two. Some results are also read through
 * ChromeClipEnvelope, so writer and reader are held to the same format.
 */
#include "ClipperShared/WebClipWriter.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ClipperShared/ClipTestSupport.h"
#include "core/clips/ChromeClipEnvelope.h"
#include "core/json/JsonCoding.h"
#include "platform/Clock.h"
#include "platform/ManualExecutor.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using std::chrono::sys_days;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The 250 ms are there to be dropped: the written text stops at whole seconds. They also leave
// room to advance 500 ms and stay within second 15.
constexpr auto kNow = sys_days{std::chrono::year(2025) / 6 / 1} + 8h + 30min + 15s + 250ms;
constexpr std::string_view kNowText = "2025-06-01T08:30:15Z";
constexpr std::string_view kAcceptanceURL = "HTTPS://Example.com:443/a/?utm_source=x&b=2#f";
constexpr std::string_view kAcceptanceHex =
    "39bd791a2952a31558ccdcd51bdde25b84b1858ae2b8f4b595e2876a0209a8e3";

// Permission bits without the file type; 0 when the path cannot be examined, which matches none of
// the modes expected below.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class WebClipWriterTest : public ::testing::Test {
 protected:
  fs::path write(const NativeClipMessage& message) {
    return WebClipWriter::write(message, world_.files, clock_);
  }

  // The message as an extension sends it, read through the coding layer.
  fs::path writeJson(const std::string& text) { return write(JsonDecoder::decode<NativeClipMessage>(text)); }

  // Turns a WebClipWriterError into its text. Other exceptions pass through and fail the test, so
  // a comparison with this result also checks the type of the error.
  std::string failureOf(const NativeClipMessage& message) {
    try {
      write(message);
    } catch (const WebClipWriterError& error) {
      return error.errorDescription();
    }
    return "no failure";
  }

  std::vector<std::string> folderEntries() const {
    return testing_support::sortedEntryNames(world_.files.clipsFolder());
  }

  // The smallest message that can be written. It has no timestamp, so the clip takes the clock's
  // time.
  static NativeClipMessage page(std::string url = "https://example.com/a") {
    return NativeClipMessage{.url = std::move(url), .title = "T", .content = "C"};
  }

  testing_support::ClipWorld world_;
  platform::ManualExecutor executor_;
  // Built from executor_, so it must stay declared after it: members are initialised in order of
  // declaration.
  platform::ManualClock clock_{executor_, kNow};
};

TEST_F(WebClipWriterTest, WritesTheSixMembersUnderTheUtcTimeAndStableId) {
  NativeClipMessage message = page(std::string(kAcceptanceURL));
  message.timestamp = "2025-03-04T11:15:27+02:00";
  const fs::path path = write(message);

  // The offset is applied, so 11:15:27+02:00 becomes 09:15:27Z. The name carries the digest
  // without the "url:" prefix that stable_id has.
  const std::string name = "2025-03-04T09:15:27Z-" + std::string(kAcceptanceHex) + ".json";
  EXPECT_EQ(path, world_.files.clipsFolder() / name);
  // 20 characters of time, a dash, 64 hex digits and 5 for ".json".
  EXPECT_EQ(name.size(), 90u);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{name});
  // A single entry also shows that the container is asked for once per clip.
  EXPECT_EQ(world_.files.requestedGroups, std::vector<std::string>{"group.ch.halvenor.Quorvel"});

  const json clip = testing_support::readJson(path);
  // The url member stays as sent, while canonical_url has lost the capitals, the default port, the
  // trailing slash, utm_source and the fragment. Comparing the whole object rules out extra
  // members.
  EXPECT_EQ(clip, (json{{"url", kAcceptanceURL},
                        {"title", "T"},
                        {"content", "C"},
                        {"timestamp", "2025-03-04T09:15:27Z"},
                        {"canonical_url", "https://example.com/a?b=2"},
                        {"stable_id", "url:" + std::string(kAcceptanceHex)}}));
  // Pretty-printed: members on lines of their own.
  EXPECT_NE(testing_support::readText(path).find("\n  \"url\""), std::string::npos);

  // The main program's reader takes it, deriving the same page identity again.
  const ChromeClipEnvelope envelope = ChromeClipEnvelope::load(path);
  EXPECT_EQ(envelope.stableId, "url:" + std::string(kAcceptanceHex));
  EXPECT_EQ(envelope.canonicalURL.absoluteString(), "https://example.com/a?b=2");
  EXPECT_EQ(envelope.originalURLString, kAcceptanceURL);
  EXPECT_EQ(envelope.timestamp, sys_days{std::chrono::year(2025) / 3 / 4} + 9h + 15min + 27s);
  EXPECT_EQ(envelope.content, "C");
}

// A timestamp that is absent, empty, has a fraction, is not a date, or has a space for the T is
// not an error: the clock's time stands in for it.
TEST_F(WebClipWriterTest, StampsTheClockTimeUnlessTheMessageHasAnInternetTimeWithWholeSeconds) {
  int pageNumber = 0;
  for (const std::optional<std::string>& timestamp : std::vector<std::optional<std::string>>{
           std::nullopt, "", "2025-03-04T09:15:27.123Z", "yesterday", "2025-03-04 09:15:27Z"}) {
    // The clips share one clock second, so a new address each time gives each its own file instead
    // of replacing the last.
    NativeClipMessage message = page("https://example.com/" + std::to_string(++pageNumber));
    message.timestamp = timestamp;
    const fs::path path = write(message);
    EXPECT_TRUE(path.filename().string().starts_with(std::string(kNowText) + "-"))
        << timestamp.value_or("absent") << ": " << path;
    EXPECT_EQ(testing_support::readJson(path)["timestamp"], kNowText);
  }
  NativeClipMessage zulu = page();
  zulu.timestamp = "2025-03-04T09:15:27Z";
  EXPECT_EQ(testing_support::readJson(write(zulu))["timestamp"], "2025-03-04T09:15:27Z");
}

// Top-level members and metadata stay apart: the inner "browser" does not replace the outer one. A
// null timestamp counts as absent.
TEST_F(WebClipWriterTest, WritesOptionalMembersOnlyWhenPresentAndMetadataWithItsKinds) {
  const fs::path path = writeJson(R"({"url":"https://example.com/p","title":"","content":"","favicon":"f.ico",
      "browser":"Top","browserVersion":"1.2","timestamp":null,
      "metadata":{"browser":"Inner","n":1,"big":9223372036854775808,"r":1.5,"b":true,"s":"1",
                  "a":[1,"a",null,[true]],"o":{"x":null}}})");
  const json clip = testing_support::readJson(path);
  EXPECT_EQ(clip["title"], "");
  EXPECT_EQ(clip["content"], "");
  EXPECT_EQ(clip["favicon"], "f.ico");
  EXPECT_EQ(clip["browser"], "Top");
  EXPECT_EQ(clip["browserVersion"], "1.2");
  // The expected big number is spelled with .0 because the value was decoded as a double, being
  // past the signed 64-bit range.
  EXPECT_EQ(clip["metadata"], json::parse(R"({"browser":"Inner","n":1,"big":9223372036854775808.0,"r":1.5,
      "b":true,"s":"1","a":[1,"a",null,[true]],"o":{"x":null}})"));
  EXPECT_TRUE(clip["metadata"]["n"].is_number_integer());
  EXPECT_TRUE(clip["metadata"]["big"].is_number_float());
  EXPECT_FALSE(clip.contains("starred"));
  // The six fixed members plus favicon, browser, browserVersion and metadata.
  EXPECT_EQ(clip.size(), 10u);

  const json empty = testing_support::readJson(writeJson(R"({"url":"https://example.com/q","title":"T",
      "content":"C","metadata":{}})"));
  EXPECT_EQ(empty["metadata"], json::object());
  // Empty metadata is present metadata, so it is written as a seventh member.
  EXPECT_EQ(empty.size(), 7u);
}

// The message's own starred wins, even when it is false; the metadata is asked when that is absent
// or null. A 1 or "yes" in the metadata is no boolean and leaves the member out, without failing
// the clip.
TEST_F(WebClipWriterTest, StarredFallsBackToABooleanOfTheMetadata) {
  const struct {
    std::string members;
    std::optional<bool> starred;
  } cases[] = {
      {R"("metadata":{"starred":true})", true},
      {R"("starred":false,"metadata":{"starred":true})", false},
      {R"("starred":true)", true},
      {R"("metadata":{"starred":"yes"})", std::nullopt},
      {R"("metadata":{"starred":1})", std::nullopt},
      {R"("metadata":{"starred":null})", std::nullopt},
      {R"("starred":null,"metadata":{})", std::nullopt},
  };
  int page = 0;
  for (const auto& c : cases) {
    const json clip =
        testing_support::readJson(writeJson(R"({"url":"https://example.com/)" + std::to_string(++page) +
                                            R"(","title":"T","content":"C",)" + c.members + "}"));
    if (c.starred) {
      EXPECT_EQ(clip["starred"], *c.starred) << c.members;
    } else {
      EXPECT_FALSE(clip.contains("starred")) << c.members;
    }
  }
}

// utm_source and the fragment do not count towards the page identity, so both addresses give the
// same id.
TEST_F(WebClipWriterTest, ALaterClipOfThePageInTheSameSecondReplacesTheFile) {
  NativeClipMessage first = page("https://example.com/a?utm_source=one");
  first.content = "first";
  NativeClipMessage second = page("https://example.com/a#two");
  second.content = "second";
  const fs::path a = write(first);
  // From 15.250 s to 15.750 s: still the same second, hence the same file name.
  clock_.advance(500ms);
  const fs::path b = write(second);

  EXPECT_EQ(a, b);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{b.filename().string()});
  EXPECT_EQ(testing_support::readJson(b)["content"], "second");
  EXPECT_EQ(testing_support::readJson(b)["url"], "https://example.com/a#two");
  // Replacing the file must not widen its mode; the clip stays readable by its owner alone.
  EXPECT_EQ(modeOf(b), 0600u);
}

TEST_F(WebClipWriterTest, WritersOfOnePageAtOnceAllSucceedAndLeaveOneWholeFile) {
  constexpr int kWriters = 8;
  // Sized before the threads start, so each writes its own slot and needs no lock.
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    writers.emplace_back([&, i] {
      NativeClipMessage message = page();
      message.content = "writer " + std::to_string(i);
      // An exception leaving a thread's function would end the whole test program, so it is kept
      // as text and checked after the join.
      try {
        write(message);
      } catch (const std::exception& error) {
        failures[static_cast<std::size_t>(i)] = error.what();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  // Eight empty strings, meaning no writer failed.
  EXPECT_EQ(failures, std::vector<std::string>(kWriters));
  const std::vector<std::string> entries = folderEntries();
  // The clock stands still and the page is the same, so the eight clips share one name; a second
  // entry would be a leftover temporary file.
  ASSERT_EQ(entries.size(), 1u);
  // Any writer may come last. Parsing the file shows that it is one writer's whole text and not a
  // mixture.
  EXPECT_TRUE(testing_support::readJson(world_.files.clipsFolder() / entries[0])["content"]
                  .get<std::string>()
                  .starts_with("writer "));
}

TEST_F(WebClipWriterTest, CreatesAPrivateClipFolderWhenMissingAndTakesAnExistingOne) {
  const fs::path path = write(page());
  EXPECT_EQ(modeOf(world_.files.clipsFolder()), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  // An existing folder is the user's: taken as it is.
  testing_support::ClipWorld other;
  fs::create_directories(other.files.clipsFolder());
  // Set explicitly, since the mode of a newly made folder depends on the process's umask. 0750
  // differs from the 0700 the writer gives its own folder, so a change would show.
  fs::permissions(other.files.clipsFolder(), fs::perms(0750), fs::perm_options::replace);
  WebClipWriter::write(page(), other.files, clock_);
  EXPECT_EQ(modeOf(other.files.clipsFolder()), 0750u);
  EXPECT_EQ(testing_support::sortedEntryNames(other.files.clipsFolder()).size(), 1u);
}

// A leading space is enough for refusal: the address is not trimmed first.
TEST_F(WebClipWriterTest, AnAddressThatCannotBeCanonicalisedWritesNothing) {
  for (const std::string url : {"", "http://example.com/a b", " https://example.com/"}) {
    EXPECT_EQ(failureOf(page(url)), "Could not canonicalize URL") << url;
  }
  EXPECT_FALSE(fs::exists(world_.files.clipsFolder()));
  // The address is checked before the container is even asked for, so a bad one leaves no trace on
  // disk.
  EXPECT_TRUE(world_.files.requestedGroups.empty());
}

// The program refuses a clip file past its bound unread: the writer refuses the clip itself, so
// the browser is told instead of a success whose clip never arrives. One just within it is written.
TEST_F(WebClipWriterTest, AClipWhoseFileWouldPassTheProgramsBoundIsRefusedAndNothingIsWritten) {
  NativeClipMessage large = page();
  // The content alone fills the bound, so the other members and the punctuation push the file past
  // it.
  large.content = std::string(ChromeClipEnvelope::kMaximumFileBytes, 'x');
  EXPECT_EQ(failureOf(large), "Write failed: Clip file is larger than 8 MiB");
  // The size is checked before the clip folder is created.
  EXPECT_FALSE(fs::exists(world_.files.clipsFolder()));

  NativeClipMessage within = page();
  // The 1024 bytes leave room for the remaining members. An x needs no escaping, so each one costs
  // a single byte in the file.
  within.content = std::string(ChromeClipEnvelope::kMaximumFileBytes - 1024, 'x');
  const fs::path written = write(within);
  EXPECT_LE(fs::file_size(written), ChromeClipEnvelope::kMaximumFileBytes);
  EXPECT_EQ(ChromeClipEnvelope::load(written).content.size(), ChromeClipEnvelope::kMaximumFileBytes - 1024);
}

TEST_F(WebClipWriterTest, WithoutTheContainerStorageIsUnavailableAndNothingIsWritten) {
  world_.files.container.reset();
  EXPECT_EQ(failureOf(page()), "Storage unavailable");
  // Looks at the temporary folder itself, because clipsFolder() dereferences the container that
  // was just removed.
  EXPECT_TRUE(testing_support::sortedEntryNames(world_.temp.path()).empty());
}

TEST_F(WebClipWriterTest, FailingStepsOfPlacingTheFileAreWriteFailuresAndLeaveNoTemporaryFile) {
  // Makes the write step throw before any bytes reach the disk.
  world_.files.writeFailure = "no space left";
  EXPECT_EQ(failureOf(page()), "Write failed: no space left");
  EXPECT_TRUE(folderEntries().empty());

  world_.files.writeFailure.reset();
  // Here the write succeeds and the move fails, so an empty folder shows that the file already
  // written was removed again.
  world_.files.moveFailure = "the move went wrong";
  EXPECT_EQ(failureOf(page()), "Write failed: the move went wrong");
  EXPECT_TRUE(folderEntries().empty());

  // An earlier clip of the page stays when the newer one cannot take its place.
  world_.files.moveFailure.reset();
  // With no failure set, this clip lands normally. The newer one has the same page and clock time
  // and so aims at the same path.
  const fs::path earlier = write(page());
  world_.files.moveFailure = "busy";
  NativeClipMessage newer = page();
  newer.content = "newer";
  EXPECT_EQ(failureOf(newer), "Write failed: busy");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{earlier.filename().string()});
  // The failed move must leave the old content readable, not merely the old name in place.
  EXPECT_EQ(testing_support::readJson(earlier)["content"], "C");
}

// Failing to create the folder is kept apart from "Write failed": the error comes through as the
// system_error that filesystem errors derive from.
TEST_F(WebClipWriterTest, AFolderThatCannotBeCreatedIsThrownAsTheFileSystemError) {
  std::ofstream(world_.temp.path() / "file") << "not a folder";
  // A regular file serves as the container, so no folder can be made beneath it.
  world_.files.container = world_.temp.path() / "file";
  try {
    write(page());
    FAIL();
  } catch (const WebClipWriterError& error) {
    FAIL() << error.what();
  } catch (const std::system_error&) {
  }
}

// The reason is kept bare in its own field, and the "Write failed: " prefix is added by the
// description.
TEST(WebClipWriterError, DescribesEachCase) {
  EXPECT_EQ(WebClipWriterError::writeFailed("disk full").errorDescription(), "Write failed: disk full");
  EXPECT_EQ(WebClipWriterError::writeFailed("disk full").reason, "disk full");
  EXPECT_EQ(WebClipWriterError::canonicalizationFailed().errorDescription(), "Could not canonicalize URL");
  EXPECT_EQ(WebClipWriterError::storageUnavailable().errorDescription(), "Storage unavailable");
  EXPECT_EQ(WebClipWriterError::storageUnavailable().kind, WebClipWriterError::Kind::storageUnavailable);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
