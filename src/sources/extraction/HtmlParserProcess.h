// Pages parsed in the HTML parser's own process (QuorvelHtmlParser, HtmlParser/HtmlParseServer.h),
// as browsers parse: gumbo ends the process it runs in on some pages (its assertions are built in),
// and a page that does so fails only its own parse, never the program. Each parse is bounded: the
// process may not grow past a memory limit scaled by the page's size, must answer within a deadline
// scaled alike (past it the process is killed), and may send back a tree of no more than a small
// multiple of the page; a page past any of them fails as an unreadable page, and the next page gets
// a new process. Processes are started as parses need them, one for each parse running at a time,
// kept for the pages that follow (up to kMaxIdleProcesses), and started anew after one ended.
//
// A parser that cannot be started (its program missing or not executable, the system out of
// processes or descriptors) is no fault of the page: parse() says so, HtmlDocument::parse throws
// HtmlParserUnavailable, and the page's caller waits and asks again; the start is tried again at the
// next parse, with the program looked for again. The spell is reported once to the handler, and its
// end too. A parser that runs past a page's deadline is given a small page the program knows, under
// the fixed deadline: one that cannot parse it answers no page, and is unavailable as a missing one
// is (pages wait, the spell is told once) until it parses that page again, which each parse then
// tries first. A page past its deadline while the parser parses the known page is that page's
// fault. HtmlDocument::parse, the one way pages reach the parser, goes through shared(). Safe to
// call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "HtmlParser/HtmlTreeWire.h"
#include "sources/extraction/HelperProgram.h"

namespace quorvel {

// No parser process could be started for the page: the program's installation or the system is at
// fault, not the page, which is read once the parser starts again. The text says which program
// and where it was looked for, or why the system would not start it.
class HtmlParserUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one parse may take, each a fixed part and a part per byte of the page (after the nesting
// bound): gumbo's own tree takes about a hundred bytes of memory and 70 ns for each byte of a
// page of dense markup, and its compact form at most about nine bytes.
struct HtmlParseLimits {
  std::chrono::milliseconds deadline{4000};
  std::chrono::milliseconds deadlinePerMebibyte{2000};
  std::size_t memoryBytes = std::size_t{256} << 20;
  std::size_t memoryBytesPerPageByte = 192;
  std::size_t treeBytes = std::size_t{1} << 20;
  std::size_t treeBytesPerPageByte = 16;

  std::chrono::milliseconds deadlineFor(std::size_t pageBytes) const;
  std::size_t memoryFor(std::size_t pageBytes) const;
  std::size_t treeFor(std::size_t pageBytes) const;
};

class HtmlParserProcess {
 public:
  static constexpr std::string_view kProgramName = "QuorvelHtmlParser";
  // Processes kept waiting for pages; parses running at once beyond them start their own.
  static constexpr std::size_t kMaxIdleProcesses = 4;

  using Limits = HtmlParseLimits;

  using ProgramLocator = HelperProgram::Locator;

  // The program the build or the installation ships beside the clip receiver.
  static HtmlParserProcess& shared();
  // Runs that program; a test names one of its own.
  explicit HtmlParserProcess(std::optional<std::filesystem::path> program, Limits limits = {});
  HtmlParserProcess(ProgramLocator locator, Limits limits);
  ~HtmlParserProcess();
  HtmlParserProcess(const HtmlParserProcess&) = delete;
  HtmlParserProcess& operator=(const HtmlParserProcess&) = delete;

  // How a parse that gave no tree failed.
  struct Failure {
    enum class Kind {
      none,
      // gumbo ended its process on the page: that page's fault, read as an unreadable page.
      parserEnded,
      // The page took the process past its memory limit, its deadline, or the largest tree.
      pastMemoryLimit,
      pastDeadline,
      treeTooLarge,
      // Larger than kMaxHtmlTreeSourceBytes.
      tooLarge,
      // An answer that is no tree in the compact form: a fault of the two ends.
      unreadableAnswer,
      // No process could be started, or a new one went before it took the page: no fault of the
      // page.
      unavailable,
    };
    Kind kind = Kind::none;
    std::string description;

    // Whether the page stands failed (as an unreadable page) rather than waiting for the parser.
    bool isPageFault() const { return kind != Kind::none && kind != Kind::unavailable; }
  };
  struct Result {
    std::optional<HtmlTree> tree;
    Failure failure;
  };

  // The page's tree, or how this parse failed (also logged as a warning).
  Result parse(std::string_view page);

  // Told when parses start to find the parser unavailable (with why, as the failure says it) and
  // when one starts it again (with nothing); from the parsing thread, once per change.
  void setAvailabilityHandler(HelperProgram::AvailabilityHandler handler);
  // Looks for the program through locator from now on; the program's own place when empty.
  void setProgramLocatorForTesting(ProgramLocator locator);
  void setLimitsForTesting(Limits limits);

  // Whether an unavailability the handler was told is a parser that answers no page (rather than
  // one that cannot be started).
  static bool answersNoPage(std::string_view unavailability);

 private:
  Result fail(Failure::Kind kind, std::string description);
  // Nothing when the parser parses the known page within the deadline; else why not.
  std::optional<std::string> knownPageFailure(const Limits& limits);
  // The known page, tried by one thread at a time: a thread that waited while another tried it
  // takes that answer.
  std::optional<std::string> sharedKnownPageFailure(const Limits& limits);

  HelperProgram program_;
  mutable std::mutex limitsMutex_;
  Limits limits_;
  // Set once the parser failed the known page; cleared once it parses it.
  std::atomic<bool> answersNoPage_{false};
  std::mutex knownPageMutex_;
  std::atomic<std::uint64_t> knownPageTries_{0};
  std::optional<std::string> lastKnownPageFailure_;
};

}  // namespace quorvel
