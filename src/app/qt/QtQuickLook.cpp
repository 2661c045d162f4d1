/*
 * Builds the Quick Look environment and the objects it refers to as one shared allocation, so that
 * the caller holds a single pointer and everything behind it lives exactly as long. The
 * environment carries a window factory, which runs later and puts a window controller, its preview
 * model and its services together from those objects and the program's shared ones. The factory
 * has to be stored after the allocation exists, because it works through the allocation's address.
 */
#include "app/qt/QtQuickLook.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/composition/AppEnvironment.h"
#include "app/composition/OriginalPreviewServices.h"
#include "app/deeplinks/AppItemOpening.h"
#include "app/deeplinks/ExternalLinkOpener.h"
#include "app/deeplinks/ItemOpener.h"
#include "database/SourcesDatabase.h"
#include "database/sources/PublicDemoManager.h"
#include "platform/Clock.h"
#include "platform/GlobalQueue.h"
#include "platform/HttpClient.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessLauncher.h"
#include "sources/coordinator/SourcesCoordinator.h"
#include "sources/extraction/HTMLCleanViewRunCoordinator.h"
#include "ui/markdown/MarkdownLinkPolicy.h"
#include "ui/preview/OriginalPreviewModel.h"
#include "ui/qt/preview/QuickLookWindow.h"
#include "ui/timeline/ScrollStateController.h"

namespace quorvel {

namespace {

// What the environment's references point at; kept together with it.
struct QtQuickLookParts {
  // Runs in the order the members are declared: the item opener first, then the opening that takes
  // it, then the environment that takes the opening. The environment's last value starts as
  // nullptr because the window factory needs the address of the finished parts.
  QtQuickLookParts(AppEnvironment& environment, AlertPresenter& alerts, Pasteboard* pasteboard)
      : environment(environment),
        alerts(alerts),
        pasteboard(pasteboard),
        itemOpener(SourcesDatabase::shared(), PublicDemoManager::shared(), alerts,
                   platform::ProcessLauncher::system(), platform::MainQueue::shared()),
        opening(itemOpener, ExternalLinkOpener::shared()),
        lookup(SourcesDatabase::shared()),
        quickLook{platform::MainQueue::shared(), platform::Clock::system(),
                  platform::NotificationCenter::shared(), opening, nullptr} {}

  // The environment and the alerts are borrowed, not owned, and the pasteboard may be null.
  AppEnvironment& environment;
  AlertPresenter& alerts;
  Pasteboard* pasteboard;
  // Keep this above the opening, which is constructed from it; destruction runs the other way, so
  // the opening goes before the opener does.
  ItemOpener itemOpener;
  AppItemOpening opening;
  MarkdownLinkPolicy::DatabaseItemLookup lookup;
  QuickLookEnvironment quickLook;
};

}  // namespace

std::shared_ptr<QuickLookEnvironment> makeQtQuickLookEnvironment(AppEnvironment& environment,
                                                                 AlertPresenter& alerts,
                                                                 Pasteboard* pasteboard) {
  auto parts = std::make_shared<QtQuickLookParts>(environment, alerts, pasteboard);
  // The factory is stored inside the parts, so capturing the shared pointer there would make them
  // own themselves and never be freed. A raw pointer is enough, as the factory is destroyed along
  // with them.
  QtQuickLookParts* raw = parts.get();
  parts->quickLook.makeWindow =
      [raw](QuickLookWindowManager& manager) -> std::unique_ptr<QuickLookWindowControlling> {
    const MarkdownView::Services markdown{platform::NotificationCenter::shared(),
                                          raw->opening,
                                          raw->lookup,
                                          ScrollStateController::shared(),
                                          platform::MainQueue::shared(),
                                          platform::Clock::system()};
    // The model's services receive the addresses of the opening and the alerts, and the pasteboard
    // pointer as it came, null included.
    return std::make_unique<QuickLookWindowController>(
        manager,
        std::make_unique<OriginalPreviewModel>(
            originalPreviewModelServices(raw->environment, &raw->opening, raw->pasteboard, &raw->alerts,
                                         OriginalPreviewModel::PresentationMode::quickLookCombined)),
        OriginalPreviewWidget::Services{markdown, platform::GlobalQueue::shared().executor(),
                                        &platform::HttpClient::shared()});
  };
  // The environment shares the parts' lifetime.
  return std::shared_ptr<QuickLookEnvironment>(parts, &parts->quickLook);
}

}  // namespace quorvel
