/*
 * Draws the summary page and its controls from the model's presentation record, and passes clicks
 * back to the model. The page, the caption and the buttons sit in a column layout; the
 * placeholder, the spinner and the stale overlay float above it and are placed by hand. Each
 * change the model reports runs render(), which updates every widget and then places the floating
 * ones, since their positions depend on the new texts and on what is visible. A resize places them
 * again.
 */
#include "ui/qt/sidebar/SummaryPaneWidget.h"

#include <QAction>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>
#include <utility>

#include "ui/qt/BundledIcons.h"
#include "ui/qt/MenuTitle.h"
#include "ui/qt/settings/ElidedLabel.h"
#include "ui/qt/timeline/TimelineRowStyle.h"

namespace quorvel {

namespace {

// Takes the length from the view, which need not end in a null character.
QString summaryPaneText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

constexpr std::string_view kCopySummary = "Copy summary";

// One line that gives way to the pane's width rather than widening it: a text longer than the width
// ends in "…", with the whole text as its tooltip.
QLabel* secondaryLabel(QWidget* parent, int pointSize) {
  auto* label = new ElidedLabel(QString(), Qt::ElideRight, parent);
  QFont font = label->font();
  font.setPointSize(pointSize);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, TimelineRowStyle::secondaryLabelColor().resolve(palette));
  label->setPalette(palette);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  return label;
}

QProgressBar* busyIndicator(QWidget* parent, int width) {
  auto* bar = new QProgressBar(parent);
  // An empty range, with minimum and maximum both 0, makes QProgressBar show a moving busy
  // indicator instead of a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedWidth(width);
  // Starts hidden, and the caller decides when it shows. An explicit hide also keeps the bar from
  // appearing along with its parent.
  bar->hide();
  return bar;
}

}  // namespace

SummaryPaneWidget::SummaryPaneWidget(std::unique_ptr<SummaryPaneModel> model,
                                     const MarkdownView::Services& markdownServices, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setObjectName("quorvel.summary.pane");
  // The widgets must exist before the callback is set, because render() uses them without null
  // checks. The call to render() then draws the state the model already has.
  buildLayout(markdownServices);
  model_->setPresentationChanged([this] { render(); });
  render();
}

SummaryPaneWidget::~SummaryPaneWidget() {
  // The model may still publish while it tears down; the widgets are going.
  model_->setPresentationChanged({});
}

void SummaryPaneWidget::buildLayout(const MarkdownView::Services& markdownServices) {
  hostingContainer_ = new QWidget(this);
  hostingContainer_->setObjectName("quorvel.summary.hostingContainer");
  auto* hosting = new QVBoxLayout(hostingContainer_);
  hosting->setContentsMargins(0, 0, 0, 0);
  const SummaryPanePresentation& shown = model_->presentation();
  // The view starts with the model's current page and settings, so the first render() hands it the
  // same content again.
  markdownView_ = new MarkdownView(shown.content, shown.configuration, markdownServices, hostingContainer_);
  markdownView_->setObjectName("quorvel.summary.markdownView");
  hosting->addWidget(markdownView_);
  // Dims the page under an engaged stale overlay; off while the page is shown at full strength.
  pageOpacityEffect_ = new QGraphicsOpacityEffect(hostingContainer_);
  pageOpacityEffect_->setEnabled(false);
  // The effect sits on the container, which takes ownership of it, so it dims all that the
  // container holds and leaves the caption and buttons alone.
  hostingContainer_->setGraphicsEffect(pageOpacityEffect_);

  infoLabel_ = secondaryLabel(this, kInfoPointSize);
  infoLabel_->setObjectName("quorvel.summary.infoLabel");

  regenerateButton_ = new QPushButton(summaryPaneText(SummaryPaneModel::kRegenerateTitle), this);
  regenerateButton_->setObjectName("quorvel.summary.regenerateButton");
  connect(regenerateButton_, &QPushButton::clicked, this, [this] { model_->regenerateTapped(); });

  copyButton_ = new QToolButton(this);
  copyButton_->setObjectName("quorvel.summary.copyButton");
  copyButton_->setIcon(bundledThemeIcon("edit-copy"));
  copyButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  copyButton_->setAutoRaise(true);
  // The button shows no text, so its meaning is given in the tooltip and to screen readers.
  copyButton_->setToolTip(summaryPaneText(kCopySummary));
  copyButton_->setAccessibleName(summaryPaneText(kCopySummary));
  copyButton_->setAccessibleDescription(summaryPaneText(kCopySummary));
  connect(copyButton_, &QToolButton::clicked, this, [this] { handleCopyButton(); });

  buttonStack_ = new QWidget(this);
  buttonStack_->setObjectName("quorvel.summary.buttonStack");
  auto* buttons = new QHBoxLayout(buttonStack_);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  // The stretch takes up the spare width and keeps both buttons at the right edge, also when
  // Regenerate is hidden.
  buttons->addStretch(1);
  buttons->addWidget(regenerateButton_, 0, Qt::AlignVCenter);
  buttons->addWidget(copyButton_, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 8, 12, 12);
  column->setSpacing(8);
  // The page alone has a stretch factor, so it gets the height that the caption and the buttons
  // leave over.
  column->addWidget(hostingContainer_, 1);
  column->addWidget(infoLabel_);
  column->addWidget(buttonStack_);

  // Outside the column, later ones on top: the sentence, the spinner, the overlay.
  placeholderLabel_ = secondaryLabel(this, kPlaceholderPointSize);
  placeholderLabel_->setObjectName("quorvel.summary.placeholderLabel");
  placeholderLabel_->setAlignment(Qt::AlignCenter);
  progressIndicator_ = busyIndicator(this, 48);
  progressIndicator_->setObjectName("quorvel.summary.progressIndicator");
  staleOverlayView_ = new QWidget(this);
  staleOverlayView_->setObjectName("quorvel.summary.staleOverlay");
  staleOverlayView_->hide();
  auto* overlay = new QVBoxLayout(staleOverlayView_);
  staleOverlayProgressIndicator_ = busyIndicator(staleOverlayView_, 64);
  // Undoes the hiding in busyIndicator(). This bar then appears and vanishes with the overlay
  // around it, and render() need not handle it.
  staleOverlayProgressIndicator_->show();
  overlay->addWidget(staleOverlayProgressIndicator_, 0, Qt::AlignCenter);
  placeholderLabel_->raise();
  progressIndicator_->raise();
  staleOverlayView_->raise();
}

