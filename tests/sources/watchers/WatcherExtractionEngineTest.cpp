/*
 * Runs file extractions on a manual executor with virtual time and checks both the outcome and the
 * storage decision made from it. The fixture's start() spawns the coroutine and returns a shared
 * slot, and run() drains the executor and moves the clock until that slot is filled. The expected
 * retry rule is three attempts with 150 ms between them, so a file that stays unreadable costs 300
 * ms of virtual time. Most outcomes are then passed to WatcherMaterializationPolicy, which turns
 * them into an upsert, a no-op or a preserved item. Reads can be made to fail through the
 * fixture's reader, which has to be set before start().
 */
#include "sources/watchers/WatcherExtractionEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "database/DatabaseTestSupport.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "platform/WholeFile.h"
#include "sources/extraction/ExtractionOutcome.h"
#include "sources/extraction/MinimalPdf.h"
#include "sources/extraction/PdfTextProcess.h"
#include "sources/extraction/SourceExtractionFailurePolicy.h"
#include "sources/extraction/TextExtractor.h"
#include "sources/watchers/MaterializationDecision.h"
#include "sources/watchers/WatcherMaterializationPolicy.h"
#include "support/FailingFileReads.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// printed type and outside the unnamed one below. A failed comparison then shows, for example,
// placeholder("[Image - OCR pending]", "immediate_placeholder") instead of raw bytes.
void PrintTo(const ExtractionOutcome& outcome, std::ostream* out) {
  *out << outcome.counterKey() << "(\"" << outcome.text << "\", \"" << outcome.reason << "\")";
}

// Found by the same lookup. The stored content comes before the reason, so a plain text upsert
// prints as upsert("text", "content"), where "content" is the reason.
void PrintTo(const MaterializationDecision& decision, std::ostream* out) {
  *out << decision.counterKey() << "(\"" << decision.content << "\", \"" << decision.reason << "\")";
}

namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::writeMinimalPdf;

// Expected in two roles: as a placeholder for images, and as ordinary content for a PDF that opens
// but holds too little text.
constexpr std::string_view kOCRPending = "[Image - OCR pending]";
// Expected only for a PDF that cannot be read, has no stored item and is present on disk.
constexpr std::string_view kPDFUnreadable = "[PDF - Unable to read]";

// Repeats a whole string, which the count-and-char constructor of std::string cannot do for a
// character of several bytes: 50 times "ä" is 100 bytes.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Holds everything an extraction borrows while it runs, namely the directory, the executor and the
// clock. A test calls start() when it wants to look at the extraction between steps, and run()
// when only the end result matters.
class WatcherExtraction : public ::testing::Test {
 protected:
  using Slot = std::shared_ptr<std::optional<ExtractionOutcome>>;

  // Starts an extraction on the manual executor, reading on the given executor; the outcome lands
  // in the slot.
  Slot start(ExtractionRequest request, asio::any_io_executor reading) {
    // The coroutine and the test share ownership of the slot. An empty optional means the
    // extraction has not finished, which is how tests observe that it is still pausing or waiting
    // for a read.
    auto slot = std::make_shared<std::optional<ExtractionOutcome>>();
    // Points at the fixture's clock, so the fixture has to outlive the extraction. The reader is
    // picked up here, which is why a test assigns it before starting.
    WatcherExtractionEngine::Options options{&clock, std::move(reading), reader};
    // The handle is kept in the fixture so that a test can cancel the extraction while it pauses.
    // Nothing runs until the manual executor is drained.
    task = platform::coSpawn(manual.executor(), [slot, request, options]() -> asio::awaitable<void> {
      auto extraction = WatcherExtractionEngine::extract(request, options);
      *slot = co_await std::move(extraction);
    });
    return slot;
  }
  // Reading and continuing share one executor here, so a single drain carries the extraction to
  // its end or to its first pause.
  Slot start(ExtractionRequest request) { return start(std::move(request), manual.executor()); }

  // Runs the extraction to its end, moving virtual time through its pauses.
  ExtractionOutcome run(ExtractionRequest request) {
    // The drain covers the first attempt, and each step of 150 ms then releases one retry. Two
    // steps are enough for three attempts; the limit of ten makes an extraction that never ends
    // fail the test instead of hanging it.
    Slot slot = start(std::move(request));
    manual.runUntilIdle();
    for (int pause = 0; !*slot && pause < 10; ++pause) clock.advance(150ms);
    EXPECT_TRUE(slot->has_value());
    // EXPECT_TRUE does not stop the test, so an unfinished extraction yields a default outcome
    // here rather than a dereferenced empty optional.
    return slot->value_or(ExtractionOutcome{});
  }

