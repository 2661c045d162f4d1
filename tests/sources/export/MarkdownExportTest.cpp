// The shared rules of exported Markdown files: the document, the body and title of a row, the
// file-name sanitiser and byte limits, the score and date prefixes and the collision numbering
// in a real folder.
#include "sources/export/MarkdownExport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Crypto.h"
#include "sources/export/MarkdownExportWorld.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::lateOnMarch14;
using testing_support::losAngelesDates;
using testing_support::TempDir;

// A fixed identifier, so that the link line can be written out in full in the expected documents.
constexpr const char* kUUID = "4386fcb0-cc0b-597b-900f-dadc5b05e487";
constexpr std::string_view kPage = "Menu\n\nArticle body\n\nFooter";

// Builds a row that is complete except for its title. The default id 7 is the key the score maps
// below use to reach it.
MarkdownExportRow rowTitled(std::string title, std::int64_t itemId = 7) {
  MarkdownExportRow row;
  row.itemId = itemId;
  row.stableId = "s";
  row.stableUUID = kUUID;
  row.sourceType = "folder";
  row.displayName = "note.md";
  row.title = std::move(title);
  row.content = "Body";
  row.modifiedAt = lateOnMarch14();
  return row;
}

std::string nameOf(const MarkdownExportRow& row, const MarkdownExportFilenameContext& context,
                   std::optional<std::int64_t> suffix = std::nullopt) {
  // Uses the production byte limit but a fixed zone, so the expected dates do not depend on the
  // machine.
  return MarkdownExport::markdownExportFileName(row, context, suffix, MarkdownExport::kMaxFileNameBytes,
                                                losAngelesDates());
}

// A valid clean-view cache of kPage that drops its first and last blocks.
json cleanViewMetadata(std::string_view mode) {
  // The hash is computed from kPage, so the cache belongs to rows with exactly that content. Only
  // the view mode varies between callers.
  return {{"htmlOriginalViewMode", mode},
          {"htmlCleanView",
           {{"version", 1},
            {"contentHash", platform::sha256Hex(kPage)},
            {"segmenterVersion", 1},
            {"promptVersion", 1},
            {"model", "m"},
            {"createdAt", "2024-01-01T00:00:00Z"},
            {"remove", json::parse(R"([["b0001","nav",0.9],["b0003","footer",0.95]])")}}}};
}

TEST(MarkdownExport, TheDocumentIsTheLinkLinesABlankLineAndTheTrimmedBody) {
  EXPECT_EQ(MarkdownExport::markdownExportMarkdown(kUUID, "https://a.example/x", "\n  Body \n\n"),
            std::string("[Open original](<https://a.example/x>)\n[Open in tessaro](tessaro://item/") + kUUID +
                ")\n\nBody\n");
  const std::string withoutOriginal =
      std::string("[Open in tessaro](tessaro://item/") + kUUID + ")\n\nLine one\nLine two\n";
  EXPECT_EQ(MarkdownExport::markdownExportMarkdown(kUUID, std::nullopt, "Line one\nLine two"),
            withoutOriginal);
  // A blank address is treated like none: the whole link line is left out, not written with an
  // empty destination.
  EXPECT_EQ(MarkdownExport::markdownExportMarkdown(kUUID, " \n", "Line one\nLine two\n"), withoutOriginal);
  // The address is written as it is stored, untrimmed.
  EXPECT_EQ(MarkdownExport::markdownExportMarkdown(kUUID, " https://a.example/ ", "B").substr(0, 42),
            "[Open original](< https://a.example/ >)\n[O");
}

