// PDF text layers read in the PDF text reader's own process (QuorvelPdfText,
// PdfText/PdfTextServer.h): poppler's layout of one page takes time that grows faster than its words
// and cannot be stopped in the thread that runs it, so each page gets a deadline, past which the
// process is killed and the document is given as read so far, marked past its deadline. Processes
// are kept between documents as the HTML parser's are. A reader that cannot be started is no fault
// of the file: read() throws PdfTextUnavailable, a system_error the callers take as a file that
// cannot be read now (it is read again later), and the spell is told once to the handler.
// TextExtractor::extractPDF, the one way PDF text layers are read, goes through shared(). Safe to
// call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sources/extraction/HelperProgram.h"

namespace quorvel {

// No PDF text reader could be started; its code is resource_unavailable_try_again.
class PdfTextUnavailable : public std::system_error {
 public:
  explicit PdfTextUnavailable(const std::string& why)
      : std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), why) {}
};

class PdfTextProcess {
 public:
  static constexpr std::string_view kProgramName = "QuorvelPdfText";
  static constexpr std::size_t kMaxIdleProcesses = 2;
  // A page of a few thousand words takes well under a second; one of 32,000 about eight.
  static constexpr std::chrono::seconds kPageDeadline{20};

  static PdfTextProcess& shared();
  // A test names a program and deadline of its own.
  PdfTextProcess(HelperProgram::Locator locator, std::chrono::milliseconds pageDeadline);
  ~PdfTextProcess();
  PdfTextProcess(const PdfTextProcess&) = delete;
  PdfTextProcess& operator=(const PdfTextProcess&) = delete;

  struct Document {
    // The document's pages.
    int pageCount = 0;
    // The text of each page read, in order, as poppler gives it; nothing for a page poppler could
    // not give.
    std::vector<std::optional<std::string>> pages;
    // A page's layout ran past its deadline: pages holds those before it.
    bool pastDeadline = false;
  };

  // The document's text layer; nothing when the file cannot be opened as a PDF (or the reader
  // ended on it: poppler's fault, which the file's own). Throws PdfTextUnavailable.
  std::optional<Document> read(const std::filesystem::path& file);

  void setAvailabilityHandler(HelperProgram::AvailabilityHandler handler);
  void setProgramLocatorForTesting(HelperProgram::Locator locator);
  void setPageDeadlineForTesting(std::chrono::milliseconds deadline) { pageDeadline_ = deadline.count(); }

 private:
  HelperProgram program_;
  std::atomic<std::int64_t> pageDeadline_;
};

}  // namespace quorvel