  // Virtual time since the fixture was built. It grows only when the clock is advanced, so it
  // measures the pauses and not the speed of the machine.
  std::chrono::nanoseconds elapsed() const { return clock.steadyNow() - startedAt; }

  // The extension is passed apart from the file name and is not derived from it, which lets a test
  // pair "LOUD.TXT" with "txt".
  ExtractionRequest request(std::string sourceType, const std::string& fileName, std::string extension,
                            bool hasItem = false) {
    const std::filesystem::path file = dir / fileName;
    // Whether the file exists is recorded at this moment, so a test has to write or remove the
    // file before it builds the request.
    return ExtractionRequest{std::move(sourceType), file, std::move(extension), hasItem,
                             std::filesystem::exists(file)};
  }

  void write(const std::string& fileName, const std::string& bytes) {
    platform::writeFileAtomically(dir / fileName, bytes);
  }

  TempDir dir;
  // Stands in for read(2) when set.
  platform::FileReadFunction reader;
  platform::ManualExecutor manual;
  // Members are initialised in the order of their declaration: the clock needs the executor above
  // it, and startedAt below needs the clock.
  platform::ManualClock clock{manual};
  std::chrono::steady_clock::time_point startedAt = clock.steadyNow();
  // Declared last and therefore destroyed first, while the clock and the executor used by the
  // coroutine still exist.
  platform::TaskHandle task;
};

// Both strings are matched exactly, including case: "md" has a policy for Obsidian but "MD" has
// none, and "Folder" is not "folder". Callers have to pass the extension in lower case to get a
// policy.
TEST_F(WatcherExtraction, PoliciesResolveByExactSourceTypeAndExtension) {
  using Case = SourceExtractionFailurePolicy::Case;
  struct Row {
    std::string sourceType;
    std::string extension;
    // Empty when the pair has no policy; the next test expects such pairs to be skipped as
    // unsupported.
    std::optional<Case> expected;
  };
  const std::vector<Row> rows = {
      {"obsidian", "md", Case::obsidianMarkdown},
      {"obsidian", "txt", std::nullopt},
      {"obsidian", "MD", std::nullopt},
      {"folder", "html", Case::folderHTML},
      {"folder", "htm", Case::folderHTML},
      {"folder", "HTML", std::nullopt},
      {"folder", "jpeg", Case::folderImage},
      {"folder", "webp", Case::folderImage},
      {"folder", "heic", Case::folderImage},
      {"folder", "svg", std::nullopt},
      {"folder", "pdf", Case::folderPDF},
      {"folder", "txt", Case::folderText},
      {"folder", "md", Case::folderText},
      {"folder", "rtf", Case::folderText},
      {"folder", "docx", std::nullopt},
      {"folder", "", std::nullopt},
      {"Folder", "txt", std::nullopt},
      {"mail", "md", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto policy = SourceExtractionFailurePolicy::resolve(row.sourceType, row.extension);
    // Unwrapping the policy to its case lets a missing policy and a wrong one be checked by the
    // same comparison.
    EXPECT_EQ(policy ? std::optional(policy->value()) : std::nullopt, row.expected)
        << row.sourceType << " " << row.extension;
  }
  // The table names only a few image extensions, so the size catches one that is added or dropped
  // without this test being changed.
  EXPECT_EQ(SourceExtractionFailurePolicy::folderImageExtensions().size(), 10u);
  // Three attempts leave two pauses between them, which is where the 300 ms expected in the tests
  // below comes from: 2 x 150 ms.
  EXPECT_EQ(SourceExtractionFailurePolicy(Case::folderPDF).maxAttempts(), 3);
  EXPECT_EQ(SourceExtractionFailurePolicy(Case::folderPDF).retryDelayNanoseconds(), 150ms);
}

// None of these reads the file: the reading executor is never run, and the outcome still comes.
TEST_F(WatcherExtraction, UnsupportedAndPlaceholderFilesAreNotRead) {
  struct Row {
    std::string sourceType;
    std::string fileName;
    std::string extension;
    ExtractionOutcome expected;
  };
  // Only these two files exist. The "gone" names and the other rows have no file behind them, and
  // the expected outcomes show that this makes no difference for placeholders and skips.
  write("page.html", "<p>hi</p>");
  write("photo.jpeg", "not really an image");
  const std::vector<Row> rows = {
      {"folder", "page.html", "HTML", ExtractionOutcome::skip("unsupported_extension")},
      {"folder", "page.html", "html",
       ExtractionOutcome::placeholder("[HTML - Extraction pending]", "immediate_placeholder")},
      {"folder", "gone.htm", "htm",
       ExtractionOutcome::placeholder("[HTML - Extraction pending]", "immediate_placeholder")},
      {"folder", "photo.jpeg", "jpeg",
       ExtractionOutcome::placeholder(std::string(kOCRPending), "immediate_placeholder")},
      {"folder", "gone.png", "png",
       ExtractionOutcome::placeholder(std::string(kOCRPending), "immediate_placeholder")},
      {"folder", "drawing.svg", "svg", ExtractionOutcome::skip("unsupported_extension")},
      {"obsidian", "notes.txt", "txt", ExtractionOutcome::skip("unsupported_extension")},
      {"mail", "message.md", "md", ExtractionOutcome::skip("unsupported_extension")},
  };
  // Shared by all rows and left undrained until the end. A row that tried to read would wait on it
  // forever, leave its slot empty and stop at the ASSERT.
  platform::ManualExecutor pool;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sourceType + " " + row.fileName);
    Slot slot = start(request(row.sourceType, row.fileName, row.extension), pool.executor());
    manual.runUntilIdle();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ(**slot, row.expected);
  }
  // The return value is the number of work items run, so zero shows that no row had even queued a
  // read.
  EXPECT_EQ(pool.runUntilIdle(), 0u);
  EXPECT_EQ(elapsed(), 0ns);
}

