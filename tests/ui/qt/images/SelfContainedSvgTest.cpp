// The SVG rewrite: what a document names outside itself (files, addresses, style sheets, entities,
// scripts and foreign content) never reaches the renderer while what it draws from its own bytes
// does, and documents past the bounds (size, nesting, the shapes its <use>s draw, references that
// go round) give nothing at all.
#include "ui/qt/images/SelfContainedSvg.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <string>
#include <vector>

#include "support/EncodedImages.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Wraps a body in a root that declares the SVG namespace and the xlink prefix. Without that
// declaration an xlink:href would be a namespace error, and a case could give nothing for the
// wrong reason. The body goes in as it is, unescaped.
std::string inSvg(const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">" + body +
         "</svg>";
}

// A small real picture as base64 on a single line, so a test can look for the very same text in
// the rewrite.
std::string base64Png() {
  return QByteArray::fromStdString(testing_support::encodedImage(2, 2, Qt::green)).toBase64().toStdString();
}

// Turns a refusal into a text that no rewritten document can equal, so that refusals and rewrites
// are compared alike and a failure prints what came out.
std::string rewritten(const std::string& document) {
  const std::optional<QByteArray> rewrite = selfContainedSvg(document);
  return rewrite ? rewrite->toStdString() : std::string("<nothing>");
}

// A document with the pieces of text its rewrite must and must not contain. The pieces are
// searched as raw substrings, so one listed as gone must not occur in anything the case keeps, not
// even in an id.
struct RewriteCase {
  const char* what;
  std::string document;
  std::vector<std::string> kept;
  std::vector<std::string> gone;
};

