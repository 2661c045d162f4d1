// The HTML parser in its own process: the pages gumbo asserts on end that process and fail alone
// (they ended the program, at every start while their item waited), through the road a folder
// page takes; the next page gets a new process; parses on many threads at once. Each parse is
// bounded: a page whose formatting gumbo would reopen into gigabytes is read within a few
// megabytes, and one past the memory limit, the deadline (a parser that never answers) or the
// largest tree fails alone while the next page parses; an idle parser killed from outside is
// reaped at once, and none outlives the program. A parser that cannot be started is no fault of
// the page: it says which program and where it was looked for, is told once, and pages parse as
// soon as it is back. And the compact form the tree comes back in, refused when cut anywhere.
#include "sources/extraction/HtmlParserProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HtmlParser/HtmlTreeWire.h"
#include "platform/HelperProcess.h"
#include "platform/Resources.h"
#include "platform/WholeFile.h"
#include "sources/extraction/HtmlDocument.h"
#include "sources/extraction/HtmlNestingBound.h"
#include "sources/extraction/TextExtractor.h"
#include "support/AwaitResult.h"
#include "support/ChildProcesses.h"
#include "support/FuzzSeeds.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::awaitResult;
using Kind = HtmlParserProcess::Failure::Kind;
using std::chrono::milliseconds;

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

std::string bodyText(HtmlParserProcess& parser, const std::string& html) {
  HtmlParserProcess::Result parsed = parser.parse(html);
  if (!parsed.tree) return "<" + parsed.failure.description + ">";
  const HtmlDocument document = HtmlDocument::fromTree(std::move(*parsed.tree));
  return document.text(*document.body());
}

fs::path installedParser() { return *platform::helperProgramPath(HtmlParserProcess::kProgramName); }

