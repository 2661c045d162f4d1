/*
 * Lays out the hero, header, page area and navigation row, and carries out what the step
 * controller asks for through OnboardingStepSurface. Clicks and page callbacks go to the
 * controller, which draws through showPage(), applyHeader() and applyNavigation(). The six pages
 * are made at once and kept; a step change swaps which of them is in the layout. showPage() leaves
 * a flag that the next applyNavigation() uses up to place the keyboard focus, so the page has to
 * come before its navigation.
 */
#include "ui/qt/onboarding/OnboardingViewController.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegion>
#include <QVBoxLayout>

#include <utility>

#include "ui/qt/BundledIcons.h"
#include "ui/qt/onboarding/OnboardingIntroPageViews.h"
#include "ui/qt/onboarding/OnboardingPageStyle.h"
#include "ui/qt/onboarding/OnboardingSettingsPageView.h"
#include "ui/qt/onboarding/OnboardingSourcesPageViews.h"
#include "ui/qt/onboarding/QtIntroAnimationView.h"

namespace quorvel {

namespace {

constexpr int kOnboardingOuterMargin = 24;
constexpr int kOnboardingSideMargin = 16;

// The widget owns the effect and the effect owns the animation. setGraphicsEffect() deletes the
// effect that was there, so a fade begun during another one ends the first instead of running
// beside it.
void onboardingFadeIn(QWidget& widget, int milliseconds) {
  auto* effect = new QGraphicsOpacityEffect(&widget);
  effect->setOpacity(0);
  widget.setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", effect);
  fade->setDuration(milliseconds);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  fade->setEasingCurve(QEasingCurve::InOutQuad);
  // The effect goes at the end: a widget with an effect draws through an off-screen picture.
  QObject::connect(fade, &QPropertyAnimation::finished, &widget,
                   [&widget] { widget.setGraphicsEffect(nullptr); });
  fade->start();
}

}  // namespace

OnboardingViewController::OnboardingViewController(OnboardingServices pageServices,
                                                   OnboardingStepController::Services stepServices,
                                                   QWidget* parent)
    : QWidget(parent), pageServices_(std::make_shared<const OnboardingServices>(std::move(pageServices))) {
  setObjectName("quorvel.onboarding.content");
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(kOnboardingSideMargin, 0, kOnboardingSideMargin, 0);
  // The content guide: centred, at most 860 wide.
  auto* guide = new QWidget(this);
  guide->setMaximumWidth(kMaximumContentWidth);
  outer->addWidget(guide, 1);
  auto* column = new QVBoxLayout(guide);
  column->setContentsMargins(0, kOnboardingOuterMargin, 0, kOnboardingOuterMargin);
  column->setSpacing(0);

  hero_ = new QLabel(guide);
  hero_->setObjectName("quorvel.onboarding.hero");
  hero_->setFixedSize(kHeroSide, kHeroSide);
  hero_->setScaledContents(true);
  hero_->setAccessibleName("Intro animation thumbnail");
  // The program's picture drawn at the hero's own size, so it stays sharp.
  hero_->setPixmap(programPicture(kHeroSide, devicePixelRatioF()));
  // Corners rounded at 24, clipping the picture.
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(0, 0, kHeroSide, kHeroSide), kHeroCornerRadius, kHeroCornerRadius);
  // A mask has whole-pixel edges, so the curve is turned into an integer polygon. With a side of
  // 240 and a radius of 24, the straight part of each edge is 192 long.
  hero_->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
  title_ = OnboardingPageStyle::makeLabel("", 20, true, false, guide);
  title_->setAlignment(Qt::AlignCenter);
  subtitle_ = OnboardingPageStyle::makeLabel("", 13, false, true, guide);
  subtitle_->setAlignment(Qt::AlignCenter);
  OnboardingPageStyle::applyTone(*subtitle_, OnboardingTone::secondary);
  column->addWidget(hero_, 0, Qt::AlignHCenter);
  column->addSpacing(16);
  column->addWidget(title_);
  column->addSpacing(4);
  column->addWidget(subtitle_);
  column->addSpacing(24);

