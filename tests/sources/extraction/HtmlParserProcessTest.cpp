// The HTML parser in its own process: the pages gumbo asserts on end that process and fail alone
// (they ended the program, at every start while their item waited), through the road a folder
// page takes; the next page gets a new process; parses on many threads at once; a program that
// cannot be run; and the compact form the tree comes back in, refused when cut anywhere.
#include "sources/extraction/HtmlParserProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HtmlParser/HtmlTreeWire.h"
#include "platform/WholeFile.h"
#include "sources/extraction/HtmlDocument.h"
#include "sources/extraction/TextExtractor.h"
#include "support/AwaitResult.h"
#include "support/FuzzSeeds.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::awaitResult;
using Kind = HtmlParserProcess::Failure::Kind;

// The seeds of the HTML corpus that gumbo 0.10.1 ends its process on.
std::vector<std::string> pagesGumboAssertsOn() {
  std::vector<std::string> pages;
  for (const auto& seed : testing_support::fuzzSeeds("html-text")) {
    if (seed.name.starts_with("gumbo-assert-")) pages.push_back(seed.bytes);
  }
  return pages;
}

std::string bodyText(const std::string& html) {
  const std::optional<HtmlDocument> document = HtmlDocument::parse(html);
  if (!document) return "<no tree>";
  const std::optional<HtmlDocument::Element> body = document->body();
  return body ? document->text(*body) : "<no body>";
}

TEST(HtmlParserProcess, APageThatEndsTheParserFailsAloneAndTheNextPageParses) {
  const std::vector<std::string> pages = pagesGumboAssertsOn();
  ASSERT_EQ(pages.size(), 3u);
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    EXPECT_EQ(HtmlDocument::parse(page), std::nullopt);
    const HtmlParserProcess::Failure failure = HtmlParserProcess::shared().lastFailure();
    EXPECT_EQ(failure.kind, Kind::parserEnded);
    EXPECT_NE(failure.description.find("signal 6"), std::string::npos) << failure.description;
    EXPECT_EQ(bodyText("<p>after <b>it</b></p>"), "after it");
  }
}

TEST(HtmlParserProcess, AFolderPageThatEndsTheParserIsAFailedExtractionOfThatPageOnly) {
  testing_support::TempDir dir;
  int number = 0;
  for (const std::string& page : pagesGumboAssertsOn()) {
    const std::filesystem::path file = dir / ("page" + std::to_string(++number) + ".html");
    platform::writeFileAtomically(file, page);
    EXPECT_EQ(awaitResult(TextExtractor::extractHTMLOutput(file)), std::nullopt) << page;
  }
  platform::writeFileAtomically(dir / "good.html", "<title>T</title><p>Readable words</p>");
  const std::optional<HTMLExtractionOutput> good =
      awaitResult(TextExtractor::extractHTMLOutput(dir / "good.html"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->canonicalText, "Readable words");
}

TEST(HtmlParserProcess, ParsesOnManyThreadsAtOnceEachGetTheirOwnTree) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([thread, &wrong] {
      for (int page = 0; page < 20; ++page) {
        const std::string words = "t" + std::to_string(thread) + "p" + std::to_string(page);
        if (bodyText("<div><p>" + words + "</p></div>") != words) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HtmlParserProcess, AParserThatCannotBeRunFailsEachParseWithWhy) {
  HtmlParserProcess missing(std::nullopt);
  EXPECT_EQ(missing.parse("<p>x</p>"), std::nullopt);
  EXPECT_EQ(missing.lastFailure().kind, Kind::notStarted);
  EXPECT_NE(missing.lastFailure().description.find("QuorvelHtmlParser is missing"), std::string::npos);

  testing_support::TempDir dir;
  HtmlParserProcess absent(dir / "nowhere");
  EXPECT_EQ(absent.parse("<p>x</p>"), std::nullopt);
  EXPECT_EQ(absent.lastFailure().kind, Kind::notStarted);

  // A program that ends without reading its input: the page never got to it.
  platform::writeFileAtomically(dir / "quits", "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(dir / "quits", std::filesystem::perms::owner_all);
  HtmlParserProcess quits(dir / "quits");
  EXPECT_EQ(quits.parse(std::string(1 << 20, 'x')), std::nullopt);
  EXPECT_NE(quits.lastFailure().kind, Kind::none);
  EXPECT_NE(quits.lastFailure().description.find("exit status 3"), std::string::npos)
      << quits.lastFailure().description;
}

// The compact form as the parser's process writes it; gumbo parses these pages without fault.
TEST(HtmlTreeWire, ATreeReadsBackWholeAndEveryCutOfItIsRefused) {
  const std::string wire = parsedHtmlTreeWire(
      "<!doctype html><title>T</title><!-- c --><p class=a id=b>x &amp; y</p><my-tag q=1>z</my-tag>"
      "<svg><path d=M0/></svg><template><i>t</i></template><![CDATA[k]]>");
  std::optional<HtmlTree> tree = readHtmlTreeWire(wire);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->nodes.front().kind, HtmlTreeNode::Kind::document);
  bool sawCustom = false;
  bool sawEntity = false;
  for (const HtmlTreeNode& node : tree->nodes) {
    sawCustom = sawCustom || (node.isElement() && node.text == "my-tag");
    sawEntity = sawEntity || node.text == "x & y";
  }
  EXPECT_TRUE(sawCustom);
  EXPECT_TRUE(sawEntity);
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    EXPECT_EQ(readHtmlTreeWire(wire.substr(0, cut)), std::nullopt) << cut;
  }
  EXPECT_EQ(readHtmlTreeWire(wire + "x"), std::nullopt);
  // A count larger than the bytes that follow could hold is refused before room is made for it.
  std::string huge = wire;
  huge.replace(1, 4, "\xff\xff\xff\x7f", 4);
  EXPECT_EQ(readHtmlTreeWire(huge), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
