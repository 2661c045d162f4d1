// The main window's onboarding: shows the onboarding window as a sheet on the program's main
// window, with the program's services behind its pages, and closes a shown one on request (the
// delegate's deep links). Holds the one controller whose onboarding shows. Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/window/MainWindowPanes.h"
#include "ui/onboarding/OnboardingWindowController.h"

namespace quorvel {

class AlertPresenter;
class AppEnvironment;
class SourceLaunchFlows;

class QtOnboardingPresenter final : public OnboardingPresenting {
 public:
  // The add-sources tiles' flows, their sheets on the window the first function gives.
  using MakeLaunchFlows = std::function<std::unique_ptr<SourceLaunchFlows>(
      std::function<QWidget*()> sheetHost, std::function<void()> onSourceHandedOver)>;

  // The environment, alerts and main window outlive the presenter.
  QtOnboardingPresenter(QWidget& mainWindow, AppEnvironment& environment, AlertPresenter& alerts,
                        MakeLaunchFlows makeLaunchFlows);
  ~QtOnboardingPresenter() override;

  // The window is the main window this presenter was made for.
  void present(MainWindowSurface& window, bool forceIntroReplay) override;
  void dismissIfPresented() { presenter_.dismissIfPresented(); }
  OnboardingWindowController* activeController() const { return presenter_.activeController(); }

  // The program's quit path, which Quit in onboarding takes; nothing when unset.
  void setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

 private:
  std::shared_ptr<OnboardingWindowController> makeController();

  QPointer<QWidget> mainWindow_;
  AppEnvironment& environment_;
  AlertPresenter& alerts_;
  MakeLaunchFlows makeLaunchFlows_;
  std::function<void()> terminate_;
  OnboardingWindowPresenter presenter_;
};

}  // namespace quorvel
