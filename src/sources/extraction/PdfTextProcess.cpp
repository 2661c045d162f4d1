/*
 * Has poppler's work done in a reader process: read() collects the text of a document's pages, and
 * drawPages() hands each page's picture to a callback as it arrives. Both send one request through
 * startRequest(), then read a page count and a length before each page, and sort a reader that
 * stops through endReader(). The two differ after a failure: read() gives up with the pages it
 * has, while drawPages() skips the page and goes on with another reader. Documents that read() cut
 * short stay in givenUp_, under a lock, for givenUpLayer() to hand out.
 */
#include "sources/extraction/PdfTextProcess.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "PdfText/PdfPageDrawing.h"
#include "PdfText/PdfTextServer.h"
#include "core/diagnostics/LogManager.h"
#include "platform/HelperProcess.h"

namespace quorvel {

namespace {

using platform::HelperProcess;
using Transfer = HelperProcess::Transfer;
using Clock = std::chrono::steady_clock;

// A page's text is no longer than this (poppler's layout of the largest page there is).
constexpr std::uint64_t kLargestPageText = std::uint64_t{1} << 30;
// Files cut short that are remembered at most, whatever their layers hold.
constexpr std::size_t kGivenUpFiles = 256;

// The file as stat sees it: the same key while nothing has written, replaced or moved it.
std::optional<std::string> fileVersion(const std::filesystem::path& file) {
  struct stat attributes {};
  if (::stat(file.c_str(), &attributes) != 0) return std::nullopt;
  // The change time is part of the key because it moves even when a writer sets the modification
  // time back. The path comes last, so a colon in it cannot be mistaken for the end of another
  // field.
  return std::to_string(attributes.st_dev) + ":" + std::to_string(attributes.st_ino) + ":" +
         std::to_string(attributes.st_size) + ":" + std::to_string(attributes.st_mtim.tv_sec) + "." +
         std::to_string(attributes.st_mtim.tv_nsec) + ":" + std::to_string(attributes.st_ctim.tv_sec) + "." +
         std::to_string(attributes.st_ctim.tv_nsec) + ":" + file.string();
}

// The parts follow each other without separators: one byte for the kind, the raw bytes of the
// range (none for a text request), then the path up to the end of the frame.
std::string requestOf(char kind, std::string_view range, const std::string& path) {
  std::string request(1, kind);
  request += range;
  request += path;
  return request;
}

}  // namespace

PdfTextProcess& PdfTextProcess::shared() {
  // Never destroyed, as the HTML parser's: reads on pool threads may still run at exit.
  static PdfTextProcess* const instance = new PdfTextProcess(HelperProgram::Locator(), kPageDeadline);
  return *instance;
}

// The deadlines that read() and drawPages() load at their start are kept as counts of
// milliseconds; the drawing deadline of a whole document is kept as a duration.
PdfTextProcess::PdfTextProcess(HelperProgram::Locator locator, std::chrono::milliseconds pageDeadline,
                               std::chrono::milliseconds documentDeadline, std::size_t dataLimitBytes,
                               std::chrono::milliseconds drawPageDeadline,
                               std::chrono::milliseconds drawDocumentDeadline,
                               std::size_t maxIdleResidentBytes)
    : program_(std::string(kProgramName), "The PDF text reader", std::move(locator), kMaxIdleProcesses,
               maxIdleResidentBytes),
      pageDeadline_(pageDeadline.count()),
      documentDeadline_(documentDeadline.count()),
      dataLimitBytes_(dataLimitBytes),
      drawPageDeadline_(drawPageDeadline.count()),
      drawDocumentDeadline_(drawDocumentDeadline) {}

PdfTextProcess::~PdfTextProcess() = default;

void PdfTextProcess::setAvailabilityHandler(HelperProgram::AvailabilityHandler handler) {
  program_.setAvailabilityHandler(std::move(handler));
}

void PdfTextProcess::setProgramLocatorForTesting(HelperProgram::Locator locator) {
  program_.setLocatorForTesting(std::move(locator));
}

// Returns a process that has taken the whole request, with its answer still to be read, or throws
// PdfTextUnavailable. The deadline is a point in time, so a second attempt has only what the first
// one left.
std::unique_ptr<HelperProcess> PdfTextProcess::startRequest(std::string_view request, Deadline deadline) {
  const std::uint64_t length = request.size();
  const std::string_view frameHead(reinterpret_cast<const char*>(&length), sizeof length);
  // A waiting process that went away meanwhile is no fault of the file: one new process is tried.
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    std::string failure;
    std::unique_ptr<HelperProcess> process = program_.take(fresh, failure);
    if (!process) {
      program_.unavailable(failure);
      throw PdfTextUnavailable(failure);
    }
    // The limit is set anew for each request, before any byte is sent, so it already holds while
    // the reader opens the file.
    Transfer sent = process->limitMemory(dataLimitBytes_) ? Transfer::done : Transfer::ended;
    if (sent == Transfer::done) sent = process->send(frameHead, deadline);
    if (sent == Transfer::done) sent = process->send(request, deadline);
    if (sent == Transfer::done) {
      program_.available();
      return process;
    }
    const std::string ended = process->kill();
    if (fresh || attempt > 0) {
      const std::string why = std::string(kProgramName) + " ended before it took a file (" + ended + ")";
      program_.unavailable(why);
      throw PdfTextUnavailable(why);
    }
  }
}

