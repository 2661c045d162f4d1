// PDF text layers read, and PDF pages drawn for text recognition, in the PDF text reader's own
// process (QuorvelPdfText, PdfText/PdfTextServer.h): poppler's layout of one page takes time that
// grows faster than its words, its drawing of a page time that grows with the forms nested in it,
// neither can be stopped in the thread that runs it, and its memory grows with the document (a
// compression bomb takes it to gigabytes within seconds). So each page gets a deadline and the
// whole document one of its own, and the process may not grow past a data limit; past any of them
// the process is ended and the document is given as read so far, marked cut short. Processes
// are kept between documents as the HTML parser's are, and one left holding more memory than a
// waiting reader needs is ended instead. A reader that cannot be started is no fault of the file:
// read() throws PdfTextUnavailable, a system_error the callers take as a file that cannot be read
// now (it is read again later), and the spell is told once to the handler.
// TextExtractor::extractPDF, the one way PDF text layers are read, and
// TextExtractor::extractOCRFromPDF, the one way PDF pages are drawn, go through shared(). Safe to
// call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sources/extraction/HelperProgram.h"

namespace quorvel {

namespace platform {
class HelperProcess;
}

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
  // A page is drawn for recognition in well under a second, a map of fine lines in a few; a page
  // of forms nested seven levels deep in over half a minute, each level about ten times longer.
  static constexpr std::chrono::seconds kDrawPageDeadline{10};
  // Twenty pages, each near its own deadline, are not waited for.
  static constexpr std::chrono::seconds kDrawDocumentDeadline{60};
  // 100,000 pages take 175 MB; a page's layout holds a hundred-odd bytes for each of its glyphs.
  static constexpr std::size_t kDataLimitBytes = std::size_t{512} << 20;
  // A waiting reader holds about 15 MB; one that kept more after its document is ended.
  static constexpr std::size_t kMaxIdleResidentBytes = std::size_t{64} << 20;

  static PdfTextProcess& shared();
  // A test names a program and deadlines of its own.
  PdfTextProcess(HelperProgram::Locator locator, std::chrono::milliseconds pageDeadline,
                 std::chrono::milliseconds documentDeadline = kDocumentDeadline,
                 std::size_t dataLimitBytes = kDataLimitBytes,
                 std::chrono::milliseconds drawPageDeadline = kDrawPageDeadline,
                 std::chrono::milliseconds drawDocumentDeadline = kDrawDocumentDeadline,
                 std::size_t maxIdleResidentBytes = kMaxIdleResidentBytes);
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

  // What read() had read of the file when it last cut it short, while the file is as it was then
  // (same file, same size, same times): reading it again would only give up again. The pages past
  // kMaxKeptLayerBytes of text are left out. Nothing for a file it did not cut short, or cut short
  // so long ago that kMaxKeptLayersBytes of later ones came after it.
  std::optional<std::vector<std::optional<std::string>>> givenUpLayer(
      const std::filesystem::path& file) const;
  static constexpr std::size_t kMaxKeptLayerBytes = std::size_t{4} << 20;
  static constexpr std::size_t kMaxKeptLayersBytes = std::size_t{16} << 20;

  // A page drawn for recognition: rows of 8-bit grey, width bytes each, top to bottom.
  struct DrawnPage {
    int width = 0;
    int height = 0;
    int dotsPerInch = 0;
    std::string pixels;
  };
  struct Drawing {
    // The document's pages; 0 when the reader was cut short before it counted them.
    int pageCount = 0;
    // A page's drawing ran past its deadline, or the document's past its own (only the time spent
    // waiting for the reader counts): those pages were handed on as not drawn.
    bool pastDeadline = false;
    // A page's drawing took the reader past its data limit: that page was handed on as not drawn.
    bool pastMemoryLimit = false;
  };
  // Each page drawn, in page order, on the calling thread, as soon as it is drawn; nothing for a
  // page that could not be drawn. What the handler does is not counted against any deadline.
  using PageHandler = std::function<void(int index, std::optional<DrawnPage> page)>;
  // Draws the document's first maxPages pages for recognition; a page past its deadline or the data
  // limit ends its reader, and the next page is drawn by a new one while the document's deadline
  // lasts. Nothing when the file cannot be opened as a PDF (or the reader ended on opening it).
  // Throws PdfTextUnavailable when no reader can be started for the first page.
  std::optional<Drawing> drawPages(const std::filesystem::path& file, int maxPages,
                                   const PageHandler& onPage);

  void setAvailabilityHandler(HelperProgram::AvailabilityHandler handler);
  void setProgramLocatorForTesting(HelperProgram::Locator locator);
  void setPageDeadlineForTesting(std::chrono::milliseconds deadline) { pageDeadline_ = deadline.count(); }
  void setDocumentDeadlineForTesting(std::chrono::milliseconds deadline) {
    documentDeadline_ = deadline.count();
  }
  void setDrawPageDeadlineForTesting(std::chrono::milliseconds deadline) {
    drawPageDeadline_ = deadline.count();
  }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // How a reader that stopped answering ended: killed at a deadline, past its data limit, or
  // otherwise (with how).
  enum class Ending { pastDeadline, pastMemoryLimit, failed };

  // A reader that took the request; throws PdfTextUnavailable when none could be started.
  std::unique_ptr<platform::HelperProcess> startRequest(std::string_view request, Deadline deadline);
  // Ends the reader; how, told in a warning on `where`.
  Ending endReader(platform::HelperProcess& process, bool pastDeadline, const std::string& deadlineText,
                   const std::string& where);
  void rememberGivenUp(const std::filesystem::path& file, const Document& document);

  HelperProgram program_;
  std::atomic<std::int64_t> pageDeadline_;
  std::atomic<std::int64_t> documentDeadline_;
  const std::size_t dataLimitBytes_;
  std::atomic<std::int64_t> drawPageDeadline_;
  const std::chrono::milliseconds drawDocumentDeadline_;

  // The files read() cut short, as stat saw them (fileVersion in the source), with what it read of
  // them; the oldest first.
  struct GivenUp {
    std::string version;
    std::vector<std::optional<std::string>> pages;
    std::size_t bytes = 0;
  };
  mutable std::mutex givenUpMutex_;
  std::deque<GivenUp> givenUp_;
  std::size_t givenUpBytes_ = 0;
};

}  // namespace quorvel
