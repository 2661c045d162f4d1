/*
 * Covers the route from a PDF to its text. extractPDF answers with the text layer when that is
 * dense enough and with a placeholder when it is not; processOCR then draws the first pages,
 * recognises them and merges in what the text layer holds. The PDFs are written at run time into a
 * temporary folder, so the expected text follows from what was drawn. Log lines are read back from
 * captured stdout, which needs the log level raised first; they are how the tests tell a cached
 * answer from a fresh one.
 */
#include "sources/extraction/TextExtractor.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <leptonica/allheaders.h>

#include "platform/WholeFile.h"
#include "sources/extraction/DrawnFixtures.h"
#include "sources/extraction/MinimalPdf.h"
#include "sources/extraction/PdfTextProcess.h"
#include "sources/extraction/RecognitionImages.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ScopedLogLevel;
using testing_support::TempDir;

// Stands in for the text when the layer is too sparse. It differs from an empty optional, which
// means the file could not be loaded.
constexpr std::string_view kOCRPending = "[Image - OCR pending]";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The alphabet repeats after 26 letters, so a page is one unbroken word of exactly the asked
// length and no space can blur the character count.
std::string letters(std::size_t count, char first) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += static_cast<char>(first + i % 26);
  return text;
}

TEST(TextExtractorPDF, DrawnTextLayersAndScans) {
  TempDir dir;
  // The lengths sit on the threshold with the line breaks between pages counted: 49 + 50 + 49
  // letters and 2 breaks make 150, which is kept, while 3 * 49 + 2 makes 149, which is not.
  const std::string a = letters(49, 'a');
  const std::string b = letters(50, 'A');
  struct Row {
    std::string name;
    std::vector<std::string> pages;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"150 characters on three pages", {a, b, a}, a + "\n" + b + "\n" + a},
      {"149 characters on three pages", {a, a, a}, std::string(kOCRPending)},
      {"words in reading order",
       {"Quarterly report of the harbour office, second edition 2024"},
       "Quarterly report of the harbour office, second edition 2024"},
      {"no text at all", {"", ""}, std::string(kOCRPending)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row overwrites the same path, so an answer remembered by path alone would fail the
    // next row.
    testing_support::writeTextPdf(dir / "doc.pdf", row.pages);
    EXPECT_EQ(TextExtractor::extractPDF(dir / "doc.pdf"), row.expected);
  }

  testing_support::writeScannedPdf(dir / "scan.pdf", {{"Only an image"}});
  EXPECT_EQ(TextExtractor::extractPDF(dir / "scan.pdf"), kOCRPending);
}

TEST(TextExtractorPDF, AFileThatIsNoPdfGivesNothing) {
  TempDir dir;
  platform::writeFileAtomically(dir / "x.pdf", "just some text\n");
  // Has to come before the calls, as the messages checked below are looked for at the full level.
  ScopedLogLevel full(LogLevel::full);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(TextExtractor::extractPDF(dir / "x.pdf"), std::nullopt);
  EXPECT_EQ(TextExtractor::extractOCRFromPDF(dir / "x.pdf"), std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(log, "Could not load PDF document: x.pdf\n")) << log;
  EXPECT_TRUE(contains(log, "Could not load PDF for OCR: x.pdf\n")) << log;
}

TEST(TextExtractorPDF, AScannedPdfIsRecognisedOnItsFirstTwentyPages) {
  TempDir dir;
  std::vector<std::vector<std::string>> pages;
  for (int number = 1; number <= 30; ++number) {
    // The second page is blank and leaves no header.
    if (number == 2) {
      pages.push_back({});
    } else {
      pages.push_back({"Harbour " + std::to_string(number)});
    }
  }
  testing_support::writeScannedPdf(dir / "scan.pdf", pages);

  ScopedLogLevel full(LogLevel::full);
  ::testing::internal::CaptureStdout();
  // Both calls run under one capture: the first has to log the recognised characters, the second
  // the cache hit, and the two texts must be equal.
  const std::optional<std::string> text = TextExtractor::processOCR(dir / "scan.pdf");
  const std::optional<std::string> again = TextExtractor::processOCR(dir / "scan.pdf");
  const std::string log = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(text.has_value());
  // rfind with position 0 can match only at the very start, so this is a prefix check. The blank
  // second page is left out without renumbering: the third is still called Page 3.
  EXPECT_EQ(text->rfind("--- Page 1 ---\nHarbour 1\n\n--- Page 3 ---\nHarbour 3\n\n", 0), 0u) << *text;
  EXPECT_FALSE(contains(*text, "--- Page 2 ---"));
  EXPECT_TRUE(contains(*text, "--- Page 20 ---\nHarbour 20")) << *text;
  EXPECT_FALSE(contains(*text, "Page 21")) << *text;
  EXPECT_FALSE(contains(*text, "Harbour 21")) << *text;
  // The last character is the 0 of "Harbour 20", so no blank line trails the final page.
  EXPECT_EQ(text->back(), '0');
  EXPECT_TRUE(contains(log, " characters from PDF: scan.pdf\n")) << log;
  EXPECT_EQ(again, text);
  EXPECT_TRUE(contains(log, "OCR cache hit for PDF: scan.pdf\n")) << log;
}

