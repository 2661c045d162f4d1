/*
 * Binds the preview model's service slots to program objects, in two steps. The overload for the
 * environment collects the shared objects into a parts struct, and the other overload turns those
 * parts into callbacks for loading, copying, opening and revealing. Content loading and the
 * actions use the same secured file lookup. The callbacks keep pointers to the database and
 * coordinator, so both must outlive the model that receives them.
 */
#include "app/composition/OriginalPreviewServices.h"

#include <utility>

#include "app/composition/AppEnvironment.h"
#include "database/SourcesDatabase.h"
#include "platform/Clock.h"
#include "platform/FileRevealer.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "sources/extraction/HTMLCleanViewRunCoordinator.h"
#include "ui/preview/OriginalPreviewContent.h"

namespace quorvel {

std::function<asio::awaitable<std::optional<SecuredFileURL>>(std::string filepath)>
originalPreviewSecuredURLForFile(SourcesCoordinating& coordinator) {
  // By pointer: a lambda holding a reference parameter by reference may outlive what it names.
  return [owner = &coordinator](std::string filepath) -> asio::awaitable<std::optional<SecuredFileURL>> {
    // The path is taken by value and moved on, so the lookup does not depend on the caller's
    // string while it is suspended.
    auto securing = owner->securedURLForFile(std::move(filepath));
    SecuredFileURL secured = co_await std::move(securing);
    co_return std::optional<SecuredFileURL>(std::move(secured));
  };
}

OriginalPreviewModel::Services originalPreviewModelServices(const OriginalPreviewProgramParts& parts) {
  // Taken as a pointer so that the callbacks below can copy it; capturing parts by reference would
  // leave them dangling once this function returns.
  SourcesDatabase* database = &parts.database;
  OriginalContentServices content;
  content.securedURLForFile = originalPreviewSecuredURLForFile(parts.coordinator);
  content.fileExecutor = parts.fileExecutor;

  OriginalPreviewActionServices actions;
  actions.pasteboard = parts.pasteboard;
  actions.opening = parts.opening;
  actions.securedURLForFile = content.securedURLForFile;
  actions.revealExecutor = parts.fileExecutor;
  // The system's revealer is looked up when a file is shown, not while the services are being
  // built.
  actions.revealFile = parts.revealFile ? parts.revealFile : [](const std::filesystem::path& file) {
    return platform::FileRevealer::system().reveal(file);
  };
  actions.alerts = parts.alerts;

  // The values are matched to the members by position, so their order here must follow the
  // declaration of Services.
  return OriginalPreviewModel::Services{
      parts.mainQueue,
      parts.clock,
      [database](std::int64_t itemId) { return loadOriginalItemDescriptor(*database, itemId); },
      [content](OriginalItemDescriptor descriptor) -> asio::awaitable<OriginalLoadedContent> {
        // The services live in this frame for as long as the resolution runs.
        const OriginalContentServices services = content;
        // A coroutine lambda's captures belong to the lambda object, not to the coroutine's frame.
        // Passing the local copy keeps the services valid even if the model drops this callback
        // while the load is suspended.
        auto resolving = resolveOriginalContent(std::move(descriptor), services);
        co_return co_await std::move(resolving);
      },
      parts.center,
      [database](std::int64_t itemId) { return loadOriginalItemSourceNamespace(*database, itemId); },
      parts.clean,
      parts.presentationMode,
      std::move(actions)};
}

OriginalPreviewModel::Services originalPreviewModelServices(
    AppEnvironment& environment, ItemOpening* opening, Pasteboard* pasteboard, AlertPresenter* alerts,
    OriginalPreviewModel::PresentationMode presentationMode) {
  // Positional as well, and it stops after the pasteboard: revealFile and fileExecutor keep their
  // empty defaults, while the clean services, mode and alerts are set by name below.
  OriginalPreviewProgramParts parts{environment.sourcesCoordinator(),
                                    SourcesDatabase::shared(),
                                    platform::MainQueue::shared(),
                                    platform::Clock::system(),
                                    platform::NotificationCenter::shared(),
                                    opening,
                                    pasteboard};
  parts.clean =
      originalPreviewCleanServices(HTMLCleanViewRunCoordinator::shared(), SourcesDatabase::shared());
  parts.presentationMode = presentationMode;
  parts.alerts = alerts;
  return originalPreviewModelServices(parts);
}

}  // namespace quorvel
