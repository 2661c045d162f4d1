// Which content an item yields, on real files in a temp folder: Markdown files without their front
// matter and with their folder's access kept, images and PDFs read with the access given back,
// files that are missing, too large or not regular (a FIFO) handled as unreadable, stored text
// for other kinds, browser clips and Feedbin pages. A fake secured-URL lookup counts the accesses
// it opens and the ones stopped; reads run on a manual executor.
#include "ui/preview/OriginalPreviewContent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/net/Url.h"
#include "platform/AtomicFile.h"
#include "platform/Coroutines.h"
#include "platform/ManualExecutor.h"
#include "sources/extraction/MinimalPdf.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

// Holds the temp folder, the manual executor and the counters that the fake services write to.
// After each step, `opened` minus `stopped` is the number of folder accesses still held, so a test
// checks ownership by comparing the two at chosen points.
class OriginalPreviewContentTest : public ::testing::Test {
 protected:
  // The callbacks capture `this`, so the returned services and any content still holding an access
  // must go before the fixture does. The tests keep their contents in local variables for that
  // reason.
  OriginalContentServices services() {
    OriginalContentServices result;
    result.securedURLForFile =
        [this](std::string filepath) -> asio::awaitable<std::optional<SecuredFileURL>> {
      ++lookups;
      // A refused lookup counts in `lookups` but not in `opened`: no access was granted, so no
      // stop is owed for it.
      if (!secures) co_return std::nullopt;
      // A path listed in `movedTo` is answered with another URL, as for a file that was moved. The
      // access itself still covers the temp folder in both cases.
      auto moved = movedTo.find(filepath);
      const fs::path url = moved != movedTo.end() ? moved->second : fs::path(filepath);
      ++opened;
      co_return SecuredFileURL{url, folder.path()};
    };
    // The stop must name the folder that was granted, not the file that was read; any other path
    // fails the test here, whichever content released it.
    result.stopAccessing = [this](const fs::path& path) {
      EXPECT_EQ(path, folder.path());
      ++stopped;
    };
    result.fileExecutor = manual.executor();
    return result;
  }

  // Runs the coroutine to its end on the calling thread and returns what it produced. Task and
  // file reads share one manual executor, so nothing moves until it is pumped and no waiting on
  // real threads is needed.
  OriginalLoadedContent resolve(OriginalItemDescriptor descriptor) {
    std::optional<OriginalLoadedContent> out;
    // The lambda captures nothing and takes its inputs as parameters, which are kept in the
    // coroutine frame. Captures would live in the closure object, a temporary here, and would
    // dangle once the coroutine resumed after it was gone. `result` may be a reference because
    // `out` outlives the pumping below.
    auto task = [](OriginalItemDescriptor d, OriginalContentServices s,
                   std::optional<OriginalLoadedContent>& result) -> asio::awaitable<void> {
      result.emplace(co_await resolveOriginalContent(std::move(d), s));
    };
    platform::coSpawn(manual.executor(), task(std::move(descriptor), services(), out));
    manual.runUntilIdle();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  // The default stored text differs from the bytes the tests write to disk, so an assertion on the
  // text shows whether the file or the database copy was used. The file itself is not created
  // here.
  OriginalItemDescriptor fileItem(const std::string& name, std::string content = "stored text") {
    OriginalItemDescriptor d;
    d.itemId = 7;
    d.content = std::move(content);
    d.filePath = (folder.path() / name).string();
    d.sourceType = "folder";
    return d;
  }

  void write(const std::string& name, const std::string& bytes) {
    platform::writeFileAtomically(folder.path() / name, bytes);
  }

  platform::ManualExecutor manual;
  testing_support::TempDir folder;
  bool secures = true;
  // Keyed by the path as the item states it; the value is the URL that the lookup answers with
  // instead.
  std::map<std::string, fs::path> movedTo;
  int lookups = 0;
  int opened = 0;
  int stopped = 0;
};

TEST_F(OriginalPreviewContentTest, MarkdownFileKeepsItsFolderAccessUntilTheContentGoes) {
  // The upper-case extension checks that the kind is chosen without regard to case. The blank line
  // after the front matter must go too, since the expected text is exactly "# H".
  write("notes.MD", "---\ntitle: x\n---\n\n# H");
  {
    OriginalLoadedContent content = resolve(fileItem("notes.MD"));
    auto* markdown = std::get_if<OriginalMarkdownContent>(&content);
    ASSERT_NE(markdown, nullptr);
    EXPECT_EQ(markdown->text, "# H");
    EXPECT_EQ(markdown->baseURL, folder.path());
    EXPECT_EQ(markdown->access.folder(), folder.path());
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(stopped, 0);

    // Moving the access out must leave the content's own handle empty without a stop. Otherwise a
    // view that takes over the access would lose the folder while still showing its images.
    FolderAccess taken = std::move(markdown->access);
    EXPECT_FALSE(markdown->access);
    EXPECT_EQ(stopped, 0);
  }
  // Both the moved-from content and `taken` have been destroyed by now, yet the folder is stopped
  // a single time, because just one of them still held it.
  EXPECT_EQ(stopped, 1);
}

TEST_F(OriginalPreviewContentTest, ImagesAndPdfsAreReadWithTheAccessGivenBack) {
  const std::string pdf = testing_support::minimalPdf({"Page one"});
  write("paper.pdf", pdf);
  // The hex escape ends at "P", which is no hex digit, so this is one byte 0x89 followed by plain
  // text. The bytes are no decodable image: the content step hands them on without decoding.
  write("photo.PNG", "\x89PNG-bytes");

  OriginalLoadedContent pdfContent = resolve(fileItem("paper.pdf"));
  auto* read = std::get_if<OriginalPdfContent>(&pdfContent);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->data, pdf);
  EXPECT_EQ(read->fileURL, folder.path() / "paper.pdf");