TEST(MarkdownExport, HTMLDerivedRowsGiveTheTextTheirViewModeShows) {
  struct Case {
    const char* name;
    std::string sourceType;
    json metadata;
    std::string body;
  };
  // This metadata and the next differ only in the file's extension, which decides whether the
  // cached clean view is used.
  json htmlFileClean = cleanViewMetadata("clean");
  htmlFileClean["filepath"] = "/notes/page.html";
  json textFileClean = cleanViewMetadata("clean");
  textFileClean["filepath"] = "/notes/page.txt";
  // The clean text appears only when the row is HTML-derived and its mode is clean; the other
  // combinations give the stored text.
  const std::vector<Case> cases = {
      {"a clip in clean mode", "chrome", cleanViewMetadata("clean"), "Article body"},
      {"a clip in full mode", "chrome", cleanViewMetadata("full"), std::string(kPage)},
      {"an HTML file in clean mode", "folder", htmlFileClean, "Article body"},
      {"a text file with a stray cache", "folder", textFileClean, std::string(kPage)},
      {"a feed article is never HTML-derived", "feedbin", cleanViewMetadata("clean"), std::string(kPage)},
  };
  for (const Case& c : cases) {
    MarkdownExportRow row = rowTitled("T");
    row.sourceType = c.sourceType;
    row.content = std::string(kPage);
    row.metadataJSON = c.metadata.dump();
    EXPECT_EQ(MarkdownExport::markdownExportResolvedContent(row), c.body) << c.name;
  }
  // Metadata that is no object reads as none: a clip keeps its content.
  MarkdownExportRow broken = rowTitled("T");
  broken.sourceType = "chrome";
  broken.content = std::string(kPage);
  // This is not even complete JSON, so parsing it must neither throw nor lose the body.
  broken.metadataJSON = "[1, 2";
  EXPECT_EQ(MarkdownExport::markdownExportResolvedContent(broken), kPage);
}

TEST(MarkdownExport, TheTitleIsTheFirstOfAITitleTitleAndDisplayName) {
  struct Case {
    const char* aiTitle;
    const char* title;
    const char* displayName;
    const char* expected;
  };
  // Blank candidates are passed over and the chosen one is trimmed. A path gives its last part
  // without the final extension, so "Plan.final.md" becomes "Plan.final", while a web address is
  // kept whole. If all three are blank the title is "Untitled".
  const Case cases[] = {
      {" AI title \n", "Title", "d.md", "AI title"},
      {" ", " Title ", "d.md", "Title"},
      {"", "", "/Users/x/Notes/Plan.final.md", "Plan.final"},
      {"", "", "Notes/Plan.md", "Plan"},
      {"", "", "https://a.example/x/y.html", "https://a.example/x/y.html"},
      {"", "", " Meeting notes ", "Meeting notes"},
      {"", "\n", "  ", "Untitled"},
  };
  for (const Case& c : cases) {
    MarkdownExportRow row = rowTitled(c.title);
    row.aiTitle = c.aiTitle;
    row.displayName = c.displayName;
    EXPECT_EQ(MarkdownExport::markdownExportTitleForFilename(row), c.expected) << c.displayName;
  }
}

