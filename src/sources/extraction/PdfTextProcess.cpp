#include "sources/extraction/PdfTextProcess.h"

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

PdfTextProcess::PdfTextProcess(HelperProgram::Locator locator, std::chrono::milliseconds pageDeadline)
    : program_(std::string(kProgramName), "The PDF text reader", std::move(locator), kMaxIdleProcesses),
      pageDeadline_(pageDeadline.count()) {}

PdfTextProcess::~PdfTextProcess() = default;

void PdfTextProcess::setAvailabilityHandler(HelperProgram::AvailabilityHandler handler) {
  program_.setAvailabilityHandler(std::move(handler));
}

void PdfTextProcess::setProgramLocatorForTesting(HelperProgram::Locator locator) {
  program_.setLocatorForTesting(std::move(locator));
}

std::optional<PdfTextProcess::Document> PdfTextProcess::read(const std::filesystem::path& file) {
  const std::string path = file.string();
  const std::string name = file.filename().string();
  if (path.size() > kMaxPdfPathBytes) return std::nullopt;
  const std::uint64_t length = path.size();
  const std::string_view frameHead(reinterpret_cast<const char*>(&length), sizeof length);
  const std::chrono::milliseconds pageDeadline(pageDeadline_.load());
  auto deadline = [pageDeadline] { return std::chrono::steady_clock::now() + pageDeadline; };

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
    if (process->send(frameHead, deadline()) == Transfer::done &&
        process->send(path, deadline()) == Transfer::done)
      break;
    const std::string ended = process->kill();
    if (fresh || attempt > 0) {
      const std::string why = std::string(kProgramName) + " ended before it took a file (" + ended + ")";
      program_.unavailable(why);
      throw PdfTextUnavailable(why);
    }
  }
  program_.available();

  // A reader that ended on the file (poppler failed on it) gives nothing for it, as a damaged file.
  auto endedOn = [&](Transfer transfer, int page) -> std::optional<Document> {
    const std::string how = transfer == Transfer::pastDeadline ? process->kill() : process->end();
    LogWarning("The PDF text reader ended on page " + std::to_string(page) + " of " + name + " (" + how + ")",
               LogCategory::pdf);
    return std::nullopt;
  };

  std::uint64_t pageCount = 0;
  Transfer got = process->receive(reinterpret_cast<char*>(&pageCount), sizeof pageCount, deadline());
  if (got == Transfer::pastDeadline) {
    LogWarning("Opening " + name + " took the PDF text reader past its deadline (" + process->kill() + ")",
               LogCategory::pdf);
    return Document{0, {}, true};
  }
  if (got != Transfer::done) return endedOn(got, 0);
  if (pageCount == kPdfUnreadable) {
    program_.giveBack(std::move(process));
    return std::nullopt;
  }
  Document document;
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
    if (got == Transfer::pastDeadline) {
      LogWarning("The text layout of page " + std::to_string(index + 1) + " of " + name + " ran past " +
                     std::to_string(pageDeadline.count()) + " ms (" + process->kill() + ")",
                 LogCategory::pdf);
      document.pastDeadline = true;
      return document;
    }
    if (got != Transfer::done) return endedOn(got, index + 1);
    document.pages.push_back(std::move(text));
  }
  program_.giveBack(std::move(process));
  return document;
}

}  // namespace quorvel