  pageContainer_ = new QWidget(guide);
  pageContainer_->setObjectName("quorvel.onboarding.pages");
  auto* pages = new QVBoxLayout(pageContainer_);
  pages->setContentsMargins(0, 0, 0, 0);
  // The stretch gives the page area all the height left over, which keeps the navigation row at
  // the bottom however tall the page is.
  column->addWidget(pageContainer_, 1);
  column->addSpacing(24);

  auto* nav = new QWidget(guide);
  nav->setMinimumHeight(44);
  auto* navRow = new QHBoxLayout(nav);
  navRow->setContentsMargins(0, 0, 0, 0);
  navRow->setSpacing(8);
  quit_ = new QPushButton(OnboardingPageStyle::qtText(OnboardingStepController::kQuitTitle), nav);
  back_ = new QPushButton(OnboardingPageStyle::qtText(OnboardingStepController::kBackTitle), nav);
  next_ = new QPushButton(OnboardingPageStyle::qtText(OnboardingStepController::kNextTitle), nav);
  // Return means Next wherever the focus is: the dialog's default button. Quit and Back take
  // Return only through it, so a focus that lands on them (a press of Tab) never makes Return quit.
  next_->setDefault(true);
  quit_->setAutoDefault(false);
  back_->setAutoDefault(false);
  navRow->addWidget(quit_, 0, Qt::AlignVCenter);
  navRow->addWidget(back_, 0, Qt::AlignVCenter);
  navRow->addStretch(1);
  navRow->addWidget(next_, 0, Qt::AlignVCenter);
  column->addWidget(nav);

  welcomePage_ = new OnboardingWelcomePageView(pageContainer_);
  demoPage_ = new OnboardingDemoPageView(*pageServices_, pageContainer_);
  walkthroughPage_ = new OnboardingWalkthroughPageView(*pageServices_, pageContainer_);
  settingsPage_ = new OnboardingSettingsPageView(*pageServices_, pageContainer_);
  sourcesPage_ = new OnboardingAddSourcesPageView(*pageServices_, pageContainer_);
  completionPage_ = new OnboardingCompletionPageView(pageContainer_);
  for (QWidget* page : {static_cast<QWidget*>(welcomePage_), static_cast<QWidget*>(demoPage_),
                        static_cast<QWidget*>(walkthroughPage_), static_cast<QWidget*>(settingsPage_),
                        static_cast<QWidget*>(sourcesPage_), static_cast<QWidget*>(completionPage_)}) {
    // A child that was never hidden explicitly appears together with its parent, so without this
    // all six pages would show at once, outside the layout.
    page->hide();
  }

  controller_ = OnboardingStepController::create(stepServices, *this);
  // The pages keep these callbacks, so they hold the controller weakly: a callback neither keeps
  // it alive nor reaches it after it is gone.
  const std::weak_ptr<OnboardingStepController> weak = controller_;
  demoPage_->onBusyStateChanged = [weak](bool busy) {
    if (auto controller = weak.lock()) controller->demoBusyStateChanged(busy);
  };
  sourcesPage_->onSelectAction = [weak](SourceLaunchAction action) {
    if (auto controller = weak.lock()) controller->sourceActionSelected(action);
  };
  // The new answer is dropped here; the controller can ask for it through hasUserContentSource().
  sourcesPage_->onUserSourceAvailabilityChanged = [weak](bool) {
    if (auto controller = weak.lock()) controller->userSourceAvailabilityChanged();
  };
  completionPage_->onStartFullTour = [weak] {
    if (auto controller = weak.lock()) controller->finishOnboarding(true);
  };
  connect(quit_, &QPushButton::clicked, this, [this] { controller_->quitTapped(); });
  connect(back_, &QPushButton::clicked, this, [this] { controller_->backTapped(); });
  connect(next_, &QPushButton::clicked, this, [this] { controller_->nextTapped(); });
  // Comes last, because the surface methods the controller calls use the labels, buttons and pages
  // made above without checking all of them for null.
  controller_->loadView();
}

