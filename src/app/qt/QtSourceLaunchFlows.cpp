/*
 * Connects the launcher tiles' interface to a SourceSetupFlows object that does the work: the
 * constructor gathers the collaborators, and the four methods only forward. The address of sheets_
 * goes into those collaborators, so sheets_ must outlive flows_; declared before it, it is built
 * first and destroyed last.
 */
#include "app/qt/QtSourceLaunchFlows.h"

#include <utility>

#include "database/SourcesDatabase.h"
#include "platform/MainQueue.h"
#include "ui/sources/ChromeExtensionInstallFlow.h"
#include "ui/sources/SourceSetupFlows.h"

namespace quorvel {

QtSourceLaunchFlows::QtSourceLaunchFlows(std::function<QWidget*()> sheetHost, AlertPresenter* alerts,
                                         SourcesCoordinating* coordinator, SourcesDatabase* database,
                                         std::shared_ptr<ChromeExtensionInstallFlow> chromeInstall,
                                         std::function<void()> onSourceHandedOver)
    : sheets_(std::move(sheetHost)) {
  SourceSetupFlows::Collaborators flows;
  flows.mainQueue = &platform::MainQueue::shared();
  flows.alerts = alerts;
  flows.panels.coordinator = coordinator;
  flows.panels.database = database != nullptr ? database : &SourcesDatabase::shared();
  flows.panels.sheets = &sheets_;
  flows.onSourceHandedOver = std::move(onSourceHandedOver);
  flows.chromeInstall = std::move(chromeInstall);
  flows_ = std::make_unique<SourceSetupFlows>(std::move(flows));
}

// Defined here, where SourceSetupFlows is a complete type: the header only declares it, and
// unique_ptr needs the full type to delete it.
QtSourceLaunchFlows::~QtSourceLaunchFlows() = default;

void QtSourceLaunchFlows::presentMailPanel() { flows_->presentMailPanel(); }

void QtSourceLaunchFlows::presentFeedbinPanelIfAllowed() { flows_->presentFeedbinPanelIfAllowed(); }

void QtSourceLaunchFlows::showSafariExtensionInstructions(std::string_view trigger) {
  flows_->showSafariExtensionInstructions(trigger);
}

void QtSourceLaunchFlows::runChromeExtensionInstallFlow(std::string_view trigger) {
  flows_->runChromeExtensionInstallFlow(trigger);
}

}  // namespace quorvel
