// PDF text layers read in the reader's own process: a page whose layout runs past its deadline is
// killed there, the document read as a scan, and the next document read by a new process; a reader
// that cannot be started is no fault of the file, which every road keeps as one to read again later.
#include "sources/extraction/PdfTextProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/WholeFile.h"
#include "sources/extraction/DrawnFixtures.h"
#include "sources/extraction/MinimalPdf.h"
#include "sources/extraction/TextExtractor.h"
#include "sources/indexing/FileSourceIndexers.h"
#include "support/AwaitResult.h"
#include "support/ChildProcesses.h"
#include "support/ScatteredWordsPdf.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_support::TempDir;

constexpr std::string_view kOCRPending = "[Image - OCR pending]";
const std::string kReadable = "Quarterly report of the harbour office, second edition 2024";

// Restores the shared reader's place and deadline when the test ends.
struct SharedReader {
  ~SharedReader() {
    reader.setProgramLocatorForTesting({});
    reader.setPageDeadlineForTesting(PdfTextProcess::kPageDeadline);
  }
  PdfTextProcess& reader = PdfTextProcess::shared();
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

// The reader's limits over a whole document: 100,000 pages are read in full under the data limit;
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

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