// Ends the reader, logs why, and tells the caller which of three cases it was. The caller must not
// give the process back afterwards.
PdfTextProcess::Ending PdfTextProcess::endReader(HelperProcess& process, bool pastDeadline,
                                                 const std::string& deadlineText, const std::string& where) {
  if (pastDeadline) {
    const std::string ended = process.kill();
    LogWarning("The PDF text reader ran past " + deadlineText + " on " + where + " (" + ended + ")",
               LogCategory::pdf);
    return Ending::pastDeadline;
  }
  const std::string how = process.end();
  // Looked at after end(): this status marks the data limit, and any other ending counts as a
  // failure on the file.
  if (process.exitStatus() == kPdfTextOutOfMemoryStatus) {
    LogWarning("The PDF text reader ran past its data limit of " + std::to_string(dataLimitBytes_ >> 20) +
                   " MB on " + where,
               LogCategory::pdf);
    return Ending::pastMemoryLimit;
  }
  LogWarning("The PDF text reader ended on " + where + " (" + how + ")", LogCategory::pdf);
  return Ending::failed;
}

// Gives nothing for a file the reader cannot open or fails on, and a document with a flag set and
// the pages read so far when a limit cut it short. PdfTextUnavailable from startRequest() passes
// through to the caller.
std::optional<PdfTextProcess::Document> PdfTextProcess::read(const std::filesystem::path& file) {
  const std::string path = file.string();
  const std::string name = file.filename().string();
  if (path.size() > kMaxPdfPathBytes) return std::nullopt;
  const std::chrono::milliseconds pageDeadline(pageDeadline_.load());
  const std::chrono::milliseconds documentDeadline(documentDeadline_.load());
  // Every page has its deadline, and all of them together the document's: however many pages it
  // has, one document holds a reader no longer than that.
  const Clock::time_point documentEnd = Clock::now() + documentDeadline;
  // Worked out afresh at each call, so each wait gets the page deadline or what is left of the
  // document's, whichever ends first. With 10 s for a page and 60 s for the document, a wait that
  // begins at 55 s gets 5 s.
  auto deadline = [&] { return std::min(Clock::now() + pageDeadline, documentEnd); };

  std::unique_ptr<HelperProcess> process = startRequest(requestOf(kPdfTextRequest, {}, path), deadline());

  Document document;
  // A reader past a deadline or its data limit leaves the document as read so far, to be read as a
  // scan; one that ended on the file otherwise (poppler failed on it) gives nothing for it, as a
  // damaged file.
  auto endedOn = [&](Transfer transfer, int page) -> std::optional<Document> {
    const std::string where = page == 0 ? "opening " + name : "page " + std::to_string(page) + " of " + name;
    const bool documentPast = Clock::now() >= documentEnd;
    const std::string deadlineText =
        documentPast ? "the document's deadline of " + std::to_string(documentDeadline.count()) + " ms"
                     : "its page deadline of " + std::to_string(pageDeadline.count()) + " ms";
    switch (endReader(*process, transfer == Transfer::pastDeadline, deadlineText, where)) {
      case Ending::pastDeadline:
        document.pastDeadline = true;
        break;
      case Ending::pastMemoryLimit:
        document.pastMemoryLimit = true;
        break;
      case Ending::failed:
        // Returns before the file is remembered: only documents cut short by a deadline or the
        // data limit are kept.
        return std::nullopt;
    }
    rememberGivenUp(file, document);
    // The pages must be remembered before this move empties the document. The move is written out
    // because document is captured by reference and would otherwise be copied.
    return std::move(document);
  };

  std::uint64_t pageCount = 0;
  Transfer got = process->receive(reinterpret_cast<char*>(&pageCount), sizeof pageCount, deadline());
  if (got != Transfer::done) return endedOn(got, 0);
  if (pageCount == kPdfUnreadable) {
    // The reader gave a complete answer, so it can serve the next file even though this one is
    // unreadable.
    program_.giveBack(std::move(process));
    return std::nullopt;
  }
  // Held to the largest int, so the cast cannot turn a huge count negative.
  document.pageCount = static_cast<int>(std::min<std::uint64_t>(pageCount, INT32_MAX));
  for (int index = 0; index < document.pageCount; ++index) {
    std::uint64_t textLength = 0;
    got = process->receive(reinterpret_cast<char*>(&textLength), sizeof textLength, deadline());
    if (got == Transfer::done && textLength == kPdfPageMissing) {
      // An empty optional keeps the page's place, so pages[i] stays page i + 1. A page that is
      // there but has no text is an empty string instead.
      document.pages.emplace_back();
      continue;
    }
    std::string text;
    if (got == Transfer::done && textLength <= kLargestPageText) {
      text.resize(static_cast<std::size_t>(textLength));
      got = process->receive(text.data(), text.size(), deadline());
    } else if (got == Transfer::done) {
      // A length past the largest page is handled as a reader that ended, before any memory is set
      // aside for it.
      got = Transfer::ended;
    }
    // Pages count from 1 here because 0 stands for the opening of the file.
    if (got != Transfer::done) return endedOn(got, index + 1);
    document.pages.push_back(std::move(text));
  }
  program_.giveBack(std::move(process));
  return document;
}

