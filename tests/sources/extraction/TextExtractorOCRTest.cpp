/*
 * Text recognition is checked end to end on images drawn with known lines, and piece by piece for
 * what lies beneath it. The end-to-end tests run processOCR on files in a temporary directory and
 * compare the text and the captured log. Its results are cached between calls under the path and
 * modification time, which some tests set by hand. The cache, the pool of recognition engines and
 * the joining of lines into paragraphs are then driven directly, without files.
 */
#include "sources/extraction/TextExtractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <leptonica/allheaders.h>

#include "database/DatabaseTestSupport.h"
#include "platform/WholeFile.h"
#include "sources/extraction/DrawnFixtures.h"
#include "sources/extraction/OCRCache.h"
#include "sources/extraction/RecognitionImages.h"
#include "sources/extraction/TextRecognizer.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

#if defined(__SANITIZE_ADDRESS__)
// Read by LeakSanitizer at start-up of this test program. The fixtures' fonts come through
// fontconfig, which keeps its configuration in memory it never frees, and the HEIC fixtures through
// x265, which keeps a few encoder blocks the same way; neither is a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }
#endif

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::ScopedLogLevel;
using testing_support::TempDir;

// The text below must stay these lines joined by a line feed. Its length, 14 + 1 + 14 = 29, is
// also spelled out in an expected log line.
const std::vector<std::string> kKnownLines = {"Harbour lights", "shine at night"};
constexpr std::string_view kKnownText = "Harbour lights\nshine at night";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The text has three outcomes: nullopt when nothing was recognised or the file was not accepted,
// an empty string for an image without text, and otherwise the text.
struct Recognition {
  std::optional<std::string> text;
  std::string log;
};

Recognition recognize(const std::filesystem::path& file) {
  ScopedLogLevel full(LogLevel::full);
  ::testing::internal::CaptureStdout();
  std::optional<std::string> text = TextExtractor::processOCR(file);
  return {std::move(text), ::testing::internal::GetCapturedStdout()};
}