// A deck of 30 slides, one line each in 28 points: its text layer is too sparse to be kept as it
// stands, so it goes to recognition, which reads the first 20 slides; the layer's text of the
// other ten, and any word of the first twenty that recognition misread, stay in the text.
TEST(TextExtractorPDF, ASparseDeckIsRecognisedWithoutLosingAWordOfItsTextLayer) {
  TempDir dir;
  std::vector<std::string> slides;
  for (int number = 1; number <= 30; ++number) {
    // The number is padded to two digits so that no marker is part of another: an unpadded zebra1
    // would also be found inside zebra10.
    slides.push_back("Slide " + std::to_string(number) + " zebra" + (number < 10 ? "0" : "") +
                     std::to_string(number));
  }
  testing_support::writeSlidesPdf(dir / "deck.pdf", slides);
  // The 30 lines hold 471 characters, 500 with the breaks between them: about 17 a page, against
  // the 50 a page of the shortest three-page text kept above.
  EXPECT_EQ(TextExtractor::extractPDF(dir / "deck.pdf"), kOCRPending);

  const std::optional<std::string> text = TextExtractor::processOCR(dir / "deck.pdf");
  ASSERT_TRUE(text.has_value());
  for (const std::string& slide : slides) {
    // Takes the word after the last space, such as zebra07 from "Slide 7 zebra07".
    EXPECT_TRUE(contains(*text, slide.substr(slide.rfind(' ') + 1))) << slide << " in\n" << *text;
  }
  EXPECT_TRUE(contains(*text, "--- Page 30 ---\nSlide 30 zebra30")) << *text;
}

// Ten thousand pages of small print: recognition of the first twenty finds (almost) nothing, and
// the text the layer holds is kept whole instead of an empty text.
TEST(TextExtractorPDF, ManySmallPagesKeepTheirTextLayerWhenRecognitionFindsNone) {
  TempDir dir;
  std::vector<std::string> pages;
  for (int page = 1; page <= 10'000; ++page) pages.push_back("word" + std::to_string(page));
  testing_support::writeMinimalPdf(dir / "small.pdf", pages);
  EXPECT_EQ(TextExtractor::extractPDF(dir / "small.pdf"), kOCRPending);
  const std::optional<std::string> text = TextExtractor::processOCR(dir / "small.pdf");
  ASSERT_TRUE(text.has_value());
  // Whole words are compared, because a substring search would find word1 inside word10 and hide
  // its loss.
  std::set<std::string> words;
  std::istringstream split(*text);
  for (std::string word; split >> word;) words.insert(word);
  for (const std::string& page : pages) {
    // Records the failure without leaving the loop, so each missing word is named.
    if (!words.contains(page)) ADD_FAILURE() << page << " is missing";
  }
}

// How recognised pages and the text layer meet.
TEST(TextExtractorPDF, RecognisedTextIsMergedWithEveryWordOfTheTextLayer) {
  using Pages = std::vector<std::string>;
  struct Row {
    std::string name;
    Pages recognized;
    Pages layer;
    std::string merged;
  };
  // Index 0 is page 1 in both lists, and either may be the longer. When a word of the layer is
  // missing from the recognised page, the layer's text for that page is added below in full, not
  // just the word. If recognition read no page at all, the layer is joined without page headers.
  const std::vector<Row> rows = {
      {"no layer",
       {"Harbour 1", "", "Harbour 3"},
       {},
       "--- Page 1 ---\nHarbour 1\n\n--- Page 3 ---\nHarbour 3"},
      {"the layer said the same",
       {"Slide 1 zebra01"},
       {"Slide 1 zebra01"},
       "--- Page 1 ---\nSlide 1 zebra01"},
      {"a word misread",
       {"Slide 11 zebrall"},
       {"Slide 11 zebra11"},
       "--- Page 1 ---\nSlide 11 zebrall\nSlide 11 zebra11"},
      {"pages past those recognised",
       {"One"},
       {"One", "", "Three"},
       "--- Page 1 ---\nOne\n\n--- Page 3 ---\nThree"},
      {"a page recognition could not read",
       {"", "Two"},
       {"One", "Two"},
       "--- Page 1 ---\nOne\n\n--- Page 2 ---\nTwo"},
      {"recognition found nothing", {"", ""}, {"One", "", "Three"}, "One\nThree"},
      {"nothing at all", {"", ""}, {"", ""}, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TextExtractor::mergeRecognizedWithTextLayer(row.recognized, row.layer), row.merged) << row.name;
  }
}

TEST(TextExtractorPDF, AScannedPdfWithoutTextIsNotCached) {
  TempDir dir;
  testing_support::writeScannedPdf(dir / "blank.pdf", {{}, {}});
  ScopedLogLevel full(LogLevel::full);
  ::testing::internal::CaptureStdout();
  // An empty string, not an empty optional: the file did load, it just holds no text. The second
  // call would log a cache hit if the empty result had been stored.
  EXPECT_EQ(TextExtractor::extractOCRFromPDF(dir / "blank.pdf"), "");
  EXPECT_EQ(TextExtractor::extractOCRFromPDF(dir / "blank.pdf"), "");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(log, "No text detected in scanned PDF: blank.pdf\n")) << log;
  EXPECT_FALSE(contains(log, "cache hit")) << log;
}

