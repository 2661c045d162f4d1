#include "app/composition/ProgramComposition.h"

#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "ai/LLMRouter.h"
#include "ai/RuntimeGovernor.h"
#include "app/composition/AIRebuildHooks.h"
#include "app/composition/ProgramMemoryRelease.h"
#include "core/models/AIOperationalMode.h"
#include "knowledge/TagConsolidationActor.h"
#include "maintenance/BackupManager.h"
#include "platform/AllocatorMemory.h"
#include "sources/extraction/HTMLCleanViewService.h"
#include "ui/timeline/ScrollStateController.h"

namespace quorvel {

namespace {

// The allocator's arenas the program's threads share (see composeProgram).
constexpr int kAllocatorArenas = 4;

// The automatic backup the tag consolidation takes before it rewrites tags. The backup manager is
// reached at the call: it stands over the shared database, which is opened after composition.
asio::awaitable<std::string> tagConsolidationBackup(bool includeOpenRouterApiKey, std::string note) {
  auto creating = BackupManager::shared().createBackup(includeOpenRouterApiKey, std::move(note),
                                                       BackupKind::tagConsolidation);
  const BackupManager::BackupInfo info = co_await std::move(creating);
  co_return info.folderName;
}

}  // namespace

AppDelegate::Options composeProgram(const ProgramParts& parts) {
  // Before the database's readers and the pools start their threads. With an arena per thread the
  // window held three times the headless program's anonymous memory, most of it freed pages of
  // builds that other threads never reused; four arenas kept the peak within 1.3 times.
  platform::boundAllocatorArenas(kAllocatorArenas);
  ProgramMemoryRelease::installShared();

  // A Set switched to online mode leaves the governor's pause.
  AIOperationalModeSettings::installChangeHook(
      [](AIOperationalMode mode) { RuntimeGovernor::shared().operationalModeDidChange(mode); });

  // The governor's scroll clamp holds while any scroll lease of the timeline or a preview is open.
  RuntimeGovernor::shared().setScrollClampingQuery(
      [] { return ScrollStateController::shared().isClampingActive(); });

  // The clean reading view labels its pages through the model router.
  HTMLCleanViewService::registerDefaultRequest(LLMRouter::shared().htmlCleanViewRequest());

  // Consolidate AI Tags backs up through the backup manager before it rewrites tags.
  TagConsolidationActor::shared().setBackup(&tagConsolidationBackup);

  installAIRebuildHooks(parts.alerts);
  return programDelegateOptions(parts);
}

}  // namespace quorvel
