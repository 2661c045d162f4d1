/*
 * Sends a page to a parser process as a length and its bytes, reads a length and a tree back, and
 * sorts each way this can go wrong into a Failure kind. A process goes back to program_ only once
 * its whole answer has been read; otherwise it is killed or ended, so no leftover bytes of one
 * page are taken for the answer to the next. When a deadline passes, the known page decides
 * whether the page or the parser is at fault, and answersNoPage_ carries that verdict to later
 * parses on any thread.
 */
#include "sources/extraction/HtmlParserProcess.h"

#include <cstdint>
#include <utility>

#include "HtmlParser/HtmlParseServer.h"
#include "core/diagnostics/LogManager.h"
#include "platform/HelperProcess.h"
#include "sources/extraction/HtmlDocument.h"

namespace quorvel {

namespace {

using Kind = HtmlParserProcess::Failure::Kind;
using platform::HelperProcess;
using Transfer = HelperProcess::Transfer;

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// The page a parser that ran past a deadline is given, and the text its tree must hold.
constexpr std::string_view kKnownPage = "<p>known</p>";
constexpr std::string_view kKnownPageText = "known";
constexpr std::string_view kAnswersNoPage = " answers no page";

// Rounded to the nearest mebibyte by adding half of one first: 1.5 MiB gives "2 MB", 1.4 MiB gives
// "1 MB".
std::string megabytes(std::size_t bytes) {
  return std::to_string((bytes + kMebibyte / 2) / kMebibyte) + " MB";
}

}  // namespace

// The share per byte is worked out in floating point, because in whole milliseconds it would be 0.
// It is rounded up at the end: with the default limits a page of 1 MiB gets 4000 + 2000 = 6000 ms,
// and a page of one byte gets 4001 ms.
std::chrono::milliseconds HtmlParseLimits::deadlineFor(std::size_t pageBytes) const {
  const auto perByte = std::chrono::duration<double, std::milli>(deadlinePerMebibyte) / double(kMebibyte);
  return deadline + std::chrono::ceil<std::chrono::milliseconds>(perByte * double(pageBytes));
}

// With the default limits a page of 1 MiB may take 256 + 192 = 448 MiB.
std::size_t HtmlParseLimits::memoryFor(std::size_t pageBytes) const {
  return memoryBytes + memoryBytesPerPageByte * pageBytes;
}

// With the default limits a page of 1 MiB may give a tree of 1 + 16 = 17 MiB, and an empty page
// still has the fixed 1 MiB.
std::size_t HtmlParseLimits::treeFor(std::size_t pageBytes) const {
  return treeBytes + treeBytesPerPageByte * pageBytes;
}

HtmlParserProcess& HtmlParserProcess::shared() {
  // Never destroyed: parses on pool threads may still run at exit; the processes are ended then by
  // HelperProcess::endAll.
  static HtmlParserProcess* const instance = new HtmlParserProcess(ProgramLocator(), Limits());
  return *instance;
}

HtmlParserProcess::HtmlParserProcess(std::optional<std::filesystem::path> program, Limits limits)
    : HtmlParserProcess(HelperProgram::at(std::move(program)), limits) {}

HtmlParserProcess::HtmlParserProcess(ProgramLocator locator, Limits limits)
    : program_(std::string(kProgramName), "The HTML parser", std::move(locator), kMaxIdleProcesses),
      limits_(limits) {}

HtmlParserProcess::~HtmlParserProcess() = default;

void HtmlParserProcess::setAvailabilityHandler(HelperProgram::AvailabilityHandler handler) {
  program_.setAvailabilityHandler(std::move(handler));
}

void HtmlParserProcess::setProgramLocatorForTesting(ProgramLocator locator) {
  program_.setLocatorForTesting(std::move(locator));
}

void HtmlParserProcess::setLimitsForTesting(Limits limits) {
  std::lock_guard lock(limitsMutex_);
  limits_ = limits;
}

// Recognises the text by the prefix that knownPageFailure() builds from the same two constants, so
// both places must change together.
bool HtmlParserProcess::answersNoPage(std::string_view unavailability) {
  return unavailability.starts_with(std::string(kProgramName) + std::string(kAnswersNoPage));
}

// Runs the same exchange as parse() on the 12 bytes of the known page, but hands back a reason
// instead of a Result and leaves answersNoPage_ alone. One deadline, the fixed part only, covers
// both attempts.
std::optional<std::string> HtmlParserProcess::knownPageFailure(const Limits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  const std::uint64_t length = kKnownPage.size();
  const std::string_view frameHead(reinterpret_cast<const char*>(&length), sizeof length);
  std::string how;
  // As for a page: a waiting process gone meanwhile is no answer of the parser's; one new one is
  // tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = false;
    std::string failure;
    std::unique_ptr<HelperProcess> process = program_.take(fresh, failure);
    if (!process) return failure;
    Transfer transfer =
        process->limitMemory(limits.memoryFor(kKnownPage.size())) ? Transfer::done : Transfer::ended;
    if (transfer == Transfer::done) transfer = process->send(frameHead, deadline);
    if (transfer == Transfer::done) transfer = process->send(kKnownPage, deadline);
    std::uint64_t treeLength = 0;
    if (transfer == Transfer::done)
      transfer = process->receive(reinterpret_cast<char*>(&treeLength), sizeof treeLength, deadline);
    // A length past the limit skips this block with transfer still done, so the process is ended
    // below like one that gave a wrong tree.
    if (transfer == Transfer::done && treeLength <= limits.treeFor(kKnownPage.size())) {
      std::string tree(static_cast<std::size_t>(treeLength), '\0');
      transfer = process->receive(tree.data(), tree.size(), deadline);
      if (transfer == Transfer::done) {
        std::optional<HtmlTree> read = readHtmlTreeWire(std::move(tree));
        if (read && HtmlDocument::fromTree(std::move(*read)).documentText().find(kKnownPageText) !=
                        std::string::npos) {
          program_.giveBack(std::move(process));
          return std::nullopt;
        }
      }
    }
    // The process is not given back after a failure, whatever its cause, since its answer may be
    // only partly read.
    how = transfer == Transfer::pastDeadline ? process->kill() : process->end();
    // A new process has no earlier life to blame, and after a passed deadline no time is left for
    // a second attempt.
    if (fresh || transfer == Transfer::pastDeadline) break;
  }
  return std::string(kProgramName) + std::string(kAnswersNoPage) +
         " (none within its deadline, nor a small page it was given then within " +
         std::to_string(limits.deadline.count()) + " ms: " + how + ")";
}