// One file together with what should come of it. Outcome and decision are separate because the
// same outcome can be stored differently: empty content is upserted for an Obsidian note but is a
// no-op for a folder file.
struct ReadCase {
  std::string name;
  std::string sourceType;
  std::string fileName;
  std::optional<std::string> bytes;  // no file when absent
  std::string extension;
  ExtractionOutcome outcome;
  MaterializationDecision decision;
  // Virtual time spent between attempts: 0 when the first read succeeds, 300 ms when all three
  // fail.
  std::chrono::nanoseconds pauses;
};

// Text is kept exactly as read, with its surrounding white space and, for RTF, its control words.
// Blank folder files are read but not stored, and the ideographic space U+3000 counts as blank.
// Decoding is strict: a stray 0xFF, the overlong form C0 AF and the encoded surrogate ED A0 80
// each make the file unreadable instead of being replaced. A missing file gives the same skip as
// an undecodable one, after the same retries.
TEST_F(WatcherExtraction, ReadsTextFilesAndDecidesWhatIsStored) {
  const std::vector<ReadCase> cases = {
      {"Obsidian note", "obsidian", "note.md", "# Title\nBody", "md",
       ExtractionOutcome::content("# Title\nBody"),
       MaterializationDecision::upsert("# Title\nBody", "content"), 0ns},
      {"empty Obsidian note", "obsidian", "empty.md", "", "md", ExtractionOutcome::content(""),
       MaterializationDecision::upsert("", "content"), 0ns},
      {"blank Obsidian note", "obsidian", "blank.md", " \n", "md", ExtractionOutcome::content(" \n"),
       MaterializationDecision::upsert(" \n", "content"), 0ns},
      {"text file", "folder", "a.txt", "  hello\n", "txt", ExtractionOutcome::content("  hello\n"),
       MaterializationDecision::upsert("  hello\n", "content"), 0ns},
      {"empty text file", "folder", "empty.txt", "", "txt", ExtractionOutcome::content(""),
       MaterializationDecision::noOp("empty_content_noop"), 0ns},
      {"blank text file", "folder", "blank.txt", " \n\t\u3000", "txt",
       ExtractionOutcome::content(" \n\t\u3000"), MaterializationDecision::noOp("empty_content_noop"), 0ns},
      {"Markdown file of a folder", "folder", "b.md", "text", "md", ExtractionOutcome::content("text"),
       MaterializationDecision::upsert("text", "content"), 0ns},
      {"RTF as raw text", "folder", "c.rtf", "{\\rtf1\\ansi Hello}", "rtf",
       ExtractionOutcome::content("{\\rtf1\\ansi Hello}"),
       MaterializationDecision::upsert("{\\rtf1\\ansi Hello}", "content"), 0ns},
      {"upper-case extension on disk", "folder", "LOUD.TXT", "hi", "txt", ExtractionOutcome::content("hi"),
       MaterializationDecision::upsert("hi", "content"), 0ns},
      {"invalid UTF-8 Obsidian note", "obsidian", "bad.md", std::string("ok \xFF\xFE"), "md",
       ExtractionOutcome::skip("obsidian_markdown_unreadable"),
       MaterializationDecision::noOp("obsidian_markdown_unreadable"), 300ms},
      {"overlong UTF-8 text file", "folder", "overlong.txt", std::string("\xC0\xAF"), "txt",
       ExtractionOutcome::skip("folder_text_unreadable"),
       MaterializationDecision::noOp("folder_text_unreadable"), 300ms},
      {"encoded surrogate in a text file", "folder", "surrogate.txt", std::string("\xED\xA0\x80"), "txt",
       ExtractionOutcome::skip("folder_text_unreadable"),
       MaterializationDecision::noOp("folder_text_unreadable"), 300ms},
      {"missing text file", "folder", "gone.txt", std::nullopt, "txt",
       ExtractionOutcome::skip("folder_text_unreadable"),
       MaterializationDecision::noOp("folder_text_unreadable"), 300ms},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without bytes relies on its file name not being written by an earlier row, since the
    // directory is shared by all of them.
    if (c.bytes) write(c.fileName, *c.bytes);
    // The clock keeps running from row to row, so each row measures from its own start and not
    // from the fixture's.
    const auto before = clock.steadyNow();
    const ExtractionOutcome outcome = run(request(c.sourceType, c.fileName, c.extension));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(clock.steadyNow() - before, c.pauses);
    EXPECT_EQ(
        WatcherMaterializationPolicy::decideFilesystemMaterialization(c.sourceType, c.extension, outcome),
        c.decision);
  }
}