void PdfTextProcess::rememberGivenUp(const std::filesystem::path& file, const Document& document) {
  std::optional<std::string> version = fileVersion(file);
  if (!version) return;
  GivenUp givenUp{std::move(*version), {}, 0};
  for (const std::optional<std::string>& page : document.pages) {
    const std::size_t bytes = page ? page->size() : 0;
    // Stops at the first page that does not fit instead of skipping it: the kept pages are then an
    // unbroken run from page 1 and their positions still match. If the first page is already too
    // large, the entry is kept without pages.
    if (givenUp.bytes + bytes > kMaxKeptLayerBytes) break;
    givenUp.pages.push_back(page);
    givenUp.bytes += bytes;
  }
  std::lock_guard lock(givenUpMutex_);
  const auto same = std::find_if(givenUp_.begin(), givenUp_.end(),
                                 [&](const GivenUp& kept) { return kept.version == givenUp.version; });
  // An entry for the same version is replaced and its bytes taken off, so a file read twice is
  // neither listed nor counted twice.
  if (same != givenUp_.end()) {
    givenUpBytes_ -= same->bytes;
    givenUp_.erase(same);
  }
  givenUpBytes_ += givenUp.bytes;
  givenUp_.push_back(std::move(givenUp));
  // Drops the entries stored longest ago; looking one up does not make it newer. The loop ends at
  // the latest with an empty list, whose byte count is 0.
  while (givenUp_.size() > kGivenUpFiles || givenUpBytes_ > kMaxKeptLayersBytes) {
    givenUpBytes_ -= givenUp_.front().bytes;
    givenUp_.pop_front();
  }
}