TEST(SelfContainedSvgTest, WhatItNamesOutsideIsLeftOutAndWhatItHoldsStays) {
  const std::string png = base64Png();
  // An SVG that names a file, for use as the content of an image. One case labels it as SVG and
  // another as PNG, so a check of the label alone would let the second through.
  const std::string svgInside =
      QByteArray(inSvg("<image xlink:href=\"/etc/passwd\"/>").c_str()).toBase64().toStdString();
  // Some cases hide what they name. In CSS a backslash with hex digits stands for a character, 72
  // for "r" and 75 for "u", so both escaped forms read as url( without containing that word. The
  // held image is a PNG labelled JPEG with a line break in its base64; it must come out labelled
  // PNG and unbroken, so the bytes decide and not the label.
  const std::vector<RewriteCase> cases = {
      {"images of files and addresses",
       inSvg("<rect id=\"keep\" width=\"1\" height=\"1\"/><image xlink:href=\"/tmp/a.png\"/>"
             "<image href=\"file:///tmp/b.png\"/><image xlink:href=\"https://example.com/c.png\"/>"
             "<image xlink:href=\"c.png\"/>"),
       {"id=\"keep\""},
       {"<image", "a.png", "b.png", "c.png"}},
      {"an image held in the document, written anew",
       inSvg("<image width=\"2\" height=\"2\" xlink:href=\"data:image/jpeg;base64," + png.substr(0, 20) +
             "\n" + png.substr(20) + "\"/>"),
       {"<image", "xlink:href=\"data:image/png;base64," + png + "\""},
       {"image/jpeg"}},
      {"held images that are no raster picture",
       inSvg("<image xlink:href=\"data:image/svg+xml;base64," + svgInside +
             "\"/>"
             "<image xlink:href=\"data:image/png;base64," +
             svgInside +
             "\"/>"
             "<image xlink:href=\"data:image/png," +
             png + "\"/><image xlink:href=\"data:image/png;base64,%%%\"/>"),
       {},
       {"<image", svgInside}},
      {"style sheets of other files",
       "<?xml-stylesheet type=\"text/css\" href=\"/tmp/s.css\"?>" +
           inSvg("<style>@import url(/tmp/t.css); rect{fill:red}</style><style>circle{fill:blue}</style>"
                 "<style>rect{fill:url(/tmp/u.svg#p)}</style><style>rect{fill:u\\72l(/tmp/v)}</style>"),
       {"circle{fill:blue}"},
       {"xml-stylesheet", "s.css", "t.css", "u.svg", "\\72"}},
      {"paint of other files, paint of the document's own",
       inSvg("<linearGradient id=\"g\"/><rect fill=\"url(#g)\" stroke=\"url( '#g' )\"/>"
             "<rect fill=\"url(/tmp/p.svg#g)\" style=\"fill:url(http://example.com/q.svg#g)\"/>"
             "<rect style=\"fill:\\75rl(x)\"/>"),
       {"fill=\"url(#g)\"", "stroke=\"url( '#g' )\""},
       {"p.svg", "q.svg", "\\75"}},
      {"references to its own elements only",
       inSvg("<g id=\"a\"><rect/></g><use xlink:href=\"#a\"/><use xlink:href=\"/tmp/o.svg#a\"/>"
             "<a xlink:href=\"https://example.com/\"><rect id=\"linked\"/></a>"),
       {"<use xlink:href=\"#a\"/>", "id=\"linked\""},
       {"o.svg", "example.com"}},
      {"scripts, foreign content, media and animations with what they hold",
       inSvg(
           "<script>alert(1)</script><foreignObject><div xmlns=\"http://www.w3.org/1999/xhtml\">x</div>"
           "</foreignObject><video xlink:href=\"/tmp/v.mp4\"/><font-face><font-face-src><font-face-uri "
           "xlink:href=\"/tmp/f.svg\"/></font-face-src></font-face><rect onclick=\"x()\"><animate "
           "attributeName=\"x\" to=\"5\"/></rect><x:thing xmlns:x=\"urn:x\"><rect id=\"inside\"/></x:thing>"),
       {"<rect"},
       {"script", "alert", "foreignObject", "div", "v.mp4", "f.svg", "onclick", "animate", "inside"}},
      {"entities of its own are spelt out, comments and the DTD go",
       "<!DOCTYPE svg [<!ENTITY word \"spelt\">]>" + inSvg("<!-- note --><text>&word; &amp; &#65;</text>"),
       {"<text>spelt &amp; A</text>"},
       {"DOCTYPE", "ENTITY", "note"}},
      {"entities of files are not read",
       "<!DOCTYPE svg [<!ENTITY x SYSTEM \"/etc/hostname\">]>" + inSvg("<text>&x;</text>"),
       {"<text"},
       {"hostname", "&x;"}},
  };
  for (const RewriteCase& example : cases) {
    const std::string rewrite = rewritten(example.document);
    // Stops here on a refusal: the text "<nothing>" contains none of the unwanted pieces, so the
    // checks for them would pass without proving anything.
    ASSERT_NE(rewrite, "<nothing>") << example.what;
    for (const std::string& kept : example.kept)
      EXPECT_NE(rewrite.find(kept), std::string::npos) << example.what << ": " << kept << "\n" << rewrite;
    for (const std::string& gone : example.gone)
      EXPECT_EQ(rewrite.find(gone), std::string::npos) << example.what << ": " << gone << "\n" << rewrite;
  }
}

TEST(SelfContainedSvgTest, DocumentsThatCannotBeMadeSelfContainedGiveNothing) {
  // The first six fail as XML or by their root element. The last three are well formed and name
  // nothing outside themselves; what rules them out is that following their references never ends,
  // directly or by way of a second element.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not XML", "\x89PNG\r\n\x1a\n"},
      {"another root", "<html><svg/></html>"},
      {"a root of another namespace", "<svg xmlns=\"urn:other\"/>"},
      {"cut short", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect>"},
      {"an undeclared entity", "<svg>&nowhere;</svg>"},
      {"a use inside what it draws", inSvg("<g id=\"a\"><use xlink:href=\"#a\"/></g>")},
      {"uses that draw each other",
       inSvg("<use id=\"a\" xlink:href=\"#b\"/><use id=\"b\" xlink:href=\"#a\"/>")},
      {"gradients that name each other",
       inSvg("<linearGradient id=\"a\" xlink:href=\"#b\"/><linearGradient id=\"b\" xlink:href=\"#a\"/>")},
  };
  for (const auto& [what, document] : cases) EXPECT_EQ(rewritten(document), "<nothing>") << what;
}