// Sets access and modification time alike. ASSERT_EQ needs a function returning void, and a
// failure leaves only this helper: the calling test goes on, already marked as failed.
void setModificationTime(const std::filesystem::path& file, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A file of that size holding nothing but a hole.
void writeSparseFile(const std::filesystem::path& file, off_t size) {
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Growing the file this way writes no data, so a file of 50 MB takes next to no disk space and
  // reads back as zero bytes.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(TextExtractorOCR, ImagesOfEveryReadFormatAreRecognised) {
  TempDir dir;
  struct Row {
    std::string file;
    std::function<void(const std::filesystem::path&)> write;
  };
  // Makes a writer for one Leptonica format. The format is captured by value because the writer is
  // stored in a row and called after this lambda has returned.
  auto leptonica = [](int format) {
    return [format](const std::filesystem::path& file) {
      testing_support::writeTextImage(file, kKnownLines, format);
    };
  };
  // Upper-case extensions stand among the lower-case ones because matching must ignore case. The
  // transparent PNG must read the same as the opaque one.
  const std::vector<Row> rows = {
      {"scan.png", [](const auto& file) { testing_support::writeTextPng(file, kKnownLines); }},
      {"clear.png",
       [](const auto& file) { testing_support::writeTextPng(file, kKnownLines, {.transparent = true}); }},
      {"SCAN.JPG", leptonica(IFF_JFIF_JPEG)},
      {"scan.jpeg", leptonica(IFF_JFIF_JPEG)},
      {"scan.gif", leptonica(IFF_GIF)},
      {"scan.bmp", leptonica(IFF_BMP)},
      {"scan.tiff", leptonica(IFF_TIFF_ZIP)},
      {"scan.tif", leptonica(IFF_TIFF)},
      {"scan.webp", leptonica(IFF_WEBP)},
      {"scan.heic", [](const auto& file) { testing_support::writeTextHeic(file, kKnownLines); }},
      {"scan.HEIF", [](const auto& file) { testing_support::writeTextHeic(file, kKnownLines); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    row.write(dir / row.file);
    const Recognition recognition = recognize(dir / row.file);
    EXPECT_EQ(recognition.text, kKnownText) << recognition.log;
    EXPECT_TRUE(contains(recognition.log, "OCR starting for: " + row.file + "\n")) << recognition.log;
    EXPECT_TRUE(contains(recognition.log, "OCR extracted 29 characters from: " + row.file + "\n"))
        << recognition.log;
  }
}

TEST(TextExtractorOCR, OnlyImageAndPdfExtensionsAreRecognised) {
  TempDir dir;
  // Each file holds a valid PNG, so the name alone leads to the refusal. "png" is a bare name
  // without an extension, and in "x.png.txt" only the last extension counts.
  for (const char* name : {"x.txt", "x.svg", "png", "x.png.txt"}) {
    SCOPED_TRACE(name);
    testing_support::writeTextPng(dir / name, kKnownLines);
    const Recognition recognition = recognize(dir / name);
    EXPECT_EQ(recognition.text, std::nullopt);
    // Not even the starting line is logged: the extension is checked before anything else is
    // reported.
    EXPECT_EQ(recognition.log, "");
  }

  testing_support::writeTextPng(dir / "async.png", kKnownLines);
  EXPECT_EQ(testing_support::awaitResult(TextExtractor::processOCRAsync(dir / "async.png")), kKnownText);
}

// Cut to its first bytes.
void truncateTo(const std::filesystem::path& file, std::uintmax_t size) {
  std::filesystem::resize_file(file, size);
}

// The width and height the HEIF's image spatial extents box gives.
void setHeifExtents(const std::filesystem::path& file, std::uint32_t side) {
  std::string bytes = platform::readWholeFile(file);
  // The search finds the box's type field. Four bytes of type and four of version and flags follow
  // from there, so the width starts at +8 and the height at +12, each a big-endian 32-bit number.
  // A side of 50,000 is 0xC350 and is written as 00 00 C3 50. Only the first such box is changed.
  const std::size_t box = bytes.find("ispe");
  ASSERT_NE(box, std::string::npos);
  for (const std::size_t at : {box + 8, box + 12}) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((side >> (24 - 8 * i)) & 0xff);
  }
  platform::writeFileAtomically(file, bytes);
}

// A file that cannot be read now gives nothing: it is read again later.
TEST(TextExtractorOCR, FilesThatCannotBeReadNowGiveNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder.png");
  struct Row {
    std::string file;
    std::string line;
  };
  // The rows fail at different steps: the missing file has no attributes to read, while the folder
  // has them and fails when its contents are read.
  const std::vector<Row> rows = {
      {"missing.png", "Could not get file attributes for OCR: missing.png\n"},
      {"folder.png", "Could not load image for OCR: folder.png (Is a directory)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const Recognition recognition = recognize(dir / row.file);
    EXPECT_EQ(recognition.text, std::nullopt);
    EXPECT_TRUE(contains(recognition.log, row.line)) << recognition.log;
  }
}

// A file whose bytes read but never make an image to recognise while the file does not change is an
// image without text: an empty text, which finishes it, where nothing kept it failing and retried
// for good. Damaged, cut short, no image at all, past the file bound or the pixel budget.
TEST(TextExtractorOCR, ImagesThatReadButNeverDecodeAreImagesWithoutText) {
  TempDir dir;
  // One byte over 50 * 1024 * 1024. The next file is exactly at the bound: it passes the size
  // check and fails only in decoding, as its zero bytes are no PNG.
  writeSparseFile(dir / "big.png", 52'428'801);
  writeSparseFile(dir / "limit.png", 52'428'800);
  platform::writeFileAtomically(dir / "text.png", "not an image");
  platform::writeFileAtomically(dir / "text.heic", "not an image");
  // Small on disk, but 64,008,000 pixels once decoded.
  PIX* huge = pixCreate(8001, 8000, 1);
  ASSERT_EQ(pixWrite((dir / "huge.png").c_str(), huge, IFF_PNG), 0);
  pixDestroy(&huge);
  // Exactly the budget.
  PIX* largest = pixCreate(8000, 8000, 1);
  // 8000 * 8000 is 64,000,000 pixels, which must still be accepted. At one bit per pixel the
  // raster takes about 8 MB.
  ASSERT_EQ(pixWrite((dir / "largest.png").c_str(), largest, IFF_PNG), 0);
  pixDestroy(&largest);
  // A header of 4000 by 4000 pixels, within the budget, followed by a few rows of data only.
  PIX* square = pixCreate(4000, 4000, 8);
  ASSERT_EQ(pixWrite((dir / "cut.png").c_str(), square, IFF_PNG), 0);
  pixDestroy(&square);
  truncateTo(dir / "cut.png", 363);
  testing_support::writeTextImage(dir / "cut.jpg", kKnownLines, IFF_JFIF_JPEG);
  truncateTo(dir / "cut.jpg", std::filesystem::file_size(dir / "cut.jpg") / 3);
  testing_support::writeTextHeic(dir / "wide.heic", kKnownLines);
  // The box now claims 50,000 by 50,000, or 2.5 billion pixels, while the coded image stays small.
  setHeifExtents(dir / "wide.heic", 50'000);

  struct Row {
    std::string file;
    std::string line;
  };
  // An empty line matches any log, so for the last two rows no particular message is required.
  const std::vector<Row> rows = {
      {"big.png", "Image too large for OCR (50MB): big.png\n"},
      {"limit.png", "Could not decode image for OCR: limit.png\n"},
      {"text.png", "Could not decode image for OCR: text.png\n"},
      {"text.heic", "Could not decode image for OCR: text.heic\n"},
      {"huge.png", "Image too large for OCR (more than 64000000 pixels): huge.png\n"},
      {"cut.png", "Could not decode image for OCR: cut.png\n"},
      {"cut.jpg", ""},
      {"wide.heic", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const Recognition recognition = recognize(dir / row.file);
    // Having a value is the point here: nullopt would mean that the file is to be tried again
    // later.
    ASSERT_TRUE(recognition.text.has_value()) << recognition.log;
    // A shortened JPEG may still decode in part, so some of its text may be recognised and its
    // content is left open.
    if (row.file != "cut.jpg") {
      EXPECT_EQ(recognition.text, "");
    }
    EXPECT_TRUE(contains(recognition.log, row.line)) << recognition.log;
  }

  // Only loading is checked for the image at the budget; no recognition is run on it.
  EXPECT_TRUE(loadImageForRecognition(dir / "largest.png", "png"));
}

TEST(TextExtractorOCR, ABlankImageGivesAnEmptyTextThatIsCachedUntilTheFileChanges) {
  TempDir dir;
  testing_support::writeTextPng(dir / "blank.png", {});
  // The time is fixed before the first recognition because it is part of the cache key.
  setModificationTime(dir / "blank.png", 1'700'000'000, 0);

  const Recognition first = recognize(dir / "blank.png");
  EXPECT_EQ(first.text, "");
  EXPECT_TRUE(contains(first.log, "No text detected in image: blank.png\n")) << first.log;
  EXPECT_TRUE(contains(first.log, "OCR extracted 0 characters from: blank.png\n")) << first.log;

  const Recognition second = recognize(dir / "blank.png");
  // The empty text comes from the cache, so a stored empty result must not be mistaken for a miss.
  EXPECT_EQ(second.text, "");
  EXPECT_TRUE(contains(second.log, "OCR cache hit for: blank.png\n")) << second.log;
  EXPECT_FALSE(contains(second.log, "OCR extracted")) << second.log;

  // Moves the file by half a second within the same second. The cache must miss, which it would
  // not if keys held whole seconds only.
  setModificationTime(dir / "blank.png", 1'700'000'000, 500'000'000);
  const Recognition touched = recognize(dir / "blank.png");
  EXPECT_EQ(touched.text, "");
  EXPECT_FALSE(contains(touched.log, "cache hit")) << touched.log;
  EXPECT_TRUE(contains(touched.log, "OCR extracted 0 characters from: blank.png\n")) << touched.log;
}

TEST(TextExtractorOCR, CacheKeysNameThePathAndTheModificationTime) {
  TempDir dir;
  const std::filesystem::path file = dir / "key.png";
  platform::writeFileAtomically(file, "x");
  struct Row {
    std::int64_t seconds;
    long nanoseconds;
    std::string suffix;
  };
  // The time is written as decimal seconds with at least one digit after the point. Nanoseconds
  // are added to the seconds even before the epoch, so -1 s and 500,000,000 ns make -0.5.
  const std::vector<Row> rows = {
      {1'700'000'000, 0, "_1700000000.0"},
      {1'700'000'000, 500'000'000, "_1700000000.5"},
      {1'700'000'000, 250'000'000, "_1700000000.25"},
      {0, 0, "_0.0"},
      {-1, 500'000'000, "_-0.5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.suffix);
    setModificationTime(file, row.seconds, row.nanoseconds);
    EXPECT_EQ(TextExtractor::cacheKey(file), file.string() + row.suffix);
  }
  // Without a file there is no modification time and so no key, which is why the store for this
  // path further down has no effect.
  EXPECT_EQ(TextExtractor::cacheKey(dir / "missing.png"), std::nullopt);

  // Stores need a key and a text.
  TextExtractor::setCachedOCR(std::nullopt, file);
  EXPECT_EQ(TextExtractor::getCachedOCR(file), std::nullopt);
  TextExtractor::setCachedOCR("stored", dir / "missing.png");
  EXPECT_EQ(TextExtractor::getCachedOCR(dir / "missing.png"), std::nullopt);
  TextExtractor::setCachedOCR("stored", file);
  EXPECT_EQ(TextExtractor::getCachedOCR(file), "stored");
}

TEST(TextExtractorOCR, TheCacheKeepsTheTwoHundredMostRecentlyUsedTexts) {
  auto key = [](int number) { return "key" + std::to_string(number); };
  {
    OCRCache cache;
    // Stores 201 texts, one more than fits, so the oldest, number 0, is dropped.
    for (int number = 0; number <= 200; ++number) cache.store(key(number), "text");
    EXPECT_EQ(cache.size(), 200u);
    EXPECT_EQ(cache.lookup(key(0)), std::nullopt);
    EXPECT_EQ(cache.lookup(key(1)), "text");
    EXPECT_EQ(cache.lookup(key(200)), "text");
  }
  {
    OCRCache cache;
    for (int number = 0; number < 200; ++number) cache.store(key(number), "text " + std::to_string(number));
    // A lookup counts as a use. It moves number 0 ahead of number 1, so storing number 200 drops
    // number 1 instead.
    EXPECT_EQ(cache.lookup(key(0)), "text 0");
    cache.store(key(200), "");
    EXPECT_EQ(cache.lookup(key(0)), "text 0");
    EXPECT_EQ(cache.lookup(key(1)), std::nullopt);
    // An empty text is a stored result.
    EXPECT_EQ(cache.lookup(key(200)), "");
  }
}

TEST(TextExtractorOCR, RecognitionEnginesAreKeptForTheNextRecognition) {
  testing_support::CairoSurface surface = testing_support::drawTextImage(kKnownLines);
  PIX* image = testing_support::pixOfSurface(surface.get());

  TextRecognizer recognizer;
  // Engines are not made in advance; the first recognition brings one into being and leaves it
  // idle afterwards.
  EXPECT_EQ(recognizer.idleEngineCount(), 0u);
  const TextRecognizer::Result first = recognizer.recognize(image);
  ASSERT_TRUE(first.succeeded) << first.errorDescription;
  EXPECT_EQ(TextExtractor::joinObservationsWithParagraphDetection(first.observations), kKnownText);
  EXPECT_EQ(recognizer.idleEngineCount(), 1u);

  // Boxes are normalised with the origin at the lower left: the first line stands higher.
  ASSERT_EQ(first.observations.size(), 2u);
  const NormalizedRect upper = first.observations[0].boundingBox;
  const NormalizedRect lower = first.observations[1].boundingBox;
  // The lower edge of the first line lies above the upper edge of the second, so the boxes do not
  // even overlap.
  EXPECT_GT(upper.minY(), lower.maxY());
  for (const NormalizedRect& box : {upper, lower}) {
    EXPECT_GT(box.minX(), 0.0);
    EXPECT_LT(box.maxX(), 1.0);
    EXPECT_GT(box.minY(), 0.0);
    EXPECT_LT(box.maxY(), 1.0);
  }

  // Recognitions at the same time each take an engine; all of them are kept afterwards.
  std::vector<TextRecognizer::Result> results(3);
  std::vector<std::thread> threads;
  for (TextRecognizer::Result& result : results) {
    threads.emplace_back([&recognizer, &result, image] { result = recognizer.recognize(image); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const TextRecognizer::Result& result : results) {
    EXPECT_EQ(TextExtractor::joinObservationsWithParagraphDetection(result.observations), kKnownText);
  }
  // How many engines exist depends on how far the threads overlapped: one if they happened to run
  // in turn, at most three if all ran together.
  EXPECT_GE(recognizer.idleEngineCount(), 1u);
  EXPECT_LE(recognizer.idleEngineCount(), 3u);
  // The threads shared this image, so it may be freed only after they have been joined.
  pixDestroy(&image);
}

// Takes the lower and upper edge, as the gaps between lines are measured from them, and derives
// the height. The width is fixed, so rows vary only in position and text.
RecognizedLine line(std::string text, double minX, double minY, double maxY) {
  return RecognizedLine{
      .text = std::move(text),
      .boundingBox = NormalizedRect{.x = minX, .y = minY, .width = 0.3, .height = maxY - minY}};
}

// A gap runs from the lower edge of one line to the upper edge of the next and is compared with
// the median gap. In the first row the median is 0.02, so 0.76 - 0.56 = 0.20 starts a paragraph.
// With two lines the single gap is its own median and never breaks. In the row of small gaps the
// last one, 0.010, is ten times the median of 0.001 but stays below the floor of 0.015.
TEST(TextExtractorOCR, ParagraphBreaksWhereTheGapIsWellOverTheUsualOne) {
  struct Row {
    std::string name;
    std::vector<RecognizedLine> lines;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"gaps of 0.02, 0.02 and 0.2",
       {line("a", 0.1, 0.90, 0.95), line("b", 0.1, 0.83, 0.88), line("c", 0.1, 0.76, 0.81),
        line("d", 0.1, 0.51, 0.56)},
       "a\nb\nc\n\nd"},
      {"given out of order",
       {line("c", 0.1, 0.5, 0.55), line("a", 0.1, 0.9, 0.95), line("b", 0.1, 0.7, 0.75)},
       "a\nb\nc"},
      {"two lines far apart", {line("a", 0.1, 0.9, 0.95), line("b", 0.1, 0.05, 0.1)}, "a\nb"},
      {"tops 0.0005 apart read left to right",
       {line("right", 0.6, 0.8, 0.9), line("left", 0.1, 0.8, 0.8995), line("below", 0.1, 0.6, 0.7)},
       "left\nright\nbelow"},
      {"tops 0.002 apart read top to bottom",
       {line("right", 0.6, 0.8, 0.902), line("left", 0.1, 0.8, 0.9)},
       "right\nleft"},
      {"blank lines are dropped and texts trimmed",
       {line("  a ", 0.1, 0.9, 0.95), line(" \t", 0.1, 0.8, 0.85), line("b\n", 0.1, 0.7, 0.75)},
       "a\nb"},
      {"overlapping lines have no gaps",
       {line("a", 0.1, 0.5, 0.9), line("b", 0.1, 0.4, 0.8), line("c", 0.1, 0.3, 0.7)},
       "a\nb\nc"},
      {"small gaps still need 0.015",
       {line("a", 0.1, 0.900, 0.91), line("b", 0.1, 0.895, 0.899), line("c", 0.1, 0.890, 0.894),
        line("d", 0.1, 0.876, 0.880)},
       "a\nb\nc\nd"},
      {"no lines", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TextExtractor::joinRecognizedLinesWithParagraphDetection(row.lines), row.expected);
  }

  // The observation without a text is skipped and leaves no blank line between its neighbours.
  const std::vector<RecognizedTextObservation> observations = {{"first", {0.1, 0.9, 0.3, 0.05}},
                                                               {std::nullopt, {0.1, 0.8, 0.3, 0.05}},
                                                               {"second", {0.1, 0.7, 0.3, 0.05}}};
  EXPECT_EQ(TextExtractor::joinObservationsWithParagraphDetection(observations), "first\nsecond");

  // No values give 0.0 instead of an error. Input need not be sorted, and an even count averages
  // the middle two: 2 and 3 give 2.5.
  EXPECT_EQ(TextExtractor::median({}), 0.0);
  EXPECT_EQ(TextExtractor::median({3, 1, 2}), 2.0);
  EXPECT_EQ(TextExtractor::median({4, 1, 3, 2}), 2.5);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
