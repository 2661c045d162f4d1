// What the copy button of the original preview offers for each content kind, what a press does,
// the entries of its menu and the text it puts on the clipboard.
#include "ui/preview/OriginalPreviewCopy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shell/Pasteboard.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Kind = OriginalCopyConfiguration::Kind;
using Action = OriginalCopyButtonAction;
using MenuAction = OriginalPreviewMenuAction;

// Stands for the item behind a content. Its stored text is what pages, images and PDFs offer as
// text, while Markdown and plain text bring their own.
OriginalItemDescriptor storedText(std::string content) {
  OriginalItemDescriptor descriptor;
  descriptor.itemId = 4;
  descriptor.content = std::move(content);
  return descriptor;
}

TEST(OriginalPreviewCopyTest, ConfigurationByContentKind) {
  const OriginalItemDescriptor stored = storedText("  stored text\n");
  // Whitespace alone counts as blank, but the string is not empty, so a check for emptiness would
  // wrongly offer it.
  const OriginalItemDescriptor blank = storedText(" \n\t");

  // Trimming is used for the blank check alone; the text in the configuration keeps its spaces and
  // line break.
  EXPECT_EQ(originalCopyConfiguration(OriginalMarkdownContent{" # H \n", std::nullopt, {}}, stored),
            (OriginalCopyConfiguration{Kind::textOnly, " # H \n", std::nullopt}));
  // Blank Markdown makes copying unavailable even though the item has stored text, which does not
  // stand in for it.
  EXPECT_EQ(originalCopyConfiguration(OriginalMarkdownContent{"\n ", std::nullopt, {}}, stored).kind,
            Kind::unavailable);
  // The opposite mix: the shown text is copied, and the blank stored text doesn't matter.
  EXPECT_EQ(originalCopyConfiguration(OriginalPlainTextContent{"plain"}, blank),
            (OriginalCopyConfiguration{Kind::textOnly, "plain", std::nullopt}));
  EXPECT_EQ(originalCopyConfiguration(OriginalPlainTextContent{""}, stored).kind, Kind::unavailable);

  // A page copies the stored text, never its markup.
  EXPECT_EQ(originalCopyConfiguration(OriginalHtmlContent{"/f/page.html", "<p>x</p>", {}}, stored),
            (OriginalCopyConfiguration{Kind::textOnly, "  stored text\n", std::nullopt}));
  // The page has markup to show, but with blank stored text there is nothing to copy.
  EXPECT_EQ(originalCopyConfiguration(OriginalHtmlContent{std::nullopt, "<p>x</p>", {}}, blank).kind,
            Kind::unavailable);

  // Images and PDFs offer their bytes, also with blank stored text.
  EXPECT_EQ(originalCopyConfiguration(OriginalImageContent{"PNG", "/f/a.png"}, blank),
            (OriginalCopyConfiguration{
                Kind::textAndOriginal, " \n\t",
                OriginalBinaryPayload{OriginalBinaryPayload::Kind::image, "PNG", "/f/a.png"}}));
  // The payload carries the file address as the content has it, here none. That decides later
  // whether an address can be offered when the bytes are refused.
  EXPECT_EQ(originalCopyConfiguration(OriginalPdfContent{"%PDF", std::nullopt}, stored),
            (OriginalCopyConfiguration{
                Kind::textAndOriginal, "  stored text\n",
                OriginalBinaryPayload{OriginalBinaryPayload::Kind::pdf, "%PDF", std::nullopt}}));
}

TEST(OriginalPreviewCopyTest, ButtonAndMenuByConfiguration) {
  const OriginalCopyConfiguration text{Kind::textOnly, "t", std::nullopt};
  const OriginalBinaryPayload image{OriginalBinaryPayload::Kind::image, "PNG", "/f/a.png"};
  const OriginalCopyConfiguration imageWithText{Kind::textAndOriginal, "caption", image};
  // Two spaces count as no text, so this image differs from the one above just in lacking a second
  // choice.
  const OriginalCopyConfiguration imageAlone{Kind::textAndOriginal, "  ", image};
  const OriginalCopyConfiguration nothing{};

  EXPECT_EQ(originalCopyButtonAction(text), Action::copyText);
  // A menu appears when there are two things to choose from. With one usable choice the press
  // copies it directly, and with none it does nothing.
  EXPECT_EQ(originalCopyButtonAction(imageWithText), Action::showMenu);
  EXPECT_EQ(originalCopyButtonAction(imageAlone), Action::copyOriginal);
  EXPECT_EQ(originalCopyButtonAction(nothing), Action::none);

  using Entries = std::vector<OriginalPreviewMenuEntry>;
  EXPECT_EQ(originalCopyMenuEntries(text),
            (Entries{{"Copy text content", MenuAction::copyTextContent, true}}));
  EXPECT_EQ(originalCopyMenuEntries(imageWithText),
            (Entries{{"Copy text content", MenuAction::copyTextContent, true},
                     {"Copy original", MenuAction::copyOriginal, true}}));
  // The text entry stays in the menu but is disabled, so the entries keep their places whether or
  // not the image has text.
  EXPECT_EQ(originalCopyMenuEntries(imageAlone),
            (Entries{{"Copy text content", MenuAction::copyTextContent, false},
                     {"Copy original", MenuAction::copyOriginal, true}}));
  EXPECT_TRUE(originalCopyMenuEntries(nothing).empty());
}