TEST(MarkdownExport, SanitisingLeavesNoSeparatorsControlsOrEdgeDotsInANameComponent) {
  // The explicit length 8 keeps the text after the NUL, where a plain literal would stop. The bell
  // literal is split because "be" would otherwise be read as more digits of the hex escape. Runs
  // of replaced characters give one dash, and dashes and dots at the edges go.
  const std::pair<std::string, std::string> cases[] = {
      {"???", "untitled"},
      {"Plan: Q1/Q2 \u2019draft\u2019", "Plan-Q1-Q2-'draft'"},
      {"  ", "untitled"},
      {"a\\b|c*d\"e<f>g%h", "a-b-c-d-e-f-g-h"},
      {"line\none\ttab\u00a0nbsp\u2028sep", "line-one-tab-nbsp-sep"},
      {std::string("nul\0byte", 8), "nul-byte"},
      {"\x07"
       "bell\x1b",
       "bell"},
      {"..hidden.", "hidden"},
      {"- dashes -- and  spaces -", "dashes-and-spaces"},
      {"../../etc/passwd", "etc-passwd"},
      {"Caf\u00e9 \u00fcber", "Caf\u00e9-\u00fcber"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string sanitized = MarkdownExport::sanitizeFilenameComponent(text);
    EXPECT_EQ(sanitized, expected) << text;
    EXPECT_EQ(sanitized.find('/'), std::string::npos);
    // A NUL inside a name would end it early for system calls that take C strings.
    EXPECT_EQ(sanitized.find('\0'), std::string::npos);
  }
}

TEST(MarkdownExport, ByteLimitsCutAtWholeCharactersAndTrimTheCutEdge) {
  // Two letters take four bytes and a third would need six, so a limit of five keeps two.
  EXPECT_EQ(MarkdownExport::truncateToMaxUTF8Bytes("\u00e9\u00e9\u00e9", 5), "\u00e9\u00e9");
  EXPECT_EQ(MarkdownExport::truncateToMaxUTF8Bytes("abc", 0), "");
  // The suffix and extension take five of the nine bytes. The remaining four hold "abc-", whose
  // dash is trimmed, so the result has no double dash.
  EXPECT_EQ(MarkdownExport::truncateFilenameToMaxBytes("abc-def", "-2", ".md", 9), "abc-2.md");
  // Four bytes are left for "ab. ", and both the space and the dot are trimmed from the cut edge.
  EXPECT_EQ(MarkdownExport::truncateFilenameToMaxBytes("ab. cd", "", ".md", 7), "ab.md");
  // Trimming leaves nothing of the dashes, so the fallback name is used.
  EXPECT_EQ(MarkdownExport::truncateFilenameToMaxBytes("---", "", ".md", 255), "untitled.md");
  // The budget never drops below one byte.
  EXPECT_EQ(MarkdownExport::truncateFilenameToMaxBytes("abc", "-12", ".md", 3), "a-12.md");
}

TEST(MarkdownExport, ScorePrefixesRoundThousandthsAndClampToTheUnitRange) {
  // 0.8734 is 873.4 thousandths and gives 873; 0.0625 is exactly 62.5 and gives 63. Rounding
  // 0.9996 carries over to "1-000". The three digits are zero-padded, and NaN counts as zero.
  const std::pair<double, std::string> cases[] = {
      {0.8734, "0-873-"},
      // Exactly half a thousandth: away from zero, not to the even neighbour.
      {0.0625, "0-063-"},
      {1.0, "1-000-"},
      {1.5, "1-000-"},
      {0.9996, "1-000-"},
      {0.0, "0-000-"},
      {0.05, "0-050-"},
      {-0.2, "0-000-"},
      {std::numeric_limits<double>::quiet_NaN(), "0-000-"},
      {std::numeric_limits<double>::infinity(), "1-000-"},
  };
  for (const auto& [score, prefix] : cases)
    EXPECT_EQ(MarkdownExport::markdownExportScorePrefix(score), prefix) << score;
}

TEST(MarkdownExport, FileNamesJoinPrefixesTitleAndSuffixInTheCachesTimeZone) {
  const MarkdownExportRow row = rowTitled("Quarterly report");
  const auto dateAndTitle = MarkdownExportFilenameContext::dateAndTitle();
  // 03:00 UTC on the 15th is still the 14th in Los Angeles.
  EXPECT_EQ(MarkdownExport::markdownExportDatePrefix(row.modifiedAt, losAngelesDates()), "2025-03-14-");
  EXPECT_EQ(nameOf(row, dateAndTitle), "2025-03-14-Quarterly-report.md");
  // The number goes between title and extension, so the file keeps its ".md".
  EXPECT_EQ(nameOf(row, dateAndTitle, 2), "2025-03-14-Quarterly-report-2.md");
  EXPECT_EQ(nameOf(row, MarkdownExportFilenameContext::scored({{7, 0.8734}})),
            "0-873-2025-03-14-Quarterly-report.md");
  EXPECT_EQ(nameOf(row, MarkdownExportFilenameContext::scored({{7, 1.5}})),
            "1-000-2025-03-14-Quarterly-report.md");
  // The scores hold only item 8, so row 7 is treated as scored zero and does not lose its prefix.
  EXPECT_EQ(nameOf(row, MarkdownExportFilenameContext::scored({{8, 0.9}})),
            "0-000-2025-03-14-Quarterly-report.md");
  EXPECT_EQ(nameOf(rowTitled("???"), dateAndTitle), "2025-03-14-untitled.md");
}

TEST(MarkdownExport, ALongTitleIsCutWithinTheByteLimitCountingEveryPart) {
  std::string title;
  // 300 letters of two bytes each make 600 bytes, far over the limit.
  for (int i = 0; i < 300; ++i) title += "\u00e9";
  const MarkdownExportRow row = rowTitled(title);
  for (const std::optional<std::int64_t> suffix :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(12)}) {
    const std::string name = nameOf(row, MarkdownExportFilenameContext::scored({{7, 0.5}}), suffix);
    EXPECT_LE(name.size(), 255u) << name;
    const std::string tail = suffix ? "-12.md" : ".md";
    ASSERT_TRUE(name.ends_with(tail)) << name;
    // Removing the tail leaves the prefix and the cut title, whose edge is examined below.
    const std::string base = name.substr(0, name.size() - tail.size());
    EXPECT_TRUE(base.starts_with("0-500-2025-03-14-\u00e9"));
    // Whole two-byte letters after the 17-byte prefix, and nothing trimmable at the cut.
    EXPECT_EQ((base.size() - 17) % 2, 0u);
    EXPECT_TRUE(base.back() != '-' && base.back() != '.' && base.back() != ' ');
    // Without a suffix 235 bytes are left for the title, so 117 letters fit and the name has 254
    // bytes. With "-12" there are 232 bytes, 116 letters and a full 255.
    EXPECT_GE(name.size(), 254u);
  }
  // A title that is cut right after a word leaves no "-" before the extension.
  std::string words(240, 'a');
  words += " b";
  // The date prefix and 240 letters make 251 bytes, and ".md" leaves room for 252. The cut falls
  // just after the dash that replaced the space, and that dash has to go.
  const std::string name = nameOf(rowTitled(words + " tail"), MarkdownExportFilenameContext::dateAndTitle());
  EXPECT_LE(name.size(), 255u);
  EXPECT_FALSE(name.ends_with("-.md")) << name;
}

