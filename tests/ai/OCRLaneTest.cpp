// The OCR lane over a database file in a temporary folder holding one image item: what is stored
// after recognition, the failure mark, the answers without recognition, cancellation at each of its
// points, and one run of the program's real recogniser on a drawn PNG.
#include "ai/OCRLane.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "platform/Coroutines.h"
#include "sources/extraction/DrawnFixtures.h"
#include "sources/extraction/TextExtractor.h"

#if defined(__SANITIZE_ADDRESS__)
// The drawn fixtures' fonts come through fontconfig, which keeps its configuration in memory it
// never frees; not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::queryText;
using testing_support::TestDatabase;

constexpr const char* kStoredRow =
    "SELECT content || '|' || word_count || '|' || processing_state || '|' || "
    "ifnull(failed_at_stage, 'none') || '|' || ifnull(failure_kind, 'none') || '|' || "
    "ifnull(failure_reason, 'none') FROM items WHERE id = 1";

class OCRLaneTest : public testing::Test {
 protected:
  OCRLaneTest() {
    // The item waits at summaries with an earlier OCR failure mark, so every write shows.
    db.onWriteQueue([&] {
      db->executeSQLThrowing(
          "INSERT INTO sources (id, type, namespace) VALUES (1, 'folder', 'folder:scans');"
          "INSERT INTO items (id, source_id, item_id, display_name, content, word_count, processing_state, "
          "failed_at_stage, failure_kind, failure_reason) "
          "VALUES (1, 1, 'scan.png', 'scan.png', '[Image - OCR pending]', 0, 2, -1, 1, 'earlier');",
          "test.setup");
    });
  }

  Item imageItem() const {
    Item item;
    item.id = 1;
    item.content = "[Image - OCR pending]";
    item.metadata = nlohmann::json{{"filepath", image.string()}};
    return item;
  }

  // A lane whose recognition answers `text` and records the files it was asked for.
  OCRLane lane(std::optional<std::string> text) {
    return OCRLane(db.db(),
                   [this, text](std::filesystem::path file) -> asio::awaitable<std::optional<std::string>> {
                     asked.push_back(std::move(file));
                     co_return text;
                   });
  }

  std::string storedRow() { return queryText(db.file(), kStoredRow); }

  TestDatabase db;
  std::filesystem::path image = db.dir().path() / "scan.png";
  std::vector<std::filesystem::path> asked;
};

// ---- Recognised text ---------------------------------------------------------------------------------

TEST_F(OCRLaneTest, RecognisedTextIsStoredUnchangedAndTheItemGoesBackToPending) {
  OCRLane ocr = lane("  one  two\nthree  ");
  EXPECT_TRUE(awaitResult(ocr.perform(imageItem())));
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{image});
  EXPECT_EQ(storedRow(), "  one  two\nthree  |3|0|none|none|none");
}

TEST_F(OCRLaneTest, TextOfOnlyBlanksAndLineBreaksIsStoredEmpty) {
  OCRLane ocr = lane(" \n\t\u3000\r\n ");
  EXPECT_TRUE(awaitResult(ocr.perform(imageItem())));
  EXPECT_EQ(storedRow(), "|0|0|none|none|none");
}

TEST_F(OCRLaneTest, NoTextRecordsTheFailureAndLeavesThePlaceholder) {
  db.onWriteQueue([&] {
    db->executeSQLThrowing(
        "UPDATE items SET failed_at_stage = NULL, failure_kind = NULL, failure_reason = NULL", "test.setup");
  });
  OCRLane ocr = lane(std::nullopt);
  EXPECT_FALSE(awaitResult(ocr.perform(imageItem())));
  EXPECT_EQ(storedRow(), "[Image - OCR pending]|0|2|-1|1|OCR extraction returned nil");
}

TEST(OCRLaneWordCount, RunsBetweenWhiteSpaceAndLineBreaks) {
  struct Case {
    const char* text;
    std::int64_t words;
  };
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"one", 1},
      {"  one  two\nthree  ", 3},
      {"a\u00A0b\u2028c\u2029d\u0085e\u000Bf\u000Cg\r\nh", 8},
      {"wide\u3000space", 2},
      // A space carrying a combining accent is one character and still a separator.
      {"one \u0301two", 2},
      {"caf\u00E9 na\u0308ive", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(OCRLane::wordCount(c.text), c.words) << c.text;
}

// ---- Answers without recognition --------------------------------------------------------------------