// Attempts fall at 0, 150 and 300 ms. Stepping by 149 ms and then 1 ms shows that each pause lasts
// the full 150 ms and that no outcome appears before the third attempt.
TEST_F(WatcherExtraction, AnUnreadableNoteIsTriedThreeTimesWithTwoPauses) {
  write("bad.md", "\xFF");
  Slot slot = start(request("obsidian", "bad.md", "md"));
  manual.runUntilIdle();
  EXPECT_FALSE(slot->has_value());
  // One pending timer means the extraction is in a pause and not waiting for a read.
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(149ms);
  EXPECT_FALSE(slot->has_value());
  clock.advance(1ms);
  // The second attempt has failed by now as well, and the second pause has begun.
  EXPECT_FALSE(slot->has_value());
  clock.advance(149ms);
  EXPECT_FALSE(slot->has_value());
  clock.advance(1ms);
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ(**slot, ExtractionOutcome::skip("obsidian_markdown_unreadable"));
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(elapsed(), 300ms);
}

// With 1 the file is repaired during the first pause and the second attempt succeeds. With 2 the
// loop below lets the second attempt fail too, so the repair is seen only by the third. Bytes kept
// from an earlier attempt would end in a skip.
TEST_F(WatcherExtraction, EveryAttemptReadsTheFileAfresh) {
  for (const auto pausesBeforeRepair : {1, 2}) {
    SCOPED_TRACE(pausesBeforeRepair);
    write("late.md", "\xFF");
    Slot slot = start(request("obsidian", "late.md", "md"));
    manual.runUntilIdle();
    for (int pause = 1; pause < pausesBeforeRepair; ++pause) clock.advance(150ms);
    write("late.md", "repaired");
    clock.advance(150ms);
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ(**slot, ExtractionOutcome::content("repaired"));
    // Success ends the retries, so no timer may be left behind.
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }
}

// Cancelling cuts the waiting short but does not change the answer: the outcome is the usual skip
// rather than a cancellation error, and the virtual clock has not moved.
TEST_F(WatcherExtraction, ACancelledExtractionSkipsThePausesButNotTheAttempts) {
  write("bad.md", "\xFF");
  Slot slot = start(request("obsidian", "bad.md", "md"));
  manual.runUntilIdle();
  // Makes sure the cancellation arrives during a pause and not after the extraction has ended.
  ASSERT_FALSE(slot->has_value());
  task.cancel();
  manual.runUntilIdle();
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ(**slot, ExtractionOutcome::skip("obsidian_markdown_unreadable"));
  EXPECT_EQ(elapsed(), 0ns);
}