OnboardingViewController::~OnboardingViewController() {
  // The pages refer to the services kept here: they go first.
  delete pageContainer_;
  // Left to Qt, the pages would be deleted in the QWidget base destructor, after pageServices_ is
  // released. The pointers are cleared because controller_ is still alive here and is destroyed
  // after this body; the surface methods that need a page test for null.
  pageContainer_ = nullptr;
  currentPage_ = nullptr;
  welcomePage_ = nullptr;
  demoPage_ = nullptr;
  walkthroughPage_ = nullptr;
  settingsPage_ = nullptr;
  sourcesPage_ = nullptr;
  completionPage_ = nullptr;
}

QWidget& OnboardingViewController::pageView(OnboardingStep step) const {
  switch (step) {
    case OnboardingStep::welcome:
      return *welcomePage_;
    case OnboardingStep::demo:
      return *demoPage_;
    case OnboardingStep::walkthrough:
      return *walkthroughPage_;
    case OnboardingStep::settings:
      return *settingsPage_;
    case OnboardingStep::sources:
      return *sourcesPage_;
    case OnboardingStep::completion:
      return *completionPage_;
  }
  // Reached just for a value that matches no case; a reference has to be returned all the same.
  return *welcomePage_;
}

// ---- OnboardingStepSurface ---------------------------------------------------------------------------

void OnboardingViewController::showPage(OnboardingStep step, bool animated) {
  if (pageContainer_ == nullptr) return;
  QWidget& page = pageView(step);
  // On the first call there is no page to take out, and showing the same step again leaves its
  // page visible. A page taken out stays a hidden child of the container, so its contents are
  // kept.
  if (currentPage_ != nullptr && currentPage_ != &page) {
    pageContainer_->layout()->removeWidget(currentPage_);
    currentPage_->hide();
  }
  pageContainer_->layout()->addWidget(&page);
  page.show();
  currentPage_ = &page;
  if (animated) onboardingFadeIn(page, kPageFadeMilliseconds);
  // Placed once the step's navigation is applied: Next may not be pressable on the new step.
  placeFocusAfterNavigation_ = true;
}

void OnboardingViewController::applyHeader(const OnboardingHeader& header) {
  title_->setText(OnboardingPageStyle::qtText(header.title));
  subtitle_->setText(OnboardingPageStyle::qtText(header.subtitle));
  // Hiding the hero gives its height back to the column, unlike hideHero(), which makes it
  // transparent.
  hero_->setVisible(header.showsHero);
}

void OnboardingViewController::applyNavigation(const OnboardingNavigation& navigation) {
  quit_->setEnabled(true);
  back_->setVisible(navigation.backVisible);
  back_->setEnabled(navigation.backEnabled);
  back_->setText(OnboardingPageStyle::qtText(OnboardingStepController::kBackTitle));
  next_->setText(OnboardingPageStyle::qtText(navigation.nextTitle));
  // Disabling the button with the focus would hand it to the next in the chain, which is Quit.
  const bool nextHadFocus = next_->hasFocus();
  if (!navigation.nextEnabled && nextHadFocus) focusPageOrHolder();
  next_->setEnabled(navigation.nextEnabled);
  // The flag is used up by the first navigation after a page change; later updates of the same
  // step leave the focus where the user put it, unless it is parked.
  const bool placing = std::exchange(placeFocusAfterNavigation_, false);
  const QWidget* focused = window()->focusWidget();
  // Parked means that no control in use has the focus: it is on this view, nowhere, or on a hidden
  // widget such as a Back button that has just gone.
  const bool focusParked = focused == this || focused == nullptr || !focused->isVisible();
  // Example: a step opens with Next disabled, so the focus goes to the page's first control. When
  // Next becomes enabled while the user is in that control, placing is false and the focus is not
  // parked, so it stays. Had the page offered no control, the focus would be on this view and
  // would now move to Next.
  if (placing || (navigation.nextEnabled && focusParked)) {
    if (navigation.nextEnabled) {
      next_->setFocus(Qt::OtherFocusReason);
    } else {
      focusPageOrHolder();
    }
  }
}

