/*
 * Shows a warning for each set-aside browser clip that is announced through the notification
 * center. The constructor registers an observer on the main queue's executor; when a notice
 * arrives, the observer builds the text from its payload and hands it to the presenter.
 */
#include "app/delegate/BrowserClipAlerts.h"

#include "core/clips/ChromeClipEnvelope.h"
#include "core/shell/AlertPresenter.h"
#include "platform/MainQueue.h"
#include "sources/clips/BrowserClipSetAside.h"

namespace quorvel {

BrowserClipAlerts::BrowserClipAlerts(Collaborators collaborators) : alerts_(collaborators.alerts) {
  // Without a center or a queue nothing is observed, and the object stays idle.
  if (collaborators.center == nullptr || collaborators.mainQueue == nullptr) return;
  // The observation ends with this object, so the handler never outlives the presenter it names.
  observation_ = collaborators.center->addObserver(
      std::string(kBrowserClipSetAside), collaborators.mainQueue->executor(),
      [this](const platform::Notification& notice) {
        const auto* aside = notice.payloadAs<BrowserClipSetAside>();
        if (aside == nullptr || alerts_ == nullptr) return;
        alerts_->presentNotice(Alert{Alert::Style::warning, std::string(kTitle), message(*aside), {"OK"}});
      });
}

std::string BrowserClipAlerts::message(const BrowserClipSetAside& aside) {
  // 1 << 20 is 1,048,576 bytes. The division is an integer one, so a limit of 8,388,608 bytes
  // reads as "8".
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return "The clip file \u201C" + aside.fileName + "\u201D is larger than " +
         std::to_string(ChromeClipEnvelope::kMaximumFileBytes / kMiB) +
         " MiB, the most a browser clip may be, so it was not added to your library. It was renamed \u201C" +
         aside.asideName + "\u201D in " + aside.folder +
         ", where it stays until you move or delete it; the clips after it are taken in as usual.";
}

}  // namespace quorvel
