#include "app/ProgramComposition.h"

#include "ai/LLMRouter.h"
#include "ai/RuntimeGovernor.h"
#include "app/AIRebuildHooks.h"
#include "core/AIOperationalMode.h"
#include "sources/extraction/HTMLCleanViewService.h"
#include "ui/timeline/ScrollStateController.h"

namespace quorvel {

AppDelegate::Options composeProgram(const ProgramParts& parts) {
  // A Set switched to online mode leaves the governor's pause.
  AIOperationalModeSettings::installChangeHook(
      [](AIOperationalMode mode) { RuntimeGovernor::shared().operationalModeDidChange(mode); });

  // The governor's scroll clamp holds while any scroll lease of the timeline or a preview is open.
  RuntimeGovernor::shared().setScrollClampingQuery(
      [] { return ScrollStateController::shared().isClampingActive(); });

  // The clean reading view labels its pages through the model router.
  HTMLCleanViewService::registerDefaultRequest(LLMRouter::shared().htmlCleanViewRequest());

  installAIRebuildHooks(parts.alerts);
  return programDelegateOptions(parts);
}

}  // namespace quorvel