void OnboardingViewController::focusPageOrHolder() {
  if (currentPage_ != nullptr) {
    // The search includes nested widgets and follows the object tree, not the tab order, so the
    // order in which a page creates its controls decides which one is found first.
    for (QWidget* control : currentPage_->findChildren<QWidget*>()) {
      // TabFocus is a bit that StrongFocus contains and ClickFocus does not. isVisibleTo() asks
      // about the page rather than the screen, so this also works before the window is shown.
      if ((control->focusPolicy() & Qt::TabFocus) && control->isVisibleTo(currentPage_) &&
          control->isEnabled()) {
        control->setFocus(Qt::OtherFocusReason);
        return;
      }
    }
  }
  // The content itself holds the focus: Return reaches the dialog's default button from it.
  setFocus(Qt::OtherFocusReason);
}

void OnboardingViewController::setHeroOpacity(double opacity) {
  // The new effect replaces the one in place and so also ends a fade still running on the hero.
  auto* effect = new QGraphicsOpacityEffect(hero_);
  effect->setOpacity(opacity);
  hero_->setGraphicsEffect(effect);
}

// Transparent, not hidden: the hero keeps its place in the layout, so heroTarget() still has the
// geometry the movie lands on.
void OnboardingViewController::hideHero() { setHeroOpacity(0); }

void OnboardingViewController::revealHero(const std::optional<IntroImage>& image) {
  QPixmap picture;
  if (image) picture = QPixmap::fromImage(QtIntroAnimationView::toQImage(*image));
  // Covers both a missing image and one that toQImage() turns down as empty or too short.
  if (picture.isNull()) picture = programPicture(kHeroSide, devicePixelRatioF());
  hero_->setPixmap(picture);
  // The fade's effect replaces the one from hideHero() and is removed at the end, which leaves the
  // hero fully opaque.
  onboardingFadeIn(*hero_, kHeroFadeMilliseconds);
}

bool OnboardingViewController::isDemoBusy() const { return demoPage_ != nullptr && demoPage_->isBusy(); }

void OnboardingViewController::beginDemoInstallIfNeeded() {
  if (demoPage_ != nullptr) demoPage_->beginInstallIfNeeded();
}

void OnboardingViewController::endWalkthroughExcerpt() {
  if (walkthroughPage_ != nullptr) walkthroughPage_->endExcerpt();
}

asio::awaitable<bool> OnboardingViewController::applySettingsSelections() {
  // This is a coroutine, so the test runs when the result is awaited, not when the method is
  // called; with the page gone the answer is false, as for a key that could not be stored.
  if (settingsPage_ == nullptr) co_return false;
  // The model outlives this call even when the window goes meanwhile.
  std::shared_ptr<OnboardingSettingsPageModel> model = settingsPage_->model().shared_from_this();
  // Held in the coroutine frame, so the services object lasts until the apply is over even if the
  // destructor releases pageServices_ first.
  const std::shared_ptr<const OnboardingServices> services = pageServices_;
  // No Set is named, which means the current one. An asio awaitable is lazy: the model starts its
  // work at the co_await below, and from there on no member of this view is used.
  auto applying = model->applySelections(std::nullopt);
  co_return co_await std::move(applying);
}

bool OnboardingViewController::hasUserContentSource() const {
  // Without the page the answer is no source.
  return sourcesPage_ != nullptr && sourcesPage_->hasUserContentSource();
}

void OnboardingViewController::refreshUserSourceState() {
  if (sourcesPage_ != nullptr) sourcesPage_->refreshUserSourceState();
}

void OnboardingViewController::enableSafariStatusRefresh() {
  if (sourcesPage_ != nullptr) sourcesPage_->enableSafariStatusRefresh();
}

}  // namespace quorvel
