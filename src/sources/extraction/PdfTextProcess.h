// PDF text layers read in the PDF text reader's own process (QuorvelPdfText,
// PdfText/PdfTextServer.h): poppler's layout of one page takes time that grows faster than its words
// and cannot be stopped in the thread that runs it, and its memory grows with the document (a
// compression bomb takes it to gigabytes within seconds). So each page gets a deadline and the
// whole document one of its own, and the process may not grow past a data limit; past any of them
// the process is ended and the document is given as read so far, marked cut short. Processes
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
  // 100,000 small pages take about eight seconds.
  static constexpr std::chrono::seconds kDocumentDeadline{120};
  // 100,000 pages take 175 MB; a page's layout holds a hundred-odd bytes for each of its glyphs.
  static constexpr std::size_t kDataLimitBytes = std::size_t{512} << 20;

  static PdfTextProcess& shared();
  // A test names a program and deadlines of its own.
  PdfTextProcess(HelperProgram::Locator locator, std::chrono::milliseconds pageDeadline,
                 std::chrono::milliseconds documentDeadline = kDocumentDeadline,
                 std::size_t dataLimitBytes = kDataLimitBytes);
  ~PdfTextProcess();
  PdfTextProcess(const PdfTextProcess&) = delete;
  PdfTextProcess& operator=(const PdfTextProcess&) = delete;

  struct Document {
    // The document's pages.
    int pageCount = 0;
    // The text of each page read, in order, as poppler gives it; nothing for a page poppler could
    // not give.
    std::vector<std::optional<std::string>> pages;
    // A page's layout ran past its deadline, or the document past its own: pages holds those
    // read before.
    bool pastDeadline = false;
    // The reading took the reader past its data limit: pages holds those read before.
    bool pastMemoryLimit = false;

    // Read as a scan: the reader did not get through it.
    bool cutShort() const { return pastDeadline || pastMemoryLimit; }
  };

  // The document's text layer; nothing when the file cannot be opened as a PDF (or the reader
  // ended on it: poppler's fault, which the file's own). Throws PdfTextUnavailable.
  std::optional<Document> read(const std::filesystem::path& file);

  void setAvailabilityHandler(HelperProgram::AvailabilityHandler handler);
  void setProgramLocatorForTesting(HelperProgram::Locator locator);
  void setPageDeadlineForTesting(std::chrono::milliseconds deadline) { pageDeadline_ = deadline.count(); }
  void setDocumentDeadlineForTesting(std::chrono::milliseconds deadline) {
    documentDeadline_ = deadline.count();
  }

 private:
  HelperProgram program_;
  std::atomic<std::int64_t> pageDeadline_;
  std::atomic<std::int64_t> documentDeadline_;
  const std::size_t dataLimitBytes_;
};

}  // namespace quorvel