TEST(TextExtractorPDF, PagesAreDrawnAtTwiceTheirSizeWhileTheBitmapStaysWithinBudget) {
  // One pixel is added to each side, so the product stays an upper bound even when both sides are
  // rounded up.
  auto pixelsAt = [](double width, double height, double scale) {
    return (width * scale + 1) * (height * scale + 1);
  };
  EXPECT_EQ(pageRecognitionScale(595, 842), 2.0);
  EXPECT_EQ(pageRecognitionScale(0, 0), 2.0);
  // A 4000 x 4000 page at scale 2 comes to 8001 * 8001 = 64,016,001 pixels, which must already
  // exceed the budget for the scale to drop below 2. The last pair is a long thin strip, where one
  // side takes nearly all of the reduction's weight.
  for (auto [width, height] :
       {std::pair{4000.0, 4000.0}, std::pair{14400.0, 14400.0}, std::pair{200.0, 1e7}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const std::optional<double> scale = pageRecognitionScale(width, height);
    ASSERT_TRUE(scale.has_value());
    EXPECT_LT(*scale, 2.0);
    EXPECT_LE(pixelsAt(width, height, *scale), static_cast<double>(kMaxRecognitionPixels));
    // As large as the budget allows, give or take a rounding step.
    EXPECT_GT(pixelsAt(width, height, *scale * 1.01), static_cast<double>(kMaxRecognitionPixels));
  }
  // Sizes like these get no scale at all, whereas a page of size zero above still gets 2.
  EXPECT_EQ(pageRecognitionScale(2e9, 10), std::nullopt);
  EXPECT_EQ(pageRecognitionScale(std::numeric_limits<double>::infinity(), 10), std::nullopt);
  EXPECT_EQ(pageRecognitionScale(std::numeric_limits<double>::quiet_NaN(), 10), std::nullopt);

  TempDir dir;
  struct Row {
    double width;
    double height;
    int resolution;
  };
  // Resolution is the scale times 72 dots per inch: 2 * 72 = 144 for the ordinary page. The large
  // one comes down to 40, which makes 14400 * 40 / 72 = 8000 pixels a side.
  for (const Row& row : {Row{595, 842, 144}, Row{14400, 14400, 40}}) {
    SCOPED_TRACE(row.width);
    testing_support::writeBlankPdf(dir / "page.pdf", row.width, row.height);
    std::optional<PdfTextProcess::DrawnPage> drawn;
    const std::optional<PdfTextProcess::Drawing> drawing = PdfTextProcess::shared().drawPages(
        dir / "page.pdf", 1,
        [&](int, std::optional<PdfTextProcess::DrawnPage> page) { drawn = std::move(page); });
    ASSERT_TRUE(drawing.has_value());
    EXPECT_EQ(drawing->pageCount, 1);
    ASSERT_TRUE(drawn.has_value());
    const RenderedPage rendered =
        pageImageForRecognition(drawn->width, drawn->height, drawn->dotsPerInch, drawn->pixels);
    ASSERT_TRUE(rendered.image);
    // Blank: white all over.
    EXPECT_EQ(drawn->pixels.find_first_not_of('\xff'), std::string::npos);
    EXPECT_EQ(rendered.resolution, row.resolution);
    // Widened before multiplying, so an oversized bitmap fails the check below instead of
    // overflowing an int.
    const std::int64_t pixels =
        static_cast<std::int64_t>(pixGetWidth(rendered.image.get())) * pixGetHeight(rendered.image.get());
    EXPECT_LE(pixels, kMaxRecognitionPixels);
    EXPECT_NEAR(static_cast<double>(pixGetWidth(rendered.image.get())),
                row.width * rendered.resolution / 72.0, 2.0);
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
