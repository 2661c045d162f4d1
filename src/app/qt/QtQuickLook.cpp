#include "app/qt/QtQuickLook.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/AppEnvironment.h"
#include "app/AppItemOpening.h"
#include "app/ExternalLinkOpener.h"
#include "app/ItemOpener.h"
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
  QtQuickLookParts(AppEnvironment& environment, AlertPresenter& alerts)
      : itemOpener(SourcesDatabase::shared(), PublicDemoManager::shared(), alerts,
                   platform::ProcessLauncher::system(), platform::MainQueue::shared()),
        opening(itemOpener, ExternalLinkOpener::shared()),
        lookup(SourcesDatabase::shared()),
        coordinator(environment.sourcesCoordinator()),
        quickLook{platform::MainQueue::shared(), platform::Clock::system(),
                  platform::NotificationCenter::shared(), opening, nullptr} {}

  ItemOpener itemOpener;
  AppItemOpening opening;
  MarkdownLinkPolicy::DatabaseItemLookup lookup;
  SourcesCoordinating& coordinator;
  QuickLookEnvironment quickLook;
};

OriginalPreviewModel::Services quickLookPreviewServices(QtQuickLookParts& parts) {
  OriginalContentServices content;
  // Only the program's own coordinator finds files below their source's folder.
  auto* sources = dynamic_cast<SourcesCoordinator*>(&parts.coordinator);
  content.securedURLForFile =
      [sources](std::string filepath) -> asio::awaitable<std::optional<SecuredFileURL>> {
    if (sources == nullptr) co_return std::nullopt;
    std::optional<SecuredFileURL> secured;
    try {
      secured = co_await sources->securedURLForFile(std::move(filepath));
    } catch (const std::exception&) {
      secured.reset();
    }
    co_return secured;
  };
  return OriginalPreviewModel::Services{
      platform::MainQueue::shared(),
      platform::Clock::system(),
      [](std::int64_t itemId) { return loadOriginalItemDescriptor(SourcesDatabase::shared(), itemId); },
      [content](OriginalItemDescriptor descriptor) {
        return resolveOriginalContent(std::move(descriptor), content);
      },
      platform::NotificationCenter::shared(),
      [](std::int64_t itemId) { return loadOriginalItemSourceNamespace(SourcesDatabase::shared(), itemId); },
      originalPreviewCleanServices(HTMLCleanViewRunCoordinator::shared(), SourcesDatabase::shared()),
      OriginalPreviewModel::PresentationMode::quickLookCombined};
}

}  // namespace

std::shared_ptr<QuickLookEnvironment> makeQtQuickLookEnvironment(AppEnvironment& environment,
                                                                 AlertPresenter& alerts) {
  auto parts = std::make_shared<QtQuickLookParts>(environment, alerts);
  QtQuickLookParts* raw = parts.get();
  parts->quickLook.makeWindow =
      [raw](QuickLookWindowManager& manager) -> std::unique_ptr<QuickLookWindowControlling> {
    const MarkdownView::Services markdown{platform::NotificationCenter::shared(),
                                          raw->opening,
                                          raw->lookup,
                                          ScrollStateController::shared(),
                                          platform::MainQueue::shared(),
                                          platform::Clock::system()};
    return std::make_unique<QuickLookWindowController>(
        manager, std::make_unique<OriginalPreviewModel>(quickLookPreviewServices(*raw)),
        OriginalPreviewWidget::Services{markdown, platform::GlobalQueue::shared().executor(),
                                        &platform::HttpClient::shared()});
  };
  // The environment shares the parts' lifetime.
  return std::shared_ptr<QuickLookEnvironment>(parts, &parts->quickLook);
}

}  // namespace quorvel