fs::path script(const testing_support::TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path file = dir / name;
  platform::writeFileAtomically(file, "#!/bin/sh\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// <p>, 500 formatting elements each of its own, x, then <p>y again and again: gumbo reopens all
// 500 at every paragraph, 3,400 bytes of tree for each byte of the page.
std::string reopenedAtEveryParagraph(int paragraphs) {
  std::string page = "<p>";
  for (int i = 0; i < 500; ++i) page += "<b id=a" + std::to_string(i) + ">";
  page += "x";
  for (int i = 0; i < paragraphs; ++i) page += "<p>y";
  return page;
}

std::string wordsSpaced(int count) {
  std::string text = "x";
  for (int i = 0; i < count; ++i) text += " y";
  return text;
}

TEST(HtmlParserProcess, APageThatEndsTheParserFailsAloneAndTheNextPageParses) {
  const std::vector<std::string> pages = pagesGumboAssertsOn();
  ASSERT_EQ(pages.size(), 3u);
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const HtmlParserProcess::Result parsed = HtmlParserProcess::shared().parse(withBoundedNesting(page));
    EXPECT_FALSE(parsed.tree.has_value());
    EXPECT_EQ(parsed.failure.kind, Kind::parserEnded);
    EXPECT_TRUE(parsed.failure.isPageFault());
    EXPECT_NE(parsed.failure.description.find("signal 6"), std::string::npos) << parsed.failure.description;
    EXPECT_EQ(HtmlDocument::parse(page), std::nullopt);
    EXPECT_EQ(bodyText("<p>after <b>it</b></p>"), "after it");
  }
}

TEST(HtmlParserProcess, AFolderPageThatEndsTheParserIsAFailedExtractionOfThatPageOnly) {
  testing_support::TempDir dir;
  int number = 0;
  for (const std::string& page : pagesGumboAssertsOn()) {
    const fs::path file = dir / ("page" + std::to_string(++number) + ".html");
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

// The 69 KB page took the parser's process to 3.57 GB and the program from 96 to 510 MB. Through
// the folder road it is read now, the formatting reopened only as far as the page's own size.
TEST(HtmlParserProcess, AFolderPageWhoseFormattingWouldBeReopenedIntoGigabytesIsReadInBoundedMemory) {
  testing_support::TempDir dir;
  const std::string page = reopenedAtEveryParagraph(16'000);
  ASSERT_GT(page.size(), 68'000u);
  platform::writeFileAtomically(dir / "page.html", page);
  const double programBefore = testing_support::processMegabytes(::getpid(), "VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto began = std::chrono::steady_clock::now();
  const std::optional<HTMLExtractionOutput> output =
      awaitResult(TextExtractor::extractHTMLOutput(dir / "page.html"));
  const auto took = std::chrono::steady_clock::now() - began;
  const double programGrowth = testing_support::processMegabytes(::getpid(), "VmHWM:") - programBefore;
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->canonicalText, wordsSpaced(16'000).substr(0, output->canonicalText.size()));
  EXPECT_EQ(output->canonicalText.size(), wordsSpaced(16'000).size());
  // The parser's process waits for the next page: its peak is still there to read.
  const std::vector<pid_t> parsers = testing_support::childProcesses(HtmlParserProcess::kProgramName);
  ASSERT_FALSE(parsers.empty());
  double parserPeak = 0;
  for (const pid_t parser : parsers)
    parserPeak = std::max(parserPeak, testing_support::processMegabytes(parser, "VmHWM:"));
  // Bounds with room for a sanitized build's own allocator; the fault was gigabytes.
  EXPECT_LT(parserPeak, 200.0) << "MB";
  EXPECT_LT(programGrowth, 100.0) << "MB";
  EXPECT_LT(took, std::chrono::seconds(30));
}

// The limits of one parse, each a page's fault: the page fails alone and the next page parses.
TEST(HtmlParserProcess, APagePastALimitFailsAloneAndTheNextPageParses) {
  testing_support::TempDir dir;
  struct Row {
    std::string name;
    HtmlParserProcess::ProgramLocator program;
    HtmlParserProcess::Limits limits;
    std::string page;
    Kind failure;
    bool onlyWithoutAddressSanitizer = false;
  };
  HtmlParserProcess::Limits smallMemory;
  smallMemory.memoryBytes = 24 << 20;
  smallMemory.memoryBytesPerPageByte = 0;
  HtmlParserProcess::Limits smallTree;
  smallTree.treeBytes = 1024;
  smallTree.treeBytesPerPageByte = 1;
  HtmlParserProcess::Limits shortDeadline;
  shortDeadline.deadline = milliseconds(300);
  shortDeadline.deadlinePerMebibyte = milliseconds(0);
  // Takes its first page and never answers; every later start is the real parser.
  const fs::path hangsOnce =
      script(dir, "hangs-once",
             "if [ ! -e " + (dir / "hung").string() + " ]; then touch " + (dir / "hung").string() +
                 "; exec cat >/dev/null; fi; exec " + installedParser().string());
  std::string paragraphs;
  for (int i = 0; i < 200'000; ++i) paragraphs += "<p>";
  const std::vector<Row> rows = {
      {"a tree that needs more memory than the limit", HelperProgram::at(installedParser()), smallMemory,
       paragraphs, Kind::pastMemoryLimit, true},
      {"a tree larger than a page of its size may give", HelperProgram::at(installedParser()), smallTree,
       std::string(2000, 'x') + paragraphs.substr(0, 3000), Kind::treeTooLarge},
      {"a parser that never answers", HelperProgram::at(hangsOnce), shortDeadline, "<p>first</p>",
       Kind::pastDeadline},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
#if defined(__SANITIZE_ADDRESS__)
    if (row.onlyWithoutAddressSanitizer) continue;
#endif
    HtmlParserProcess parser(row.program, row.limits);
    const auto began = std::chrono::steady_clock::now();
    const HtmlParserProcess::Result parsed = parser.parse(row.page);
    EXPECT_FALSE(parsed.tree.has_value());
    EXPECT_EQ(parsed.failure.kind, row.failure) << parsed.failure.description;
    EXPECT_TRUE(parsed.failure.isPageFault());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(bodyText(parser, "<p>next</p>"), "next");
  }
}

// Killed from outside while it waits for the next page: reaped at once, and the next page gets a
// new process.
TEST(HtmlParserProcess, AnIdleParserKilledFromOutsideIsReapedAtOnce) {
  HtmlParserProcess parser(installedParser());
  EXPECT_EQ(bodyText(parser, "<p>one</p>"), "one");
  const std::vector<pid_t> idle = testing_support::childProcesses(HtmlParserProcess::kProgramName);
  ASSERT_EQ(idle.size(), 1u);
  ASSERT_EQ(::kill(idle.front(), SIGKILL), 0);
  EXPECT_TRUE(testing_support::reapedWithin(idle.front(), std::chrono::seconds(10)));
  EXPECT_EQ(bodyText(parser, "<p>two</p>"), "two");
}

// The program ends while a parse hangs: the desktop program's quick exit (endAll, then _Exit) and
// an exit through the exit handlers leave no parser running, nor waiting to be reaped.
TEST(HtmlParserProcess, NoParserOutlivesTheProgramsExit) {
  testing_support::TempDir dir;
  const fs::path hangs = script(dir, "hangs", "exec cat >/dev/null");
  // Orphans come to this process, where they can be told from processes that are gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool quickExit : {true, false}) {
    SCOPED_TRACE(quickExit ? "the desktop program's quit, a parse hanging" : "the exit handlers");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ::close(report[0]);
      pid_t pid = 0;
      if (quickExit) {
        static HtmlParserProcess* parser = new HtmlParserProcess(hangs, HtmlParserProcess::Limits());
        std::thread([] { parser->parse("<p>never answered</p>"); }).detach();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (testing_support::childProcesses("cat").empty() && std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::yield();
        }
        const std::vector<pid_t> parsers = testing_support::childProcesses("cat");
        if (!parsers.empty()) pid = parsers.front();
      } else {
        // Started and left running: only the exit handlers end it.
        std::string failure;
        static platform::HelperProcess* started = platform::HelperProcess::start(hangs, failure).release();
        if (started != nullptr) pid = started->pid();
      }
      if (::write(report[1], &pid, sizeof pid) != sizeof pid) std::_Exit(2);
      if (!quickExit) std::exit(0);
      platform::HelperProcess::endAll();
      std::_Exit(0);
    }
    ::close(report[1]);
    pid_t hanging = 0;
    ASSERT_EQ(::read(report[0], &hanging, sizeof hanging), static_cast<ssize_t>(sizeof hanging));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(hanging, 0);
    // Had it lived on, it would be this process's child now, running.
    const pid_t waited = ::waitpid(hanging, &status, WNOHANG);
    EXPECT_TRUE(waited == -1 && errno == ECHILD) << "the parser " << hanging << " outlived the program";
    if (waited == 0) {
      ::kill(hanging, SIGKILL);
      ::waitpid(hanging, &status, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A parser that cannot be started says which program and where it was looked for, or why it
// would not start, and is no fault of the page.
TEST(HtmlParserProcess, AParserThatCannotBeStartedIsUnavailableAndSaysWhy) {
  testing_support::TempDir dir;
  platform::writeFileAtomically(dir / "not-executable", "#!/bin/sh\n");
  struct Row {
    std::string name;
    HtmlParserProcess::ProgramLocator program;
    std::vector<std::string> told;
  };
  const std::vector<Row> rows = {
      {"missing",
       HelperProgram::installed("QuorvelNoSuchParser"),
       {"QuorvelHtmlParser is missing or not executable (looked for ",
        platform::helperProgramCandidates("QuorvelNoSuchParser").back().string() + ")"}},
      {"not there", HelperProgram::at(dir / "nowhere"), {"could not start " + (dir / "nowhere").string()}},
      {"not executable", HelperProgram::at(dir / "not-executable"), {"Permission denied"}},
      // A program that ends without reading its input: the page never got to it.
      {"ends at once",
       HelperProgram::at(script(dir, "quits", "exit 3")),
       {"ended before it took a page (exit status 3)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HtmlParserProcess parser(row.program, HtmlParserProcess::Limits());
    const HtmlParserProcess::Result parsed = parser.parse(std::string(1 << 20, 'x'));
    EXPECT_FALSE(parsed.tree.has_value());
    EXPECT_EQ(parsed.failure.kind, Kind::unavailable);
    EXPECT_FALSE(parsed.failure.isPageFault());
    for (const std::string& words : row.told) {
      EXPECT_NE(parsed.failure.description.find(words), std::string::npos) << parsed.failure.description;
    }
  }
}

// Pages wait while the parser is missing, the spell is told once, and once the program is back the
// pages parse at the next try.
TEST(HtmlParserProcess, WhileThePagesParserIsMissingPagesThrowAndItIsToldOnceUntilItIsBack) {
  HtmlParserProcess& parser = HtmlParserProcess::shared();
  std::mutex mutex;
  std::vector<std::optional<std::string>> told;
  parser.setAvailabilityHandler([&](const std::optional<std::string>& unavailability) {
    std::lock_guard lock(mutex);
    told.push_back(unavailability);
  });
  parser.setProgramLocatorForTesting(HelperProgram::installed("QuorvelNoSuchParser"));
  for (int page = 0; page < 5; ++page) {
    EXPECT_THROW(HtmlDocument::parse("<p>page " + std::to_string(page) + "</p>"), HtmlParserUnavailable);
  }
  parser.setProgramLocatorForTesting({});
  EXPECT_EQ(bodyText("<p>back</p>"), "back");
  EXPECT_EQ(bodyText("<p>and on</p>"), "and on");
  parser.setAvailabilityHandler({});
  std::lock_guard lock(mutex);
  ASSERT_EQ(told.size(), 2u);
  ASSERT_TRUE(told[0].has_value());
  EXPECT_NE(told[0]->find("QuorvelHtmlParser is missing or not executable (looked for "), std::string::npos)
      << *told[0];
  EXPECT_FALSE(told[1].has_value());
}

// A parser that takes every page and answers none (a stand-in that only reads its input): it is
// given the known page at the first deadline, fails it too, and is unavailable, as a missing one
// is: no page is failed on its account, each later parse fails it at once after the known page
// alone, the spell is told once with which program answers nothing, and once the program parses
// again the pages do.
TEST(HtmlParserProcess, AParserThatAnswersNoPageIsUnavailableUntilItParsesAgain) {
  testing_support::TempDir dir;
  HtmlParserProcess::Limits limits;
  limits.deadline = milliseconds(300);
  limits.deadlinePerMebibyte = milliseconds(0);
  HtmlParserProcess parser(HelperProgram::at(script(dir, "silent", "exec cat >/dev/null")), limits);
  std::mutex mutex;
  std::vector<std::optional<std::string>> told;
  parser.setAvailabilityHandler([&](const std::optional<std::string>& unavailability) {
    std::lock_guard lock(mutex);
    told.push_back(unavailability);
  });

  const auto began = std::chrono::steady_clock::now();
  for (int page = 0; page < 4; ++page) {
    const HtmlParserProcess::Result parsed = parser.parse("<p>page " + std::to_string(page) + "</p>");
    EXPECT_FALSE(parsed.tree.has_value());
    EXPECT_EQ(parsed.failure.kind, Kind::unavailable) << parsed.failure.description;
    EXPECT_FALSE(parsed.failure.isPageFault());
    EXPECT_TRUE(HtmlParserProcess::answersNoPage(parsed.failure.description)) << parsed.failure.description;
  }
  // The first page's deadline and the known page's, then the known page's alone for each page.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_TRUE(testing_support::childProcesses("cat").empty());

  parser.setProgramLocatorForTesting(HelperProgram::at(installedParser()));
  EXPECT_EQ(bodyText(parser, "<p>back</p>"), "back");
  EXPECT_EQ(bodyText(parser, "<p>and on</p>"), "and on");
  parser.setAvailabilityHandler({});
  std::lock_guard lock(mutex);
  ASSERT_EQ(told.size(), 2u);
  ASSERT_TRUE(told[0].has_value());
  EXPECT_EQ(told[0]->rfind("QuorvelHtmlParser answers no page (none within its deadline, nor a small page it "
                           "was given then within 300 ms: ",
                           0),
            0u)
      << *told[0];
  EXPECT_FALSE(told[1].has_value());
  EXPECT_FALSE(HtmlParserProcess::answersNoPage("QuorvelHtmlParser is missing or not executable"));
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
