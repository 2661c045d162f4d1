/*
 * Builds the two pages and joins their widgets to the model and the host. On the add-sources page
 * a tile press goes from the launcher to the model's selectAction(), and the choice comes back
 * through the model's onSelectAction to the host's callback of the same name; the status text is
 * redrawn when the model reports a change. The completion page has no model: its button leads
 * straight to onStartFullTour.
 */
#include "ui/qt/onboarding/OnboardingSourcesPageViews.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

#include "ui/qt/SourceLauncherView.h"
#include "ui/qt/onboarding/OnboardingPageStyle.h"

namespace quorvel {

namespace OnboardingStyle = OnboardingPageStyle;

OnboardingAddSourcesPageView::OnboardingAddSourcesPageView(const OnboardingServices& services,
                                                           QWidget* parent)
    : QWidget(parent) {
  using Model = OnboardingAddSourcesPageModel;
  launcher_ =
      new SourceLauncherView(std::string(Model::kLauncherTitle), std::string(Model::kLauncherSubtitle),
                             SourceLauncherView::ContentAlignment::leading, this);
  status_ = OnboardingStyle::makeLabel("", 11, false, true, this);
  QVBoxLayout* column = OnboardingStyle::makeCenteredColumn(*this, 12, 24, kMaximumWidth);
  column->addWidget(launcher_);
  column->addWidget(status_);

  model_ = Model::create(services, [this] { return parentWidget() != nullptr; });
  // The host's callback is looked up when a tile is chosen, not here, so the host may set it after
  // the page is built.
  model_->onSelectAction = [this](SourceLaunchAction action) {
    if (onSelectAction) onSelectAction(action);
  };
  model_->onUserSourceAvailabilityChanged = [this](bool has) {
    if (onUserSourceAvailabilityChanged) onUserSourceAvailabilityChanged(has);
  };
  model_->onChanged = [this] { OnboardingStyle::applyStatus(*status_, model_->status()); };
  // onChanged covers later changes; the status the model starts with has to be drawn once by hand.
  OnboardingStyle::applyStatus(*status_, model_->status());
  // Qt deletes the launcher after this class's own members are gone, so it can outlive model_; the
  // expired pointer then makes a tile do nothing.
  launcher_->onSelectAction = [model = std::weak_ptr<Model>(model_)](SourceLaunchAction action) {
    if (auto self = model.lock()) self->selectAction(action);
  };
}

OnboardingCompletionPageView::OnboardingCompletionPageView(QWidget* parent) : QWidget(parent) {
  QVBoxLayout* column = OnboardingStyle::makeCenteredColumn(*this, 12, 24, kMaximumWidth);
  title_ = OnboardingStyle::makeLabel(OnboardingCompletionPage::kTitle, 16, true, false, this);
  body_ = OnboardingStyle::makeLabel(OnboardingCompletionPage::kBody, 13, false, true, this);
  OnboardingStyle::applyTone(*body_, OnboardingTone::secondary);
  startFullTour_ =
      new QPushButton(OnboardingStyle::qtText(OnboardingCompletionPage::kStartFullTourTitle), this);
  column->addWidget(title_, 0, Qt::AlignLeft);
  column->addWidget(body_);
  column->addWidget(startFullTour_, 0, Qt::AlignLeft);
  connect(startFullTour_, &QPushButton::clicked, this, [this] { startFullTourTapped(); });
}

void OnboardingCompletionPageView::startFullTourTapped() {
  if (onStartFullTour) onStartFullTour();
}

}  // namespace quorvel
