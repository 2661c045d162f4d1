/*
 * Checks what the extractor makes of HTML: a full text without the excluded elements, a visible
 * text that keeps some of their words, and a count of the exclusions. The table and the deep page
 * go through extracted(), which blocks on one extraction at a time. The last test holds both
 * limiter slots itself, runs two extractions on its own io_context thread and frees one slot, so
 * the finishing order shows the queue's order. Extractions themselves wait on that limiter, so the
 * slots taken there must be given back.
 */
#include "sources/extraction/BackgroundHTMLExtractor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "database/DatabaseTestSupport.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;

BackgroundHTMLExtractionCandidateSet extracted(std::string html) {
  std::optional<BackgroundHTMLExtractionCandidateSet> candidates =
      awaitResult(BackgroundHTMLExtractor::extract(std::move(html), std::nullopt));
  // Throwing fails the test here, where dereferencing an empty optional would be undefined.
  if (!candidates) throw std::runtime_error("no candidates");
  return *candidates;
}

// Polls with a generous deadline: the extractions run on the shared pool.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the clock, so it runs at least once and a late success still
  // counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(BackgroundHTMLExtractor, CandidatesWithAndWithoutTheHiddenElements) {
  struct Row {
    std::string name;
    std::string html;
    std::string full;
    std::string visible;
    std::int64_t excluded;
  };
  // Nested exclusions count one by one: the first row's 5 are script, style, select, option and
  // input. In the fourth, template, noscript, svg, canvas, datalist, option and optgroup make 7,
  // and the text element inside the svg adds nothing.
  const std::vector<Row> rows = {
      {"only scripts, styles and form controls",
       "<body><script>run()</script><style>p{}</style><select><option>One</option></select><input "
       "value=x></body>",
       "", "One", 5},
      {"text only in the title", "<html><head><title>T</title></head><body> </body></html>", "T", "T", 0},
      {"an option counts only as visible text", "<select><option>One</option></select><p>Body text</p>",
       "Body text", "One Body text", 2},
      {"every kind of hidden element",
       "<p>a</p><template>b</template><noscript>c</noscript><svg><text>d</text></svg><canvas>e</canvas>"
       "<datalist><option>f</option></datalist><optgroup>g</optgroup>",
       "a", "a b c d e f g", 7},
      {"nothing hidden",
       "<article><h1>Head\u00A0line</h1>\n\n\n\n<p>First   paragraph.</p><p>Second.</p></article>",
       "Head line First paragraph. Second.", "Head line First paragraph. Second.", 0},
      {"an empty page", "", "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BackgroundHTMLExtractionCandidateSet candidates = extracted(row.html);
    EXPECT_EQ(candidates.fullCandidate, row.full);
    EXPECT_EQ(candidates.visibleCandidate, row.visible);
    EXPECT_EQ(candidates.excludedNodeCount, row.excluded);
    EXPECT_EQ(candidates.engineVersion, 4);
  }
}

// The divs are never closed, so the text sits 100,000 levels down, where a walk recursing once per
// level could exhaust the stack.
TEST(BackgroundHTMLExtractor, AHundredThousandNestedElementsAreExtracted) {
  std::string html = "<html><body>";
  for (int i = 0; i < 100'000; ++i) html += "<div>";
  html += "deep <script>x()</script>text";
  const BackgroundHTMLExtractionCandidateSet candidates = extracted(std::move(html));
  EXPECT_EQ(candidates.fullCandidate, "deep text");
  EXPECT_EQ(candidates.visibleCandidate, "deep text");
  EXPECT_EQ(candidates.excludedNodeCount, 1);
}

TEST(BackgroundHTMLExtractor, AThirdExtractionWaitsForAFreedSlotAndAFourthWaitsBehindIt) {
  AsyncLimiter& limiter = BackgroundHTMLExtractor::extractionLimiter();
  // Fatal on purpose: with more than two slots the extractions below would not have to wait.
  ASSERT_EQ(limiter.maxConcurrent(), 2);
  // The test holds both slots, as two running extractions would.
  awaitResult(limiter.acquire());
  awaitResult(limiter.acquire());

  std::mutex mutex;
  std::vector<std::string> finished;
  // The coroutine uses the captures through this closure, so the closure, the mutex and the vector
  // must outlive it; the join below sees to that. The text is a parameter and lives in the
  // coroutine's own frame.
  auto extraction = [&](std::string text) -> asio::awaitable<void> {
    auto job = BackgroundHTMLExtractor::extract("<p>" + text + "</p>", std::nullopt);
    const auto candidates = co_await std::move(job);
    std::lock_guard lock(mutex);
    finished.push_back(candidates ? *candidates->fullCandidate : "nothing");
  };
  auto finishedSoFar = [&] {
    std::lock_guard lock(mutex);
    return finished;
  };

  // Both are queued before the thread starts, since run() returns at once without work, and a
  // single thread starts them in this order.
  asio::io_context io;
  asio::co_spawn(io, extraction("third"), asio::detached);
  asio::co_spawn(io, extraction("fourth"), asio::detached);
  std::thread runner([&io] { io.run(); });

  // Releasing before both are queued would prove nothing about their order.
  EXPECT_TRUE(eventually([&] { return limiter.waitingCount() == 2; }));
  EXPECT_TRUE(finishedSoFar().empty());

  // One freed slot serves both, one after the other: the third hands it to the fourth.
  limiter.release();
  // run() returns once both coroutines have ended, so the results are final here. Of the test's
  // two slots one is still held, hence one in use.
  runner.join();
  EXPECT_EQ(finishedSoFar(), (std::vector<std::string>{"third", "fourth"}));
  EXPECT_EQ(limiter.waitingCount(), 0u);
  EXPECT_EQ(limiter.inUse(), 1);

  limiter.release();
  // Each extraction gave its slot back.
  EXPECT_EQ(limiter.inUse(), 0);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
