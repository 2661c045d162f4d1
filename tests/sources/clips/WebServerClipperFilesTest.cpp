/*
 * Runs URL clip jobs against the world's test server, then reads back the JSON files they leave
 * and checks names, fields, identity, file modes and placeholder texts. The fixture's constructor
 * registers the pages; its tests call makeClipper, optionally with a function that changes the
 * options, before they clip an address. Time comes from the world's clock, so file names can be
 * compared exactly and the wait between parser retries is moved by hand. A completed job does not
 * mean that the page was read: pages without readable text complete too, with a placeholder as
 * their content.
 */
#include "sources/clips/WebServerClipper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/clips/ChromeClipStorage.h"
#include "core/identity/StableItemIdentity.h"
#include "core/net/CanonicalURL.h"
#include "core/text/TextUtils.h"
#include "sources/clips/WebClipperWorld.h"
#include "sources/extraction/HtmlParserProcess.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::WebClipperWorld;

// Gives the permission bits alone: the mask drops the file type, so a directory's 040700 becomes
// 0700. A path that cannot be read gives 0, which matches neither of the modes expected below, so
// a missing file shows up as a failed comparison.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// A set makes the comparison independent of key order, while an extra field still fails it just as
// a missing one does.
std::set<std::string> keysOf(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

class WebServerClipperFiles : public WebClipperWorld {
 protected:
  WebServerClipperFiles() {
    // The spaces around the title are there to be trimmed. The script, the select and its option
    // are counted by the first test as three excluded nodes, so another such element here changes
    // that number.
    serve("/final", html("  The final page  ",
                         "<article><h1>Heading</h1><p>Body text here.</p><script>x()</script>"
                         "<select><option>Choice</option></select></article>"));
    // The target has no host, so it must be resolved against the address that redirected. It
    // carries a tracking parameter and a fragment, which the canonical URL drops, and id=7, which
    // it keeps.
    redirect("/go", 302, "/final?utm_source=feed&id=7#top");
    // The title element exists but holds only white space, which must end the same way as having
    // no title.
    serve("/blank-title", html(" \n ", "<p>Words without a title.</p>"));
    // A script is all the body holds, so extraction has no text to offer.
    serve("/empty", "<html><body><script>run()</script></body></html>");
  }
};

TEST_F(WebServerClipperFiles, ASuccessfulClipRecordsTheFinalPageAfterRedirectsInTheCurrentSet) {
  // The spaces are deliberate: the UUID below is expected in the namespace "browser-clips:S1", so
  // the set's id has to be trimmed before use.
  settings.setString("dataSets.currentSetId", " S1 ");
  makeClipper();
  const Job job = clip("http://clip.test/go");
  ASSERT_EQ(job.state, State::completed) << job.error.value_or("");

  // Identity is worked out from the address the redirect ended at, not from the one enqueued, so
  // /go must get the identity of the page it leads to.
  const auto canonical = CanonicalURL::canonicalize("http://clip.test/final?utm_source=feed&id=7#top");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->canonicalURL.absoluteString(), "http://clip.test/final?id=7");
  EXPECT_EQ(job.stableId, canonical->stableId);
  EXPECT_EQ(job.stableUUID, StableItemIdentity::uuidString(canonical->stableId, "browser-clips:S1"));
  // The file name takes the stable id without its first four characters, the length of a prefix
  // like the one in "url:ab", which would leave "ab". That keeps the colon of the prefix out of
  // the name.
  const std::string hex = canonical->stableId.substr(4);
  EXPECT_EQ(job.outputFilename, "2024-05-01T12:34:56Z-" + hex + ".json");
  EXPECT_EQ(clipFileNames(), std::vector<std::string>{*job.outputFilename});

  const nlohmann::json json = clipFile(*job.outputFilename);
  EXPECT_EQ(keysOf(json), (std::set<std::string>{"url", "title", "content", "timestamp", "canonical_url",
                                                 "stable_id", "browser", "browserVersion", "metadata"}));
  // The url field keeps the final address whole, tracking parameter and fragment included; the
  // canonical form has a field of its own.
  EXPECT_EQ(json["url"], "http://clip.test/final?utm_source=feed&id=7#top");
  EXPECT_EQ(json["canonical_url"], "http://clip.test/final?id=7");
  EXPECT_EQ(json["stable_id"], canonical->stableId);
  EXPECT_EQ(json["title"], "The final page");
  EXPECT_EQ(json["timestamp"], "2024-05-01T12:34:56Z");
  EXPECT_EQ(json["browser"], "Server");
  EXPECT_EQ(json["browserVersion"], kRelease);
  const std::string content = json["content"];
  EXPECT_NE(content.find("Body text here."), std::string::npos);
  EXPECT_EQ(content.find("Choice"), std::string::npos);

  const nlohmann::json& metadata = json["metadata"];
  EXPECT_EQ(keysOf(metadata), (std::set<std::string>{"browser", "browserVersion", "fullCapture"}));
  const nlohmann::json& capture = metadata["fullCapture"];
  EXPECT_EQ(capture["version"], 1);
  EXPECT_EQ(capture["engineVersion"], 4);
  EXPECT_EQ(capture["fullChars"], characterCount(content));
  // The script, the select and its option.
  EXPECT_EQ(capture["excludedNodeCount"], 3);
  // The visible count is the larger of the two on this page, so fullChars must not be taken as an
  // upper bound for it.
  EXPECT_GT(capture["visibleChars"].get<std::int64_t>(), capture["fullChars"].get<std::int64_t>());
  EXPECT_TRUE(capture["hiddenInflationRatio"].is_number_float());

  // The intake's reader takes it and finds the same identity.
  const ChromeClipEnvelope envelope = ChromeClipEnvelope::load(clips() / *job.outputFilename);
  EXPECT_EQ(envelope.stableId, job.stableId);
  EXPECT_EQ(envelope.title, "The final page");
  EXPECT_EQ(envelope.browser, "Server");
}