  OriginalLoadedContent imageContent = resolve(fileItem("photo.PNG"));
  auto* image = std::get_if<OriginalImageContent>(&imageContent);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->data, "\x89PNG-bytes");
  // Both contents are still in scope here, so the two stops come from the end of the reads and not
  // from destruction. The data is already in memory and needs no folder access any more.
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(stopped, 2);
}

TEST_F(OriginalPreviewContentTest, FilesThatCannotBeReadFallBackToTheStoredText) {
  // 0xff and 0xfe can't occur in UTF-8, so the file is readable as bytes but not as text.
  write("broken.md", "\xff\xfe not UTF-8");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // reader that opened it like an ordinary file would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((folder.path() / "x.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.pdf").c_str(), 0600), 0);
  // A directory with an image's extension: the kind is chosen by name, so the check for a regular
  // file has to catch it.
  fs::create_directory(folder.path() / "folder.png");

  for (const char* name : {"broken.md", "x.md", "pipe.pdf", "folder.png"}) {
    OriginalLoadedContent content = resolve(fileItem(name));
    auto* plain = std::get_if<OriginalPlainTextContent>(&content);
    ASSERT_NE(plain, nullptr) << name;
    EXPECT_EQ(plain->text, "stored text");
  }
  // One access for each of the four names, all given back although no read succeeded.
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(stopped, 4);
}

TEST_F(OriginalPreviewContentTest, FilesAboveTheirBoundAreNotRead) {
  // The bound is inclusive: one byte more than the maximum is refused, exactly the maximum is read
  // whole and not cut.
  write("big.md", std::string(kOriginalPreviewMaxTextFileBytes + 1, 'a'));
  write("fits.md", std::string(kOriginalPreviewMaxTextFileBytes, 'a'));
  OriginalLoadedContent big = resolve(fileItem("big.md"));
  EXPECT_TRUE(std::holds_alternative<OriginalPlainTextContent>(big));
  OriginalLoadedContent fits = resolve(fileItem("fits.md"));
  ASSERT_TRUE(std::holds_alternative<OriginalMarkdownContent>(fits));
  EXPECT_EQ(std::get<OriginalMarkdownContent>(fits).text.size(), kOriginalPreviewMaxTextFileBytes);

  // "fits.md" is far larger than the 10 bytes allowed here, so the answer is nullopt rather than
  // the first 10 bytes.
  EXPECT_EQ(readBoundedRegularFile(folder.path() / "fits.md", 10), std::nullopt);
  write("empty.md", "");
  // An empty file is a successful read of no bytes and must stay distinct from nullopt, which
  // means unreadable.
  EXPECT_EQ(readBoundedRegularFile(folder.path() / "empty.md", 10), "");
}

TEST_F(OriginalPreviewContentTest, StoredTextStandsInWithoutReadingTheFile) {
  write("notes.txt", "file text");
  write("report.docx", "file bytes");
  // The lookup answers with a path under "gone", a folder that was never created, so the PDF is
  // missing at the place it is said to be.
  movedTo[(folder.path() / "paper.pdf").string()] = folder.path() / "gone" / "paper.pdf";

  // These three cases give Markdown from the stored text, whereas a file that exists but can't be
  // read gives plain text. With no folder behind it, the Markdown has neither a base URL nor an
  // access.
  for (const char* name : {"notes.txt", "report.docx", "paper.pdf"}) {
    OriginalLoadedContent content = resolve(fileItem(name));
    auto* markdown = std::get_if<OriginalMarkdownContent>(&content);
    ASSERT_NE(markdown, nullptr) << name;
    EXPECT_EQ(markdown->text, "stored text");
    EXPECT_FALSE(markdown->baseURL);
    EXPECT_FALSE(markdown->access);
  }
  EXPECT_EQ(opened, 3);
  EXPECT_EQ(stopped, 3);

  // Without a secured URL there is no access to give back, and the stored text is still shown.
  secures = false;
  OriginalLoadedContent unsecured = resolve(fileItem("notes.txt"));
  EXPECT_EQ(std::get<OriginalMarkdownContent>(unsecured).text, "stored text");
}