// One pasteboard is used throughout, so what a refused copy leaves behind is checked as well.
TEST(OriginalPreviewCopyTest, TextCopiesUntrimmedAndNeverBlank) {
  InMemoryPasteboard pasteboard;
  EXPECT_TRUE(copyOriginalTextContent({Kind::textOnly, " a\n", std::nullopt}, pasteboard));
  EXPECT_EQ(pasteboard.string(), " a\n");

  const OriginalBinaryPayload pdf{OriginalBinaryPayload::Kind::pdf, "%PDF", std::nullopt};
  // A blank text and an empty configuration are refused before the pasteboard is touched: " a\n"
  // from the first copy is still there afterwards.
  EXPECT_FALSE(copyOriginalTextContent({Kind::textAndOriginal, "\n", pdf}, pasteboard));
  EXPECT_FALSE(copyOriginalTextContent({}, pasteboard));
  EXPECT_EQ(pasteboard.string(), " a\n");
  EXPECT_TRUE(copyOriginalTextContent({Kind::textAndOriginal, "page text", pdf}, pasteboard));
  EXPECT_EQ(pasteboard.string(), "page text");
}

TEST(OriginalPreviewCopyTest, OriginalFallsBackFromBytesToTheFileAddress) {
  using Payload = OriginalBinaryPayload;
  // The text is empty in these configurations, so a successful copy can't have come from it.
  const auto original = [](Payload::Kind kind, std::optional<std::filesystem::path> file) {
    return OriginalCopyConfiguration{Kind::textAndOriginal, "", Payload{kind, "BYTES", std::move(file)}};
  };
  // The three flags make the pasteboard refuse one kind of write each. `type` and `data` are what
  // it must hold afterwards, with nullopt for nothing.
  struct Case {
    const char* name;
    OriginalCopyConfiguration configuration;
    bool refusesData, refusesImages, refusesFileURLs;
    bool copied;
    std::optional<std::string> type;
    std::optional<std::string> data;
  };
  // For an image the order is picture, then bytes under the type of the file's extension, then the
  // file address. With pictures refused, "a.JPG" still goes out as image/jpeg, while "a.raw" has
  // no known type and falls through to its address although data would be accepted. A PDF starts
  // at the bytes. In the address the space becomes %20 and the line ends with CRLF, as
  // text/uri-list requires.
  const Case cases[] = {
      {"pdf", original(Payload::Kind::pdf, "/f/paper.pdf"), false, false, false, true, "application/pdf",
       "BYTES"},
      {"refused pdf as its address", original(Payload::Kind::pdf, "/f/my paper.pdf"), true, false, false,
       true, "text/uri-list", "file:///f/my%20paper.pdf\r\n"},
      {"refused pdf without a file", original(Payload::Kind::pdf, std::nullopt), true, false, false, false,
       std::nullopt, std::nullopt},
      {"image", original(Payload::Kind::image, "/f/a.png"), false, false, false, true, "image", "BYTES"},
      {"undecodable image under its file's type", original(Payload::Kind::image, "/f/a.JPG"), false, true,
       false, true, "image/jpeg", "BYTES"},
      {"image of an unknown type as its address", original(Payload::Kind::image, "/f/a.raw"), false, true,
       false, true, "text/uri-list", "file:///f/a.raw\r\n"},
      {"everything refused", original(Payload::Kind::image, "/f/a.png"), true, true, true, false,
       std::nullopt, std::nullopt},
      {"text only",
       {Kind::textOnly, "t", std::nullopt},
       false,
       false,
       false,
       false,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryPasteboard pasteboard;
    // Earlier text gives the copy something to replace, so leftovers can be detected.
    pasteboard.clearAndSetString("earlier");
    pasteboard.refusesData = c.refusesData;
    pasteboard.refusesImages = c.refusesImages;
    pasteboard.refusesFileURLs = c.refusesFileURLs;
    EXPECT_EQ(copyOriginalContent(c.configuration, pasteboard), c.copied);
    EXPECT_EQ(pasteboard.dataType(), c.type);
    EXPECT_EQ(pasteboard.data(), c.data);
    // A successful copy must remove the earlier string, or a paste into a text field would give
    // the old text instead of the new original.
    if (c.copied) {
      EXPECT_EQ(pasteboard.string(), std::nullopt);
    }
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