// The two executors are drained in turn. The first drain only hands the read to the pool, the pool
// then runs exactly one work item, and the caller's executor has to be drained again before the
// outcome can be seen.
TEST_F(WatcherExtraction, ReadingRunsOnTheReadingExecutorNotTheCallers) {
  write("note.md", "body");
  platform::ManualExecutor pool;
  Slot slot = start(request("obsidian", "note.md", "md"), pool.executor());
  manual.runUntilIdle();
  EXPECT_FALSE(slot->has_value());
  EXPECT_EQ(pool.runUntilIdle(), 1u);
  manual.runUntilIdle();
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ(**slot, ExtractionOutcome::content("body"));
}

// Passes no options, so this test uses real threads and real time instead of the fixture's
// executor and clock.
TEST_F(WatcherExtraction, TheSharedPoolAndTheSystemClockServeByDefault) {
  write("note.md", "body");
  // The second name reaches the same file through a symbolic link, which must be followed and give
  // the text of its target.
  std::filesystem::create_symlink(dir / "note.md", dir / "link.md");
  for (const char* name : {"note.md", "link.md"}) {
    EXPECT_EQ(testing_support::awaitResult(WatcherExtractionEngine::extract(request("obsidian", name, "md"))),
              ExtractionOutcome::content("body"))
        << name;
  }
}

// A PDF counts as having text when its characters divided by all its pages, including those
// without text, reach 50. So 150 characters on three pages pass, while 99 on two pages fall short
// and give the OCR text. Characters are counted rather than UTF-8 bytes: 49 times "ä" is 98 bytes
// and still too little. Too little text is not a failure, so the OCR text arrives as content and
// is stored with the reason "content".
TEST_F(WatcherExtraction, PdfTextLayersAndScans) {
  const std::string fifty(50, 'x');
  const std::string fortyNine(49, 'x');
  struct Row {
    std::string name;
    // One string for each page; an empty string makes a page without text.
    std::vector<std::string> pages;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"one page of 50 characters", {fifty}, fifty},
      {"one page of 49 characters", {fortyNine}, std::string(kOCRPending)},
      {"no text layer", {""}, std::string(kOCRPending)},
      {"pages joined by line feeds",
       {"First (" + fifty + ")", "Second (" + fifty + ")"},
       "First (" + fifty + ")\nSecond (" + fifty + ")"},
      {"150 characters on three pages average 50",
       {std::string(100, 'y'), "", std::string(50, 'z')},
       std::string(100, 'y') + "\n" + std::string(50, 'z')},
      {"a page without text is passed over but counted", {"", std::string(100, 'y')}, std::string(100, 'y')},
      {"99 characters on two pages average 49", {"", std::string(99, 'y')}, std::string(kOCRPending)},
      // WinAnsi 0xE4 is "ä": two bytes of UTF-8, one character.
      {"50 two-byte characters", {std::string(50, '\xE4')}, repeated("\u00E4", 50)},
      {"49 two-byte characters", {std::string(49, '\xE4')}, std::string(kOCRPending)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeMinimalPdf(dir / "doc.pdf", row.pages);
    // The extractor is also called directly, so a wrong text can be told apart from a fault in the
    // engine around it.
    EXPECT_EQ(TextExtractor::extractPDF(dir / "doc.pdf"), row.expected);
    const ExtractionOutcome outcome = run(request("folder", "doc.pdf", "pdf"));
    EXPECT_EQ(outcome, ExtractionOutcome::content(row.expected));
    EXPECT_EQ(WatcherMaterializationPolicy::decideFilesystemMaterialization("folder", "pdf", outcome),
              MaterializationDecision::upsert(row.expected, "content"));
  }
}

TEST_F(WatcherExtraction, AFileThatIsNoPdfIsLoggedAndGivesNothing) {
  write("bad.pdf", "plain text, not a PDF");
  // Set before the output is captured, because the message is looked for at the full log level.
  testing_support::ScopedLogLevel full(LogLevel::full);
  ::testing::internal::CaptureStdout();
  const std::optional<std::string> text = TextExtractor::extractPDF(dir / "bad.pdf");
  // Ends the capture before the first expectation, so that failure messages go to the real output.
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text, std::nullopt);
  // The message is expected to carry the bare file name, not the path of the directory it lies in.
  EXPECT_NE(output.find("Could not load PDF document: bad.pdf\n"), std::string::npos) << output;
}