TEST_F(WebServerClipperFiles, WithoutACurrentSetTheItemUUIDIsInTheClipFoldersNamespace) {
  makeClipper();
  const Job job = clip("http://clip.test/final");
  ASSERT_EQ(job.state, State::completed);
  // With no set chosen, the folder's path takes the place that "browser-clips:S1" has in the test
  // above, so the UUID depends on where the clips are kept.
  EXPECT_EQ(job.stableUUID, StableItemIdentity::uuidString(*job.stableId, clips().string()));
}

TEST_F(WebServerClipperFiles, ABlankTitleOrAPageWithoutTextStillGivesAClip) {
  makeClipper();
  // Title and content fall back separately: here the title alone is replaced, while the text and
  // its capture figures are those of the page.
  const Job blank = clip("http://clip.test/blank-title");
  ASSERT_EQ(blank.state, State::completed);
  const nlohmann::json blankJson = clipFile(*blank.outputFilename);
  EXPECT_EQ(blankJson["title"], "Unknown title, URL saved");
  EXPECT_EQ(blankJson["content"], "Words without a title.");
  EXPECT_TRUE(blankJson["metadata"].contains("fullCapture"));

  const Job empty = clip("http://clip.test/empty");
  ASSERT_EQ(empty.state, State::completed);
  const nlohmann::json emptyJson = clipFile(*empty.outputFilename);
  EXPECT_EQ(emptyJson["title"], "Unknown title, URL saved");
  EXPECT_EQ(emptyJson["content"], Clipper::fallbackContent("http://clip.test/empty"));
  // Placeholder content has no capture figures, so the absence of fullCapture tells it apart from
  // text taken from a page.
  EXPECT_FALSE(emptyJson["metadata"].contains("fullCapture"));
}

