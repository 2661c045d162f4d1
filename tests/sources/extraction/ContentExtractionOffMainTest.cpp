// A file's text as identity repair reads it when the caller has none: by source type and
// lower-cased extension, from real files in a temporary folder, read on another executor.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/DatabaseTestSupport.h"
#include "platform/WholeFile.h"
#include "sources/extraction/ContentExtractionOffMain.h"
#include "sources/extraction/MinimalPdf.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::awaitResult;

// Each readable file holds its own name as its text, so an expected value also tells which file
// was read. note.md and NOTE.MD must be two files, which takes a case-sensitive file system.
TEST(ContentExtractionOffMain, TextByTypeAndLowerCasedExtension) {
  testing_support::TempDir dir;
  const std::string pdfText = "A page of quarterly numbers long enough to count as a text layer, not a scan.";
  for (const std::string name :
       {"note.md", "NOTE.MD", "plain.txt", "styled.rtf", "page.htm", "page.HTML", "photo.HEIC", "photo.webp",
        "data.csv", "noextension", "bad.md", "bad.txt"}) {
    // The bytes FF and FE never occur in UTF-8, so the bad files exist but give no text, whichever
    // source type reads them.
    platform::writeFileAtomically(dir / name, name.starts_with("bad") ? std::string("\xFF\xFE text") : name);
  }
  testing_support::writeMinimalPdf(dir / "doc.pdf", {pdfText});
  // Has the right extension but no PDF structure, and must give nothing rather than its raw bytes.
  platform::writeFileAtomically(dir / "broken.pdf", "not a PDF");

  struct Case {
    std::string sourceType;
    std::string name;
    std::optional<std::string> text;
  };
  // The same file can differ by source type: plain.txt has text for a folder and none for
  // obsidian, mail or chrome. The HTML and image files hold only their names, so their pending
  // markers come from the extension, not from parsed content. The missing files are never written,
  // and they too give nullopt instead of an exception.
  const std::vector<Case> cases = {
      {"obsidian", "note.md", "note.md"},
      {"obsidian", "NOTE.MD", "NOTE.MD"},
      {"obsidian", "plain.txt", std::nullopt},
      {"obsidian", "page.htm", std::nullopt},
      {"obsidian", "bad.md", std::nullopt},
      {"obsidian", "missing.md", std::nullopt},
      {"folder", "note.md", "note.md"},
      {"folder", "plain.txt", "plain.txt"},
      {"folder", "styled.rtf", "styled.rtf"},
      {"folder", "page.htm", "[HTML - Extraction pending]"},
      {"folder", "page.HTML", "[HTML - Extraction pending]"},
      {"folder", "photo.HEIC", "[Image - OCR pending]"},
      {"folder", "photo.webp", "[Image - OCR pending]"},
      {"folder", "doc.pdf", pdfText},
      {"folder", "broken.pdf", std::nullopt},
      {"folder", "data.csv", std::nullopt},
      {"folder", "noextension", std::nullopt},
      {"folder", "bad.txt", std::nullopt},
      {"folder", "missing.txt", std::nullopt},
      {"mail", "note.md", std::nullopt},
      {"chrome", "plain.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing optionals keeps no text apart from an empty text.
    EXPECT_EQ(awaitResult(extractContentOffMain(c.sourceType, dir / c.name)), c.text)
        << c.sourceType << " " << c.name;
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