TEST_F(OCRLaneTest, ItemsThatNeedNoOrCannotHaveRecognitionWriteNothing) {
  struct Case {
    const char* name;
    void (*change)(Item&);
    bool answer;
  };
  const Case cases[] = {
      {"ordinary content", [](Item& item) { item.content = "Already text"; }, true},
      {"placeholder with a different letter case", [](Item& item) { item.content = "[image - OCR pending]"; },
       true},
      {"no metadata", [](Item& item) { item.metadata.reset(); }, false},
      {"empty metadata", [](Item& item) { item.metadata = nlohmann::json::object(); }, false},
      {"no filepath key",
       [](Item& item) {
         item.metadata = nlohmann::json{{"path", "/x.png"}};
       },
       false},
      {"filepath not text",
       [](Item& item) {
         item.metadata = nlohmann::json{{"filepath", 7}};
       },
       false},
      // Before anything else: even ordinary content is not looked at.
      {"no database id",
       [](Item& item) {
         item.id.reset();
         item.content = "Already text";
       },
       false},
  };
  const std::string before = storedRow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Item item = imageItem();
    c.change(item);
    OCRLane ocr = lane("text");
    EXPECT_EQ(awaitResult(ocr.perform(item)), c.answer);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(storedRow(), before);
  }
}

// ---- Cancellation ------------------------------------------------------------------------------------

// A caller that reads cancellation itself, as the pipeline's stage work does, instead of having its
// own waits throw.
asio::awaitable<void> callLane(OCRLane& ocr, Item item, asio::cancellation_signal* cancelFirst,
                               std::optional<bool>& answer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (cancelFirst != nullptr) cancelFirst->emit(asio::cancellation_type::terminal);
  auto run = ocr.perform(std::move(item));
  answer = co_await std::move(run);
}

// Runs the lane in a task of its own on an io_context of the test thread, cancelling the task
// before the lane starts, or from outside between its steps once `cancelWhen` answers true.
bool runCancellable(OCRLane& ocr, Item item, bool cancelFirst, const std::function<bool()>& cancelWhen = {}) {
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<bool> answer;
  asio::co_spawn(io, callLane(ocr, std::move(item), cancelFirst ? &signal : nullptr, answer),
                 asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr error) {
                   if (error) std::rethrow_exception(error);
                 }));
  bool cancelled = false;
  while (!answer) {
    if (!cancelled && cancelWhen && cancelWhen()) {
      signal.emit(asio::cancellation_type::terminal);
      cancelled = true;
    }
    if (io.run_one() == 0) break;
  }
  return answer.value_or(true);
}

TEST_F(OCRLaneTest, CancelledWhileRecognisingAnswersFalseAndWritesNothingThoughTextCameBack) {
  bool started = false;
  bool release = false;
  OCRLane ocr(db.db(), [&](std::filesystem::path) -> asio::awaitable<std::optional<std::string>> {
    started = true;
    while (!release) co_await platform::yieldNow();
    co_return std::string("late text");
  });
  const std::string before = storedRow();
  EXPECT_FALSE(runCancellable(ocr, imageItem(), false, [&] {
    if (!started) return false;
    release = true;
    return true;
  }));
  EXPECT_EQ(storedRow(), before);
}

TEST_F(OCRLaneTest, CancelledBeforeTheLaneRunsAnswersFalseWithoutRecognition) {
  OCRLane ocr = lane("text");
  const std::string before = storedRow();
  EXPECT_FALSE(runCancellable(ocr, imageItem(), true));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(storedRow(), before);

  // Also for an item that needs no recognition: the cancellation is seen first.
  Item ordinary = imageItem();
  ordinary.content = "Already text";
  EXPECT_FALSE(runCancellable(ocr, ordinary, true));
}

TEST_F(OCRLaneTest, CallerKeepsItsOwnCancellationSettingAfterTheLane) {
  asio::io_context io;
  asio::cancellation_signal signal;
  // Cancelled while recognising: the lane answers false, and the caller, which lets its waits throw
  // when cancelled, still has them throw afterwards.
  OCRLane ocr(db.db(), [&](std::filesystem::path) -> asio::awaitable<std::optional<std::string>> {
    signal.emit(asio::cancellation_type::terminal);
    co_return std::string("text");
  });
  std::optional<bool> answer;
  bool throwsAfterwards = false;
  auto caller = [&]() -> asio::awaitable<void> {
    auto run = ocr.perform(imageItem());
    answer = co_await std::move(run);
    try {
      co_await platform::yieldNow();
    } catch (const std::system_error&) {
      throwsAfterwards = true;
    }
  };
  asio::co_spawn(io, caller(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  io.run();
  EXPECT_EQ(answer, false);
  EXPECT_TRUE(throwsAfterwards);
}

// ---- The program's recogniser ------------------------------------------------------------------------

TEST_F(OCRLaneTest, RealRecogniserFillsTheItemFromADrawnImage) {
  testing_support::writeTextPng(image, {"Harbour lights", "shine at night"});
  OCRLane ocr(db.db(),
              [](std::filesystem::path file) { return TextExtractor::processOCRAsync(std::move(file)); });
  EXPECT_TRUE(awaitResult(ocr.perform(imageItem())));
  EXPECT_EQ(storedRow(), "Harbour lights\nshine at night|5|0|none|none|none");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
