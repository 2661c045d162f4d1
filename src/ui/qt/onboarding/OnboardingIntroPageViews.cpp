#include "ui/qt/onboarding/OnboardingIntroPageViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/qt/onboarding/OnboardingPageStyle.h"

namespace quorvel {

namespace OnboardingStyle = OnboardingPageStyle;

namespace {
constexpr int kIntroPageSideMargin = 24;
}  // namespace

OnboardingWelcomePageView::OnboardingWelcomePageView(QWidget* parent) : QWidget(parent) {
  QVBoxLayout* column = OnboardingStyle::makeCenteredColumn(*this, 0, kIntroPageSideMargin, 0);
  text_ = OnboardingStyle::makeLabel(OnboardingWelcomePage::kText, 14, false, true, this);
  text_->setAlignment(Qt::AlignCenter);
  column->addWidget(text_);
}

OnboardingDemoPageView::OnboardingDemoPageView(const OnboardingServices& services, QWidget* parent)
    : QWidget(parent), model_(OnboardingDemoPageModel::create(services)) {
  QVBoxLayout* column = OnboardingStyle::makeCenteredColumn(*this, 10, kIntroPageSideMargin, 0);
  title_ = OnboardingStyle::makeLabel(OnboardingDemoPageModel::kTitle, 16, true, false, this);
  body_ = OnboardingStyle::makeLabel(OnboardingDemoPageModel::kBody, 13, false, true, this);
  OnboardingStyle::applyTone(*body_, OnboardingTone::secondary);
  status_ = OnboardingStyle::makeLabel("", 12, false, true, this);
  OnboardingStyle::applyTone(*status_, OnboardingTone::secondary);
  // A busy indicator without a value: it animates while shown.
  spinner_ = new QProgressBar(this);
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(16, 16);
  spinner_->setVisible(false);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  row->addWidget(status_, 1, Qt::AlignVCenter);
  column->addWidget(title_, 0, Qt::AlignLeft);
  column->addWidget(body_);
  column->addLayout(row);

  model_->onChanged = [this] { update(); };
  model_->onBusyStateChanged = [this](bool busy) {
    if (onBusyStateChanged) onBusyStateChanged(busy);
  };
}

void OnboardingDemoPageView::update() {
  spinner_->setVisible(model_->isBusy());
  OnboardingStyle::applyStatus(*status_, model_->status());
}

OnboardingWalkthroughPageView::OnboardingWalkthroughPageView(const OnboardingServices& services,
                                                             QWidget* parent)
    : QWidget(parent), model_(OnboardingWalkthroughPageModel::create(services)) {
  QVBoxLayout* column = OnboardingStyle::makeCenteredColumn(*this, 10, kIntroPageSideMargin, 0);
  title_ = OnboardingStyle::makeLabel(OnboardingWalkthroughPageModel::kTitle, 16, true, false, this);
  body_ = OnboardingStyle::makeLabel(OnboardingWalkthroughPageModel::kBody, 13, false, true, this);
  OnboardingStyle::applyTone(*body_, OnboardingTone::secondary);
  status_ = OnboardingStyle::makeLabel("", 12, false, true, this);
  OnboardingStyle::applyTone(*status_, OnboardingTone::secondary);
  replay_ = new QPushButton(OnboardingStyle::qtText(OnboardingWalkthroughPageModel::kReplayTitle), this);
  column->addWidget(title_, 0, Qt::AlignLeft);
  column->addWidget(body_);
  column->addWidget(status_);
  column->addWidget(replay_, 0, Qt::AlignLeft);
  connect(replay_, &QPushButton::clicked, this, [this] { replayTapped(); });
  model_->onChanged = [this] { OnboardingStyle::applyStatus(*status_, model_->status()); };
}

}  // namespace quorvel