// Each level a group of two <use>s of the level below, so the shapes drawn double at each.
std::string doublingUses(int levels) {
  std::string body = "<defs><rect id=\"l0\" width=\"1\" height=\"1\"/>";
  // With two levels, l2 uses l1 twice and l1 uses the rectangle l0 twice, so one use of l2 draws
  // four rectangles. The text grows by one group a level while the drawing doubles, so a bound on
  // bytes or nesting alone would not catch it.
  for (int level = 1; level <= levels; ++level) {
    const std::string below = "#l" + std::to_string(level - 1);
    body += "<g id=\"l" + std::to_string(level) + "\"><use xlink:href=\"" + below + "\"/><use xlink:href=\"" +
            below + "\"/></g>";
  }
  // The groups stand inside defs, where they are not drawn by themselves; this last use sets the
  // whole chain going.
  return inSvg(body + "</defs><use xlink:href=\"#l" + std::to_string(levels) + "\"/>");
}

// Counts the root as the first level, so depth 3 is the root with two groups inside it. That is
// why both loops start at 1.
std::string nested(int depth) {
  std::string document = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
  for (int level = 1; level < depth; ++level) document += "<g>";
  for (int level = 1; level < depth; ++level) document += "</g>";
  return document + "</svg>";
}

TEST(SelfContainedSvgTest, BoundsOnSizeNestingAndWhatItsUsesDraw) {
  // Sixteen levels draw about 0.8 million shapes in all, seventeen 1.6 million, from 2 KB.
  EXPECT_NE(rewritten(doublingUses(16)), "<nothing>");
  // One level more doubles the drawing and crosses the bound, so the two checks together hold it
  // to within a factor of two.
  EXPECT_EQ(rewritten(doublingUses(17)), "<nothing>");

  // The limit itself is still accepted and one level more is refused, so an off-by-one in either
  // direction fails.
  EXPECT_NE(rewritten(nested(kMaxSvgNesting)), "<nothing>");
  EXPECT_EQ(rewritten(nested(kMaxSvgNesting + 1)), "<nothing>");
  // Deep content that is left out costs no nesting.
  EXPECT_NE(rewritten(inSvg("<script>" + std::string(100'000, ' ') + "</script>" + "<x:a xmlns:x=\"urn:x\">" +
                            std::string(3000, 'x') + "</x:a>")),
            "<nothing>");

  // Subtracts the length of the empty wrapper, so the wrapped document is exactly kMaxSvgBytes
  // long. Blanks add size without adding elements, so no other bound comes into play.
  const std::string padding(kMaxSvgBytes - inSvg("").size(), ' ');
  EXPECT_NE(rewritten(inSvg(padding)), "<nothing>");
  // A single blank more takes the document past the limit.
  EXPECT_EQ(rewritten(inSvg(padding + " ")), "<nothing>");

  // An entity of 4,000 letters spelt out 10,000 times would write 40 MB from 50 KB.
  std::string spelt;
  // Each reference is three bytes here but 4,000 letters once spelt out, so the bound has to hold
  // for what is written and not just for what is read.
  for (int i = 0; i < 10'000; ++i) spelt += "&w;";
  EXPECT_EQ(rewritten("<!DOCTYPE svg [<!ENTITY w \"" + std::string(4000, 'w') + "\">]>" +
                      inSvg("<text>" + spelt + "</text>")),
            "<nothing>");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
