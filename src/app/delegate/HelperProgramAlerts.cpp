/*
 * Turns the helper programs' reports of being unavailable into warnings on the main queue.
 * Watching a helper installs a handler that words the report where it is called and posts the
 * alert. The handler and the posted task hold the shared state only weakly, so destroying the
 * owner silences both, even for an alert already posted. The destructor also takes the handlers
 * off the watched helpers.
 */
#include "app/delegate/HelperProgramAlerts.h"

#include <functional>
#include <optional>
#include <utility>

#include "core/shell/AlertPresenter.h"
#include "platform/MainQueue.h"
#include "sources/extraction/HtmlParserProcess.h"
#include "sources/extraction/PdfTextProcess.h"

namespace quorvel {

// What the helpers' handlers reach from the reading threads: the presenter, until the alerts'
// owner goes.
struct HelperProgramAlerts::Shared {
  platform::MainQueue* mainQueue = nullptr;
  AlertPresenter* alerts = nullptr;
};

namespace {

// Posts the alert of a spell's start to the main queue; its end is only logged (by the helper).
HelperProgram::AvailabilityHandler alertOnMain(std::weak_ptr<HelperProgramAlerts::Shared> weak,
                                               std::string_view title,
                                               std::function<std::string(std::string_view)> message) {
  return [weak = std::move(weak), title = std::string(title),
          message = std::move(message)](const std::optional<std::string>& unavailability) {
    // Locked for the length of the call, so the state cannot go away between the check and the
    // post.
    const std::shared_ptr<HelperProgramAlerts::Shared> shared = weak.lock();
    if (!unavailability || !shared || shared->mainQueue == nullptr) return;
    // The text is made before posting because the report is only a reference here. The task
    // captures the weak pointer rather than the locked one, which would keep the state alive after
    // its owner.
    shared->mainQueue->post([weak, title, text = message(*unavailability)] {
      // Locked anew, as the owner may have gone while the task waited in the queue.
      const std::shared_ptr<HelperProgramAlerts::Shared> live = weak.lock();
      if (!live || live->alerts == nullptr) return;
      live->alerts->present(Alert{Alert::Style::warning, title, text, {"OK"}});
    });
  };
}

}  // namespace

HelperProgramAlerts::HelperProgramAlerts(Collaborators collaborators) : shared_(std::make_shared<Shared>()) {
  shared_->mainQueue = collaborators.mainQueue;
  shared_->alerts = collaborators.alerts;
}

HelperProgramAlerts::~HelperProgramAlerts() {
  // This reaches through plain pointers, which is why a watched helper has to outlive this object.
  if (parser_ != nullptr) parser_->setAvailabilityHandler(nullptr);
  if (reader_ != nullptr) reader_->setAvailabilityHandler(nullptr);
}

std::string HelperProgramAlerts::webPagesMessage(std::string_view unavailability) {
  // Both texts place the report right after the program's name and add the full stop, so it must
  // read on as a predicate: "could not be started" gives "The HTML parser could not be started."
  // The branch differs in what the pages wait for, an answer or a start, and in when to reinstall.
  if (HtmlParserProcess::answersNoPage(unavailability)) {
    return "The HTML parser " + std::string(unavailability) +
           ". Saved web pages, web clips and feed articles wait, and are read as soon as it answers again; "
           "nothing is stored without its text meanwhile. If it keeps not answering, reinstall tessaro.";
  }
  return "The HTML parser " + std::string(unavailability) +
         ". Saved web pages, web clips and feed articles wait, and are read as soon as it can be started; "
         "nothing is stored without its text meanwhile. If it is missing, reinstall tessaro.";
}

std::string HelperProgramAlerts::pdfMessage(std::string_view unavailability) {
  return "The PDF text reader " + std::string(unavailability) +
         ". PDF documents in your folders wait, and are read as soon as it can be started. If it is "
         "missing, reinstall tessaro.";
}

void HelperProgramAlerts::watch(HtmlParserProcess& parser) {
  // Kept for the destructor, which detaches the handler set below.
  parser_ = &parser;
  parser.setAvailabilityHandler(alertOnMain(shared_, kWebPagesTitle, &webPagesMessage));
}

void HelperProgramAlerts::watch(PdfTextProcess& reader) {
  reader_ = &reader;
  reader.setAvailabilityHandler(alertOnMain(shared_, kPdfTitle, &pdfMessage));
}

}  // namespace quorvel