TEST(MarkdownExport, CollisionNumberingSkipsEveryNameSomethingHasInTheFolder) {
  TempDir folder;
  const MarkdownExportRow row = rowTitled("Quarterly report");
  const auto context = MarkdownExportFilenameContext::dateAndTitle();
  // Looks at the folder afresh on each call, so entries created between calls change the answer.
  auto unique = [&] {
    return MarkdownExport::uniqueMarkdownExportFileName(row, context, folder.path(), 255, losAngelesDates());
  };
  EXPECT_EQ(unique(), "2025-03-14-Quarterly-report.md");
  std::ofstream(folder / "2025-03-14-Quarterly-report.md") << "x";
  EXPECT_EQ(unique(), "2025-03-14-Quarterly-report-2.md");
  // A folder and a link to nowhere hold their names as much as a file does.
  fs::create_directory(folder / "2025-03-14-Quarterly-report-2.md");
  // The link's target does not exist, so only a check of the link itself finds this name taken.
  fs::create_symlink(folder / "nowhere", folder / "2025-03-14-Quarterly-report-3.md");
  EXPECT_EQ(unique(), "2025-03-14-Quarterly-report-4.md");
  // The search starts at the given 9 although 4 is still free. The number used comes back with the
  // name, so a caller can go on from there.
  const MarkdownExportFileNameChoice later =
      MarkdownExport::freeMarkdownExportFileName(row, context, folder.path(), 9, 255, losAngelesDates());
  EXPECT_EQ(later.name, "2025-03-14-Quarterly-report-9.md");
  EXPECT_EQ(later.suffix, 9);
}

TEST(MarkdownExport, Sha256HexIsTheLowerCaseDigestOfTheUtf8Bytes) {
  EXPECT_EQ(MarkdownExport::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A digest has 32 bytes, so 64 hex digits, however short the input is.
  EXPECT_EQ(MarkdownExport::sha256Hex("").size(), 64u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
