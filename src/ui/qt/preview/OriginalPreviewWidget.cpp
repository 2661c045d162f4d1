/*
 * Shows what the preview model presents: a content view, an action bar under it, and a
 * placeholder, a toast and two overlays floating above. The model calls render() whenever its
 * presentation changes; render() first settles the content view, then the bar, then the floating
 * views' places. Clicks go to the model and come back as a new presentation, except for PDF page
 * turns, which the PDF view handles itself. Content views are built by kind, kept while their
 * identity stays the same and deleted when replaced. The pointers to the current Markdown, image
 * and PDF views are not owning and must be cleared with the content they point into.
 */
#include "ui/qt/preview/OriginalPreviewWidget.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <QButtonGroup>
#include <QFont>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/net/Url.h"
#include "database/ItemNotifications.h"
#include "platform/GlobalQueue.h"
#include "ui/qt/BundledIcons.h"
#include "ui/qt/MenuTitle.h"
#include "ui/qt/MonospacedFont.h"
#include "ui/qt/PlainText.h"
#include "ui/qt/preview/OriginalHtmlPageView.h"
#include "ui/qt/preview/OriginalPdfView.h"
#include "ui/qt/preview/OriginalPreviewImages.h"
#include "ui/qt/settings/ElidedLabel.h"

namespace quorvel {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString previewText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Returns the label it was given, so that creating and styling fit in one expression.
QLabel* secondaryPreviewLabel(QLabel* label, int pointSize) {
  plainTextLabel(label);
  QFont font = label->font();
  font.setPointSize(pointSize);
  label->setFont(font);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QProgressBar* previewSpinner(QWidget* parent) {
  auto* spinner = new QProgressBar(parent);
  // An empty range makes Qt show a busy indicator instead of a percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedWidth(48);
  spinner->hide();
  return spinner;
}

QToolButton* previewToolButton(QWidget* parent, const char* icon, std::string_view title) {
  auto* button = new QToolButton(parent);
  button->setIcon(bundledThemeIcon(icon));
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  button->setAutoRaise(true);
  // The button shows only its icon, so the title serves as tooltip and as the name screen readers
  // speak.
  button->setToolTip(previewText(title));
  button->setAccessibleName(previewText(title));
  return button;
}

// The "file:" address of a folder, with its closing slash so that relative links resolve inside it.
std::optional<Url> originalPreviewFolderURL(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  std::optional<std::string> text = fileURLText(folder->string());
  if (!text) return std::nullopt;
  if (text->empty() || text->back() != '/') *text += '/';
  return Url::parse(*text);
}

}  // namespace

OriginalPreviewWidget::OriginalPreviewWidget(std::unique_ptr<OriginalPreviewModel> model,
                                             const Services& services, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), services_(services) {
  // Callers may leave the executor empty; PDF pages are then drawn on the shared global queue.
  if (!services_.renderExecutor) services_.renderExecutor = platform::GlobalQueue::shared().executor();
  buildLayout();
  // Registered after buildLayout(), since render() uses the widgets made there. The render() that
  // follows shows the state the model already has.
  model_->setPresentationChanged([this] { render(); });
  render();
}

// The callback captures this, so it is taken back before the members go; a late change in the
// model must not render a widget being destroyed.
OriginalPreviewWidget::~OriginalPreviewWidget() { model_->setPresentationChanged({}); }

// Runs once, from the constructor. It makes every lasting widget; only the content view and the
// action menu are created later.
void OriginalPreviewWidget::buildLayout() {
  setObjectName(QStringLiteral("originalPreview"));
  contentContainer_ = new QWidget(this);
  contentContainer_->setObjectName(QStringLiteral("originalPreview.content"));
  auto* contentLayout = new QVBoxLayout(contentContainer_);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentOpacityEffect_ = new QGraphicsOpacityEffect(contentContainer_);
  contentOpacityEffect_->setOpacity(1.0);
  // Disabled at full opacity because an active effect makes Qt draw the whole content through an
  // offscreen pixmap. renderActionBar() turns it on only while the content is dimmed.
  contentOpacityEffect_->setEnabled(false);
  contentContainer_->setGraphicsEffect(contentOpacityEffect_);

  infoLabel_ = secondaryPreviewLabel(new ElidedLabel(QString(), Qt::ElideRight, this), 11);
  infoLabel_->setObjectName(QStringLiteral("originalPreview.info"));

  pdfControlsStack_ = new QWidget(this);
  auto* pages = new QHBoxLayout(pdfControlsStack_);
  pages->setContentsMargins(0, 0, 0, 0);
  pages->setSpacing(4);
  pdfPrevButton_ = new QPushButton(QStringLiteral("Prev"), pdfControlsStack_);
  pdfNextButton_ = new QPushButton(QStringLiteral("Next"), pdfControlsStack_);
  pdfPageLabel_ = new QLabel(pdfControlsStack_);
  pdfPageLabel_->setAlignment(Qt::AlignCenter);
  QFont digits = monospacedSystemFont();
  digits.setPointSize(11);
  pdfPageLabel_->setFont(digits);
  pdfPageLabel_->setForegroundRole(QPalette::PlaceholderText);
  for (QWidget* w : {static_cast<QWidget*>(pdfPrevButton_), static_cast<QWidget*>(pdfPageLabel_),
                     static_cast<QWidget*>(pdfNextButton_)}) {
    // Fixed width keeps the buttons and the page number at their natural size when the pane is
    // wide.
    w->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    pages->addWidget(w, 0, Qt::AlignVCenter);
  }
  connect(pdfPrevButton_, &QPushButton::clicked, this, [this] { goToPreviousPDFPage(); });
  connect(pdfNextButton_, &QPushButton::clicked, this, [this] { goToNextPDFPage(); });
  pdfControlsStack_->hide();

  htmlModeControl_ = new QWidget(this);
  htmlModeControl_->setAccessibleName(QStringLiteral("Original view mode"));
  auto* segments = new QHBoxLayout(htmlModeControl_);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  htmlModeGroup_ = new QButtonGroup(htmlModeControl_);
  htmlModeGroup_->setExclusive(true);
  fullSegment_ = new QToolButton(htmlModeControl_);
  fullSegment_->setText(QStringLiteral("Full"));
  fullSegment_->setToolTip(previewText(OriginalPreviewHTMLModeControl::kFullToolTip));
  cleanSegment_ = new QToolButton(htmlModeControl_);
  cleanSegment_->setText(QStringLiteral("Clean"));
  cleanSegment_->setToolTip(previewText(OriginalPreviewHTMLModeControl::kCleanToolTip));
  for (QToolButton* segment : {fullSegment_, cleanSegment_}) {
    segment->setCheckable(true);
    segments->addWidget(segment);
  }
  // The ids are the model's segment numbers, so idClicked can pass its argument straight to
  // handleHTMLModeControl().
  htmlModeGroup_->addButton(fullSegment_, OriginalPreviewHTMLModeControl::kFullSegment);
  htmlModeGroup_->addButton(cleanSegment_, OriginalPreviewHTMLModeControl::kCleanSegment);
  fullSegment_->setChecked(true);
  connect(htmlModeGroup_, &QButtonGroup::idClicked, this,
          [this](int segment) { model_->handleHTMLModeControl(segment); });
  htmlModeControl_->hide();

  copyButton_ = previewToolButton(this, "edit-copy", "Copy");
  copyButton_->setObjectName(QStringLiteral("originalPreview.copy"));
  connect(copyButton_, &QToolButton::clicked, this, [this] {
    // The model either handles the copy itself or asks for a menu of choices; the signal below
    // goes out in both cases.
    if (model_->handleCopyButton() == OriginalCopyButtonAction::showMenu)
      showActionMenu(*copyButton_, model_->copyMenuEntries());
    Q_EMIT copyButtonClicked();
  });
  openButton_ = previewToolButton(this, "document-open", "Open in source");
  openButton_->setObjectName(QStringLiteral("originalPreview.open"));
  connect(openButton_, &QToolButton::clicked, this, [this] {
    // The menu comes once the file's place is checked; a closed pane shows none.
    model_->handleOpenButton(
        [guard = QPointer<OriginalPreviewWidget>(this)](std::vector<OriginalPreviewMenuEntry> entries) {
          if (guard) guard->showActionMenu(*guard->openButton_, entries);
        });
    // Reports the click itself, whether or not a menu follows.
    Q_EMIT openButtonClicked();
  });

  actionBar_ = new QWidget(this);
  auto* bar = new QHBoxLayout(actionBar_);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(8);
  // The only item with a stretch factor: it takes the spare width and elides its text when the
  // buttons leave too little.
  bar->addWidget(infoLabel_, 1, Qt::AlignVCenter);
  bar->addStretch(0);
  bar->addWidget(pdfControlsStack_, 0, Qt::AlignVCenter);
  bar->addWidget(htmlModeControl_, 0, Qt::AlignVCenter);
  bar->addWidget(copyButton_, 0, Qt::AlignVCenter);
  bar->addWidget(openButton_, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  column->addWidget(contentContainer_, 1);
  column->addWidget(actionBar_);

  // Outside the column, later ones on top.
  placeholderLabel_ = secondaryPreviewLabel(new QLabel(this), 13);
  placeholderLabel_->setObjectName(QStringLiteral("originalPreview.placeholder"));
  placeholderLabel_->setAlignment(Qt::AlignCenter);

  cleanToastLabel_ = plainTextLabel(new QLabel(this));
  cleanToastLabel_->setObjectName(QStringLiteral("originalPreview.toast"));
  cleanToastLabel_->setAlignment(Qt::AlignCenter);
  cleanToastLabel_->setWordWrap(true);
  QFont toastFont = cleanToastLabel_->font();
  toastFont.setPointSize(12);
  cleanToastLabel_->setFont(toastFont);
  QColor toastBackground = palette().color(QPalette::Window);
  toastBackground.setAlphaF(0.94);
  // HexArgb keeps the alpha set above, which the default colour name would drop. The padding and
  // border here add 10 pixels to the height, a sum placeFloatingViews() relies on.
  cleanToastLabel_->setStyleSheet(
      QStringLiteral("QLabel { background-color: %1; border: 1px solid %2; "
                     "border-radius: 6px; padding: 4px 8px; }")
          .arg(toastBackground.name(QColor::HexArgb), palette().color(QPalette::Mid).name()));
  cleanToastLabel_->hide();

  cleanOverlayView_ = new QWidget(this);
  cleanOverlayView_->setObjectName(QStringLiteral("originalPreview.cleanOverlay"));
  // Nothing is painted behind the spinner, so the content stays visible through the overlay.
  cleanOverlayView_->setAttribute(Qt::WA_NoSystemBackground);
  cleanProgressIndicator_ = previewSpinner(cleanOverlayView_);
  cleanOverlayView_->hide();

  staleOverlayView_ = new QWidget(this);
  staleOverlayView_->setObjectName(QStringLiteral("originalPreview.staleOverlay"));
  staleOverlayView_->setAttribute(Qt::WA_NoSystemBackground);
  staleOverlayProgressIndicator_ = previewSpinner(staleOverlayView_);
  staleOverlayView_->hide();
}

// Brings all widgets in line with the model's presentation. It can be called at any time and
// repeatedly; unchanged content is kept.
void OriginalPreviewWidget::render() {
  // Building a content view may cause another presentation change, and a nested run would then
  // replace the view while it is being made.
  if (rendering_) return;
  rendering_ = true;
  const bool made = [this] {
    renderContentView();
    // Content wanted but no view is a failure; nothing wanted and no view is in order.
    return model_->presentation().contentVisible == (currentContentView_ != nullptr);
  }();
  // Cleared before contentViewUnavailable() is called, since the render() that call sets off would
  // otherwise return at the guard and the failure text would not appear.
  rendering_ = false;
  if (!made) {
    // Bytes that are no image or PDF: the model shows its sentence, which renders again.
    model_->contentViewUnavailable();
    return;
  }
  // The bar goes first: the placement below measures the label texts set here.
  renderActionBar();
  placeFloatingViews();
}

// Has three outcomes: no content removes the view, the same identity updates or keeps it, and a
// new identity builds a new one. A failed build leaves no view, which render() detects.
void OriginalPreviewWidget::renderContentView() {
  const OriginalPreviewPresentation& shown = model_->presentation();
  const std::optional<OriginalPreviewContentView>& wanted = shown.view.contentView;
  if (!shown.contentVisible || !wanted) {
    replaceContent(nullptr);
    // 0 stands for no content shown.
    shownIdentity_ = 0;
    return;
  }
  // Keeping the widget also keeps its state, such as the current page of a PDF.
  if (wanted->identity == shownIdentity_ && currentContentView_ != nullptr) {
    // A switch between full and clean text re-renders the page in place.
    using Kind = OriginalPreviewContentView::Kind;
    if (currentMarkdownView_ != nullptr && wanted->kind == Kind::markdown)
      currentMarkdownView_->setContent(MarkdownContent::markdown(wanted->text),
                                       makeMarkdownConfiguration(originalPreviewFolderURL(wanted->baseURL)));
    else if (currentMarkdownView_ != nullptr && wanted->kind == Kind::pageText)
      currentMarkdownView_->setContent(MarkdownContent::pageText(wanted->text),
                                       makeMarkdownConfiguration(std::nullopt));
    // Plain text and native views are not rebuilt for the same identity, even if other parts of
    // the presentation changed.
    return;
  }
  // Must come before makeContentView(): it clears currentPdfView_, which makeNativeView() sets for
  // a new PDF.
  setPDFControlsVisible(false);
  currentImageView_ = nullptr;
  currentMarkdownView_ = nullptr;
  QWidget* view = makeContentView(*wanted);
  replaceContent(view);
  // A failed build is not remembered, so the next render() with this identity tries again.
  shownIdentity_ = view != nullptr ? wanted->identity : 0;
}

// The one folder is both the base for relative links and the root for file access; without a
// folder both stay empty.
MarkdownConfiguration OriginalPreviewWidget::makeMarkdownConfiguration(std::optional<Url> baseURL) {
  MarkdownConfiguration configuration;
  configuration.baseURL = baseURL;
  configuration.fileAccessRoot = baseURL;
  configuration.isError = false;
  configuration.scrollSource = ScrollStateController::Source::originalPreviewScrollView;
  configuration.selectNotificationName = std::string(quorvelSummarySelectItemInTimeline);
  return configuration;
}

MarkdownView* OriginalPreviewWidget::makeMarkdownView(MarkdownContent content, std::optional<Url> baseURL,
                                                      bool fetchesRemoteImages) {
  MarkdownView::Services services = services_.markdown;
  // Decided here for each view, replacing whatever client the shared Markdown services carry; null
  // means this view gets none.
  services.remoteImages = fetchesRemoteImages ? services_.remoteImages : nullptr;
  return new MarkdownView(std::move(content), makeMarkdownConfiguration(std::move(baseURL)), services);
}

// Picks the view by kind. A summary is placed above page text and native views; Markdown and plain
// text ignore summaryAbove. Returns null when a native view cannot be made.
QWidget* OriginalPreviewWidget::makeContentView(const OriginalPreviewContentView& wanted) {
  using Kind = OriginalPreviewContentView::Kind;
  switch (wanted.kind) {
    case Kind::markdown:
      // Only Markdown that is not a combined page gets the client for remote images.
      currentMarkdownView_ =
          makeMarkdownView(MarkdownContent::markdown(wanted.text), originalPreviewFolderURL(wanted.baseURL),
                           !wanted.isCombinedPage);
      return currentMarkdownView_;
    case Kind::plainText:
      currentMarkdownView_ = makeMarkdownView(MarkdownContent::plainText(wanted.text), std::nullopt, false);
      return currentMarkdownView_;
    case Kind::pageText:
      currentMarkdownView_ = makeMarkdownView(MarkdownContent::pageText(wanted.text), std::nullopt, false);
      if (!wanted.summaryAbove) return currentMarkdownView_;
      return makeSummaryAboveNativeContentView(*wanted.summaryAbove, currentMarkdownView_);
    default:
      break;
  }
  QWidget* native = makeNativeView(wanted);
  // Null is passed on before any summary is built, so a failed image or PDF is not hidden behind a
  // container that holds just the summary.
  if (native == nullptr || !wanted.summaryAbove) return native;
  return makeSummaryAboveNativeContentView(*wanted.summaryAbove, native);
}

// Builds image, PDF and HTML views from the content the model has loaded. Null if nothing is
// loaded, if the content's type does not match the wanted kind, or if the bytes cannot be opened.
QWidget* OriginalPreviewWidget::makeNativeView(const OriginalPreviewContentView& wanted) {
  using Kind = OriginalPreviewContentView::Kind;
  const std::optional<OriginalLoadedContent>& content = model_->shownContent();
  if (!content) return nullptr;
  const ScrollEventGateAttachment::Services scroll{services_.markdown.scrollState,
                                                   services_.markdown.mainQueue, services_.markdown.clock};
  if (wanted.kind == Kind::image) {
    const auto* image = std::get_if<OriginalImageContent>(&*content);
    if (image == nullptr) return nullptr;
    std::optional<QImage> decoded = decodeOriginalPreviewImage(image->data);
    if (!decoded) return nullptr;
    // The token grows by one with each image view, so two presentations of the same image still
    // differ.
    currentImageView_ = new OriginalImageView(std::move(*decoded), ++scrollResetToken_, scroll);
    return currentImageView_;
  }
  if (wanted.kind == Kind::pdf) {
    const auto* pdf = std::get_if<OriginalPdfContent>(&*content);
    if (pdf == nullptr) return nullptr;
    OriginalPdfView* view = OriginalPdfView::create(pdf->data, {scroll, services_.renderExecutor});
    if (view == nullptr) return nullptr;
    // Set before the controls are shown, because updatePDFControls() hides them again while this
    // pointer is null.
    currentPdfView_ = view;
    connect(view, &OriginalPdfView::pageChanged, this, [this] { updatePDFControls(); });
    setPDFControlsVisible(true);
    return view;
  }
  // Any kind other than image or PDF ends here. The page comes from wanted.text; the loaded
  // content only had to exist.
  return new OriginalHtmlPageView(wanted.text, services_.markdown, services_.remoteImages);
}

// The container's layout becomes the parent route for both views, so deleting the container
// deletes the summary and the native view together.
QWidget* OriginalPreviewWidget::makeSummaryAboveNativeContentView(const std::string& summaryText,
                                                                  QWidget* nativeView) {
  auto* container = new QWidget;
  container->setObjectName(QStringLiteral("originalPreview.summaryAbove"));
  auto* column = new QVBoxLayout(container);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kSummaryGap);
  // The summary is the model's text: it never fetches anything.
  MarkdownView* summary =
      makeMarkdownView(MarkdownContent::markdown("## Summary\n" + summaryText), std::nullopt, false);
  summary->setObjectName(QStringLiteral("originalPreview.summary"));
  summary->setFixedHeight(kSummaryHeight);
  column->addWidget(summary);
  // The summary's height is fixed, so the native view takes all that remains.
  column->addWidget(nativeView, 1);
  return container;
}

// Owns the swap: deletes the old content, then puts the new one in the container. Null empties the
// pane and clears every pointer into the old content.
void OriginalPreviewWidget::replaceContent(QWidget* view) {
  if (currentContentView_ == view) return;
  if (currentContentView_ != nullptr) {
    // The PDF view may sit inside a summary container or be the content itself, hence two checks.
    // A PDF view just built for the new content matches neither and is kept.
    if (currentPdfView_ != nullptr && currentContentView_->isAncestorOf(currentPdfView_))
      currentPdfView_ = nullptr;
    if (currentPdfView_ == currentContentView_) currentPdfView_ = nullptr;
    delete currentContentView_;
  }
  currentContentView_ = view;
  if (view == nullptr) {
    currentMarkdownView_ = nullptr;
    currentImageView_ = nullptr;
    setPDFControlsVisible(false);
    return;
  }
  // Adding it to the layout gives the parentless view its parent, and with it an owner. A child
  // added to a visible parent stays hidden until shown, hence show().
  contentContainer_->layout()->addWidget(view);
  view->show();
}

// Copies the presentation into the bar, the overlays and the toast. It holds no state of its own,
// so it may run after any change.
void OriginalPreviewWidget::renderActionBar() {
  const OriginalPreviewPresentation& shown = model_->presentation();
  const OriginalPreviewViewState& view = shown.view;

  placeholderLabel_->setText(QString::fromStdString(shown.placeholderText));
  placeholderLabel_->setVisible(shown.placeholderVisible);

  infoLabel_->setText(QString::fromStdString(view.infoText));
  infoLabel_->setToolTip(plainTextToolTip(view.infoText));
  infoLabel_->setVisible(view.infoVisible);

  openButton_->setVisible(view.openButtonVisible);
  openButton_->setEnabled(view.openButtonEnabled);
  openButton_->setToolTip(view.openButtonToolTip ? plainTextToolTip(*view.openButtonToolTip) : QString());
  copyButton_->setVisible(view.copyButtonVisible);
  copyButton_->setEnabled(view.copyButtonEnabled);

  const OriginalPreviewHTMLModeControl& mode = view.htmlMode;
  htmlModeControl_->setVisible(mode.visible);
  htmlModeControl_->setEnabled(mode.enabled);
  {
    // The selection comes from the model here, so the group must not announce it as if the user
    // had chosen it.
    const QSignalBlocker blocker(htmlModeGroup_);
    (mode.selectedSegment == OriginalPreviewHTMLModeControl::kCleanSegment ? cleanSegment_ : fullSegment_)
        ->setChecked(true);
  }
  // Full has no condition of its own; disabling the whole control above still greys out both
  // segments.
  fullSegment_->setEnabled(true);
  cleanSegment_->setEnabled(mode.cleanSegmentEnabled);
  cleanSegment_->setToolTip(plainTextToolTip(mode.cleanSegmentToolTip));

  const bool dimmed = shown.contentOpacity < 1.0;
  contentOpacityEffect_->setEnabled(dimmed);
  contentOpacityEffect_->setOpacity(shown.contentOpacity);
  staleOverlayView_->setVisible(shown.staleOverlayVisible);
  staleOverlayProgressIndicator_->setVisible(shown.staleOverlayVisible);
  cleanOverlayView_->setVisible(view.cleanOverlayVisible);
  cleanProgressIndicator_->setVisible(view.cleanOverlayVisible);

  cleanToastLabel_->setText(QString::fromStdString(view.toastText));
  cleanToastLabel_->setVisible(view.toastVisible);

  // Needed even when the PDF view is unchanged, because pageButtonsEnabled may have changed in the
  // presentation.
  updatePDFControls();
}

// Showing is a request only: updatePDFControls() hides the controls again for a PDF of fewer than
// two pages. Hiding also forgets the PDF view.
void OriginalPreviewWidget::setPDFControlsVisible(bool visible) {
  pdfControlsStack_->setVisible(visible);
  if (visible) {
    updatePDFControls();
    return;
  }
  pdfPrevButton_->setEnabled(false);
  pdfNextButton_->setEnabled(false);
  pdfPageLabel_->clear();
  // Only the pointer is dropped; the view itself is deleted by replaceContent().
  currentPdfView_ = nullptr;
}

// Works from the PDF view's own page and count, so it can be called after any change and gives the
// same result when repeated.
void OriginalPreviewWidget::updatePDFControls() {
  if (currentPdfView_ == nullptr) {
    pdfControlsStack_->hide();
    pdfPageLabel_->clear();
    return;
  }
  const int count = currentPdfView_->pageCount();
  const int index = currentPdfView_->currentPageIndex();
  // A single page leaves nothing to turn, so the controls stay hidden.
  if (count < 2) {
    pdfPageLabel_->setText(count == 1 ? QStringLiteral("1 / 1") : QString());
    pdfControlsStack_->hide();
    return;
  }
  pdfControlsStack_->show();
  // Indexes start at 0 and labels at 1. With five pages, index 0 reads "1 / 5" with Prev disabled,
  // and index 4 reads "5 / 5" with Next disabled, as 4 < 4 is false.
  pdfPageLabel_->setText(QStringLiteral("%1 / %2").arg(index + 1).arg(count));
  const bool enabled = model_->presentation().view.pageButtonsEnabled;
  pdfPrevButton_->setEnabled(enabled && index > 0);
  pdfNextButton_->setEnabled(enabled && index < count - 1);
}

void OriginalPreviewWidget::goToPreviousPDFPage() {
  if (currentPdfView_ != nullptr) currentPdfView_->goToPreviousPage();
  // A turned page has already updated the controls through pageChanged; repeating it is harmless
  // and also covers a click that turned nothing.
  updatePDFControls();
}

void OriginalPreviewWidget::goToNextPDFPage() {
  if (currentPdfView_ != nullptr) currentPdfView_->goToNextPage();
  updatePDFControls();
}

void OriginalPreviewWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The floating views are in no layout, so each resize has to place them by hand.
  placeFloatingViews();
}

