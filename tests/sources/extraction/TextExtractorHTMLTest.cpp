/*
 * HTML text extraction is checked from its pure steps up to whole files. Tables and literal texts
 * drive the normalisation, the character figures and the metadata written to JSON. The remaining
 * tests write a page into a temporary directory, run the asynchronous extraction to its end and
 * compare both the text and the captured log. A missing output means that no text was obtained,
 * and the log then tells an unreadable file from a page without text.
 */
#include "sources/extraction/TextExtractor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "platform/WholeFile.h"
#include "support/ScopedLogLevel.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using testing_support::ScopedLogLevel;
using testing_support::TempDir;

// Result and log travel together so that a failing expectation can print what the extraction
// logged.
struct Extraction {
  std::optional<HTMLExtractionOutput> output;
  std::string log;
};

// Capture starts before the extraction and is read after awaitResult returns, so the log covers
// the whole run. The log level is raised only for the length of this call.
Extraction extractFile(const std::filesystem::path& file) {
  ScopedLogLevel full(LogLevel::full);
  ::testing::internal::CaptureStdout();
  std::optional<HTMLExtractionOutput> output = awaitResult(TextExtractor::extractHTMLOutput(file));
  return {std::move(output), ::testing::internal::GetCapturedStdout()};
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Carriage returns become line feeds first, so four CRLF pairs count as four breaks and shrink to
// two. Tabs, spaces and no-break spaces inside a line collapse to one space. Both ends of the
// whole text are trimmed, which is why "padded" loses its leading spaces although later lines keep
// their indentation.
TEST(TextExtractorHTML, NormalisingLineBreaksSpacesAndBlankTexts) {
  // An absent input is a case of its own and must give the same empty string as a blank one.
  struct Row {
    std::optional<std::string> input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a\r\n\r\n\r\n\r\nb", "a\n\nb"},
      {"a\u00A0\t b", "a b"},
      {"a\r\rb\rc", "a\n\nb\nc"},
      {"a\n\n\nb\n\nc\nd", "a\n\nb\n\nc\nd"},
      // A space between line feeds keeps the runs apart.
      {"a\n \n\nb", "a\n \n\nb"},
      {"  \u00A0padded\u00A0  ", "padded"},
      // The indentation that opens a line is kept, other runs inside it are not.
      {"def f():\n    if  x:\n\t\u00A0return", "def f():\n    if x:\n\t return"},
      {std::nullopt, ""},
      {"", ""},
      {" \t\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.value_or("(none)"));
    EXPECT_EQ(TextExtractor::normalizeHTMLExtractionText(row.input), row.expected);
  }
}

// The full text is the canonical one and serves as its own baseline, so baselineChars equals
// fullChars and coverage is 1.0. The clean text stays empty.
TEST(TextExtractorHTML, FullExtractionCountsCharactersOfBothCandidates) {
  const std::optional<HTMLExtractionOutput> output =
      TextExtractor::fullHTMLExtraction(std::string(10, 'f'), std::string(40, 'v'), 3, 4);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->canonicalText, std::string(10, 'f'));
  EXPECT_EQ(output->fullText, output->canonicalText);
  EXPECT_EQ(output->cleanText, "");
  const HTMLExtractionDiagnostics& d = output->diagnostics;
  EXPECT_EQ(d.fullChars, 10);
  EXPECT_EQ(d.baselineChars, 10);
  EXPECT_EQ(d.cleanChars, 0);
  EXPECT_EQ(d.visibleChars, 40);
  // Full characters over visible ones: 10 / 40.
  EXPECT_EQ(d.hiddenInflationRatio, 0.25);
  EXPECT_EQ(d.excludedNodeCount, 3);
  EXPECT_EQ(d.coverage, 1.0);
  EXPECT_TRUE(d.headTailGuardPassed);
  EXPECT_EQ(rawValue(d.selectionReason), "full_capture");
  EXPECT_EQ(rawValue(d.selected), "full");

  // Characters are user-perceived: a flag and a combining accent count once each.
  const auto graphemes = TextExtractor::fullHTMLExtraction("\U0001F1E8\U0001F1ED e\u0301", " \t", 0, 4);
  ASSERT_TRUE(graphemes.has_value());
  // The flag is two code points and the accented letter is two as well, so with the space between
  // them five code points make three characters.
  EXPECT_EQ(graphemes->diagnostics.fullChars, 3);
  // A visible text of blanks only counts as absent rather than as zero characters, which also
  // leaves the ratio without a divisor, so both stay unset.
  EXPECT_EQ(graphemes->diagnostics.visibleChars, std::nullopt);
  EXPECT_EQ(graphemes->diagnostics.hiddenInflationRatio, std::nullopt);

  // The full text alone decides whether there is an output; a usable visible text does not replace
  // a blank or absent one.
  EXPECT_FALSE(TextExtractor::fullHTMLExtraction(" \n", "visible", 1, 4).has_value());
  EXPECT_FALSE(TextExtractor::fullHTMLExtraction(std::nullopt, "visible", 1, 4).has_value());
}

TEST(TextExtractorHTML, MetadataRecordsTheExtractionAndIsStableWhenAppliedAgain) {
  // Holds leftovers of an earlier extraction in another mode. Keys such as coverage and selected
  // must disappear, the visible count of 99 must be replaced, and the unrelated title must
  // survive.
  const nlohmann::json before = {{"title", "kept"},
                                 {"htmlExtractionCoverage", 0.5},
                                 {"htmlExtractionSelected", "clean"},
                                 {"htmlExtractionCleanChars", 7},
                                 {"htmlExtractionBaselineChars", 7},
                                 {"htmlExtractionHeadTailGuardPassed", false},
                                 {"htmlExtractionSelectionReason", "clean_empty"},
                                 {"htmlExtractionVisibleChars", 99}};

  nlohmann::json withOutput = before;
  const auto output = TextExtractor::fullHTMLExtraction(std::string(10, 'f'), std::string(40, 'v'), 2, 4);
  TextExtractor::applyFullHTMLExtractionMetadata(withOutput, output);
  const nlohmann::json expected = {{"title", "kept"},
                                   {"htmlExtracted", true},
                                   {"htmlExtractionVersion", 4},
                                   {"htmlExtractionEngineVersion", 4},
                                   {"htmlExtractionMode", "full_capture"},
                                   {"htmlExtractionFullChars", 10},
                                   {"htmlExtractionVisibleChars", 40},
                                   {"htmlExtractionHiddenInflationRatio", 0.25},
                                   {"htmlExtractionExcludedNodeCount", 2}};
  EXPECT_EQ(withOutput, expected);
  // A second application must change nothing, so metadata can be written again for the same file
  // without drifting.
  TextExtractor::applyFullHTMLExtractionMetadata(withOutput, output);
  EXPECT_EQ(withOutput, expected);

  // Without a visible text its figures go, while the excluded count stays.
  nlohmann::json noVisible = withOutput;
  // The copy already holds 40 visible characters and a ratio of 0.25, so this checks that old
  // figures are removed and not merely left unwritten. A count of zero excluded nodes is still
  // recorded.
  TextExtractor::applyFullHTMLExtractionMetadata(noVisible,
                                                 TextExtractor::fullHTMLExtraction("full", "", 0, 4));
  EXPECT_FALSE(noVisible.contains("htmlExtractionVisibleChars"));
  EXPECT_FALSE(noVisible.contains("htmlExtractionHiddenInflationRatio"));
  EXPECT_EQ(noVisible["htmlExtractionExcludedNodeCount"], 0);

  nlohmann::json withoutOutput = before;
  // An empty extraction is still marked as extracted, with its own mode and zero full characters.
  // The excluded count is not written, as there is no output to take it from.
  TextExtractor::applyFullHTMLExtractionMetadata(withoutOutput, std::nullopt);
  const nlohmann::json empty = {{"title", "kept"},
                                {"htmlExtracted", true},
                                {"htmlExtractionVersion", 4},
                                {"htmlExtractionEngineVersion", 4},
                                {"htmlExtractionMode", "full_capture_empty"},
                                {"htmlExtractionFullChars", 0}};
  EXPECT_EQ(withoutOutput, empty);
  TextExtractor::applyFullHTMLExtractionMetadata(withoutOutput, std::nullopt);
  EXPECT_EQ(withoutOutput, empty);

  // A default-constructed JSON value is null, not an object; applying the metadata must turn it
  // into one.
  nlohmann::json none;
  TextExtractor::applyFullHTMLExtractionMetadata(none, std::nullopt);
  EXPECT_EQ(none["htmlExtractionMode"], "full_capture_empty");
}

TEST(TextExtractorHTML, ASavedPageGivesItsTextAndLogsTheFigures) {
  TempDir dir;
  platform::writeFileAtomically(dir / "page.html",
                                "<html><head><title>Saved</title><script>track()</script></head><body>"
                                "<nav>Menu</nav><article><p>First paragraph.</p><p>Second one.</p></article>"
                                "<form><select><option>Pick</option></select><input></form></body></html>");
  const Extraction extraction = extractFile(dir / "page.html");
  ASSERT_TRUE(extraction.output.has_value()) << extraction.log;
  // Navigation text is kept, while the title, the script and the option are left out. Blocks are
  // joined by single spaces: 4 + 1 + 16 + 1 + 11 gives the 33 characters logged below.
  EXPECT_EQ(extraction.output->canonicalText, "Menu First paragraph. Second one.");
  EXPECT_EQ(extraction.output->diagnostics.visibleChars, 38);
  EXPECT_TRUE(
      contains(extraction.log,
               ".debug - \U0001F50D HTML extraction captured full text (full=33, visible=38, excluded=4) "
               "for: page.html\n"))
      << extraction.log;
}

TEST(TextExtractorHTML, ASavedPagesCodeKeepsItsLinesAndIndentation) {
  TempDir dir;
  platform::writeFileAtomically(
      dir / "code.html",
      "<html><body><h1>Varargs</h1><p>Pass *args* and **kwargs**:</p>\n"
      "<pre><code>def f(*args):\n    for a in args:\n        print(a)\n</code></pre>\n"
      "<p>That is all.</p></body></html>");
  const Extraction extraction = extractFile(dir / "code.html");
  ASSERT_TRUE(extraction.output.has_value()) << extraction.log;
  // Heading and paragraph are joined by a space, but the preformatted block is set off by blank
  // lines and keeps its own breaks and indentation. The asterisks are plain characters here and
  // must not be read as Markdown emphasis.
  EXPECT_EQ(extraction.output->canonicalText,
            "Varargs Pass *args* and **kwargs**:\n\n"
            "def f(*args):\n    for a in args:\n        print(a)\n\n"
            "That is all.");
}

TEST(TextExtractorHTML, AByteOrderMarkIsNoPartOfTheText) {
  TempDir dir;
  platform::writeFileAtomically(dir / "bom.html", "\xEF\xBB\xBF<p>Text</p>");
  const Extraction extraction = extractFile(dir / "bom.html");
  ASSERT_TRUE(extraction.output.has_value()) << extraction.log;
  EXPECT_EQ(extraction.output->canonicalText, "Text");
  // The mark is three bytes in the file and one code point once decoded; a count of 4 shows that
  // it was dropped before counting.
  EXPECT_EQ(extraction.output->diagnostics.fullChars, 4);
}

// Script, style, option text and an input's value are all no text, so the first page parses but
// yields nothing.
TEST(TextExtractorHTML, PagesWithoutTextOrUnreadableOnesGiveNothingWithAWarning) {
  TempDir dir;
  platform::writeFileAtomically(dir / "page.html",
                                "<body><script>run()</script><style>p{}</style><select><option>One</option>"
                                "</select><input value=x></body>");
  // "café" in Latin-1: valid Latin-1, invalid UTF-8.
  platform::writeFileAtomically(dir / "latin1.html", "<p>caf\xE9</p>");
  struct Row {
    std::string file;
    std::string warning;
  };
  // The two warnings separate the stages. Bytes that are not UTF-8 are reported like a missing
  // file, as a failed read, and there is no fallback to Latin-1.
  const std::vector<Row> rows = {
      {"page.html", ".indexing - \u26A0\uFE0F HTML extraction failed for: page.html\n"},
      {"latin1.html", ".indexing - \u26A0\uFE0F Failed to read HTML file: latin1.html\n"},
      {"missing.html", ".indexing - \u26A0\uFE0F Failed to read HTML file: missing.html\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const Extraction extraction = extractFile(dir / row.file);
    EXPECT_FALSE(extraction.output.has_value());
    EXPECT_TRUE(contains(extraction.log, row.warning)) << extraction.log;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