TEST_F(OriginalPreviewContentTest, HtmlFileIsReadAndSanitisedWithItsFolderAccessKept) {
  // Each element tests one rule: the refresh, the click handler and the script must vanish,
  // "../out.png" leaves the folder and is dropped, and the link to a sibling file is reduced to
  // its text. Just "pic.png", inside the folder, survives.
  write("page.htm",
        "<html><head><meta http-equiv=\"refresh\" content=\"0;url=https://x.example\"></head><body>"
        "<p onclick=\"x()\">x</p><script>alert(1)</script><img src=\"pic.png\"><img src=\"../out.png\">"
        "<a href=\"other.html\">sibling</a></body></html>");
  {
    OriginalLoadedContent content = resolve(fileItem("page.htm"));
    auto* html = std::get_if<OriginalHtmlContent>(&content);
    ASSERT_NE(html, nullptr);
    EXPECT_EQ(html->url, folder.path() / "page.htm");
    // The temp folder's path changes from run to run, so the expected address is built from it,
    // with the whole absolute path encoded as one query value.
    const std::string picture =
        percentEncoded((folder.path() / "pic.png").string(), UrlCharacters::unreserved);
    EXPECT_EQ(html->htmlString,
              "<p>x</p><img src=\"tessaro-local://file?path=" + picture + "\" alt=\"\" />sibling");
    EXPECT_TRUE(html->access);
    EXPECT_EQ(stopped, 0);
  }
  EXPECT_EQ(stopped, 1);

  // Too large, or no regular file: the stored text, the access given back.
  write("big.html", std::string(kOriginalPreviewMaxTextFileBytes + 1, 'a'));
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.html").c_str(), 0600), 0);
  for (const char* name : {"big.html", "pipe.html"}) {
    OriginalLoadedContent content = resolve(fileItem(name));
    ASSERT_NE(std::get_if<OriginalPlainTextContent>(&content), nullptr) << name;
    EXPECT_EQ(std::get<OriginalPlainTextContent>(content).text, "stored text");
  }
  // One access from the page above and one for each of the two files here.
  EXPECT_EQ(opened, 3);
  EXPECT_EQ(stopped, 3);
}

// The clip has a file path, but its source type is not a folder, so the path must not lead to a
// lookup. The lookup counter at the end covers all items of this test.
TEST_F(OriginalPreviewContentTest, ItemsWithoutAFileAreNotLookedUp) {
  OriginalItemDescriptor clip;
  clip.content = "full text";
  clip.sourceType = "chrome";
  clip.filePath = (folder.path() / "clip.html").string();
  clip.isHTMLDerived = true;
  clip.htmlDisplayText = "clean text";
  clip.htmlDisplayMode = HTMLOriginalViewMode::clean;
  // In clean mode the display text wins over `content`, which holds "full text".
  EXPECT_EQ(std::get<OriginalMarkdownContent>(resolve(clip)).text, "clean text");

  OriginalItemDescriptor feedbin;
  feedbin.sourceType = "feedbin";
  feedbin.content = "A\n\nB";
  EXPECT_EQ(std::get<OriginalHtmlContent>(resolve(feedbin)).htmlString, "<p>A</p>\n<p>B</p>");
  // The page is sanitised before it is shown; the lead image's address stays inside its attribute.
  feedbin.content = R"({"content":"<p onmouseover=\"x()\">Hi</p><script>alert(1)</script>",)"
                    R"("lead_image_url":"https://x.example/a.png\" onerror=\"x"})";
  // The quote in the address becomes %22 and the space %20, so the address can't close its
  // attribute and add an `onerror` of its own.
  EXPECT_EQ(std::get<OriginalHtmlContent>(resolve(feedbin)).htmlString,
            "<p><img src=\"https://x.example/a.png%22%20onerror=%22x\" alt=\"\" /></p>\n<p>Hi</p>");
  // JSON without any page content gives no page; the raw stored string is shown as plain text
  // instead.
  feedbin.content = R"({"content":""})";
  EXPECT_EQ(std::get<OriginalPlainTextContent>(resolve(feedbin)).text, feedbin.content);

  OriginalItemDescriptor plain;
  plain.content = "just text";
  EXPECT_EQ(std::get<OriginalMarkdownContent>(resolve(plain)).text, "just text");
  EXPECT_EQ(lookups, 0);
}

// The access is handed from `a` to `b` to `c`, released twice, and then all three are destroyed.
// Just the first release may reach the callback.
TEST(FolderAccessTest, StopsExactlyOnce) {
  int stops = 0;
  auto count = [&stops](const fs::path&) { ++stops; };
  {
    FolderAccess a(fs::path("/f"), count);
    FolderAccess b(std::move(a));
    FolderAccess c;
    c = std::move(b);
    c.release();
    c.release();
  }
  EXPECT_EQ(stops, 1);
  {
    FolderAccess a(fs::path("/f"), count);
    // Assigning over a held access must stop the old folder at once, or "/f" would leak: the count
    // goes from 1 to 2 here, and to 3 when `a` gives back "/g" at the end of the scope.
    a = FolderAccess(fs::path("/g"), count);
    EXPECT_EQ(stops, 2);
  }
  EXPECT_EQ(stops, 3);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