void SummaryPaneWidget::render() {
  const SummaryPanePresentation& shown = model_->presentation();
  // Renders again only when the page or its settings changed.
  markdownView_->setContent(shown.content, shown.configuration);
  hostingContainer_->setVisible(!shown.pageHidden);
  pageOpacityEffect_->setOpacity(shown.pageOpacity);
  // The effect is on only below full opacity: 0.35 dims the page, while 1.0 switches the effect
  // off and the page is painted directly.
  pageOpacityEffect_->setEnabled(shown.pageOpacity < 1.0);
  placeholderLabel_->setText(QString::fromStdString(shown.placeholderText));
  placeholderLabel_->setVisible(!shown.placeholderHidden);
  infoLabel_->setText(QString::fromStdString(shown.infoText));
  infoLabel_->setVisible(!shown.infoHidden);
  progressIndicator_->setVisible(shown.spinnerVisible);
  staleOverlayView_->setVisible(shown.staleOverlayVisible);
  regenerateButton_->setText(QString::fromStdString(shown.regenerateTitle));
  regenerateButton_->setVisible(!shown.regenerateHidden);
  regenerateButton_->setEnabled(shown.regenerateEnabled);
  copyButton_->setEnabled(shown.copyEnabled);
  // Comes last because the texts set above change the size hints, and showing or hiding the
  // caption or Regenerate can change the page's height.
  placeFloatingViews();
}

void SummaryPaneWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeFloatingViews();
}

void SummaryPaneWidget::placeFloatingViews() {
  // Changes to the column's widgets are otherwise laid out later, from the event loop. Doing it
  // now gives the page its final geometry before the overlay copies it below.
  if (QLayout* column = layout()) column->activate();
  const QRect bounds = rect();
  // Leaves 20 pixels free on either side when the text is long. In a pane 400 wide, a hint of 500
  // is cut to 360 and the label starts at 199 - 180 = 19. A pane 30 wide would give -10, which
  // becomes 0.
  const int placeholderWidth =
      std::max(0, std::min(placeholderLabel_->sizeHint().width(), bounds.width() - 40));
  const int placeholderHeight = placeholderLabel_->sizeHint().height();
  placeholderLabel_->setGeometry(bounds.center().x() - placeholderWidth / 2,
                                 bounds.center().y() - placeholderHeight / 2, placeholderWidth,
                                 placeholderHeight);
  // The hint's width is raised to at least the bar's present width; the height stays that of the
  // hint.
  const QSize spinner = progressIndicator_->sizeHint().expandedTo(QSize(progressIndicator_->width(), 0));
  progressIndicator_->setGeometry(bounds.center().x() - spinner.width() / 2,
                                  bounds.center().y() - spinner.height() / 2, spinner.width(),
                                  spinner.height());
  // Covers the page's area and nothing below it, so the caption and the buttons are not under the
  // overlay.
  staleOverlayView_->setGeometry(hostingContainer_->geometry());
}

void SummaryPaneWidget::handleCopyButton() {
  // The model decides what a click does; the widget has work left only when a menu is wanted.
  if (model_->handleCopyButton() == SummaryPaneModel::CopyButtonOutcome::showMenu) showCopyMenu();
}

void SummaryPaneWidget::showCopyMenu() {
  // Replaces and deletes the menu shown before. The menu has no parent, so this pointer alone owns
  // it, and it has to be a member because popup() returns while the menu is still open.
  copyMenu_ = std::make_unique<QMenu>();
  copyMenu_->setObjectName("quorvel.summary.copyMenu");
  for (const SummaryPaneModel::CopyMenuEntry& entry : model_->copyMenuEntries()) {
    QAction* action = copyMenu_->addAction(menuTitleFromData(entry.title));
    action->setEnabled(entry.enabled);
    // Copied out of the entry because the action fires after this loop has ended.
    const bool includeCitations = entry.includeCitations;
    connect(action, &QAction::triggered, this,
            [this, includeCitations] { model_->copySummary(includeCitations); });
  }
  // Under the button's lower left corner, nothing preselected.
  copyMenu_->popup(copyButton_->mapToGlobal(QPoint(0, copyButton_->height())));
}

}  // namespace quorvel
