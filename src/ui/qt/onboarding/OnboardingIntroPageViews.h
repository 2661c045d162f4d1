// The welcome, demo and walkthrough pages of onboarding: plain widgets over their models, made by
// the onboarding step controller and living as long as it does. Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "ui/onboarding/OnboardingIntroPages.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace quorvel {

class OnboardingWelcomePageView final : public QWidget {
 public:
  explicit OnboardingWelcomePageView(QWidget* parent = nullptr);
  QLabel& textLabel() const { return *text_; }

 private:
  QLabel* text_;
};

class OnboardingDemoPageView final : public QWidget {
 public:
  // services and everything they name must outlive the page.
  explicit OnboardingDemoPageView(const OnboardingServices& services, QWidget* parent = nullptr);

  bool isBusy() const { return model_->isBusy(); }
  void setBusy(bool busy) { model_->setBusy(busy); }
  // Called on every entry into the demo step; installs at most once per page.
  void beginInstallIfNeeded() { model_->beginInstallIfNeeded(); }
  // Set by the step controller, which disables Next while busy.
  std::function<void(bool)> onBusyStateChanged;

  QLabel& titleLabel() const { return *title_; }
  QLabel& bodyLabel() const { return *body_; }
  QLabel& statusLabel() const { return *status_; }
  // Spinning while busy, hidden otherwise.
  QProgressBar& spinner() const { return *spinner_; }
  OnboardingDemoPageModel& model() const { return *model_; }

 private:
  void update();

  QLabel* title_;
  QLabel* body_;
  QLabel* status_;
  QProgressBar* spinner_;
  std::shared_ptr<OnboardingDemoPageModel> model_;
};

class OnboardingWalkthroughPageView final : public QWidget {
 public:
  // services and everything they name must outlive the page.
  explicit OnboardingWalkthroughPageView(const OnboardingServices& services, QWidget* parent = nullptr);

  void beginExcerpt() { model_->beginExcerpt(); }
  void replayTapped() { model_->replayTapped(); }
  void endExcerpt() { model_->endExcerpt(); }

  QLabel& titleLabel() const { return *title_; }
  QLabel& bodyLabel() const { return *body_; }
  QLabel& statusLabel() const { return *status_; }
  QPushButton& replayButton() const { return *replay_; }

 private:
  QLabel* title_;
  QLabel* body_;
  QLabel* status_;
  QPushButton* replay_;
  std::shared_ptr<OnboardingWalkthroughPageModel> model_;
};

}  // namespace quorvel