std::optional<std::string> HtmlParserProcess::sharedKnownPageFailure(const Limits& limits) {
  // The count is read before waiting for the lock. If it has moved once the lock is held, another
  // thread finished a try in between and its answer is taken: ten parses that run late together
  // need not each wait out a full deadline.
  const std::uint64_t seen = knownPageTries_.load();
  std::lock_guard lock(knownPageMutex_);
  if (knownPageTries_.load() != seen) return lastKnownPageFailure_;
  lastKnownPageFailure_ = knownPageFailure(limits);
  answersNoPage_ = lastKnownPageFailure_.has_value();
  // Raised after the answer is stored, and both under the lock, so a thread that sees the new
  // count also finds the answer that belongs to it.
  ++knownPageTries_;
  if (!lastKnownPageFailure_) program_.available();
  return lastKnownPageFailure_;
}

// An unavailable parser is passed to program_ instead of being logged here, as it would otherwise
// bring a warning for each page that waits.
HtmlParserProcess::Result HtmlParserProcess::fail(Kind kind, std::string description) {
  if (kind == Kind::unavailable) {
    program_.unavailable(description);
  } else {
    LogWarning("HTML parse failed: " + description, LogCategory::indexing);
  }
  return {std::nullopt, {kind, std::move(description)}};
}

