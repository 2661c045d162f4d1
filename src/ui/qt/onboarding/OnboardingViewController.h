// The onboarding window's content: the hero picture, title and subtitle over the page of the step
// shown and the navigation row (Quit, Back, Next), drawn from OnboardingStepController, which it
// owns with the six pages. Main thread only.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>

#include "ui/onboarding/OnboardingServices.h"
#include "ui/onboarding/OnboardingStepController.h"

class QLabel;
class QPushButton;

namespace quorvel {

class OnboardingAddSourcesPageView;
class OnboardingCompletionPageView;
class OnboardingDemoPageView;
class OnboardingSettingsPageView;
class OnboardingWalkthroughPageView;
class OnboardingWelcomePageView;

class OnboardingViewController final : public QWidget, private OnboardingStepSurface {
 public:
  static constexpr int kHeroSide = 240;
  static constexpr int kHeroCornerRadius = 24;
  static constexpr int kMaximumContentWidth = 860;
  static constexpr int kPageFadeMilliseconds = 120;
  static constexpr int kHeroFadeMilliseconds = 140;

  // The pages work with pageServices, the steps with stepServices; both are kept here.
  OnboardingViewController(OnboardingServices pageServices, OnboardingStepController::Services stepServices,
                           QWidget* parent = nullptr);
  ~OnboardingViewController() override;

  OnboardingStepController& controller() const { return *controller_; }
  // The view the intro movie lands on.
  QLabel& heroTarget() const { return *hero_; }

  QLabel& titleLabel() const { return *title_; }
  QLabel& subtitleLabel() const { return *subtitle_; }
  QPushButton& backButton() const { return *back_; }
  QPushButton& nextButton() const { return *next_; }
  QPushButton& quitButton() const { return *quit_; }
  // The page shown now.
  QWidget* currentPage() const { return currentPage_; }
  QWidget& pageView(OnboardingStep step) const;
  OnboardingAddSourcesPageView& sourcesPage() const { return *sourcesPage_; }
  OnboardingCompletionPageView& completionPage() const { return *completionPage_; }
  OnboardingDemoPageView& demoPage() const { return *demoPage_; }
  OnboardingWalkthroughPageView& walkthroughPage() const { return *walkthroughPage_; }
  OnboardingSettingsPageView& settingsPage() const { return *settingsPage_; }

 private:
  // ---- OnboardingStepSurface ----
  void showPage(OnboardingStep step, bool animated) override;
  void applyHeader(const OnboardingHeader& header) override;
  void applyNavigation(const OnboardingNavigation& navigation) override;
  void hideHero() override;
  void revealHero(const std::optional<IntroImage>& image) override;
  bool isDemoBusy() const override;
  void beginDemoInstallIfNeeded() override;
  void endWalkthroughExcerpt() override;
  asio::awaitable<bool> applySettingsSelections() override;
  bool hasUserContentSource() const override;
  void refreshUserSourceState() override;
  void enableSafariStatusRefresh() override;

  void setHeroOpacity(double opacity);
  // The page's first control that Tab reaches, or else this view, which passes Return on.
  void focusPageOrHolder();

  // Shared with a settings apply still running when the window goes.
  std::shared_ptr<const OnboardingServices> pageServices_;
  QLabel* hero_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QWidget* pageContainer_ = nullptr;
  QPushButton* quit_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* next_ = nullptr;
  OnboardingWelcomePageView* welcomePage_ = nullptr;
  OnboardingDemoPageView* demoPage_ = nullptr;
  OnboardingWalkthroughPageView* walkthroughPage_ = nullptr;
  OnboardingSettingsPageView* settingsPage_ = nullptr;
  OnboardingAddSourcesPageView* sourcesPage_ = nullptr;
  OnboardingCompletionPageView* completionPage_ = nullptr;
  QWidget* currentPage_ = nullptr;
  // A step's page was put in: the next navigation places the focus (on Next when it can be pressed).
  bool placeFocusAfterNavigation_ = false;
  std::shared_ptr<OnboardingStepController> controller_;
};

}  // namespace quorvel
