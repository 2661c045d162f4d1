// The onboarding window in Qt: a window-modal dialog "Welcome to tessaro" on the main window,
// opened with open() (its finished signal is the sheet's end; no nested event loop), holding the
// step controller's content view; the floating hint over the main window during the walkthrough
// excerpt; the excerpt's watchers as one application-wide event filter (mouse presses passed on,
// Escape swallowed only while an excerpt runs, the program losing the activation counting as a
// click elsewhere); and the intro overlay over the main window. Main thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "ui/onboarding/OnboardingServices.h"
#include "ui/onboarding/OnboardingStepController.h"
#include "ui/onboarding/OnboardingWindowController.h"
#include "ui/qt/onboarding/QtIntroOverlay.h"

namespace quorvel {

class OnboardingViewController;
class SourceLaunchFlows;

class QtOnboardingWindow final : public OnboardingWindowSurface {
 public:
  static constexpr const char* kTitle = "Welcome to tessaro";
  static constexpr int kWidth = 860;
  static constexpr int kHeight = 680;
  static constexpr int kMinimumWidth = 700;
  static constexpr int kMinimumHeight = 620;
  static constexpr int kMaximumWidth = 980;
  static constexpr int kMaximumHeight = 760;
  static constexpr int kHintFadeInMilliseconds = 180;
  static constexpr int kHintFadeOutMilliseconds = 160;
  static constexpr int kHintSideMargin = 24;
  static constexpr const char* kHintTitle = "Short walkthrough is auto-playing";
  static constexpr const char* kHintDetail = "Click anywhere or press Esc to skip";

  struct Services {
    OnboardingServices pages;
    // Its launch flows are made below.
    OnboardingStepController::Services steps;
    // The add-sources tiles' flows with their sheets on the window the function gives; a sheet
    // that handed a source over calls the second function. None: those tiles do nothing.
    std::function<std::unique_ptr<SourceLaunchFlows>(std::function<QWidget*()> sheetHost,
                                                     std::function<void()> onSourceHandedOver)>
        makeLaunchFlows;
    QtIntroOverlay::Options intro;
  };

  // The dialog is made on the parent window (the main window) and shown by beginSheet().
  QtOnboardingWindow(QWidget& parentWindow, Services services);
  ~QtOnboardingWindow() override;

  QDialog& dialog() const { return *dialog_; }
  OnboardingViewController& view() const { return *view_; }
  // The hint while it shows.
  QWidget* excerptHint() const { return hint_; }
  QtIntroOverlay* lastIntroOverlay() const { return lastIntroOverlay_; }
  bool hasExcerptMonitors() const { return static_cast<bool>(monitor_); }

  // ---- OnboardingWindowSurface ----
  OnboardingStepController& stepController() override;
  void setSheetDidEnd(std::function<void()> handler) override { sheetDidEnd_ = std::move(handler); }
  bool isAttachedAsSheet() const override;
  bool hasSheetHost() const override;
  bool beginSheet() override;
  bool beginSheetOnAnyHost() override;
  void orderFrontFreeStanding() override;
  void endSheet() override;
  void close() override;
  bool showExcerptHint() override;
  void hideExcerptHint(bool animated) override;
  void installExcerptMonitors(OnboardingExcerptMonitorHandlers handlers) override;
  void removeExcerptMonitors() override;
  std::unique_ptr<OnboardingIntroOverlay> makeIntroOverlay(
      OnboardingIntroOverlay::Callbacks callbacks) override;

 private:
  class ExcerptMonitor;

  QWidget* hintHost() const;
  void hangOn(QWidget& host);

  Services services_;
  std::unique_ptr<SourceLaunchFlows> launchFlows_;
  QPointer<QDialog> dialog_;
  OnboardingViewController* view_ = nullptr;
  std::function<void()> sheetDidEnd_;
  QPointer<QWidget> hint_;
  std::unique_ptr<ExcerptMonitor> monitor_;
  QtIntroOverlay* lastIntroOverlay_ = nullptr;
};

// A controller with its Qt window on the parent window.
std::shared_ptr<OnboardingWindowController> makeQtOnboardingWindowController(
    QWidget& parentWindow, QtOnboardingWindow::Services windowServices,
    OnboardingWindowController::Services controllerServices);

}  // namespace quorvel