// The page was fetched; only its reading failed: the clip says so, not that it could not be fetched.
TEST_F(WebServerClipperFiles, APageTheParserRefusesKeepsItsTitleWithTextSayingItCouldNotBeRead) {
  makeClipper([](Clipper::Options& options) {
    // An empty result stands for HTML that could not be parsed. The lambda captures nothing, so
    // its coroutine depends on no closure that might be gone when it runs. The title is still
    // found below, so it does not come from this provider.
    options.htmlExtractionCandidateProvider = [](std::string, std::optional<Url>)
        -> asio::awaitable<std::optional<BackgroundHTMLExtractionCandidateSet>> { co_return std::nullopt; };
  });
  const Job job = clip("http://clip.test/final");
  ASSERT_EQ(job.state, State::completed);
  const nlohmann::json json = clipFile(*job.outputFilename);
  EXPECT_EQ(json["title"], "The final page");
  EXPECT_EQ(json["content"], Clipper::unreadablePageContent("http://clip.test/final"));
  // Spelled out in full because the check above compares with the function's own result and would
  // follow any change of wording unnoticed.
  EXPECT_EQ(
      json["content"],
      "Content could not be saved.\n\ntessaro fetched the page from the Server URL clip but could not read "
      "it: the page's HTML could not be parsed.\n\nTo replace this placeholder with full content, open the "
      "Original URL on your computer (click it, or select this item and press Enter), then save the page "
      "again with the tessaro browser extension. tessaro will update this item and reprocess it instead of "
      "creating a duplicate.\n\nOriginal URL: http://clip.test/final");
  // Comparing the whole object also proves that fullCapture is absent.
  EXPECT_EQ(json["metadata"], (nlohmann::json{{"browser", "Server"}, {"browserVersion", kRelease}}));
}

// gumbo asserts on these pages (seeds of the HTML corpus) and once ended the program with them; the
// parser's own process ends instead, and the clip keeps its address with the text of a page that
// could not be read.
TEST_F(WebServerClipperFiles, APageOnWhichTheParserEndsGivesAnUnreadablePageClipAndTheNextPageReads) {
  // Two of these pages open a title element without closing it, and the first has none, so all
  // three clips are expected to carry the placeholder title.
  const std::vector<std::string> pages = {
      "<table><svg><select><foreignObject><select></table>",
      "<table><svg><td><title><template></template></table>",
      "<table><caption><svg><select><title><table></table></table>",
  };
  for (std::size_t i = 0; i < pages.size(); ++i) serve("/assert" + std::to_string(i), pages[i]);
  makeClipper();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string address = "http://clip.test/assert" + std::to_string(i);
    SCOPED_TRACE(address);
    const Job job = clip(address);
    ASSERT_EQ(job.state, State::completed) << job.error.value_or("");
    const nlohmann::json json = clipFile(*job.outputFilename);
    EXPECT_EQ(json["title"], "Unknown title, URL saved");
    EXPECT_EQ(json["content"], Clipper::unreadablePageContent(address));
  }
  // The same clipper goes on to an ordinary page, which shows that a parser process that ended
  // does not stop later jobs from being read.
  const Job after = clip("http://clip.test/final");
  ASSERT_EQ(after.state, State::completed);
  EXPECT_EQ(clipFile(*after.outputFilename)["title"], "The final page");
}

