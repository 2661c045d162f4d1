#include "sources/extraction/PdfTextProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "PdfText/PdfTextServer.h"
#include "core/diagnostics/LogManager.h"
#include "platform/HelperProcess.h"

namespace quorvel {

namespace {

using platform::HelperProcess;
using Transfer = HelperProcess::Transfer;

// A page's text is no longer than this (poppler's layout of the largest page there is).
constexpr std::uint64_t kLargestPageText = std::uint64_t{1} << 30;

}  // namespace

PdfTextProcess& PdfTextProcess::shared() {
  // Never destroyed, as the HTML parser's: reads on pool threads may still run at exit.
  static PdfTextProcess* const instance = new PdfTextProcess(HelperProgram::Locator(), kPageDeadline);
  return *instance;
}

PdfTextProcess::PdfTextProcess(HelperProgram::Locator locator, std::chrono::milliseconds pageDeadline,
                               std::chrono::milliseconds documentDeadline, std::size_t dataLimitBytes)
    : program_(std::string(kProgramName), "The PDF text reader", std::move(locator), kMaxIdleProcesses),
      pageDeadline_(pageDeadline.count()),
      documentDeadline_(documentDeadline.count()),
      dataLimitBytes_(dataLimitBytes) {}

PdfTextProcess::~PdfTextProcess() = default;

void PdfTextProcess::setAvailabilityHandler(HelperProgram::AvailabilityHandler handler) {
  program_.setAvailabilityHandler(std::move(handler));
}

void PdfTextProcess::setProgramLocatorForTesting(HelperProgram::Locator locator) {
  program_.setLocatorForTesting(std::move(locator));
}

std::optional<PdfTextProcess::Document> PdfTextProcess::read(const std::filesystem::path& file) {
  using Clock = std::chrono::steady_clock;
  const std::string path = file.string();
  const std::string name = file.filename().string();
  if (path.size() > kMaxPdfPathBytes) return std::nullopt;
  const std::uint64_t length = path.size();
  const std::string_view frameHead(reinterpret_cast<const char*>(&length), sizeof length);
  const std::chrono::milliseconds pageDeadline(pageDeadline_.load());
  const std::chrono::milliseconds documentDeadline(documentDeadline_.load());
  // Every page has its deadline, and all of them together the document's: however many pages it
  // has, one document holds a reader no longer than that.
  const Clock::time_point documentEnd = Clock::now() + documentDeadline;
  auto deadline = [&] { return std::min(Clock::now() + pageDeadline, documentEnd); };

  std::unique_ptr<HelperProcess> process;
  // A waiting process that went away meanwhile is no fault of the file: one new process is tried.
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    std::string failure;
    process = program_.take(fresh, failure);
    if (!process) {
      program_.unavailable(failure);
      throw PdfTextUnavailable(failure);
    }
    Transfer sent = process->limitMemory(dataLimitBytes_) ? Transfer::done : Transfer::ended;
    if (sent == Transfer::done) sent = process->send(frameHead, deadline());
    if (sent == Transfer::done) sent = process->send(path, deadline());
    if (sent == Transfer::done) break;
    const std::string ended = process->kill();
    if (fresh || attempt > 0) {
      const std::string why = std::string(kProgramName) + " ended before it took a file (" + ended + ")";
      program_.unavailable(why);
      throw PdfTextUnavailable(why);
    }
  }
  program_.available();

  Document document;
  // A reader past a deadline or its data limit leaves the document as read so far, to be read as a
  // scan; one that ended on the file otherwise (poppler failed on it) gives nothing for it, as a
  // damaged file.
  auto endedOn = [&](Transfer transfer, int page) -> std::optional<Document> {
    const std::string where = page == 0 ? "opening " + name : "page " + std::to_string(page) + " of " + name;
    if (transfer == Transfer::pastDeadline) {
      const bool documentPast = Clock::now() >= documentEnd;
      const std::string ended = process->kill();
      LogWarning("The PDF text reader ran past " +
                     (documentPast ? "the document's deadline of " + std::to_string(documentDeadline.count())
                                   : "its page deadline of " + std::to_string(pageDeadline.count())) +
                     " ms on " + where + " (" + ended + ")",
                 LogCategory::pdf);
      document.pastDeadline = true;
      return std::move(document);
    }
    const std::string how = process->end();
    if (process->exitStatus() == kPdfTextOutOfMemoryStatus) {
      LogWarning("The PDF text reader ran past its data limit of " + std::to_string(dataLimitBytes_ >> 20) +
                     " MB on " + where,
                 LogCategory::pdf);
      document.pastMemoryLimit = true;
      return std::move(document);
    }
    LogWarning("The PDF text reader ended on " + where + " (" + how + ")", LogCategory::pdf);
    return std::nullopt;
  };

  std::uint64_t pageCount = 0;
  Transfer got = process->receive(reinterpret_cast<char*>(&pageCount), sizeof pageCount, deadline());
  if (got != Transfer::done) return endedOn(got, 0);
  if (pageCount == kPdfUnreadable) {
    program_.giveBack(std::move(process));
    return std::nullopt;
  }
  document.pageCount = static_cast<int>(std::min<std::uint64_t>(pageCount, INT32_MAX));
  for (int index = 0; index < document.pageCount; ++index) {
    std::uint64_t textLength = 0;
    got = process->receive(reinterpret_cast<char*>(&textLength), sizeof textLength, deadline());
    if (got == Transfer::done && textLength == kPdfPageMissing) {
      document.pages.emplace_back();
      continue;
    }
    std::string text;
    if (got == Transfer::done && textLength <= kLargestPageText) {
      text.resize(static_cast<std::size_t>(textLength));
      got = process->receive(text.data(), text.size(), deadline());
    } else if (got == Transfer::done) {
      got = Transfer::ended;
    }
    if (got != Transfer::done) return endedOn(got, index + 1);
    document.pages.push_back(std::move(text));
  }
  program_.giveBack(std::move(process));
  return document;
}

}  // namespace quorvel