void OriginalPreviewWidget::placeFloatingViews() {
  // Applies any pending layout now; otherwise the geometries read below could predate the texts
  // and visibility just set.
  if (QLayout* column = layout()) column->activate();
  const QRect content = contentContainer_->geometry();
  const QRect bounds = rect();
  const QSize placeholder = placeholderLabel_->sizeHint();
  // At most the pane's width less 20 on each side, and never negative: a pane 600 wide allows 560,
  // one 30 wide gives 0.
  const int placeholderWidth = std::max(0, std::min(placeholder.width(), bounds.width() - 40));
  placeholderLabel_->setGeometry(content.center().x() - placeholderWidth / 2,
                                 content.center().y() - placeholder.height() / 2, placeholderWidth,
                                 placeholder.height());
  const int toastWidth = std::max(0, std::min(cleanToastLabel_->sizeHint().width(), bounds.width() - 48));
  // The height depends on how the text wraps at this width. It is capped at two lines plus the 10
  // pixels of the style sheet: 4 + 4 of padding and 1 + 1 of border.
  const int toastHeight = cleanToastLabel_->heightForWidth(toastWidth) > 0
                              ? std::min(cleanToastLabel_->heightForWidth(toastWidth),
                                         2 * cleanToastLabel_->fontMetrics().lineSpacing() + 10)
                              : cleanToastLabel_->sizeHint().height();
  // The toast's lower edge sits 8 pixels above the action bar, so it grows upwards over the
  // content.
  cleanToastLabel_->setGeometry(bounds.center().x() - toastWidth / 2,
                                actionBar_->geometry().top() - 8 - toastHeight, toastWidth, toastHeight);
  for (QWidget* overlay : {cleanOverlayView_, staleOverlayView_}) {
    overlay->setGeometry(content);
    QWidget* spinner = overlay == cleanOverlayView_ ? static_cast<QWidget*>(cleanProgressIndicator_)
                                                    : static_cast<QWidget*>(staleOverlayProgressIndicator_);
    const QSize size = spinner->sizeHint().expandedTo(QSize(spinner->width(), 0));
    spinner->setGeometry(content.width() / 2 - size.width() / 2, content.height() / 2 - size.height() / 2,
                         size.width(), size.height());
  }
  // Each raise() puts its widget above the ones before, so the order here is the stacking order,
  // with the stale overlay on top. It also lifts them over a content view added since.
  placeholderLabel_->raise();
  cleanToastLabel_->raise();
  cleanOverlayView_->raise();
  staleOverlayView_->raise();
}

void OriginalPreviewWidget::showActionMenu(QToolButton& button,
                                           const std::vector<OriginalPreviewMenuEntry>& entries) {
  if (entries.empty()) return;
  // The menu is a member because popup() returns while it is still open; assigning a new one
  // destroys the last.
  actionMenu_ = std::make_unique<QMenu>();
  actionMenu_->setObjectName(QStringLiteral("originalPreview.actionMenu"));
  for (const OriginalPreviewMenuEntry& entry : entries) {
    QAction* action = actionMenu_->addAction(menuTitleFromData(entry.title));
    action->setEnabled(entry.enabled);
    // The entry is captured by copy, since the vector may be gone by the time the user picks an
    // action.
    connect(action, &QAction::triggered, this, [this, entry] { model_->performMenuAction(entry); });
  }
  // Opens with its corner at the button's lower left.
  actionMenu_->popup(button.mapToGlobal(QPoint(0, button.height())));
}

}  // namespace quorvel