// The page is fetched but no parser can be started: the job waits, trying again every 30 s, and
// writes the clip with the page's text once the parser is back, never the placeholder.
TEST_F(WebServerClipperFiles, AClipWaitsWhileNoHtmlParserCanBeStartedAndIsReadOnceOneCan) {
  // Names a program that is not installed, so starting the parser fails. The override sits in an
  // object shared by the whole process and has to be in place before the job is enqueued.
  HtmlParserProcess::shared().setProgramLocatorForTesting(HelperProgram::installed("QuorvelNoSuchParser"));
  makeClipper();
  const Job job = enqueue("http://clip.test/final");
  // Waits in real time until the worker has set its retry timer on the test clock. Advancing
  // before that timer exists would move the clock too early, and the retry would then be due 30 s
  // later than the test expects. The 60 s deadline turns a hang into a failure.
  auto waitingForTheParser = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (clock.pendingTimers() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  waitingForTheParser();
  EXPECT_EQ(testing_support::awaitResult(clipper->job(job.id))->state, State::running);
  // Makes the first retry due. It finds no parser either, so the job must set a new timer and stay
  // running.
  clock.advance(std::chrono::seconds(30));
  waitingForTheParser();
  EXPECT_EQ(testing_support::awaitResult(clipper->job(job.id))->state, State::running);
  EXPECT_TRUE(clipFileNames().empty());

  // An empty locator brings back the ordinary lookup, for later tests too. This has to precede the
  // advance: a retry that still found no parser would wait another 30 s on a clock that nobody
  // moves any more.
  HtmlParserProcess::shared().setProgramLocatorForTesting({});
  clock.advance(std::chrono::seconds(30));
  const Job done = waitForEnd(job.id);
  ASSERT_EQ(done.state, State::completed) << done.error.value_or("");
  const nlohmann::json json = clipFile(*done.outputFilename);
  EXPECT_EQ(json["title"], "The final page");
  EXPECT_NE(json["content"].get<std::string>().find("Body text here."), std::string::npos);
  EXPECT_TRUE(json["metadata"].contains("fullCapture"));
}

TEST_F(WebServerClipperFiles, TheSamePageTwiceInOneSecondReplacesItsClipFile) {
  makeClipper();
  const Job first = clip("http://clip.test/final");
  // The clock stands still between the two clips, so time and stable id are equal and both jobs
  // arrive at the same file name.
  const Job second = clip("http://clip.test/final");
  EXPECT_EQ(first.outputFilename, second.outputFilename);
  EXPECT_EQ(clipFileNames(), std::vector<std::string>{*second.outputFilename});
}

TEST_F(WebServerClipperFiles, TheSharedClipFolderIsPrivateAndSoAreItsClips) {
  // Without a provider the clipper uses the shared storage folder instead of the world's own, so
  // the checks below look in that folder directly.
  makeClipper([](Clipper::Options& options) { options.clipsDirectoryProvider = nullptr; });
  const std::filesystem::path folder = ChromeClipStorage::clipsDirectoryURL();
  // Opens the folder up first, so that 0700 afterwards can only come from the clipper tightening a
  // folder that already existed.
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const Job job = clip("http://clip.test/final");
  ASSERT_EQ(job.state, State::completed) << job.error.value_or("");
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / *job.outputFilename), 0600u);
  // Nothing but the clip: no temporary file is left beside it.
  EXPECT_EQ(testing_support::sortedEntryNames(folder), std::vector<std::string>{*job.outputFilename});
}

TEST_F(WebServerClipperFiles, AClipFolderThatCannotBeHadFailsTheJobAsAWriteFailure) {
  makeClipper([](Clipper::Options& options) {
    options.clipsDirectoryProvider = []() -> std::filesystem::path {
      // The exception's text must reach the user behind "Write failed: " instead of escaping from
      // the worker.
      throw std::runtime_error("Unable to resolve App Group container group.ch.halvenor.Quorvel");
    };
  });
  const Job job = clip("http://clip.test/final");
  EXPECT_EQ(job.state, State::failed);
  EXPECT_EQ(job.error, "Write failed: Unable to resolve App Group container group.ch.halvenor.Quorvel");
  // Nothing is fetched for a clip that could not be stored.
  EXPECT_EQ(server.receivedCount(), 0u);

  makeClipper([this](Clipper::Options& options) {
    // This provider succeeds but names a folder that was not created. The clipper does not create
    // it either, so the system's own message for a missing path becomes the error.
    options.clipsDirectoryProvider = [this] { return files / "gone"; };
  });
  const Job missing = clip("http://clip.test/final");
  EXPECT_EQ(missing.state, State::failed);
  EXPECT_EQ(missing.error, "Write failed: No such file or directory");
}

TEST(WebServerClipperFileNames, TheFallbackTextAndTheStableIdsPieceOfTheName) {
  EXPECT_EQ(
      WebServerClipper::fallbackContent("http://x.test/a b"),
      "Content could not be saved.\n\n"
      "tessaro could not fetch the full page content from the Server URL clip. This may be caused by a "
      "paywall, sign-in requirement, redirects, bot protection, or a temporary network problem.\n\n"
      "To replace this placeholder with full content, open the Original URL on your computer (click it, or "
      "select this item and press Enter), then save the page again with the tessaro browser extension. "
      "tessaro will update this item and reprocess it instead of creating a duplicate.\n\n"
      "Original URL: http://x.test/a b");
  // Runs of white space, line breaks included, become one space and the ends are trimmed.
  EXPECT_EQ(WebServerClipper::extractedTitle("<title> A\n title </title>"), "A title");
  // A blank title gives nothing, just as a missing one does, so callers have one case to replace.
  EXPECT_EQ(WebServerClipper::extractedTitle("<title>  </title><p>x</p>"), std::nullopt);
  EXPECT_EQ(WebServerClipper::extractedTitle("<p>no title</p>"), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