std::optional<std::vector<std::optional<std::string>>> PdfTextProcess::givenUpLayer(
    const std::filesystem::path& file) const {
  // The file is looked up on disk before the lock is taken, so a slow file system does not hold up
  // other threads. A file that has changed has a new key and finds nothing.
  const std::optional<std::string> version = fileVersion(file);
  if (!version) return std::nullopt;
  std::lock_guard lock(givenUpMutex_);
  const auto kept = std::find_if(givenUp_.begin(), givenUp_.end(),
                                 [&](const GivenUp& givenUp) { return givenUp.version == *version; });
  if (kept == givenUp_.end()) return std::nullopt;
  // Returns a copy made under the lock, which a later eviction cannot touch.
  return kept->pages;
}

std::optional<PdfTextProcess::Drawing> PdfTextProcess::drawPages(const std::filesystem::path& file,
                                                                 int maxPages, const PageHandler& onPage) {
  const std::string path = file.string();
  const std::string name = file.filename().string();
  if (path.size() > kMaxPdfPathBytes) return std::nullopt;
  // A negative limit becomes 0. The loop below still runs once then, since pageCount is not yet
  // known, and so the page count is reported without any page being drawn.
  maxPages = std::max(maxPages, 0);
  const std::chrono::milliseconds pageDeadline(drawPageDeadline_.load());
  // Only the time spent waiting for a reader counts against the document's deadline: what the
  // handler does with a page (its recognition) is the caller's time.
  Clock::duration waited{};
  auto deadline = [&] {
    // With 60 s for the document and 55 s already waited, the next wait gets at most 5 s, however
    // long the handler took in between.
    return Clock::now() + std::min<Clock::duration>(pageDeadline, drawDocumentDeadline_ - waited);
  };
  auto awaited = [&](auto transfer) {
    const Clock::time_point began = Clock::now();
    const Transfer result = transfer();
    waited += Clock::now() - began;
    return result;
  };

  Drawing drawing;
  std::optional<int> pageCount;
  int next = 0;
  while (!pageCount || next < std::min(*pageCount, maxPages)) {
    if (waited >= drawDocumentDeadline_) {
      LogWarning(
          "The PDF text reader ran past the document's drawing deadline of " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(drawDocumentDeadline_).count()) +
              " ms on " + name + "; its pages from " + std::to_string(next + 1) + " on are not drawn",
          LogCategory::pdf);
      drawing.pastDeadline = true;
      break;
    }
    // The first page, counted from 0, and how many to draw from there. With maxPages 10 and a
    // reader that stopped on index 3, the next request is {4, 6}.
    const PdfDrawRange range{static_cast<std::uint32_t>(next), static_cast<std::uint32_t>(maxPages - next)};
    std::unique_ptr<HelperProcess> process;
    try {
      const Clock::time_point began = Clock::now();
      process =
          startRequest(requestOf(kPdfDrawRequest,
                                 std::string_view(reinterpret_cast<const char*>(&range), sizeof range), path),
                       deadline());
      waited += Clock::now() - began;
    } catch (const PdfTextUnavailable&) {
      // The pages drawn so far are recognised; the reader's absence is told by its availability.
      if (next == 0) throw;
      break;
    }

    // The page the reader was drawing when it stopped answering is handed on as not drawn, and the
    // next one is drawn by a new reader.
    int index = next;
    auto endedOn = [&](Transfer transfer) {
      const bool documentPast = waited >= drawDocumentDeadline_;
      const std::string deadlineText =
          documentPast ? "the document's drawing deadline of " +
                             std::to_string(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(drawDocumentDeadline_)
                                     .count()) +
                             " ms"
                       : "its drawing deadline of " + std::to_string(pageDeadline.count()) + " ms";
      const std::string where = pageCount ? "drawing page " + std::to_string(index + 1) + " of " + name
                                          : "opening " + name + " to draw it";
      return endReader(*process, transfer == Transfer::pastDeadline, deadlineText, where);
    };

    std::uint64_t count = 0;
    Transfer got =
        awaited([&] { return process->receive(reinterpret_cast<char*>(&count), sizeof count, deadline()); });
    if (got != Transfer::done) {
      const Ending ending = endedOn(got);
      if (!pageCount) {
        // Not even opened: a reader that failed on it otherwise finds it damaged, as read() does.
        if (ending == Ending::failed) return std::nullopt;
        drawing.pastDeadline = ending == Ending::pastDeadline;
        drawing.pastMemoryLimit = ending == Ending::pastMemoryLimit;
        return drawing;
      }
      // Joined with the earlier value, so that a later reader's ending does not erase what an
      // earlier one ran into.
      drawing.pastDeadline = drawing.pastDeadline || ending == Ending::pastDeadline;
      drawing.pastMemoryLimit = drawing.pastMemoryLimit || ending == Ending::pastMemoryLimit;
      onPage(index, std::nullopt);
      // Moves on by a page even though this reader never got to drawing; without that, a reader
      // that keeps failing at the opening would be started over and over on the same range.
      next = index + 1;
      continue;
    }
    if (count == kPdfUnreadable) {
      program_.giveBack(std::move(process));
      // A first reader that cannot open the file means there is nothing to draw. A later one only
      // ends the drawing, and the pages already handed on stand.
      if (!pageCount) return std::nullopt;
      break;
    }
    pageCount = static_cast<int>(std::min<std::uint64_t>(count, INT32_MAX));
    drawing.pageCount = *pageCount;

    const int end = std::min(*pageCount, maxPages);
    bool stopped = false;
    for (; index < end; ++index) {
      std::uint64_t length = 0;
      got = awaited(
          [&] { return process->receive(reinterpret_cast<char*>(&length), sizeof length, deadline()); });
      if (got == Transfer::done && length == kPdfPageMissing) {
        onPage(index, std::nullopt);
        continue;
      }
      PdfDrawnPageHead head;
      if (got == Transfer::done &&
          (length < sizeof head ||
           length - sizeof head > static_cast<std::uint64_t>(kMaxRecognitionPixels))) {
        got = Transfer::ended;
      }
      if (got == Transfer::done) {
        got = awaited(
            [&] { return process->receive(reinterpret_cast<char*>(&head), sizeof head, deadline()); });
      }
      // The pixels take one byte each, so width times height must equal the bytes after the head:
      // 1700 x 2200 goes with 3,740,000 bytes. The product is taken in 64 bits, as in 32 bits
      // 65536 x 65536 would wrap to 0.
      if (got == Transfer::done && (head.width == 0 || head.height == 0 ||
                                    std::uint64_t{head.width} * head.height != length - sizeof head)) {
        got = Transfer::ended;
      }
      DrawnPage page;
      if (got == Transfer::done) {
        // The casts keep the values of width and height: neither is 0 and their product is within
        // kMaxRecognitionPixels, so neither can be larger than that.
        page.width = static_cast<int>(head.width);
        page.height = static_cast<int>(head.height);
        page.dotsPerInch = static_cast<int>(head.dotsPerInch);
        page.pixels.resize(static_cast<std::size_t>(length - sizeof head));
        got = awaited([&] { return process->receive(page.pixels.data(), page.pixels.size(), deadline()); });
      }
      if (got != Transfer::done) {
        const Ending ending = endedOn(got);
        drawing.pastDeadline = drawing.pastDeadline || ending == Ending::pastDeadline;
        drawing.pastMemoryLimit = drawing.pastMemoryLimit || ending == Ending::pastMemoryLimit;
        onPage(index, std::nullopt);
        // The pages before index were already handed on and this one is reported as not drawn, so
        // the next reader starts behind it and no page reaches onPage twice.
        next = index + 1;
        stopped = true;
        break;
      }
      // Called outside awaited(), so the handler's time is not added to waited.
      onPage(index, std::move(page));
    }
    // This reader was already ended by endedOn(), so it must not be given back; the loop goes on
    // with a new one if pages remain.
    if (stopped) continue;
    program_.giveBack(std::move(process));
    break;
  }
  return drawing;
}

}  // namespace quorvel
