// The add-sources and completion pages of onboarding. The add-sources page shows the source
// launcher and its status text over OnboardingAddSourcesPageModel and hands each chosen tile to
// its host; it counts as shown while it sits in the onboarding window (has a parent). Main thread
// only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "ui/onboarding/OnboardingSourcesPages.h"

class QLabel;
class QPushButton;

namespace quorvel {

class SourceLauncherView;

class OnboardingAddSourcesPageView final : public QWidget {
 public:
  static constexpr int kMaximumWidth = 860;

  // Registers the observers and shows the text of a Set without a content source. services and
  // everything they name must outlive the page.
  explicit OnboardingAddSourcesPageView(const OnboardingServices& services, QWidget* parent = nullptr);

  void refreshUserSourceState() { model_->refreshUserSourceState(); }
  void enableSafariStatusRefresh() { model_->enableSafariStatusRefresh(); }
  bool hasUserContentSource() const { return model_->hasUserContentSource(); }

  // The launcher's choice, unchanged; a tile does nothing while unset.
  std::function<void(SourceLaunchAction)> onSelectAction;
  // Called with the new answer whenever it changes.
  std::function<void(bool)> onUserSourceAvailabilityChanged;

  SourceLauncherView& sourceLauncherView() const { return *launcher_; }
  QLabel& statusLabel() const { return *status_; }
  OnboardingAddSourcesPageModel& model() const { return *model_; }

 private:
  SourceLauncherView* launcher_;
  QLabel* status_;
  std::shared_ptr<OnboardingAddSourcesPageModel> model_;
};

class OnboardingCompletionPageView final : public QWidget {
 public:
  static constexpr int kMaximumWidth = 680;

  explicit OnboardingCompletionPageView(QWidget* parent = nullptr);

  // Calls onStartFullTour when it is set.
  void startFullTourTapped();
  std::function<void()> onStartFullTour;

  QLabel& titleLabel() const { return *title_; }
  QLabel& bodyLabel() const { return *body_; }
  QPushButton& startFullTourButton() const { return *startFullTour_; }

 private:
  QLabel* title_;
  QLabel* body_;
  QPushButton* startFullTour_;
};

}  // namespace quorvel