// A stored item decides first: it is preserved whether or not the file is still there. Without an
// item, the presence of the file on disk chooses between the placeholder and a skip, so a deleted
// PDF does not gain a new item.
TEST_F(WatcherExtraction, AnUnreadablePdfKeepsTheItemOrGetsAPlaceholderWhileTheFileIsThere) {
  struct Row {
    std::string name;
    bool fileOnDisk;
    // Differs from fileOnDisk in one row, where the file appeared after the request was built; the
    // placeholder expected there shows that a stale "false" does not prevent it.
    bool existedAtRequest;
    bool hasItem;
    ExtractionOutcome outcome;
    MaterializationDecision decision;
  };
  const std::vector<Row> rows = {
      {"stored item", true, true, true,
       ExtractionOutcome::preserveExisting("folder_pdf_unreadable_preserve_existing"),
       MaterializationDecision::preserveExisting("folder_pdf_unreadable_preserve_existing")},
      {"stored item, file gone", false, false, true,
       ExtractionOutcome::preserveExisting("folder_pdf_unreadable_preserve_existing"),
       MaterializationDecision::preserveExisting("folder_pdf_unreadable_preserve_existing")},
      {"no item, file present", true, true, false,
       ExtractionOutcome::placeholder(std::string(kPDFUnreadable), "folder_pdf_unreadable_placeholder"),
       MaterializationDecision::upsert(std::string(kPDFUnreadable), "folder_pdf_unreadable_placeholder")},
      {"no item, file appeared after the request was built", true, false, false,
       ExtractionOutcome::placeholder(std::string(kPDFUnreadable), "folder_pdf_unreadable_placeholder"),
       MaterializationDecision::upsert(std::string(kPDFUnreadable), "folder_pdf_unreadable_placeholder")},
      {"no item, file gone", false, false, false,
       ExtractionOutcome::skip("folder_pdf_missing_skip_placeholder"),
       MaterializationDecision::noOp("folder_pdf_missing_skip_placeholder")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the file left by the row before; removing a file that is not there is no error.
    std::filesystem::remove(dir / "bad.pdf");
    if (row.fileOnDisk) write("bad.pdf", "%PDF-1.4 truncated");
    ExtractionRequest built = request("folder", "bad.pdf", "pdf", row.hasItem);
    // request() has just filled this flag from the disk, so the row's value has to be set
    // afterwards.
    built.fileExistsAtPath = row.existedAtRequest;
    const auto before = clock.steadyNow();
    const ExtractionOutcome outcome = run(built);
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(clock.steadyNow() - before, 300ms);
    EXPECT_EQ(WatcherMaterializationPolicy::decideFilesystemMaterialization("folder", "pdf", outcome),
              row.decision);
  }
}

// Separates a read the system refuses from a file whose bytes are no use. The first says nothing
// about the content, so the outcome is read_failed even for a PDF with a stored item, and the
// decision leaves the database as it is.
TEST_F(WatcherExtraction, AFileTheSystemWillNotReadIsAFailedReadNeverAPlaceholder) {
  testing_support::FailingFileReads reads(dir.path());
  reader = reads.reader();
  write("note.md", "note");
  write("plain.txt", "plain");
  // The line has 60 characters on one page, above the limit of 50, so it would count as text if
  // the read worked.
  testing_support::writeMinimalPdf(dir / "paper.pdf",
                                   {"A paper with enough words on its only page to count as text."});
  struct Row {
    std::string sourceType;
    std::string fileName;
    std::string extension;
    bool hasItem;
  };
  const std::vector<Row> rows = {{"obsidian", "note.md", "md", false},
                                 {"folder", "plain.txt", "txt", true},
                                 {"folder", "paper.pdf", "pdf", false},
                                 {"folder", "paper.pdf", "pdf", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fileName + (row.hasItem ? " with an item" : ""));
    // The counter is shared by all rows and has to be reset for the 3 expected below to mean this
    // row's attempts.
    reads.failed->store(0);
    const auto before = clock.steadyNow();
    const ExtractionOutcome outcome = run(request(row.sourceType, row.fileName, row.extension, row.hasItem));
    EXPECT_EQ(outcome, ExtractionOutcome::readFailed("read_failed"));
    EXPECT_EQ(outcome.counterKey(), "read_failed");
    EXPECT_EQ(reads.failed->load(), 3) << "three attempts";
    EXPECT_EQ(clock.steadyNow() - before, 300ms);
    EXPECT_EQ(
        WatcherMaterializationPolicy::decideFilesystemMaterialization(row.sourceType, row.extension, outcome),
        MaterializationDecision::noOp("read_failed"));
  }

  // A read that fails once and then works gives the text; a gone file is no failed read.
  Slot slot = start(request("folder", "paper.pdf", "pdf"));
  manual.runUntilIdle();
  // Reads work again from here, during the first pause, so the second attempt at 150 ms finds the
  // text.
  reads.failing->store(false);
  clock.advance(150ms);
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ(**slot,
            ExtractionOutcome::content("A paper with enough words on its only page to count as text."));
  // Reads fail again, but the file is now gone, and that has to be reported as an unreadable text
  // file and not as read_failed.
  reads.failing->store(true);
  std::filesystem::remove(dir / "plain.txt");
  EXPECT_EQ(run(request("folder", "plain.txt", "txt")), ExtractionOutcome::skip("folder_text_unreadable"));
}

// No PDF text reader can be started: a read that failed, never the unreadable-PDF placeholder.
TEST_F(WatcherExtraction, APdfNoReaderCanBeStartedForIsAFailedReadNeverAPlaceholder) {
  testing_support::writeMinimalPdf(dir / "paper.pdf",
                                   {"A paper with enough words on its only page to count as text."});
  // This changes an object shared by the whole process, so it stays in force for later tests until
  // it is set back below.
  PdfTextProcess::shared().setProgramLocatorForTesting(HelperProgram::installed("QuorvelNoSuchReader"));
  // A stored item makes no difference: the outcome is read_failed both times, not
  // preserve_existing.
  for (const bool hasItem : {false, true}) {
    SCOPED_TRACE(hasItem ? "with an item" : "without one");
    EXPECT_EQ(run(request("folder", "paper.pdf", "pdf", hasItem)),
              ExtractionOutcome::readFailed("read_failed"));
  }
  // Has to be reached even when a row fails, which is why the loop uses EXPECT and not ASSERT. The
  // run after it shows that PDFs can be read again.
  PdfTextProcess::shared().setProgramLocatorForTesting({});
  EXPECT_EQ(run(request("folder", "paper.pdf", "pdf")),
            ExtractionOutcome::content("A paper with enough words on its only page to count as text."));
}

// Blank text is stored only for the pair "obsidian" and "md"; "obsidian" with "txt" is treated
// like a folder file. A stored placeholder keeps its own reason, and a skip passes its reason on
// to the no-op.
TEST(WatcherMaterializationPolicy, BlankTextIsStoredOnlyForObsidianNotes) {
  struct Row {
    std::string sourceType;
    std::string extension;
    // Built by hand and not by the engine, which allows combinations such as a blank placeholder
    // for an Obsidian note.
    ExtractionOutcome outcome;
    MaterializationDecision expected;
  };
  const std::vector<Row> rows = {
      {"folder", "txt", ExtractionOutcome::placeholder(" ", "some_reason"),
       MaterializationDecision::noOp("placeholder_empty_noop")},
      {"obsidian", "md", ExtractionOutcome::placeholder(" ", "some_reason"),
       MaterializationDecision::upsert(" ", "some_reason")},
      {"folder", "png", ExtractionOutcome::placeholder("[Image - OCR pending]", "immediate_placeholder"),
       MaterializationDecision::upsert("[Image - OCR pending]", "immediate_placeholder")},
      {"obsidian", "txt", ExtractionOutcome::content(""),
       MaterializationDecision::noOp("empty_content_noop")},
      {"folder", "md", ExtractionOutcome::content("\n"), MaterializationDecision::noOp("empty_content_noop")},
      {"obsidian", "md", ExtractionOutcome::preserveExisting("why"),
       MaterializationDecision::preserveExisting("why")},
      {"folder", "pdf", ExtractionOutcome::skip("why"), MaterializationDecision::noOp("why")},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(WatcherMaterializationPolicy::decideFilesystemMaterialization(row.sourceType, row.extension,
                                                                            row.outcome),
              row.expected)
        << row.sourceType << " " << row.extension;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