HtmlParserProcess::Result HtmlParserProcess::parse(std::string_view page) {
  if (page.size() > kMaxHtmlTreeSourceBytes) {
    return fail(Kind::tooLarge,
                "a page of " + std::to_string(page.size()) + " bytes is larger than the parser takes");
  }
  // Copied once, so that one parse keeps to one set of limits even if they are replaced while it
  // runs.
  Limits limits;
  {
    std::lock_guard lock(limitsMutex_);
    limits = limits_;
  }
  // A parser that answered no page is tried on the known page before it is given this one.
  if (answersNoPage_.load()) {
    if (std::optional<std::string> failure = sharedKnownPageFailure(limits))
      return fail(Kind::unavailable, *failure);
  }
  const std::string pageSize = std::to_string(page.size()) + " bytes";
  // Taken after the known page was tried, so that trial costs this page no time. It is a fixed
  // point in time: both attempts at sending and the reading of the answer share it.
  const auto deadline = std::chrono::steady_clock::now() + limits.deadlineFor(page.size());
  const std::size_t memory = limits.memoryFor(page.size());
  // Past the deadline: the page's fault while the parser parses the known page, else no answer of
  // the parser's, which the page waits out.
  auto pastDeadline = [&](std::string description) {
    if (std::optional<std::string> failure = sharedKnownPageFailure(limits))
      return fail(Kind::unavailable, *failure);
    return fail(Kind::pastDeadline, std::move(description));
  };
  const std::uint64_t length = page.size();
  const std::string_view frameHead(reinterpret_cast<const char*>(&length), sizeof length);
  std::unique_ptr<HelperProcess> process;
  // A waiting process that went away meanwhile (killed from outside) is no fault of this page: one
  // new process is tried before the page fails.
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    std::string failure;
    process = program_.take(fresh, failure);
    // Here take() gave no process at all, which a second attempt is not expected to change, so the
    // page fails as unavailable at once.
    if (!process) return fail(Kind::unavailable, failure);
    Transfer sent = process->limitMemory(memory) ? Transfer::done : Transfer::ended;
    if (sent == Transfer::done) sent = process->send(frameHead, deadline);
    if (sent == Transfer::done) sent = process->send(page, deadline);
    if (sent == Transfer::done) break;
    if (sent == Transfer::pastDeadline) {
      // The argument is evaluated before the call, so the late process is already killed when the
      // known page is tried on another one.
      return pastDeadline("the HTML parser took no page of " + pageSize + " within its deadline (" +
                          process->kill() + ")");
    }
    const std::string ended = process->end();
    if (fresh || attempt > 0) {
      return fail(Kind::unavailable,
                  std::string(kProgramName) + " ended before it took a page (" + ended + ")");
    }
  }
  // Taking a page does not prove that the parser can parse one. While answersNoPage_ is set, only
  // a parsed known page ends the spell, in sharedKnownPageFailure().
  if (!answersNoPage_.load()) program_.available();

  // How the process went on a page that it did not answer whole.
  auto endedOn = [&](Transfer transfer, std::string_view when) {
    if (transfer == Transfer::pastDeadline) {
      return pastDeadline("the HTML parser ran past its deadline of " +
                          std::to_string(limits.deadlineFor(page.size()).count()) + " ms on a page of " +
                          pageSize + " (" + process->kill() + ")");
    }
    // The exit status is looked at after end(), and tells a process that ran out of memory from
    // one that ended for another reason.
    const std::string ended = process->end();
    if (process->exitStatus() == kHtmlParserOutOfMemoryStatus) {
      return fail(Kind::pastMemoryLimit, "the HTML parser ran past its memory limit of " + megabytes(memory) +
                                             " on a page of " + pageSize);
    }
    // An empty when means that the process ended before it gave a length, which is put down to the
    // page (parserEnded); an ending in the middle of the tree counts as an unreadable answer. Both
    // are page faults to isPageFault().
    return fail(when.empty() ? Kind::parserEnded : Kind::unreadableAnswer,
                "the HTML parser ended " + std::string(when.empty() ? "on" : when) + " a page of " +
                    pageSize + " (" + ended + ")");
  };

  std::uint64_t treeLength = 0;
  const Transfer head = process->receive(reinterpret_cast<char*>(&treeLength), sizeof treeLength, deadline);
  if (head != Transfer::done) return endedOn(head, {});
  // The answer is refused before any room is made for it.
  const std::size_t largest = limits.treeFor(page.size());
  if (treeLength > largest) {
    process->kill();
    return fail(Kind::treeTooLarge, "the HTML parser's tree of " + std::to_string(treeLength) +
                                        " bytes for a page of " + pageSize + " is larger than the " +
                                        std::to_string(largest) + " bytes a page of its size may give");
  }
  std::string tree(static_cast<std::size_t>(treeLength), '\0');
  const Transfer body = process->receive(tree.data(), tree.size(), deadline);
  if (body != Transfer::done) return endedOn(body, "while it answered");
  // The whole answer has been read, so the process can take another page while this thread decodes
  // the tree.
  program_.giveBack(std::move(process));
  std::optional<HtmlTree> read = readHtmlTreeWire(std::move(tree));
  if (!read) return fail(Kind::unreadableAnswer, "the HTML parser's answer is not a tree");
  return {std::move(read), {}};
}

}  // namespace quorvel
