// The add flows of a host of the launcher tiles (the Sources pane, onboarding): the Mail and
// Feedbin set-up sheets open on the window the host names, the Safari tile's instructions say why
// there is no Safari, and the Chromium tile runs the program's one install flow. Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string_view>

#include "ui/SourceLaunchFlows.h"
#include "ui/qt/sources/QtSourcePanelSheets.h"

namespace quorvel {

class AlertPresenter;
class ChromeExtensionInstallFlow;
class SourceSetupFlows;
class SourcesCoordinating;
class SourcesDatabase;

class QtSourceLaunchFlows final : public SourceLaunchFlows {
 public:
  // sheetHost is asked on every sheet; onSourceHandedOver runs after a sheet handed a source over.
  // A null database is the program's.
  QtSourceLaunchFlows(std::function<QWidget*()> sheetHost, AlertPresenter* alerts,
                      SourcesCoordinating* coordinator, SourcesDatabase* database,
                      std::shared_ptr<ChromeExtensionInstallFlow> chromeInstall,
                      std::function<void()> onSourceHandedOver);
  ~QtSourceLaunchFlows() override;

  void presentMailPanel() override;
  void presentFeedbinPanelIfAllowed() override;
  void showSafariExtensionInstructions(std::string_view trigger) override;
  void runChromeExtensionInstallFlow(std::string_view trigger) override;

 private:
  QtSourcePanelSheets sheets_;
  std::unique_ptr<SourceSetupFlows> flows_;
};

}  // namespace quorvel
