// The alerts of the helper programs pages and PDFs are read with (the HTML parser's process, the
// PDF text reader's): one that cannot be started (missing from the installation, not executable,
// or the system out of processes or descriptors), or an HTML parser that answers no page, is no
// fault of what it reads, which waits and is read once it is back. The user is told once per spell
// which program and where it was looked for, why the system would not start it, or that it does
// not answer; the helpers log it themselves. The launch makes one; it watches until it is
// destroyed. Main queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

namespace platform {
class MainQueue;
}

class AlertPresenter;
class HtmlParserProcess;
class PdfTextProcess;

class HelperProgramAlerts {
 public:
  static constexpr std::string_view kWebPagesTitle = "tessaro cannot read web pages";
  static constexpr std::string_view kPdfTitle = "tessaro cannot read PDF documents";

  struct Collaborators {
    platform::MainQueue* mainQueue = nullptr;
    AlertPresenter* alerts = nullptr;  // nothing is shown without one
  };

  explicit HelperProgramAlerts(Collaborators collaborators);
  // The watched helpers tell no one any more.
  ~HelperProgramAlerts();
  HelperProgramAlerts(const HelperProgramAlerts&) = delete;
  HelperProgramAlerts& operator=(const HelperProgramAlerts&) = delete;

  // Both must outlive this object.
  void watch(HtmlParserProcess& parser);
  void watch(PdfTextProcess& reader);

  // "The HTML parser <why>. Saved web pages, ... wait, ..."; for a parser that answers no page,
  // "... are read as soon as it answers again; ...".
  static std::string webPagesMessage(std::string_view unavailability);
  static std::string pdfMessage(std::string_view unavailability);

  // What the helpers' handlers reach.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  HtmlParserProcess* parser_ = nullptr;
  PdfTextProcess* reader_ = nullptr;
};

}  // namespace quorvel
