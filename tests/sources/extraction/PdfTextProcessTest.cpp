// PDF text layers read in the reader's own process: a page whose layout runs past its deadline is
// killed there, the document read as a scan, and the next document read by a new process; a reader
// that cannot be started is no fault of the file, which every road keeps as one to read again later.
#include "sources/extraction/PdfTextProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/WholeFile.h"
#include "sources/extraction/DrawnFixtures.h"
#include "sources/extraction/MinimalPdf.h"
#include "sources/extraction/TextExtractor.h"
#include "sources/indexing/FileSourceIndexers.h"
#include "support/AwaitResult.h"
#include "support/ChildProcesses.h"
#include "support/ScatteredWordsPdf.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_support::ScopedLogLevel;
using testing_support::TempDir;

constexpr std::string_view kOCRPending = "[Image - OCR pending]";
const std::string kReadable = "Quarterly report of the harbour office, second edition 2024";

// Restores the shared reader's place and deadlines when the test ends.
struct SharedReader {
  ~SharedReader() {
    reader.setProgramLocatorForTesting({});
    reader.setPageDeadlineForTesting(PdfTextProcess::kPageDeadline);
    reader.setDrawPageDeadlineForTesting(PdfTextProcess::kDrawPageDeadline);
  }
  PdfTextProcess& reader = PdfTextProcess::shared();
};

// What drawPages handed on, page by page: the drawn page's size, or nothing.
struct HandedPages {
  std::vector<std::optional<std::pair<int, int>>> pages;
  PdfTextProcess::PageHandler handler() {
    return [this](int index, std::optional<PdfTextProcess::DrawnPage> page) {
      EXPECT_EQ(index, static_cast<int>(pages.size()));
      pages.push_back(page ? std::optional(std::pair(page->width, page->height)) : std::nullopt);
    };
  }
};

// 32,000 scattered words take poppler's layout about five seconds; its deadline here is a fifth of
// one. The page's process is killed then and the document counts as a scan; the next one reads.
TEST(PdfTextProcess, APageWhoseLayoutRunsPastItsDeadlineIsReadAsAScanAndTheNextDocumentReads) {
  TempDir dir;
  testing_support::writeScatteredWordsPdf(dir / "dense.pdf", 32'000);
  testing_support::writeTextPdf(dir / "report.pdf", {kReadable});
  SharedReader shared;
  shared.reader.setPageDeadlineForTesting(milliseconds(200));

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(TextExtractor::extractPDF(dir / "dense.pdf"), kOCRPending);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  EXPECT_TRUE(testing_support::childProcesses(PdfTextProcess::kProgramName).empty());
  EXPECT_EQ(TextExtractor::extractPDF(dir / "report.pdf"), kReadable);

  PdfTextProcess own(HelperProgram::installed(PdfTextProcess::kProgramName), milliseconds(200));
  const std::optional<PdfTextProcess::Document> cut = own.read(dir / "dense.pdf");
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->pastDeadline);
  EXPECT_EQ(cut->pageCount, 1);
  EXPECT_TRUE(cut->pages.empty());
}

// Without a reader a PDF is neither text nor a placeholder: the folder's scan lists it as a file it
// could not read now, so that its item stays and it is read again; once the reader is back it
// reads.
TEST(PdfTextProcess, APdfNoReaderCanBeStartedForIsAFileToReadAgainLater) {
  TempDir dir;
  fs::create_directories(dir / "Folder");
  testing_support::writeTextPdf(dir / "Folder" / "report.pdf", {kReadable});
  SharedReader shared;
  shared.reader.setProgramLocatorForTesting(HelperProgram::installed("QuorvelNoSuchReader"));

  EXPECT_THROW(TextExtractor::extractPDF(dir / "Folder" / "report.pdf"), PdfTextUnavailable);
  FolderSourceIndexer indexer;
  const std::vector<IndexedFile> scanned =
      testing_support::awaitResult(indexer.scan((dir / "Folder").string(), std::nullopt, std::nullopt, {}));
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_TRUE(scanned[0].readFailed);
  EXPECT_TRUE(scanned[0].content.empty());

  shared.reader.setProgramLocatorForTesting({});
  const std::vector<IndexedFile> again =
      testing_support::awaitResult(indexer.scan((dir / "Folder").string(), std::nullopt, std::nullopt, {}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].readFailed);
  EXPECT_EQ(again[0].content, kReadable);
}

// The reader's limits over a whole document: 100,000 pages are read in full under the data limit,
// and the reader gives back what they took before it waits for the next document;
// a bomb of nested forms (3 KB, ten million glyphs) takes the reader to its data limit within a
// second or two and is read as a scan, as is a document of many pages past the document's deadline
// though no page is past its own; the next document reads each time.
TEST(PdfTextProcess, WholeDocumentsAreBoundedByTheDataLimitAndTheDocumentsDeadline) {
  TempDir dir;
  std::vector<std::string> pages;
  for (int page = 0; page < 100'000; ++page) pages.push_back("page" + std::to_string(page));
  testing_support::writeMinimalPdf(dir / "long.pdf", pages);
  testing_support::writeTextPdf(dir / "report.pdf", {kReadable});
  platform::writeFileAtomically(dir / "bomb.pdf", testing_support::formBombPdf(7));

  // Under the program's data limit; the deadlines are this machine's speed, which a sanitized build
  // on a busy machine slows several times, so they are roomier here than the program's own.
  PdfTextProcess roomy(HelperProgram::installed(PdfTextProcess::kProgramName), std::chrono::minutes(5),
                       std::chrono::minutes(10), PdfTextProcess::kDataLimitBytes);
  const std::optional<PdfTextProcess::Document> read = roomy.read(dir / "long.pdf");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->cutShort());
  EXPECT_EQ(read->pageCount, 100'000);
  ASSERT_EQ(read->pages.size(), 100'000u);
  EXPECT_NE(read->pages.back()->find("page99999"), std::string::npos);
  // The reader that read them does not wait for the next document holding what they took.
  for (const pid_t reader : testing_support::childProcesses(PdfTextProcess::kProgramName)) {
    EXPECT_LE(testing_support::processMegabytes(reader, "VmRSS:"),
              static_cast<double>(PdfTextProcess::kMaxIdleResidentBytes >> 20));
  }

#if !defined(__SANITIZE_ADDRESS__)
  // A limit of its own, so that the bomb reaches it within a second. A sanitized reader runs under
  // none (its shadow memory is larger than any), and the bomb would take it to gigabytes.
  PdfTextProcess bounded(HelperProgram::installed(PdfTextProcess::kProgramName),
                         PdfTextProcess::kPageDeadline, PdfTextProcess::kDocumentDeadline,
                         std::size_t{96} << 20);
  const auto began = std::chrono::steady_clock::now();
  const std::optional<PdfTextProcess::Document> bomb = bounded.read(dir / "bomb.pdf");
  ASSERT_TRUE(bomb.has_value());
  EXPECT_TRUE(bomb->pastMemoryLimit);
  EXPECT_TRUE(bomb->cutShort());
  EXPECT_TRUE(bomb->pages.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  const std::optional<PdfTextProcess::Document> next = bounded.read(dir / "report.pdf");
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->cutShort());
#endif

  PdfTextProcess hurried(HelperProgram::installed(PdfTextProcess::kProgramName),
                         PdfTextProcess::kPageDeadline, milliseconds(300));
  const std::optional<PdfTextProcess::Document> cut = hurried.read(dir / "long.pdf");
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->pastDeadline);
  EXPECT_FALSE(cut->pastMemoryLimit);
  // Counted only when the reader got as far as the document's page tree before the deadline.
  EXPECT_TRUE(cut->pageCount == 0 || cut->pageCount == 100'000) << cut->pageCount;
  EXPECT_LT(cut->pages.size(), 100'000u);
  EXPECT_TRUE(hurried.read(dir / "report.pdf").has_value());
}

// The pages recognition reads are drawn in the reader's own process too, under deadlines of their
// own: a page of forms nested seven levels deep (3.5 KB, over half a minute to draw) is killed at
// the page's deadline, handed on as not drawn, and the page after it is drawn by a new reader; past
// the document's deadline no further page is drawn.
TEST(PdfTextProcess, PagesAreDrawnUnderADeadlineOfTheirOwnAndTheNextPageByANewReader) {
  TempDir dir;
  platform::writeFileAtomically(dir / "bomb.pdf", testing_support::formBombPdf(7, ""));
  testing_support::writeBlankPdf(dir / "blank.pdf", 595, 842);
  constexpr auto kDeadline = milliseconds(1500);
  PdfTextProcess reader(HelperProgram::installed(PdfTextProcess::kProgramName), PdfTextProcess::kPageDeadline,
                        PdfTextProcess::kDocumentDeadline, PdfTextProcess::kDataLimitBytes, kDeadline,
                        std::chrono::minutes(1));

  HandedPages handed;
  const auto began = std::chrono::steady_clock::now();
  const std::optional<PdfTextProcess::Drawing> drawing =
      reader.drawPages(dir / "bomb.pdf", 20, handed.handler());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(drawing.has_value());
  EXPECT_EQ(drawing->pageCount, 3);
  EXPECT_TRUE(drawing->pastDeadline);
  EXPECT_FALSE(drawing->pastMemoryLimit);
  ASSERT_EQ(handed.pages.size(), 3u);
  EXPECT_EQ(handed.pages[0], std::pair(1224, 1584));
  EXPECT_EQ(handed.pages[1], std::nullopt);
  EXPECT_EQ(handed.pages[2], std::pair(1224, 1584));
  EXPECT_GE(took, kDeadline);
  EXPECT_LT(took, kDeadline + std::chrono::seconds(10));
  // The reader killed at the deadline is gone; the one that drew the last page waits for the next.
  EXPECT_LE(testing_support::childProcesses(PdfTextProcess::kProgramName).size(),
            PdfTextProcess::kMaxIdleProcesses);

  // The document's deadline counts the waits for every reader: past it, the pages left are not drawn.
  PdfTextProcess hurried(HelperProgram::installed(PdfTextProcess::kProgramName),
                         PdfTextProcess::kPageDeadline, PdfTextProcess::kDocumentDeadline,
                         PdfTextProcess::kDataLimitBytes, kDeadline, milliseconds(1000));
  HandedPages few;
  const std::optional<PdfTextProcess::Drawing> cut = hurried.drawPages(dir / "bomb.pdf", 20, few.handler());
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->pastDeadline);
  ASSERT_EQ(few.pages.size(), 2u);
  EXPECT_EQ(few.pages[1], std::nullopt);

  // And the next document is drawn whole, as far as it is asked.
  HandedPages next;
  const std::optional<PdfTextProcess::Drawing> blank =
      hurried.drawPages(dir / "blank.pdf", 20, next.handler());
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->pageCount, 1);
  EXPECT_FALSE(blank->pastDeadline);
  EXPECT_EQ(next.pages, (std::vector<std::optional<std::pair<int, int>>>{std::pair(1190, 1684)}));
  HandedPages none;
  EXPECT_EQ(hurried.drawPages(dir / "bomb.pdf", 1, none.handler())->pageCount, 3);
  EXPECT_EQ(none.pages.size(), 1u);

  platform::writeFileAtomically(dir / "not.pdf", "just some text\n");
  HandedPages nothing;
  EXPECT_EQ(hurried.drawPages(dir / "not.pdf", 20, nothing.handler()), std::nullopt);
  EXPECT_TRUE(nothing.pages.empty());
}

#if !defined(__SANITIZE_ADDRESS__)
// A page whose drawing needs more than the reader's data limit is not drawn, and ends nothing but
// that reader at most: a page of 200 inches square is drawn in 64 million pixels, more than a
// limit of 48 MB holds. The next document is drawn.
TEST(PdfTextProcess, APageWhoseDrawingPassesTheDataLimitIsHandedOnAsNotDrawn) {
  TempDir dir;
  testing_support::writeBlankPdf(dir / "huge.pdf", 14400, 14400);
  testing_support::writeBlankPdf(dir / "blank.pdf", 595, 842);
  PdfTextProcess bounded(HelperProgram::installed(PdfTextProcess::kProgramName),
                         PdfTextProcess::kPageDeadline, PdfTextProcess::kDocumentDeadline,
                         std::size_t{48} << 20);
  HandedPages handed;
  const std::optional<PdfTextProcess::Drawing> drawing =
      bounded.drawPages(dir / "huge.pdf", 20, handed.handler());
  ASSERT_TRUE(drawing.has_value());
  EXPECT_FALSE(drawing->pastDeadline);
  EXPECT_EQ(handed.pages, (std::vector<std::optional<std::pair<int, int>>>{std::nullopt}));
  HandedPages next;
  ASSERT_TRUE(bounded.drawPages(dir / "blank.pdf", 20, next.handler()).has_value());
  EXPECT_EQ(next.pages, (std::vector<std::optional<std::pair<int, int>>>{std::pair(1190, 1684)}));
}
#endif

// Text recognition of a document the reader already gave up on (its second page a bomb): its pages
// are drawn under the deadline the test gives the drawing, and its layer is not read a second time:
// what was read of it before the bomb stands beside the recognised text. The file changed, it is
// read again.
TEST(PdfTextProcess, ABombReadAsAScanIsRecognisedWithinItsDrawingDeadlineAndItsLayerIsReadOnce) {
  TempDir dir;
  platform::writeFileAtomically(dir / "bomb.pdf", testing_support::formBombPdf(7, kReadable));
  SharedReader shared;
  // The layout of its ten million glyphs takes the reader past this or its data limit.
  shared.reader.setPageDeadlineForTesting(milliseconds(1500));
  constexpr auto kDrawingDeadline = std::chrono::seconds(2);
  shared.reader.setDrawPageDeadlineForTesting(kDrawingDeadline);

  EXPECT_EQ(TextExtractor::extractPDF(dir / "bomb.pdf"), kOCRPending);
  const auto kept = shared.reader.givenUpLayer(dir / "bomb.pdf");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1u);
  ASSERT_TRUE(kept->front().has_value());
  EXPECT_NE(kept->front()->find(kReadable), std::string::npos);

  ScopedLogLevel full(LogLevel::full);
  ::testing::internal::CaptureStdout();
  const auto began = std::chrono::steady_clock::now();
  const std::optional<std::string> text = TextExtractor::processOCR(dir / "bomb.pdf");
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(kReadable), std::string::npos) << *text;
  EXPECT_LT(took, kDrawingDeadline + std::chrono::seconds(15));
  EXPECT_NE(log.find("ran past its drawing deadline of 2000 ms on drawing page 2 of bomb.pdf"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The text layer of bomb.pdf is not read again"), std::string::npos) << log;
  EXPECT_EQ(log.find("ran past its page deadline"), std::string::npos) << log;
  EXPECT_EQ(log.find("ran past its data limit"), std::string::npos) << log;

  // Another file in its place is no file the reader gave up on.
  testing_support::writeTextPdf(dir / "bomb.pdf", {kReadable});
  EXPECT_EQ(shared.reader.givenUpLayer(dir / "bomb.pdf"), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
